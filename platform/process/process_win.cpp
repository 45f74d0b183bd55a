#include "platform/process/process.h"

#include <windows.h>

#include "platform/base/error.h"

// Starting and ending agent programs in the user's session is not built for Windows yet: every
// launch fails cleanly with 120 (not implemented), which the callers log and report as they do
// any failed launch; lookups find no process.
namespace platform {

namespace detail {
struct ChildRecord {};
}  // namespace detail

ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;

ProcessHandle ProcessHandle::Open(ProcessId /*pid*/) {
  SetLastError(kErrorInvalidParameter);
  return ProcessHandle();
}

WaitResult ProcessHandle::Wait(int /*timeoutMs*/) const {
  SetLastError(kErrorInvalidHandle);
  return WaitResult::kFailed;
}

std::int32_t ProcessHandle::ExitCode() const { return kExitCodeUnknown; }

bool ProcessHandle::Terminate() const {
  SetLastError(kErrorInvalidHandle);
  return false;
}

bool ProcessHandle::RequestEnd() const { return Terminate(); }

ProcessHandle ProcessHandle::Duplicate() const { return ProcessHandle(); }

// No child is ever started, so there is none to watch.
ChildWatch ProcessHandle::Watch() const { return ChildWatch(); }

bool ChildWatch::Running() const { return false; }

void ProcessHandle::Close() {
  m_pidfd.reset();
  m_child.reset();
  m_pid = 0;
}

bool ProcessHandle::SendSignal(int /*sig*/) const { return false; }

bool SnapshotProcesses(std::vector<ProcessEntry>& out) {
  out.clear();
  return true;
}

std::string ProcessExecutableName(ProcessId /*pid*/) { return {}; }

std::optional<ProcessId> FindSocketHolder(std::uint64_t /*socketInode*/, std::uint32_t /*uid*/) {
  return std::nullopt;
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

bool IsProtectedProcessId(ProcessId pid) { return pid <= 4 || pid == CurrentProcessId(); }

std::uint32_t TerminateProcessNamed(ProcessId /*pid*/, const std::string& /*expectedName*/) { return 1; }

std::uint32_t TerminateUserProcessNamed(ProcessId /*pid*/, const std::string& /*expectedName*/,
                                        std::uint32_t /*ownerUid*/) {
  return 1;
}

std::int32_t ExitCodeFromWaitStatus(int status) { return status; }

int ShellExitStatus(int status) { return status; }

std::uint32_t LaunchProcess(const UserToken& /*token*/, const std::string& /*application*/,
                            const std::string& /*commandLine*/, const std::vector<std::string>& /*environment*/,
                            ProcessHandle& /*process*/) {
  SetLastError(kErrorCallNotImplemented);
  return kErrorCallNotImplemented;
}

}  // namespace platform
