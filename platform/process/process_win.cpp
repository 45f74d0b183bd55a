#include "platform/process/process.h"

#include "platform/win/native_win.h"

#include <tlhelp32.h>

#include <cctype>
#include <climits>
#include <memory>

#include "platform/base/error.h"
#include "platform/sync/cancel.h"
#include "platform/win/session_token.h"
#include "platform/win/user_sid.h"
#include "platform/win/wide_text.h"

// Processes through the system's own means: Toolhelp snapshots, process handles (which keep a
// process's exit code for as long as one is open, so no reaper is needed), and programs started
// as the session's user with CreateProcessAsUser on the interactive desktop.
namespace platform {

namespace detail {
// A child we started: the handle keeps its id from being reused while anyone watches it.
struct ChildRecord {
  UniqueFd process;
};
}  // namespace detail

namespace {

using win::UniqueHandle;

std::uint32_t Fail(std::uint32_t code) {
  SetLastError(code);
  return code;
}

using win::LastErrorOr;

// What the layer needs of a process it opens: waiting, its exit code, and ending it.
constexpr DWORD kOpenAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;
// A process the service may watch but not end (another account's) is still opened to be watched.
constexpr DWORD kWatchAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

bool HasEnded(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// Walks a Toolhelp snapshot of the processes, in the snapshot's order, past the idle process (id
// 0). `visit` returns false to stop. False when the snapshot cannot be taken.
template <typename Visit>
bool WalkSnapshot(Visit&& visit) {
  const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    LastErrorOr(kErrorGenFailure);
    return false;
  }
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32First(snapshot.get(), &entry); more; more = ::Process32Next(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == 0 || entry.th32ProcessID > static_cast<DWORD>(INT32_MAX)) continue;
    if (!visit(static_cast<ProcessId>(entry.th32ProcessID), entry.szExeFile)) break;
  }
  return true;
}

// "C:\..." or "\\server\..." (forward slashes too): CreateProcess would search the folders of
// the path for anything else.
bool IsAbsolutePath(const std::string& path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && separator(path[2])) {
    return true;
  }
  return path.size() >= 3 && separator(path[0]) && separator(path[1]);
}

