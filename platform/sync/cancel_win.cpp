#include "platform/win/native.h"

#include "platform/sync/cancel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/sync/poll.h"

namespace platform {
namespace {

thread_local CancelWatch t_watch;
thread_local bool t_installed = false;

constexpr short kHangUp = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

// A wait that nothing can cancel may hold a client thread after its page left or past the
// service's stop; debug builds make the omission loud.
void CheckWatchInstalled() {
#if !defined(NDEBUG) || defined(QUILLON_CHECK_CANCEL_WATCH)
  if (!t_installed) {
    std::fputs("platform: a cancellable wait ran on a thread with no cancel watch installed\n", stderr);
    std::abort();
  }
#endif
}

}  // namespace

ScopedCancelWatch::ScopedCancelWatch(CancelWatch watch) : m_previous(t_watch), m_previousInstalled(t_installed) {
  t_watch = watch;
  t_installed = true;
}
ScopedCancelWatch::ScopedCancelWatch(NoCancel) : ScopedCancelWatch(CancelWatch{}) {}
ScopedCancelWatch::~ScopedCancelWatch() {
  t_watch = m_previous;
  t_installed = m_previousInstalled;
}

CancelWatch CurrentCancelWatch() { return t_watch; }
bool CancelWatchInstalled() { return t_installed; }

bool CancelRequested() {
  pollfd none{};
  return t_installed && PollWithCancel(&none, 0, Deadline(0)) == WaitStatus::kCancelled;
}

// The stop event and the page's socket join the caller's entries in one wait.
WaitStatus PollWithCancel(pollfd* fds, nfds_t count, const Deadline& deadline) {
  CheckWatchInstalled();
  PollList all(count + 2);
  std::copy(fds, fds + count, all.data());
  const nfds_t stopIndex = count;
  all[stopIndex] = {t_watch.stopFd, POLLIN, 0};
  const nfds_t peerIndex = count + 1;
  all[peerIndex] = {t_watch.peerSocketFd, POLLRDHUP, 0};
  if (PollRetrying(all.data(), all.size(), deadline.RemainingMs()) < 0) return WaitStatus::kFailed;
  if ((all[stopIndex].revents & POLLIN) || (all[peerIndex].revents & kHangUp)) return WaitStatus::kCancelled;
  bool ready = false;
  for (nfds_t i = 0; i < count; ++i) {
    fds[i].revents = all[i].revents;
    ready = ready || fds[i].revents != 0;
  }
  return ready ? WaitStatus::kReady : WaitStatus::kTimedOut;
}

WaitStatus WaitReady(int fd, short events, const Deadline& deadline) {
  pollfd entry{fd, events, 0};
  return PollWithCancel(&entry, 1, deadline);
}

// A failed wait has left its code as the thread's last error already.
std::uint32_t WaitStatusCode(WaitStatus status, ErrnoDomain /*domain*/) {
  switch (status) {
    case WaitStatus::kReady: return 0;
    case WaitStatus::kTimedOut: SetLastError(kErrorWaitTimeout); return kErrorWaitTimeout;
    case WaitStatus::kCancelled: SetLastError(kErrorOperationAborted); return kErrorOperationAborted;
    case WaitStatus::kFailed: break;
  }
  const std::uint32_t code = GetLastError();
  return code != 0 ? code : kErrorGenFailure;
}

}  // namespace platform
