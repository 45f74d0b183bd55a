#include "platform/base/error.h"

#include <windows.h>

#include <cerrno>

namespace platform {
namespace {

struct ErrnoEntry {
  int err;
  std::uint32_t file;
  std::uint32_t socket;
};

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

std::uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(std::uint32_t code) { ::SetLastError(code); }

std::uint32_t ErrorFromErrno(int err, ErrnoDomain domain) {
  if (err == 0) return kErrorSuccess;
  for (const auto& e : kErrnoTable) {
    if (e.err == err) return domain == ErrnoDomain::kSocket ? e.socket : e.file;
  }
  return kErrorGenFailure;
}

std::uint32_t SetLastErrorFromErrno(int err, ErrnoDomain domain) {
  const std::uint32_t code = ErrorFromErrno(err, domain);
  SetLastError(code);
  return code;
}

std::uint32_t SetLastErrorFromErrno(ErrnoDomain domain) { return SetLastErrorFromErrno(errno, domain); }

// The system's text; for a code it does not know, that of wininet.dll when the process has
// loaded it already (looked up only: never loaded here).
std::string SystemMessageText(std::uint32_t code) {
  std::string text = FormatMessageText(nullptr, code);
  if (!text.empty()) return text;
  if (HMODULE wininet = ::GetModuleHandleA("wininet.dll")) return FormatMessageText(wininet, code);
  return {};
}

}  // namespace platform
