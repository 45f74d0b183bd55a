#include "agents/qsigodra.h"

#include "agents/product_paths.h"
#include "protocol/json_text.h"
#include "log/log.h"
#include "pipes/named_pipe_cm.h"
#include "platform/text/codepage.h"
#include "process/launch.h"
#include "process/process_lookup.h"

namespace {

constexpr const char* kDirName = "VRQSIGODRA";
constexpr const char* kClientName = "VRQSIGODRA.exe";
constexpr const char* kCompanionName = "VRQSIGODRASI.exe";
constexpr const char* kSourceName = "qsigodra";
constexpr int kLineCompanionPath = 192;

constexpr const char* kKeyFunctions[] = {
    "SetBaseKey",
    "GetExistKey",
    "KnownKeyBasedEncryptData",
    "KnownKeyBasedDecryptData",
};

// The client's answer goes to the page, and after a failure the page's request is read again.
constexpr AgentCmPipe::ExchangeRules kExchange = {nullptr, nullptr, false};

// The page's request with the members of a failed start.
std::string StartFailedReply(JsonRequest& request) {
  Json::Value reply = request.Tree();
  reply["result"] = -1;
  reply["errnum"] = Json::UInt(QSIGODRA::kStartFailedErrnum);
  reply["errmsg"] = ANSI_TEXT(u8"VRQSIGODRA 클라이언트가 정상적으로 실행되지 않았습니다.");
  return WriteStyledJson(reply);
}

}  // namespace

QSIGODRA::QSIGODRA(UserLauncher& launcher) : m_pipe(launcher), m_launcher(launcher) {}

QSIGODRA::~QSIGODRA() {
  WriteLog("%s", ANSI_TEXT(u8"~QSIGODRA 소멸자 CALL").c_str());
  AgentKill();
  KillProcessById(m_clientProcessId, kClientName);
}

void QSIGODRA::AgentKill() { m_pipe.Kill(); }

bool QSIGODRA::IsKeyFunction(const std::string& funcname) {
  for (const char* name : kKeyFunctions) {
    if (funcname == name) return true;
  }
  return false;
}

std::string QSIGODRA::ProcessParsedRequest(const std::string& connection, JsonRequest& request) {
  if (connection.empty() || request.Text().empty()) return {};
  const std::string& pipeName = m_pipeName.For(connection);
  if (!m_pipe.Has()) {
    // A pipe that could not be made stays until AgentKill; the next request fails on it.
    if (!m_pipe.Open(pipeName)) return {};
    // The client is waited for as long as the page is there: a user may take long to let it run.
    m_pipe->SetConnectTimeoutMs(-1);
  }
  if (!request.IsJson()) return UnreadRequestReply(request);
  std::string funcname;
  request.GetStringMember("funcname", funcname);
  if (funcname == "StartAgent") return StartClient(pipeName, request);
  return Exchange(request);
}

std::string QSIGODRA::StartClient(const std::string& pipeName, JsonRequest& request) {
  ProcessInformation info;
  const int started = m_pipe.Start(GetAgentProgramPath(kDirName, kClientName), pipeName, &info);
  if (info.hProcess != 0) m_clientProcessId = static_cast<std::int32_t>(info.dwProcessId);
  if (started != 0) return StartFailedReply(request);
  m_integrity = true;
  Json::Value reply = request.Tree();
  reply["result"] = 0;
  return WriteStyledJson(reply);
}

std::string QSIGODRA::Exchange(JsonRequest& request) {
  std::optional<std::string> answer = m_pipe.Exchange(request.Text(), kExchange);
  if (!answer) return {};
  if (StartKeyCompanion(*answer, GetAgentProgramPath(kDirName, kCompanionName))) return std::move(*answer);
  Json::Value reply = request.Tree();
  reply["result"] = -1;
  return WriteStyledJson(reply);
}

bool QSIGODRA::StartKeyCompanion(const std::string& answer, const std::string& companionPath) {
  WriteLog("FILE : %s, LINE : %d\r\nSMPath : %s", kSourceName, kLineCompanionPath, companionPath.c_str());
  Json::Value value;
  if (!ParseJsonText(answer, value)) return false;
  std::string funcname;
  GetStringMember(value, "funcname", funcname);
  if (!IsKeyFunction(funcname)) return true;
  if (m_launcher.ExcuteAsUser(companionPath.c_str(), nullptr, UserLauncher::Lifetime::kOutlivesConnection) != 0) {
    WriteLog("ExcuteAsUser Fail");
    return false;
  }
  return true;
}
