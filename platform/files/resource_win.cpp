#include "platform/files/resource.h"

#include <windows.h>
#undef FindResource

#include <string>

namespace platform {

// The program's own PE resources (its .rc), found by type name and number. A loaded resource
// lives as long as the module: nothing to free.
std::optional<std::span<const unsigned char>> FindResource(std::string_view type, int id) {
  const std::string typeName(type);
  HRSRC found = ::FindResourceA(nullptr, MAKEINTRESOURCEA(id), typeName.c_str());
  if (found == nullptr) return std::nullopt;
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  const DWORD size = ::SizeofResource(nullptr, found);
  const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  if (data == nullptr) return std::nullopt;
  return std::span<const unsigned char>(static_cast<const unsigned char*>(data), size);
}

}  // namespace platform
