#include "platform/sync/cancel.h"

#include <vector>

#include "platform/win/native_win.h"
#include "platform/win/wait_win.h"

namespace platform {
namespace {

}  // namespace

// The stop event and the page's socket join the caller's entries in one wait.
WaitStatus WaitWithCancel(std::span<WaitEntry> entries, const Deadline& deadline) {
  RequireCancelWatch();
  const CancelWatch watch = CurrentCancelWatch();
  const std::size_t count = entries.size();
  std::vector<win::WaitItem> all;
  all.reserve(count + 2);
  for (const WaitEntry& e : entries) {
    all.push_back({e.handle, e.what == WaitFor::kWritable ? win::Want::kWritable : win::Want::kReadable});
  }
  all.push_back({watch.stop, win::Want::kReadable});
  all.push_back({watch.peerSocket, win::Want::kHangUp});
  if (win::WaitItems(all, deadline.RemainingMs()) < 0) return WaitStatus::kFailed;
  if (all[count].ready || all[count + 1].ready) return WaitStatus::kCancelled;
  bool ready = false;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].ready = all[i].ready;
    ready = ready || entries[i].ready;
  }
  return ready ? WaitStatus::kReady : WaitStatus::kTimedOut;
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
