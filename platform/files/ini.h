// Reading INI files the way GetPrivateProfileString does: section and key names compared without
// regard to case, the value trimmed of blanks, the default when anything is missing, and the
// result cut to the caller's buffer size (size - 1 characters).
#pragma once

#include <cstddef>
#include <string>

namespace platform {

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, std::size_t bufferSize,
                                    const std::string& path);

// The same lookup over INI text already in memory (for settings read once, and for tests).
std::string GetProfileStringFromText(const std::string& text, const std::string& section,
                                     const std::string& key, const std::string& defaultValue,
                                     std::size_t bufferSize);

}  // namespace platform
