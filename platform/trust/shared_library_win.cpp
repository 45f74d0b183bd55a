/*
 * Holds a module handle for one owner at a time and frees it on destruction or when another is
 * moved in. A failed load yields an object holding null, on which Symbol returns null.
 */
#include "platform/trust/shared_library.h"

#include <windows.h>

#include <utility>

namespace platform {

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : m_module(std::exchange(other.m_module, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Without this test a self-move would free the module and then store its stale handle again.
  if (this != &other) {
    if (m_module != nullptr) ::FreeLibrary(static_cast<HMODULE>(m_module));
    m_module = std::exchange(other.m_module, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (m_module != nullptr) ::FreeLibrary(static_cast<HMODULE>(m_module));
}

SharedLibrary SharedLibrary::Load(const std::string& path) {
  return SharedLibrary(::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void* SharedLibrary::Symbol(const char* name) const {
  if (m_module == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(m_module), name));
}

}  // namespace platform
