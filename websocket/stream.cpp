#include "websocket/stream.h"

#include <array>
#include <climits>
#include <openssl/err.h>

#include "platform/error.h"
#include "platform/socket.h"

namespace {

int ClampSize(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

IoResult TlsResult(SSL* tls, int rc) {
  IoResult r;
  if (rc > 0) {
    r.status = IoStatus::kDone;
    r.count = rc;
    return r;
  }
  r.code = SSL_get_error(tls, rc);
  switch (r.code) {
    case SSL_ERROR_WANT_READ: r.status = IoStatus::kWouldBlock; break;
    case SSL_ERROR_WANT_WRITE: r.status = IoStatus::kWouldBlock; r.wantWrite = true; break;
    case SSL_ERROR_ZERO_RETURN: r.status = IoStatus::kClosed; break;
    case SSL_ERROR_SYSCALL: r.status = ERR_peek_error() == 0 && rc == 0 ? IoStatus::kClosed : IoStatus::kFailed; break;
    default: r.status = IoStatus::kFailed; break;
  }
  return r;
}

IoResult SocketResult(long rc) {
  IoResult r;
  if (rc > 0) {
    r.status = IoStatus::kDone;
    r.count = rc;
  } else if (rc == 0) {
    r.status = IoStatus::kClosed;
  } else {
    r.code = static_cast<int>(platform::GetLastError());
    r.status = r.code == platform::kWsaEwouldblock ? IoStatus::kWouldBlock : IoStatus::kFailed;
  }
  return r;
}

}  // namespace

IoResult ReadSome(const Transport& t, void* buffer, std::size_t size, bool peek) {
  if (t.tls) {
    ERR_clear_error();
    const int n = ClampSize(size);
    return TlsResult(t.tls, peek ? SSL_peek(t.tls, buffer, n) : SSL_read(t.tls, buffer, n));
  }
  return SocketResult(platform::SocketRecv(t.fd, buffer, size, peek));
}

IoResult WriteSome(const Transport& t, const void* data, std::size_t size) {
  if (t.tls) {
    ERR_clear_error();
    return TlsResult(t.tls, SSL_write(t.tls, data, ClampSize(size)));
  }
  const long n = platform::SocketSend(t.fd, data, size);
  if (n == 0) return {IoStatus::kWouldBlock, 0, platform::kWsaEwouldblock, true};
  IoResult r = SocketResult(n);
  r.wantWrite = true;
  return r;
}

int WaitForTransport(const Transport& t, bool forWrite) {
  const std::array<platform::WaitItem, 2> items = {{{t.stopFd, false}, {t.fd, forWrite}}};
  switch (platform::WaitForAny(items, t.idleTimeoutMs)) {
    case 1: return 0;
    case 0: return platform::kErrorOperationAborted;
    case platform::kWaitTimedOut: return platform::kErrorWaitTimeout;
    default: return static_cast<int>(platform::GetLastError());
  }
}

IoResult ReadWaiting(const Transport& t, void* buffer, std::size_t size, bool peek) {
  for (;;) {
    IoResult r = ReadSome(t, buffer, size, peek);
    if (r.status != IoStatus::kWouldBlock) return r;
    if (const int wait = WaitForTransport(t, r.wantWrite); wait != 0) return {IoStatus::kFailed, 0, wait, false};
  }
}

int WriteFully(const Transport& t, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const IoResult r = WriteSome(t, p, size);
    if (r.status == IoStatus::kDone) {
      p += r.count;
      size -= static_cast<std::size_t>(r.count);
      continue;
    }
    if (r.status != IoStatus::kWouldBlock) return r.code != 0 ? r.code : static_cast<int>(platform::kWsaEconnreset);
    if (const int wait = WaitForTransport(t, r.wantWrite); wait != 0) return wait;
  }
  return 0;
}
