/*
 * Answers service queries and start requests by running the configured systemctl program and
 * translating its exit status or printed properties into Windows error codes and service states.
 * Both public functions go through one helper that runs the command, and each failure code they
 * return is also stored as the last error.
 */
#include "platform/service_manager.h"

#include <sstream>

#include "platform/command.h"
#include "platform/error.h"
#include "platform/service_host.h"
#include "platform/os_config.h"

namespace platform {
namespace {

// systemctl's exit statuses (LSB): 1 generic, 3 not running, 4 no privilege, 5 not installed.
std::uint32_t ErrorForSystemctlStatus(int status) {
  switch (status) {
    case 0: return 0;
    case 4: return kErrorAccessDenied;
    case 5: return kErrorServiceDoesNotExist;
    default: return kErrorServiceSpecificError;
  }
}

// A return of 0 says nothing about systemctl's own exit status; callers check that in `result`.
std::uint32_t Systemctl(const std::vector<std::string>& args, CommandResult& result) {
  std::vector<std::string> argv{GetOsConfig()->systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  if (RunCommand(argv, result) != 0) {
    SetLastError(kErrorInvalidHandle);  // the manager cannot be opened
    return kErrorInvalidHandle;
  }
  return 0;
}

std::string Property(const std::string& output, const std::string& key) {
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // The "=" keeps a longer key with the same beginning from matching. For "LoadState" the line
    // "LoadState=loaded" is cut at 10 and gives "loaded".
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// Other texts, such as "inactive", "failed" or an empty one, count as stopped.
std::uint32_t StateForActiveState(const std::string& active) {
  if (active == "active" || active == "reloading") return kServiceRunning;
  if (active == "activating") return kServiceStartPending;
  if (active == "deactivating") return kServiceStopPending;
  return kServiceStopped;
}

}  // namespace

std::uint32_t QueryServiceStateByName(const std::string& serviceName, std::uint32_t& state) {
  CommandResult result;
  if (const auto rc = Systemctl({"show", "--property=LoadState,ActiveState", serviceName + ".service"}, result)) {
    return rc;
  }
  if (result.exitStatus != 0) {
    // systemctl answers but cannot reach the manager (systemd is not running).
    SetLastError(kErrorInvalidHandle);
    return kErrorInvalidHandle;
  }
  const std::string load = Property(result.output, "LoadState");
  // `systemctl show` exits with 0 even for a unit that does not exist, so the load state has to
  // tell.
  if (load == "not-found" || load.empty()) {
    SetLastError(kErrorServiceDoesNotExist);
    return kErrorServiceDoesNotExist;
  }
  state = StateForActiveState(Property(result.output, "ActiveState"));
  return 0;
}

std::uint32_t StartServiceByName(const std::string& serviceName) {
  CommandResult result;
  // With --no-block a result of 0 means the start was queued, not that the service runs.
  if (const auto rc = Systemctl({"start", "--no-block", serviceName + ".service"}, result)) return rc;
  const std::uint32_t code = ErrorForSystemctlStatus(result.exitStatus);
  if (code != 0) SetLastError(code);
  return code;
}

}  // namespace platform
