/*
 * Plays the browser's side of a WebSocket connection over a real socket, with or without TLS. A
 * Client connects, sends its upgrade request, reads the answer and then exchanges frames; its
 * reads wait for the socket first, so a silent server ends a test instead of hanging it.
 * MakeTlsPair joins both TLS ends in one process for tests that need no listening server. A null
 * SSL pointer means plain traffic throughout.
 */
#include "support/ws_test_support.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <thread>

#include "platform/net/socket.h"
#include "websocket/tls.h"

namespace wstest {
namespace {

constexpr int kReadWaitMs = 5000;

// Only a result of 0 counts as readable; any other result is reported as false.
bool WaitReadable(int fd, int waitMs = kReadWaitMs) {
  const platform::WaitEntry item{fd};
  return platform::WaitForAny({&item, 1}, waitMs) == 0;
}

}  // namespace

std::string CaPemPath() { return std::string(QUILLON_BINARY_DIR) + "/certs/quillon-ca.pem"; }

std::string ClientFrame(unsigned char firstByte, const std::string& payload, bool mask) {
  const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string frame(1, static_cast<char>(firstByte));
  const unsigned char maskBit = mask ? 0x80 : 0x00;
  const std::size_t n = payload.size();
  // The shortest length form that fits is used, high byte first. A masked payload of 1000 bytes
  // (0x03E8) gets FE 03 E8: the mask bit with 126, then two bytes. From 65536 on, 127 and eight
  // bytes follow.
  if (n <= 125) {
    frame += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(maskBit | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  // The server reads a masking key after the length in any case.
  frame.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) {
    frame += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  }
  return frame;
}

ClientCtxPtr MakeClientContext() {
  ClientCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // With peer verification on, SSL_connect fails unless the server's chain leads to the loaded
  // authority.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx.get(), CaPemPath().c_str(), nullptr);
  return ctx;
}

// The handshake runs inside the constructor, and m_ssl is set only when it succeeds. Check ok()
// before using a TLS client: without m_ssl the other methods treat the socket as plain.
Client::Client(int port, bool tls) : m_fd(platform::ConnectLoopback(static_cast<std::uint16_t>(port))), m_tlsWanted(tls) {
  if (!m_fd || !tls) return;
  m_ctx = MakeClientContext();
  ClientSslPtr ssl(SSL_new(m_ctx.get()));
  // The expected address is set on this connection, as the context checks only the chain. It must
  // be in place before SSL_connect.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  SSL_set_fd(ssl.get(), m_fd.get());
  if (SSL_connect(ssl.get()) == 1) m_ssl = std::move(ssl);
}

bool Client::Send(const std::string& bytes) { return WriteAllTo(m_fd.get(), m_ssl.get(), bytes); }

// A wait on the socket may leave it non-blocking (on Windows it does, for good): a TLS record
// that has arrived only in part is then waited for again, as a blocking read would.
long Client::RawRead(char* buffer, std::size_t size) {
  for (;;) {
    // Bytes the library has already decrypted no longer show on the socket, so waiting for it then
    // could run out the time with data at hand.
    const bool pending = m_ssl && SSL_pending(m_ssl.get()) > 0;
    if (!pending && !WaitReadable(m_fd.get(), m_readWaitMs)) return -1;
    if (!m_ssl) return platform::SocketRecv(m_fd.get(), buffer, size, false);
    const int n = SSL_read(m_ssl.get(), buffer, static_cast<int>(size));
    if (n > 0 || SSL_get_error(m_ssl.get(), n) != SSL_ERROR_WANT_READ) return n;
  }
}

std::string Client::ReadSome(std::size_t size) {
  if (!m_buffered.empty()) {
    std::string out = m_buffered.substr(0, size);
    m_buffered.erase(0, out.size());
    return out;
  }
  std::string buffer(size, '\0');
  const long n = RawRead(buffer.data(), size);
  // End of stream, failure and timeout all become an empty string, which the callers take as the
  // end.
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buffer;
}

std::string Client::ReadExactly(std::size_t size) {
  std::string out;
  while (out.size() < size) {
    // Asking only for what is missing keeps the bytes of the next frame unread.
    const std::string part = ReadSome(size - out.size());
    if (part.empty()) break;
    out += part;
  }
  return out;
}

std::string Client::ReadAnswer() {
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, so that a frame sent right behind the answer stays in the stream for
    // ReadFrame.
    const std::string part = ReadSome(1);
    if (part.empty()) break;
    out += part;
  }
  return out;
}

// Reads one frame as it is, without joining fragments. No masking key is expected, since servers
// send their frames unmasked. A stream that ends inside the header's first two bytes or the
// payload gives nullopt.
std::optional<Frame> Client::ReadFrame() {
  const std::string head = ReadExactly(2);
  if (head.size() < 2) return std::nullopt;
  Frame frame;
  frame.first = static_cast<unsigned char>(head[0]);
  std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
  if (length >= 126) {
    const std::string ext = ReadExactly(length == 126 ? 2 : 8);
    length = 0;
    // Rebuilds the length from its high byte down: 01 00 gives 1, then 256.
    for (char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
  }
  frame.payload = ReadExactly(length);
  if (frame.payload.size() != length) return std::nullopt;
  return frame;
}

// Reads and throws away whatever still arrives until the stream ends. Each wait has the fixed
// kReadWaitMs, whatever SetReadWaitMs was given.
bool Client::WaitClosed() {
  for (;;) {
    if (!m_buffered.empty()) {
      m_buffered.clear();
      continue;
    }
    char buffer[4096];
    if ((!m_ssl || SSL_pending(m_ssl.get()) == 0) && !WaitReadable(m_fd.get())) return false;
    const long n = m_ssl ? SSL_read(m_ssl.get(), buffer, sizeof buffer) : platform::SocketRecv(m_fd.get(), buffer, sizeof buffer, false);
    if (n <= 0) {
      // Only part of a TLS record has come, which is no sign of a close.
      if (m_ssl && SSL_get_error(m_ssl.get(), static_cast<int>(n)) == SSL_ERROR_WANT_READ) continue;
      return true;
    }
  }
}

bool Client::Upgrade(const std::string& origin) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
      origin + "\r\n\r\n";
  if (!Send(request)) return false;
  // The status must stand at the very start of the answer.
  return ReadAnswer().rfind("HTTP/1.1 101 ", 0) == 0;
}

TlsPair MakeTlsPair() {
  TlsPair pair;
  platform::CreateSocketPair(pair.serverFd, pair.clientFd);
  platform::SetNonBlocking(pair.serverFd.get(), true);
  pair.server = BeginTlsAccept(pair.serverFd.get());
  pair.clientCtx = MakeClientContext();
  pair.client.reset(SSL_new(pair.clientCtx.get()));
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(pair.client.get()), "127.0.0.1");
  SSL_set_fd(pair.client.get(), pair.clientFd.get());
  bool clientOk = false;
  // SSL_connect blocks until the server answers, so it needs its own thread while this one drives
  // the server's side.
  std::thread client([&] { clientOk = SSL_connect(pair.client.get()) == 1; });
  bool serverOk = false;
  for (;;) {
    const TlsAcceptStep step = ContinueTlsAccept(pair.server.get());
    if (step == TlsAcceptStep::kDone) serverOk = true;
    if (step == TlsAcceptStep::kDone || step == TlsAcceptStep::kFailed) break;
    // The handshake alternates between sending and receiving; waiting for the wrong direction
    // could stall it.
    const bool write = step == TlsAcceptStep::kWantWrite;
    const platform::WaitEntry item{pair.serverFd.get(), write ? platform::WaitFor::kWritable : platform::WaitFor::kReadable};
    if (platform::WaitForAny({&item, 1}, kReadWaitMs) != 0) break;
  }
  // The join must come before clientOk is read or the client's SSL is released, as the thread uses
  // both.
  client.join();
  // One failed side empties both pointers, so a test needs to check only one; the sockets stay
  // open in the pair.
  if (!serverOk || !clientOk) {
    pair.server.reset();
    pair.client.reset();
  }
  return pair;
}

// On a socket a wait has left non-blocking (see RawRead) the library's write stops when the
// socket is full; it is called again with the same bytes once there is room, as it asks.
bool WriteAllTo(int fd, SSL* ssl, const std::string& bytes) {
  if (!ssl) return platform::WriteAll(fd, bytes.data(), bytes.size());
  // OpenSSL leaves a write of zero bytes undefined, so an empty text counts as sent without a
  // call.
  if (bytes.empty()) return true;
  for (;;) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    // Unless partial writes are enabled, SSL_write reports success only for the whole text, so no
    // offset is kept between turns.
    if (n == static_cast<int>(bytes.size())) return true;
    const int error = SSL_get_error(ssl, n);
    // A TLS write may also have to read first, for the protocol's own messages; any other error
    // ends the attempt.
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
    const platform::WaitEntry room{fd, error == SSL_ERROR_WANT_WRITE ? platform::WaitFor::kWritable : platform::WaitFor::kReadable};
    if (platform::WaitForAny({&room, 1}, kReadWaitMs) != 0) return false;
  }
}

}  // namespace wstest
