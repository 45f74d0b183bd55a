/*
 * Gives fixed answers for the process functions: no process is opened, listed, waited for or
 * started, and nothing here keeps state.
 */
#include "platform/process.h"

namespace platform {
namespace detail {
struct ChildRecord {};
}  // namespace detail

ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;
ProcessHandle ProcessHandle::Open(ProcessId) { return {}; }
WaitResult ProcessHandle::Wait(int) const { return WaitResult::kFailed; }
std::int32_t ProcessHandle::ExitCode() const { return kExitCodeUnknown; }
bool ProcessHandle::Terminate() const { return false; }
void ProcessHandle::Close() {}
bool SnapshotProcesses(std::vector<ProcessEntry>&) { return false; }
std::string ProcessExecutableName(ProcessId) { return {}; }
ProcessId CurrentProcessId() { return 0; }
// Counts every id as protected, which agrees with TerminateProcessNamed refusing each request with
// 5, access denied.
bool IsProtectedProcessId(ProcessId) { return true; }
std::uint32_t TerminateProcessNamed(ProcessId, const std::string&) { return 5; }
std::int32_t ExitCodeFromWaitStatus(int) { return kExitCodeUnknown; }
// The handle argument is left untouched, so a caller must go by the non-zero result.
std::uint32_t LaunchProcess(const UserToken&, const std::string&, const std::string&, const std::vector<std::string>&,
                            ProcessHandle&) {
  return 2;
}

}  // namespace platform
