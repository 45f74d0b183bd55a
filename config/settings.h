// The service's settings: "quillon.ini" beside the executable, section "Quillon", read once at
// start-up. A missing file or key takes the default fixed when the product was built. The settings
// that the platform layer needs (code page, pipe folder, service manager) are handed to it
// (platform/os_config.h) whenever the settings are loaded or replaced, so a program that reads
// quillon.ini calls GetSettings() once at start, before its threads run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/scoped_override.h"

namespace config {

struct Settings {
  std::vector<std::string> allowedOrigins;  // AllowedOrigins: comma or blank separated
  std::string pipePassPhrase;               // PipePassPhrase
  std::string versionPassPhrase;            // VersionPassPhrase
  std::string codePage;                     // CodePage (an iconv name)
  std::string pipeDir;                      // PipeDir
  std::string unitDir;                      // UnitDir
  std::string systemctl;                    // Systemctl

  // Limits that keep one page or one local user from taking what others need. Byte counts
  // accept a K, M or G suffix (binary) in the file.
  std::uint64_t maxMessageBytes = 128ull << 20;         // MaxMessageBytes: one page message
  std::uint64_t userMessageBudget = 256ull << 20;       // UserMessageBudget: held for one user's requests
  std::size_t maxConnections = 4096;                    // MaxConnections: the whole service
  std::size_t maxConnectionsPerUser = 256;              // MaxConnectionsPerUser
  std::size_t maxAgentProgramsPerConnection = 32;       // MaxAgentProgramsPerConnection
  std::size_t maxAgentProgramsPerUser = 128;            // MaxAgentProgramsPerUser
};

// Reads a count such as "4096", "128M" or "1G" (K, M, G are powers of 1024). Empty, malformed,
// zero or overflowing text gives nothing.
std::optional<std::uint64_t> ParseCount(const std::string& text);

// The built-in defaults.
Settings DefaultSettings();

// Settings from an INI file; keys missing from it (or a missing file) keep their defaults.
Settings LoadSettingsFile(const std::string& path);

// The process's settings: loaded from "quillon.ini" in the executable's folder on first use.
const Settings& GetSettings();

// Replaces the process's settings (tests; call before starting threads that read them).
void SetSettingsForTesting(const Settings& settings);

// SetSettingsForTesting for a scope: the settings before it are back at its end.
class ScopedSettingsForTesting : platform::ScopedOverride<Settings> {
 public:
  explicit ScopedSettingsForTesting(const Settings& settings)
      : ScopedOverride([](const Settings& s) { SetSettingsForTesting(s); }, GetSettings(), settings) {}
};

}  // namespace config
