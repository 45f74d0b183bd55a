#include "platform/files/paths.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

extern const char kPathSeparator = '/';

// Read once: the program's path does not change while it runs, and every relayed request asks
// for it (an agent's folder lies beside the service's).
std::string GetModuleFilePath() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }();
  return path;
}

std::string GetModuleDirectory() {
  const std::string path = GetModuleFilePath();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

namespace {

// The AppData folder as a base and a suffix to join; the base is empty when none is known.
struct AppDataParts {
  const char* base = "";
  const char* suffix = "";
};

AppDataParts FindAppData() {
  if (const char* v = std::getenv("AppData")) return {v, ""};
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return {xdg, ""};
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return {home, "/.config"};
  return {};
}

}  // namespace

std::string GetAppDataPath() {
  const AppDataParts parts = FindAppData();
  return std::string(parts.base) + parts.suffix;
}

bool GetAppDataPathInto(char* out, std::size_t size) {
  if (size == 0) return false;
  const AppDataParts parts = FindAppData();
  const int n = std::snprintf(out, size, "%s%s", parts.base, parts.suffix);
  if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
  out[0] = '\0';
  return false;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace platform
