#include "platform/base/environment.h"

#include <windows.h>
#undef SetEnvironmentVariable

#include <atomic>
#include <cstdlib>

namespace platform {
namespace {
std::atomic<std::uint64_t> g_generation{0};
}  // namespace

// Both copies of the environment change: the process's own (GetEnvironmentVariable, the
// environment of started programs) and the C runtime's (getenv).
bool SetEnvironmentVariable(const char* name, const char* value) {
  const bool ok = ::SetEnvironmentVariableA(name, value) != 0;
  ::_putenv_s(name, value != nullptr ? value : "");
  g_generation.fetch_add(1, std::memory_order_release);
  return ok;
}

std::uint64_t EnvironmentGeneration() { return g_generation.load(std::memory_order_acquire); }

}  // namespace platform
