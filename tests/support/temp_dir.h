// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  const std::string& str() const { return m_text; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
  // Lets programs that run as other users create files here (sticky, as /tmp).
  void OpenToAll() const;

 private:
  std::filesystem::path m_path;
  std::string m_text;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);

}  // namespace testing_support
