/*
 * Fixes the deadline once, on the steady clock: a 100 ms limit interrupted after 30 ms polls again
 * for about 70.
 */
#include "platform/poll.h"

#include <cerrno>
#include <chrono>

namespace platform {

int PollRetrying(pollfd* fds, nfds_t count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Past the deadline, 0 makes one last check; a negative value would wait without limit.
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int r = ::poll(fds, count, wait);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace platform
