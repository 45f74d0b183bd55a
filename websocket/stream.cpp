/*
 * Turns single read and write attempts on a TLS or plain connection into one IoResult shape, and
 * builds the complete write on top of them. ReadSome and WriteSome take the TLS path when the
 * transport has a TLS state, otherwise the plain socket. WriteFully alternates WriteSome with
 * WaitForTransport until the buffer is gone, and SystemCode reduces a result to one integer.
 */
#include "websocket/stream.h"

#include <climits>
#include <optional>
#include <openssl/err.h>

#include "platform/base/error.h"
#include "platform/sync/cancel.h"
#include "platform/net/socket.h"

namespace {

// The TLS calls take an int length. Of 3,000,000,000 bytes the first write offers 2,147,483,647,
// and WriteFully offers the remaining 852,516,353 on its next pass.
int ClampSize(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// `socketError` is the socket code read right after the library's call, before anything else
// can change it.
IoResult TlsResult(SSL* tls, int rc, std::uint32_t socketError) {
  IoResult r;
  if (rc > 0) {
    r.status = IoStatus::kDone;
    r.count = rc;
    return r;
  }
  r.tlsClass = SSL_get_error(tls, rc);
  r.tlsQueue = ERR_peek_error();
  switch (r.tlsClass) {
    case SSL_ERROR_WANT_READ: r.status = IoStatus::kWouldBlock; break;
    case SSL_ERROR_WANT_WRITE: r.status = IoStatus::kWouldBlock; r.wantWrite = true; break;
    case SSL_ERROR_ZERO_RETURN: r.status = IoStatus::kClosed; break;
    case SSL_ERROR_SYSCALL:
      // An empty queue with rc 0 is a stream that ended without the peer's closing alert, so it
      // counts as closed. With rc -1 it is a failure, and a socket code of 0 is replaced so that
      // the result still carries a reason.
      if (r.tlsQueue == 0 && rc == 0) {
        r.status = IoStatus::kClosed;
      } else {
        r.status = IoStatus::kFailed;
        r.socketError = static_cast<int>(socketError != 0 ? socketError : platform::kWsaEconnreset);
      }
      break;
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
    r.socketError = static_cast<int>(platform::GetLastError());
    r.status = r.socketError == platform::kWsaEwouldblock ? IoStatus::kWouldBlock : IoStatus::kFailed;
  }
  return r;
}

// One call of the TLS library on the connection's socket, with the socket error it left.
template <typename Call>
IoResult TlsCall(SSL* tls, Call call) {
  // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
  // would make a mere would-block look like a failure.
  ERR_clear_error();
  platform::ClearSocketError();
  const int rc = call();
  const std::uint32_t socketError = platform::LastSocketError();
  return TlsResult(tls, rc, socketError);
}

IoResult Status(IoStatus status) {
  IoResult r;
  r.status = status;
  return r;
}

}  // namespace

IoResult ReadSome(const Transport& t, void* buffer, std::size_t size, bool peek) {
  if (t.tls) {
    const int n = ClampSize(size);
    return TlsCall(t.tls, [&] { return peek ? SSL_peek(t.tls, buffer, n) : SSL_read(t.tls, buffer, n); });
  }
  return SocketResult(platform::SocketTryRecv(t.fd, buffer, size, peek));
}

IoResult ReadWaiting(const Transport& t, void* buffer, std::size_t size) {
  // Reads the socket directly without looking at t.tls; on a TLS connection this would return
  // encrypted bytes.
  return SocketResult(platform::SocketRecvWaiting(t.fd, buffer, size));
}

IoResult WriteSome(const Transport& t, const void* data, std::size_t size) {
  if (t.tls) return TlsCall(t.tls, [&] { return SSL_write(t.tls, data, ClampSize(size)); });
  const long n = platform::SocketTrySend(t.fd, data, size);
  // Zero bytes taken means a full socket here. It must be caught before SocketResult, which reads
  // 0 as a closed stream.
  if (n == 0) {
    IoResult r = Status(IoStatus::kWouldBlock);
    r.wantWrite = true;
    return r;
  }
  IoResult r = SocketResult(n);
  r.wantWrite = true;
  return r;
}

IoResult WaitForTransport(const Transport& t, bool forWrite, const platform::Deadline& deadline) {
  const platform::WaitFor what = forWrite ? platform::WaitFor::kWritable : platform::WaitFor::kReadable;
  switch (platform::WaitReady(t.fd, what, deadline)) {
    case platform::WaitStatus::kReady: return Status(IoStatus::kDone);
    case platform::WaitStatus::kCancelled: return Status(IoStatus::kStopped);
    case platform::WaitStatus::kTimedOut: return Status(IoStatus::kTimedOut);
    case platform::WaitStatus::kFailed: break;
  }
  IoResult r = Status(IoStatus::kFailed);
  r.socketError = static_cast<int>(platform::WaitStatusCode(platform::WaitStatus::kFailed, platform::ErrnoDomain::kSocket));
  return r;
}

IoResult WriteFully(const Transport& t, const void* data, std::size_t size) {
  // Counted from the first write that would block: most replies go out in one write, with no wait.
  std::optional<platform::Deadline> deadline;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    IoResult r = WriteSome(t, p, size);
    if (r.status == IoStatus::kDone) {
      p += r.count;
      size -= static_cast<std::size_t>(r.count);
      continue;
    }
    // A stream that closes with bytes still unsent is a failure for the writer, so kClosed is
    // never returned from here.
    if (r.status == IoStatus::kClosed) {
      r.status = IoStatus::kFailed;
      if (r.socketError == 0) r.socketError = platform::kWsaEconnreset;
    }
    if (r.status != IoStatus::kWouldBlock) return r;
    // Made once and kept across waits: with a limit of 5000 ms, a second wait starting 3000 ms
    // after the first has 2000 ms left.
    if (!deadline) deadline.emplace(t.timeLimitMs);
    // A TLS write may need incoming data first, hence the direction from wantWrite. p and size
    // stay unchanged, because OpenSSL expects a blocked SSL_write to be repeated with the same
    // arguments.
    if (IoResult w = WaitForTransport(t, r.wantWrite, *deadline); w.status != IoStatus::kDone) return w;
  }
  return Status(IoStatus::kDone);
}

int SystemCode(const IoResult& r) {
  switch (r.status) {
    case IoStatus::kDone: return 0;
    case IoStatus::kTimedOut: return platform::kErrorWaitTimeout;
    case IoStatus::kStopped: return platform::kErrorOperationAborted;
    default: break;
  }
  // The TLS queue goes first as the more specific cause. A kClosed result with both fields 0 ends
  // as kWsaEconnreset.
  if (r.tlsQueue != 0) return static_cast<int>(r.tlsQueue);
  return r.socketError != 0 ? r.socketError : static_cast<int>(platform::kWsaEconnreset);
}
