// The program's embedded resources (type and number, as executable resources are named): byte
// blocks compiled into the program at build time (the library quillon_resources, made from files
// the build produces). Read-only and safe to use from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

struct ResourceEntry {
  const char* type;  // "BIN"
  int id;            // 101
  const unsigned char* data;
  std::size_t size;
};

// The table of the resources linked into this program (defined by the generated library).
std::span<const ResourceEntry> ResourceTable();

// The bytes of resource (type, id); none when the program has no such resource. The type is
// compared without regard to letter case, as resource types are.
std::optional<std::span<const unsigned char>> FindResource(std::string_view type, int id);

}  // namespace platform