// "NAME=value\0...\0\0" in UTF-16, from UTF-8 entries.
std::wstring WideEnvironmentBlock(const std::vector<std::string>& environment) {
  std::wstring block;
  for (const auto& entry : environment) {
    if (entry.empty() || entry.find('\0') != std::string::npos) continue;
    block += win::WideFromUtf8(entry);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  if (block.size() == 1) block.push_back(L'\0');  // an empty block still ends with two zeros
  return block;
}

// The session user's token as a primary token, which CreateProcessAsUser takes.
std::uint32_t PrimaryTokenFor(const UserToken& token, UniqueHandle& primary) {
  HANDLE raw = nullptr;
  if (const std::uint32_t err = win::QuerySessionUserToken(token, raw)) return err;
  const UniqueHandle sessionToken(raw);
  HANDLE duplicate = nullptr;
  if (!::DuplicateTokenEx(raw, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &duplicate)) {
    return LastErrorOr(kErrorAccessDenied);
  }
  primary.reset(duplicate);
  return kErrorSuccess;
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
  HANDLE process = ::OpenProcess(kOpenAccess, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
    process = ::OpenProcess(kWatchAccess, FALSE, static_cast<DWORD>(pid));
  }
  if (process == nullptr) {
    LastErrorOr(kErrorInvalidParameter);
    return handle;
  }
  handle.m_pidfd.reset(win::FromHandle(process));
  handle.m_pid = pid;
  return handle;
}

WaitResult ProcessHandle::Wait(int timeoutMs) const {
  if (!valid()) {
    SetLastError(kErrorInvalidHandle);
    return WaitResult::kFailed;
  }
  // A process handle is signalled once the process has ended.
  const WaitStatus status = WaitReady(m_pidfd.get(), WaitFor::kReadable, Deadline(timeoutMs));
  if (status == WaitStatus::kReady) return WaitResult::kEnded;
  WaitStatusCode(status);
  switch (status) {
    case WaitStatus::kTimedOut: return WaitResult::kTimedOut;
    case WaitStatus::kCancelled: return WaitResult::kCancelled;
    default: return WaitResult::kFailed;
  }
}

// The code as the process left it: on Windows every process's code is known, unshifted.
std::int32_t ProcessHandle::ExitCode() const {
  if (!valid()) {
    SetLastError(kErrorInvalidHandle);
    return kExitCodeUnknown;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(win::ToHandle(m_pidfd.get()), &code)) {
    LastErrorOr(kErrorInvalidHandle);
    return kExitCodeUnknown;
  }
  return static_cast<std::int32_t>(code);
}

// Windows has no signals: both ways of ending a process end it (with exit code 0).
bool ProcessHandle::SendSignal(int /*sig*/) const {
  if (!valid()) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (IsProtectedProcessId(m_pid)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  const HANDLE process = win::ToHandle(m_pidfd.get());
  if (::TerminateProcess(process, 0)) return true;
  if (HasEnded(process)) return true;  // it has ended already
  LastErrorOr(kErrorAccessDenied);
  return false;
}

bool ProcessHandle::Terminate() const { return SendSignal(0); }

// A program started without a console or a window of the service's own cannot be asked to end
// in order: it is ended, and the caller's grace only waits for that.
bool ProcessHandle::RequestEnd() const { return SendSignal(0); }

ProcessHandle ProcessHandle::Duplicate() const {
  ProcessHandle copy;
  if (!valid()) {
    SetLastError(kErrorInvalidHandle);
    return copy;
  }
  HANDLE duplicate = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, win::ToHandle(m_pidfd.get()), self, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    LastErrorOr(kErrorInvalidHandle);
    return copy;
  }
  copy.m_pidfd.reset(win::FromHandle(duplicate));
  copy.m_pid = m_pid;
  copy.m_child = m_child;
  return copy;
}

ChildWatch ProcessHandle::Watch() const {
  ChildWatch watch;
  watch.m_record = m_child;
  return watch;
}

bool ChildWatch::Running() const { return m_record && !HasEnded(win::ToHandle(m_record->process.get())); }

void ProcessHandle::Close() {
  m_pidfd.reset();
  m_child.reset();
  m_pid = 0;
}

bool SnapshotProcesses(std::vector<ProcessEntry>& out) {
  out.clear();
  return WalkSnapshot([&](ProcessId pid, const char* name) {
    out.push_back({pid, name});
    return true;
  });
}

std::string ProcessExecutableName(ProcessId pid) {
  std::string name;
  if (pid <= 0) return name;
  WalkSnapshot([&](ProcessId current, const char* exeName) {
    if (current != pid) return true;
    name = exeName;
    return false;
  });
  return name;
}

// The owner lookup of a loopback connection finds the process itself (the table of TCP
// connections names it): it holds the socket when it still runs as that user.
std::optional<ProcessId> FindSocketHolder(std::uint64_t socketInode, std::uint32_t uid) {
  if (socketInode == 0 || socketInode > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  const auto pid = static_cast<ProcessId>(socketInode);
  std::uint32_t owner = 0;
  if (ReadProcessUser(pid, owner) != 0 || owner != uid) return std::nullopt;
  return pid;
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

// 0 is the idle process and 4 the system's own.
bool IsProtectedProcessId(ProcessId pid) { return pid <= 4 || pid == CurrentProcessId(); }

namespace {

// Opened first, checked second: while the handle is open the id cannot pass to another process,
// so the process checked is the process ended.
std::uint32_t TerminateChecked(ProcessId pid, const std::string& expectedName, std::optional<std::uint32_t> ownerUid) {
  if (pid <= 0) return kErrorNotFound;
  if (IsProtectedProcessId(pid)) return kErrorAccessDenied;
  const ProcessHandle process = ProcessHandle::Open(pid);
  if (!process.valid()) return kErrorNotFound;
  if (ProcessExecutableName(pid) != expectedName) return kErrorNotFound;
  std::uint32_t uid = 0;
  if (ownerUid && (ReadProcessUser(pid, uid) != 0 || uid != *ownerUid)) return kErrorNotFound;
  return process.Terminate() ? kErrorSuccess : GetLastError();
}

}  // namespace

std::uint32_t TerminateProcessNamed(ProcessId pid, const std::string& expectedName) {
  return TerminateChecked(pid, expectedName, std::nullopt);
}

std::uint32_t TerminateUserProcessNamed(ProcessId pid, const std::string& expectedName, std::uint32_t ownerUid) {
  return TerminateChecked(pid, expectedName, ownerUid);
}

// A Windows exit code is whole: nothing to map.
std::int32_t ExitCodeFromWaitStatus(int status) { return status; }

int ShellExitStatus(int status) { return status; }

// The command line goes to the program as it is, with nothing put in front of it: the program
// reads its arguments from the whole text (platform/process/program_arguments.h).
std::uint32_t LaunchProcess(const UserToken& token, const std::string& application, const std::string& commandLine,
                            const std::vector<std::string>& environment, ProcessHandle& process,
                            bool hideFirstWindow) {
  process.Close();
  if (!IsAbsolutePath(application)) return Fail(kErrorInvalidParameter);
  UniqueHandle primary;
  if (const std::uint32_t err = PrimaryTokenFor(token, primary)) return err;

  std::wstring block = WideEnvironmentBlock(environment);
  std::string mutableCommandLine = commandLine;  // CreateProcessAsUserA may write into it
  char desktop[] = "winsta0\\default";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop;
  if (hideFirstWindow) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessAsUserA(primary.get(), application.c_str(),
                              commandLine.empty() ? nullptr : mutableCommandLine.data(), nullptr, nullptr, FALSE,
                              CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info)) {
    return LastErrorOr(kErrorAccessDenied);
  }
  const UniqueHandle thread(info.hThread);
  auto record = std::make_shared<detail::ChildRecord>();
  HANDLE watchHandle = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, info.hProcess, self, &watchHandle, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    const std::uint32_t code = LastErrorOr(kErrorNotEnoughMemory);
    ::TerminateProcess(info.hProcess, 0);  // a child we could not watch would never be counted
    ::CloseHandle(info.hProcess);
    return code;
  }
  record->process.reset(win::FromHandle(watchHandle));
  process.m_pidfd.reset(win::FromHandle(info.hProcess));
  process.m_pid = static_cast<ProcessId>(info.dwProcessId);
  process.m_child = std::move(record);
  return kErrorSuccess;
}

}  // namespace platform
