// Installing and removing the service with the service manager. Each returns 0 or a Windows error
// code, which becomes the exit code of the "i" and "u" commands.
#pragma once

#include <cstdint>

std::uint32_t InstallService();
std::uint32_t UninstallService();
