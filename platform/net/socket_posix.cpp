/*
 * Wraps TCP sockets on the IPv4 loopback address, plus a local socket pair, and turns errno into
 * the layer's last error. A server creates, binds, listens and accepts; a client gets its socket
 * from ConnectLoopback. Accepted sockets are non-blocking, while created, connected and paired
 * ones block, so the same SocketRecv may wait on one and fail at once on another. Interrupted
 * accept, recv and send calls are retried, so callers do not see EINTR from them.
 */
#include "platform/net/socket.h"


#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <vector>

#include "platform/base/error.h"

namespace platform {
namespace {

// Process-wide: writing to a closed peer then gives EPIPE instead of ending the program, also
// through write(), which takes no MSG_NOSIGNAL.
void IgnoreBrokenPipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Call it before anything else can change errno. The fixed false lets a failed call record its
// error and yield the result in one expression.
bool Fail() {
  SetLastErrorFromErrno(ErrnoDomain::kSocket);
  return false;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

UniqueFd CreateTcpSocket() {
  IgnoreBrokenPipeOnce();
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) Fail();
  return fd;
}

bool SetReuseAddress(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 || Fail();
}

// On with zero seconds: close() drops unsent data and resets the connection instead of ending it
// in order.
bool SetLingerReset(int fd) {
  const linger value{1, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0 || Fail();
}

bool SetNoDelay(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 || Fail();
}

bool BindLoopback(int fd, std::uint16_t port) {
  const sockaddr_in addr = LoopbackAddress(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || Fail();
}

// The system clamps the backlog to its own maximum.
bool ListenMaxBacklog(int fd) { return ::listen(fd, 0x7fffffff) == 0 || Fail(); }

// After BindLoopback with port 0 this tells which port the system chose; 0 means failure, and the
// last error is not set.
std::uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

UniqueFd AcceptConnection(int listenFd) {
  IgnoreBrokenPipeOnce();
  for (;;) {
    UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd) {
      SetNoDelay(fd.get());  // only a speed matter: a connection without it still works
      return fd;
    }
    if (errno != EINTR) {
      Fail();
      return fd;
    }
  }
}

namespace {

// 0 means the peer has closed its sending side (or size was 0); -1 comes with the last error set.
long RecvRetrying(int fd, void* buffer, std::size_t size, int flags) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, flags);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) {
      Fail();
      return -1;
    }
  }
}

// The count may be less than size; sending the rest is up to the caller.
long SendRetrying(int fd, const void* data, std::size_t size, int flags) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, flags | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) {
      Fail();
      return -1;
    }
  }
}

}  // namespace

long SocketRecv(int fd, void* buffer, std::size_t size, bool peek) {
  return RecvRetrying(fd, buffer, size, peek ? MSG_PEEK : 0);
}

// MSG_DONTWAIT holds for this one call and leaves the descriptor's mode alone.
long SocketTryRecv(int fd, void* buffer, std::size_t size, bool peek) {
  return RecvRetrying(fd, buffer, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
}

long SocketSend(int fd, const void* data, std::size_t size) { return SendRetrying(fd, data, size, 0); }

long SocketTrySend(int fd, const void* data, std::size_t size) { return SendRetrying(fd, data, size, MSG_DONTWAIT); }

long SocketRecvWaiting(int fd, void* buffer, std::size_t size) { return RecvRetrying(fd, buffer, size, 0); }

// The descriptor stays open for its owner to close; a thread blocked in recv on it wakes up.
void ShutdownSocket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

UniqueFd ConnectLoopback(std::uint16_t port) {
  UniqueFd fd = CreateTcpSocket();
  if (!fd) return fd;
  const sockaddr_in addr = LoopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Before the reset, since closing the descriptor may overwrite errno.
    Fail();
    fd.reset();
  }
  return fd;
}

bool CreateSocketPair(UniqueFd& first, UniqueFd& second) {
  IgnoreBrokenPipeOnce();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Fail();
  // Set only on success, so a failure leaves both arguments as they were.
  first.reset(fds[0]);
  second.reset(fds[1]);
  return true;
}

}  // namespace platform
