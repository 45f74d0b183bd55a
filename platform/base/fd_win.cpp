#include "platform/win/native_win.h"

#include "platform/base/fd.h"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "platform/sync/cancel.h"
#include "platform/sync/wait.h"

namespace platform {
namespace {

using win::UniqueHandle;

// Puts the thread's last error back as it was when it goes.
struct LastErrorKept {
  LastErrorKept() = default;
  LastErrorKept(const LastErrorKept&) = delete;
  LastErrorKept& operator=(const LastErrorKept&) = delete;
  ~LastErrorKept() { ::SetLastError(saved); }
  DWORD saved = ::GetLastError();
};

// Sends what the socket takes now; 10035 when it would block. -1 with the last error set.
long TrySend(NativeHandle fd, const char* data, std::size_t size) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 0x7FFFFFFF));
  const int n = ::send(win::ToSocket(fd), data, chunk, 0);
  if (n == SOCKET_ERROR) {
    ::SetLastError(static_cast<DWORD>(::WSAGetLastError()));
    return -1;
  }
  return n;
}

}  // namespace

// One owner for both kinds: a socket is told from a kernel handle by asking Windows Sockets
// about it (SO_TYPE), and each is closed by its own call.
void UniqueFd::reset(NativeHandle fd) {
  const NativeHandle old = std::exchange(m_fd, fd);
  if (old < 0) return;
  if (win::IsSocket(old)) {
    ::closesocket(win::ToSocket(old));
  } else {
    ::CloseHandle(win::ToHandle(old));
  }
}

std::uint32_t ReadFileBounded(const std::string& path, std::string& out, std::size_t limit, BeyondLimit beyond) {
  out.clear();
  const LastErrorKept kept;  // declared first: it puts the error back after the file is closed
  UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    file.release();
    return ::GetLastError();
  }
  // One byte past the limit tells a file that is too long from one that just fits.
  const std::size_t want = beyond == BeyondLimit::kRefuse ? limit + 1 : limit;
  char buf[4096];
  while (out.size() < want) {
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min(sizeof buf, want - out.size()));
    if (!::ReadFile(file.get(), buf, ask, &n, nullptr)) {
      const DWORD code = ::GetLastError();
      out.clear();
      return code;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  if (out.size() > limit) {
    out.clear();
    return kErrorInvalidData;
  }
  return kErrorSuccess;
}

std::uint32_t WriteAll(NativeHandle fd, const void* data, std::size_t size, const Deadline& deadline, std::size_t& done,
                       ErrnoDomain domain) {
  const char* bytes = static_cast<const char*>(data);
  done = 0;
  if (!win::IsSocket(fd)) return WriteAll(fd, data, size) ? 0 : GetLastError();
  while (done < size) {
    const long n = TrySend(fd, bytes + done, size - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (GetLastError() == kWsaEwouldblock) {
      if (const std::uint32_t code = WaitStatusCode(WaitReady(fd, WaitFor::kWritable, deadline), domain)) return code;
    } else {
      return GetLastError();
    }
  }
  return 0;
}

bool WriteAll(NativeHandle fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  const bool socket = win::IsSocket(fd);
  while (done < size) {
    if (socket) {
      const long n = TrySend(fd, bytes + done, size - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      // A wait on the socket (WSAEventSelect) leaves it non-blocking for good, so a socket
      // opened blocking may answer 10035: wait for room, as its blocking send would have.
      if (GetLastError() != kWsaEwouldblock) return false;
      const WaitEntry room{fd, WaitFor::kWritable};
      if (WaitForAny({&room, 1}, -1) != 0) return false;
      continue;
    }
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size - done, 0x7FFFFFFF));
    if (!::WriteFile(win::ToHandle(fd), bytes + done, ask, &n, nullptr)) return false;
    done += n;
  }
  return true;
}

// Sockets only: a handle has no such mode.
bool SetNonBlocking(NativeHandle fd, bool on, ErrnoDomain /*domain*/) {
  u_long mode = on ? 1 : 0;
  if (::ioctlsocket(win::ToSocket(fd), FIONBIO, &mode) == 0) return true;
  ::SetLastError(static_cast<DWORD>(::WSAGetLastError()));
  return false;
}

}  // namespace platform
