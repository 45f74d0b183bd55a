// Starting programs as the user in the user's desktop session.
//
// The session is chosen by the browser: the user and session variables come from the first
// running browser process (ascending pid order); only when none runs, or its identity cannot be
// had, is the active console session of seat0 used. The identity is looked up anew for every
// launch and never cached.
//
// A launched program gets argv[0] = the application path and argv[1..] = the command line split
// by the Windows rules (never a shell; build command lines with platform::QuoteWindowsArgument),
// the service's environment overlaid with the user's and the session's variables plus
// QUILLON_PIPE_DIR, standard input/output/error on /dev/null, a session of its own, and no
// descriptor of the service. The launch does not wait for it; the layer reaps it when it ends.
//
// Results of the three launch operations: 0 when the program was started; -1 when no user could
// be had ("ExcuteAsUser() UserToken Fail"); otherwise the error code of the failed step (2: the
// program file is missing; 5: it may not be run; 87: the path is not absolute).
//
// Stateless and thread-safe: called from many client threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/session.h"

// Executable names of the browsers that decide the session, compared in lower case; a name also
// matches without its ".exe" (the Linux builds of the browsers).
inline constexpr const char* kBrowserNames[] = {
    "chrome.exe", "iexplore.exe", "microsoftedge.exe", "opera.exe", "firefox.exe", "whale.exe", "swing.exe",
};

// Whether an executable name (any letter case) names a browser.
bool IsBrowserName(std::string_view exeName);

// The id of the first running browser process, or -1. Logs "ProcName = %s, ProcID = %d".
int FindBrowserProcessId();

// The user of the browser's session, or none.
std::optional<platform::UserToken> GetLogonToken();

// The user of the console session (seat0), or none. Logs "ActiveContoleSessionID : %ld".
std::optional<platform::UserToken> GetConsoleLogonToken();

// What ExcuteAsUserEx hands back. The handles are already closed when the caller gets the record:
// non-zero only tells that a process was created. The ids are the values to use.
struct ProcessInformation {
  std::uintptr_t hProcess = 0;
  std::uintptr_t hThread = 0;
  std::uint32_t dwProcessId = 0;
  std::uint32_t dwThreadId = 0;  // the main thread's id, which on Linux is the process id
};

// Starts `applicationPath` as the user; `commandLine` may be null (no arguments).
int ExcuteAsUser(const char* applicationPath, const char* commandLine);

// As ExcuteAsUser, with the first window hidden (no meaning on Linux: started the same way).
int ExcuteAsUserHidden(const char* applicationPath, const char* commandLine);

// As ExcuteAsUser; also logs "ExcuteAsUser GetExitCodeProcess ret[%d]code[%d]" (259 while the
// program runs) and fills `info` (when not null) with the new process's ids.
int ExcuteAsUserEx(const char* applicationPath, const char* commandLine, ProcessInformation* info);

// The launch that the three operations above share, keeping hold of what was started: the same
// user, environment, log lines and results, and also hands back the new process (to wait for it and read
// its exit code) and the user it runs as (the one user, besides the service's own, whose program
// may connect to the pipe made for it).
struct LaunchedProgram {
  platform::ProcessHandle process;
  std::uint32_t uid = 0;
};

// Returns 0 with `launched` filled, -1 when no user could be had, or the error code of the
// failed start (2: missing program, 5: may not be run, 87: relative path).
int ExcuteAsUserLaunched(const std::string& applicationPath, const std::string& commandLine,
                         LaunchedProgram& launched);

// ExcuteAsUserEx that also hands back the started program (its handle and its user): the same log
// lines, results and record.
int ExcuteAsUserEx(const std::string& applicationPath, const std::string& commandLine, ProcessInformation& info,
                   LaunchedProgram& launched);
