// The Windows process functions against real processes under Wine: programs started through
// WTSQueryUserToken and CreateProcessAsUser, Toolhelp snapshots, name-checked ending, exit codes,
// the command line as the child splits it, and the launch for the owner of a loopback connection.
// Under Wine every process runs as the one user of the prefix, so "the page's user" is that user.
#include <gtest/gtest.h>

#include "platform/win/native_win.h"

#include <iphlpapi.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/socket_owner.h"
#include "platform/process/process.h"
#include "platform/process/session.h"
#include "platform/sync/cancel.h"
#include "platform/text/command_line.h"
#include "process/launch.h"
#include "process/process_lookup.h"

namespace {

namespace fs = std::filesystem;

constexpr char kChildName[] = "process_test_child.exe";

fs::path ProgramDir() {
  char path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  return fs::path(std::string(path, n)).parent_path();
}

std::string ChildPath() { return (ProgramDir() / kChildName).string(); }

class TempDir {
 public:
  TempDir() {
    char base[MAX_PATH];
    ::GetTempPathA(sizeof base, base);
    m_path = fs::path(base) / ("quillon-process-" + std::to_string(::GetCurrentProcessId()) + "-" +
                               std::to_string(++s_count));
    fs::create_directories(m_path);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  const fs::path& path() const { return m_path; }

 private:
  static inline int s_count = 0;
  fs::path m_path;
};

std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The user and session of this process, as the launch would have them for a page of its own.
platform::UserToken OwnToken() {
  platform::UserToken token;
  EXPECT_EQ(platform::ReadProcessUser(platform::CurrentProcessId(), token.uid), 0u);
  EXPECT_EQ(platform::ReadProcessSessionId(platform::CurrentProcessId(), token.sessionId), 0u);
  EXPECT_EQ(platform::CompleteUserToken(token), 0u);
  return token;
}

struct ChildSettings {
  std::string commandLine;
  std::optional<fs::path> out;       // where it writes its arguments
  std::optional<fs::path> waitWhile;  // it runs while this file exists
  std::optional<std::string> exitCode;
};

platform::ProcessHandle StartChild(const std::string& program, const ChildSettings& settings) {
  const platform::UserToken token = OwnToken();
  std::vector<std::string> environment = platform::CreateEnvironmentBlock(token);
  EXPECT_FALSE(environment.empty());
  if (settings.out) environment.push_back("QUILLON_TEST_CHILD_OUT=" + settings.out->string());
  if (settings.waitWhile) environment.push_back("QUILLON_TEST_CHILD_WAIT=" + settings.waitWhile->string());
  if (settings.exitCode) environment.push_back("QUILLON_TEST_CHILD_EXIT=" + *settings.exitCode);
  platform::ProcessHandle process;
  EXPECT_EQ(platform::LaunchProcess(token, program, settings.commandLine, environment, process), 0u);
  return process;
}

// A child that runs until the test removes its file (or the child is ended).
class RunningChild {
 public:
  explicit RunningChild(const std::string& program = ChildPath()) {
    std::ofstream(m_dir.path() / "run").put('x');
    m_process = StartChild(program, {.waitWhile = m_dir.path() / "run"});
  }
  ~RunningChild() {
    fs::remove(m_dir.path() / "run");
    if (m_process.valid() && m_process.Wait(10000) != platform::WaitResult::kEnded) m_process.Terminate();
  }
  const platform::ProcessHandle& process() const { return m_process; }
  platform::ProcessId pid() const { return m_process.pid(); }

