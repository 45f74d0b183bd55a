// The service host: how the process learns it runs as the service, the control dispatcher, and
// the status reports. On this platform the process is the service when its environment has
// QUILLON_SERVICE=1; controls arrive as signals (SIGTERM and SIGINT stop, SIGUSR1 pauses, SIGUSR2
// continues, SIGHUP is a parameter change), and status reports are kept in-process (they answer
// the service's own interrogation) and sent to the service manager over NOTIFY_SOCKET.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

enum ServiceState : std::uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

enum ServiceControl : std::uint32_t {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
  kControlShutdown = 5,
  kControlParamChange = 6,
};

using ServiceMainFunction = void (*)();
using ServiceHandlerFunction = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                                 void* context);
using ServiceStatusHandle = std::uintptr_t;  // 0: none

bool IsServiceProcess();

// The control dispatcher (StartServiceCtrlDispatcher). Call on the main thread before any other
// thread exists: it blocks the control signals for the whole process, runs serviceMain on a thread
// of its own and delivers controls to the registered handler on the calling thread. Returns 0 once
// serviceMain has returned, or an error code when the dispatcher could not run.
std::uint32_t RunServiceDispatcher(const char* serviceName, ServiceMainFunction serviceMain);

// RegisterServiceCtrlHandlerEx: 0 on failure (no dispatcher runs for that name).
ServiceStatusHandle RegisterServiceCtrlHandlerEx(const char* serviceName, ServiceHandlerFunction handler,
                                                 void* context);

// SetServiceStatus with the current state; returns 0 or an error code.
std::uint32_t SetServiceStatus(ServiceStatusHandle handle, std::uint32_t currentState);

// The state last reported by this process (the answer to an interrogation), or nothing when the
// process has not reported any.
std::optional<std::uint32_t> InterrogateOwnService();

// Waits until the reported state differs from `state`, up to timeoutMs (-1: no limit). Returns
// the state then.
std::uint32_t WaitForServiceStateChange(std::uint32_t state, int timeoutMs);

// Keeps `state` as the one this process reported (SetServiceStatus calls it) and wakes the
// waiters of WaitForServiceStateChange.
void RecordServiceState(std::uint32_t state);

}  // namespace platform
