// The service manager, as the console commands see it (OpenSCManager, CreateService, OpenService,
// QueryServiceStatus / interrogation, StartService, ControlService, DeleteService). On this
// platform it is systemd, reached through the `systemctl` program named by the Systemctl setting;
// the service is the unit "<name>.service", whose file lives in the UnitDir setting's folder.
//
// Results: 0, 6 when the manager cannot be reached (systemctl missing or systemd not running),
// 1060 when the service is not installed, 1073 when it already is, 5 when access is denied, or
// another Windows code. Every non-zero result is also the calling thread's last error.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The service's current state (ServiceState values); a service that is not active is stopped (1).
std::uint32_t QueryServiceStateByName(const std::string& serviceName, std::uint32_t& state);

// Asks the manager to start the service, without waiting for it to run.
std::uint32_t StartServiceByName(const std::string& serviceName);

// What a service is created with: the record of CreateService and the description set after it.
// It starts at boot, as the local system account, without arguments. The service decides every
// field; the layer hands them to the system's manager.
struct ServiceDefinition {
  std::string name;            // the manager's key; under systemd the unit "<name>.service"
  std::string displayName;     // what Windows' manager shows (systemd shows the description)
  std::string description;
  std::string executablePath;  // absolute
  // Where the manager is systemd, the unit file that defines the service, made by the service
  // from the fields above (service/systemd_unit.h); empty when they cannot be written into a unit.
  // Windows' manager takes the fields themselves.
  std::string systemdUnit;
};

// OpenSCManager with all access: 0 when the manager answers and the caller may change its unit
// folder; 6 when the manager cannot be reached; 5 without the right to write the folder.
std::uint32_t OpenServiceManagerForChange();

// CreateService: writes the unit file (never over an existing one), reloads the manager and
// enables the unit for the next boot; does not start it. 123 when the definition has no unit;
// 1073 when a unit of that name is already in the folder or known to the manager. A failure after
// the file was written takes it away again.
std::uint32_t CreateServiceEntry(const ServiceDefinition& definition);

// OpenService: 0 when the service's unit file is in the unit folder, 1060 when it is not.
std::uint32_t OpenServiceEntry(const std::string& serviceName);

// ControlService(stop): asks the manager to stop the service, without waiting for it to stop.
std::uint32_t StopServiceByName(const std::string& serviceName);

// DeleteService: disables the unit, deletes its file and reloads the manager. A running service
// goes on until it stops; the manager then forgets it.
std::uint32_t DeleteServiceEntry(const std::string& serviceName);

}  // namespace platform
