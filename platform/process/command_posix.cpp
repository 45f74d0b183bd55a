/*
 * Spawns a program with its standard output on a pipe, reads that to the end, then reaps the child
 * and reports its status. Standard input is /dev/null and standard error stays the caller's.
 */
#include "platform/process/command.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/process/process.h"

extern char** environ;

namespace platform {
namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;

std::string ReadBounded(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit, or the child would block on a full pipe. At 65535 bytes one
    // more block of 4096 still goes in, and the 69631 are cut to 65536 below.
    if (out.size() < kMaxOutput) out.append(buf, static_cast<std::size_t>(n));  // drain the rest
  }
  if (out.size() > kMaxOutput) out.resize(kMaxOutput);
  return out;
}

int WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ShellExitStatus(status);
}

}  // namespace

std::uint32_t RunCommand(const std::vector<std::string>& argv, CommandResult& result) {
  if (argv.empty()) return kErrorInvalidParameter;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SetLastErrorFromErrno();
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate on standard output survives exec; the pipe's own descriptors are close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  // No search through PATH: argv[0] must itself be the program's path.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return SetLastErrorFromErrno(rc, ErrnoDomain::kFile);
  // Otherwise the read below would never reach end of file.
  writeEnd.reset();
  result.output = ReadBounded(readEnd.get());
  result.exitStatus = WaitStatus(pid);
  // glibc reports a failed exec as exit status 127 of the child.
  if (result.exitStatus == 127 && ::access(args[0], X_OK) != 0) return SetLastErrorFromErrno();
  return 0;
}

// A command the shell cannot find gives the shell's own status 127, not -1.
int RunShellCommand(const std::string& commandLine) {
  CommandResult result;
  if (RunCommand({"/bin/sh", "-c", commandLine}, result) != 0) return -1;
  return result.exitStatus;
}

}  // namespace platform
