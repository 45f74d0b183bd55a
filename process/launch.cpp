/*
 * Starts programs as the user at the other end of a connection. A launch finds that user's token,
 * builds an environment from it and starts the program. Agent programs must also pass a cap for
 * the connection and one for the user, and stay on a list of unconnected programs until
 * AgentConnected; those still listed when the launcher is destroyed are asked to end and then
 * terminated. The per-user count is shared by all launchers behind a mutex, while a launcher's own
 * lists are not locked.
 */
#include "process/launch.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "config/settings.h"
#include "log/log.h"
#include "platform/base/error.h"
#include "platform/sync/cancel.h"
#include "platform/process/process.h"

namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes pass unchanged.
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
  // Only an absolute path replaces the home. The variable is removed either way, so an empty or
  // relative value is dropped.
  if (!it->second.empty() && it->second.front() == '/') token.home = it->second;
  token.sessionEnvironment.erase(it);
}

bool HasEnded(const platform::ChildWatch& watch) { return !watch.Running(); }

// The agent programs of every connection, by user, for the per-user cap. A launch reserves its
// place before the program starts, so connections of one user launching at once cannot pass the
// cap together.
class UserProgramCount {
 public:
  static UserProgramCount& Instance() {
    static UserProgramCount count;
    return count;
  }

  // Programs that have ended are dropped first, then running ones and open reservations count
  // together: with a cap of 3, two running and one reserved refuse the next. A true result must be
  // followed by one Settle for the same uid.
  bool Reserve(std::uint32_t uid, std::size_t cap) {
    std::lock_guard lock(m_lock);
    Entry& entry = m_users[uid];
    std::erase_if(entry.running, HasEnded);
    if (entry.running.size() + entry.reserved >= cap) return false;
    ++entry.reserved;
    return true;
  }

  // Ends a reservation; `started` is the program that took the place, or none.
  void Settle(std::uint32_t uid, std::optional<platform::ChildWatch> started) {
    std::lock_guard lock(m_lock);
    Entry& entry = m_users[uid];
    --entry.reserved;
    if (started) entry.running.push_back(std::move(*started));
    // Another launch that still holds a reservation keeps the entry alive, so its own Settle finds
    // the count it raised.
    if (entry.running.empty() && entry.reserved == 0) m_users.erase(uid);
  }

 private:
  struct Entry {
    std::vector<platform::ChildWatch> running;
    // Launches between Reserve and Settle, which have no watch to count yet.
    std::size_t reserved = 0;
  };
  std::mutex m_lock;
  std::map<std::uint32_t, Entry> m_users;
};

}  // namespace

