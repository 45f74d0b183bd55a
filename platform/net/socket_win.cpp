#include "platform/win/native_win.h"

#include "platform/net/socket.h"

#include <array>

#include "platform/base/error.h"
#include "platform/win/wait_win.h"

namespace platform {
namespace {

bool Fail() {
  SetLastError(static_cast<std::uint32_t>(::WSAGetLastError()));
  return false;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int Size(std::size_t size) { return static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size); }

// recv/send with the count or -1 (last error set).
long Result(int n) {
  if (n != SOCKET_ERROR) return n;
  Fail();
  return -1;
}

}  // namespace

// Not inherited by started programs (the close-on-exec of Windows handles).
UniqueFd CreateTcpSocket() {
  win::EnsureWinsock();
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) Fail();
  return UniqueFd(win::FromSocket(s));
}

bool SetReuseAddress(NativeHandle fd) {
  const int on = 1;
  return ::setsockopt(win::ToSocket(fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) ==
             0 ||
         Fail();
}

bool SetLingerReset(NativeHandle fd) {
  const linger value{1, 0};
  return ::setsockopt(win::ToSocket(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0 ||
         Fail();
}

bool SetNoDelay(NativeHandle fd) {
  const int on = 1;
  return ::setsockopt(win::ToSocket(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) ==
             0 ||
         Fail();
}

bool BindLoopback(NativeHandle fd, std::uint16_t port) {
  const sockaddr_in addr = LoopbackAddress(port);
  return ::bind(win::ToSocket(fd), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || Fail();
}

bool ListenMaxBacklog(NativeHandle fd) { return ::listen(win::ToSocket(fd), SOMAXCONN) == 0 || Fail(); }

std::uint16_t LocalPort(NativeHandle fd) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(win::ToSocket(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

UniqueFd AcceptConnection(NativeHandle listenFd) {
  const SOCKET s = ::accept(win::ToSocket(listenFd), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    Fail();
    return UniqueFd();
  }
  UniqueFd fd(win::FromSocket(s));
  SetNonBlocking(fd.get(), true);
  SetNoDelay(fd.get());  // only a speed matter: a connection without it still works
  return fd;
}

long SocketRecv(NativeHandle fd, void* buffer, std::size_t size, bool peek) {
  return Result(::recv(win::ToSocket(fd), static_cast<char*>(buffer), Size(size), peek ? MSG_PEEK : 0));
}

// Sockets here are non-blocking once accepted; a blocking one is asked first whether a call
// would wait.
long SocketTryRecv(NativeHandle fd, void* buffer, std::size_t size, bool peek) {
  WSAPOLLFD entry{win::ToSocket(fd), POLLRDNORM, 0};
  if (::WSAPoll(&entry, 1, 0) == 0) {
    SetLastError(kWsaEwouldblock);
    return -1;
  }
  return SocketRecv(fd, buffer, size, peek);
}

long SocketSend(NativeHandle fd, const void* data, std::size_t size) {
  return Result(::send(win::ToSocket(fd), static_cast<const char*>(data), Size(size), 0));
}

long SocketTrySend(NativeHandle fd, const void* data, std::size_t size) {
  WSAPOLLFD entry{win::ToSocket(fd), POLLWRNORM, 0};
  if (::WSAPoll(&entry, 1, 0) == 0) {
    SetLastError(kWsaEwouldblock);
    return -1;
  }
  return SocketSend(fd, data, size);
}

// Whatever mode the socket is in (an earlier wait may have made it non-blocking). The wait comes
// before the receive and takes in the event offered to end the socket's reads: a receive already
// blocked in the system is not woken by the shutdown that event's set makes. A set event ends the
// read as the shutdown would, as if the peer had closed.
long SocketRecvWaiting(NativeHandle fd, void* buffer, std::size_t size) {
  for (;;) {
    std::array<win::WaitItem, 2> items{{{fd, win::Want::kReadable}, {win::ReadStopOf(fd), win::Want::kReadable}}};
    if (win::WaitItems(items, -1) < 0) return -1;
    if (items[1].ready) return 0;
    const long n = SocketRecv(fd, buffer, size, false);
    if (n >= 0 || GetLastError() != kWsaEwouldblock) return n;
  }
}

void ShutdownSocket(NativeHandle fd) {
  if (fd >= 0) ::shutdown(win::ToSocket(fd), SD_BOTH);
}

UniqueFd ConnectLoopback(std::uint16_t port) {
  UniqueFd fd = CreateTcpSocket();
  if (!fd) return fd;
  const sockaddr_in addr = LoopbackAddress(port);
  if (::connect(win::ToSocket(fd.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Fail();
    fd.reset();
  }
  return fd;
}

// Windows has no socket pairs: a listener on a free loopback port joins the two ends.
bool CreateSocketPair(UniqueFd& first, UniqueFd& second) {
  UniqueFd listener = CreateTcpSocket();
  if (!listener || !BindLoopback(listener.get(), 0) || !ListenMaxBacklog(listener.get())) return false;
  UniqueFd client = ConnectLoopback(LocalPort(listener.get()));
  if (!client) return false;
  const SOCKET s = ::accept(win::ToSocket(listener.get()), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Fail();
  first = std::move(client);
  second.reset(win::FromSocket(s));
  return true;
}

}  // namespace platform
