// The key agent QSIGODRA ("PKI_ODRA"). It talks to its client "VRQSIGODRA.exe" over a NamedPipeCM
// pipe named after the connection number (agents/agent_pipe_name.h): "StartAgent" starts the
// client in the user's session and waits for it to connect, without a time limit (only the
// page's going or the service's stop ends that wait); every other request is
// exchanged with the client. When the client's answer names a key function, the companion
// "VRQSIGODRASI.exe" is started after the exchange. A failed exchange or start throws the pipe
// away, so the next request builds a new one; a failed start answers the page with "errnum"
// 0x99980000 and a Korean message. Destruction ends the last client started (by its id, checking
// its name); companions are left running.
//
// Used from its connection's thread only; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "agents/agent_interface.h"
#include "agents/agent_pipe_name.h"

class NamedPipeCM;
class UserLauncher;

class QSIGODRA final : public AgentInterface {
 public:
  static constexpr std::uint32_t kStartFailedErrnum = 0x99980000u;  // 2576875520

  explicit QSIGODRA(UserLauncher& launcher);
  ~QSIGODRA() override;

  std::string NamedPipeProcess(const std::string& connection, const std::string& request) override;
  // Throws the pipe away; the client is not ended.
  void AgentKill() override;
  const char* GetAgentDirName() const override { return "VRQSIGODRA"; }
  bool GetIntigrityState() const override { return m_integrity; }
  void SetIntigrityState(bool state) override { m_integrity = state; }

  // Starts the companion when `answer` is JSON whose "funcname" is a key function. True when
  // nothing had to be started or it started; false when the answer is not JSON or the start failed.
  bool StartKeyCompanion(const std::string& answer, const std::string& companionPath);
  static bool IsKeyFunction(const std::string& funcname);

  // State, for tests.
  std::int32_t ClientProcessId() const { return m_clientProcessId; }
  bool HasPipe() const { return static_cast<bool>(m_pipe); }

 private:
  std::string StartClient(const std::string& pipeName, const std::string& clientPath, Json::Value& reply);
  std::string Exchange(const std::string& request, const std::string& companionPath, Json::Value& reply);

  bool m_integrity = false;
  std::unique_ptr<NamedPipeCM> m_pipe;  // none at first and after AgentKill
  AgentPipeName m_pipeName;
  std::int32_t m_clientProcessId = -1;
  UserLauncher& m_launcher;  // the connection's
};
