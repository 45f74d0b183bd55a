/*
 * Keeps one process-wide configuration as an immutable object behind a lock; a reader's shared
 * pointer stays valid and unchanged when a later set swaps in another object.
 */
#include "platform/os_config.h"

#include <mutex>

namespace platform {
namespace {

std::mutex g_configLock;
std::shared_ptr<const OsConfig> g_config;

}  // namespace

OsConfig DefaultOsConfig() {
  return OsConfig{QUILLON_DEFAULT_CODE_PAGE, QUILLON_DEFAULT_PIPE_DIR, QUILLON_DEFAULT_SYSTEMCTL, QUILLON_DEFAULT_UNIT_DIR};
}

std::shared_ptr<const OsConfig> GetOsConfig() {
  std::lock_guard lock(g_configLock);
  if (!g_config) g_config = std::make_shared<const OsConfig>(DefaultOsConfig());
  return g_config;
}

void SetOsConfig(const OsConfig& config) {
  // Copied before locking, so readers do not wait for the allocation.
  auto next = std::make_shared<const OsConfig>(config);
  std::lock_guard lock(g_configLock);
  g_config = std::move(next);
}

}  // namespace platform
