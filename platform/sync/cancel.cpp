#include "platform/sync/cancel.h"

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

thread_local CancelWatch t_watch;
thread_local bool t_installed = false;

}  // namespace

// A wait that nothing can cancel may hold a client thread after its page left or past the
// service's stop; debug builds make the omission loud.
void RequireCancelWatch() {
#if !defined(NDEBUG) || defined(QUILLON_CHECK_CANCEL_WATCH)
  if (!t_installed) {
    std::fputs("platform: a cancellable wait ran on a thread with no cancel watch installed "
               "(install a ScopedCancelWatch, or kNoCancel where nothing should end it)\n",
               stderr);
    std::abort();
  }
#endif
}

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

WaitStatus WaitReady(NativeHandle handle, WaitFor what, const Deadline& deadline) {
  WaitEntry entry{handle, what};
  return WaitWithCancel({&entry, 1}, deadline);
}

bool SleepCancellable(const Deadline& deadline) { return WaitWithCancel({}, deadline) != WaitStatus::kCancelled; }

}  // namespace platform
