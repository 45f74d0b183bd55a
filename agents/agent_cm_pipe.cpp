/*
 * Keeps one server-side pipe to an agent program through its whole life: Open makes it, Start
 * launches the program with the pipe name and waits for the connection, and Exchange then carries
 * one request and one answer. A failed Start or Exchange ends in Kill, so Has turns false and the
 * caller has to Open again. Start and Exchange use the pipe without testing it, so Open must come
 * first.
 */
#include "agents/agent_cm_pipe.h"

#include <json/json.h>

#include "log/log.h"
#include "pipes/named_pipe_cm.h"
#include "process/launch.h"
#include "protocol/json_request.h"
#include "protocol/json_text.h"
#include "protocol/request_memory.h"

// Works on a copy of the tree. A value that is no object, an array for instance, is replaced
// first, because setting a member by name needs an object.
std::string UnreadRequestReply(JsonRequest& request) {
  Json::Value value = request.Tree();
  if (!value.isObject()) value = Json::Value(Json::objectValue);
  value["result"] = -1;
  return WriteStyledJson(value);
}

AgentCmPipe::AgentCmPipe(UserLauncher& launcher) : m_launcher(launcher) {}
AgentCmPipe::~AgentCmPipe() { Kill(); }

bool AgentCmPipe::Open(const std::string& pipeName) {
  m_pipe = std::make_unique<NamedPipeCM>();
  return m_pipe->Create(pipeName, NamedPipeCM::kServerMode) == 0;
}

int AgentCmPipe::Start(const std::string& programPath, const std::string& pipeName, ProcessInformation* info,
                       bool hideFirstWindow) {
  // The page's user, if known, is set before the launch; the uid that the launch reports replaces
  // it before Connect.
  if (const auto user = m_launcher.PageUser()) m_pipe->SetPeerUid(*user);
  LaunchedProgram launched;
  const int result = info != nullptr ? m_launcher.ExcuteAsUserEx(programPath, pipeName, *info, launched)
                                     : m_launcher.ExcuteAsUserLaunched(programPath, pipeName, launched,
                                                                       UserLauncher::Lifetime::kAgentProgram,
                                                                       hideFirstWindow);
  if (result != 0) {
    Kill();
    return -1;
  }
  m_pipe->SetPeerUid(launched.uid);
  if (m_pipe->Connect() != 0) {
    Kill();
    return -1;
  }
  m_launcher.AgentConnected(launched);  // from now on it decides itself when to exit
  return 0;
}

std::optional<std::string> AgentCmPipe::Exchange(const std::string& request, const ExchangeRules& rules) {
  const int sent = m_pipe->Send(request.data(), request.size());
  // Runs whether or not Send worked, so the text is freed on the failure path too; `request` must
  // not be read from here on.
  if (rules.releasesRequest) ReleaseRequestText();
  if (sent != 0) {
    if (rules.sendFailedLine != nullptr) WriteLog(rules.sendFailedLine, sent);
    Kill();
    return std::nullopt;
  }
  const int received = m_pipe->Recv();
  if (received != 0) {
    if (rules.recvFailedLine != nullptr) WriteLog(rules.recvFailedLine, received);
    Kill();
    return std::nullopt;
  }
  return m_pipe->TakeRecvData();
}

void AgentCmPipe::Kill() {
  if (!m_pipe) return;
  m_pipe->Close();
  m_pipe.reset();
}
