#include "platform/service/service_host.h"

#include "platform/win/native_win.h"
#undef RegisterServiceCtrlHandlerEx

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
namespace {

struct HostState {
  std::mutex lock;
  ServiceMainFunction serviceMain = nullptr;
  ServiceHandlerFunction handler = nullptr;
  std::atomic<bool> mainStarted{false};
  HANDLE mainEnded = nullptr;  // set when serviceMain has returned; owned by RunServiceDispatcher
};


HostState& Host() {
  static HostState host;
  return host;
}

// Every control the service can be sent: stop, pause and continue, shutdown, parameter change,
// network binding change, hardware profile change, power event, session change.
constexpr DWORD kControlsAccepted = 255;

void WINAPI ServiceMainEntry(DWORD /*argc*/, char** /*argv*/) {
  Host().mainStarted = true;
  if (ServiceMainFunction main = Host().serviceMain) main();
  ::SetEvent(Host().mainEnded);
}

DWORD WINAPI HandlerEntry(DWORD control, DWORD eventType, void* eventData, void* context) {
  ServiceHandlerFunction handler;
  {
    std::lock_guard guard(Host().lock);
    handler = Host().handler;
  }
  return handler != nullptr ? handler(control, eventType, eventData, context) : NO_ERROR;
}

}  // namespace

// A service process has no console window: the service control manager starts it without one.
bool IsServiceProcess() { return ::GetConsoleWindow() == nullptr; }

// The dispatcher returns as soon as the service has reported "stopped", which the handler does
// before the serving cycle has ended: the process then waits for serviceMain, so that the accept
// and client threads finish (and log) before it exits.
std::uint32_t RunServiceDispatcher(const char* serviceName, ServiceMainFunction serviceMain) {
  const win::UniqueHandle mainEnded(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!mainEnded) return ::GetLastError();
  Host().serviceMain = serviceMain;
  Host().mainEnded = mainEnded.get();
  std::string name(serviceName);
  SERVICE_TABLE_ENTRYA table[] = {{name.data(), ServiceMainEntry}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherA(table)) return ::GetLastError();
  if (Host().mainStarted) ::WaitForSingleObject(mainEnded.get(), INFINITE);
  return 0;
}

ServiceStatusHandle RegisterServiceCtrlHandlerEx(const char* serviceName, ServiceHandlerFunction handler,
                                                 void* context) {
  {
    std::lock_guard guard(Host().lock);
    Host().handler = handler;
  }
  return reinterpret_cast<ServiceStatusHandle>(::RegisterServiceCtrlHandlerExA(serviceName, HandlerEntry, context));
}

// Only the current state changes between reports.
std::uint32_t SetServiceStatus(ServiceStatusHandle handle, std::uint32_t currentState) {
  RecordServiceState(currentState);
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = currentState;
  status.dwControlsAccepted = kControlsAccepted;
  if (!::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &status)) return ::GetLastError();
  return 0;
}

}  // namespace platform
