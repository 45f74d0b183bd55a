#include "platform/sync/poll.h"

#include <cerrno>
#include <chrono>

namespace platform {

int PollRetrying(pollfd* fds, nfds_t count, int timeoutMs) {
  if (timeoutMs <= 0) {
    // No limit or no wait: nothing to count down, so the clock is not read.
    for (;;) {
      const int r = ::poll(fds, count, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(fds, count, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace platform
