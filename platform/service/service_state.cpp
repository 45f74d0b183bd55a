#include "platform/service/service_host.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

// The state this process reported last: what an interrogation is answered with, without a round
// trip through the service manager to the handler.
struct ReportedState {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::uint32_t> state;
};

ReportedState& Reported() {
  static ReportedState reported;
  return reported;
}

}  // namespace

void RecordServiceState(std::uint32_t state) {
  {
    std::lock_guard guard(Reported().lock);
    Reported().state = state;
  }
  Reported().changed.notify_all();
}

std::optional<std::uint32_t> InterrogateOwnService() {
  std::lock_guard guard(Reported().lock);
  return Reported().state;
}

std::uint32_t WaitForServiceStateChange(std::uint32_t state, int timeoutMs) {
  std::unique_lock guard(Reported().lock);
  const auto differs = [&] { return Reported().state.value_or(0) != state; };
  if (timeoutMs < 0) {
    Reported().changed.wait(guard, differs);
  } else {
    Reported().changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), differs);
  }
  return Reported().state.value_or(0);
}

}  // namespace platform
