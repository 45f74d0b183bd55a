// The connection handler of client sessions: one per connection, owning that connection's agent
// registry. Used only from the connection's thread.
#pragma once

#include <memory>
#include <string>

#include "agents/agent_registry.h"
#include "protocol/connection_handler.h"

class DispatchConnectionHandler final : public ConnectionHandler {
 public:
  // The handler of the connection whose page's end `peer` owns.
  explicit DispatchConnectionHandler(const ConnectionPeer& peer) : m_registry(peer) {}
  // Agents of another table (tests).
  DispatchConnectionHandler(const ConnectionPeer& peer, const std::vector<AgentRegistry::Entry>& table)
      : m_registry(peer, table) {}

  int SubHandler(const std::string& request, long long connection, std::string& reply) override;
  std::string ErrorReply(int result) override;
  void KillAll() override;

  AgentRegistry& Registry() { return m_registry; }

 private:
  AgentRegistry m_registry;  // destroyed with the handler, after or without a KillAll
};

// The factory the server hands to its sessions.
std::unique_ptr<ConnectionHandler> MakeDispatchConnectionHandler(const ConnectionPeer& peer);
