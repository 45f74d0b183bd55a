/*
 * Builds the agents from a table of factories and routes requests to them by product code. Both
 * ProcessRequest forms meet in Process, which checks the arguments, finds the agent, calls it and
 * turns an empty answer into a result code. The agents are made with a reference to the registry's
 * launcher, so they are destroyed before it.
 */
#include "agents/agent_registry.h"

#include "agents/pdf_reader_agent.h"
#include "agents/pipe_agent.h"
#include "agents/qsigodra.h"
#include "agents/signing_agent.h"

namespace {

template <typename Agent>
std::unique_ptr<AgentInterface> Make(UserLauncher& launcher) {
  return std::make_unique<Agent>(launcher);
}

}  // namespace

const std::vector<AgentRegistry::Entry>& AgentRegistry::DefaultTable() {
  // Built at the first call and shared by all registries; the entries hold factories, not agents,
  // so each connection gets objects of its own.
  static const std::vector<Entry> table = {
      {"PKI_ORB", Make<QSIGORB>},
      {"PKI_ODRA", Make<QSIGODRA>},
      {"KXLUM_DEFAULT", Make<CPDFReaderAgent>},
      {"KXLUM_MOSARO", Make<CPDFReaderAgent_mosaro>},
      {"KXLUM_PRINT", Make<CPDFReaderAgent_Print>},
      {"ZQHTML_DEFAULT", Make<TrustZQHtml>},
      {"PKI_YOV", Make<QSIGYOV>},
      {"VELLUMO_DEFAULT", Make<Vellumo>},
  };
  return table;
}

AgentRegistry::AgentRegistry(std::optional<platform::SocketOwner> peer) : AgentRegistry(peer, DefaultTable()) {}

AgentRegistry::AgentRegistry(std::optional<platform::SocketOwner> peer, const std::vector<Entry>& table)
    : m_launcher(peer) {
  // emplace keeps the first agent when a code appears twice in the table; the later one is made
  // and destroyed at once.
  for (const Entry& entry : table) m_agents.emplace(entry.productCode, entry.make(m_launcher));
}

AgentRegistry::~AgentRegistry() {
  // A map destroys its elements in no promised order; agents go in the order of their codes.
  for (auto& [code, agent] : m_agents) agent.reset();
}

AgentInterface* AgentRegistry::Find(const std::string& productCode) const {
  if (productCode.empty()) return nullptr;
  const auto it = m_agents.find(productCode);
  return it == m_agents.end() ? nullptr : it->second.get();
}

int AgentRegistry::ProcessRequest(const std::string& productCode, const std::string& connection,
                                  const std::string& request, std::string& answer) {
  return Process(productCode, connection, request, nullptr, answer);
}

int AgentRegistry::ProcessRequest(const std::string& productCode, const std::string& connection,
                                  JsonRequest& request, std::string& answer) {
  // The text goes along with the parsed form because Process tests it for emptiness.
  return Process(productCode, connection, request.Text(), &request, answer);
}

int AgentRegistry::Process(const std::string& productCode, const std::string& connection, const std::string& request,
                           JsonRequest* parsed, std::string& answer) {
  // Checked before the lookup, so an empty product code yields kBadArguments and not
  // kUnknownProduct.
  if (productCode.empty() || connection.empty() || request.empty()) return kBadArguments;
  AgentInterface* agent = Find(productCode);
  if (agent == nullptr) return kUnknownProduct;
  std::string result = parsed != nullptr ? agent->ProcessParsedRequest(connection, *parsed)
                                         : agent->NamedPipeProcess(connection, request);
  if (result.empty()) return kNoAnswer;
  // Assigned only here, which leaves the caller's string as it was on every error path.
  answer = std::move(result);
  return 0;
}

int AgentRegistry::KillAll() {
  for (auto& [code, agent] : m_agents) agent->AgentKill();
  return 0;
}

std::optional<std::string> AgentRegistry::GetAgentDirName(const std::string& productCode) const {
  const AgentInterface* agent = Find(productCode);
  if (agent == nullptr) return std::nullopt;
  return std::string(agent->GetAgentDirName());
}

bool AgentRegistry::GetIntigrityState(const std::string& productCode) const {
  const AgentInterface* agent = Find(productCode);
  return agent != nullptr && agent->GetIntigrityState();
}
