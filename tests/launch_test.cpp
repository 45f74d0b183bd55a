/*
 * Checks how command lines are split and quoted, how browser names are recognised, and how
 * programs are started for a user. Most launch tests copy a small helper program into a temporary
 * directory, start it through platform::LaunchProcess or a UserLauncher, and then compare the
 * report it writes beside itself, or its exit code, with what was asked for. The PageConnection
 * fixture supplies a browser process that holds a connection, so that a launcher can take its user
 * and session from it. ProgramCaps builds on that fixture with small limits on running programs.
 * Tests that need root, or a machine without interfering programs, skip themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <map>
#include <pwd.h>

#include "config/settings.h"
#include "platform/text/command_line.h"
#include "platform/base/error.h"
#include "process/launch.h"
#include "process/process_lookup.h"
#include "process_test_support.h"
#include "support/browser_connection.h"

namespace {

using namespace process_test;

// ---- Windows command lines ----

TEST(WindowsCommandLine, SplitsByTheWindowsRulesAndNeverByAShell) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  // Backslashes count only in front of a quote: each pair gives one backslash, and an odd one left
  // over makes the quote literal. So a\\"b c" is read as a\b c, while a\\\"b is read as a\"b.
  // Inside a quoted field two quotes give one literal quote, so "a""b" c is read as a"b and c.
  // Shell characters are plain text, and a newline does not separate arguments.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"1234", {"1234"}},
      {"  a   b\tc  ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\" \"\" \"/opt/VELLUMO\" \"unused\"", {"", "", "/opt/VELLUMO", "unused"}},
      {"a \"\"", {"a", ""}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"unterminated part", {"unterminated part"}},
      {"a\\b\\\\c", {"a\\b\\\\c"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"a\\\\\" b", {"a\\", "b"}},
      {"\"C:\\Program Files\\\\\" x", {"C:\\Program Files\\", "x"}},
      {"\"a\"\"b\" c", {"a\"b c"}},
      {"\"\"\"\"", {"\""}},
      {"a\nb", {"a\nb"}},
      {"; rm -rf / | $(id) `id` & > out < in", {";", "rm", "-rf", "/", "|", "$(id)", "`id`", "&", ">", "out", "<", "in"}},
      {"\"$(touch x); echo $HOME\" '*'", {"$(touch x); echo $HOME", "'*'"}},
  };
  // The brackets in the failure text make leading and trailing blanks of the line visible.
  for (const auto& c : cases) EXPECT_EQ(platform::SplitWindowsCommandLine(c.line), c.args) << "[" << c.line << "]";
}

// All values go onto one line, so a field that is quoted wrongly would also shift or merge its
// neighbours and fail the comparison.
TEST(WindowsCommandLine, QuotedFieldsReadBackExactly) {
  const std::vector<std::string> values = {
      "", " ", "plain", "a b", "\"", "\\", "\\\\", "ends\\", "a\\\"b", "\"quoted\"", "C:\\Program Files\\",
      "https://example.test/setup?x=1&y=\"2\"", "$(id);|&`id`<>", "tab\there", "new\nline", "\"\"\"\"", "\\\"\\",
  };
  std::string line;
  // The first value is empty and must still be written as a pair of quotes; written as nothing, it
  // would vanish when the line is split.
  for (const auto& v : values) line += (line.empty() ? "" : " ") + platform::QuoteWindowsArgument(v);
  EXPECT_EQ(platform::SplitWindowsCommandLine(line), values);

  // The updater's line: four quoted fields, whatever the page put into the first two.
  const std::string url = "x\" \"y", version = "1.0\\";
  const std::string updater = "\"" + platform::EscapeWindowsArgument(url) + "\" \"" +
                              platform::EscapeWindowsArgument(version) + "\" \"/opt/base/VELLUMO\" \"used\"";
  EXPECT_EQ(platform::SplitWindowsCommandLine(updater),
            (std::vector<std::string>{url, version, "/opt/base/VELLUMO", "used"}));
}

TEST(WindowsCommandLine, EscapesOnlyWhatAQuotedFieldNeeds) {
  EXPECT_EQ(platform::EscapeWindowsArgument("a\"b"), "a\\\"b");
  EXPECT_EQ(platform::EscapeWindowsArgument("a\\b"), "a\\b");
  // The input a\"b has one backslash before the quote: it is doubled to two, and a third is added
  // for the quote itself, giving a\\\"b. In a\b no quote follows, so that backslash stays single.
  EXPECT_EQ(platform::EscapeWindowsArgument("a\\\"b"), "a\\\\\\\"b");
  EXPECT_EQ(platform::EscapeWindowsArgument("end\\"), "end\\\\");
  EXPECT_EQ(platform::QuoteWindowsArgument(""), "\"\"");
}

// ---- Browser names and the user's environment ----

TEST(BrowserNames, MatchInAnyCaseWithOrWithoutExeAndTheLinuxNames) {
  for (const char* name : {"chrome.exe", "CHROME.EXE", "chrome", "Chrome", "iexplore.exe", "MicrosoftEdge.exe",
                           "opera", "firefox", "firefox.exe", "whale.exe", "swing", "SWING.EXE", "chromium",
                           "chromium-browser", "google-chrome", "firefox-esr", "Firefox-ESR", "firefox-bin", "msedge",
                           "brave", "vivaldi-bin", "whale"}) {
    EXPECT_TRUE(IsBrowserName(name)) << name;
  }
  // The .exe form is not accepted for every name: msedge and firefox-esr match above, but
  // msedge.exe and firefox-esr.exe do not. Only one suffix is removed, and a longer name that
  // merely contains a browser's name is refused.
  for (const char* name : {"msedge.exe", "chrome_proxy.exe", "chromium.exe", "chrome.ex", "", ".exe", "xchrome",
                           "chrome.exe.exe", "firefox-esr.exe", "vivaldi", "chrome_crashpad_handler"}) {
    EXPECT_FALSE(IsBrowserName(name)) << name;
  }
}

// The base holds one entry for each way a variable can be treated: kept, replaced by the account,
// replaced by the session, or dropped.
TEST(UserEnvironment, ServiceEnvironmentOverlaidWithUserSessionAndPipeFolder) {
  platform::UserToken token;
  token.userName = "alice";
  token.home = "/home/alice";
  token.shell = "/bin/zsh";
  token.sessionEnvironment = {{"DISPLAY", ":1"}, {"LANG", "ko_KR.UTF-8"}};
  const std::vector<std::string> base = {
      "PATH=/usr/bin", "HOME=/root",          "USER=root",           "DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0",
      "NOTIFY_SOCKET=/run/systemd/notify",    "QUILLON_SERVICE=1",   "QUILLON_PIPE_DIR=/old", "no-equals-sign",
      "TZ=Asia/Seoul",
  };
  // The order matters to the comparison: kept base entries, then the account's, then the
  // session's, then the pipe folder. DISPLAY=:0 gives way to :1, and WAYLAND_DISPLAY disappears
  // although the session does not set it, so a display of the service cannot mix with the user's.
  // The entry without an equals sign is dropped too.
  const std::vector<std::string> expected = {
      "PATH=/usr/bin", "TZ=Asia/Seoul", "HOME=/home/alice", "USER=alice", "LOGNAME=alice", "SHELL=/bin/zsh",
      "DISPLAY=:1",    "LANG=ko_KR.UTF-8", "QUILLON_PIPE_DIR=/run/quillon/pipe",
  };
  EXPECT_EQ(platform::BuildUserEnvironment(base, token, "/run/quillon/pipe"), expected);
}

// ---- What a started program gets ----

struct ProbeReport {
  std::vector<std::string> ids;  // "uid ...", "gid ...", "groups ...", "session SID PID", "sigblk", "sigign"
  // Report lines other than arg, env and fd, by their first word; a repeated word keeps its last
  // line.
  std::map<std::string, std::string> lines;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // Open descriptor number to the path it refers to.
  std::map<int, std::string> fds;

  bool HasEnv(const std::string& entry) const { return std::find(env.begin(), env.end(), entry) != env.end(); }
};

// Turns pairs of hex digits into bytes, so 6162 gives ab; a single dash stands for the empty
// string. Hex keeps arguments with newlines or blanks on one report line.
std::string Unhex(const std::string& hex) {
  if (hex == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads the report line by line: the first word chooses the field and the rest is its value.
// Arguments and environment entries keep the order of the report, which lets tests compare them
// exactly.
ProbeReport ReadProbeReport(const fs::path& probePath) {
  ProbeReport report;
  std::istringstream in(ReadFile(probePath.string() + ".out"));
  std::string line;
  while (std::getline(in, line)) {
    // Without a blank, find gives npos, so the whole line becomes the key and the rest is empty.
    const std::string key = line.substr(0, line.find(' '));
    const std::string rest = line.size() > key.size() ? line.substr(key.size() + 1) : "";
    if (key == "arg") {
      report.args.push_back(Unhex(rest));
    } else if (key == "env") {
      report.env.push_back(Unhex(rest));
    } else if (key == "fd") {
      // The value is a number, a blank and a hex path; stoi stops at the blank, so only the part
      // after it is decoded.
      report.fds[std::stoi(rest)] = Unhex(rest.substr(rest.find(' ') + 1));
    } else {
      report.lines[key] = rest;
    }
  }
  return report;
}

// Waits for the probe to finish and reads what it wrote.
ProbeReport AwaitProbe(const fs::path& probePath, platform::ProcessId pid) {
  // A program that has already gone may not be openable any more; the wait for its report file
  // below covers that case.
  platform::ProcessHandle probe = platform::ProcessHandle::Open(pid);
  if (probe.valid()) probe.Wait(20000);
  EXPECT_TRUE(WaitForFile(probePath.string() + ".out"));
  return ReadProbeReport(probePath);
}

// Compares the whole map, so one extra inherited descriptor fails the test just as a wrong
// standard one does.
void ExpectOnlyNullStandardFds(const ProbeReport& report) {
  const std::map<int, std::string> expected = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  EXPECT_EQ(report.fds, expected);
}

// Without the C++ escapes, the fourth field is "ends\\", whose two backslashes give one and leave
// the closing quote in force. The shell characters stand unquoted in one argument, and the two
// blanks before the last pair of quotes add no empty argument. kTrickyArgs is the expected split
// and must change together with this line.
const char kTrickyCommandLine[] = "\"\" \"a b\" \"quote\\\"inside\" \"ends\\\\\" ;|&$(id)`id`<>  \"\"";
const std::vector<std::string> kTrickyArgs = {"", "a b", "quote\"inside", "ends\\", ";|&$(id)`id`<>", ""};

// A blocked signal, an ignored one and a descriptor without close-on-exec in the launching thread:
// none of them may reach the program.
class LeakyLauncher {
 public:
  // Opened without O_CLOEXEC on purpose, so the descriptor would survive exec unless the launch
  // closes it.
  LeakyLauncher() : m_leak(::open("/dev/null", O_RDONLY)) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &m_oldMask);
    // An ignored signal stays ignored across exec, unlike one with a handler, and the blocked mask
    // is inherited as well; the launch has to reset both.
    m_oldUsr2 = std::signal(SIGUSR2, SIG_IGN);
  }
  // Puts both signal settings back, so that later tests in this process do not run with them.
  ~LeakyLauncher() {
    std::signal(SIGUSR2, m_oldUsr2);
    pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
  }

 private:
  platform::UniqueFd m_leak;
  sigset_t m_oldMask{};
  void (*m_oldUsr2)(int) = nullptr;
};

TEST(LaunchProcess, ProgramGetsExactArgvItsEnvironmentAndNothingOfTheService) {
  TempDir dir;
  const std::string probe = CopyProgram(dir.path(), "process_probe", "probe");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ONLY=this", "EMPTY="};
  platform::ProcessHandle handle;
  {
    // The leaks need to exist only during the launch, so the scope ends before the report is
    // awaited.
    LeakyLauncher leaky;
    ASSERT_EQ(platform::LaunchProcess(OwnToken(), probe, kTrickyCommandLine, env, handle), 0u);
  }
  const ProbeReport report = AwaitProbe(probe, handle.pid());

  // The program path becomes argv[0]; the command line supplies only the arguments after it.
  std::vector<std::string> argv = {probe};
  argv.insert(argv.end(), kTrickyArgs.begin(), kTrickyArgs.end());
  EXPECT_EQ(report.args, argv);
  EXPECT_EQ(report.env, env);
  ExpectOnlyNullStandardFds(report);
  // The report gives the session id and then the process id. Both equal to the pid means that the
  // program leads a session of its own.
  EXPECT_EQ(report.lines.at("session"), std::to_string(handle.pid()) + " " + std::to_string(handle.pid()));
  // The value keeps the tab that follows the key in the report. All digits zero means that neither
  // SIGUSR1 nor any other signal is still blocked; the next line checks the same for ignored ones.
  EXPECT_EQ(report.lines.at("sigblk"), "\t0000000000000000");
  EXPECT_EQ(report.lines.at("sigign"), "\t0000000000000000");
  EXPECT_EQ(report.lines.at("uid"), std::to_string(::geteuid()) + " " + std::to_string(::geteuid()));
  ASSERT_EQ(handle.Wait(-1), platform::WaitResult::kEnded);
  EXPECT_EQ(handle.ExitCode(), 0);
}

TEST(LaunchProcess, FailuresGiveTheErrorCodeAndLeaveNoChild) {
  TempDir dir;
  const std::string notExecutable = (dir.path() / "plain.txt").string();
  // A file created through ofstream has no execute permission, and without any execute bit even
  // root is refused, so this case holds for every user.
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  struct Case {
    std::string path;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {(dir.path() / "missing.exe").string(), platform::kErrorFileNotFound},
      {(dir.path() / "no" / "such" / "dir.exe").string(), platform::kErrorFileNotFound},
      {"relative/program.exe", platform::kErrorInvalidParameter},
      {"", platform::kErrorInvalidParameter},
      {notExecutable, platform::kErrorAccessDenied},
      {dir.path().string(), platform::kErrorAccessDenied},
  };
  // Earlier tests may have left children of their own, so only pids missing from this first list
  // count as left behind.
  const auto before = ChildrenOfThisProcess();
  for (const auto& c : cases) {
    platform::ProcessHandle handle;
    EXPECT_EQ(platform::LaunchProcess(OwnToken(), c.path, "x", OwnEnvironment(), handle), c.expected) << c.path;
    EXPECT_FALSE(handle.valid());
  }
  for (const auto pid : ChildrenOfThisProcess()) {
    EXPECT_NE(std::find(before.begin(), before.end(), pid), before.end()) << "child " << pid << " left behind";
  }
}

// Only the uid is set by hand; CompleteUserToken has to supply the rest, such as the gid and
// groups compared below. The result is empty when the account is missing or cannot be completed,
// and callers then skip or fall back.
std::optional<platform::UserToken> NobodyToken() {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  platform::UserToken token;
  token.uid = nobody->pw_uid;
  if (platform::CompleteUserToken(token) != 0) return std::nullopt;
  return token;
}

TEST(LaunchProcess, TakesOnTheUsersIdentityWhenItDiffers) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  const auto nobody = NobodyToken();
  if (!nobody) GTEST_SKIP() << "no user nobody";
  TempDir dir;
  const std::string probe = CopyProgram(dir.path(), "process_probe", "probe");
  platform::ProcessHandle handle;
  ASSERT_EQ(platform::LaunchProcess(*nobody, probe, "", {"PATH=/usr/bin"}, handle), 0u);
  const ProbeReport report = AwaitProbe(probe, handle.pid());
  const std::string uid = std::to_string(nobody->uid), gid = std::to_string(nobody->gid);
  EXPECT_EQ(report.lines.at("uid"), uid + " " + uid);
  EXPECT_EQ(report.lines.at("gid"), gid + " " + gid);
  // Each group gets a leading blank, so the reported list gets one too before comparing; groups 5
  // and 7 give " 5 7". The order of the groups counts.
  std::string groups;
  for (const auto g : nobody->groups) groups += " " + std::to_string(g);
  EXPECT_EQ(" " + report.lines.at("groups"), groups);
}

TEST(UserToken, AccountOfAnUnknownUidIsRefused) {
  platform::UserToken token;
  token.uid = 0x7FFFFFF0;
  EXPECT_EQ(platform::CompleteUserToken(token), platform::kErrorNoToken);
}

// ---- Launch for a page's connection ----

std::optional<platform::UserToken> NobodyOrOwnToken() {
  // Both ways return a completed token. Without root no other user can be taken on, so the tests
  // then run as the current one.
  std::optional<platform::UserToken> user = ::geteuid() == 0 ? NobodyToken() : std::nullopt;
  if (!user) {
    user = OwnToken();
    if (platform::CompleteUserToken(*user) != 0) return std::nullopt;
  }
  return user;
}

// A browser ("CHROME.EXE") with a desktop session of its own holding a page's connection, as user
// nobody when the tests run as root, so that a launch has to change the user; and the launcher of
// that connection.
class PageConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto user = NobodyOrOwnToken();
    ASSERT_TRUE(user.has_value());
    m_user = *user;
    // Differs from the home in the account, so a test can tell that HOME was taken from the
    // browser's environment.
    m_home = (m_dir.path() / "browser-home").string();
    m_browser = std::make_unique<testing_support::BrowserConnection>(
        m_dir.str(), "CHROME.EXE", m_user,
        std::vector<std::string>{"PATH=/usr/bin", "DISPLAY=:77", "LANG=ko_KR.UTF-8", "XDG_RUNTIME_DIR=/run/user/4242",
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus", "HOME=" + m_home,
                                 "SECRET_OF_BROWSER=1"});
    ASSERT_TRUE(m_browser->connected());
    m_launcher = std::make_unique<UserLauncher>(m_browser->peer());
  }

  // The copy's file name becomes the process name and its directory receives the report, so each
  // test gets names and files of its own.
  std::string Copy(const char* program, const char* name) { return CopyProgram(m_dir.path(), program, name); }

  // The other tests that start browsers and updaters take these too, "browser" first.
  MachineLock m_browsers{"browser"};
  MachineLock m_updaters{"updater"};
  LogCapture m_log;
  TempDir m_dir;
  platform::UserToken m_user;
  std::string m_home;
  // Members are destroyed in reverse order: the launcher goes before the browser it was made for,
  // then the directory holding their files, and the two machine locks last. Moving the locks down
  // would let another test start its browser while this one is still running.
  std::unique_ptr<testing_support::BrowserConnection> m_browser;
  std::unique_ptr<UserLauncher> m_launcher;
};

TEST_F(PageConnection, ProgramRunsAsTheConnectionsUserWithTheSessionOfTheSocketsHolder) {
  const std::string probe = Copy("process_probe", "probe");
  ProcessInformation info;
  ASSERT_EQ(m_launcher->ExcuteAsUserEx(probe.c_str(), kTrickyCommandLine, &info), 0);
  EXPECT_NE(info.hProcess, 0u);
  EXPECT_NE(info.dwProcessId, 0u);
  EXPECT_EQ(info.dwThreadId, info.dwProcessId);
  const ProbeReport report = AwaitProbe(probe, static_cast<platform::ProcessId>(info.dwProcessId));

  std::vector<std::string> argv = {probe};
  argv.insert(argv.end(), kTrickyArgs.begin(), kTrickyArgs.end());
  EXPECT_EQ(report.args, argv);
  const std::string uid = std::to_string(m_user.uid);
  EXPECT_EQ(report.lines.at("uid"), uid + " " + uid);
  for (const std::string& entry : std::vector<std::string>{
           "DISPLAY=:77", "LANG=ko_KR.UTF-8", "XDG_RUNTIME_DIR=/run/user/4242",
           "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus", "USER=" + m_user.userName,
           "LOGNAME=" + m_user.userName, "HOME=" + m_home, "SHELL=" + m_user.shell,
           "QUILLON_PIPE_DIR=" + config::GetSettings().pipeDir}) {
    EXPECT_TRUE(report.HasEnv(entry)) << entry;
  }
  // Only chosen session variables are taken over from the browser; the rest of its environment
  // must not reach the program.
  EXPECT_FALSE(report.HasEnv("SECRET_OF_BROWSER=1"));
  ExpectOnlyNullStandardFds(report);

  const std::string log = m_log.Text();
  // The log gives the name in lower case although the browser runs as CHROME.EXE. Its pid shows
  // that the session came from the process holding the socket.
  EXPECT_NE(log.find("ProcName = chrome.exe, ProcID = " + std::to_string(m_browser->pid())), std::string::npos);
  // The probe may or may not have ended by the time its code is read, so the text is matched only
  // up to the bracket.
  EXPECT_NE(log.find("ExcuteAsUser GetExitCodeProcess ret[1]code["), std::string::npos);
}

TEST_F(PageConnection, PipeNameAloneIsTheWholeCommandLine) {
  const std::string probe = Copy("process_probe", "probe");
  ProcessInformation info;
  ASSERT_EQ(m_launcher->ExcuteAsUserEx(probe.c_str(), "1234", &info), 0);
  EXPECT_EQ(AwaitProbe(probe, static_cast<platform::ProcessId>(info.dwProcessId)).args,
            (std::vector<std::string>{probe, "1234"}));
}

TEST_F(PageConnection, RunningProgramReportsStillActiveAndCanBeEndedByItsId) {
  const std::string agent = Copy("process_child", "Agent.exe");
  // Nothing creates this file, so the child that waits for it runs until it is killed.
  const std::string never = platform::QuoteWindowsArgument((m_dir.path() / "never").string());
  ProcessInformation info;
  ASSERT_EQ(m_launcher->ExcuteAsUserEx(agent.c_str(), never.c_str(), &info), 0);
  // 259 is the Windows value STILL_ACTIVE, reported in place of an exit code while the program
  // runs.
  EXPECT_NE(m_log.Text().find("ExcuteAsUser GetExitCodeProcess ret[1]code[259]"), std::string::npos);
  const int pid = static_cast<int>(info.dwProcessId);
  // Opened before the kill, so the exit code can still be read afterwards through this handle.
  platform::ProcessHandle handle = platform::ProcessHandle::Open(pid);
  EXPECT_EQ(GetProcessNameById(pid), "Agent.exe");
  EXPECT_EQ(KillProcessById(pid, "Agent.exe"), 1);
  ASSERT_EQ(handle.Wait(-1), platform::WaitResult::kEnded);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(handle.ExitCode(), 128 + SIGKILL);
}

TEST_F(PageConnection, HiddenAndPlainLaunchesStartTheProgramAlike) {
  for (const bool hidden : {false, true}) {
    // Two names give two report files; with one name, the second wait would be satisfied by the
    // first launch's report.
    const std::string probe = Copy("process_probe", hidden ? "hidden" : "plain");
    const int result = hidden ? m_launcher->ExcuteAsUserHidden(probe.c_str(), nullptr)
                              : m_launcher->ExcuteAsUser(probe.c_str(), nullptr);
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(WaitForFile(probe + ".out"));
    EXPECT_EQ(ReadProbeReport(probe).args, std::vector<std::string>{probe});
  }
}

TEST_F(PageConnection, MissingProgramGivesTwo) {
  const std::string missing = (m_dir.path() / "Missing.exe").string();
  // The launcher passes the Windows code for a missing file, 2, through as its result. That stays
  // distinct from -1, which means that no user token was found.
  EXPECT_EQ(m_launcher->ExcuteAsUser(missing.c_str(), "1234"), 2);
  EXPECT_EQ(m_launcher->ExcuteAsUserEx(missing.c_str(), "1234", nullptr), 2);
  EXPECT_NE(m_log.Text().find("ExcuteAsUser() CreateProcessAsUser Fail = 2"), std::string::npos);
}

TEST_F(PageConnection, UpdaterExitCodeIsReadThroughItsLookup) {
  const std::string updater = Copy("process_child", kUpdaterExeName);
  const fs::path release = m_dir.path() / "release";
  const std::string line = platform::QuoteWindowsArgument(release.string()) + " \"0x15\"";
  ASSERT_EQ(m_launcher->ExcuteAsUser(updater.c_str(), line.c_str(), UserLauncher::Lifetime::kOutlivesConnection), 0);
  platform::ProcessHandle found = FindUpdaterProcess();
  ASSERT_TRUE(found.valid());
  // The lookup searches the whole machine, so a matching name is not enough: the executable link
  // must point to this test's own copy before its exit code is judged.
  if (platform::ProcessExecutableName(found.pid()) != kUpdaterExeName || fs::path(updater) != fs::read_symlink("/proc/" + std::to_string(found.pid()) + "/exe")) {
    GTEST_SKIP() << "another updater runs on this machine";
  }
  // Creating the file is the signal on which the child exits.
  std::ofstream(release).put('x');
  ASSERT_EQ(found.Wait(-1), platform::WaitResult::kEnded);
  // The 0x15 given on the command line comes back one byte higher, as in a raw wait status: 21 *
  // 256 = 5376, which is 0x1500. A handle from this lookup therefore reads differently from one
  // returned by a launch.
  EXPECT_EQ(found.ExitCode(), 0x1500);
}

// When the process holding the page's socket cannot be found, the session of a browser of the
// same user is taken; a browser of another user never is.
TEST_F(PageConnection, BrowserOfTheSameUserWhenTheSocketsHolderIsGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a browser of another user needs root";
  testing_support::BrowserConnection rootBrowser(m_dir.str(), "firefox", OwnToken(), {"PATH=/usr/bin", "DISPLAY=:99"});
  // The fallback must have exactly one candidate for this user; with another one running, the
  // display checked below could come from the wrong browser.
  if (FindBrowserProcessId(m_user.uid) != m_browser->pid()) GTEST_SKIP() << "another browser of the user runs here";
  UserLauncher launcher(platform::SocketOwner{m_user.uid, 1});  // no socket has inode 1
  const std::string probe = Copy("process_probe", "probe");
  ProcessInformation info;
  ASSERT_EQ(launcher.ExcuteAsUserEx(probe.c_str(), "", &info), 0);
  const ProbeReport report = AwaitProbe(probe, static_cast<platform::ProcessId>(info.dwProcessId));
  EXPECT_EQ(report.lines.at("uid"), std::to_string(m_user.uid) + " " + std::to_string(m_user.uid));
  // The root browser carries :99, so :77 proves that the fallback chose by user and not simply the
  // first browser found.
  EXPECT_TRUE(report.HasEnv("DISPLAY=:77"));
}

// Two users' pages at once: each connection's programs run as its own user with its own
// session, whatever browsers run and in whichever order they started.
TEST(TwoUsers, EachConnectionStartsProgramsAsItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  const auto nobody = NobodyToken();
  if (!nobody) GTEST_SKIP() << "no user nobody";
  TempDir dir;
  platform::UserToken root = OwnToken();
  ASSERT_EQ(platform::CompleteUserToken(root), 0u);
  const struct {
    const char* name;
    platform::UserToken user;
    const char* display;
  } users[] = {{"firefox", root, "DISPLAY=:81"}, {"chromium", *nobody, "DISPLAY=:82"}};
  // Both browsers are connected before the first launch, so every launch has a wrong session
  // within reach that it must not take.
  std::vector<std::unique_ptr<testing_support::BrowserConnection>> browsers;
  for (const auto& u : users) {
    browsers.push_back(std::make_unique<testing_support::BrowserConnection>(
        dir.str(), u.name, u.user, std::vector<std::string>{"PATH=/usr/bin", u.display}));
    ASSERT_TRUE(browsers.back()->connected());
  }
  for (std::size_t i = 0; i < std::size(users); ++i) {
    UserLauncher launcher(browsers[i]->peer());
    const std::string probe = CopyProgram(dir.path(), "process_probe", "probe" + std::to_string(i));
    ProcessInformation info;
    ASSERT_EQ(launcher.ExcuteAsUserEx(probe.c_str(), "", &info), 0);
    const ProbeReport report = AwaitProbe(probe, static_cast<platform::ProcessId>(info.dwProcessId));
    const std::string uid = std::to_string(users[i].user.uid);
    EXPECT_EQ(report.lines.at("uid"), uid + " " + uid) << users[i].name;
    EXPECT_TRUE(report.HasEnv(users[i].display)) << users[i].name;
  }
}

// A connection whose user is unknown, or whose user has no session here, starts nothing, and
// never borrows the session of a user who has one.
TEST(NoSession, AConnectionWithoutAUserOrASessionStartsNothing) {
  // The refusals below hold only where no session can come from a logind seat.
  if (fs::exists("/run/systemd/seats/seat0")) GTEST_SKIP() << "logind knows a seat here";
  TempDir dir;
  const auto user = NobodyOrOwnToken();
  ASSERT_TRUE(user.has_value());
  // This browser has a usable session, so a launcher that borrowed another user's session would
  // succeed and be noticed.
  testing_support::BrowserConnection browser(dir.str(), "chrome", *user, {"PATH=/usr/bin", "DISPLAY=:77"});
  ASSERT_TRUE(browser.connected());
  // A user with an account and neither a browser nor a socket here.
  const passwd* bin = ::getpwnam("bin");
  std::vector<std::optional<platform::SocketOwner>> cases = {std::nullopt};
  // Added only while this account has no browser; inode 1 belongs to no socket, so neither the
  // holder nor the fallback can supply a session.
  if (bin != nullptr && FindBrowserProcessId(bin->pw_uid) == -1) cases.push_back(platform::SocketOwner{bin->pw_uid, 1});
  for (const auto& peer : cases) {
    LogCapture log;
    UserLauncher launcher(peer);
    // touch would create this file, so its absence shows that nothing ran, beyond the -1 that the
    // launcher returns.
    const std::string marker = (dir.path() / "started").string();
    EXPECT_EQ(launcher.ExcuteAsUser("/usr/bin/touch", platform::QuoteWindowsArgument(marker).c_str()), -1);
    EXPECT_EQ(launcher.ExcuteAsUserEx("/bin/true", "x", nullptr), -1);
    EXPECT_FALSE(launcher.GetLogonToken().has_value());
    EXPECT_NE(log.Text().find("ExcuteAsUser() UserToken Fail"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker));
  }
}

// ---- Which programs end with their connection ----

// An agent program that connected to its pipe decides itself when to exit; one that never did is
// asked to end with its connection, and killed when it will not. The updater is never ended.
TEST_F(PageConnection, OnlyAgentProgramsThatNeverConnectedEndWithTheirConnection) {
  const std::string never = platform::QuoteWindowsArgument((m_dir.path() / "never").string());
  const std::string agent = Copy("process_child", "Agent.exe");
  const std::string stubborn = Copy("process_child", "Stubborn.exe");
  const std::string viewer = Copy("process_child", "Viewer.exe");
  const std::string updater = Copy("process_child", "Installer.exe");
  // These handles live outside the launcher, so the outcome can be read after it has been
  // destroyed.
  LaunchedProgram polite, deaf, connected, installer;
  ASSERT_EQ(m_launcher->ExcuteAsUserLaunched(agent, never + " 0", polite), 0);
  ASSERT_EQ(m_launcher->ExcuteAsUserLaunched(stubborn, never + " 0 ignore-term", deaf), 0);
  ASSERT_EQ(m_launcher->ExcuteAsUserLaunched(viewer, never + " 0", connected), 0);
  m_launcher->AgentConnected(connected);
  ASSERT_EQ(m_launcher->ExcuteAsUserLaunched(updater, never + " 0", installer,
                                             UserLauncher::Lifetime::kOutlivesConnection),
            0);
  // The stubborn one must have set its signal aside before it is asked.
  ASSERT_TRUE(WaitForFile(m_dir.path() / "Stubborn.exe.ready"));
  m_launcher.reset();  // the connection ends

  // A wait of 0 does not block: the launcher's destructor must already have seen the program end
  // before it returned.
  EXPECT_EQ(polite.process.Wait(0), platform::WaitResult::kEnded);
  EXPECT_EQ(polite.process.ExitCode(), 128 + SIGTERM);
  EXPECT_EQ(deaf.process.Wait(0), platform::WaitResult::kEnded);
  // This one ignores SIGTERM, so 128 + 9 = 137 shows that the destructor went on to SIGKILL,
  // whereas the polite one ended with 128 + 15 = 143.
  EXPECT_EQ(deaf.process.ExitCode(), 128 + SIGKILL);
  // Still running by design, so the test has to end them itself.
  for (const LaunchedProgram* left : {&connected, &installer}) {
    EXPECT_EQ(left->process.Wait(0), platform::WaitResult::kTimedOut);
    left->process.Terminate();
    left->process.Wait(10000);
  }
}

// ---- Caps on running agent programs ----

bool WaitUntil(const std::function<bool()>& condition) {
  // Checks about every 10 ms, for roughly ten seconds at most. The condition is evaluated once
  // more at the end, so it must be cheap and harmless to repeat.
  for (int waited = 0; waited < 10000 && !condition(); waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Lowers the caps to 3 per connection and 5 per user. Since 5 is less than twice 3, a second
// connection reaches the user's cap while still below its own.
class ProgramCaps : public PageConnection {
 protected:
  void SetUp() override {
    PageConnection::SetUp();
    // Starts from the saved settings, so that only the two caps differ.
    config::Settings settings = m_saved;
    settings.maxAgentProgramsPerConnection = 3;
    settings.maxAgentProgramsPerUser = 5;
    config::SetSettingsForTesting(settings);
    m_release = (m_dir.path() / "release").string();
    m_program = Copy("process_child", "Viewer.exe");
  }
  // Releases and awaits the programs before the base members are destroyed, then restores the
  // settings, which are shared by the whole process and would otherwise leak into later tests.
  void TearDown() override {
    std::ofstream(m_release).put('x');  // every program started here ends
    for (auto& program : m_started) program.process.Wait(10000);
    config::SetSettingsForTesting(m_saved);
  }

  // Starts one agent program on `launcher`: 0, or the launch's result.
  int Start(UserLauncher& launcher) {
    LaunchedProgram launched;
    const int result = launcher.ExcuteAsUserLaunched(m_program, platform::QuoteWindowsArgument(m_release) + " 0", launched);
    if (result == 0) {
      // Marks the program as connected, so the launcher's end does not kill it; it still occupies
      // a place under both caps.
      launcher.AgentConnected(launched);  // counted all the same
      m_started.push_back(std::move(launched));
    }
    return result;
  }

  // Initialised when the fixture is constructed, before SetUp changes the settings, so it holds
  // the values to restore.
  const config::Settings m_saved = config::GetSettings();
  std::string m_release;
  std::string m_program;
  std::vector<LaunchedProgram> m_started;
};

TEST_F(ProgramCaps, RunningAgentProgramsAreCappedPerConnectionAndPerUser) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Start(*m_launcher), 0) << i;
  // Repeated refusals must not take places themselves, which the count of 3 below confirms.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Start(*m_launcher), UserLauncher::kTooManyPrograms) << i;
  EXPECT_EQ(m_launcher->RunningAgentPrograms(), 3u);
  EXPECT_NE(m_log.Text().find("MaxAgentProgramsPerConnection"), std::string::npos);

  // Programs the cap does not count: the updater and companions.
  LaunchedProgram companion;
  // Started while the connection is already at its cap of 3, so success shows that programs
  // outliving their connection are not limited by it.
  ASSERT_EQ(m_launcher->ExcuteAsUserLaunched(m_program, "", companion, UserLauncher::Lifetime::kOutlivesConnection), 0);
  companion.process.Terminate();

  // A second connection of the same user: the user's cap (5) leaves it two.
  UserLauncher second(m_browser->peer());
  EXPECT_EQ(Start(second), 0);
  EXPECT_EQ(Start(second), 0);
  // This connection runs only 2 of its own 3, but the user has 3 + 2 = 5, so it is the user's cap
  // that refuses.
  EXPECT_EQ(Start(second), UserLauncher::kTooManyPrograms);
  EXPECT_NE(m_log.Text().find("MaxAgentProgramsPerUser"), std::string::npos);

  // A program that exits gives its place back.
  m_started.front().process.Terminate();
  ASSERT_EQ(m_started.front().process.Wait(10000), platform::WaitResult::kEnded);
  // The count may drop a little after the process has ended, so it is polled and not read once.
  EXPECT_TRUE(WaitUntil([&] { return m_launcher->RunningAgentPrograms() == 2; }));
  // The freed place counts under both caps: the connection goes from 2 back to 3 and the user from
  // 4 back to 5, so the next start is refused again.
  EXPECT_EQ(Start(*m_launcher), 0);
  EXPECT_EQ(Start(*m_launcher), UserLauncher::kTooManyPrograms);
}

}  // namespace
