/*
 * Starts a key client over a pipe, passes requests to it, and starts a companion program when an
 * answer names one of the key functions. NamedPipeProcess makes the pipe if there is none, then
 * sends StartAgent to StartClient and other parsed requests to Exchange, which hands the answer to
 * StartKeyCompanion before returning it. The parsed request travels along as `reply`, the base of
 * the JSON replies written here. A failed start or exchange drops the pipe, so the next request
 * makes a new one.
 */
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

// The page's request with the members of a failed start.
std::string StartFailedReply(Json::Value& reply) {
  reply["result"] = -1;
  reply["errnum"] = Json::UInt(QSIGODRA::kStartFailedErrnum);
  reply["errmsg"] = ANSI_TEXT(u8"VRQSIGODRA 클라이언트가 정상적으로 실행되지 않았습니다.");
  return WriteStyledJson(reply);
}

}  // namespace

QSIGODRA::QSIGODRA(UserLauncher& launcher) : m_launcher(launcher) {}

// AgentKill closes only the pipe; the client process is ended here, by the last recorded id, so
// clients of earlier starts are not touched.
QSIGODRA::~QSIGODRA() {
  WriteLog("%s", ANSI_TEXT(u8"~QSIGODRA 소멸자 CALL").c_str());
  AgentKill();
  KillProcessById(m_clientProcessId, kClientName);
}

void QSIGODRA::AgentKill() {
  if (!m_pipe) return;
  m_pipe->Close();
  m_pipe.reset();
}

// Whole names are compared, case included: "SetBaseKey" matches, "setbasekey" does not.
bool QSIGODRA::IsKeyFunction(const std::string& funcname) {
  for (const char* name : kKeyFunctions) {
    if (funcname == name) return true;
  }
  return false;
}

std::string QSIGODRA::NamedPipeProcess(const std::string& connection, const std::string& request) {
  if (connection.empty() || request.empty()) return {};
  const std::string& pipeName = m_pipeName.For(connection);
  if (!m_pipe) {
    m_pipe = std::make_unique<NamedPipeCM>();
    // A pipe that could not be made stays until AgentKill; the next request fails on it.
    if (m_pipe->Create(pipeName, NamedPipeCM::kServerMode) != 0) return {};
    // The client is waited for as long as the page is there: a user may take long to let it run.
    m_pipe->SetConnectTimeoutMs(-1);
  }
  Json::Value reply;
  if (!ParseJsonText(request, reply)) {
    // An object that was read in part is kept; anything else is replaced, since an array, for
    // instance, takes no member by name.
    if (!reply.isObject()) reply = Json::Value(Json::objectValue);
    reply["result"] = -1;
    return WriteStyledJson(reply);
  }
  const std::string clientPath = GetAgentProgramPath(kDirName, kClientName);
  const std::string companionPath = GetAgentProgramPath(kDirName, kCompanionName);
  std::string funcname;
  GetStringMember(reply, "funcname", funcname);
  if (funcname == "StartAgent") return StartClient(pipeName, clientPath, reply);
  return Exchange(request, companionPath, reply);
}

std::string QSIGODRA::StartClient(const std::string& pipeName, const std::string& clientPath, Json::Value& reply) {
  ProcessInformation info;
  LaunchedProgram launched;
  if (m_launcher.ExcuteAsUserEx(clientPath, pipeName, info, launched) != 0) {
    AgentKill();
    return StartFailedReply(reply);
  }
  // Recorded before Connect, so the destructor can also end a client that started but never
  // connected.
  m_clientProcessId = static_cast<std::int32_t>(info.dwProcessId);
  m_pipe->SetPeerUid(launched.uid);
  if (m_pipe->Connect() != 0) {
    AgentKill();
    return StartFailedReply(reply);
  }
  m_launcher.AgentConnected(launched);  // earlier clients decide themselves when to exit
  m_integrity = true;
  reply["result"] = 0;
  return WriteStyledJson(reply);
}

std::string QSIGODRA::Exchange(const std::string& request, const std::string& companionPath, Json::Value& reply) {
  if (m_pipe->Send(request.data(), request.size()) != 0 || m_pipe->Recv() != 0) {
    AgentKill();
    return {};
  }
  const char* data = m_pipe->GetRecvData();
  std::string answer = data != nullptr ? data : "";
  m_pipe->ClearRecvData();
  // The client's answer is given out only if this succeeds. Otherwise, when the answer is no JSON
  // or the companion did not start, the page gets its own request back with "result" -1.
  if (StartKeyCompanion(answer, companionPath)) return answer;
  reply["result"] = -1;
  return WriteStyledJson(reply);
}

bool QSIGODRA::StartKeyCompanion(const std::string& answer, const std::string& companionPath) {
  WriteLog("FILE : %s, LINE : %d\r\nSMPath : %s", kSourceName, kLineCompanionPath, companionPath.c_str());
  Json::Value value;
  if (!ParseJsonText(answer, value)) return false;
  std::string funcname;
  GetStringMember(value, "funcname", funcname);
  // True here means there was nothing to start, so ordinary answers pass.
  if (!IsKeyFunction(funcname)) return true;
  if (m_launcher.ExcuteAsUser(companionPath.c_str(), nullptr, UserLauncher::Lifetime::kOutlivesConnection) != 0) {
    WriteLog("ExcuteAsUser Fail");
    return false;
  }
  return true;
}
