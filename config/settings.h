// The service's settings: "quillon.ini" beside the executable, section "Quillon", read once at
// start-up. A missing file or key takes the default fixed when the product was built. The settings
// that the platform layer needs (code page, pipe folder, service manager) are handed to it
// (platform/os_config.h) whenever the settings are loaded or replaced, so a program that reads
// quillon.ini calls GetSettings() once at start, before its threads run.
#pragma once

#include <string>
#include <vector>

namespace config {

struct Settings {
  std::vector<std::string> allowedOrigins;  // AllowedOrigins: comma or blank separated
  std::string pipePassPhrase;               // PipePassPhrase
  std::string versionPassPhrase;            // VersionPassPhrase
  std::string codePage;                     // CodePage (an iconv name)
  std::string pipeDir;                      // PipeDir
  std::string unitDir;                      // UnitDir
  std::string systemctl;                    // Systemctl
};

// The built-in defaults.
Settings DefaultSettings();

// Settings from an INI file; keys missing from it (or a missing file) keep their defaults.
Settings LoadSettingsFile(const std::string& path);

// The process's settings: loaded from "quillon.ini" in the executable's folder on first use.
const Settings& GetSettings();

// Replaces the process's settings (tests; call before starting threads that read them).
void SetSettingsForTesting(const Settings& settings);

}  // namespace config
