#include "platform/base/os_config.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {
namespace {

std::mutex g_configLock;
std::shared_ptr<const OsConfig> g_config;
// Counts the settings made, so that each thread can keep the one it read: the conversions of every
// message ask for it, and the lock was a hundredth of the service's CPU time per request.
std::atomic<std::uint64_t> g_generation{0};

}  // namespace

OsConfig DefaultOsConfig() {
  return OsConfig{QUILLON_DEFAULT_CODE_PAGE, QUILLON_DEFAULT_PIPE_DIR, QUILLON_DEFAULT_SYSTEMCTL, QUILLON_DEFAULT_UNIT_DIR};
}

std::shared_ptr<const OsConfig> GetOsConfig() {
  thread_local std::shared_ptr<const OsConfig> kept;
  thread_local std::uint64_t keptGeneration = 0;
  if (kept && keptGeneration == g_generation.load(std::memory_order_acquire)) return kept;
  std::lock_guard lock(g_configLock);
  if (!g_config) g_config = std::make_shared<const OsConfig>(DefaultOsConfig());
  kept = g_config;
  keptGeneration = g_generation.load(std::memory_order_relaxed);
  return kept;
}

void SetOsConfig(const OsConfig& config) {
  auto next = std::make_shared<const OsConfig>(config);
  std::lock_guard lock(g_configLock);
  g_config = std::move(next);
  g_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace platform
