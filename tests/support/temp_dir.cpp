#include "support/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

// A folder of a new random name in the system's temporary folder; creating it is the test of
// whether the name was free, so two tests never share one.
std::filesystem::path MakeUniqueFolder() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::filesystem::path parent = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "quillon-test-" << std::hex << random();
    std::error_code ec;
    if (!std::filesystem::create_directory(parent / name.str(), ec)) continue;
    std::filesystem::permissions(parent / name.str(), std::filesystem::perms::owner_all, ec);  // ours alone
    return parent / name.str();
  }
  throw std::runtime_error("no temporary folder could be made");
}

}  // namespace

TempDir::TempDir() : m_path(MakeUniqueFolder()), m_text(m_path.string()) {}

void TempDir::OpenToAll() const {
  std::filesystem::permissions(m_path, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace testing_support
