// The pipe agents of the PDF-making product (Vellumo) and the HTML print product (TrustZQHtml).
// Each keeps one pipe, named after the connection number (agents/agent_pipe_name.h), to its
// product's agent program: a
// "StartAgent" request starts the program as the browser's user and waits until it connects; any
// other request goes over the pipe as it is and the program's answer comes back. They differ only
// in the points of their PipeAgentKind.
#pragma once

#include <memory>
#include <string>

#include "agents/agent_interface.h"
#include "agents/agent_pipe_name.h"

class NamedPipeCM;
class UserLauncher;

struct PipeAgentKind {
  const char* dirName;        // folder word below the product base folder
  const char* programName;    // the agent program in that folder
  const char* funcNameKey;    // the request member that names the function
  bool logProgramPath;        // "AgentFilePath -> %s " before the start
  bool debugOutputPerRequest; // "======== NamedPipe =========\n" to the debugger output
  bool closeAfterExchange;    // the pipe is closed after every answered request
};

class PipeAgent : public AgentInterface {
 public:
  ~PipeAgent() override;

  std::string NamedPipeProcess(const std::string& connection, const std::string& request) override;
  std::string ProcessParsedRequest(const std::string& connection, JsonRequest& request) override;
  void AgentKill() override;
  const char* GetAgentDirName() const override { return m_kind.dirName; }
  bool GetIntigrityState() const override { return m_integrity; }
  void SetIntigrityState(bool state) override { m_integrity = state; }

 protected:
  PipeAgent(const PipeAgentKind& kind, UserLauncher& launcher);

 private:
  std::string Process(const std::string& connection, JsonRequest& request);
  // Starts the program and waits for it on the pipe: 0, or -1 with the pipe released.
  int StartProgram(const std::string& programPath, const std::string& pipeName);
  std::string Exchange(const std::string& request);

  bool m_integrity = false;
  std::unique_ptr<NamedPipeCM> m_pipe;  // none until a request needs one, and after AgentKill
  AgentPipeName m_pipeName;
  const PipeAgentKind& m_kind;
  UserLauncher& m_launcher;  // the connection's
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
