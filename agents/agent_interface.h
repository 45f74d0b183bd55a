// The abstract product agent. An agent knows its product's agent program, starts it in the user's
// session and exchanges requests and answers with it over a pipe. Every agent object belongs to
// one connection's AgentRegistry and is used only from that connection's thread.
#pragma once

#include <string>

#include "protocol/json_request.h"

class AgentInterface {
 public:
  virtual ~AgentInterface() = default;  // releases the pipes the agent still holds

  // Handles one request of the page protocol and returns the agent program's answer; an empty
  // answer means no answer could be had. `connection` is the connection number.
  virtual std::string NamedPipeProcess(const std::string& connection, const std::string& request) = 0;
  // The same for a request the dispatcher has already read (a JSON object), so that an agent that
  // reads members of the request need not read the text again. The answer must be
  // NamedPipeProcess's for the same text; agents that do not read the request keep this default,
  // which passes the text on.
  virtual std::string ProcessParsedRequest(const std::string& connection, JsonRequest& request) {
    return NamedPipeProcess(connection, request.Text());
  }
  // Ends the agent's conversation: closes its pipes (and ends its program where the agent does).
  virtual void AgentKill() = 0;
  // The folder, relative to the product base folder, that holds the program and "integrity.dat".
  virtual const char* GetAgentDirName() const = 0;
  // Set once the agent's program has been started and has connected on this connection.
  virtual bool GetIntigrityState() const = 0;
  virtual void SetIntigrityState(bool state) = 0;

 protected:
  AgentInterface() = default;
  AgentInterface(const AgentInterface&) = delete;
  AgentInterface& operator=(const AgentInterface&) = delete;
};

// An agent that reads members of the request: the text is read once, by the dispatcher or, for a
// bare text, here. Holds the integrity flag, as every such agent does.
class ReadingAgent : public AgentInterface {
 public:
  bool GetIntigrityState() const final { return m_integrity; }
  void SetIntigrityState(bool state) final { m_integrity = state; }

  std::string NamedPipeProcess(const std::string& connection, const std::string& request) final {
    JsonRequest parsed(request);
    return ProcessParsedRequest(connection, parsed);
  }
  std::string ProcessParsedRequest(const std::string& connection, JsonRequest& request) override = 0;

 protected:
  bool m_integrity = false;
};
