/*
 * Finds the program's own path through /proc and the user's configuration directory through the
 * environment; an empty string means not found.
 */
#include "platform/paths.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string GetModuleFilePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length must come from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string GetModuleDirectory() {
  const std::string path = GetModuleFilePath();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

std::string GetAppDataPath() {
  // AppData wins even when set but empty, whereas an empty XDG_CONFIG_HOME or HOME counts as
  // unset.
  if (const char* v = std::getenv("AppData")) return v;
  std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = Env("HOME");
  if (!home.empty()) return home + "/.config";
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace platform
