#include "platform/win/wait_win.h"

#include <chrono>
#include <utility>
#include <vector>

#include "platform/sync/wait.h"
#include "platform/win/native_win.h"

namespace platform::win {
namespace {

// What a socket item is woken by: always the peer's close; for reading also data and a new
// connection (a hang-up watch alone is not woken by data); for writing room to send.
long NetworkEventsFor(Want want) {
  switch (want) {
    case Want::kReadable: return FD_CLOSE | FD_READ | FD_ACCEPT;
    case Want::kWritable: return FD_CLOSE | FD_WRITE | FD_CONNECT;
    case Want::kHangUp: return FD_CLOSE;
  }
  return FD_CLOSE;
}

// Which items are sockets (asked once per wait: each question is a system call).
std::vector<bool> SocketsAmong(std::span<const WaitItem> items) {
  std::vector<bool> sockets(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) sockets[i] = items[i].handle >= 0 && IsSocket(items[i].handle);
  return sockets;
}

// The sockets' state now, through one WSAPoll for all of them. A hang-up watch reads too: a closed
// peer is reported as readable and hung up. The number of ready sockets, or -1 (last error set).
int LookAtSockets(std::span<WaitItem> items, const std::vector<bool>& sockets) {
  std::vector<WSAPOLLFD> polled;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!sockets[i]) continue;
    const short events = items[i].want == Want::kWritable ? short{POLLWRNORM} : short{POLLRDNORM};
    polled.push_back({ToSocket(items[i].handle), events, 0});
    at.push_back(i);
  }
  if (polled.empty()) return 0;
  if (::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), 0) < 0) {
    ::SetLastError(static_cast<DWORD>(::WSAGetLastError()));
    return -1;
  }
  const short failed = POLLHUP | POLLERR | POLLNVAL;
  int ready = 0;
  for (std::size_t k = 0; k < polled.size(); ++k) {
    WaitItem& item = items[at[k]];
    item.ready = item.want == Want::kHangUp ? (polled[k].revents & failed) != 0 : polled[k].revents != 0;
    if (item.ready) ++ready;
  }
  return ready;
}

// One look without waiting. The number of ready items, or -1.
int LookOnce(std::span<WaitItem> items, const std::vector<bool>& sockets) {
  for (WaitItem& item : items) item.ready = false;
  int ready = LookAtSockets(items, sockets);
  if (ready < 0) return -1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    WaitItem& item = items[i];
    if (item.handle < 0 || sockets[i] || item.want == Want::kHangUp) continue;
    item.ready = ::WaitForSingleObject(ToHandle(item.handle), 0) == WAIT_OBJECT_0;
    if (item.ready) ++ready;
  }
  return ready;
}

// Owns the one event object that all sockets of a wait are selected onto, and takes it off them
// again. One event for every socket keeps a wait on any number of sockets (an accept thread's
// pending connections) within the system's 64 objects per wait; which socket woke it the next
// look tells. A socket has one selection at a time (a second WSAEventSelect replaces the first),
// so a socket that several items watch (the page's socket read inside a message and watched for
// its hang-up) is selected once for all that they want.
class SocketEvents {
 public:
  SocketEvents() = default;
  SocketEvents(const SocketEvents&) = delete;
  SocketEvents& operator=(const SocketEvents&) = delete;
  ~SocketEvents() {
    for (std::size_t i = 0; i < m_selected; ++i) ::WSAEventSelect(m_wanted[i].first, nullptr, 0);
    if (m_event != WSA_INVALID_EVENT) ::WSACloseEvent(m_event);
  }
  void Want(SOCKET s, long mask) {
    for (auto& [socket, wanted] : m_wanted) {
      if (socket == s) {
        wanted |= mask;
        return;
      }
    }
    m_wanted.emplace_back(s, mask);
  }
  // False with the last error set when a selection fails.
  bool Select() {
    if (m_wanted.empty()) return true;
    m_event = ::WSACreateEvent();
    if (m_event == WSA_INVALID_EVENT) return Failed();
    for (const auto& [socket, mask] : m_wanted) {
      if (::WSAEventSelect(socket, m_event, mask) != 0) return Failed();
      ++m_selected;
    }
    return true;
  }
  // The event to wait for, or null when there is no socket.
  HANDLE event() const { return m_event == WSA_INVALID_EVENT ? nullptr : m_event; }

 private:
  static bool Failed() {
    ::SetLastError(static_cast<DWORD>(::WSAGetLastError()));
    return false;
  }

  std::vector<std::pair<SOCKET, long>> m_wanted;
  std::size_t m_selected = 0;
  WSAEVENT m_event = WSA_INVALID_EVENT;
};

// Blocks until an item may be ready or timeoutMs passes: an event or process is waited for
// itself, the sockets through the event object selected for their network events (signalled at
// once when a condition holds already). 0 or -1 (last error set).
int Block(std::span<const WaitItem> items, const std::vector<bool>& isSocket, DWORD timeoutMs) {
  std::vector<HANDLE> handles;
  SocketEvents sockets;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WaitItem& item = items[i];
    if (item.handle < 0) continue;
    if (isSocket[i]) {
      sockets.Want(ToSocket(item.handle), NetworkEventsFor(item.want));
    } else if (item.want != Want::kHangUp) {
      handles.push_back(ToHandle(item.handle));
    }
  }
  if (!sockets.Select()) return -1;
  if (HANDLE ev = sockets.event()) handles.push_back(ev);
  if (handles.size() > MAXIMUM_WAIT_OBJECTS) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (handles.empty()) {
    ::Sleep(timeoutMs);
    return 0;
  }
  const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeoutMs);
  return r == WAIT_FAILED ? -1 : 0;
}

}  // namespace

int WaitItems(std::span<WaitItem> items, int timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<bool> sockets = SocketsAmong(items);
  for (;;) {
    const int ready = LookOnce(items, sockets);
    if (ready != 0) return ready;
    DWORD left = INFINITE;
    if (timeoutMs >= 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (spent.count() >= timeoutMs) return 0;
      left = static_cast<DWORD>(timeoutMs - spent.count());
    }
    if (Block(items, sockets, left) < 0) return -1;
  }
}

}  // namespace platform::win

namespace platform {
namespace {

std::vector<win::WaitItem> ItemsOf(std::span<const WaitEntry> entries) {
  std::vector<win::WaitItem> items;
  items.reserve(entries.size());
  for (const WaitEntry& e : entries) {
    items.push_back({e.handle, e.what == WaitFor::kWritable ? win::Want::kWritable : win::Want::kReadable});
  }
  return items;
}

}  // namespace

int WaitForAny(std::span<const WaitEntry> entries, int timeoutMs) {
  std::vector<win::WaitItem> items = ItemsOf(entries);
  const int r = win::WaitItems(items, timeoutMs);
  if (r < 0) return kWaitFailed;
  for (std::size_t i = 0; r > 0 && i < items.size(); ++i) {
    if (items[i].ready) return static_cast<int>(i);
  }
  return kWaitTimedOut;
}

int WaitForEntries(std::span<WaitEntry> entries, int timeoutMs) {
  std::vector<win::WaitItem> items = ItemsOf(entries);
  const int r = win::WaitItems(items, timeoutMs);
  if (r < 0) return kWaitFailed;
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ready = items[i].ready;
  return r;
}

}  // namespace platform
