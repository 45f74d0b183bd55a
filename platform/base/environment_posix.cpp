#include "platform/base/environment.h"

#include <atomic>
#include <cstdlib>

namespace platform {
namespace {
std::atomic<std::uint64_t> g_generation{0};
}  // namespace

bool SetEnvironmentVariable(const char* name, const char* value) {
  const bool ok = value != nullptr ? ::setenv(name, value, 1) == 0 : ::unsetenv(name) == 0;
  g_generation.fetch_add(1, std::memory_order_release);
  return ok;
}

std::uint64_t EnvironmentGeneration() { return g_generation.load(std::memory_order_acquire); }

}  // namespace platform
