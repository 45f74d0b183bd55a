#include "dispatch/subhandler.h"

#include <exception>
#include <optional>

#include "dispatch/agent_updater.h"
#include "log/log.h"
#include "protocol/json_request.h"
#include "protocol/json_text.h"
#include "protocol/reply_errors.h"

namespace {

constexpr const char* kUnit = "subhandler";
constexpr int kMissing = kResultMissingMember;
constexpr long long kMaxConnectionNumber = 9999999;  // seven digits
// Members of an answer are set one by one, each replacing one of its name: larger answers go
// through a value tree.
constexpr std::size_t kMostPlainAnswerMembers = 64;

// One request's way through the dispatcher: the reply's members so far and where it goes.
class Dispatch {
 public:
  Dispatch(AgentRegistry& registry, std::string& reply) : m_registry(registry), m_reply(reply) {}

  int Run(const std::string& request, long long socketHandle);

 private:
  // Sets the error members on the reply, renders it, logs it and returns `result`.
  int Fail(int line, DispatchError error, int result, const std::string& funcname);
  int Fail(int line, DispatchError error) { return Fail(line, error, ErrorNumber(error), "System"); }
  // Renders the reply's members into the reply and logs it with the source line `line`.
  void Render(int line) { Render(line, m_members.WriteStyled()); }
  void Render(int line, std::string text);

  int VersionQuery(const std::string& funcname, const std::string& agentDir);
  int CheckIntegrity(std::string updater, const std::string& setupUrl, const std::string& agentVersion,
                     const std::string& agentDir);
  int HandToAgent(JsonRequest& input, long long socketHandle);
  std::string ReplyWithAnswer(const std::string& answer);

