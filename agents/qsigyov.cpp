/*
 * Passes requests to the signing client and returns its answers, refusing a missing client only
 * when m_integrity is set, which a successful StartPipe does. Failures in Forward are thrown as
 * codes and end in ForwardFailed and an empty reply.
 */
#include "agents/signing_agent.h"
#include "log/log.h"
#include "pipes/named_pipe_ex.h"
#include "process/process_lookup.h"

namespace {

// A companion that did not start has no line of its own; StartPipe's polls write nothing.
constexpr SigningProduct kYov = {"vrpki\\vryov", "VRQSIGYOV.exe", "VRQSIGYOVSI.exe", "VRQSIGYOVSI",
                                 "QSIGYOV_AGENT_START", "QSIGYOV_AGNET_CONNECTED", nullptr, false};
constexpr const char* kFunction = "QSIGYOV::NamedPipeProcess";

}  // namespace

QSIGYOV::QSIGYOV(UserLauncher& launcher) : SigningAgent(kYov, launcher) {}

QSIGYOV::~QSIGYOV() {
  WriteLog("[%s] [~QSIGYOV]", "QSIGYOV::~QSIGYOV");
  // The client is ended while the pipe object still exists, the reverse of the order in QSIGORB's
  // destructor.
  EndClient();
  m_pipe.reset();
}

void QSIGYOV::AgentKill() {
  WriteLog("QSIGYOV AgentKill");
  EndClient();
  ClosePipe();
}

std::string QSIGYOV::NamedPipeProcess(const std::string& connection, const std::string& request) {
  return ProcessRequest(connection, request);
}

void QSIGYOV::LogPipeCreation(const std::string&) { WriteLog("%s Create NamedPipe", kFunction); }

std::string QSIGYOV::Forward(const std::string& request) {
  // Forward does not clear m_integrity after a failure. Once a client has connected, a request
  // whose client id names no process therefore ends as kNoClient, before a companion is started or
  // anything is sent.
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
    // Logged before the result is checked, so a failed receive also leaves a line with the size of
    // whatever the answer holds.
    WriteLog("%s pipe Recv [%s]", kFunction, LoggedPipeText(answer).c_str());
    if (received != 0) throw kRecvFailed;
    WriteLog("end");
    return answer;
  } catch (ForwardFailure code) {
    ForwardFailed(code);
    return {};
  }
}
