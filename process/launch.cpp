#include "process/launch.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "log/log.h"
#include "platform/sync/cancel.h"
#include "platform/process/process.h"

namespace {

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

void LogProcess(platform::ProcessId pid, const std::string& exeName) {
  WriteLog("ProcName = %s, ProcID = %d", LowerCase(exeName).c_str(), static_cast<int>(pid));
}

// A HOME that the session's process sets wins over the account's: it is where that user's
// browser keeps its profile (and where a desktop without an account home keeps anything).
void TakeSessionHome(platform::UserToken& token) {
  const auto it = std::find_if(token.sessionEnvironment.begin(), token.sessionEnvironment.end(),
                               [](const auto& var) { return var.first == platform::kSessionHomeVariable; });
  if (it == token.sessionEnvironment.end()) return;
  if (!it->second.empty() && it->second.front() == '/') token.home = it->second;
  token.sessionEnvironment.erase(it);
}

}  // namespace

bool IsBrowserName(std::string_view exeName) {
  const std::string lower = LowerCase(exeName);
  for (const std::string_view name : kBrowserNames) {
    if (lower == name) return true;
    if (name.ends_with(".exe") && lower == name.substr(0, name.size() - 4)) return true;
  }
  return std::find(std::begin(kLinuxBrowserNames), std::end(kLinuxBrowserNames), lower) != std::end(kLinuxBrowserNames);
}

int FindBrowserProcessId(std::uint32_t uid) {
  std::vector<platform::ProcessEntry> processes;
  if (!platform::SnapshotProcesses(processes)) return -1;
  for (const auto& process : processes) {
    if (!IsBrowserName(process.exeName)) continue;
    std::uint32_t owner = 0;
    if (platform::ReadProcessUser(process.pid, owner) != 0 || owner != uid) continue;
    LogProcess(process.pid, process.exeName);
    return static_cast<int>(process.pid);
  }
  return -1;
}

std::optional<platform::UserToken> GetProcessLogonToken(platform::ProcessId pid, std::uint32_t uid) {
  // Held while the process's files are read: if it ends meanwhile, its id may name another
  // process by now, and what was read is not trusted.
  const platform::ProcessHandle process = platform::ProcessHandle::Open(pid);
  if (!process.valid()) return std::nullopt;

  platform::UserToken token;
  if (const std::uint32_t err = platform::ReadProcessUser(pid, token.uid)) {
    WriteLog("GetLogonToken() OpenProcessToken Error = %d", static_cast<int>(err));
    return std::nullopt;
  }
  if (token.uid != uid) return std::nullopt;
  if (const std::uint32_t err = platform::ReadSessionEnvironment(pid, token.sessionEnvironment)) {
    WriteLog("GetLogonToken() GetTokenInformation Error = %d", static_cast<int>(err));
    return std::nullopt;
  }
  if (const std::uint32_t err = platform::CompleteUserToken(token)) {
    WriteLog("GetLogonToken() WTSQueryUserToken Error = %d", static_cast<int>(err));
    return std::nullopt;
  }
  if (process.ExitCode() != platform::kStillActive) return std::nullopt;
  TakeSessionHome(token);
  return token;
}

std::optional<platform::UserToken> GetConsoleLogonToken(std::uint32_t uid) {
  platform::ConsoleSession session;
  const bool found = platform::GetActiveConsoleSession(session);
  WriteLog("ActiveContoleSessionID : %ld", found ? session.id : -1L);
  if (!found || session.uid != uid) return std::nullopt;

  platform::UserToken token;
  token.uid = session.uid;
  token.sessionEnvironment = session.sessionEnvironment;
  if (const std::uint32_t err = platform::CompleteUserToken(token)) {
    WriteLog("GetLogonToken() WTSQueryUserToken Error = %d", static_cast<int>(err));
    return std::nullopt;
  }
  return token;
}

UserLauncher::UserLauncher(std::optional<platform::SocketOwner> peer) : m_peer(peer) {}

UserLauncher::~UserLauncher() { EndPrograms(); }

