/*
 * Lets a wait on descriptors end early once the thread's stop descriptor is readable or its peer
 * socket hangs up. Watches are per thread; each scope puts back the one it replaced, so nested
 * scopes must end in reverse order.
 */
#include "platform/cancel.h"

#include <vector>

#include "platform/poll.h"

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

  const int r = PollRetrying(all.data(), all.size(), timeoutMs);
  if (r < 0) return -1;
  // Tested before any result is copied back: when cancellation and ready descriptors coincide, the
  // caller gets kPollCancelled and its revents stay as they were.
  if ((all[stopIndex].revents & POLLIN) || (all[peerIndex].revents & kHangUp)) return kPollCancelled;
  int ready = 0;
  for (nfds_t i = 0; i < count; ++i) {
    fds[i].revents = all[i].revents;
    ready += fds[i].revents != 0 ? 1 : 0;
  }
  return ready;
}

}  // namespace platform
