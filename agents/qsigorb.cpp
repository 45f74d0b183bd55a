/*
 * Carries one request to a signing client that is already running and returns its answer. Forward
 * checks the client, has the companion started where the request needs one, then does one send and
 * one receive on the pipe. Each failed step throws its ForwardFailure code to a single handler,
 * which calls ForwardFailed and gives the caller an empty string.
 */
#include "agents/signing_agent.h"
#include "log/log.h"
#include "pipes/named_pipe_ex.h"
#include "process/process_lookup.h"

namespace {

constexpr SigningProduct kOrb = {"vrpki\\vrqsigorb", "VRQSIGORB.exe", "VRQSIGORBSI.exe", "VRQSIGORBSI",
                                 "QSIGORB_AGENT_START", "QSIGORB_AGNET_CONNECTED", "QSIGORB::StartPipe", true};
constexpr const char* kFunction = "QSIGORB::NamedPipeProcess";
constexpr const char* kSourceName = "qsigorb";
constexpr int kLineNoClient = 91;

}  // namespace

QSIGORB::QSIGORB(UserLauncher& launcher) : SigningAgent(kOrb, launcher) {}

QSIGORB::~QSIGORB() {
  // The pipe goes before the client is ended here; AgentKill does it the other way round and keeps
  // the pipe object for a later Create.
  m_pipe.reset();
  EndClient();
}

void QSIGORB::AgentKill() {
  EndClient();
  ClosePipe();
}

std::string QSIGORB::NamedPipeProcess(const std::string& connection, const std::string& request) {
  return ProcessRequest(connection, request);
}

void QSIGORB::LogPipeCreation(const std::string& pipeName) {
  WriteLog("[%s] [create pipe Name [%s]]", kFunction, pipeName.c_str());
}

std::string QSIGORB::Forward(const std::string& request) {
  try {
    // Checked first, so that no companion is started for a client that is gone.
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
    ForwardFailed(code);
    return {};
  }
}
