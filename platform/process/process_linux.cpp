#include "platform/process/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/sync/cancel.h"
#include "platform/text/command_line.h"
#include "platform/base/error.h"
#include "platform/sync/event.h"

namespace platform {
namespace detail {

// The fate of one child we started. Its fields are guarded by the reaper's lock.
struct ChildRecord {
  ProcessId pid = 0;
  bool reaped = false;
  std::int32_t exitCode = kStillActive;
};

}  // namespace detail

namespace {

using detail::ChildRecord;

// Direct system calls: the C library's header for these lacks C linkage in this release.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// How long ExitCode waits for the reaper once the process is known to have ended.
constexpr auto kReapGrace = std::chrono::seconds(5);
constexpr int kWakeFallbackMs = 100;

// Waits for the children this layer started, and only for them (other parts of the service
// wait for their own), so none stays a zombie. One thread for the life of the process; it is the
// only one that reaps them or closes their descriptors in its poll set.
class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper reaper;
    return reaper;
  }

  ~Reaper() {
    {
      std::lock_guard lock(m_lock);
      m_stop = true;
    }
    m_wake.Set();
    if (m_thread.joinable()) m_thread.join();
  }

  std::shared_ptr<ChildRecord> Add(ProcessId pid, UniqueFd pidfd) {
    auto record = std::make_shared<ChildRecord>();
    record->pid = pid;
    {
      std::lock_guard lock(m_lock);
      m_live[pid] = Entry{record, std::move(pidfd)};
      if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    }
    m_wake.Set();
    return record;
  }

  std::mutex& lock() { return m_lock; }

  // The record of a child that has not been reaped yet; its pid cannot have been reused. Call
  // with the lock held.
  std::shared_ptr<ChildRecord> FindLiveLocked(ProcessId pid) {
    const auto it = m_live.find(pid);
    return it == m_live.end() ? nullptr : it->second.record;
  }

  // Waits a short while for the reaper to take the exit code of a child that has ended.
  std::int32_t AwaitExitCode(const std::shared_ptr<ChildRecord>& record) {
    std::unique_lock lock(m_lock);
    m_reaped.wait_for(lock, kReapGrace, [&] { return record->reaped; });
    return record->reaped ? record->exitCode : kExitCodeUnknown;
  }

  bool IsReaped(const ChildRecord& record) {
    std::lock_guard lock(m_lock);
    return record.reaped;
  }

  std::int32_t ExitCodeIfReaped(const ChildRecord& record) {
    std::lock_guard lock(m_lock);
    return record.reaped ? record.exitCode : kStillActive;
  }

 private:
  struct Entry {
    std::shared_ptr<ChildRecord> record;
    UniqueFd pidfd;
  };

  Reaper() = default;

  void Run() {
    std::vector<pollfd> fds;
    std::vector<ProcessId> pids;
    for (;;) {
      fds.assign(1, pollfd{m_wake.handle(), POLLIN, 0});
      pids.assign(1, 0);
      {
        std::lock_guard lock(m_lock);
        if (m_stop) return;
        for (const auto& [pid, entry] : m_live) {
          fds.push_back({entry.pidfd.get(), POLLIN, 0});
          pids.push_back(pid);
        }
      }
      // Without a wake event (no descriptor was left for it) new children are picked up by polling.
      if (::poll(fds.data(), fds.size(), m_wake.valid() ? -1 : kWakeFallbackMs) < 0) continue;
      if (fds[0].revents & POLLIN) m_wake.Reset();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) Reap(pids[i]);
      }
    }
  }

  void Reap(ProcessId pid) {
    std::lock_guard lock(m_lock);
    const auto it = m_live.find(pid);
    if (it == m_live.end()) return;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return;  // not ended yet; the next poll tells
    it->second.record->exitCode = r == pid ? ExitCodeFromWaitStatus(status) : kExitCodeUnknown;
    it->second.record->reaped = true;
    m_live.erase(it);
    m_reaped.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_reaped;
  std::map<ProcessId, Entry> m_live;
  Event m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

// Whether the process behind a pidfd has ended (its pidfd is readable then).
bool HasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return (p.revents & (POLLIN | POLLHUP)) != 0;
}

