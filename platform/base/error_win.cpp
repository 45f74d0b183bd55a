#include "platform/base/error.h"
#include "platform/base/errno_table.h"

#include <winsock2.h>
#include <windows.h>

#include <cerrno>

namespace platform {
namespace {

// The C runtime's errno values (its own, few) -> (Win32 code, Windows Sockets code). The system
// calls themselves report through the thread's last error, which needs no translation.
constexpr ErrnoEntry kErrnoTable[] = {
    {ENOENT, kErrorFileNotFound, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied, kWsaEacces},
    {EPERM, kErrorAccessDenied, kWsaEacces},
    {EBADF, kErrorInvalidHandle, kWsaEbadf},
    {ENOMEM, kErrorNotEnoughMemory, kWsaEnobufs},
    {EINVAL, kErrorInvalidParameter, kWsaEinval},
    {EEXIST, kErrorAlreadyExists, kErrorAlreadyExists},
    {EMFILE, kErrorTooManyOpenFiles, kWsaEmfile},
    {ENOSPC, kErrorDiskFull, kErrorDiskFull},
    {EPIPE, kErrorBrokenPipe, kWsaEshutdown},
    {EINTR, kErrorOperationAborted, kWsaEintr},
    {EAGAIN, kErrorNoData, kWsaEwouldblock},
    {EIO, kErrorGenFailure, kErrorGenFailure},
};

// The system's text for `code` from `module`'s message table (nullptr: the system's own), in the
// user's default language; empty when it has none.
std::string FormatMessageText(HMODULE module, std::uint32_t code) {
  char* text = nullptr;
  const DWORD source = module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                                   code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
                                   nullptr);
  std::string result = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) ::LocalFree(text);
  return result;
}

}  // namespace

std::span<const ErrnoEntry> ErrnoTable() { return kErrnoTable; }

std::uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(std::uint32_t code) { ::SetLastError(code); }

// The C runtime's errno says nothing about a socket call: Windows Sockets keeps its own.
std::uint32_t LastSocketError() { return static_cast<std::uint32_t>(::WSAGetLastError()); }
void ClearSocketError() { ::WSASetLastError(0); }

// The system's text; for a code it does not know, that of wininet.dll when the process has
// loaded it already (looked up only: never loaded here).
std::string SystemMessageText(std::uint32_t code) {
  std::string text = FormatMessageText(nullptr, code);
  if (!text.empty()) return text;
  if (HMODULE wininet = ::GetModuleHandleA("wininet.dll")) return FormatMessageText(wininet, code);
  return {};
}

}  // namespace platform
