// The real quillon executable: console commands, and the service under a notify socket with
// signals as controls.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include "platform/base/fd.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::RunToEnd;
using testing_support::TempDir;
using testing_support::WriteFile;

// Listens where NOTIFY_SOCKET points, as the service manager does.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : m_path(path) {
    // A datagram socket keeps message borders, so each recv in WaitFor returns one whole
    // notification. bind creates the socket file and fails when the path already exists, so a
    // second NotifySocket on the same path needs the old file removed first.
    m_fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  }
  // Reads messages until one contains `text`; false when none does within the time limit.
  bool WaitFor(const std::string& text, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polling in slices of at most 100 ms brings control back to the deadline check even when
    // nothing arrives. A message that doesn't match is consumed: a later WaitFor can't find it
    // again, so a test has to wait for states in the order the service sends them.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{m_fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, 0);
      if (n <= 0) continue;
      const std::string message(buf, static_cast<std::size_t>(n));
      // Every message is kept, matching or not, so that a failed expectation can print the whole
      // exchange.
      m_seen += message + "\n";
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  const std::string& seen() const { return m_seen; }

 private:
  std::string m_path;
  platform::UniqueFd m_fd;
  std::string m_seen;
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(ConsoleCommands, FirstLetterChoosesTheCommand) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    // A process hands its parent only the low eight bits of its exit code, so -1 is expected here
    // as 255, while the text still shows the full number.
    int status;
    const char* stderrText;  // a part of what standard error must say; null: nothing
  };
  const Case cases[] = {
      {{}, 255, "exit code -1"},
      {{"S"}, 0, nullptr},
      {{"-s"}, 0, nullptr},
      {{"x"}, 0, nullptr},
      {{"help"}, 0, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QUILLON_EXECUTABLE};
    // The arguments follow the program's path, so the first row of the table runs the executable
    // with no argument at all.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto out = dir / "out.txt";
    EXPECT_EQ(RunToEnd(argv, {"QUILLON_SERVICE="}, out), c.status) << (c.args.empty() ? "" : c.args[0]);
    const std::string said = ReadFile(out);
    if (c.stderrText) {
      EXPECT_NE(said.find(c.stderrText), std::string::npos) << said;
    } else {
      // Rows without an expected text demand complete silence, not just the absence of an error.
      EXPECT_EQ(said, "");
    }
  }
}

// A stand-in for systemctl where systemd does not run: it answers "show" from a script of states
// (one per call, the last one repeating) and records every call.
class StartCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The executable is copied into a folder of its own so that the quillon.ini written beside it
    // applies to this test alone.
    std::filesystem::create_directories(m_base / "Quillon");
    m_exe = (m_base / "Quillon/quillon").string();
    std::filesystem::copy_file(QUILLON_EXECUTABLE, m_exe);
    const std::string fake = (m_base / "fake-systemctl").string();
    WriteFile(fake,
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "echo \"$*\" >> \"$dir/calls\"\n"
              "case \"$1\" in\n"
              "  show) n=$(grep -c '^show' \"$dir/calls\"); line=$(sed -n \"${n}p\" \"$dir/states\");\n"
              "        [ -n \"$line\" ] || line=$(tail -n 1 \"$dir/states\");\n"
              "        echo \"LoadState=${line%% *}\"; echo \"ActiveState=${line#* }\";;\n"
              "  start) exit 0;;\n"
              "esac\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    WriteFile(m_base / "Quillon/quillon.ini", "[Quillon]\nSystemctl=" + fake + "\n");
  }
  // Call this once per test: the script appends to the calls file and nothing empties it, so a
  // second run would continue the numbering of states and add to the counts.
  int RunStart(const std::string& states) {
    WriteFile(m_base / "states", states);
    return RunToEnd({m_exe, "s"}, {"QUILLON_SERVICE="}, (m_base / "out.txt").string(), 120000);
  }
  std::string Calls() { return ReadFile(m_base / "calls"); }

  TempDir m_base;
  std::string m_exe;
};

