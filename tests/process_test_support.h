// Shared pieces of the process tests: temporary folders, copies of the child programs under the
// names a test needs, children that are always ended, and reading the service log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/process/process.h"
#include "platform/process/session.h"
#include "support/temp_dir.h"
#include "platform/base/environment.h"

namespace process_test {

namespace fs = std::filesystem;

// A temporary folder that others can enter (a child may run as another user), removed at the end.
// A temporary folder that the programs started as other users can write to.
class TempDir : public testing_support::TempDir {
 public:
  TempDir() { OpenToAll(); }
};

// Copies the test program `program` into `dir` as `name`; the copy's name is what /proc reports.
inline std::string CopyProgram(const fs::path& dir, const std::string& program, const std::string& name) {
  const fs::path target = dir / name;
  fs::copy_file(fs::path(QUILLON_BINARY_DIR) / "tests" / program, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return target.string();
}

// The identity of the tests themselves: launching with it changes no user.
inline platform::UserToken OwnToken() {
  platform::UserToken token;
  token.uid = ::geteuid();
  token.gid = ::getegid();
  return token;
}

inline std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// A child that is ended and waited for when the test leaves, whatever happened.
class Child {
 public:
  Child() = default;
  explicit Child(platform::ProcessHandle handle) : m_handle(std::move(handle)) {}
  Child(Child&&) = default;
  Child& operator=(Child&&) = default;
  ~Child() {
    if (!m_handle.valid()) return;
    m_handle.Terminate();
    m_handle.Wait(10000);
    m_handle.ExitCode();  // returns once the child has been reaped
  }
  platform::ProcessHandle& handle() { return m_handle; }
  platform::ProcessId pid() const { return m_handle.pid(); }

 private:
  platform::ProcessHandle m_handle;
};

// Starts `path` with `commandLine` as `token`; fails the test when it does not start.
inline Child Start(const std::string& path, const std::string& commandLine,
                   const platform::UserToken& token = OwnToken(),
                   const std::vector<std::string>& environment = OwnEnvironment()) {
  platform::ProcessHandle handle;
  const std::uint32_t err = platform::LaunchProcess(token, path, commandLine, environment, handle);
  EXPECT_EQ(err, 0u) << path;
  return Child(std::move(handle));
}

// Waits (bounded) until `path` exists; a guard against a hang, not a timing check.
inline bool WaitForFile(const fs::path& path) {
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The pids of this process's living children (every thread's), zombies included.
inline std::vector<platform::ProcessId> ChildrenOfThisProcess() {
  std::vector<platform::ProcessId> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream in(ReadFile(task.path() / "children"));
    platform::ProcessId pid = 0;
    while (in >> pid) pids.push_back(pid);
  }
  return pids;
}

// Serialises, across the test processes that run in parallel, the tests that depend on which
// processes of one kind run on the machine (the first browser decides the session; the last
// updater is the one found). Held for the scope.
class MachineLock {
 public:
  explicit MachineLock(const std::string& name)
      : m_fd(::open((fs::temp_directory_path() / ("quillon-test-" + name + ".lock")).c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (m_fd) ::flock(m_fd.get(), LOCK_EX);
  }

 private:
  platform::UniqueFd m_fd;
};

// Turns the service log on into a temporary dump folder for the scope, and reads it back.
class LogCapture {
 public:
  LogCapture() {
    const char* old = std::getenv("AppData");
    if (old != nullptr) m_oldAppData = old;
    m_hadAppData = old != nullptr;
    const fs::path dump = m_dir.path() / "OrvixSolutions" / "Dump";
    fs::create_directories(dump);
    std::ofstream(dump / "set_log.ini") << "[PQuillon]\nUSE_LOG=ON\n";
    platform::SetEnvironmentVariable("AppData", m_dir.path().c_str());
    m_dump = dump;
  }
  ~LogCapture() {
    if (m_hadAppData) {
      platform::SetEnvironmentVariable("AppData", m_oldAppData.c_str());
    } else {
      platform::SetEnvironmentVariable("AppData", nullptr);
    }
  }
  std::string Text() const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(m_dump)) {
      if (entry.path().extension() == ".log") all += ReadFile(entry.path());
    }
    return all;
  }

 private:
  TempDir m_dir;
  fs::path m_dump;
  std::string m_oldAppData;
  bool m_hadAppData = false;
};

}  // namespace process_test
