// What the platform layer itself needs to know of the installation: the narrow code page, where the
// pipes live, which program is the service manager and where its unit goes. The application sets
// it once at start-up from its settings (config/settings.h); until then it holds the defaults
// fixed at build time.
// Any thread may read it; setting it while other threads use it is safe (they keep the old copy).
#pragma once

#include <memory>
#include <string>

namespace platform {

struct OsConfig {
  std::string codePage;   // an iconv name
  std::string pipeDir;    // the folder of the service's pipes
  std::string systemctl;  // the service manager's command
  std::string unitDir;    // where the service's unit file is installed
};

// The defaults fixed at build time.
OsConfig DefaultOsConfig();

// The configuration in force.
std::shared_ptr<const OsConfig> GetOsConfig();

// Replaces the configuration in force.
void SetOsConfig(const OsConfig& config);

}  // namespace platform
