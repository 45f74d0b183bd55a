// Desktop sessions and their users. A "user token" is the identity a program is started with:
// the user's uid, gid and supplementary groups, the account's name, home and shell, and the
// variables of the user's desktop session (display, bus, runtime folder, language) taken from a
// process that runs in it. It is a plain value: nothing to close. On Windows the user is the
// number the backend gives the user's SID, and the session is the system's numbered session,
// whose own user's token the program is started with.
//
// Thread-safe: no function keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The session variables a program of the desktop needs, in the order they are applied.
inline constexpr const char* kSessionVariables[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "LANG",
};

struct UserToken {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;              // primary group
  std::vector<std::uint32_t> groups;  // supplementary groups
  std::string userName;
  std::string home;
  std::string shell;
  // Session variables (names from kSessionVariables) with their values; a variable the session
  // does not have is absent.
  std::vector<std::pair<std::string, std::string>> sessionEnvironment;
  // The system's number of the desktop session the program starts in, where sessions are
  // numbered and a program is started into one (Windows); -1 where a session is its variables.
  long sessionId = -1;
};

// The real uid of a running process. Returns 0, or the error code (2: no such process).
std::uint32_t ReadProcessUser(std::int32_t pid, std::uint32_t& uid);

// Read beside the session variables: the home the user's session runs with, which may differ
// from the account's (a browser started with a profile of its own).
inline constexpr const char* kSessionHomeVariable = "HOME";

// The session variables (and HOME) of a running process, read from its environment. Returns 0,
// or the error code (5: not allowed to read it).
std::uint32_t ReadSessionEnvironment(std::int32_t pid, std::vector<std::pair<std::string, std::string>>& vars);

// The number of the desktop session a running process belongs to (see UserToken::sessionId; -1
// where the system numbers none). Returns 0, or the error code (87: no such process).
std::uint32_t ReadProcessSessionId(std::int32_t pid, long& sessionId);

// Fills the account part of `token` (name, home, shell, primary gid, groups) for token.uid, as a
// login of that user would have them, and checks that
// the service may start programs as that user (it is the service's own user, or the service may
// change its identity). Returns 0, 1008 when the uid has no account, or 1314 when the service
// lacks the right to act as that user.
std::uint32_t CompleteUserToken(UserToken& token);

// The console session: the active session of seat0 as systemd-logind knows it. Returns false
// when there is none (no logind, nobody at the seat); else its numeric id (the number in it, -1 when
// it has none), its user, and the session variables logind can tell (DISPLAY, and the runtime folder
// and bus of the user when they exist).
struct ConsoleSession {
  long id = -1;
  std::uint32_t uid = 0;
  std::vector<std::pair<std::string, std::string>> sessionEnvironment;
};
bool GetActiveConsoleSession(ConsoleSession& session);

// CreateEnvironmentBlock: the service's own environment overlaid with the user's HOME, USER,
// LOGNAME and SHELL, the session variables of the token (those the session lacks are removed),
// and QUILLON_PIPE_DIR from the settings. The service's control variables (NOTIFY_SOCKET,
// QUILLON_SERVICE) are not passed on. On Windows it is the system's block for the session's
// user, inheriting the service's environment, as UTF-8 entries; empty when it cannot be made
// (last error set).
std::vector<std::string> CreateEnvironmentBlock(const UserToken& token);

// The overlay behind CreateEnvironmentBlock, on a given base environment ("NAME=value").
std::vector<std::string> BuildUserEnvironment(const std::vector<std::string>& base, const UserToken& token,
                                              const std::string& pipeDir);

}  // namespace platform