 private:
  TempDir m_dir;
  platform::ProcessHandle m_process;
};

class WindowsProcess : public testing::Test {
 protected:
  platform::ScopedCancelWatch m_noCancel{platform::kNoCancel};
};

struct SplitCase {
  const char* commandLine;
  std::vector<std::string> args;
};

// The child gets the command line whole, with nothing in front of it, and splits it by the
// Windows rules: the updater's four quoted fields come back as four values.
TEST_F(WindowsProcess, CommandLineReachesTheChildAsTheWindowsRulesSplitIt) {
  const std::string url = R"(https://x.example/s?a="1"&b=C:\d\)";
  const std::string updaterLine = platform::QuoteWindowsArgument(url) + " " + platform::QuoteWindowsArgument("1.0.2") +
                                  " " + platform::QuoteWindowsArgument(R"(C:\Program Files\VELLUMO\)") + " " +
                                  platform::QuoteWindowsArgument("used");
  const SplitCase cases[] = {
      {"1234", {"1234"}},
      // No command line: the system gives the program its own quoted path as the command line.
      {"", {ChildPath()}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a\\\"b c\d)", {R"(a\"b)", R"(c\d)"}},
      {R"("" "" "C:\dir" "unused")", {"", "", R"(C:\dir)", "unused"}},
      {updaterLine.c_str(), {url, "1.0.2", R"(C:\Program Files\VELLUMO\)", "used"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.commandLine);
    TempDir dir;
    const fs::path out = dir.path() / "args.txt";
    const platform::ProcessHandle child = StartChild(ChildPath(), {.commandLine = c.commandLine, .out = out});
    ASSERT_TRUE(child.valid());
    ASSERT_EQ(child.Wait(30000), platform::WaitResult::kEnded);
    EXPECT_EQ(child.ExitCode(), 0);
    EXPECT_EQ(ReadLines(out), c.args);
  }
}

// Codes are whole on Windows: the updater's 0x1100..0x1600 and any other value read as they are.
TEST_F(WindowsProcess, ExitCodesReadAsTheyAre) {
  for (const char* code : {"0", "1", "0x11", "0x1100", "0x1300", "0x1600", "0x12345", "0xC0000005"}) {
    SCOPED_TRACE(code);
    const platform::ProcessHandle child = StartChild(ChildPath(), {.exitCode = code});
    ASSERT_TRUE(child.valid());
    ASSERT_EQ(child.Wait(30000), platform::WaitResult::kEnded);
    EXPECT_EQ(static_cast<std::uint32_t>(child.ExitCode()), std::stoul(code, nullptr, 0));
    EXPECT_FALSE(child.Watch().Running());
  }
}

TEST_F(WindowsProcess, RunningChildIsStillActiveAndWatched) {
  RunningChild child;
  ASSERT_TRUE(child.process().valid());
  EXPECT_EQ(child.process().ExitCode(), platform::kStillActive);
  EXPECT_TRUE(child.process().Watch().Running());
  EXPECT_EQ(child.process().Wait(50), platform::WaitResult::kTimedOut);
  const platform::ProcessHandle copy = child.process().Duplicate();
  ASSERT_TRUE(copy.valid());
  EXPECT_EQ(copy.pid(), child.pid());
}

TEST_F(WindowsProcess, SnapshotFindsAStartedChildByName) {
  RunningChild child;
  std::vector<platform::ProcessEntry> processes;
  ASSERT_TRUE(platform::SnapshotProcesses(processes));
  const auto found = std::find_if(processes.begin(), processes.end(),
                                  [&](const platform::ProcessEntry& e) { return e.pid == child.pid(); });
  ASSERT_NE(found, processes.end());
  EXPECT_EQ(found->exeName, kChildName);
  EXPECT_TRUE(std::none_of(processes.begin(), processes.end(), [](const auto& e) { return e.pid == 0; }));
  EXPECT_EQ(platform::ProcessExecutableName(child.pid()), kChildName);
  EXPECT_EQ(GetProcessNameById(child.pid()), kChildName);
  EXPECT_GE(CountProcessByName(kChildName), 1);
  EXPECT_EQ(CountProcessByName("PROCESS_TEST_CHILD.EXE"), 0);  // names compare case-sensitively
  EXPECT_EQ(GetProcessNameById(0), "");
}

TEST_F(WindowsProcess, NameCheckedKillRefusesAWrongName) {
  RunningChild child;
  EXPECT_EQ(platform::TerminateProcessNamed(child.pid(), "other.exe"), platform::kErrorNotFound);
  EXPECT_EQ(platform::TerminateProcessNamed(child.pid(), "PROCESS_TEST_CHILD.EXE"), platform::kErrorNotFound);
  EXPECT_EQ(KillProcessById(child.pid(), "other.exe"), 1);  // "not running under that name"
  EXPECT_EQ(child.process().Wait(300), platform::WaitResult::kTimedOut) << "a wrong name ended the process";

  std::uint32_t uid = 0;
  ASSERT_EQ(platform::ReadProcessUser(child.pid(), uid), 0u);
  EXPECT_EQ(platform::TerminateUserProcessNamed(child.pid(), kChildName, uid + 1000), platform::kErrorNotFound);
  EXPECT_EQ(child.process().Wait(300), platform::WaitResult::kTimedOut) << "another user's kill ended the process";

  EXPECT_EQ(platform::TerminateProcessNamed(child.pid(), kChildName), 0u);
  ASSERT_EQ(child.process().Wait(10000), platform::WaitResult::kEnded);
  EXPECT_EQ(child.process().ExitCode(), 0);
}

TEST_F(WindowsProcess, ProtectedIdsAreNeverEnded) {
  for (const platform::ProcessId pid : {-1, 0, 4, platform::CurrentProcessId()}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(platform::IsProtectedProcessId(pid));
    EXPECT_NE(platform::TerminateProcessNamed(pid, "process_test.exe"), 0u);
  }
  EXPECT_EQ(KillProcessById(0, "x.exe"), 1);
  EXPECT_EQ(KillProcessById(-1, "x.exe"), 1);
}

TEST_F(WindowsProcess, KillOtherByNameSparesTheGivenIdAndEndsOnlyTheFirst) {
  RunningChild first;
  RunningChild second;
  EXPECT_EQ(KillOtherProcessByName(kChildName, first.pid()), 1);
  ASSERT_EQ(second.process().Wait(10000), platform::WaitResult::kEnded);
  EXPECT_EQ(first.process().Wait(300), platform::WaitResult::kTimedOut);
  EXPECT_EQ(KillOtherProcessByName(kChildName, first.pid()), 0);
}

// The updater found by its name, waited for, and its code read as it is.
TEST_F(WindowsProcess, UpdaterFoundByNameAndItsCodeRead) {
  EXPECT_FALSE(FindUpdaterProcess().valid());
  TempDir dir;
  const fs::path updater = dir.path() / kUpdaterExeName;
  fs::copy_file(ChildPath(), updater);
  std::ofstream(dir.path() / "run").put('x');
  const platform::ProcessHandle started =
      StartChild(updater.string(), {.waitWhile = dir.path() / "run", .exitCode = "0x1400"});
  ASSERT_TRUE(started.valid());
  const platform::ProcessHandle found = FindUpdaterProcess();
  ASSERT_TRUE(found.valid());
  EXPECT_EQ(found.pid(), started.pid());
  fs::remove(dir.path() / "run");
  ASSERT_EQ(found.Wait(30000), platform::WaitResult::kEnded);
  EXPECT_EQ(found.ExitCode(), 0x1400);
}

struct RefusedLaunch {
  const char* what;
  std::string program;
  long sessionDelta;
  std::uint32_t uidDelta;
  std::uint32_t expected;
};

TEST_F(WindowsProcess, LaunchRefusals) {
  const RefusedLaunch cases[] = {
      {"relative path", kChildName, 0, 0, platform::kErrorInvalidParameter},
      {"missing program", (ProgramDir() / "no_such_program.exe").string(), 0, 0, platform::kErrorFileNotFound},
      {"another user than the session's", ChildPath(), 0, 1000, platform::kErrorNoToken},
  };
  for (const RefusedLaunch& c : cases) {
    SCOPED_TRACE(c.what);
    platform::UserToken token = OwnToken();
    token.uid += c.uidDelta;
    platform::ProcessHandle process;
    EXPECT_EQ(platform::LaunchProcess(token, c.program, "", {"A=1"}, process), c.expected);
    EXPECT_FALSE(process.valid());
  }
  platform::UserToken noSession = OwnToken();
  noSession.sessionId = -1;
  EXPECT_EQ(platform::CompleteUserToken(noSession), platform::kErrorNoToken);
  EXPECT_TRUE(platform::CreateEnvironmentBlock(noSession).empty());
}

// A loopback connection of this process: the accepted end and the client end.
struct Loopback {
  Loopback() {
    platform::win::EnsureWinsock();
    listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    accepted = ::accept(listener, nullptr, nullptr);
  }
  ~Loopback() {
    for (SOCKET s : {accepted, client, listener}) ::closesocket(s);
  }
  SOCKET listener = INVALID_SOCKET;
  SOCKET client = INVALID_SOCKET;
  SOCKET accepted = INVALID_SOCKET;
};

// The owning process that the system's table of TCP connections names for the client end of
// `connection` (0 where it names none).
DWORD TableOwnerOfClientEnd(const Loopback& connection) {
  sockaddr_in client{};
  int size = sizeof client;
  EXPECT_EQ(::getsockname(connection.client, reinterpret_cast<sockaddr*>(&client), &size), 0);
  std::vector<unsigned char> buffer(1 << 20);
  ULONG bytes = static_cast<ULONG>(buffer.size());
  EXPECT_EQ(::GetExtendedTcpTable(buffer.data(), &bytes, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0), 0u);
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwLocalAddr == client.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == client.sin_port &&
        row.dwState == MIB_TCP_STATE_ESTAB) {
      return row.dwOwningPid;
    }
  }
  ADD_FAILURE() << "the client end is not in the table";
  return 0;
}

// The owner of the client end as the lookup gives it: this process and its user where the table
// names the owning process. Wine's table names none (id 0): the lookup then gives none, and the
// owner that a table naming it would give stands in for it.
platform::SocketOwner OwnerOfClientEnd(const Loopback& connection) {
  std::uint32_t ownUid = 0;
  EXPECT_EQ(platform::ReadProcessUser(platform::CurrentProcessId(), ownUid), 0u);
  const platform::SocketOwner expected{ownUid, static_cast<std::uint64_t>(platform::CurrentProcessId())};
  const std::optional<platform::SocketOwner> found =
      platform::FindLoopbackPeerOwner(platform::win::FromSocket(connection.accepted));
  if (TableOwnerOfClientEnd(connection) == 0) {
    EXPECT_FALSE(found) << "an owner the table does not name";
    return expected;
  }
  EXPECT_TRUE(found);
  if (found) {
    EXPECT_EQ(found->uid, expected.uid);
    EXPECT_EQ(found->inode, expected.inode);
  }
  return expected;
}

// The page's user is the owner of the client end; the program starts in that process's session
// with the pipe name as its whole command line, and the service's environment inherited.
TEST_F(WindowsProcess, LaunchForTheOwnerOfTheClientEnd) {
  Loopback connection;
  const platform::SocketOwner owner = OwnerOfClientEnd(connection);
  const std::uint32_t ownUid = owner.uid;

  TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  ASSERT_TRUE(::SetEnvironmentVariableA("QUILLON_TEST_CHILD_OUT", out.string().c_str()));
  UserLauncher launcher(owner);
  const std::optional<platform::UserToken> token = launcher.GetLogonToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->uid, ownUid);
  EXPECT_GE(token->sessionId, 0);
  ProcessInformation info;
  LaunchedProgram launched;
  ASSERT_EQ(launcher.ExcuteAsUserEx(ChildPath(), "4242", info, launched), 0);
  ::SetEnvironmentVariableA("QUILLON_TEST_CHILD_OUT", nullptr);
  EXPECT_EQ(info.dwProcessId, static_cast<std::uint32_t>(launched.process.pid()));
  EXPECT_EQ(launched.uid, ownUid);
  ASSERT_EQ(launched.process.Wait(30000), platform::WaitResult::kEnded);
  EXPECT_EQ(ReadLines(out), std::vector<std::string>{"4242"});
}

