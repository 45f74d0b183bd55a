// A program the test starts as a real child process, killed and reaped when the object goes.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv` and the test's environment plus `env` ("NAME=value"; a "NAME="
  // entry with an empty value removes the variable). Standard output and error go to `outputFile`
  // when given.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& outputFile = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  void Signal(int sig) const;
  // The exit status (or 128 + signal) once the process has ended, waiting up to timeoutMs.
  std::optional<int> Wait(int timeoutMs);

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// Runs a program to its end and returns its exit status (-1 when it did not end in time).
int RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::string& outputFile = "", int timeoutMs = 60000);

}  // namespace testing_support
