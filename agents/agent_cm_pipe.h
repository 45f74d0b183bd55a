// The NamedPipeCM server end that an agent keeps to its agent program (the pipe agents Vellumo and
// TrustZQHtml, the key agent QSIGODRA): made when a request needs one, thrown away after a failed
// start or exchange, so that the next request makes it anew.
//
// Belongs to one agent and is used from its connection's thread; no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

class JsonRequest;
class NamedPipeCM;
class UserLauncher;
struct ProcessInformation;

// The answer to a request that is no JSON: what could be read of it, with "result" -1.
std::string UnreadRequestReply(JsonRequest& request);

class AgentCmPipe {
 public:
  // The agent's own lines for a failed exchange (formats with the pipe's result; null: none), and
  // whether the request's text is freed once it is written (only when nothing reads it after).
  struct ExchangeRules {
    const char* sendFailedLine = nullptr;
    const char* recvFailedLine = nullptr;
    bool releasesRequest = false;
  };

  explicit AgentCmPipe(UserLauncher& launcher);
  ~AgentCmPipe();
  AgentCmPipe(const AgentCmPipe&) = delete;
  AgentCmPipe& operator=(const AgentCmPipe&) = delete;

  bool Has() const { return static_cast<bool>(m_pipe); }
  NamedPipeCM* operator->() const { return m_pipe.get(); }

  // Makes the server end `pipeName`. False when Create failed: the object stays until Kill, and
  // later requests fail on it.
  bool Open(const std::string& pipeName);

  // Starts `programPath` as the user with the pipe name as its command line and waits for it to
  // connect: 0, or -1 with the pipe thrown away. With `info` the launch is ExcuteAsUserEx's (its
  // record and log line), the record filled even when the program then does not connect; without
  // it, `hideFirstWindow` chooses ExcuteAsUserHidden's window state.
  int Start(const std::string& programPath, const std::string& pipeName, ProcessInformation* info = nullptr,
            bool hideFirstWindow = false);

  // Sends the request and reads one answer; nothing, with the pipe thrown away, after a failure.
  std::optional<std::string> Exchange(const std::string& request, const ExchangeRules& rules);

  // Disconnects, closes and forgets the pipe.
  void Kill();

 private:
  std::unique_ptr<NamedPipeCM> m_pipe;
  UserLauncher& m_launcher;  // the connection's
};
