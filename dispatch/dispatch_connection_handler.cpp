/*
 * Connects a session to the request dispatcher: requests run against the registry this handler
 * owns, and two of the error results can be turned into reply text.
 */
#include "dispatch/dispatch_connection_handler.h"

#include "dispatch/subhandler.h"
#include "protocol/reply_errors.h"

int DispatchConnectionHandler::SubHandler(const std::string& request, long long connection, std::string& reply) {
  // The leading :: picks the free function; without it the name would find this member.
  return ::SubHandler(request, connection, m_registry, reply);
}

// The "System" error replies of results 8196 and 8197, in the reply envelope and layout.
std::string DispatchConnectionHandler::ErrorReply(int result) {
  DispatchError error;
  if (result == ErrorNumber(DispatchError::kUnknownProduct)) {
    error = DispatchError::kUnknownProduct;
  } else if (result == ErrorNumber(DispatchError::kNoAgentAnswer)) {
    error = DispatchError::kNoAgentAnswer;
  } else {
    // Other results have no reply text here.
    return {};
  }
  return SystemErrorReply(error);
}

void DispatchConnectionHandler::KillAll() { m_registry.KillAll(); }

std::unique_ptr<ConnectionHandler> MakeDispatchConnectionHandler(const ConnectionPeer& peer) {
  return std::make_unique<DispatchConnectionHandler>(peer);
}
