/*
 * Manages the service's systemd unit by running systemctl and by writing or removing the unit file
 * directly. Systemctl runs the commands and the callers judge the exit status; queries read
 * "key=value" lines from the output through Property, while changes map the status to an error
 * code. Creating and deleting change both the folder and the manager's view of it, so each ends
 * with or includes a daemon-reload. No state is kept between calls.
 */
#include "platform/service/service_manager.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process/command.h"
#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/base/os_config.h"
#include "platform/service/service_host.h"

namespace platform {
namespace {

// systemctl's exit statuses (LSB): 1 generic, 3 not running, 4 no privilege, 5 not installed.
std::uint32_t ErrorForSystemctlStatus(int status) {
  switch (status) {
    case 0: return 0;
    case 4: return kErrorAccessDenied;
    case 5: return kErrorServiceDoesNotExist;
    // Statuses without a code of their own, such as 1 and 3, end up here.
    default: return kErrorServiceSpecificError;
  }
}

// Returns an error only when the command could not be run. A systemctl that ran and failed still
// gives 0 here, so callers must check result.exitStatus.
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
    // The key must start the line and be followed by '=': "LoadState=loaded" gives "loaded" for
    // LoadState. The first match wins, and a missing key gives an empty string.
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

std::uint32_t Fail(std::uint32_t code) {
  SetLastError(code);
  return code;
}

// Runs one systemctl command that changes something; its LSB status becomes the result.
std::uint32_t SystemctlChange(const std::vector<std::string>& args) {
  CommandResult result;
  if (const auto rc = Systemctl(args, result)) return rc;
  const std::uint32_t code = ErrorForSystemctlStatus(result.exitStatus);
  return code == 0 ? 0 : Fail(code);
}

std::string UnitName(const std::string& serviceName) { return serviceName + ".service"; }

std::string UnitFilePath(const std::string& serviceName) {
  return GetOsConfig()->unitDir + "/" + UnitName(serviceName);
}

// The manager's LoadState of the unit; empty when the manager cannot say.
std::uint32_t LoadStateOf(const std::string& serviceName, std::string& loadState) {
  CommandResult result;
  if (const auto rc = Systemctl({"show", "--property=LoadState", UnitName(serviceName)}, result)) return rc;
  if (result.exitStatus != 0) return Fail(kErrorInvalidHandle);
  loadState = Property(result.output, "LoadState");
  return 0;
}

// Writes the unit file under a temporary name and links it into place, so that the manager never
// sees half a file and an existing unit is never replaced (EEXIST).
std::uint32_t WriteUnitFile(const std::string& path, const std::string& text) {
  const auto slash = path.rfind('/');
  // For "/dir/a.service" the pattern is "/dir/.#a.service.XXXXXX". It is in the same folder
  // because a hard link cannot cross file systems.
  std::string temp = path.substr(0, slash + 1) + ".#" + path.substr(slash + 1) + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return SetLastErrorFromErrno();
  // mkostemp creates the file with mode 0600, hence the change to 0644. The text is synced to disk
  // before the link makes it visible under its real name.
  bool written = ::fchmod(fd.get(), 0644) == 0 && WriteAll(fd.get(), text.data(), text.size()) &&
                 ::fsync(fd.get()) == 0;
  // Saved now because the later unlink may change errno.
  int err = errno;
  // link fails with EEXIST when the target exists, where rename would replace it. This also covers
  // a file that appears after the caller's own check.
  if (written && ::link(temp.c_str(), path.c_str()) != 0) {
    written = false;
    err = errno;
  }
  ::unlink(temp.c_str());
  if (!written) return err == EEXIST ? Fail(kErrorServiceExists) : SetLastErrorFromErrno(err, ErrnoDomain::kFile);
  return 0;
}

std::uint32_t StateForActiveState(const std::string& active) {
  if (active == "active" || active == "reloading") return kServiceRunning;
  if (active == "activating") return kServiceStartPending;
  if (active == "deactivating") return kServiceStopPending;
  // Includes "inactive" and "failed".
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
  // systemctl show also succeeds for a unit it does not know and reports "not-found", so the exit
  // status alone cannot tell. The caller's state is left unchanged.
  if (load == "not-found" || load.empty()) {
    SetLastError(kErrorServiceDoesNotExist);
    return kErrorServiceDoesNotExist;
  }
  state = StateForActiveState(Property(result.output, "ActiveState"));
  return 0;
}

std::uint32_t StartServiceByName(const std::string& serviceName) {
  CommandResult result;
  // With --no-block systemctl returns once the job is queued, so 0 does not mean that the service
  // runs.
  if (const auto rc = Systemctl({"start", "--no-block", serviceName + ".service"}, result)) return rc;
  const std::uint32_t code = ErrorForSystemctlStatus(result.exitStatus);
  if (code != 0) SetLastError(code);
  return code;
}

std::uint32_t OpenServiceManagerForChange() {
  CommandResult result;
  // Version is a property of the manager itself, so the query needs a manager that answers but no
  // unit.
  if (const auto rc = Systemctl({"show", "--property=Version"}, result)) return rc;
  if (result.exitStatus != 0) return Fail(kErrorInvalidHandle);  // systemd is not running
  // Adding or removing a file takes both write and search permission on the folder.
  if (::access(GetOsConfig()->unitDir.c_str(), W_OK | X_OK) != 0) return SetLastErrorFromErrno();
  return 0;
}

std::uint32_t CreateServiceEntry(const ServiceDefinition& definition) {
  const std::string& text = definition.systemdUnit;
  if (text.empty()) return Fail(kErrorInvalidName);
  const std::string& name = definition.name;
  const std::string path = UnitFilePath(name);
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink of that name counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return Fail(kErrorServiceExists);
  std::string loadState;
  if (const auto rc = LoadStateOf(name, loadState)) return rc;
  // Catches a unit the manager loads from another folder, which the file check above cannot see.
  if (!loadState.empty() && loadState != "not-found") return Fail(kErrorServiceExists);

  if (const auto rc = WriteUnitFile(path, text)) return rc;
  std::uint32_t rc = SystemctlChange({"daemon-reload"});
  // The reload comes first so that the manager knows the new file before the unit is enabled.
  if (rc == 0) rc = SystemctlChange({"enable", UnitName(name)});
  if (rc != 0) {
    // Leave no half-installed service behind: the unit goes again, and the manager forgets it.
    ::unlink(path.c_str());
    SystemctlChange({"daemon-reload"});
    // Reports the first failure. The reload just above may have changed the last error, so Fail
    // sets it again.
    return Fail(rc);
  }
  return 0;
}

std::uint32_t OpenServiceEntry(const std::string& serviceName) {
  struct stat st {};
  if (::lstat(UnitFilePath(serviceName).c_str(), &st) != 0) {
    return errno == ENOENT ? Fail(kErrorServiceDoesNotExist) : SetLastErrorFromErrno();
  }
  return 0;
}

std::uint32_t StopServiceByName(const std::string& serviceName) {
  return SystemctlChange({"stop", "--no-block", UnitName(serviceName)});
}

std::uint32_t DeleteServiceEntry(const std::string& serviceName) {
  // Disabling comes first, while the unit file is still there to tell systemctl which links to
  // remove. If it fails, the file stays and the call can be repeated.
  if (const auto rc = SystemctlChange({"disable", UnitName(serviceName)})) return rc;
  if (::unlink(UnitFilePath(serviceName).c_str()) != 0) {
    return errno == ENOENT ? Fail(kErrorServiceDoesNotExist) : SetLastErrorFromErrno();
  }
  // A failure here is returned although the file is already gone.
  return SystemctlChange({"daemon-reload"});
}

}  // namespace platform
