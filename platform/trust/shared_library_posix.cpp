/*
 * Holds a dlopen handle for one owner at a time: a move leaves the source null, and assignment or
 * destruction closes what is held. Symbol on an object without a library returns null.
 */
#include "platform/trust/shared_library.h"

#include <dlfcn.h>

#include <utility>

#include "platform/base/error.h"

namespace platform {

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : m_module(std::exchange(other.m_module, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (m_module != nullptr) ::dlclose(m_module);
    m_module = std::exchange(other.m_module, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (m_module != nullptr) ::dlclose(m_module);
}

// dlopen reports no errno: a library that cannot be loaded reads as a missing file.
SharedLibrary SharedLibrary::Load(const std::string& path) {
  // RTLD_NOW resolves functions at load time, so a missing one fails here and not at a later call.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) SetLastError(kErrorFileNotFound);
  return SharedLibrary(module);
}

void* SharedLibrary::Symbol(const char* name) const { return m_module != nullptr ? ::dlsym(m_module, name) : nullptr; }

}  // namespace platform
