/*
 * Keeps a per-thread last-error code on POSIX and translates between errno values and the Win32
 * and Windows Sockets codes that callers see. One table, kErrnoTable, serves both directions:
 * ErrnoTable hands it out for turning errno into a code, and ErrnoForCode searches it backwards
 * when SystemMessageText needs a text. General errors live in t_lastError until the same thread
 * overwrites them, while socket errors are read straight from errno, so the two states are
 * independent. LastSocketError must therefore run before another call on the thread changes errno.
 */
#include "platform/base/error.h"
#include "platform/base/errno_table.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// Each thread starts at 0 and sees only its own value. Here only SetLastError changes it, so a
// failing system call leaves it alone until someone stores a code.
thread_local std::uint32_t t_lastError = 0;

// errno -> (Win32 code, Windows Sockets code). Zero in a column means "use the other column".
constexpr ErrnoEntry kErrnoTable[] = {
    {ENOENT, kErrorFileNotFound, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied, kWsaEacces},
    {EPERM, kErrorAccessDenied, kWsaEacces},
    {EROFS, kErrorAccessDenied, kWsaEacces},
    {EBADF, kErrorInvalidHandle, kWsaEbadf},
    {ENOMEM, kErrorNotEnoughMemory, kWsaEnobufs},
    {EINVAL, kErrorInvalidParameter, kWsaEinval},
    {EFAULT, kErrorInvalidParameter, kWsaEfault},
    {EEXIST, kErrorAlreadyExists, kErrorAlreadyExists},
    {EMFILE, kErrorTooManyOpenFiles, kWsaEmfile},
    {ENFILE, kErrorTooManyOpenFiles, kWsaEmfile},
    {ENOSPC, kErrorDiskFull, kErrorDiskFull},
    {EPIPE, kErrorBrokenPipe, kWsaEshutdown},
    {ENAMETOOLONG, kErrorFilenameExceedRange, kErrorFilenameExceedRange},
    {ENOTEMPTY, kErrorDirNotEmpty, kErrorDirNotEmpty},
    {EBUSY, kErrorBusy, kErrorBusy},
    {ENOEXEC, kErrorBadExeFormat, kErrorBadExeFormat},
    {E2BIG, kErrorInvalidParameter, kErrorInvalidParameter},
    {ESRCH, kErrorInvalidParameter, kErrorInvalidParameter},
    {ECHILD, kErrorInvalidHandle, kErrorInvalidHandle},
    {EINTR, kErrorOperationAborted, kWsaEintr},
    {EAGAIN, kErrorNoData, kWsaEwouldblock},
    {EINPROGRESS, kErrorIoPending, kWsaEinprogress},
    {EALREADY, kErrorIoPending, kWsaEalready},
    {ENOTSOCK, kErrorInvalidHandle, kWsaEnotsock},
    {EMSGSIZE, kErrorInsufficientBuffer, kWsaEmsgsize},
    {EPROTONOSUPPORT, kErrorNotSupported, kWsaEprotonosupport},
    {EOPNOTSUPP, kErrorNotSupported, kWsaEopnotsupp},
    {EAFNOSUPPORT, kErrorNotSupported, kWsaEafnosupport},
    {EADDRINUSE, kErrorAlreadyExists, kWsaEaddrinuse},
    {EADDRNOTAVAIL, kErrorInvalidParameter, kWsaEaddrnotavail},
    {ENETDOWN, kErrorNotReady, kWsaEnetdown},
    {ENETUNREACH, kErrorNotReady, kWsaEnetunreach},
    {ECONNABORTED, kErrorBrokenPipe, kWsaEconnaborted},
    {ECONNRESET, kErrorBrokenPipe, kWsaEconnreset},
    {ENOBUFS, kErrorNotEnoughMemory, kWsaEnobufs},
    {EISCONN, kErrorPipeConnected, kWsaEisconn},
    {ENOTCONN, kErrorPipeNotConnected, kWsaEnotconn},
    {ESHUTDOWN, kErrorBrokenPipe, kWsaEshutdown},
    {ETIMEDOUT, kErrorTimeout, kWsaEtimedout},
    {ECONNREFUSED, kErrorPipeBusy, kWsaEconnrefused},
    {EHOSTUNREACH, kErrorNotReady, kWsaEhostunreach},
    {EIO, kErrorGenFailure, kErrorGenFailure},
};

