#include "platform/files/paths.h"

#include <windows.h>

#include <cstdio>

namespace platform {

extern const char kPathSeparator = '\\';

// Read once: the program's path does not change while it runs.
std::string GetModuleFilePath() {
  static const std::string path = [] {
    char buf[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
    return n == 0 || n >= sizeof buf ? std::string() : std::string(buf, n);
  }();
  return path;
}

std::string GetModuleDirectory() {
  const std::string path = GetModuleFilePath();
  const auto separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return {};
  return path.substr(0, separator);
}

// %AppData%: for the service, under the local system account, the system profile's roaming
// folder. An unset variable reads as empty.
std::string GetAppDataPath() {
  char buf[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableA("AppData", buf, sizeof buf);
  return n == 0 || n >= sizeof buf ? std::string() : std::string(buf, n);
}

bool GetAppDataPathInto(char* out, std::size_t size) {
  if (size == 0) return false;
  const DWORD n = ::GetEnvironmentVariableA("AppData", out, static_cast<DWORD>(size));
  if (n < size) return true;
  out[0] = '\0';
  return false;
}

bool PathExists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace platform
