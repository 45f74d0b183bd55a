#include "platform/base/os_config.h"

#include <mutex>

#include "platform/base/generation_cache.h"
#include "platform/base/thread_owned.h"

namespace platform {
namespace {

std::mutex g_configLock;
std::shared_ptr<const OsConfig> g_config;
// Counts the settings made, so that each thread can keep the one it read: the conversions of every
// message ask for it, and taking the lock each time showed in the service's CPU time
// (bench/README.md).
GenerationCounter g_generation;

}  // namespace

OsConfig DefaultOsConfig() {
  return OsConfig{QUILLON_DEFAULT_CODE_PAGE, QUILLON_DEFAULT_PIPE_DIR, QUILLON_DEFAULT_SYSTEMCTL, QUILLON_DEFAULT_UNIT_DIR};
}

std::shared_ptr<const OsConfig> GetOsConfig() {
  auto& kept = ThreadOwned<GenerationCache<std::shared_ptr<const OsConfig>>>();
  return kept.Get(g_generation.Current(), [] {
    std::lock_guard lock(g_configLock);
    if (!g_config) g_config = std::make_shared<const OsConfig>(DefaultOsConfig());
    return g_config;
  });
}

void SetOsConfig(const OsConfig& config) {
  auto next = std::make_shared<const OsConfig>(config);
  std::lock_guard lock(g_configLock);
  g_config = std::move(next);
  g_generation.Advance();
}

}  // namespace platform
