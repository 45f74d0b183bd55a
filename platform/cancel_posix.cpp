#include "platform/cancel.h"

#include <cerrno>
#include <chrono>
#include <vector>

namespace platform {
namespace {

thread_local CancelWatch t_watch;

constexpr short kHangUp = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

}  // namespace

ScopedCancelWatch::ScopedCancelWatch(CancelWatch watch) : m_previous(t_watch) { t_watch = watch; }
ScopedCancelWatch::~ScopedCancelWatch() { t_watch = m_previous; }

CancelWatch CurrentCancelWatch() { return t_watch; }

bool CancelRequested() {
  pollfd none{};
  return PollWithCancel(&none, 0, 0) == kPollCancelled;
}

int PollWithCancel(pollfd* fds, nfds_t count, int timeoutMs) {
  std::vector<pollfd> all(fds, fds + count);
  const nfds_t stopIndex = all.size();
  all.push_back({t_watch.stopFd, POLLIN, 0});  // a negative fd is ignored by poll
  const nfds_t peerIndex = all.size();
  all.push_back({t_watch.peerSocketFd, POLLRDHUP, 0});

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int r = ::poll(all.data(), all.size(), wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if ((all[stopIndex].revents & POLLIN) || (all[peerIndex].revents & kHangUp)) return kPollCancelled;
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    return r;
  }
}

}  // namespace platform
