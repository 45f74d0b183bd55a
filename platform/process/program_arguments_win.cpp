#include "platform/process/program_arguments.h"

#include <windows.h>

#include "platform/text/command_line.h"

namespace platform {

// The C runtime's argv would take the first field for a program name, with other rules for it.
std::vector<std::string> ProgramArguments(int /*argc*/, char** /*argv*/) {
  const char* commandLine = ::GetCommandLineA();
  return SplitWindowsCommandLine(commandLine != nullptr ? commandLine : "");
}

}  // namespace platform
