/*
 * Reads two text values of one registry key into the caller's strings. Each value passes through a
 * fixed stack buffer, and the outputs are assigned only once the product name has been read, so a
 * false result leaves them as they were.
 */
#include "platform/service/system_version.h"

#include <windows.h>

#include <memory>
#include <type_traits>

namespace platform {
namespace {

struct KeyCloser {
  void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

constexpr DWORD kValueBufferSize = 260;

bool ReadTextValue(HKEY key, const char* name, std::string& out) {
  char buf[kValueBufferSize] = {};
  // One byte less than the zeroed buffer: at most 259 bytes are stored, so a zero always follows
  // the text. A longer value makes the query fail.
  DWORD size = sizeof buf - 1;
  DWORD type = 0;
  if (::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) {
    return false;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  out.assign(buf);  // the stored text may or may not carry its terminator
  return true;
}

}  // namespace

bool ReadWindowsVersionKey(std::string& productName, std::string& currentBuildNumber) {
  HKEY raw = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\", 0, KEY_QUERY_VALUE,
                      &raw) != ERROR_SUCCESS) {
    return false;
  }
  const UniqueKey key(raw);
  std::string name;
  if (!ReadTextValue(key.get(), "ProductName", name)) return false;
  std::string build;
  ReadTextValue(key.get(), "CurrentBuildNumber", build);  // no number reads as 0
  productName = name;
  currentBuildNumber = build;
  return true;
}

}  // namespace platform
