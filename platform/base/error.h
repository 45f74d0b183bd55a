// The system's error vocabulary: Windows error codes, a thread-local "last error" and one
// translation table from errno. Every layer below the Parts reports through these, so log lines
// and exit codes read the same on every platform.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum ErrorCode : std::uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorBadFormat = 11,
  kErrorInvalidData = 13,
  kErrorOutOfMemory = 14,
  kErrorNotReady = 21,
  kErrorWriteFault = 29,
  kErrorReadFault = 30,
  kErrorGenFailure = 31,
  kErrorSharingViolation = 32,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorBufferOverflow = 111,
  kErrorDiskFull = 112,
  kErrorCallNotImplemented = 120,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorDirNotEmpty = 145,
  kErrorBusy = 170,
  kErrorAlreadyExists = 183,
  kErrorBadExeFormat = 193,
  kErrorFilenameExceedRange = 206,
  kErrorPipeBusy = 231,
  kErrorNoData = 232,
  kErrorPipeNotConnected = 233,
  kErrorMoreData = 234,
  kErrorWaitTimeout = 258,
  kErrorNoMoreItems = 259,  // also STILL_ACTIVE as an exit code
  kErrorPartialCopy = 299,
  kErrorPipeConnected = 535,
  kErrorPipeListening = 536,
  kErrorOperationAborted = 995,
  kErrorIoIncomplete = 996,
  kErrorIoPending = 997,
  kErrorNoToken = 1008,
  kErrorServiceRequestTimeout = 1053,
  kErrorServiceAlreadyRunning = 1056,
  kErrorServiceDisabled = 1058,
  kErrorServiceDoesNotExist = 1060,
  kErrorServiceCannotAcceptCtrl = 1061,
  kErrorServiceNotActive = 1062,
  kErrorFailedServiceControllerConnect = 1063,
  kErrorServiceSpecificError = 1066,
  kErrorServiceExists = 1073,
  kErrorNotFound = 1168,
  kErrorPrivilegeNotHeld = 1314,
  kErrorTimeout = 1460,
  kWsaEintr = 10004,
  kWsaEbadf = 10009,
  kWsaEacces = 10013,
  kWsaEfault = 10014,
  kWsaEinval = 10022,
  kWsaEmfile = 10024,
  kWsaEwouldblock = 10035,
  kWsaEinprogress = 10036,
  kWsaEalready = 10037,
  kWsaEnotsock = 10038,
  kWsaEmsgsize = 10040,
  kWsaEprotonosupport = 10043,
  kWsaEopnotsupp = 10045,
  kWsaEafnosupport = 10047,
  kWsaEaddrinuse = 10048,
  kWsaEaddrnotavail = 10049,
  kWsaEnetdown = 10050,
  kWsaEnetunreach = 10051,
  kWsaEconnaborted = 10053,
  kWsaEconnreset = 10054,
  kWsaEnobufs = 10055,
  kWsaEisconn = 10056,
  kWsaEnotconn = 10057,
  kWsaEshutdown = 10058,
  kWsaEtimedout = 10060,
  kWsaEconnrefused = 10061,
  kWsaEhostunreach = 10065,
};

// CryptoAPI results, as the cipher reports them.
inline constexpr std::uint32_t kNteBadData = 0x80090005;
inline constexpr std::uint32_t kNteBadLen = 0x80090004;
inline constexpr std::uint32_t kNteNoMemory = 0x8009000E;
inline constexpr std::uint32_t kNteFail = 0x80090020;
inline constexpr std::uint32_t kNteBadKey = 0x80090003;
inline constexpr std::uint32_t kCryptEInvalidArg = 0x80070057;

// The calling thread's last error (GetLastError / SetLastError).
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);

// Which vocabulary an errno is read in: sockets report WSA codes, everything else Win32 codes.
enum class ErrnoDomain { kFile, kSocket };

// The one errno translation table.
std::uint32_t ErrorFromErrno(int err, ErrnoDomain domain = ErrnoDomain::kFile);

// Translates errno (the current one by default), stores it as the last error and returns it.
std::uint32_t SetLastErrorFromErrno(ErrnoDomain domain = ErrnoDomain::kFile);
std::uint32_t SetLastErrorFromErrno(int err, ErrnoDomain domain);

// The Windows Sockets code that the calling thread's last socket call left, for socket calls made
// outside this layer (a TLS library's reads and writes): WSAGetLastError on Windows, errno read
// in the socket vocabulary on POSIX; 0 when none. ClearSocketError before such a call lets a 0
// afterwards mean that no socket call failed.
std::uint32_t LastSocketError();
void ClearSocketError();

// The system's message text for a code: the layer's own text where it knows the code, otherwise
// strerror of the errno behind it; empty when there is none.
std::string SystemMessageText(std::uint32_t code);

}  // namespace platform
