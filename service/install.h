// Installing and removing the service with the service manager. Each returns 0 or a Windows error
// code, which becomes the exit code of the "i" and "u" commands: 1073 when the service is already
// installed, 1060 when it is not, 5 without the right to change the manager's services, 6 when the
// manager cannot be reached.
#pragma once

#include <cstdint>

inline constexpr const char* kServiceDescription = "Orvix Solutions Client Support Service Professional";

// Creates the service (started at boot under the system account, not started now), describes it
// and sets the loopback exemption where the system asks for one.
std::uint32_t InstallService();

// Asks a running service to stop (without waiting), deletes it and removes the loopback exemption
// where the system asks for one.
std::uint32_t UninstallService();

// 1 with the build number in `build` when the system calls itself Windows 10; otherwise 0, and
// `build` stays as it was.
int GetWindows10Build(std::uint32_t& build);
