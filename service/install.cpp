#include "service/install.h"

#include <string>

#include "log/log.h"
#include "platform/process/command.h"
#include "platform/base/error.h"
#include "platform/files/paths.h"
#include "platform/service/service_host.h"
#include "platform/service/service_manager.h"
#include "platform/service/system_version.h"
#include "service/loopback_exemption.h"
#include "service/service_main.h"
#include "service/systemd_unit.h"

namespace {

constexpr const char* kSourceName = "serviceinstall.cpp";
constexpr std::size_t kMaxExecutablePath = 259;

void CheckPoint(int line) { WriteLog("Check FILE : %s, LINE : %d", kSourceName, line); }

std::uint32_t Fail(std::uint32_t code) {
  platform::SetLastError(code);
  return code;
}

// The result of the exemption command is not examined: a failed exemption does not fail the
// installation or the removal.
void RunExemptionCommand(std::uint32_t build, ExemptionAction action) {
  platform::RunShellCommand(LoopbackExemptionCommand(build, action));
}

// The full path of the running executable. One that does not fit the path buffer fails rather
// than registering a cut path.
std::uint32_t ExecutablePath(std::string& path) {
  path = platform::GetModuleFilePath();
  if (path.empty()) return Fail(platform::kErrorFileNotFound);
  if (path.size() > kMaxExecutablePath) return Fail(platform::kErrorFilenameExceedRange);
  return 0;
}

platform::ServiceDefinition DefinitionFor(const std::string& executablePath) {
  platform::ServiceDefinition definition{kServiceName, kServiceName, kServiceDescription, executablePath, {}};
  definition.systemdUnit = RenderSystemdUnit(definition);
  return definition;
}

}  // namespace

int GetWindows10Build(std::uint32_t& build) {
  std::string productName;
  std::string buildText;
  if (!platform::ReadWindowsVersionKey(productName, buildText)) return 0;
  const auto found = Windows10BuildFromVersion(productName, buildText);
  if (!found) return 0;
  build = *found;
  return 1;
}

std::uint32_t InstallService() {
  CheckPoint(__LINE__);
  std::string path;
  if (const auto rc = ExecutablePath(path)) return rc;
  CheckPoint(__LINE__);

  CheckPoint(__LINE__);
  if (const auto rc = platform::OpenServiceManagerForChange()) {
    WriteLog("OpenSCManager Error : %d", static_cast<int>(rc));
    return rc;
  }
  CheckPoint(__LINE__);

  // The definition carries the description, so creating the service describes it too.
  CheckPoint(__LINE__);
  if (const auto rc = platform::CreateServiceEntry(DefinitionFor(path))) {
    WriteLog("CreateService Error : %d", static_cast<int>(rc));
    return rc;
  }
  CheckPoint(__LINE__);

  CheckPoint(__LINE__);
  std::uint32_t build = 0;
  if (GetWindows10Build(build) == 1 && build != 0) RunExemptionCommand(build, ExemptionAction::kInstall);
  CheckPoint(__LINE__);
  return 0;
}

std::uint32_t UninstallService() {
  if (const auto rc = platform::OpenServiceManagerForChange()) return rc;
  if (const auto rc = platform::OpenServiceEntry(kServiceName)) return rc;

  // A service that does not answer the interrogation is not active and needs no stop.
  std::uint32_t state = platform::kServiceStopped;
  if (platform::QueryServiceStateByName(kServiceName, state) == 0 && state != platform::kServiceStopped) {
    if (const auto rc = platform::StopServiceByName(kServiceName)) return rc;
  }
  if (const auto rc = platform::DeleteServiceEntry(kServiceName)) return rc;

  std::uint32_t build = 0;
  if (GetWindows10Build(build) == 1) RunExemptionCommand(build, ExemptionAction::kRemove);
  return 0;
}
