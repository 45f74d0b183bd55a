#include "platform/files/ini.h"

#include <windows.h>
#undef GetPrivateProfileString

#include <vector>

#include "platform/files/ini_text.h"

namespace platform {

// The system's own reader; it leaves the thread's last error as the lookup made it.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, std::size_t bufferSize,
                                    const std::string& path) {
  if (bufferSize == 0) return {};
  std::vector<char> buffer(bufferSize, '\0');
  const DWORD n = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(), buffer.data(),
                                             static_cast<DWORD>(bufferSize), path.c_str());
  return CutToBuffer(std::string(buffer.data(), n), bufferSize);
}

}  // namespace platform
