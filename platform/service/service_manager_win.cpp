#include "platform/service/service_manager.h"

#include "platform/win/native_win.h"

#include <memory>
#include <type_traits>

#include "platform/base/error.h"
#include "platform/service/service_host.h"

namespace platform {
namespace {

struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using UniqueServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The last error as the result, kept as the thread's last error for the caller.
std::uint32_t LastError() { return win::LastErrorOr(kErrorGenFailure); }

// The manager with all access; on failure the last error is the manager's.
UniqueServiceHandle OpenManager() { return UniqueServiceHandle(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)); }

UniqueServiceHandle OpenNamed(SC_HANDLE manager, const std::string& name, DWORD access) {
  return UniqueServiceHandle(::OpenServiceA(manager, name.c_str(), access));
}

// The interrogate control. A service that is not active does not answer it (1062 on Windows;
// Wine answers 1060): its state is then the manager's own record, stopped.
std::uint32_t Interrogate(SC_HANDLE service, std::uint32_t& state) {
  SERVICE_STATUS status{};
  if (::ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)) {
    state = status.dwCurrentState;
    return 0;
  }
  const std::uint32_t code = LastError();
  if (!::QueryServiceStatus(service, &status)) return code;
  state = status.dwCurrentState;
  return 0;
}

}  // namespace

std::uint32_t QueryServiceStateByName(const std::string& serviceName, std::uint32_t& state) {
  const UniqueServiceHandle manager = OpenManager();
  if (!manager) {
    ::SetLastError(kErrorInvalidHandle);
    return kErrorInvalidHandle;
  }
  const UniqueServiceHandle service =
      OpenNamed(manager.get(), serviceName, SERVICE_INTERROGATE | SERVICE_QUERY_STATUS);
  if (!service) return LastError();
  return Interrogate(service.get(), state);
}

std::uint32_t StartServiceByName(const std::string& serviceName) {
  const UniqueServiceHandle manager = OpenManager();
  if (!manager) {
    ::SetLastError(kErrorInvalidHandle);
    return kErrorInvalidHandle;
  }
  const UniqueServiceHandle service = OpenNamed(manager.get(), serviceName, SERVICE_QUERY_STATUS | SERVICE_START);
  if (!service || !::StartServiceA(service.get(), 0, nullptr)) return LastError();
  return 0;
}

std::uint32_t OpenServiceManagerForChange() {
  if (!OpenManager()) return LastError();
  return 0;
}

// Own process, started automatically, normal error control, under the local system account;
// the program path quoted, so that a path with blanks names the program and not its first word.
std::uint32_t CreateServiceEntry(const ServiceDefinition& entry) {
  const UniqueServiceHandle manager = OpenManager();
  if (!manager) return LastError();
  const std::string quotedPath = "\"" + entry.executablePath + "\"";
  const UniqueServiceHandle service(::CreateServiceA(
      manager.get(), entry.name.c_str(), entry.displayName.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, quotedPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return LastError();
  std::string description = entry.description;
  SERVICE_DESCRIPTIONA text{description.data()};
  if (!::ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, &text)) return LastError();
  return 0;
}

std::uint32_t OpenServiceEntry(const std::string& serviceName) {
  const UniqueServiceHandle manager = OpenManager();
  if (!manager) return LastError();
  if (!OpenNamed(manager.get(), serviceName, SERVICE_ALL_ACCESS)) return LastError();
  return 0;
}

std::uint32_t StopServiceByName(const std::string& serviceName) {
  const UniqueServiceHandle manager = OpenManager();
  if (!manager) return LastError();
  const UniqueServiceHandle service = OpenNamed(manager.get(), serviceName, SERVICE_ALL_ACCESS);
  SERVICE_STATUS status{};
  if (!service || !::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) return LastError();
  return 0;
}

// The manager removes the service for good once it has stopped and every handle is closed.
std::uint32_t DeleteServiceEntry(const std::string& serviceName) {
  const UniqueServiceHandle manager = OpenManager();
  if (!manager) return LastError();
  const UniqueServiceHandle service = OpenNamed(manager.get(), serviceName, SERVICE_ALL_ACCESS);
  if (!service || !::DeleteService(service.get())) return LastError();
  return 0;
}

}  // namespace platform