std::optional<platform::UserToken> UserLauncher::GetLogonToken() const {
  if (!m_peer) return std::nullopt;
  const std::uint32_t uid = m_peer->uid;
  if (const auto holder = platform::FindSocketHolder(m_peer->inode, uid)) {
    LogProcess(*holder, platform::ProcessExecutableName(*holder));
    if (auto token = GetProcessLogonToken(*holder, uid)) return token;
  }
  if (const int browser = FindBrowserProcessId(uid); browser != -1) {
    if (auto token = GetProcessLogonToken(browser, uid)) return token;
  }
  return GetConsoleLogonToken(uid);
}

int UserLauncher::ExcuteAsUser(const char* applicationPath, const char* commandLine, Lifetime lifetime) {
  return Launch(applicationPath, commandLine, nullptr, false, lifetime);
}

int UserLauncher::ExcuteAsUserHidden(const char* applicationPath, const char* commandLine, Lifetime lifetime) {
  return Launch(applicationPath, commandLine, nullptr, false, lifetime);
}

int UserLauncher::ExcuteAsUserEx(const char* applicationPath, const char* commandLine, ProcessInformation* info,
                                 Lifetime lifetime) {
  return Launch(applicationPath, commandLine, info, true, lifetime);
}

// Everything but the window state is the same for the three launch operations.
namespace {

void ReportExit(const LaunchedProgram& launched, ProcessInformation* info) {
  WriteLog("%s GetExitCodeProcess ret[%d]code[%d]", "ExcuteAsUser", 1, static_cast<int>(launched.process.ExitCode()));
  if (info != nullptr) {
    info->hProcess = 1;  // closed on return: only tells that a process was created
    info->hThread = 1;
    info->dwProcessId = static_cast<std::uint32_t>(launched.process.pid());
    info->dwThreadId = static_cast<std::uint32_t>(launched.process.pid());
  }
}

}  // namespace

int UserLauncher::Launch(const char* applicationPath, const char* commandLine, ProcessInformation* info,
                         bool reportExit, Lifetime lifetime) {
  LaunchedProgram launched;
  const int result = ExcuteAsUserLaunched(applicationPath ? applicationPath : "", commandLine ? commandLine : "",
                                          launched, lifetime);
  if (result != 0 || !reportExit) return result;
  ReportExit(launched, info);
  return 0;
}

int UserLauncher::ExcuteAsUserEx(const std::string& applicationPath, const std::string& commandLine,
                                 ProcessInformation& info, LaunchedProgram& launched, Lifetime lifetime) {
  const int result = ExcuteAsUserLaunched(applicationPath, commandLine, launched, lifetime);
  if (result == 0) ReportExit(launched, &info);
  return result;
}

int UserLauncher::ExcuteAsUserLaunched(const std::string& applicationPath, const std::string& commandLine,
                                       LaunchedProgram& launched, Lifetime lifetime) {
  const std::optional<platform::UserToken> token = GetLogonToken();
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
  if (lifetime == Lifetime::kEndsWithConnection) Keep(process);
  launched.process = std::move(process);
  launched.uid = token->uid;
  return 0;
}

void UserLauncher::Keep(const platform::ProcessHandle& process) {
  // Programs that have ended need no handle any more: a page that starts many in turn holds
  // only the descriptors of those still running.
  std::erase_if(m_programs, [](const platform::ProcessHandle& p) { return p.Wait(0) == platform::WaitResult::kEnded; });
  platform::ProcessHandle copy = process.Duplicate();
  if (copy.valid()) m_programs.push_back(std::move(copy));
}

void UserLauncher::EndPrograms() {
  if (m_programs.empty()) return;
  // The grace is the programs' own: a page that hung up or a stop of the service must not cut it.
  const platform::ScopedCancelWatch uncancelled(platform::kNoCancel);
  for (const auto& program : m_programs) program.RequestEnd();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndGraceMs);
  for (const auto& program : m_programs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (program.Wait(static_cast<int>(std::max<long long>(left.count(), 0))) == platform::WaitResult::kEnded) continue;
    program.Terminate();
    program.Wait(kEndGraceMs);
  }
  m_programs.clear();
}
