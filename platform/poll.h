// poll() with a time limit that holds across interruptions: EINTR is retried with the time left.
#pragma once

#include <poll.h>

namespace platform {

// Returns poll's result: ready entries (> 0), 0 on time-out, -1 on error (errno set).
// timeoutMs -1 means no limit.
int PollRetrying(pollfd* fds, nfds_t count, int timeoutMs);

}  // namespace platform
