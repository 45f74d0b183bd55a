// Giving up a blocking wait when its reason is gone, for sockets, pipes and processes alike.
//
// Every thread that makes cancellable waits says first what ends them: a client session installs
// the service's stop event and its page's socket, so that every long wait below it (an agent
// program that should connect to its pipe, an agent that should answer, a launched updater, a
// page's next frame) ends when the page closes its connection or the service stops. A thread with
// nothing to watch (a test, an agent program, a tool) installs `kNoCancel`, and its waits end only
// by their deadlines. A cancellable wait on a thread that installed neither is a bug: debug builds
// report it and abort.
#pragma once

#include <cstdint>
#include <span>

#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/base/native_handle.h"
#include "platform/sync/wait.h"

namespace platform {

struct CancelWatch {
  NativeHandle stop = kInvalidHandle;        // set when the wait should end (the stop event)
  NativeHandle peerSocket = kInvalidHandle;  // the page's socket: its hang-up ends the wait (new data does not)
};

// Says that the thread's waits end only by their deadlines.
struct NoCancel {};
inline constexpr NoCancel kNoCancel{};

// Installs a watch for the current thread for the scope's lifetime (the previous one, or none,
// returns afterwards).
class ScopedCancelWatch {
 public:
  explicit ScopedCancelWatch(CancelWatch watch);
  explicit ScopedCancelWatch(NoCancel);
  ~ScopedCancelWatch();
  ScopedCancelWatch(const ScopedCancelWatch&) = delete;
  ScopedCancelWatch& operator=(const ScopedCancelWatch&) = delete;

 private:
  CancelWatch m_previous;
  bool m_previousInstalled;
};

// The current thread's watch (both handles invalid when none or kNoCancel), and whether one was
// installed at all.
CancelWatch CurrentCancelWatch();
bool CancelWatchInstalled();

// Whether the current thread's watch says to give up now.
bool CancelRequested();

// The first step of every cancellable wait: debug builds abort when the thread installed no watch.
void RequireCancelWatch();

// How a wait ended.
enum class WaitStatus { kReady, kTimedOut, kCancelled, kFailed };

// A wait for `entries` (platform/sync/wait.h) that also watches the current thread's CancelWatch:
// kReady (the entries' `ready` tell which), kTimedOut when the deadline passed, kCancelled when
// the watch fired first, kFailed on error (see WaitStatusCode). Interruptions are retried within
// the deadline.
WaitStatus WaitWithCancel(std::span<WaitEntry> entries, const Deadline& deadline);

// Waits until `handle` is ready for `what` (an error or hang-up counts as ready, the next read or
// write tells which), the deadline passes or the thread's watch fires.
WaitStatus WaitReady(NativeHandle handle, WaitFor what, const Deadline& deadline);

// Sleeps until the deadline, or less when the thread's watch fires. False when it fired.
bool SleepCancellable(const Deadline& deadline);

// The system's code for a wait's end: 0, 258 (time-out), 995 (cancelled) or, for kFailed, the
// system's error of the failed wait in `domain`'s vocabulary (call it before anything else can
// fail on the thread). Also stored as the thread's last error when not 0.
std::uint32_t WaitStatusCode(WaitStatus status, ErrnoDomain domain = ErrnoDomain::kFile);

}  // namespace platform
