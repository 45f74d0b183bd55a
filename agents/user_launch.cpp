/*
 * Launches a program with the logon token, or with the console's logon token when the first is not
 * to be had. The token's own environment block goes with it.
 */
#include "agents/user_launch.h"

#include "log/log.h"
#include "platform/session.h"
#include "process/launch.h"

int ExcuteAsUserLaunched(const std::string& applicationPath, const std::string& commandLine,
                         LaunchedProgram& launched) {
  std::optional<platform::UserToken> token = GetLogonToken();
  if (!token) token = GetConsoleLogonToken();
  if (!token) {
    WriteLog("ExcuteAsUser() UserToken Fail");
    return -1;
  }
  const std::vector<std::string> environment = platform::CreateEnvironmentBlock(*token);
  platform::ProcessHandle process;
  const std::uint32_t result = platform::LaunchProcess(*token, applicationPath, commandLine, environment, process);
  if (result != 0) {
    WriteLog("ExcuteAsUser() CreateProcessAsUser Fail = %d", static_cast<int>(result));
    return static_cast<int>(result);
  }
  // The output is filled only after a successful start; on the failure paths above it keeps what
  // the caller had.
  launched.process = std::move(process);
  launched.uid = token->uid;
  return 0;
}
