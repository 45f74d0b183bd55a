/*
 * Finds the user behind sudo and runs a function under that user's identity in a forked child, so
 * the parent keeps its own. The child sends the function's int as raw bytes through a pipe, and
 * the parent judges success by whether all of them arrived, not by the exit status.
 */
#include "platform/process/acting_user.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/base/environment.h"

namespace platform {
namespace {

std::optional<uid_t> LookUpUid(const char* name) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd account{};
  passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the buffer is too small for the account's strings. From 16384 bytes, six
  // doublings reach the 1 MiB limit, where the search gives up.
  while ((rc = ::getpwnam_r(name, &account, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  return account.pw_uid;
}

// The order matters: once setuid has given up root, the process may no longer change its groups or
// gid. The first failing step stops the rest.
bool TakeIdentity(const UserToken& user) {
  const std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0 &&
         SetEnvironmentVariable("HOME", user.home.c_str()) && ::setenv("USER", user.userName.c_str(), 1) == 0 &&
         ::setenv("LOGNAME", user.userName.c_str(), 1) == 0;
}

constexpr int kChildFailed = 127;

// The child is a copy of the whole program: nothing may unwind out of here into the caller's
// frames, which belong to the parent's run. A failure ends the child without a result.
[[noreturn]] void RunChild(const UserToken& user, const std::function<int()>& work, int resultFd) noexcept {
  try {
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, so work
    // must flush what it prints itself.
    if (!TakeIdentity(user)) ::_exit(kChildFailed);
    const int result = work();
    const bool sent = WriteAll(resultFd, &result, sizeof result);
    ::_exit(sent ? 0 : kChildFailed);
  } catch (...) {
    ::_exit(kChildFailed);
  }
}

}  // namespace

std::optional<UserToken> FindSudoUser() {
  if (::geteuid() != 0) return std::nullopt;
  const char* name = std::getenv("SUDO_USER");
  if (name == nullptr || *name == '\0') return std::nullopt;
  const std::optional<uid_t> uid = LookUpUid(name);
  if (!uid || *uid == 0) return std::nullopt;
  // CompleteUserToken starts from the uid alone.
  UserToken user;
  user.uid = *uid;
  if (CompleteUserToken(user) != 0) return std::nullopt;
  return user;
}

int RunAsUser(const UserToken& user, const std::function<int()>& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  if (pid == 0) {
    readEnd.reset();
    RunChild(user, work, writeEnd.get());
  }
  // The parent's copy must go before reading: while it is open, a child that dies without a result
  // would never bring end of file.
  writeEnd.reset();
  int result = 0;
  std::size_t got = 0;
  while (got < sizeof result) {
    const ssize_t n = ::read(readEnd.get(), reinterpret_cast<char*>(&result) + got, sizeof result - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  int status = 0;
  // Reaps the child, so no zombie stays; its status is not looked at.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Covers each way the child can fail, a refused identity as well as an exception or a crash in
  // work.
  if (got != sizeof result) {
    SetLastError(kErrorAccessDenied);
    return -1;
  }
  return result;
}

}  // namespace platform
