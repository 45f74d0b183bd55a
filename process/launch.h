// Starting programs as the user of a page's connection, in that user's desktop session.
//
// The user is the owner of the client end of the page's loopback connection
// (platform/socket_owner.h): a page starts programs only as the user whose browser opened it,
// whatever other users run. The session's variables (and HOME) come from the process that holds
// that socket, which is the browser's own network process; when it cannot be read, from a
// browser process of the same user; then from seat0's active session, only when that user is the
// one at it. A connection whose user cannot be found starts nothing ("ExcuteAsUser() UserToken
// Fail"): it never falls back to another user's session. The identity is looked up anew for
// every launch and never cached.
//
// A launched program gets argv[0] = the application path and argv[1..] = the command line split
// by the Windows rules (never a shell; build command lines with platform::QuoteWindowsArgument),
// the service's environment overlaid with the user's and the session's variables plus
// QUILLON_PIPE_DIR, standard input/output/error on /dev/null, a session of its own, and no
// descriptor of the service. The launch does not wait for it; the layer reaps it when it ends.
// On Windows the session is the numbered session of the process holding the socket (else the
// console's), the program starts with the token of the user logged on there, only while that user
// is the connection's, on "winsta0\\default", and the command line is its whole command line
// (read with platform::ProgramArguments).
//
// Results of the launch operations: 0 when the program was started; -1 when no user could be had
// ("ExcuteAsUser() UserToken Fail"); otherwise the error code of the failed step (2: the program
// file is missing; 5: it may not be run; 87: the path is not absolute).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"
#include "platform/process/session.h"
#include "platform/net/socket_owner.h"

// Executable names of the browsers, compared in lower case; each also matches without its ".exe".
inline constexpr const char* kBrowserNames[] = {
    "chrome.exe", "iexplore.exe", "microsoftedge.exe", "opera.exe", "firefox.exe", "whale.exe", "swing.exe",
};
// The names the browsers run under on Linux.
inline constexpr const char* kLinuxBrowserNames[] = {
    "chromium", "chromium-browser", "chrome", "google-chrome", "firefox", "firefox-esr",
    "firefox-bin", "msedge", "opera", "whale", "brave", "vivaldi-bin",
};

// Whether an executable name (any letter case) names a browser.
bool IsBrowserName(std::string_view exeName);

// The id of the first running browser process (lowest pid) whose user is `uid`, or -1. Logs
// "ProcName = %s, ProcID = %d".
int FindBrowserProcessId(std::uint32_t uid);

// The user `uid` with the session of process `pid`, which must run as that user; none when it
// does not, has ended meanwhile, or cannot be read (logged as the token steps' errors).
std::optional<platform::UserToken> GetProcessLogonToken(platform::ProcessId pid, std::uint32_t uid);

// The user of the console session (seat0) when that user is `uid`, or none. Logs
// "ActiveContoleSessionID : %ld".
std::optional<platform::UserToken> GetConsoleLogonToken(std::uint32_t uid);

// What ExcuteAsUserEx hands back. The handles are already closed when the caller gets the record:
// non-zero only tells that a process was created. The ids are the values to use.
struct ProcessInformation {
  std::uintptr_t hProcess = 0;
  std::uintptr_t hThread = 0;
  std::uint32_t dwProcessId = 0;
  std::uint32_t dwThreadId = 0;  // the main thread's id, which on Linux is the process id
};

// A started program: its process (to wait for it and read its exit code) and the user it runs
// as (the one user, besides the service's own, whose program may connect to the pipe made for it).
struct LaunchedProgram {
  platform::ProcessHandle process;
  std::uint32_t uid = 0;
};

