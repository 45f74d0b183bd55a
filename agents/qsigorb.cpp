#include <json/json.h>

#include "agents/signing_agent.h"
#include "protocol/json_text.h"
#include "log/log.h"
#include "pipes/named_pipe_ex.h"
#include "process/process_lookup.h"

namespace {

constexpr SigningProduct kOrb = {"vrpki\\vrqsigorb", "VRQSIGORB.exe", "VRQSIGORBSI.exe", "VRQSIGORBSI"};
constexpr const char* kFunction = "QSIGORB::NamedPipeProcess";
constexpr const char* kSourceName = "qsigorb";
constexpr int kLineNoClient = 91;

// The forwarding failures, with their log lines.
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
    case kNoCompanion:
      WriteLog("VRQSIGORBSI Start Fail = %d", static_cast<int>(code));
      break;
  }
}

}  // namespace

QSIGORB::QSIGORB(UserLauncher& launcher) : SigningAgent(kOrb, launcher) {}

QSIGORB::~QSIGORB() {
  m_pipe.reset();
  EndClient();
}

void QSIGORB::AgentKill() {
  EndClient();
  ClosePipe();
}

std::string QSIGORB::NamedPipeProcess(const std::string& connection, const std::string& request) {
  if (connection.empty() || request.empty()) return {};
  if (!m_pipe) {
    WriteLog("[%s] [create pipe Name [%s]]", kFunction, connection.c_str());
    if (!CreatePipeOnce(connection)) return {};
  }
  Json::Value reply;
  switch (ClassifyRequest(request, reply)) {
    case kStartRequest:
      WriteLog("QSIGORB_AGENT_START");
      reply["result"] = StartPipe(connection) == -1 ? -1 : 0;
      return WriteStyledJson(reply);
    case kForwardRequest:
      WriteLog("QSIGORB_AGNET_CONNECTED");
      return Forward(request);
    default:
      return {};
  }
}

int QSIGORB::StartPipe(const std::string& pipeName) { return RunStartPipe(pipeName, "QSIGORB::StartPipe"); }

std::string QSIGORB::Forward(const std::string& request) {
  try {
    if (GetProcessNameById(m_clientProcessId).empty()) {
      WriteLog("ERROR FILE[%s]LINE[%d]FUNC[%s] ErrorString[%s=NULL]", kSourceName, kLineNoClient, kFunction,
               "ProcessName");
      throw kNoClient;
    }
    WriteLog("%s 1", kFunction);
    std::string companionPath;
    GetAgentPaths(nullptr, &companionPath);
    if (!StartSessionCompanion(request, companionPath)) throw kNoCompanion;
    WriteLog("[%s] before pipe Send[%s]", kFunction, LoggedPipeText(request).c_str());
    if (m_pipe->Send(request.data(), request.size()) != 0) throw kSendFailed;
    WriteLog("[%s] PIpe send Data [%s]", kFunction, LoggedPipeText(request).c_str());
    std::string answer;
    if (m_pipe->Recv(answer) != 0) throw kRecvFailed;
    WriteLog("[%s] PIpe Recv Data [%s]", kFunction, LoggedPipeText(answer).c_str());
    return answer;
  } catch (ForwardFailure code) {
    ForwardFailed();
    LogFailure(code);
    return {};
  }
}
