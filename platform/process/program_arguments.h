// The arguments a program was started with, as the service's launch gives them: on Linux
// argv[1..]; on Windows the whole command line (the service puts no program name in front of
// it), split by the Windows rules (platform/text/command_line.h). A program started by the
// service reads its pipe name or its other arguments through this, on either system.
#pragma once

#include <string>
#include <vector>

namespace platform {

std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace platform
