#include "platform/win/native_win.h"

#include "platform/sync/event.h"

#include "platform/base/error.h"

namespace platform {

// A manual-reset event object, not signalled, unnamed.
Event::Event() : m_fd(win::FromHandle(::CreateEventA(nullptr, TRUE, FALSE, nullptr))) {}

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
  return true;
}

void Event::ForgetReads(NativeHandle socketFd) {
  std::lock_guard lock(m_readersLock);
  std::erase(m_readSockets, socketFd);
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
