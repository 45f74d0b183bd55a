#include "process/launch.h"

#include <string>

#include "log/log.h"
#include "platform/process.h"

namespace {

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Everything but the window state is the same for the three launch operations.
void ReportExit(const LaunchedProgram& launched, ProcessInformation* info) {
  WriteLog("%s GetExitCodeProcess ret[%d]code[%d]", "ExcuteAsUser", 1, static_cast<int>(launched.process.ExitCode()));
  if (info != nullptr) {
    info->hProcess = 1;  // closed on return: only tells that a process was created
    info->hThread = 1;
    info->dwProcessId = static_cast<std::uint32_t>(launched.process.pid());
    info->dwThreadId = static_cast<std::uint32_t>(launched.process.pid());
  }
}

int LaunchAsUser(const char* applicationPath, const char* commandLine, ProcessInformation* info, bool reportExit) {
  LaunchedProgram launched;
  const int result =
      ExcuteAsUserLaunched(applicationPath ? applicationPath : "", commandLine ? commandLine : "", launched);
  if (result != 0 || !reportExit) return result;
  ReportExit(launched, info);
  return 0;
}

}  // namespace

bool IsBrowserName(std::string_view exeName) {
  const std::string lower = LowerCase(exeName);
  for (const std::string_view name : kBrowserNames) {
    if (lower == name) return true;
    if (name.ends_with(".exe") && lower == name.substr(0, name.size() - 4)) return true;
  }
  return false;
}

int FindBrowserProcessId() {
  std::vector<platform::ProcessEntry> processes;
  if (!platform::SnapshotProcesses(processes)) return -1;
  for (const auto& process : processes) {
    if (!IsBrowserName(process.exeName)) continue;
    WriteLog("ProcName = %s, ProcID = %d", LowerCase(process.exeName).c_str(), static_cast<int>(process.pid));
    return static_cast<int>(process.pid);
  }
  return -1;
}

std::optional<platform::UserToken> GetLogonToken() {
  const int browserId = FindBrowserProcessId();
  if (browserId == -1) return std::nullopt;
  // Held while the browser's files are read: if it ends meanwhile, its id may name another
  // process by now, and what was read is not trusted.
  const platform::ProcessHandle browser = platform::ProcessHandle::Open(browserId);
  if (!browser.valid()) return std::nullopt;

  platform::UserToken token;
  if (const std::uint32_t err = platform::ReadProcessUser(browserId, token.uid)) {
    WriteLog("GetLogonToken() OpenProcessToken Error = %d", static_cast<int>(err));
    return std::nullopt;
  }
  if (const std::uint32_t err = platform::ReadSessionEnvironment(browserId, token.sessionEnvironment)) {
    WriteLog("GetLogonToken() GetTokenInformation Error = %d", static_cast<int>(err));
    return std::nullopt;
  }
  if (const std::uint32_t err = platform::CompleteUserToken(token)) {
    WriteLog("GetLogonToken() WTSQueryUserToken Error = %d", static_cast<int>(err));
    return std::nullopt;
  }
  if (browser.ExitCode() != platform::kStillActive) return std::nullopt;
  return token;
}

std::optional<platform::UserToken> GetConsoleLogonToken() {
  platform::ConsoleSession session;
  const bool found = platform::GetActiveConsoleSession(session);
  WriteLog("ActiveContoleSessionID : %ld", found ? session.id : -1L);
  if (!found) return std::nullopt;

  platform::UserToken token;
  token.uid = session.uid;
  token.sessionEnvironment = session.sessionEnvironment;
  if (const std::uint32_t err = platform::CompleteUserToken(token)) {
    WriteLog("GetLogonToken() WTSQueryUserToken Error = %d", static_cast<int>(err));
    return std::nullopt;
  }
  return token;
}

int ExcuteAsUser(const char* applicationPath, const char* commandLine) {
  return LaunchAsUser(applicationPath, commandLine, nullptr, false);
}

int ExcuteAsUserHidden(const char* applicationPath, const char* commandLine) {
  return LaunchAsUser(applicationPath, commandLine, nullptr, false);
}

int ExcuteAsUserEx(const char* applicationPath, const char* commandLine, ProcessInformation* info) {
  return LaunchAsUser(applicationPath, commandLine, info, true);
}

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
  launched.process = std::move(process);
  launched.uid = token->uid;
  return 0;
}

int ExcuteAsUserEx(const std::string& applicationPath, const std::string& commandLine, ProcessInformation& info,
                   LaunchedProgram& launched) {
  const int result = ExcuteAsUserLaunched(applicationPath, commandLine, launched);
  if (result == 0) ReportExit(launched, &info);
  return result;
}
