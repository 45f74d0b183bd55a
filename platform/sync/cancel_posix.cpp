/*
 * Polls the caller's handles together with the current thread's stop event and peer socket, and
 * turns the outcome into a status and, on request, an error code. The caller's entries fill the
 * first slots and the two watch handles the last two.
 */
#include "platform/sync/cancel.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/sync/poll_posix.h"

namespace platform {
namespace {

constexpr short kHangUp = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

}  // namespace

WaitStatus WaitWithCancel(std::span<WaitEntry> entries, const Deadline& deadline) {
  RequireCancelWatch();
  const CancelWatch watch = CurrentCancelWatch();
  const nfds_t count = entries.size();
  PollList all(count + 2);
  for (nfds_t i = 0; i < count; ++i) all[i] = {entries[i].handle, PollEvents(entries[i].what), 0};
  const nfds_t stopIndex = count;
  all[stopIndex] = {watch.stop, POLLIN, 0};  // a negative fd is ignored by poll
  const nfds_t peerIndex = count + 1;
  all[peerIndex] = {watch.peerSocket, POLLRDHUP, 0};

  int r = 0;
  for (;;) {
    // The remaining time is taken anew on each try, so interruptions by signals do not lengthen
    // the wait.
    r = ::poll(all.data(), all.size(), deadline.RemainingMs());
    if (r >= 0 || errno != EINTR) break;
  }
  if (r < 0) return WaitStatus::kFailed;
  // Tested before the entries, so a cancellation wins over data that is ready too; the entries'
  // `ready` flags are then not updated.
  if ((all[stopIndex].revents & POLLIN) || (all[peerIndex].revents & kHangUp)) return WaitStatus::kCancelled;
  bool ready = false;
  for (nfds_t i = 0; i < count; ++i) {
    // Errors and hang-ups count as well, since poll reports them unasked. Without entries `ready`
    // stays false, so a plain sleep ends as kTimedOut.
    entries[i].ready = all[i].revents != 0;
    ready = ready || entries[i].ready;
  }
  return ready ? WaitStatus::kReady : WaitStatus::kTimedOut;
}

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
