#include "agents/pipe_agent.h"

#include <json/json.h>

#include "agents/product_paths.h"
#include "log/log.h"
#include "pipes/named_pipe_cm.h"
#include "platform/base/debug_output.h"
#include "process/launch.h"
#include "protocol/json_text.h"

namespace {

constexpr PipeAgentKind kVellumo = {"VELLUMO", "Vellumo.exe", "FuncName", true, false, true};
constexpr PipeAgentKind kTrustZQHtml = {"INKVAN", "Inkvane.exe", "funcname", false, true, false};

}  // namespace

Vellumo::Vellumo(UserLauncher& launcher) : PipeAgent(kVellumo, launcher) {}
TrustZQHtml::TrustZQHtml(UserLauncher& launcher) : PipeAgent(kTrustZQHtml, launcher) {}

PipeAgent::PipeAgent(const PipeAgentKind& kind, UserLauncher& launcher) : m_kind(kind), m_launcher(launcher) {}
PipeAgent::~PipeAgent() { AgentKill(); }

void PipeAgent::AgentKill() {
  if (!m_pipe) return;
  m_pipe->Close();
  m_pipe.reset();
}

std::string PipeAgent::NamedPipeProcess(const std::string& connection, const std::string& request) {
  JsonRequest parsed(request);
  return Process(connection, parsed);
}

std::string PipeAgent::ProcessParsedRequest(const std::string& connection, JsonRequest& request) {
  return Process(connection, request);
}

std::string PipeAgent::Process(const std::string& connection, JsonRequest& request) {
  if (m_kind.debugOutputPerRequest) platform::OutputDebugString("======== NamedPipe =========\n");
  if (connection.empty() || request.Text().empty()) return {};

  const std::string& pipeName = m_pipeName.For(connection);
  if (!m_pipe) {
    m_pipe = std::make_unique<NamedPipeCM>();
    // A pipe that could not be made stays until the next AgentKill; later requests fail on it.
    if (m_pipe->Create(pipeName, NamedPipeCM::kServerMode) != 0) return {};
  }

  if (!request.IsJson()) {
    // What could be read of it, with a failed result.
    Json::Value value = request.Tree();
    if (!value.isObject()) value = Json::Value(Json::objectValue);
    value["result"] = -1;
    return WriteStyledJson(value);
  }
  std::string funcname;
  request.GetStringMember(m_kind.funcNameKey, funcname);
  if (funcname != "StartAgent") return Exchange(request.Text());

  const std::string programPath = GetAgentProgramPath(m_kind.dirName, m_kind.programName);
  if (m_kind.logProgramPath) WriteLog("AgentFilePath -> %s ", programPath.c_str());
  Json::Value reply = request.Tree();
  reply["result"] = StartProgram(programPath, pipeName);
  return WriteStyledJson(reply);
}

int PipeAgent::StartProgram(const std::string& programPath, const std::string& pipeName) {
  LaunchedProgram launched;
  if (m_launcher.ExcuteAsUserLaunched(programPath, pipeName, launched) != 0) {
    AgentKill();
    return -1;
  }
  m_pipe->SetPeerUid(launched.uid);
  if (m_pipe->Connect() != 0) {
    AgentKill();
    return -1;
  }
  m_launcher.AgentConnected(launched);  // from now on it decides itself when to exit
  m_integrity = true;
  return 0;
}

std::string PipeAgent::Exchange(const std::string& request) {
  const int sent = m_pipe->Send(request.data(), request.size());
  if (sent != 0) {
    WriteLog("ZQHTML Pipe Send Fail ErrorCode = %d", sent);
    AgentKill();
    return {};
  }
  const int received = m_pipe->Recv();
  if (received != 0) {
    WriteLog("CM_RecvNamedPipe Fail = %d", received);
    AgentKill();
    return {};
  }
  const char* data = m_pipe->GetRecvData();
  std::string answer = data != nullptr ? data : "";
  m_pipe->ClearRecvData();
  if (m_kind.closeAfterExchange) AgentKill();
  return answer;
}
