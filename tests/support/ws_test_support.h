// Test helpers for the WebSocket server: frames as a page writes them, a small blocking client
// (plain or TLS, trusting only the build's authority) and a connected TLS pair over a socket pair.
#pragma once

#include <openssl/ssl.h>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/fd.h"
#include "websocket/connection.h"

namespace wstest {

std::string CaPemPath();

// A masked (or, with mask false, unmasked) client frame.
std::string ClientFrame(unsigned char firstByte, const std::string& payload, bool mask = true);

struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };
using ClientCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using ClientSslPtr = std::unique_ptr<SSL, SslFree>;

// A client context that trusts only the build's authority and checks the name 127.0.0.1.
ClientCtxPtr MakeClientContext();

struct Frame {
  unsigned char first = 0;
  std::string payload;
};

// A blocking client connection, optionally over TLS. Every read waits at most a few seconds.
class Client {
 public:
  // Connects to 127.0.0.1:port; with tls, completes the TLS handshake (check ok()).
  Client(int port, bool tls);
  bool ok() const { return static_cast<bool>(m_fd) && (!m_tlsWanted || m_ssl); }
  int fd() const { return m_fd.get(); }

  bool Send(const std::string& bytes);
  // Reads up to `size` bytes (empty: the peer closed, failed or the time ran out).
  std::string ReadSome(std::size_t size = 4096);
  // Reads exactly `size` bytes, or fewer when the stream ends first.
  std::string ReadExactly(std::size_t size);
  // Reads until "\r\n\r\n" (the handshake answer).
  std::string ReadAnswer();
  std::optional<Frame> ReadFrame();
  // True when the server closes the connection (end of stream or reset) within the time limit.
  bool WaitClosed();

  // Sends an RFC 6455 upgrade request for `origin` and reads the answer: true on 101.
  bool Upgrade(const std::string& origin);
  bool SendText(const std::string& text) { return Send(ClientFrame(0x81, text)); }
  // How long each read waits for bytes (default 5 s).
  void SetReadWaitMs(int waitMs) { m_readWaitMs = waitMs; }

 private:
  long RawRead(char* buffer, std::size_t size);
  platform::UniqueFd m_fd;
  bool m_tlsWanted = false;
  ClientCtxPtr m_ctx;
  ClientSslPtr m_ssl;
  std::string m_buffered;
  int m_readWaitMs = 5000;
};

// A connected pair: the server's TLS state over a non-blocking socket (from SetSSL) and a
// blocking client. Empty pointers when the handshake fails.
struct TlsPair {
  platform::UniqueFd serverFd;
  SslPtr server;
  platform::UniqueFd clientFd;
  ClientCtxPtr clientCtx;
  ClientSslPtr client;
};
TlsPair MakeTlsPair();

// Writes every byte on a blocking client end (plain or TLS).
bool WriteAllTo(int fd, SSL* ssl, const std::string& bytes);

}  // namespace wstest