TEST_F(StartCommandTest, AlreadyRunningAnswersAtOnce) {
  EXPECT_EQ(RunStart("loaded active\n"), 0);
  EXPECT_EQ(Count(Calls(), "show"), 1u);
  EXPECT_EQ(Count(Calls(), "start"), 0u) << "no start request for a running service";
}

TEST_F(StartCommandTest, StartsAndPollsUntilRunning) {
  EXPECT_EQ(RunStart("loaded inactive\nloaded activating\nloaded active\n"), 0);
  EXPECT_EQ(Count(Calls(), "start --no-block QVLSHSVC.service"), 1u);
  // One show per scripted state: the first query sees inactive and leads to the start request,
  // then two polls see activating and active.
  EXPECT_EQ(Count(Calls(), "show"), 3u);
}

TEST_F(StartCommandTest, NotInstalledReportsServiceDoesNotExist) {
  // The exit status keeps 1060 modulo 256, which is 36. Other codes share that remainder, so the
  // printed text is checked for the full number as well.
  EXPECT_EQ(RunStart("not-found inactive\n"), 1060 & 0xFF);
  EXPECT_NE(ReadFile(m_base / "out.txt").find("exit code 1060"), std::string::npos);
}

TEST_F(StartCommandTest, NeverRunningGivesUpAfter29Polls) {
  // With a single scripted state every show answers inactive, so the command can end only by
  // giving up. The status seen is 258 modulo 256, which is 2.
  EXPECT_EQ(RunStart("loaded inactive\n"), 258 & 0xFF);
  EXPECT_EQ(Count(Calls(), "show"), 1u + 29u) << "the first query, then 29 polls";
  EXPECT_NE(ReadFile(m_base / "out.txt").find("exit code 258 (0x102)"), std::string::npos);
}

TEST(StartCommand, ManagerThatCannotBeReachedGives6) {
  TempDir base;
  std::filesystem::create_directories(base / "Quillon");
  const std::string exe = (base / "Quillon/quillon").string();
  std::filesystem::copy_file(QUILLON_EXECUTABLE, exe);
  // Nothing is created at this path, so the configured program can't be run at all, unlike the
  // fake one that runs and reports a bad state.
  WriteFile(base / "Quillon/quillon.ini", "[Quillon]\nSystemctl=" + (base / "missing-systemctl").string() + "\n");
  EXPECT_EQ(RunToEnd({exe, "s"}, {"QUILLON_SERVICE="}), 6);
}

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logging has to be switched on before the service starts, because the tests read its progress
    // from the log files in this folder.
    std::filesystem::create_directories(m_dir / "AppData/OrvixSolutions/Dump");
    WriteFile(m_dir / "AppData/OrvixSolutions/Dump/set_log.ini", "[PQuillon]\nUSE_LOG=ON\n");
  }
  std::vector<std::string> Env() const {
    return {"QUILLON_SERVICE=1", "NOTIFY_SOCKET=" + (m_dir / "notify").string(),
            "AppData=" + (m_dir / "AppData").string()};
  }
  // Joins all .log files of the dump folder. Directory iteration has no fixed order, so callers
  // may count or search for lines but not compare positions across files.
  std::string Logs() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(m_dir / "AppData/OrvixSolutions/Dump")) {
      if (e.path().extension() == ".log") all += ReadFile(e.path());
    }
    return all;
  }

  TempDir m_dir;
};

