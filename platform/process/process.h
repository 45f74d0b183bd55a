// Processes: a move-only process handle (a pidfd), a snapshot of the running processes, ending a
// process, and starting a program as a user.
//
// Every child the layer starts is reaped by the layer itself (a reaper thread waits for the
// children it started, and only for those), so no zombie stays behind and the exit code of a
// child can be read through any handle opened on it while it ran. The exit code of a process
// that is not our child cannot be known and reads as -1.
//
// Exit codes read as on Windows where that matters: a Linux status has only 8 bits, so an updater
// reports the codes 0x1100, 0x1300, 0x1400, 0x1500 and 0x1600 as the statuses 0x11, 0x13, 0x14,
// 0x15 and 0x16, which are read back shifted left by eight bits. A process ended by a signal
// reads as 128 plus the signal number; a running one as 259 (still active). On Windows a
// process's exit code is whole and known for any process a handle is open on: it reads as it is.
//
// Thread-safe: every function may be called from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/fd.h"
#include "platform/process/session.h"

namespace platform {

using ProcessId = std::int32_t;

inline constexpr std::int32_t kStillActive = 259;
inline constexpr std::int32_t kExitCodeUnknown = -1;

namespace detail {
struct ChildRecord;
}

// Whether a child this layer started still runs, known from the reaper without a descriptor of
// its own: whoever counts many running programs holds no descriptor for any of them.
class ChildWatch {
 public:
  ChildWatch() = default;
  // True until the child has ended and been reaped; false for an empty watch.
  bool Running() const;
  bool empty() const { return !m_record; }

 private:
  friend class ProcessHandle;
  std::shared_ptr<detail::ChildRecord> m_record;
};

enum class WaitResult {
  kEnded,      // the process has ended
  kTimedOut,   // still running when the time was up
  kCancelled,  // the thread's CancelWatch fired (page gone, service stopping)
  kFailed,     // the handle is not valid or the wait failed (last error set)
};

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&&) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) noexcept;
  ~ProcessHandle();

  // Opens the running process `pid` (OpenProcess). Invalid when it does not run or cannot be
  // opened; the last error says why (87 for a pid that does not run).
  static ProcessHandle Open(ProcessId pid);

  bool valid() const { return static_cast<bool>(m_pidfd); }
  ProcessId pid() const { return m_pid; }

  // Waits until the process ends, up to timeoutMs (-1: no limit). The wait also ends when the
  // calling thread's CancelWatch fires (platform/cancel.h). Works for any process, child or not.
  WaitResult Wait(int timeoutMs) const;

  // GetExitCodeProcess: 259 while the process runs; its exit code once it has ended when it is
  // a child of ours (mapped as described above); -1 when it cannot be known.
  std::int32_t ExitCode() const;

  // Ends the process with SIGKILL. Refuses (false, last error 5) pid 1 and the service itself.
  bool Terminate() const;

  // Asks the process to end (SIGTERM), which it may handle to end in order. The same refusals
  // as Terminate; true also when it has ended already.
  bool RequestEnd() const;

  // A second handle on the same process (its own descriptor, the same exit code). Invalid when
  // this one is, or when no descriptor is left (last error set).
  ProcessHandle Duplicate() const;

  // A watch on the child behind this handle; empty when the process is not a child we started.
  ChildWatch Watch() const;

  void Close();

 private:
  friend std::uint32_t LaunchProcess(const UserToken& token, const std::string& application,
                                     const std::string& commandLine, const std::vector<std::string>& environment,
                                     ProcessHandle& process, bool hideFirstWindow);

  bool SendSignal(int sig) const;

  UniqueFd m_pidfd;
  ProcessId m_pid = 0;
  std::shared_ptr<detail::ChildRecord> m_child;  // set when the process is a child we started
};

// One running process as a snapshot shows it.
struct ProcessEntry {
  ProcessId pid = 0;
  std::string exeName;  // the executable's file name alone, in the case the system reports
};

// All running processes in the system's order (ascending pid on Linux, the Toolhelp snapshot's
// on Windows; pid 0 never appears). Returns false when the process list cannot be read.
bool SnapshotProcesses(std::vector<ProcessEntry>& out);

// The executable name of one process: the last component of its executable's path, else of its
// argv[0], else its command name. Empty when the process does not run (or pid <= 0); an ended
// process that its parent has not reaped yet does not run. Snapshots leave such processes out.
std::string ProcessExecutableName(ProcessId pid);

// The first process (lowest pid) whose real user is `uid` and that holds the socket with inode
// `socketInode` (one of its descriptors links to "socket:[inode]"), or nullopt. Processes whose
// descriptors cannot be read are passed over.
std::optional<ProcessId> FindSocketHolder(std::uint64_t socketInode, std::uint32_t uid);

// This process's own id.
ProcessId CurrentProcessId();

// Whether the layer refuses to end `pid`: 0 and below, 1, and the service itself.
bool IsProtectedProcessId(ProcessId pid);

// Ends `pid` with SIGKILL, but only while its executable name is `expectedName` (an id that
// has been reused by another program is never ended). Returns 0 when the signal was sent;
// 87 when no process with that id runs or it bears another name; 5 for a protected id or a
// refused signal.
std::uint32_t TerminateProcessNamed(ProcessId pid, const std::string& expectedName);

// As TerminateProcessNamed, and only while the process runs as the user `ownerUid` (its real
// uid): a process of another user counts as a process of another name.
std::uint32_t TerminateUserProcessNamed(ProcessId pid, const std::string& expectedName, std::uint32_t ownerUid);

// Maps a waitpid() status to the exit code the system reports (see above).
std::int32_t ExitCodeFromWaitStatus(int status);

// A waitpid() status as a shell reads it: the exit code, or 128 + the signal that ended the
// process; -1 for any other status. ExitCodeFromWaitStatus builds on it; commands that are no
// updater (the service manager's) read their status with it.
int ShellExitStatus(int status);

// Starts `application` (an absolute path, executed directly, never through a shell) as the user
// of `token`, with argv[0] = `application` and argv[1..] split from `commandLine` by the Windows
// rules (platform/command_line.h), the environment `environment` ("NAME=value" entries), standard
// input, output and error on /dev/null, a new session, default signal handling, and no descriptor
// of the service. The user's groups, gid and uid are taken on only when the user differs from
// the service's own. Returns 0 and sets `process`, or the error code: 2 for a missing program, 5
// when it may not be run, 87 for a relative path.
// On Windows the program starts with the token of the user logged on in token.sessionId (only
// while that user is token.uid: else 1008) on the desktop "winsta0\\default", `environment` as its
// (UTF-8) block, and `commandLine` as its whole command line, with nothing put in front of it;
// `hideFirstWindow` starts it with its first window hidden (a Linux program has no such window).
std::uint32_t LaunchProcess(const UserToken& token, const std::string& application, const std::string& commandLine,
                            const std::vector<std::string>& environment, ProcessHandle& process,
                            bool hideFirstWindow = false);

}  // namespace platform
