// Starting a program as the browser's user, keeping hold of what was started. It chooses the user
// and builds the environment exactly as ExcuteAsUser (process/launch.h) does, writes the same log
// lines and gives the same results, and also hands back the new process (to wait for it and read
// its exit code) and the user it runs as (the one user, besides the service's own, whose program
// may connect to the pipe made for it).
#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"

struct LaunchedProgram {
  platform::ProcessHandle process;
  std::uint32_t uid = 0;
};

// Returns 0 with `launched` filled, -1 when no user could be had, or the error code of the
// failed start (2: missing program, 5: may not be run, 87: relative path).
int ExcuteAsUserLaunched(const std::string& applicationPath, const std::string& commandLine,
                         LaunchedProgram& launched);