TEST_F(ServiceProcessTest, ReportsStatesAndStopsOnSigterm) {
  // The socket must be bound before the child starts, or its first notification would have nowhere
  // to go.
  NotifySocket notify((m_dir / "notify").string());
  ChildProcess service({QUILLON_EXECUTABLE}, Env());
  // Signals wait for READY=1, since the default action of SIGUSR1 is to end a process that has not
  // yet installed a handler.
  ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.seen();

  service.Signal(SIGUSR1);
  EXPECT_TRUE(notify.WaitFor("STATUS=paused")) << notify.seen();
  service.Signal(SIGUSR2);
  EXPECT_TRUE(notify.WaitFor("STATUS=running")) << notify.seen();
  service.Signal(SIGHUP);  // a parameter change is accepted and ignored

  service.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1")) << notify.seen();
  EXPECT_EQ(service.Wait(5000), 0);
  const std::string logs = Logs();
  // The stop may come before the first cycle has begun; a cycle that ran ends all three threads.
  const std::size_t cycles = Count(logs, "AcceptThread Signal = ");
  EXPECT_LE(cycles, 1u) << logs;
  // With no cycle run the expected count is 0, with one it is 3, so both outcomes of the race pass
  // but a thread that fails to end does not.
  EXPECT_EQ(Count(logs, "STOP AcceptThread"), 3 * cycles) << logs;
}

TEST_F(ServiceProcessTest, StopRightAfterStartIsNotLost) {
  // A stop that arrives before the first serving cycle has made its stop event must still end it.
  for (int round = 0; round < 5; ++round) {
    // Closing a Unix socket leaves its file behind, and the next round's bind would fail on it.
    std::filesystem::remove(m_dir / "notify");
    NotifySocket notify((m_dir / "notify").string());
    ChildProcess service({QUILLON_EXECUTABLE}, Env());
    ASSERT_TRUE(notify.WaitFor("READY=1"));
    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(5000), 0) << "round " << round;
  }
}

// Binds and listens on 127.0.0.1:port, as another program holding the port would.
platform::UniqueFd HoldPort(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;  // connections of earlier tests may still linger on the port
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
    throw std::runtime_error("port busy");
  }
  // The port stays taken for as long as the caller keeps this descriptor; resetting it frees the
  // port.
  return fd;
}

// Sends the socket-policy request to the port and returns what comes back.
std::string AskPolicy(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty result also stands for a refused connection, which lets the caller simply try again.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  const char request[] = "<policy-file-request/>";
  ::send(fd.get(), request, sizeof request, 0);  // with its terminating zero byte
  // The limit applies to each recv, not to the whole answer. The loop below ends when the peer
  // closes, on an error or after five silent seconds, and returns whatever had arrived by then.
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

TEST_F(ServiceProcessTest, PortTakenByAnotherProgramRestartsTheCycleUntilItIsFree) {
  // The port is taken before the service starts, so that its very first cycle already meets the
  // conflict.
  auto held = HoldPort(45876);
  NotifySocket notify((m_dir / "notify").string());
  ChildProcess service({QUILLON_EXECUTABLE}, Env());
  ASSERT_TRUE(notify.WaitFor("READY=1"));
  // Wait until at least two cycles have failed on the taken port.
  for (int i = 0; i < 100 && Count(Logs(), "FlashSocket Listener Fail") < 2; ++i) usleep(100000);
  const std::string failing = Logs();
  EXPECT_GE(Count(failing, "FlashSocket Listener Fail"), 2u) << failing;
  // 10048 is the Windows Sockets number for an address in use, so the log is expected to carry
  // that instead of the Linux errno.
  EXPECT_NE(failing.find("bind ERROR = 10048"), std::string::npos) << failing;
  EXPECT_NE(failing.find("AcceptThread Signal = 2"), std::string::npos) << failing;

  // The port must be released before asking: until then AskPolicy would connect to the test's own
  // listener, which never answers.
  held.reset();
  std::string answer;
  // The service needs a fresh cycle to bind the freed port, so empty answers are retried up to 50
  // times with 100 ms between them.
  for (int i = 0; i < 50 && answer.empty(); ++i) {
    answer = AskPolicy(45876);
    if (answer.empty()) usleep(100000);
  }
  EXPECT_NE(answer.find("<cross-domain-policy>"), std::string::npos) << "the port serves once it is free";

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(5000), 0);
}

