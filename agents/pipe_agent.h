// The pipe agents of the PDF-making product (Vellumo) and the HTML print product (TrustZQHtml).
// Each keeps one pipe, named after the connection number (agents/agent_pipe_name.h), to its
// product's agent program: a
// "StartAgent" request starts the program as the browser's user and waits until it connects; any
// other request goes over the pipe as it is and the program's answer comes back. They differ only
// in the points of their PipeAgentKind.
#pragma once

#include <string>

#include "agents/agent_cm_pipe.h"
#include "agents/agent_interface.h"
#include "agents/agent_pipe_name.h"

class UserLauncher;

struct PipeAgentKind {
  const char* dirName;        // folder word below the product base folder
  const char* programName;    // the agent program in that folder
  const char* funcNameKey;    // the request member that names the function
  bool logProgramPath;        // "AgentFilePath -> %s " before the start
  bool debugOutputPerRequest; // "======== NamedPipe =========\n" to the debugger output
  bool closeAfterExchange;    // the pipe is closed after every answered request
  bool hiddenWindow;          // the program starts with its first window hidden
};

class PipeAgent : public ReadingAgent {
 public:
  ~PipeAgent() override;

  std::string ProcessParsedRequest(const std::string& connection, JsonRequest& request) override;
  void AgentKill() override;
  const char* GetAgentDirName() const override { return m_kind.dirName; }

 protected:
  PipeAgent(const PipeAgentKind& kind, UserLauncher& launcher);

 private:
  std::string Exchange(const std::string& request);

  AgentCmPipe m_pipe;  // none until a request needs one, and after AgentKill
  AgentPipeName m_pipeName;
  const PipeAgentKind& m_kind;
};

// "VELLUMO_DEFAULT": a new "StartAgent" is needed after every answered request.
class Vellumo final : public PipeAgent {
 public:
  explicit Vellumo(UserLauncher& launcher);
};

// "ZQHTML_DEFAULT": the pipe stays for further requests while exchanges succeed.
class TrustZQHtml final : public PipeAgent {
 public:
  explicit TrustZQHtml(UserLauncher& launcher);
};
