#include <json/json.h>

#include "agents/signing_agent.h"
#include "protocol/json_text.h"
#include "log/log.h"
#include "pipes/named_pipe_ex.h"
#include "process/process_lookup.h"

namespace {

constexpr SigningProduct kYov = {"vrpki\\vryov", "VRQSIGYOV.exe", "VRQSIGYOVSI.exe", "VRQSIGYOVSI"};
constexpr const char* kFunction = "QSIGYOV::NamedPipeProcess";

// The forwarding failures; a companion that did not start has no line of its own.
enum ForwardFailure { kSendFailed = 1, kRecvFailed = 2, kNoClient = 3, kNoCompanion = 4 };

void LogFailure(ForwardFailure code) {
  switch (code) {
    case kSendFailed:
      WriteLog("Pipe Send Fail = %d", static_cast<int>(code));
      break;
    case kRecvFailed:
      WriteLog("Pipe Recv Fail = %d", static_cast<int>(code));
      break;
    case kNoClient:
      WriteLog("StartAgent Start Fail = %d", static_cast<int>(code));
      break;
    case kNoCompanion:  // "ExcuteAsUser Fail" of the companion's start is its only line
      break;
  }
}

}  // namespace

QSIGYOV::QSIGYOV(UserLauncher& launcher) : SigningAgent(kYov, launcher) {}

QSIGYOV::~QSIGYOV() {
  WriteLog("[%s] [~QSIGYOV]", "QSIGYOV::~QSIGYOV");
  EndClient();
  m_pipe.reset();
}

void QSIGYOV::AgentKill() {
  WriteLog("QSIGYOV AgentKill");
  EndClient();
  ClosePipe();
}

std::string QSIGYOV::NamedPipeProcess(const std::string& connection, const std::string& request) {
  if (connection.empty() || request.empty()) return {};
  if (!m_pipe) {
    WriteLog("%s Create NamedPipe", kFunction);
    if (!CreatePipeOnce(connection)) return {};
  }
  Json::Value reply;
  switch (ClassifyRequest(request, reply)) {
    case kStartRequest:
      WriteLog("QSIGYOV_AGENT_START");
      reply["result"] = StartPipe(connection) == -1 ? -1 : 0;
      return WriteStyledJson(reply);
    case kForwardRequest:
      WriteLog("QSIGYOV_AGNET_CONNECTED");
      return Forward(request);
    default:
      return {};
  }
}

int QSIGYOV::StartPipe(const std::string& pipeName) { return RunStartPipe(pipeName, nullptr); }

std::string QSIGYOV::Forward(const std::string& request) {
  try {
    // Before any client connected on this connection the request goes on to the pipe.
    if (GetProcessNameById(m_clientProcessId).empty() && m_integrity) throw kNoClient;
    std::string companionPath;
    GetAgentPaths(nullptr, &companionPath);
    if (!StartSessionCompanion(request, companionPath)) throw kNoCompanion;
    WriteLog("%s pipe Send [%s]", kFunction, LoggedPipeText(request).c_str());
    if (m_pipe->Send(request.data(), request.size()) != 0) throw kSendFailed;
    std::string answer;
    const int received = m_pipe->Recv(answer);
    WriteLog("%s pipe Recv [%s]", kFunction, LoggedPipeText(answer).c_str());
    if (received != 0) throw kRecvFailed;
    WriteLog("end");
    return answer;
  } catch (ForwardFailure code) {
    ForwardFailed();
    LogFailure(code);
    return {};
  }
}