TEST_F(ServiceProcessTest, StopWhilePausedEndsTheService) {
  NotifySocket notify((m_dir / "notify").string());
  ChildProcess service({QUILLON_EXECUTABLE}, Env());
  ASSERT_TRUE(notify.WaitFor("READY=1"));
  service.Signal(SIGUSR1);
  ASSERT_TRUE(notify.WaitFor("STATUS=paused"));
  // SIGINT is used here where the other tests send SIGTERM, so this also covers the second stop
  // signal.
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(5000), 0);
}

TEST_F(ServiceProcessTest, RunsWithoutANotifySocket) {
  ChildProcess service({QUILLON_EXECUTABLE}, {"QUILLON_SERVICE=1", "NOTIFY_SOCKET=", "AppData=" + (m_dir / "AppData").string()});
  // Give it time to come up, then stop it: it must not depend on a service manager being there.
  for (int i = 0; i < 100 && Logs().find("STOP") == std::string::npos && !service.Wait(0); ++i) {
    // Sent once, after 20 sleeps of 50 ms, so the service has had at least a second to come up.
    if (i == 20) service.Signal(SIGTERM);
    usleep(50000);
  }
  EXPECT_EQ(service.Wait(5000), 0);
}

// The service's own installation in a folder of the test: the executable, a quillon.ini naming
// the pipe folder, and the dump folder with logging on.
class ServicePipeDirTest : public ServiceProcessTest {
 protected:
  void SetUp() override {
    // The base step comes first because it prepares the AppData folder that Env and Logs rely on.
    ServiceProcessTest::SetUp();
    std::filesystem::create_directories(m_dir / "Quillon");
    m_exe = (m_dir / "Quillon/quillon").string();
    std::filesystem::copy_file(QUILLON_EXECUTABLE, m_exe);
    WriteFile(m_dir / "Quillon/quillon.ini", "[Quillon]\nPipeDir=" + PipeDir() + "\n");
  }
  // SetUp only names this folder in quillon.ini; each test creates it with the mode and owner it
  // wants to try.
  std::string PipeDir() const { return (m_dir / "pipe").string(); }
  unsigned PipeDirMode() const {
    struct stat st {};
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    // A missing folder gives 0, which matches none of the expected modes.
    return ::stat(PipeDir().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string m_exe;
};

TEST_F(ServicePipeDirTest, ListableFolderIsMadePrivateAtStart) {
  std::filesystem::create_directories(PipeDir());
  // The mode is set explicitly because the one create_directories gives depends on the umask.
  ASSERT_EQ(::chmod(PipeDir().c_str(), 0755), 0);
  NotifySocket notify((m_dir / "notify").string());
  ChildProcess service({m_exe}, Env());
  ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.seen();
  // From 0755 to 0711 the group and others lose the read bit: they can still reach a name they
  // know inside the folder but can't list it.
  EXPECT_EQ(PipeDirMode(), 0711u);  // before any page has asked for an agent
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(5000), 0);
}

TEST_F(ServicePipeDirTest, FolderOfAnotherUserStopsTheServiceWithALogLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  std::filesystem::create_directories(PipeDir());
  ASSERT_EQ(::chmod(PipeDir().c_str(), 0755), 0);
  ASSERT_EQ(::chown(PipeDir().c_str(), 65534, 65534), 0);  // nobody
  const auto out = m_dir / "out.txt";
  std::vector<std::string> env = Env();
  env.push_back("NOTIFY_SOCKET=");
  EXPECT_EQ(RunToEnd({m_exe}, env, out), 5);  // access denied
  EXPECT_NE(ReadFile(out).find("cannot be made private"), std::string::npos) << ReadFile(out);
  EXPECT_NE(Logs().find("Pipe folder " + PipeDir() + " cannot be made private, ERROR = 5"), std::string::npos) << Logs();
  EXPECT_EQ(PipeDirMode(), 0755u);  // another user's folder is left alone
}

}  // namespace
