// What the process sends to the debugger output while a capture lives. On POSIX the layer writes
// it to the file that QUILLON_DEBUG_OUTPUT names, which the capture sets to a file of its own; on
// Windows it goes to the system's debug-output buffer, which the capture reads as a debug monitor
// does (one monitor per machine at a time: Wine runs each test in a prefix of its own).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

class DebugOutputCapture {
 public:
  // `file`: where the text goes on POSIX (unused on Windows).
  explicit DebugOutputCapture(const std::filesystem::path& file);
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // Everything sent since the capture began or was last cleared, including what this thread sent
  // just before the call.
  std::string Text();
  void Clear();

 private:
  class Monitor;
  std::filesystem::path m_file;
  std::unique_ptr<Monitor> m_monitor;  // Windows only
};

}  // namespace testing_support
