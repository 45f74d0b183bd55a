#include "platform/sync/cancel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/sync/poll_posix.h"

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
    std::fputs("platform: a cancellable wait ran on a thread with no cancel watch installed "
               "(install a ScopedCancelWatch, or kNoCancel where nothing should end it)\n",
               stderr);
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

bool CancelRequested() { return t_installed && WaitWithCancel({}, Deadline(0)) == WaitStatus::kCancelled; }

WaitStatus WaitWithCancel(std::span<WaitEntry> entries, const Deadline& deadline) {
  CheckWatchInstalled();
  const nfds_t count = entries.size();
  PollList all(count + 2);
  for (nfds_t i = 0; i < count; ++i) all[i] = {entries[i].handle, PollEvents(entries[i].what), 0};
  const nfds_t stopIndex = count;
  all[stopIndex] = {t_watch.stop, POLLIN, 0};  // a negative fd is ignored by poll
  const nfds_t peerIndex = count + 1;
  all[peerIndex] = {t_watch.peerSocket, POLLRDHUP, 0};

  int r = 0;
  for (;;) {
    r = ::poll(all.data(), all.size(), deadline.RemainingMs());
    if (r >= 0 || errno != EINTR) break;
  }
  if (r < 0) return WaitStatus::kFailed;
  if ((all[stopIndex].revents & POLLIN) || (all[peerIndex].revents & kHangUp)) return WaitStatus::kCancelled;
  bool ready = false;
  for (nfds_t i = 0; i < count; ++i) {
    entries[i].ready = all[i].revents != 0;
    ready = ready || entries[i].ready;
  }
  return ready ? WaitStatus::kReady : WaitStatus::kTimedOut;
}

WaitStatus WaitReady(NativeHandle handle, WaitFor what, const Deadline& deadline) {
  WaitEntry entry{handle, what};
  return WaitWithCancel({&entry, 1}, deadline);
}

bool SleepCancellable(const Deadline& deadline) { return WaitWithCancel({}, deadline) != WaitStatus::kCancelled; }

std::uint32_t WaitStatusCode(WaitStatus status, ErrnoDomain domain) {
  switch (status) {
    case WaitStatus::kReady: return 0;
    case WaitStatus::kTimedOut: SetLastError(kErrorWaitTimeout); return kErrorWaitTimeout;
    case WaitStatus::kCancelled: SetLastError(kErrorOperationAborted); return kErrorOperationAborted;
    case WaitStatus::kFailed: break;
  }
  return SetLastErrorFromErrno(domain);
}

}  // namespace platform
