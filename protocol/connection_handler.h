// The seam between a client session and the request dispatcher. Each connection gets its own
// handler, made when its session starts and destroyed when the session ends; the session calls it
// only from its own thread, so a handler needs no locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/socket_owner.h"

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;  // releases what the connection still holds (its agents)

  // Handles one complete message (narrow text in the service's code page). Returns 0, 8195 (send
  // nothing: the reply is left as it was) or an error code; on every result but 8195 `reply` holds
  // the text to send. `connection` is the connection number (the socket handle).
  virtual int SubHandler(const std::string& request, long long connection, std::string& reply) = 0;

  // The reply the session itself sends on a hixie-76 connection for a result that ends it (8196,
  // 8197), in the handler's reply layout and code page; empty for any other result.
  virtual std::string ErrorReply(int result) = 0;

  // An orderly close of the connection: ends what the connection's agents started.
  virtual void KillAll() = 0;
};

// Who is on the other end of a connection: the owner of the page's socket, none when it could not
// be found. The handler acts for that user only.
using ConnectionPeer = std::optional<platform::SocketOwner>;

using ConnectionHandlerFactory = std::function<std::unique_ptr<ConnectionHandler>(const ConnectionPeer& peer)>;
