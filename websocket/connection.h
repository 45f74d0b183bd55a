// The connection record of one accepted WebSocket connection, and the view of its byte stream
// (a socket, or a socket under a TLS state) that the handshake and frame code read and write.
#pragma once

#include <memory>
#include <openssl/ssl.h>
#include <string>

#include "platform/fd.h"

class WebSocketServer;

// A TLS connection state; releasing it sends the closing alert (ReleaseSSL) and frees it, and
// with it the context it was made from.
struct SslReleaser {
  void operator()(SSL* ssl) const;
};
using SslPtr = std::unique_ptr<SSL, SslReleaser>;

// Limits of waiting on a connection's socket.
inline constexpr int kIoIdleTimeoutMs = 30000;  // a frame or a reply stalled this long ends the connection

// Where the frame and handshake code read and write: the socket, the TLS state over it (or null),
// and an event descriptor (the service's stop event, or -1) whose setting ends every wait.
// Reads and writes wait on the socket when it would block, up to idleTimeoutMs at a time; they
// never spin.
struct Transport {
  int fd = -1;
  SSL* tls = nullptr;
  int stopFd = -1;
  int idleTimeoutMs = kIoIdleTimeoutMs;
};

// One per accepted WebSocket connection. Made by StartClient; owned by the client thread, which
// frees it (closing socket and TLS state) when it ends.
struct ClientConnection {
  WebSocketServer* server = nullptr;
  platform::UniqueFd socket;
  int isTls = 0;
  SslPtr tls;
  int port = 0;
  int handshakeDone = 0;
  int protocol = 2;  // 2: RFC 6455 framing, 1: hixie-76 framing
  std::string pendingText;
  int stopFd = -1;  // the stop event the client thread watches (set when the thread starts)

  Transport transport() const { return {socket.get(), tls.get(), stopFd, kIoIdleTimeoutMs}; }
};

inline constexpr int kProtocolHixie76 = 1;
inline constexpr int kProtocolRfc6455 = 2;
