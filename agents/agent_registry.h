// The agents of one connection: one agent object per product code, made when the connection's
// session starts and destroyed with it, and the launcher through which they (and the updater)
// start programs as the connection's user. Used only from that connection's thread; no locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_interface.h"
#include "platform/net/socket_owner.h"
#include "process/launch.h"
#include "protocol/result_codes.h"

class AgentRegistry {
 public:
  using AgentFactory = std::function<std::unique_ptr<AgentInterface>(UserLauncher& launcher)>;
  struct Entry {
    std::string productCode;
    AgentFactory make;
  };

  // ProcessRequest results.
  static constexpr int kUnknownProduct = kResultUnknownProduct;
  static constexpr int kNoAnswer = kResultAgentNoAnswer;
  static constexpr int kBadArguments = kResultBadAgentArguments;

  // The fixed table of the product codes the service serves, for the connection whose page's
  // end is owned by `peer` (none: the connection starts nothing).
  explicit AgentRegistry(std::optional<platform::SocketOwner> peer);
  // Another table (tests).
  AgentRegistry(std::optional<platform::SocketOwner> peer, const std::vector<Entry>& table);
  AgentRegistry(const AgentRegistry&) = delete;
  AgentRegistry& operator=(const AgentRegistry&) = delete;
  // Destroys every agent, in ascending order of the product codes; then the launcher ends the
  // programs they started that still run.
  ~AgentRegistry();

  // 0 with `answer` set, or 8198 (empty product code, connection number or request), 8196 (no
  // agent for the code) or 8197 (the agent gave no answer); `answer` is untouched then.
  int ProcessRequest(const std::string& productCode, const std::string& connection, const std::string& request,
                     std::string& answer);
  // The same for a request already read (ProcessParsedRequest).
  int ProcessRequest(const std::string& productCode, const std::string& connection, JsonRequest& request,
                     std::string& answer);
  // AgentKill on every agent, in ascending order of the product codes. Returns 0.
  int KillAll();
  // The agent's folder word; nothing for an empty or unknown product code.
  std::optional<std::string> GetAgentDirName(const std::string& productCode) const;
  // The agent's integrity flag; false for an empty or unknown product code.
  bool GetIntigrityState(const std::string& productCode) const;

  static const std::vector<Entry>& DefaultTable();

  // Starts programs as the connection's user.
  UserLauncher& Launcher() { return m_launcher; }

 private:
  AgentInterface* Find(const std::string& productCode) const;
  int Process(const std::string& productCode, const std::string& connection, const std::string& request,
              JsonRequest* parsed, std::string& answer);

  UserLauncher m_launcher;  // before the agents: it outlives them
  std::map<std::string, std::unique_ptr<AgentInterface>> m_agents;  // byte order of the codes
};
