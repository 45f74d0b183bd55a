// The connection record of one accepted WebSocket connection, and the view of its byte stream
// (a socket, or a socket under a TLS state) that the handshake and frame code read and write.
#pragma once

#include <memory>
#include <optional>
#include <openssl/ssl.h>
#include <string>

#include "platform/base/fd.h"
#include "platform/net/socket_owner.h"
#include "websocket/message_reader.h"
#include "websocket/user_limits.h"

class WebSocketServer;

// A TLS connection state; releasing it sends the closing alert (ReleaseSSL) and frees it, and
// with it the context it was made from.
struct SslReleaser {
  void operator()(SSL* ssl) const;
};
using SslPtr = std::unique_ptr<SSL, SslReleaser>;

// Time limits on a connection after its opening handshake: a message must arrive whole this long
// after its first byte, and a reply must be written whole within the same time, so that a page
// that trickles or stops reading cannot hold its client thread.
inline constexpr int kMessageTimeLimitMs = 30000;
inline constexpr int kWriteTimeLimitMs = 30000;

// Where the frame and handshake code read and write: the socket and the TLS state over it (or
// null). WriteFully waits on the socket when it would block, within timeLimitMs for
// the whole operation and never past the thread's cancel watch (platform/cancel.h: the client
// thread watches the stop event and its page's socket); it never spins.
struct Transport {
  platform::NativeHandle fd = platform::kInvalidHandle;
  SSL* tls = nullptr;
  int timeLimitMs = kWriteTimeLimitMs;
};

inline constexpr int kProtocolHixie76 = 1;
inline constexpr int kProtocolRfc6455 = 2;

// One per accepted WebSocket connection, and the whole state of its session. Made by
// StartClient; owned by the client thread, which frees it (closing TLS state and socket) when it
// ends.
struct ClientConnection {
  WebSocketServer* server = nullptr;
  platform::UniqueFd socket;
  int isTls = 0;
  SslPtr tls;
  int port = 0;
  int handshakeDone = 0;
  int protocol = kProtocolRfc6455;  // 2: RFC 6455 framing, 1: hixie-76 framing
  platform::NativeHandle stopHandle = platform::kInvalidHandle;  // the stop event the client thread watches
  UserSlot user;    // counts the connection against its user's limit while it lives
  std::optional<platform::SocketOwner> owner;  // the page's end, as found when it was accepted

  UpgradeRequestReader upgrade;  // until the handshake
  Rfc6455Reader rfc6455{false};  // remade for TLS when the handshake picks RFC 6455
  HixieReader hixie;

  Transport transport() const { return {socket.get(), tls.get(), kWriteTimeLimitMs}; }
};
