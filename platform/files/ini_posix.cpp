#include "platform/files/ini.h"

#include "platform/base/fd.h"
#include "platform/files/ini_text.h"

namespace platform {
namespace {

// Bounds what a settings file can make us read: INI files here are a few lines long.
constexpr std::size_t kMaxIniBytes = 1 << 20;

}  // namespace

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, std::size_t bufferSize,
                                    const std::string& path) {
  std::string text;
  if (ReadFileBounded(path, text, kMaxIniBytes) != 0) return CutToBuffer(defaultValue, bufferSize);
  return GetProfileStringFromText(text, section, key, defaultValue, bufferSize);
}

}  // namespace platform
