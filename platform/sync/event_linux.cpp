#include "platform/sync/event.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/error.h"

namespace platform {

Event::Event() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!m_fd) SetLastErrorFromErrno();
}

// The counter is never read down by waiters, so the descriptor stays readable once set.
Event::~Event() = default;

void Event::Set() {
  if (!valid() || IsSet()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(m_fd.get(), &one, sizeof one);
  // After the write: a socket offered from now on is refused, one offered before is shut here.
  std::lock_guard lock(m_readersLock);
  for (const int socketFd : m_readSockets) ::shutdown(socketFd, SHUT_RD);
}

bool Event::EndReadsOnSet(int socketFd) {
  std::lock_guard lock(m_readersLock);
  if (IsSet()) return false;
  m_readSockets.push_back(socketFd);
  return true;
}

void Event::ForgetReads(int socketFd) {
  std::lock_guard lock(m_readersLock);
  std::erase(m_readSockets, socketFd);
}

void Event::Reset() {
  if (!valid()) return;
  std::uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(m_fd.get(), &value, sizeof value);
}

bool Event::IsSet() const { return Wait(0); }

bool Event::Wait(int timeoutMs) const {
  if (!valid()) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  pollfd p{m_fd.get(), POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & POLLIN);
  }
}

}  // namespace platform
