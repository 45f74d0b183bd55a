// Inside the Windows backend only: sockets and kernel handles travel through the portable layer
// as NativeHandle values (UniqueFd, WaitEntry, CancelWatch), and these turn them back.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <type_traits>

#include "platform/base/native_handle.h"

namespace platform::win {

inline HANDLE ToHandle(NativeHandle value) { return reinterpret_cast<HANDLE>(value); }
inline SOCKET ToSocket(NativeHandle value) { return value < 0 ? INVALID_SOCKET : static_cast<SOCKET>(value); }
inline NativeHandle FromHandle(HANDLE h) {
  return h == nullptr || h == INVALID_HANDLE_VALUE ? kInvalidHandle : reinterpret_cast<NativeHandle>(h);
}
inline NativeHandle FromSocket(SOCKET s) { return s == INVALID_SOCKET ? kInvalidHandle : static_cast<NativeHandle>(s); }

// Whether the value is a socket (else it is an event or another kernel handle). Leaves the
// thread's last error as it was.
bool IsSocket(NativeHandle value);

// Windows Sockets 2.2, started once for the process.
void EnsureWinsock();

// Owns a kernel handle that stays inside the backend (a token, a snapshot, a thread).
struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// The failed call's code as the result, `fallback` where the call left none; kept as the
// thread's last error for the caller.
std::uint32_t LastErrorOr(std::uint32_t fallback);

}  // namespace platform::win
