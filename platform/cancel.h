// Giving up a blocking wait when its reason is gone. A client session installs, for its thread,
// the service's stop event and its page's socket; every long wait below it (an agent program
// that should connect to its pipe, an agent that should answer, a launched updater) watches them
// too, so that a page that closes its connection, or a stop of the service, ends the wait.
#pragma once

#include <poll.h>

namespace platform {

struct CancelWatch {
  int stopFd = -1;        // readable when the wait should end (the stop event)
  int peerSocketFd = -1;  // the page's socket: its hang-up ends the wait (new data does not)
};

// Installs a watch for the current thread for the scope's lifetime (the previous one returns
// afterwards).
class ScopedCancelWatch {
 public:
  explicit ScopedCancelWatch(CancelWatch watch);
  ~ScopedCancelWatch();
  ScopedCancelWatch(const ScopedCancelWatch&) = delete;
  ScopedCancelWatch& operator=(const ScopedCancelWatch&) = delete;

 private:
  CancelWatch m_previous;
};

CancelWatch CurrentCancelWatch();

// Whether the current thread's watch says to give up now.
bool CancelRequested();

// poll() over `fds` that also watches the current thread's CancelWatch. Returns the number of
// ready entries of `fds` (> 0), 0 on time-out, kPollCancelled when the watch fired first, or -1 on
// error (errno set). EINTR is retried. timeoutMs -1 means no limit.
inline constexpr int kPollCancelled = -2;
int PollWithCancel(pollfd* fds, nfds_t count, int timeoutMs);

}  // namespace platform
