/*
 * Builds the folders, programs and settings that the dispatcher tests run against. The layout and
 * log helpers each change process-wide state in their constructor, the service directory or the
 * AppData variable, and put it back in their destructor. They must therefore be alive while the
 * code under test runs, and two of a kind should be nested, not interleaved.
 */
#include "support/dispatch_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/product_paths.h"
#include "platform/base/environment.h"

namespace dispatch_test {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed assertion returns from this function only; the caller carries on.
  ASSERT_TRUE(out.good()) << path;
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

void CopyProgram(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

std::string TestProgram(const std::string& name) { return std::string(QUILLON_BINARY_DIR) + "/tests/" + name; }

InstalledLayout::InstalledLayout() {
  MakeDirs(serviceDir());
  SetServiceDirectoryForTesting(serviceDir());
}

InstalledLayout::~InstalledLayout() { SetServiceDirectoryForTesting(""); }

void InstalledLayout::Install(const std::string& folder, const std::string& fileName, const std::string& program) {
  MakeDirs(base() + "/" + folder);
  CopyProgram(program, base() + "/" + folder + "/" + fileName);
}

void InstalledLayout::OpenToAll() {
  // Only folders are opened, while files keep their modes. The iterator does not visit its own
  // root, so the base is handled after the loop.
  for (const auto& entry : fs::recursive_directory_iterator(base())) {
    if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::all);
  }
  fs::permissions(base(), fs::perms::all);
}

LogCapture::LogCapture() {
  // Copied at once, because changing the environment can invalidate the pointer. The flag tells an
  // unset variable from an empty one.
  if (const char* v = std::getenv("AppData")) {
    m_hadAppData = true;
    m_previousAppData = v;
  }
  platform::SetEnvironmentVariable("AppData", m_dir.path().c_str());
  MakeDirs(m_dir.path() + "/OrvixSolutions/Dump");
  // Written after its folder is made, since opening a stream creates no directories.
  WriteFile(m_dir.path() + "/OrvixSolutions/Dump/set_log.ini", "[PQuillon]\nUSE_LOG=ON\n");
}

LogCapture::~LogCapture() {
  if (m_hadAppData) {
    platform::SetEnvironmentVariable("AppData", m_previousAppData.c_str());
  } else {
    platform::SetEnvironmentVariable("AppData", nullptr);
  }
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(m_dir.path() + "/OrvixSolutions/Dump")) {
    // Passes over set_log.ini, which lies in the same folder. Files come in no particular order,
    // so lines are in sequence only within one file.
    if (entry.path().extension() != ".log") continue;
    std::istringstream in(ReadFile(entry.path()));
    std::string line;
    while (std::getline(in, line, '\n')) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Cuts at the first "] ": in "[12:00] started" it is at 6, so the text from 8 on is kept.
      // Later brackets survive, and a line without a stamp stays whole.
      const auto stamp = line.find("] ");
      lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    }
  }
  return lines;
}

}  // namespace dispatch_test
