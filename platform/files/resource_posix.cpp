/*
 * Scans the linked table in order and returns a view, not a copy, of the first entry matching both
 * number and type.
 */
#include "platform/files/resource.h"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

bool SameTypeName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // A negative char passed to toupper is undefined behaviour, hence the casts.
    return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<std::span<const unsigned char>> FindResource(std::string_view type, int id) {
  for (const auto& entry : ResourceTable()) {
    if (entry.id == id && SameTypeName(entry.type, type)) return std::span<const unsigned char>(entry.data, entry.size);
  }
  return std::nullopt;
}

}  // namespace platform