// A missing or unreadable file reads as none.
bool ReadSmallFile(const std::string& path, std::string& out, std::size_t limit) {
  return ReadFileBounded(path, out, limit) == 0;
}

std::string LastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExeLinkName(ProcessId pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";  // the file was replaced while it runs
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return LastComponent(path);
}

std::string Argv0Name(ProcessId pid) {
  std::string cmdline;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline, 4096)) return {};
  return LastComponent(cmdline.substr(0, cmdline.find('\0')));
}

std::string CommName(ProcessId pid) {
  std::string comm;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/comm", comm, 64)) return {};
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// An ended process that its parent has not yet reaped still has a /proc entry; it does not run.
bool HasTerminated(ProcessId pid) {
  std::string stat;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", stat, 1024)) return true;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

bool ParsePid(const char* text, ProcessId& pid) {
  if (*text < '1' || *text > '9') return false;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > INT32_MAX) return false;
  pid = static_cast<ProcessId>(value);
  return true;
}

// A descriptor moved to 3 or above, so that it cannot collide with the standard ones that a
// child sets up.
UniqueFd AboveStandardFds(UniqueFd fd) {
  if (!fd || fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  return moved;
}

// Everything the child needs between fork and exec, prepared beforehand: after fork only
// async-signal-safe calls are made (the service has many threads).
struct ChildPlan {
  const char* path = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  int devNull = -1;
  int errorPipe = -1;  // write end; close-on-exec, so a successful exec closes it
  int openMax = 1024;
};

void CloseAllBut(int keep, int openMax) {
  const unsigned first = STDERR_FILENO + 1;
  const unsigned kept = static_cast<unsigned>(keep);
  if ((kept == first || ::close_range(first, kept - 1, 0) == 0) && ::close_range(kept + 1, ~0U, 0) == 0) return;
  for (int fd = STDERR_FILENO + 1; fd < openMax; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

[[noreturn]] void FailChild(const ChildPlan& plan) {
  const int err = errno;
  [[maybe_unused]] ssize_t n = ::write(plan.errorPipe, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // some refuse: fine
  ::setsid();
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::dup2(plan.devNull, fd) < 0) FailChild(plan);
  }
  CloseAllBut(plan.errorPipe, plan.openMax);
  if (plan.switchUser) {
    // Raw system calls: the C library's wrappers would coordinate with threads the child has not.
    if (::syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0) FailChild(plan);
    if (::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) FailChild(plan);
    if (::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) FailChild(plan);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv.data(), plan.envp.data());
  FailChild(plan);
}

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads what the child reported before exec: 0 when exec succeeded, else its errno.
int ReadChildError(int readEnd) {
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(readEnd, &err, sizeof err);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
  }
}

void ReapNow(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

ProcessHandle ProcessHandle::Open(ProcessId pid) {
  ProcessHandle handle;
  if (pid <= 0) {
    SetLastError(kErrorInvalidParameter);
    return handle;
  }
  Reaper& reaper = Reaper::Instance();
  // Under the reaper's lock a child of ours cannot be reaped, so its pid still names it.
  std::lock_guard lock(reaper.lock());
  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    SetLastErrorFromErrno();
    return handle;
  }
  handle.m_pidfd = std::move(pidfd);
  handle.m_pid = pid;
  handle.m_child = reaper.FindLiveLocked(pid);
  return handle;
}

WaitResult ProcessHandle::Wait(int timeoutMs) const {
  if (!valid()) {
    SetLastError(kErrorInvalidHandle);
    return WaitResult::kFailed;
  }
  const WaitStatus status = WaitReady(m_pidfd.get(), WaitFor::kReadable, Deadline(timeoutMs));
  if (status == WaitStatus::kReady) return WaitResult::kEnded;
  WaitStatusCode(status);  // the last error: 258, 995 or errno's
  switch (status) {
    case WaitStatus::kTimedOut: return WaitResult::kTimedOut;
    case WaitStatus::kCancelled: return WaitResult::kCancelled;
    default: return WaitResult::kFailed;
  }
}

std::int32_t ProcessHandle::ExitCode() const {
  if (!valid()) {
    SetLastError(kErrorInvalidHandle);
    return kExitCodeUnknown;
  }
  if (m_child) {
    const std::int32_t code = Reaper::Instance().ExitCodeIfReaped(*m_child);
    if (code != kStillActive || !HasEnded(m_pidfd.get())) return code;
    return Reaper::Instance().AwaitExitCode(m_child);
  }
  return HasEnded(m_pidfd.get()) ? kExitCodeUnknown : kStillActive;
}

bool ProcessHandle::SendSignal(int sig) const {
  if (!valid()) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (IsProtectedProcessId(m_pid)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (PidfdSendSignal(m_pidfd.get(), sig) != 0) {
    if (errno == ESRCH) return true;  // it has ended already
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool ProcessHandle::Terminate() const { return SendSignal(SIGKILL); }

bool ProcessHandle::RequestEnd() const { return SendSignal(SIGTERM); }

ProcessHandle ProcessHandle::Duplicate() const {
  ProcessHandle copy;
  if (!valid()) {
    SetLastError(kErrorInvalidHandle);
    return copy;
  }
  copy.m_pidfd.reset(::fcntl(m_pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.m_pidfd) {
    SetLastErrorFromErrno();
    return copy;
  }
  copy.m_pid = m_pid;
  copy.m_child = m_child;
  return copy;
}

ChildWatch ProcessHandle::Watch() const {
  ChildWatch watch;
  watch.m_record = m_child;
  return watch;
}

bool ChildWatch::Running() const { return m_record && !Reaper::Instance().IsReaped(*m_record); }

void ProcessHandle::Close() {
  m_pidfd.reset();
  m_child.reset();
  m_pid = 0;
}

bool SnapshotProcesses(std::vector<ProcessEntry>& out) {
  out.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) {
    SetLastErrorFromErrno();
    return false;
  }
  std::vector<ProcessId> pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    ProcessId pid = 0;
    if (ParsePid(entry->d_name, pid)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  for (const ProcessId pid : pids) {
    std::string name = ProcessExecutableName(pid);
    if (!name.empty()) out.push_back({pid, std::move(name)});  // empty: it has ended meanwhile
  }
  return true;
}

std::string ProcessExecutableName(ProcessId pid) {
  if (pid <= 0 || HasTerminated(pid)) return {};
  std::string name = ExeLinkName(pid);
  if (name.empty()) name = Argv0Name(pid);
  if (name.empty()) name = CommName(pid);
  return name;
}

namespace {

bool HoldsSocket(ProcessId pid, const std::string& link) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fdDir.c_str()), ::closedir);
  if (!dir) return false;
  char target[64];
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) == link.size() && link.compare(0, link.size(), target, n) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<ProcessId> FindSocketHolder(std::uint64_t socketInode, std::uint32_t uid) {
  if (socketInode == 0) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<ProcessId> pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    ProcessId pid = 0;
    if (ParsePid(entry->d_name, pid)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  const std::string link = "socket:[" + std::to_string(socketInode) + "]";
  for (const ProcessId pid : pids) {
    std::uint32_t owner = 0;
    if (ReadProcessUser(pid, owner) != 0 || owner != uid) continue;
    if (HoldsSocket(pid, link)) return pid;
  }
  return std::nullopt;
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::getpid()); }

bool IsProtectedProcessId(ProcessId pid) { return pid <= 1 || pid == CurrentProcessId(); }

std::uint32_t TerminateProcessNamed(ProcessId pid, const std::string& expectedName) {
  if (pid <= 0) return kErrorNotFound;
  if (IsProtectedProcessId(pid)) return kErrorAccessDenied;
  // Opened first, checked second: if the id has been reused after the open, the signal goes to
  // the ended process and nothing happens.
  const ProcessHandle process = ProcessHandle::Open(pid);
  if (!process.valid()) return kErrorNotFound;
  if (ProcessExecutableName(pid) != expectedName) return kErrorNotFound;
  return process.Terminate() ? kErrorSuccess : GetLastError();
}

std::uint32_t TerminateUserProcessNamed(ProcessId pid, const std::string& expectedName, std::uint32_t ownerUid) {
  if (pid <= 0) return kErrorNotFound;
  if (IsProtectedProcessId(pid)) return kErrorAccessDenied;
  const ProcessHandle process = ProcessHandle::Open(pid);
  if (!process.valid()) return kErrorNotFound;
  std::uint32_t uid = 0;
  if (ProcessExecutableName(pid) != expectedName || ReadProcessUser(pid, uid) != 0 || uid != ownerUid) {
    return kErrorNotFound;
  }
  return process.Terminate() ? kErrorSuccess : GetLastError();
}

int ShellExitStatus(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::int32_t ExitCodeFromWaitStatus(int status) {
  if (!WIFEXITED(status)) return WIFSIGNALED(status) ? ShellExitStatus(status) : kExitCodeUnknown;
  const int code = ShellExitStatus(status);
  switch (code) {
    case 0x11:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x16:
      return code << 8;  // the updater's codes, which a Linux status cannot carry whole
    default:
      return code;
  }
}

namespace {

// The plan points into `args` and `environment`, which must outlive it.
ChildPlan PlanChild(const UserToken& token, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment) {
  ChildPlan plan;
  plan.path = args.front().c_str();
  plan.argv = CStrings(args);
  plan.envp = CStrings(environment);
  plan.switchUser = token.uid != ::geteuid();
  plan.uid = token.uid;
  plan.gid = token.gid;
  plan.groups.assign(token.groups.begin(), token.groups.end());
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  plan.openMax = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
  return plan;
}

}  // namespace

std::uint32_t LaunchProcess(const UserToken& token, const std::string& application, const std::string& commandLine,
                            const std::vector<std::string>& environment, ProcessHandle& process,
                            bool /*hideFirstWindow*/) {
  process.Close();
  if (application.empty() || application.front() != '/') {
    SetLastError(kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  std::vector<std::string> args = SplitWindowsCommandLine(commandLine);
  args.insert(args.begin(), application);
  ChildPlan plan = PlanChild(token, args, environment);

  const UniqueFd devNull = AboveStandardFds(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  int pipeFds[2];
  if (!devNull || ::pipe2(pipeFds, O_CLOEXEC) != 0) return SetLastErrorFromErrno();
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd = AboveStandardFds(UniqueFd(pipeFds[1]));
  if (!writeEnd) return SetLastErrorFromErrno();
  plan.devNull = devNull.get();
  plan.errorPipe = writeEnd.get();

  const pid_t pid = ::fork();
  if (pid < 0) return SetLastErrorFromErrno();
  if (pid == 0) RunChild(plan);
  writeEnd.reset();

  if (const int err = ReadChildError(readEnd.get()); err != 0) {
    ReapNow(pid);
    return SetLastErrorFromErrno(err, ErrnoDomain::kFile);
  }
  UniqueFd pidfd(PidfdOpen(pid));
  UniqueFd handleFd(pidfd ? ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (!handleFd) {
    const std::uint32_t code = SetLastErrorFromErrno();
    ::kill(pid, SIGKILL);  // a child we could not watch would never be reaped
    ReapNow(pid);
    return code;
  }
  process.m_child = Reaper::Instance().Add(pid, std::move(pidfd));
  process.m_pidfd = std::move(handleFd);
  process.m_pid = pid;
  return kErrorSuccess;
}

}  // namespace platform