  AgentRegistry& m_registry;
  std::string& m_reply;
  ReplyObject m_members;
  std::string m_systemCode;
  std::string m_productCode;
};

int Dispatch::Fail(int line, DispatchError error, int result, const std::string& funcname) {
  SetErrorMembers(m_members, error, funcname);
  Render(line);
  return result;
}

void Dispatch::Render(int line, std::string text) {
  m_reply = std::move(text);
  WriteLog("FILE : %s, LINE : %d, MSG : %d", kUnit, line, static_cast<int>(m_reply.size()));
}

int Dispatch::Run(const std::string& request, long long socketHandle) {
  // The checks wait for nothing; the updater and the agent below may.
  std::optional<HeldLogSwitch> held(std::in_place);
  WriteLog("1");
  JsonRequest input(request);
  // A root that is not an object has no members to read: the request is no protocol request.
  if (!input.IsObject()) return Fail(__LINE__, DispatchError::kNotJson);

  WriteLog("2");
  if (input.GetStringMember("systemcode", m_systemCode) == 0) m_members.Set("systemcode", m_systemCode);

  WriteLog("3");
  if (input.GetStringMember("productcode", m_productCode) != 0) return Fail(__LINE__, DispatchError::kNoProductCode);

  WriteLog("4");
  m_members.Set("productcode", m_productCode);

  WriteLog("5");
  std::string funcname;
  if (input.GetStringMember("funcname", funcname) != 0 && input.GetStringMember("FuncName", funcname) != 0) {
    return Fail(__LINE__, DispatchError::kNoFuncName);
  }

  WriteLog("6 %s", m_productCode.c_str());
  const std::optional<std::string> dirName = m_registry.GetAgentDirName(m_productCode);
  if (!dirName) return Fail(__LINE__, DispatchError::kUnknownProduct);
  WriteLog("6.5 %s", dirName->c_str());
  if (dirName->empty()) return Fail(__LINE__, DispatchError::kNoDirName);

  WriteLog("7");
  const std::string agentDir = GetAgentDirPath(*dirName);
  WriteLog("AGENT DIR = %s", agentDir.c_str());
  if (agentDir.empty()) return Fail(__LINE__, DispatchError::kNoDirPath);

  WriteLog("8");
  if (funcname == "SetPatchwell") return VersionQuery(funcname, agentDir);

  WriteLog("9");
  std::string updater = "used";
  input.GetStringMember("updater", updater);
  if (updater != "used" && updater != "unused") return Fail(__LINE__, DispatchError::kBadUpdaterValue);

  WriteLog("10");
  std::string setupUrl;
  std::string agentVersion;
  if (funcname == "StartAgent") {
    if (input.GetStringMember("setupurl", setupUrl) != 0) {
      return Fail(__LINE__, DispatchError::kNoSetupUrl, kMissing, funcname);
    }
    if (input.GetStringMember("agentversion", agentVersion) != 0) {
      return Fail(__LINE__, DispatchError::kNoAgentVersion, kMissing, funcname);
    }
  }

  WriteLog("11");
  held.reset();
  if (!m_registry.GetIntigrityState(m_productCode)) {
    const int result = CheckIntegrity(updater, setupUrl, agentVersion, agentDir);
    if (result >= 0) return result;
  }
  return HandToAgent(input, socketHandle);
}

int Dispatch::VersionQuery(const std::string& funcname, const std::string& agentDir) {
  m_members.Set("funcname", funcname);
  std::string version;
  WriteLog("strAgentDirPath [%s], strVersion [%s]", agentDir.c_str(), version.c_str());
  if (ReadAgentVersion(agentDir, version) == 0) {
    m_members.Set("result", version);
  } else {
    m_members.Set("result", "none");
    m_members.Set("errnum", ErrorNumber(DispatchError::kNoVersion));
    m_members.Set("errmsg", ErrorMessage(DispatchError::kNoVersion));
  }
  Render(__LINE__);
  return 0;
}

// Runs the updater. Returns the SubHandler result when the request ends here, or -1 when the
// product is ready and the request goes on to its agent.
int Dispatch::CheckIntegrity(std::string updater, const std::string& setupUrl, const std::string& agentVersion,
                             const std::string& agentDir) {
  WriteLog("FILE : %s, LINE : %d, Integrity Start [UseUpdater] : %s", kUnit, __LINE__, updater.c_str());
  // Without a setup URL and a version there is nothing the updater could install.
  if (updater == "used" && setupUrl.empty() && agentVersion.empty()) updater = "unused";
  int exitCode = kUpdaterExitUnknown;
  if (!RunUpdater(m_registry.Launcher(), updater, setupUrl, agentVersion, agentDir, exitCode)) {
    return Fail(__LINE__, DispatchError::kUpdaterNotStarted);
  }
  if (exitCode == 0) return -1;
  SetErrorMembers(m_members, "System", exitCode, UpdaterExitMessage(exitCode));
  Render(__LINE__);
  return 0;
}

// The answer's members replace the reply's (also those of an object read in part). An answer that
// is no JSON object (not JSON at all, or an array or a plain value, which could not take the
// members below) leaves the reply as it stood. Most answers are objects of plain members, written
// without a value tree.
std::string Dispatch::ReplyWithAnswer(const std::string& answer) {
  JsonRequest read(answer);
  ReplyObject plain;
  if (read.SetPlainMembers(plain, kMostPlainAnswerMembers)) {
    plain.Set("systemcode", m_systemCode);
    plain.Set("productcode", m_productCode);
    return plain.WriteStyled();
  }
  Json::Value answered = read.TakeTree();
  if (!answered.isObject()) answered = m_members.ToValue();
  answered["systemcode"] = m_systemCode;
  answered["productcode"] = m_productCode;
  return WriteStyledJson(answered);
}

int Dispatch::HandToAgent(JsonRequest& input, long long socketHandle) {
  // Agents name their pipes after the connection number, which must stay within seven digits.
  if (socketHandle < 0 || socketHandle > kMaxConnectionNumber) {
    WriteLog("FILE : %s, LINE : %d, Connection number out of range : %lld", kUnit, __LINE__, socketHandle);
    return Fail(__LINE__, DispatchError::kNoAgentAnswer);
  }
  const std::string connection = std::to_string(socketHandle);
  std::string answer;
  const int result = m_registry.ProcessRequest(m_productCode, connection, input, answer);
  if (result == AgentRegistry::kUnknownProduct) return Fail(__LINE__, DispatchError::kUnknownProduct);
  if (result == AgentRegistry::kNoAnswer) return Fail(__LINE__, DispatchError::kNoAgentAnswer);
  if (answer == "noreturn") return kSubHandlerNoReply;

  Render(__LINE__, ReplyWithAnswer(answer));
  WriteLog("end");
  return 0;
}

}  // namespace

int SubHandler(const std::string& request, long long socketHandle, AgentRegistry& registry, std::string& reply) {
  try {
    return Dispatch(registry, reply).Run(request, socketHandle);
  } catch (const std::exception& e) {
    // Nothing in the steps is meant to throw; a failed allocation must not end the service.
    WriteLog("FILE : %s, LINE : %d, Exception : %s", kUnit, __LINE__, e.what());
    reply = SystemErrorReply(DispatchError::kNotJson);
    return ErrorNumber(DispatchError::kNotJson);
  }
}
