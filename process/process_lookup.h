// Finding, counting and ending processes by id or by executable name. Every call looks at all
// processes of the machine anew, in the system's order (ascending pid on Linux, the snapshot's on
// Windows); names compare exactly (case-sensitive)
// with the executable's file name (e.g. "VRQSIGORB.exe"). Stateless and thread-safe.
//
// Ending a process is refused for ids 0 and below, 1 and the service itself.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process/process.h"

// The updater's executable name.
inline constexpr char kUpdaterExeName[] = "Patchwell.exe";

// The executable name of the running process `processId`, or empty. Logs "Search ProcName : %s".
std::string GetProcessNameById(int processId);

// Ends the program that the caller started as `processId`, whose executable name is
// `expectedName`. The name is checked first, so that an id the system has since given to another
// program never ends that program: a process of another name counts as "no process with that id".
// Returns 1 when no such process runs (ids 0 and below included) or it was ended; 0 when the
// process list cannot be read, the id is pid 1 or the service itself, or the ending failed.
int KillProcessById(int processId, const std::string& expectedName);

// Ends the first process (in that order) named `exeName` whose id is not `spareProcessId` (pid 1 and
// the service itself never qualify). Logs "Exit ProcessID = %d". Returns 1 when a process was
// chosen and ending it was attempted, 0 when none qualified.
int KillOtherProcessByName(const std::string& exeName, int spareProcessId);

// As above, choosing only among the processes of the user `ownerUid`: ending programs by name
// never reaches another user's programs.
int KillOtherProcessByName(const std::string& exeName, int spareProcessId, std::uint32_t ownerUid);

// The number of running processes named `exeName` (0 when the list cannot be read).
int CountProcessByName(const std::string& exeName);

// A handle to the running updater ("Patchwell.exe"; the last one in that order when several run),
// or an invalid handle. The caller owns it: Wait(-1) and ExitCode() give the updater's exit code
// when the service started it (see platform/process.h).
platform::ProcessHandle FindUpdaterProcess();
