/*
 * Serves two products with one request path, steered by a constant PipeAgentKind for each. A
 * request that is not empty first gets a pipe if none exists; then StartAgent launches the program
 * on it, and other JSON requests pass through Exchange unchanged. After a failed start or
 * exchange, or after each answer where closeAfterExchange is set, the pipe is gone and the next
 * request opens a new one under the same name, which m_pipeName still holds.
 */
#include "agents/pipe_agent.h"

#include <json/json.h>

#include "agents/product_paths.h"
#include "log/log.h"
#include "platform/base/debug_output.h"
#include "protocol/json_text.h"

namespace {

constexpr PipeAgentKind kVellumo = {"VELLUMO", "Vellumo.exe", "FuncName", true, false, true, true};
constexpr PipeAgentKind kTrustZQHtml = {"INKVAN", "Inkvane.exe", "funcname", false, true, false, false};
// Nothing reads the request after it is written: its text goes back to the user's budget then.
constexpr AgentCmPipe::ExchangeRules kExchange = {"ZQHTML Pipe Send Fail ErrorCode = %d", "CM_RecvNamedPipe Fail = %d",
                                                  true};

}  // namespace

Vellumo::Vellumo(UserLauncher& launcher) : PipeAgent(kVellumo, launcher) {}
TrustZQHtml::TrustZQHtml(UserLauncher& launcher) : PipeAgent(kTrustZQHtml, launcher) {}

PipeAgent::PipeAgent(const PipeAgentKind& kind, UserLauncher& launcher) : m_pipe(launcher), m_kind(kind) {}
PipeAgent::~PipeAgent() = default;

void PipeAgent::AgentKill() { m_pipe.Kill(); }

std::string PipeAgent::ProcessParsedRequest(const std::string& connection, JsonRequest& request) {
  if (m_kind.debugOutputPerRequest) platform::OutputDebugString("======== NamedPipe =========\n");
  if (connection.empty() || request.Text().empty()) return {};

  const std::string& pipeName = m_pipeName.For(connection);
  if (!m_pipe.Has() && !m_pipe.Open(pipeName)) return {};

  // Comes after Open, so text that is no JSON still leaves a pipe in place for the next request.
  if (!request.IsJson()) return UnreadRequestReply(request);
  std::string funcname;
  request.GetStringMember(m_kind.funcNameKey, funcname);
  if (funcname != "StartAgent") return Exchange(request.Text());

  const std::string programPath = GetAgentProgramPath(m_kind.dirName, m_kind.programName);
  if (m_kind.logProgramPath) WriteLog("AgentFilePath -> %s ", programPath.c_str());
  // The reply is the page's request with "result" set to 0 or -1, so its other members come back
  // unchanged.
  Json::Value reply = request.Tree();
  const int started = m_pipe.Start(programPath, pipeName, nullptr, m_kind.hiddenWindow);
  // Set on success only; closing the pipe later does not clear it.
  if (started == 0) m_integrity = true;
  reply["result"] = started;
  return WriteStyledJson(reply);
}

std::string PipeAgent::Exchange(const std::string& request) {
  std::optional<std::string> answer = m_pipe.Exchange(request, kExchange);
  if (!answer) return {};
  if (m_kind.closeAfterExchange) AgentKill();
  return std::move(*answer);
}
