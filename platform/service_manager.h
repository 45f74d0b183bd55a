// The service manager, as the console commands see it (OpenSCManager, OpenService,
// QueryServiceStatus / interrogation, StartService). On this platform it is systemd, reached
// through the `systemctl` program named by the Systemctl setting; the unit is "<name>.service".
//
// Results: 0, 6 when the manager cannot be reached (systemctl missing or systemd not running),
// 1060 when the service is not installed, 5 when access is denied, or another Windows code.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The service's current state (ServiceState values); a service that is not active is stopped (1).
std::uint32_t QueryServiceStateByName(const std::string& serviceName, std::uint32_t& state);

// Asks the manager to start the service, without waiting for it to run.
std::uint32_t StartServiceByName(const std::string& serviceName);

}  // namespace platform
