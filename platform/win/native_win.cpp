#include "platform/win/native_win.h"

#include <mutex>

namespace platform::win {

bool IsSocket(NativeHandle value) {
  if (value < 0) return false;
  const DWORD saved = ::GetLastError();
  int type = 0;
  int size = sizeof type;
  const bool socket =
      ::getsockopt(ToSocket(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) == 0;
  ::SetLastError(saved);
  return socket;
}

// Never cleaned up: sockets live until the process ends, and a clean-up would reset them.
void EnsureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::uint32_t LastErrorOr(std::uint32_t fallback) {
  const DWORD code = ::GetLastError();
  const std::uint32_t result = code != 0 ? code : fallback;
  ::SetLastError(result);
  return result;
}

}  // namespace platform::win
