// A library loaded at run time (LoadLibraryEx / dlopen), released when its owner goes.
#pragma once

#include <string>

namespace platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Loads the library at the full `path`. Its own dependencies are looked for in its folder first
  // (LOAD_WITH_ALTERED_SEARCH_PATH on Windows), so that a program's library finds the DLLs it
  // came with rather than others of the same name. Not loaded on failure (last error set).
  static SharedLibrary Load(const std::string& path);

  bool loaded() const { return m_module != nullptr; }

  // The address of the exported `name`; nullptr when the library has none.
  void* Symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* module) : m_module(module) {}
  void* m_module = nullptr;
};

}  // namespace platform