bool IsBrowserName(std::string_view exeName) {
  // Only the argument is folded, so the listed names must be in lower case.
  const std::string lower = LowerCase(exeName);
  for (const std::string_view name : kBrowserNames) {
    if (lower == name) return true;
    // An entry name.exe also accepts NAME without the extension.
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
    // A process can end after the snapshot; one whose owner cannot be read is skipped like another
    // user's.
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
  // The id was looked up before the handle was opened and may have passed to another user's
  // process since, so the owner is checked again.
  if (token.uid != uid) return std::nullopt;
  std::uint32_t err = platform::ReadSessionEnvironment(pid, token.sessionEnvironment);
  if (err == 0) err = platform::ReadProcessSessionId(pid, token.sessionId);
  if (err != 0) {
    WriteLog("GetLogonToken() GetTokenInformation Error = %d", static_cast<int>(err));
    return std::nullopt;
  }
  if ((err = platform::CompleteUserToken(token)) != 0) {
    WriteLog("GetLogonToken() WTSQueryUserToken Error = %d", static_cast<int>(err));
    return std::nullopt;
  }
  if (process.ExitCode() != platform::kStillActive) return std::nullopt;
  // Comes after CompleteUserToken, so that nothing that call stores in token.home can replace the
  // session's value.
  TakeSessionHome(token);
  return token;
}

std::optional<platform::UserToken> GetConsoleLogonToken(std::uint32_t uid) {
  platform::ConsoleSession session;
  const bool found = platform::GetActiveConsoleSession(session);
  WriteLog("ActiveContoleSessionID : %ld", found ? session.id : -1L);
  // Somebody else at the console gives no token: the program must run as the wanted user or not at
  // all.
  if (!found || session.uid != uid) return std::nullopt;

  platform::UserToken token;
  token.uid = session.uid;
  token.sessionEnvironment = session.sessionEnvironment;
  token.sessionId = session.id;
  if (const std::uint32_t err = platform::CompleteUserToken(token)) {
    WriteLog("GetLogonToken() WTSQueryUserToken Error = %d", static_cast<int>(err));
    return std::nullopt;
  }
  return token;
}

UserLauncher::UserLauncher(std::optional<platform::SocketOwner> peer) : m_peer(peer) {}

UserLauncher::~UserLauncher() { EndUnconnectedPrograms(); }

std::optional<platform::UserToken> UserLauncher::GetLogonToken() const {
  if (!m_peer) return std::nullopt;
  const std::uint32_t uid = m_peer->uid;
  // The holder of the peer's socket is the closest guide to the right session. When there is none,
  // or no token can be built from it, a browser of the same user is tried, then the console
  // session.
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
  return Launch(applicationPath, commandLine, nullptr, false, lifetime, false);
}

int UserLauncher::ExcuteAsUserHidden(const char* applicationPath, const char* commandLine, Lifetime lifetime) {
  return Launch(applicationPath, commandLine, nullptr, false, lifetime, true);
}

int UserLauncher::ExcuteAsUserEx(const char* applicationPath, const char* commandLine, ProcessInformation* info,
                                 Lifetime lifetime) {
  return Launch(applicationPath, commandLine, info, true, lifetime, false);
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

// Null strings become empty ones. The caller's info is filled only after a successful launch with
// reportExit set, and is left untouched otherwise.
int UserLauncher::Launch(const char* applicationPath, const char* commandLine, ProcessInformation* info,
                         bool reportExit, Lifetime lifetime, bool hideFirstWindow) {
  LaunchedProgram launched;
  const int result = ExcuteAsUserLaunched(applicationPath ? applicationPath : "", commandLine ? commandLine : "",
                                          launched, lifetime, hideFirstWindow);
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

// Returns 0 with launched filled, -1 without a token, kTooManyPrograms for a refused agent
// program, or else an error code; launched changes only on success.
int UserLauncher::ExcuteAsUserLaunched(const std::string& applicationPath, const std::string& commandLine,
                                       LaunchedProgram& launched, Lifetime lifetime, bool hideFirstWindow) {
  const std::optional<platform::UserToken> token = GetLogonToken();
  if (!token) {
    WriteLog("ExcuteAsUser() UserToken Fail");
    return -1;
  }
  const std::vector<std::string> environment = platform::CreateEnvironmentBlock(*token);
  if (environment.empty()) {
    // Read before WriteLog, which could change the last error. A code of 0 is returned as -1,
    // because 0 tells the caller that the program started.
    const int err = static_cast<int>(platform::GetLastError());
    WriteLog("ExcuteAsUser() CreateEnvironmentBlock Fail = %d", err);
    return err != 0 ? err : -1;
  }
  platform::ProcessHandle process;
  // Only kAgentProgram goes through the caps and the list of programs to end; for another lifetime
  // the launcher keeps no record.
  const int result = lifetime == Lifetime::kAgentProgram
                         ? StartAgentProgram(*token, applicationPath, commandLine, environment, hideFirstWindow, process)
                         : static_cast<int>(platform::LaunchProcess(*token, applicationPath, commandLine, environment,
                                                                    process, hideFirstWindow));
  // The refusal was already logged together with the cap that caused it.
  if (result == kTooManyPrograms) return result;
  if (result != 0) {
    WriteLog("ExcuteAsUser() CreateProcessAsUser Fail = %d", result);
    return result;
  }
  launched.process = std::move(process);
  launched.uid = token->uid;
  return 0;
}

// Dropping ended programs first makes the cap limit those running at once, not the total started:
// with a cap of 2, one running and one ended leave room for another.
bool UserLauncher::UnderConnectionCap() {
  std::erase_if(m_agentPrograms, HasEnded);
  return m_agentPrograms.size() < config::GetSettings().maxAgentProgramsPerConnection;
}

// An agent program counts against both caps from its start until it ends, and stays among the
// programs to end with the connection until it connects.
int UserLauncher::StartAgentProgram(const platform::UserToken& token, const std::string& applicationPath,
                                    const std::string& commandLine, const std::vector<std::string>& environment,
                                    bool hideFirstWindow, platform::ProcessHandle& process) {
  const config::Settings& settings = config::GetSettings();
  // This cap is tested before the user's because it reserves nothing, so a refusal here leaves
  // nothing to settle.
  if (!UnderConnectionCap()) {
    WriteLog("ExcuteAsUser() refused: %d agent programs of this connection run (MaxAgentProgramsPerConnection)",
             static_cast<int>(m_agentPrograms.size()));
    return kTooManyPrograms;
  }
  UserProgramCount& users = UserProgramCount::Instance();
  if (!users.Reserve(token.uid, settings.maxAgentProgramsPerUser)) {
    WriteLog("ExcuteAsUser() refused: %d agent programs of user %u run (MaxAgentProgramsPerUser)",
             static_cast<int>(settings.maxAgentProgramsPerUser), token.uid);
    return kTooManyPrograms;
  }
  const std::uint32_t result =
      platform::LaunchProcess(token, applicationPath, commandLine, environment, process, hideFirstWindow);
  // A failed start must give its place back, or the user's count would stay one too high.
  if (result != 0) {
    users.Settle(token.uid, std::nullopt);
    return static_cast<int>(result);
  }
  users.Settle(token.uid, process.Watch());
  m_agentPrograms.push_back(process.Watch());
  // Programs that have ended need no handle any more: a page that starts many in turn holds
  // only the descriptors of those still waiting for their pipe.
  std::erase_if(m_unconnected, [](const platform::ProcessHandle& p) { return p.Wait(0) == platform::WaitResult::kEnded; });
  // The caller takes the handle in process, so the launcher needs its own to end the program
  // later.
  platform::ProcessHandle copy = process.Duplicate();
  if (copy.valid()) m_unconnected.push_back(std::move(copy));
  return 0;
}

// Only takes the program off the list to end; its watches stay, so it counts against both caps
// until it ends.
void UserLauncher::AgentConnected(const LaunchedProgram& launched) {
  const platform::ProcessId pid = launched.process.pid();
  std::erase_if(m_unconnected, [pid](const platform::ProcessHandle& p) { return p.pid() == pid; });
}

std::size_t UserLauncher::RunningAgentPrograms() {
  std::erase_if(m_agentPrograms, HasEnded);
  return m_agentPrograms.size();
}

void UserLauncher::EndUnconnectedPrograms() {
  if (m_unconnected.empty()) return;
  // The grace is the programs' own: a page that hung up or a stop of the service must not cut it.
  const platform::ScopedCancelWatch uncancelled(platform::kNoCancel);
  // All are asked before the first wait, so they share one grace period: three slow programs use
  // it up once, not three times.
  for (const auto& program : m_unconnected) program.RequestEnd();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndGraceMs);
  for (const auto& program : m_unconnected) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait covers what is left until the shared deadline. Past it, -20 ms becomes 0 and the
    // program is only checked.
    if (program.Wait(static_cast<int>(std::max<long long>(left.count(), 0))) == platform::WaitResult::kEnded) continue;
    program.Terminate();
    // Bounded too, so a program that is slow to go after Terminate cannot hold up the destructor
    // without end.
    program.Wait(kEndGraceMs);
  }
  m_unconnected.clear();
}
