/*
 * Waits on handles by turning the entries into pollfd records, polling them and reading revents
 * back. Both public waits fill a PollList through PollEntries and differ in what they report: the
 * first ready index, or a flag on each entry.
 */
#include "platform/sync/wait.h"

#include <cerrno>
#include <chrono>

#include "platform/base/error.h"
#include "platform/sync/poll_posix.h"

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
  // A fixed deadline keeps signals from stretching the wait: of 100 ms, interrupted after 30,
  // about 70 remain for the next poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline this must be 0, since a negative limit would make poll wait forever.
    const int r = ::poll(fds, count, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

short PollEvents(WaitFor what) { return what == WaitFor::kWritable ? POLLOUT : POLLIN; }

namespace {

// Polls `entries`; the poll list keeps the results. poll's count, or -1 with the last error set.
int PollEntries(std::span<const WaitEntry> entries, int timeoutMs, PollList& fds) {
  for (std::size_t i = 0; i < entries.size(); ++i) fds[i] = {entries[i].handle, PollEvents(entries[i].what), 0};
  const int r = PollRetrying(fds.data(), fds.size(), timeoutMs);
  if (r < 0) SetLastErrorFromErrno(ErrnoDomain::kSocket);
  return r;
}

}  // namespace

int WaitForAny(std::span<const WaitEntry> entries, int timeoutMs) {
  PollList fds(entries.size());
  const int r = PollEntries(entries, timeoutMs, fds);
  if (r < 0) return kWaitFailed;
  for (std::size_t i = 0; r > 0 && i < entries.size(); ++i) {
    // poll sets POLLERR, POLLHUP and POLLNVAL unasked, so a failed handle counts as ready too.
    if (fds[i].revents != 0) return static_cast<int>(i);
  }
  return kWaitTimedOut;
}

int WaitForEntries(std::span<WaitEntry> entries, int timeoutMs) {
  PollList fds(entries.size());
  const int r = PollEntries(entries, timeoutMs, fds);
  if (r < 0) return kWaitFailed;
  // Also clears flags left by an earlier wait; after an error they stay as they were.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ready = fds[i].revents != 0;
  return r;
}

}  // namespace platform