// Starts programs for one page connection, as its user.
//
// A program that a "StartAgent" starts (an agent program) decides itself when to exit once it
// has connected to its pipe: the agents close their pipes and end only what their products ask
// them to end. One that never connected (its start failed: it did not connect in time, or the
// wait ended because the page or the service went) never got a pipe, so nothing would ever tell
// it to go: those are asked to end (SIGTERM) when the launcher goes (the connection has ended, or
// the service stops) and killed when they are still there after a short grace. They are held by
// their process handles, so a process id that has been reused never ends another program.
//
// Agent programs are counted while they run, per connection and per user (the connection's
// owner), against the settings MaxAgentProgramsPerConnection and MaxAgentProgramsPerUser: a
// launch beyond either cap starts nothing and fails with kTooManyPrograms. The updater and the
// companion programs are not counted.
//
// One per connection, owned by the connection's agent registry and used only from the
// connection's thread; the per-user counts are shared between connections under a lock.
class UserLauncher {
 public:
  enum class Lifetime {
    kAgentProgram,        // started by a StartAgent: counted, ended with the connection until it connects
    kOutlivesConnection,  // the updater (an installation is never cut short), companion programs
  };
  // How long programs asked to end have before they are killed.
  static constexpr int kEndGraceMs = 2000;
  // The result of a launch refused by a cap (ERROR_NOT_ENOUGH_QUOTA).
  static constexpr int kTooManyPrograms = 1816;

  // `peer`: the owner of the page's end of the connection; none when it could not be found.
  explicit UserLauncher(std::optional<platform::SocketOwner> peer);
  ~UserLauncher();  // EndUnconnectedPrograms
  UserLauncher(const UserLauncher&) = delete;
  UserLauncher& operator=(const UserLauncher&) = delete;

  const std::optional<platform::SocketOwner>& peer() const { return m_peer; }
  // The user every program of this connection is started as (the page's): a pipe made for a
  // program lets this user in before the program starts, so the program never finds it closed.
  std::optional<std::uint32_t> PageUser() const {
    return m_peer ? std::optional<std::uint32_t>(m_peer->uid) : std::nullopt;
  }

  // The connection's user with its session, or none.
  std::optional<platform::UserToken> GetLogonToken() const;

  // Starts `applicationPath` as the user; `commandLine` may be null (no arguments).
  int ExcuteAsUser(const char* applicationPath, const char* commandLine,
                   Lifetime lifetime = Lifetime::kAgentProgram);
  // As ExcuteAsUser, with the first window hidden (no meaning on Linux: started the same way).
  int ExcuteAsUserHidden(const char* applicationPath, const char* commandLine,
                         Lifetime lifetime = Lifetime::kAgentProgram);
  // As ExcuteAsUser; also logs "ExcuteAsUser GetExitCodeProcess ret[%d]code[%d]" (259 while the
  // program runs) and fills `info` (when not null) with the new process's ids.
  int ExcuteAsUserEx(const char* applicationPath, const char* commandLine, ProcessInformation* info,
                     Lifetime lifetime = Lifetime::kAgentProgram);
  // The launch the three operations above share, keeping hold of what was started. Returns 0
  // with `launched` filled, or the result of the failed launch.
  // `hideFirstWindow`: ExcuteAsUserHidden's window state.
  int ExcuteAsUserLaunched(const std::string& applicationPath, const std::string& commandLine,
                           LaunchedProgram& launched, Lifetime lifetime = Lifetime::kAgentProgram,
                           bool hideFirstWindow = false);

  // ExcuteAsUserEx that also hands back the started program (its handle and its user): the same
  // log lines, results and record.
  int ExcuteAsUserEx(const std::string& applicationPath, const std::string& commandLine, ProcessInformation& info,
                     LaunchedProgram& launched, Lifetime lifetime = Lifetime::kAgentProgram);

  // The agent program `launched` has connected to its pipe: it is left to itself from now on.
  void AgentConnected(const LaunchedProgram& launched);

  // Ends the agent programs that never connected and still run: SIGTERM to all, then SIGKILL to
  // those still there after kEndGraceMs; returns when they have ended. Neither the page's hang-up
  // nor the service's stop cuts the grace short.
  void EndUnconnectedPrograms();

  // The agent programs this connection started that still run.
  std::size_t RunningAgentPrograms();

 private:
  int Launch(const char* applicationPath, const char* commandLine, ProcessInformation* info, bool reportExit,
             Lifetime lifetime, bool hideFirstWindow);
  int StartAgentProgram(const platform::UserToken& token, const std::string& applicationPath,
                        const std::string& commandLine, const std::vector<std::string>& environment,
                        bool hideFirstWindow, platform::ProcessHandle& process);
  bool UnderConnectionCap();

  std::optional<platform::SocketOwner> m_peer;
  std::vector<platform::ChildWatch> m_agentPrograms;  // started by this connection, until they end
  std::vector<platform::ProcessHandle> m_unconnected;  // agent programs without their pipe yet
};
