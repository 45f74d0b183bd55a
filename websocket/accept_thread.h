// The accept threads of the three ports. Each returns 0 after a stop (or the end of its serving
// cycle) and -1 after a failure.
//
// An accept thread never blocks on one connection: a new plain connection whose first bytes have
// not arrived, and a TLS connection whose handshake is still under way, wait in the thread's list
// of pending connections (at most kMaxPendingConnections, each at most kFirstDataTimeoutMs) while
// the listener goes on accepting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/fd.h"
#include "websocket/connection.h"

class WebSocketServer;
class TlsServerContext;

inline constexpr int kWebSocketPort = 51631;
inline constexpr int kWebSocketTlsPort = 52075;
inline constexpr int kPolicyPort = 45876;

inline constexpr int kFirstDataTimeoutMs = 10000;
// Room for a thousand pages that connect at the same moment (a browser restoring its tabs): TLS
// handshakes take the accept thread some time each, and the oldest is dropped when the list is full.
inline constexpr std::size_t kMaxPendingConnections = 1024;

int AcceptThread(WebSocketServer& server);      // 127.0.0.1:51631, plain WebSocket
int AcceptThread_SSL(WebSocketServer& server);  // 127.0.0.1:52075, WebSocket over TLS
int AcceptThread_FSP(WebSocketServer& server);  // 127.0.0.1:45876, socket-policy answers

// The accept thread of `port` (one of the three above: it decides what the thread serves and how
// it logs) listening on `bindPort` instead. For tests and test programs.
int RunAcceptThread(WebSocketServer& server, int port, std::uint16_t bindPort);

// A listening socket on 127.0.0.1:port, or an invalid one (logged, closed).
platform::UniqueFd CreateListener(std::uint16_t port);
// The clock the accept loop reads for its rests and time limits (steady_clock::now when empty;
// tests give their own).
using AcceptClock = std::function<std::chrono::steady_clock::time_point()>;

// Accepts until the stop or cycle-end event (0) or a failure (-1); closes the listener at the end.
int AcceptLoop(WebSocketServer& server, platform::UniqueFd listener, int port, AcceptClock clock = {});

// After a failed accept (descriptors exhausted) the listener rests this long, so that the loop
// does not spin while its pending connections are still served.
inline constexpr int kAcceptBackoffMs = 100;

// A new connection handed over from the accept loop. A policy request is answered and closed; a
// WebSocket connection goes to a new client thread, unless its user is at the per-user limit.
enum class Handled {
  kDone,         // answered or handed over
  kFailed,       // the caller closes the socket
  kUnknownPort,  // none of the three ports
  kPending,      // its first bytes or its TLS handshake are still to come
};
struct AcceptedConnection {
  platform::UniqueFd socket;
  SslPtr tls;                       // TLS port: the handshake under way
  bool wantWrite = false;           // the handshake waits for the socket to take bytes
  bool sentData = false;            // some bytes have arrived (a flood of bare connects goes first)
  std::optional<platform::SocketOwner> owner;  // the page's end of the connection, when found
  std::optional<std::uint32_t> user;           // its owner
};
// `tlsContext`: the accept thread's context for the cycle; null makes one for this connection.
Handled HandleAccepted(WebSocketServer& server, AcceptedConnection& accepted, int port,
                       TlsServerContext* tlsContext = nullptr);

// Makes the connection record and its client thread, listed in the server's client thread list,
// counted against its user with `slot`. 0, or -1 when the thread cannot be started (socket and TLS
// state stay with the caller).
// `owner`: the page's end as found at accept (the client thread looks for it when not given).
int StartClient(WebSocketServer& server, platform::UniqueFd& socket, SslPtr& tls, int port, UserSlot slot = {},
                std::optional<platform::SocketOwner> owner = std::nullopt);

// Logs "ReleaseSocket IN"; shuts the socket down in both directions and closes it.
void ReleaseSocket(platform::UniqueFd& socket);

// The exact answer to "<policy-file-request/>".
extern const char kPolicyAnswer[];