// Nobody, or a user that is not the one of the connection's process: nothing starts.
TEST_F(WindowsProcess, NoLaunchWithoutThePagesUser) {
  std::uint32_t ownUid = 0;
  ASSERT_EQ(platform::ReadProcessUser(platform::CurrentProcessId(), ownUid), 0u);
  const std::optional<platform::SocketOwner> peers[] = {
      std::nullopt,
      platform::SocketOwner{ownUid + 1000, static_cast<std::uint64_t>(platform::CurrentProcessId())},
  };
  for (const auto& peer : peers) {
    UserLauncher launcher(peer);
    EXPECT_FALSE(launcher.GetLogonToken());
    EXPECT_EQ(launcher.ExcuteAsUser(ChildPath().c_str(), "1"), -1);
  }
}

// A program that never connected is ended when its connection's launcher goes.
TEST_F(WindowsProcess, UnconnectedAgentProgramEndsWithItsLauncher) {
  Loopback connection;
  TempDir dir;
  std::ofstream(dir.path() / "run").put('x');
  ASSERT_TRUE(::SetEnvironmentVariableA("QUILLON_TEST_CHILD_WAIT", (dir.path() / "run").string().c_str()));
  LaunchedProgram launched;
  platform::ProcessHandle watched;
  {
    UserLauncher launcher(OwnerOfClientEnd(connection));
    ASSERT_EQ(launcher.ExcuteAsUserLaunched(ChildPath(), "7", launched), 0);
    ::SetEnvironmentVariableA("QUILLON_TEST_CHILD_WAIT", nullptr);
    watched = launched.process.Duplicate();
    EXPECT_EQ(launcher.RunningAgentPrograms(), 1u);
  }
  EXPECT_EQ(watched.Wait(10000), platform::WaitResult::kEnded);
}

// One that connected is left alone.
TEST_F(WindowsProcess, ConnectedAgentProgramOutlivesItsLauncher) {
  Loopback connection;
  TempDir dir;
  std::ofstream(dir.path() / "run").put('x');
  ASSERT_TRUE(::SetEnvironmentVariableA("QUILLON_TEST_CHILD_WAIT", (dir.path() / "run").string().c_str()));
  LaunchedProgram launched;
  {
    UserLauncher launcher(OwnerOfClientEnd(connection));
    ASSERT_EQ(launcher.ExcuteAsUserLaunched(ChildPath(), "8", launched), 0);
    ::SetEnvironmentVariableA("QUILLON_TEST_CHILD_WAIT", nullptr);
    launcher.AgentConnected(launched);
  }
  EXPECT_EQ(launched.process.Wait(500), platform::WaitResult::kTimedOut);
  fs::remove(dir.path() / "run");
  EXPECT_EQ(launched.process.Wait(30000), platform::WaitResult::kEnded);
}

}  // namespace