// Win32, Windows Sockets and kNte codes share this one list, so a lookup needs no domain.
struct MessageEntry {
  std::uint32_t code;
  // Points at a string literal, which lives as long as the program; the entry owns nothing.
  const char* text;
};

// Texts for the codes the system names; the rest fall back to strerror.
constexpr MessageEntry kMessages[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kErrorInvalidData, "The data is invalid."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorBrokenPipe, "The pipe has been ended."},
    {kErrorCallNotImplemented, "This function is not supported on this system."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorPipeBusy, "All pipe instances are busy."},
    {kErrorNoData, "The pipe is being closed."},
    {kErrorPipeNotConnected, "No process is on the other end of the pipe."},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {kErrorWaitTimeout, "The wait operation timed out."},
    {kErrorPipeConnected, "There is a process on other end of the pipe."},
    {kErrorPipeListening, "Waiting for a process to open the other end of the pipe."},
    {kErrorOperationAborted, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {kErrorIoPending, "Overlapped I/O operation is in progress."},
    {kErrorServiceRequestTimeout, "The service did not respond to the start or control request in a timely fashion."},
    {kErrorServiceAlreadyRunning, "An instance of the service is already running."},
    {kErrorServiceDisabled, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."},
    {kErrorServiceNotActive, "The service has not been started."},
    {kErrorServiceSpecificError, "The service has returned a service-specific error code."},
    {kErrorServiceExists, "The specified service already exists."},
    {kWsaEwouldblock, "A non-blocking socket operation could not be completed immediately."},
    {kWsaEaddrinuse, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {kWsaEconnreset, "An existing connection was forcibly closed by the remote host."},
    {kWsaEconnrefused, "No connection could be made because the target machine actively refused it."},
    {kWsaEtimedout, "A connection attempt failed because the connected party did not properly respond after a period of time."},
    {kNteBadData, "Bad Data."},
    {kNteBadLen, "Bad Length."},
    {kNteBadKey, "Bad Key."},
};

// Reverse lookup over both columns, giving 0 when no row has the code; 0 is no error's errno, so
// it can't be mistaken for a match.
int ErrnoForCode(std::uint32_t code) {
  for (const auto& e : kErrnoTable) {
    // The first row wins where several errno values share a code, so row order matters:
    // kErrorTooManyOpenFiles gives EMFILE, not ENFILE, and kWsaEacces gives EACCES, not EPERM.
    if (e.file == code || e.socket == code) return e.err;
  }
  return 0;
}

}  // namespace

// The span views a constant static array, so it stays valid for the whole run and callers may keep
// it.
std::span<const ErrnoEntry> ErrnoTable() { return kErrnoTable; }

std::uint32_t GetLastError() { return t_lastError; }
void SetLastError(std::uint32_t code) { t_lastError = code; }

// Translates errno at the moment of the call and does not store the result in t_lastError.
std::uint32_t LastSocketError() { return ErrorFromErrno(errno, ErrnoDomain::kSocket); }
// Successful calls generally leave errno as it was, so an old failure would still be reported by
// LastSocketError without this reset.
void ClearSocketError() { errno = 0; }

// Tries the fixed texts first, then the errno route. kErrorTimeout, for example, has no entry in
// kMessages, so it goes through ETIMEDOUT to the C library's text.
std::string SystemMessageText(std::uint32_t code) {
  for (const auto& m : kMessages) {
    if (m.code == code) return m.text;
  }
  const int err = ErrnoForCode(code);
  // An empty string tells the caller that the code is in neither table.
  if (err == 0) return {};
  char buf[256];
  // The returned pointer may lead into buf or to the library's own string; building the
  // std::string here copies the text before buf goes out of scope.
  return strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
}

}  // namespace platform
