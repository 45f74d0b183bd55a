/*
 * Builds the settings by laying an INI file's values over the built-in defaults, and keeps one
 * current copy for the process. The first GetSettings() call loads that copy and later calls
 * return it, unless SetSettingsForTesting has put another in its place. Both work under one mutex
 * and pass four of the values on to the platform layer before releasing it.
 */
#include "config/settings.h"

#include <limits>
#include <memory>
#include <type_traits>
#include <mutex>

#include "platform/files/ini.h"
#include "platform/base/os_config.h"
#include "platform/files/paths.h"

namespace config {
namespace {

constexpr const char* kSection = "Quillon";
constexpr std::size_t kValueBufferSize = 4096;

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::string current;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == ';') {
      // Empty items are dropped, so a run of separators counts as one: "a, b;;c" gives a, b and c.
      if (!current.empty()) items.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) items.push_back(std::move(current));
  return items;
}

std::mutex g_settingsLock;
std::shared_ptr<const Settings> g_settings;
// Replaced settings stay alive: callers hold references to them.
std::vector<std::shared_ptr<const Settings>> g_retired;

// The values go by position, with systemctl before unitDir, the reverse of their order in
// Settings. All four are strings, so the compiler may not catch a swap.
void HandToPlatform(const Settings& s) { platform::SetOsConfig({s.codePage, s.pipeDir, s.systemctl, s.unitDir}); }

}  // namespace

std::optional<std::uint64_t> ParseCount(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  unsigned shift = 0;
  if (end > 0) {
    switch (text[end - 1]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: break;
    }
    if (shift != 0) --end;
  }
  if (end == 0) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, since an unsigned overflow would wrap unnoticed: after
    // 1844674407370955161 a 5 still fits, giving UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // The shift must not push bits out: "128M" gives 128 << 20 = 134217728, while "17179869184G"
  // would need 2^64 and is refused.
  if (value == 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

Settings DefaultSettings() {
  Settings s;
  s.allowedOrigins = SplitList(QUILLON_DEFAULT_ALLOWED_ORIGINS);
  s.pipePassPhrase = QUILLON_DEFAULT_PIPE_PASSPHRASE;
  s.versionPassPhrase = QUILLON_DEFAULT_VERSION_PASSPHRASE;
  s.codePage = QUILLON_DEFAULT_CODE_PAGE;
  s.pipeDir = QUILLON_DEFAULT_PIPE_DIR;
  s.unitDir = QUILLON_DEFAULT_UNIT_DIR;
  s.systemctl = QUILLON_DEFAULT_SYSTEMCTL;
  return s;
}

Settings LoadSettingsFile(const std::string& path) {
  Settings s = DefaultSettings();
  // A unique marker tells "key missing" apart from "key present but empty".
  const std::string missing = "\x01missing\x01";
  auto read = [&](const char* key, std::string& field) {
    std::string v = platform::GetPrivateProfileString(kSection, key, missing, kValueBufferSize, path);
    if (v != missing) field = std::move(v);
  };
  // Starts as the marker so that a key present but empty clears the default origins, while a
  // missing key leaves them.
  std::string origins = missing;
  read("AllowedOrigins", origins);
  if (origins != missing) s.allowedOrigins = SplitList(origins);
  read("PipePassPhrase", s.pipePassPhrase);
  read("VersionPassPhrase", s.versionPassPhrase);
  read("CodePage", s.codePage);
  read("PipeDir", s.pipeDir);
  read("UnitDir", s.unitDir);
  read("Systemctl", s.systemctl);
  // A limit that cannot be read keeps its default rather than becoming 0 or unlimited.
  auto readCount = [&](const char* key, auto& field) {
    std::string v = missing;
    read(key, v);
    if (v == missing) return;
    using Field = std::remove_reference_t<decltype(field)>;
    // Also keeps the default when the number exceeds the field's type, as 8G would in a 32-bit
    // size_t, instead of cutting it.
    if (auto n = ParseCount(v); n && *n <= std::numeric_limits<Field>::max()) field = static_cast<Field>(*n);
  };
  readCount("MaxMessageBytes", s.maxMessageBytes);
  readCount("UserMessageBudget", s.userMessageBudget);
  readCount("MaxConnections", s.maxConnections);
  readCount("MaxConnectionsPerUser", s.maxConnectionsPerUser);
  readCount("MaxAgentProgramsPerConnection", s.maxAgentProgramsPerConnection);
  readCount("MaxAgentProgramsPerUser", s.maxAgentProgramsPerUser);
  return s;
}

const Settings& GetSettings() {
  std::lock_guard lock(g_settingsLock);
  if (!g_settings) {
    // Read with the lock held, so threads that arrive together load the file once.
    g_settings = std::make_shared<const Settings>(LoadSettingsFile(platform::GetModuleDirectory() + "/quillon.ini"));
    HandToPlatform(*g_settings);
  }
  return *g_settings;
}

void SetSettingsForTesting(const Settings& settings) {
  std::lock_guard lock(g_settingsLock);
  if (g_settings) g_retired.push_back(g_settings);
  g_settings = std::make_shared<const Settings>(settings);
  HandToPlatform(*g_settings);
}

}  // namespace config
