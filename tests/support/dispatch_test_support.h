// Helpers for the dispatcher and agent tests: temporary folders, an installed layout of the
// products in one, and a capture of the service's log lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_interface.h"
#include "platform/process/process.h"
#include "support/browser_connection.h"
#include "support/temp_dir.h"

namespace dispatch_test {

// A fresh temporary folder, removed with everything in it at destruction; its path as text.
class TempDir : public testing_support::TempDir {
 public:
  const std::string& path() const { return str(); }
};

void WriteFile(const std::string& path, const std::string& content);
using testing_support::ReadFile;
void MakeDirs(const std::string& path);
// Copies a file keeping it executable.
void CopyProgram(const std::string& from, const std::string& to);
// A program built beside the tests (build/tests/NAME).
std::string TestProgram(const std::string& name);

// "<tmp>/Quillon" stands in for the service's folder, so that "<tmp>/" is the product base
// folder. Restores the real folder at destruction.
class InstalledLayout {
 public:
  InstalledLayout();
  ~InstalledLayout();
  const std::string& base() const { return m_dir.path(); }  // without the trailing '/'
  std::string serviceDir() const { return base() + "/Quillon"; }
  // Installs `program` as <base>/<folder>/<file name>.
  void Install(const std::string& folder, const std::string& fileName, const std::string& program);
  // Lets every user create files in the layout (programs that run as another user write there).
  void OpenToAll();

 private:
  TempDir m_dir;
};

// Turns the log on (AppData pointing into a temporary folder) for its lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // The messages written so far, without their time stamps and line ends.
  std::vector<std::string> Lines() const;

 private:
  TempDir m_dir;
  std::string m_previousAppData;
  bool m_hadAppData = false;
};

// Serialises, across the test processes that run at once, the tests that depend on which programs
// of a kind run on the machine ("browser": the first browser decides the user; "updater": the
// updaters that run). Shared with the other areas' tests by name. Take "browser" before "updater".
class MachineLock {
 public:
  explicit MachineLock(const std::string& name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int m_fd = -1;
};

// A browser ("firefox") holding a page's connection, as "nobody" when the tests run as root, else
// as the tests' own user: peer() is that connection's owner, whose programs a launcher started for
// it runs. Ended when the object goes.
class BrowserStandIn {
 public:
  BrowserStandIn();
  bool started() const { return m_connection->connected(); }
  std::uint32_t uid() const { return m_uid; }
  const std::optional<platform::SocketOwner>& peer() const { return m_connection->peer(); }

 private:
  MachineLock m_updaters{"updater"};
  TempDir m_dir;
  std::uint32_t m_uid = 0;
  std::unique_ptr<testing_support::BrowserConnection> m_connection;
};

// An agent that answers what the test tells it and remembers what it was asked.
class FakeAgent : public AgentInterface {
 public:
  explicit FakeAgent(const char* dirName) : m_dirName(dirName) {}
  std::string NamedPipeProcess(const std::string& connection, const std::string& request) override {
    connections.push_back(connection);
    requests.push_back(request);
    return answer;
  }
  void AgentKill() override { ++kills; }
  const char* GetAgentDirName() const override { return m_dirName; }
  bool GetIntigrityState() const override { return integrity; }
  void SetIntigrityState(bool state) override { integrity = state; }

  std::string answer = "{\"result\":0}";
  bool integrity = true;  // started already: no updater
  std::vector<std::string> connections;
  std::vector<std::string> requests;
  int kills = 0;

 private:
  const char* m_dirName;
};

}  // namespace dispatch_test
