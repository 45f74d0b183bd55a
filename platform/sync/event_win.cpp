#include "platform/win/native_win.h"

#include "platform/sync/event.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/win/wait_win.h"

namespace platform {
namespace {

// Which event ends the waiting receives of which socket, for SocketRecvWaiting: a shutdown alone
// does not end a receive that already waits in the system there.
class ReadStops {
 public:
  void Add(NativeHandle socket, NativeHandle event) {
    std::lock_guard lock(m_lock);
    m_stops.emplace_back(socket, event);
  }
  void Remove(NativeHandle socket, NativeHandle event) {
    std::lock_guard lock(m_lock);
    std::erase(m_stops, std::pair(socket, event));
  }
  void RemoveEvent(NativeHandle event) {
    std::lock_guard lock(m_lock);
    std::erase_if(m_stops, [event](const auto& stop) { return stop.second == event; });
  }
  NativeHandle Of(NativeHandle socket) {
    std::lock_guard lock(m_lock);
    const auto it = std::find_if(m_stops.begin(), m_stops.end(), [socket](const auto& stop) { return stop.first == socket; });
    return it == m_stops.end() ? kInvalidHandle : it->second;
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<NativeHandle, NativeHandle>> m_stops;
};

ReadStops& TheReadStops() {
  static ReadStops stops;
  return stops;
}

}  // namespace

namespace win {
NativeHandle ReadStopOf(NativeHandle socket) { return TheReadStops().Of(socket); }
}  // namespace win

// A manual-reset event object, not signalled, unnamed.
Event::Event() : m_fd(win::FromHandle(::CreateEventA(nullptr, TRUE, FALSE, nullptr))) {}

// A socket never forgotten must not keep waiting for a handle that is closed (and reused).
Event::~Event() {
  if (valid()) TheReadStops().RemoveEvent(m_fd.get());
}

void Event::Set() {
  if (!valid() || IsSet()) return;
  ::SetEvent(win::ToHandle(m_fd.get()));
  // After the set: a socket offered from now on is refused, one offered before is shut here.
  std::lock_guard lock(m_readersLock);
  for (const NativeHandle socketFd : m_readSockets) ::shutdown(win::ToSocket(socketFd), SD_BOTH);
}

bool Event::EndReadsOnSet(NativeHandle socketFd) {
  std::lock_guard lock(m_readersLock);
  if (IsSet()) return false;
  m_readSockets.push_back(socketFd);
  TheReadStops().Add(socketFd, m_fd.get());
  return true;
}

void Event::ForgetReads(NativeHandle socketFd) {
  std::lock_guard lock(m_readersLock);
  if (std::erase(m_readSockets, socketFd) != 0) TheReadStops().Remove(socketFd, m_fd.get());
}

void Event::Reset() {
  if (valid()) ::ResetEvent(win::ToHandle(m_fd.get()));
}

bool Event::IsSet() const { return Wait(0); }

bool Event::Wait(int timeoutMs) const {
  if (!valid()) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  return ::WaitForSingleObject(win::ToHandle(m_fd.get()), limit) == WAIT_OBJECT_0;
}

}  // namespace platform
