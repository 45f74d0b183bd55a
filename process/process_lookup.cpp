/*
 * Finds, counts and ends processes by executable name, taking a new snapshot of the process list
 * for each search by name. A process can end and its id be reused between the snapshot and the
 * action, so the name travels with the id to the call that ends it, and the updater's name is read
 * again once its handle is open. Both by-name kill overloads share one helper and differ only in
 * whether an owner is required.
 */
#include "process/process_lookup.h"

#include <vector>

#include "log/log.h"
#include "platform/base/error.h"
#include "platform/process/session.h"

std::string GetProcessNameById(int processId) {
  std::string name = platform::ProcessExecutableName(processId);
  if (!name.empty()) WriteLog("Search ProcName : %s", name.c_str());
  return name;
}

int KillProcessById(int processId, const std::string& expectedName) {
  if (processId <= 0) return 1;
  switch (platform::TerminateProcessNamed(processId, expectedName)) {
    case platform::kErrorSuccess:
    case platform::kErrorNotFound:  // gone, or the id now names another program
      return 1;
    default:
      return 0;
  }
}

namespace {

int KillFirstOtherByName(const std::string& exeName, int spareProcessId, std::optional<std::uint32_t> ownerUid) {
  std::vector<platform::ProcessEntry> processes;
  if (!platform::SnapshotProcesses(processes)) return 0;
  for (const auto& process : processes) {
    if (process.exeName != exeName || process.pid == spareProcessId) continue;
    if (platform::IsProtectedProcessId(process.pid)) continue;
    std::uint32_t uid = 0;
    // A process whose user cannot be read is passed over, just like one of another user.
    if (ownerUid && (platform::ReadProcessUser(process.pid, uid) != 0 || uid != *ownerUid)) continue;
    WriteLog("Exit ProcessID = %d", static_cast<int>(process.pid));
    if (ownerUid) {
      platform::TerminateUserProcessNamed(process.pid, exeName, *ownerUid);
    } else {
      platform::TerminateProcessNamed(process.pid, exeName);
    }
    // The outcome of the ending is dropped: a failed attempt still gives 1, and no later match is
    // tried.
    return 1;
  }
  return 0;
}

}  // namespace

int KillOtherProcessByName(const std::string& exeName, int spareProcessId) {
  return KillFirstOtherByName(exeName, spareProcessId, std::nullopt);
}

int KillOtherProcessByName(const std::string& exeName, int spareProcessId, std::uint32_t ownerUid) {
  return KillFirstOtherByName(exeName, spareProcessId, ownerUid);
}

int CountProcessByName(const std::string& exeName) {
  std::vector<platform::ProcessEntry> processes;
  if (!platform::SnapshotProcesses(processes)) return 0;
  int count = 0;
  for (const auto& process : processes) {
    if (process.exeName == exeName) ++count;
  }
  return count;
}

platform::ProcessHandle FindUpdaterProcess() {
  std::vector<platform::ProcessEntry> processes;
  if (!platform::SnapshotProcesses(processes)) return {};
  platform::ProcessId chosen = 0;
  for (const auto& process : processes) {
    // No break here: with matches at pids 40 and then 90, 90 is kept.
    if (process.exeName == kUpdaterExeName) chosen = process.pid;
  }
  if (chosen == 0) return {};
  // Only the chosen id is tried: when it fails, an earlier match is not looked at again.
  platform::ProcessHandle updater = platform::ProcessHandle::Open(chosen);
  // Opened first, checked second, so the handle cannot be to a process that took over the id.
  if (updater.valid() && platform::ProcessExecutableName(chosen) != kUpdaterExeName) updater.Close();
  return updater;
}
