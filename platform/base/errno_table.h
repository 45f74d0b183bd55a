// The table from errno values to the system's codes, one per system: the C library's errno values
// differ, the translation beside them does not (error.cpp).
#pragma once

#include <cstdint>
#include <span>

namespace platform {

struct ErrnoEntry {
  int err;
  std::uint32_t file;    // Win32 code
  std::uint32_t socket;  // Windows Sockets code
};

std::span<const ErrnoEntry> ErrnoTable();

}  // namespace platform
