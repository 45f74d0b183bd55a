// What the INI readers of every system share.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// `value` cut to a caller's buffer of `bufferSize` bytes (bufferSize - 1 characters).
std::string CutToBuffer(std::string value, std::size_t bufferSize);

}  // namespace platform
