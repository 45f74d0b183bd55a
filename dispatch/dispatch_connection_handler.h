// The connection handler of client sessions: one per connection, owning that connection's agent
// registry. Used only from the connection's thread.
#pragma once

#include <memory>
#include <string>

#include "agents/agent_registry.h"
#include "protocol/connection_handler.h"

class DispatchConnectionHandler final : public ConnectionHandler {
 public:
  DispatchConnectionHandler() = default;
  // Agents of another table (tests).
  explicit DispatchConnectionHandler(const std::vector<AgentRegistry::Entry>& table) : m_registry(table) {}

  int SubHandler(const std::string& request, long long connection, std::string& reply) override;
  std::string ErrorReply(int result) override;
  void KillAll() override;

  AgentRegistry& Registry() { return m_registry; }

 private:
  AgentRegistry m_registry;  // destroyed with the handler, after or without a KillAll
};

// The factory the server hands to its sessions.
std::unique_ptr<ConnectionHandler> MakeDispatchConnectionHandler();
