#include "platform/win/native.h"

#include "platform/sync/poll.h"

#include <chrono>
#include <vector>

namespace platform {
namespace {

constexpr short kReadable = POLLIN;

// What a socket entry is woken by: always the peer's close; for reading also data and a new
// connection (a hang-up watch alone is not woken by data); for writing room to send.
long NetworkEventsFor(short events) {
  long mask = FD_CLOSE;
  if (events & POLLIN) mask |= FD_READ | FD_ACCEPT;
  if (events & POLLOUT) mask |= FD_WRITE | FD_CONNECT;
  return mask;
}

// One look without waiting: sockets through WSAPoll, events by their state. Returns the number
// of ready entries, or -1 (last error set).
int LookOnce(pollfd* fds, nfds_t count) {
  int ready = 0;
  for (nfds_t i = 0; i < count; ++i) {
    pollfd& e = fds[i];
    e.revents = 0;
    if (e.fd < 0) continue;
    if (win::IsSocket(e.fd)) {
      // A hang-up watch asks for reading too: a closed peer is reported as readable and hung up.
      WSAPOLLFD s{win::ToSocket(e.fd), static_cast<short>(e.events & POLLOUT), 0};
      if (e.events & (POLLIN | POLLRDHUP)) s.events |= POLLRDNORM;
      if (::WSAPoll(&s, 1, 0) < 0) return -1;
      e.revents = static_cast<short>(s.revents & (e.events | POLLHUP | POLLERR | POLLNVAL));
      if ((e.events & POLLRDHUP) && (s.revents & (POLLHUP | POLLERR))) e.revents |= POLLRDHUP;
    } else if (::WaitForSingleObject(win::ToHandle(e.fd), 0) == WAIT_OBJECT_0) {
      e.revents = static_cast<short>(e.events & kReadable);
    } else {
      continue;
    }
    if (e.revents != 0) ++ready;
  }
  return ready;
}

// Owns the socket events of one wait and takes them off their sockets again.
class SocketEvents {
 public:
  ~SocketEvents() {
    for (std::size_t i = 0; i < m_events.size(); ++i) {
      ::WSAEventSelect(m_sockets[i], nullptr, 0);
      ::WSACloseEvent(m_events[i]);
    }
  }
  bool Add(SOCKET s, long mask) {
    WSAEVENT ev = ::WSACreateEvent();
    if (ev == WSA_INVALID_EVENT) return false;
    m_sockets.push_back(s);
    m_events.push_back(ev);
    return ::WSAEventSelect(s, ev, mask) == 0;
  }
  const std::vector<WSAEVENT>& events() const { return m_events; }

 private:
  std::vector<SOCKET> m_sockets;
  std::vector<WSAEVENT> m_events;
};

// Blocks until one entry may be ready or timeoutMs passes. An event is waited for itself; a
// socket through an event object selected for its network events, which is signalled at once
// when the condition holds already.
int Block(pollfd* fds, nfds_t count, DWORD timeoutMs) {
  std::vector<HANDLE> handles;
  SocketEvents sockets;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].fd < 0) continue;
    if (win::IsSocket(fds[i].fd)) {
      if (!sockets.Add(win::ToSocket(fds[i].fd), NetworkEventsFor(fds[i].events))) return -1;
    } else {
      handles.push_back(win::ToHandle(fds[i].fd));
    }
  }
  handles.insert(handles.end(), sockets.events().begin(), sockets.events().end());
  if (handles.size() > MAXIMUM_WAIT_OBJECTS) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (handles.empty()) {
    ::Sleep(timeoutMs);
    return 0;
  }
  const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeoutMs);
  if (r == WAIT_FAILED) return -1;
  return r == WAIT_TIMEOUT ? 0 : 1;
}

}  // namespace

int PollRetrying(pollfd* fds, nfds_t count, int timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int ready = LookOnce(fds, count);
    if (ready != 0) return ready;
    DWORD left = INFINITE;
    if (timeoutMs >= 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (spent.count() >= timeoutMs) return 0;
      left = static_cast<DWORD>(timeoutMs - spent.count());
    }
    if (Block(fds, count, left) < 0) return -1;
  }
}

}  // namespace platform
