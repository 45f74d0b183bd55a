// Running a helper program of the system (the service manager's command line) and reading what it
// prints. The program is run directly (no shell) with the arguments as given.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct CommandResult {
  int exitStatus = -1;  // the program's exit status, or 128 + signal number
  std::string output;   // standard output, bounded
};

// Returns 0 and fills `result`, or an error code when the program could not be run (2: missing).
std::uint32_t RunCommand(const std::vector<std::string>& argv, CommandResult& result);

// The runtime's command execution (system()): the command interpreter runs `commandLine`, and the
// call waits until it has ended. Returns its exit status, or -1 when the interpreter did not run.
// Only for fixed command texts of the system: nothing from outside may reach `commandLine`.
int RunShellCommand(const std::string& commandLine);

}  // namespace platform
