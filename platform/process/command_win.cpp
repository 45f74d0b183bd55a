#include "platform/process/command.h"

#include <cstdlib>

#include "platform/base/error.h"

namespace platform {

// The helper programs behind RunCommand are the Linux service manager's; Windows reaches its
// manager through its own interfaces and runs none.
std::uint32_t RunCommand(const std::vector<std::string>& /*argv*/, CommandResult& result) {
  result = CommandResult{};
  SetLastError(kErrorCallNotImplemented);
  return kErrorCallNotImplemented;
}

// The runtime's system(): the interpreter named by COMSPEC with "/c", else cmd.exe.
int RunShellCommand(const std::string& commandLine) { return std::system(commandLine.c_str()); }

}  // namespace platform
