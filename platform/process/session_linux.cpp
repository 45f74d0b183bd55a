/*
 * Works out whose desktop session a program should run in, and the identity and variables to start
 * it with, from /proc, the account database and logind. The uid and session variables come either
 * from a running process (ReadProcessUser, ReadSessionEnvironment) or from the seat's active
 * session (GetActiveConsoleSession). Once they are in a UserToken, CompleteUserToken looks up the
 * account by token.uid, so the uid must be set first, and CreateEnvironmentBlock turns the
 * finished token into "NAME=value" entries.
 */
#include "platform/process/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <string_view>
#include <systemd/sd-login.h>
#include <unistd.h>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/base/os_config.h"

// This process's own variables, ended by a null pointer. The local string of the same name in
// ReadSessionEnvironment hides it there.
extern char** environ;

namespace platform {
namespace {

// A process's environment is at most what the kernel lets exec pass; this bound only keeps a
// huge one from costing much (session variables sit near its start).
constexpr std::size_t kMaxEnvironmentBytes = 256 * 1024;
// Limits how far CompleteUserToken grows its list when getgrouplist asks for more room.
constexpr int kMaxGroups = 65536;

std::string ProcPath(std::int32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// An empty value counts as absent, so the variable gets no entry at all.
void AddIfPresent(std::vector<std::pair<std::string, std::string>>& vars, const char* name, std::string value) {
  if (!value.empty()) vars.emplace_back(name, std::move(value));
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// libsystemd hands out malloc'ed strings, which must be released with free, not delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

// logind's session ids are numbers, or a letter and a number ("c1") for sessions without an
// audit id; the number is what the log shows.
long NumericSessionId(const char* id) {
  while (*id != '\0' && (*id < '0' || *id > '9')) ++id;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long value = std::strtol(id, &end, 10);
  // The digits must run to the end of the id: "c1" gives 1 and "12" gives 12, while "c", "3x" and
  // a number too large for long give -1.
  return (end == id || *end != '\0' || errno != 0) ? -1 : value;
}

}  // namespace

std::uint32_t ReadProcessUser(std::int32_t pid, std::uint32_t& uid) {
  if (pid <= 0) return SetLastErrorFromErrno(ENOENT, ErrnoDomain::kFile);
  std::string status;
  if (const std::uint32_t err = ReadFileBounded(ProcPath(pid, "status"), status, 16 * 1024)) {
    SetLastError(err);
    return err;
  }
  // The newline ties the match to the start of a line. Adding 5 steps over "\nUid:", and strtoul
  // skips the tab. The line lists the real, effective, saved and filesystem uids, so the first
  // number is the real one.
  const auto at = status.find("\nUid:");
  if (at == std::string::npos) return SetLastErrorFromErrno(ENOENT, ErrnoDomain::kFile);
  char* end = nullptr;
  const unsigned long value = std::strtoul(status.c_str() + at + 5, &end, 10);
  if (end == status.c_str() + at + 5) return SetLastErrorFromErrno(EINVAL, ErrnoDomain::kFile);
  uid = static_cast<std::uint32_t>(value);
  return kErrorSuccess;
}

std::uint32_t ReadSessionEnvironment(std::int32_t pid, std::vector<std::pair<std::string, std::string>>& vars) {
  vars.clear();
  std::string environ;
  if (const std::uint32_t err = ReadFileBounded(ProcPath(pid, "environ"), environ, kMaxEnvironmentBytes)) {
    SetLastError(err);
    return err;
  }
  // Scans from the start for each name, so the results follow the order of kSessionVariables, with
  // HOME last, whatever order the process has them in.
  const auto readOne = [&](const char* name) {
    const std::string_view wanted(name);
    std::size_t pos = 0;
    while (pos < environ.size()) {
      // An entry without a closing NUL runs to the end of the text; pos then passes the size and
      // the loop ends.
      const std::size_t end = std::min(environ.find('\0', pos), environ.size());
      const std::string_view entry(environ.data() + pos, end - pos);
      // The '=' test rejects longer names: for LANG, "LANGUAGE=en" has 'U' at index 4. "LANG="
      // does match and is stored with an empty value.
      if (entry.size() > wanted.size() && entry.starts_with(wanted) && entry[wanted.size()] == '=') {
        vars.emplace_back(name, std::string(entry.substr(wanted.size() + 1)));
        return;  // the first one counts, as getenv reads it
      }
      pos = end + 1;
    }
  };
  for (const char* name : kSessionVariables) readOne(name);
  readOne(kSessionHomeVariable);
  return kErrorSuccess;
}

// A Linux session is the variables a program gets, not a number it is started into.
std::uint32_t ReadProcessSessionId(std::int32_t /*pid*/, long& sessionId) {
  sessionId = -1;
  return kErrorSuccess;
}

std::uint32_t CompleteUserToken(UserToken& token) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size. From 16384 the loop below doubles the buffer
  // at most six times, to 1 MiB.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd account{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(token.uid, &account, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // An unknown uid gives rc 0 with found null, so both are tested. The token is still unchanged
  // here and at the next check.
  if (rc != 0 || found == nullptr) {
    SetLastError(kErrorNoToken);
    return kErrorNoToken;
  }
  if (token.uid != ::geteuid() && ::geteuid() != 0) {
    SetLastError(kErrorPrivilegeNotHeld);
    return kErrorPrivilegeNotHeld;
  }
  // The account's strings point into buffer, so they are copied while it is alive.
  token.userName = account.pw_name;
  token.home = account.pw_dir;
  token.shell = account.pw_shell;
  token.gid = account.pw_gid;

  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  // If the list is too short, getgrouplist returns -1 and puts the needed size in count: for 40
  // groups, the second call gets 40 slots. If that fails too, the list ends up empty.
  if (::getgrouplist(account.pw_name, account.pw_gid, groups.data(), &count) < 0 && count > 0 && count <= kMaxGroups) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(account.pw_name, account.pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(std::clamp<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), 0, groups.size()));
  token.groups.assign(groups.begin(), groups.end());
  return kErrorSuccess;
}

bool GetActiveConsoleSession(ConsoleSession& session) {
  char* rawId = nullptr;
  uid_t uid = 0;
  if (::sd_seat_get_active("seat0", &rawId, &uid) < 0 || rawId == nullptr) return false;
  // Takes ownership at once, so the id is freed on every return below.
  const MallocText id(rawId);
  session.id = NumericSessionId(id.get());
  session.uid = uid;
  session.sessionEnvironment.clear();

  char* rawDisplay = nullptr;
  // A session without an X display is still a valid result; DISPLAY is then left out.
  if (::sd_session_get_display(id.get(), &rawDisplay) >= 0 && rawDisplay != nullptr) {
    const MallocText display(rawDisplay);
    AddIfPresent(session.sessionEnvironment, "DISPLAY", display.get());
  }
  const std::string runtimeDir = "/run/user/" + std::to_string(uid);
  if (Exists(runtimeDir)) AddIfPresent(session.sessionEnvironment, "XDG_RUNTIME_DIR", runtimeDir);
  if (Exists(runtimeDir + "/bus")) {
    AddIfPresent(session.sessionEnvironment, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtimeDir + "/bus");
  }
  return true;
}

std::vector<std::string> CreateEnvironmentBlock(const UserToken& token) {
  std::vector<std::string> base;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) base.emplace_back(*entry);
  return BuildUserEnvironment(base, token, GetOsConfig()->pipeDir);
}

}  // namespace platform
