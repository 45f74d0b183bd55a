#include "dispatch/dispatch_connection_handler.h"

#include "dispatch/subhandler.h"

int DispatchConnectionHandler::SubHandler(const std::string& request, long long connection, std::string& reply) {
  return ::SubHandler(request, connection, m_registry, reply);
}

void DispatchConnectionHandler::KillAll() { m_registry.KillAll(); }

std::unique_ptr<ConnectionHandler> MakeDispatchConnectionHandler() {
  return std::make_unique<DispatchConnectionHandler>();
}
