// The signing agents QSIGORB ("PKI_ORB") and QSIGYOV ("PKI_YOV").
//
// Each keeps one NamedPipeEx server end, named after the connection number (a name of its own on
// the connection, agents/agent_pipe_name.h) and made by the connection's first request; a
// "StartAgent" that finds it closed (after a failed exchange) makes it anew. "StartAgent" starts
// the signing client in the user's session with the pipe name as its command line and polls the
// pipe every 10 ms for up to 60 seconds; every
// other request goes to the running client unchanged and the client's answer is the reply. For
// the four "DKRVSession..." functions a companion program is started just before the request is
// forwarded, and the companion started before it is ended, so that one companion per user runs.
//
// What the agent ends, and how:
//   - the signing client, on AgentKill and destruction: by its id, and only while that id still
//     names the client's program (an id the system gave to another program is never ended);
//   - the companion it replaces: through the handle kept from its start, so exactly that
//     process and never one that later took over its id;
//   - the first companion of a connection ends "one other companion of that name": only one of
//     the same user as the new companion. Companions are per desktop session, so another user's
//     companion is not in the way; ending it would let one user's page end another user's work.
// Companions still running when the agent goes are left running.
//
// The two classes differ in their names and log lines and in one rule: QSIGYOV forwards a request
// before its client ever connected (the send then fails), QSIGORB refuses it at the client check.
//
// Used from its connection's thread only; no lock.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "agents/agent_interface.h"
#include "agents/agent_pipe_name.h"
#include "platform/process/process.h"
#include "process/launch.h"

class NamedPipeEx;

struct SigningProduct {
  const char* dirName;            // folder word below the product base folder
  const char* clientName;         // the signing client in that folder
  const char* companionName;      // the companion program in that folder
  const char* companionStem;      // the companion's name in its log lines ("VRQSIGORBSI")
  const char* startLine;          // logged for a StartAgent request ("QSIGORB_AGENT_START")
  const char* forwardLine;        // logged for a request to forward ("QSIGORB_AGNET_CONNECTED")
  const char* startPipeFunction;  // names the step lines of every poll of StartPipe; null: none
  bool logsCompanionFailure;      // "<stem> Start Fail = 4" when a companion did not start
};

// One companion started and not yet ended through the queue.
struct CompanionRecord {
  ProcessInformation info;
  platform::ProcessHandle process;  // the started process itself, for ending exactly it
};

class SigningAgent : public AgentInterface {
 public:
  // ClassifyRequest results.
  static constexpr int kStartRequest = 0x1000;
  static constexpr int kForwardRequest = 0x3000;
  static constexpr int kNotJson = -1;

  ~SigningAgent() override;

  const char* GetAgentDirName() const override { return m_product.dirName; }
  bool GetIntigrityState() const override { return m_integrity; }
  void SetIntigrityState(bool state) override { m_integrity = state; }

  // Parses the request, logs its "funcname" and copies the parsed request into `out`: 0x1000 for
  // "StartAgent", 0x3000 for any other (or no) function, -1 when the text is not JSON.
  static int ClassifyRequest(const std::string& request, Json::Value& out);
  // Whether `funcname` is one of the four signing-session functions (exact letter case).
  static bool IsSessionFunction(const std::string& funcname);

  // For a signing-session request: starts the companion and ends the one before it. True when
  // nothing had to be started or the companion started; false when the request is not JSON or
  // the companion could not be started.
  bool StartSessionCompanion(const std::string& request, const std::string& companionPath);

  // The client's and the companion's paths (either may be null); empty when they do not fit.
  void GetAgentPaths(std::string* clientPath, std::string* companionPath) const;

  // Starts the signing client with the pipe name as its command line and waits for it on the pipe.
  // 0, or -1 when it cannot be started or does not connect within 60 seconds.
  int StartPipe(const std::string& pipeName) { return RunStartPipe(pipeName, m_product.startPipeFunction); }

  // State, for tests.
  std::int32_t ClientProcessId() const { return m_clientProcessId; }
  std::size_t CompanionQueueSize() const { return m_companions.size(); }
  const NamedPipeEx* Pipe() const { return m_pipe.get(); }

 protected:
  SigningAgent(const SigningProduct& product, UserLauncher& launcher);

  // Why a request could not be forwarded; the number is the code in its log line.
  enum ForwardFailure { kSendFailed = 1, kRecvFailed = 2, kNoClient = 3, kNoCompanion = 4 };

  // One request: makes the pipe when the agent has none, then AnswerRequest.
  std::string ProcessRequest(const std::string& connection, const std::string& request);
  // A request once the pipe object exists: StartAgent starts the client (the request back with
  // "result" 0, or -1 when the client did not connect), making the pipe anew first when it is
  // closed (empty when that fails); any other JSON request goes to Forward. Empty for text that
  // is not JSON.
  std::string AnswerRequest(const std::string& pipeName, const std::string& request);
  // Sends the request to the running client and returns its answer; empty after a failure.
  virtual std::string Forward(const std::string& request) = 0;

  // Makes the pipe's server end (and the pipe object, the first time), after the class's log
  // line. False when Create failed (the object stays, without a pipe).
  bool OpenPipe(const std::string& pipeName);
  virtual void LogPipeCreation(const std::string& pipeName) = 0;
  // The StartPipe loop; `function` non-null writes the step lines of every poll.
  int RunStartPipe(const std::string& pipeName, const char* function);
  // Disconnects and closes the pipe and its connect event; the object stays.
  void ClosePipe();
  // Ends the signing client by its id, checking its name.
  void EndClient();
  // A forwarding failure: pipe closed, client id 0, and its line in the log.
  void ForwardFailed(ForwardFailure code);

  bool m_integrity = false;
  std::unique_ptr<NamedPipeEx> m_pipe;  // made by the first request, kept until destruction
  AgentPipeName m_pipeName;
  std::deque<CompanionRecord> m_companions;
  std::int32_t m_clientProcessId = -1;  // -1 never started; 0 after a forwarding failure
  const SigningProduct& m_product;
  UserLauncher& m_launcher;  // the connection's
};

// "PKI_ORB"
class QSIGORB final : public SigningAgent {
 public:
  explicit QSIGORB(UserLauncher& launcher);
  ~QSIGORB() override;
  std::string NamedPipeProcess(const std::string& connection, const std::string& request) override;
  void AgentKill() override;

 private:
  std::string Forward(const std::string& request) override;
  void LogPipeCreation(const std::string& pipeName) override;
};

// "PKI_YOV"
class QSIGYOV final : public SigningAgent {
 public:
  explicit QSIGYOV(UserLauncher& launcher);
  ~QSIGYOV() override;
  std::string NamedPipeProcess(const std::string& connection, const std::string& request) override;
  void AgentKill() override;

 private:
  std::string Forward(const std::string& request) override;
  void LogPipeCreation(const std::string& pipeName) override;
};

// How request and answer texts appear in the log: their size only. Signing-session requests and
// answers carry the data being enciphered or deciphered, which must not land in a log file.
std::string LoggedPipeText(const std::string& text);
