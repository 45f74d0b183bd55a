/*
 * Runs the service's main function on its own thread while the calling thread turns signals into
 * service controls. RunServiceDispatcher stores the service name, serviceMain can then register a
 * handler under that name, and each control signal goes to that handler. Status reports go the
 * other way, through SetServiceStatus to the in-process record and to systemd. The name and
 * handler are shared between the threads under one lock.
 */
#include "platform/service/service_host.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <systemd/sd-daemon.h>
#include <thread>

#include "platform/base/error.h"

namespace platform {
namespace {

struct HostState {
  std::mutex lock;
  std::string name;  // the name the dispatcher runs
  ServiceHandlerFunction handler = nullptr;
  void* context = nullptr;
};

HostState& Host() {
  static HostState host;
  return host;
}

// Sent to the process by the service main thread when it returns, to end the signal wait.
int MainReturnedSignal() { return SIGRTMIN + 1; }

const char* StateWord(std::uint32_t state) {
  switch (state) {
    case kServiceStopped: return "stopped";
    case kServiceStartPending: return "start pending";
    case kServiceStopPending: return "stop pending";
    case kServiceRunning: return "running";
    case kServiceContinuePending: return "continue pending";
    case kServicePausePending: return "pause pending";
    case kServicePaused: return "paused";
    default: return "unknown";
  }
}

// Running gives "STATUS=running\nREADY=1". Without NOTIFY_SOCKET in the environment sd_notify does
// nothing, so this also works outside systemd.
void Notify(std::uint32_t state) {
  std::string message = std::string("STATUS=") + StateWord(state);
  if (state == kServiceRunning) message += "\nREADY=1";
  if (state == kServiceStopPending) message += "\nSTOPPING=1";
  sd_notify(0, message.c_str());
}

std::optional<std::uint32_t> ControlForSignal(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT: return kControlStop;
    case SIGUSR1: return kControlPause;
    case SIGUSR2: return kControlContinue;
    case SIGHUP: return kControlParamChange;
    default: return std::nullopt;
  }
}

void DeliverControl(std::uint32_t control) {
  ServiceHandlerFunction handler;
  void* context;
  {
    // The handler is copied under the lock but called after its release, so a handler that
    // registers again does not deadlock on this non-recursive mutex.
    std::lock_guard guard(Host().lock);
    handler = Host().handler;
    context = Host().context;
  }
  if (handler != nullptr) handler(control, 0, nullptr, context);
}

}  // namespace

bool IsServiceProcess() {
  const char* v = std::getenv("QUILLON_SERVICE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::uint32_t RunServiceDispatcher(const char* serviceName, ServiceMainFunction serviceMain) {
  sigset_t controls;
  sigemptyset(&controls);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP, MainReturnedSignal()}) sigaddset(&controls, sig);
  // Must come before the thread is made: new threads inherit the mask, and a thread with SIGTERM
  // unblocked could take it with the default action, ending the process.
  if (pthread_sigmask(SIG_BLOCK, &controls, nullptr) != 0) return SetLastErrorFromErrno();
  {
    // Set before serviceMain starts, since RegisterServiceCtrlHandlerEx compares against it.
    std::lock_guard guard(Host().lock);
    Host().name = serviceName;
  }
  const pthread_t mainThread = pthread_self();
  std::thread serviceThread([serviceMain, mainThread] {
    serviceMain();
    // The signal is blocked in the main thread, so it stays pending until sigwait takes it, even
    // if serviceMain returns before the wait begins.
    pthread_kill(mainThread, MainReturnedSignal());
  });
  for (;;) {
    int sig = 0;
    if (sigwait(&controls, &sig) != 0) continue;
    if (sig == MainReturnedSignal()) break;
    if (auto control = ControlForSignal(sig)) DeliverControl(*control);
  }
  serviceThread.join();
  return 0;
}

ServiceStatusHandle RegisterServiceCtrlHandlerEx(const char* serviceName, ServiceHandlerFunction handler,
                                                 void* context) {
  std::lock_guard guard(Host().lock);
  if (serviceName == nullptr || Host().name != serviceName) {
    SetLastError(kErrorServiceDoesNotExist);
    return 0;
  }
  // Replaces any earlier handler. Until one is registered, DeliverControl drops the controls it
  // gets.
  Host().handler = handler;
  Host().context = context;
  return 1;
}

std::uint32_t SetServiceStatus(ServiceStatusHandle handle, std::uint32_t currentState) {
  if (handle == 0) return kErrorInvalidHandle;
  RecordServiceState(currentState);
  Notify(currentState);
  return 0;
}

}  // namespace platform
