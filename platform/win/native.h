// Inside the Windows backend only: sockets and event handles travel through the portable layer as
// int values (UniqueFd, pollfd, CancelWatch), and these turn them back. Include before any
// portable header that names pollfd: Windows Sockets' own struct of that name is renamed away.
#pragma once

#define pollfd quillon_winsock_pollfd
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#undef pollfd

#include <cstdint>

namespace platform::win {

inline HANDLE ToHandle(int value) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }
inline SOCKET ToSocket(int value) { return value < 0 ? INVALID_SOCKET : static_cast<SOCKET>(value); }
inline int FromHandle(HANDLE h) {
  return h == nullptr || h == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}
inline int FromSocket(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

// Whether the value is a socket (else it is an event or another kernel handle). Leaves the
// thread's last error as it was.
bool IsSocket(int value);

// Windows Sockets 2.2, started once for the process.
void EnsureWinsock();

}  // namespace platform::win
