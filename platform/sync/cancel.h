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

#include <poll.h>

#include <cstdint>

#include "platform/base/deadline.h"
#include "platform/base/error.h"

namespace platform {

struct CancelWatch {
  int stopFd = -1;        // readable when the wait should end (the stop event)
  int peerSocketFd = -1;  // the page's socket: its hang-up ends the wait (new data does not)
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

// The current thread's watch (both descriptors -1 when none or kNoCancel), and whether one was
// installed at all.
CancelWatch CurrentCancelWatch();
bool CancelWatchInstalled();

// Whether the current thread's watch says to give up now.
bool CancelRequested();

// How a wait ended.
enum class WaitStatus { kReady, kTimedOut, kCancelled, kFailed };

// poll() over `fds` that also watches the current thread's CancelWatch: kReady (the `revents` of
// `fds` tell which), kTimedOut when the deadline passed, kCancelled when the watch fired first,
// kFailed on error (errno set). EINTR is retried within the deadline.
WaitStatus PollWithCancel(pollfd* fds, nfds_t count, const Deadline& deadline);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT; an error or hang-up counts as ready,
// the next read or write tells which), the deadline passes or the thread's watch fires. On
// kFailed errno is set.
WaitStatus WaitReady(int fd, short events, const Deadline& deadline);

// The system's code for a wait's end: 0, 258 (time-out), 995 (cancelled) or the code of errno in
// `domain`'s vocabulary (kFailed; errno must still be the wait's). Also stored as the thread's
// last error when not 0.
std::uint32_t WaitStatusCode(WaitStatus status, ErrnoDomain domain = ErrnoDomain::kFile);

}  // namespace platform
