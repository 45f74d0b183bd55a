/*
 * Checks process handles and the lookups by name and id against real processes, which are mostly
 * copies of one child program under the name a test needs. Such a child gets the path of a release
 * file and an exit code, and runs until the file appears: a test lets it end by writing the file
 * and keeps it alive with a path it leaves uncreated. Lookups by name see the whole machine, so
 * those tests put their own pid into the name or hold a machine-wide lock. Child ends and reaps
 * its process on leaving the scope, while a process started with posix_spawn has to be reaped by
 * the test's own waitpid.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "platform/sync/cancel.h"
#include "platform/text/command_line.h"
#include "platform/base/error.h"
#include "platform/sync/event.h"
#include "process/process_lookup.h"
#include "process_test_support.h"

namespace {

using namespace process_test;
using platform::ProcessHandle;
using platform::WaitResult;

// Runs process_child as `name` in `dir`, released by `release` with `exitWith`.
Child StartNamed(const TempDir& dir, const std::string& name, const fs::path& release, const std::string& exitWith = "0") {
  // A second start under the same name reuses the copy: Linux refuses to write to a program file
  // that is being executed, so copying over it would fail while the first child runs.
  const fs::path copy = dir.path() / name;
  const std::string path = fs::exists(copy) ? copy.string() : CopyProgram(dir.path(), "process_child", name);
  return Start(path, platform::QuoteWindowsArgument(release.string()) + " " + exitWith);
}

// Sorted by pid because start order is not pid order once the kernel's pids wrap round; callers
// take index 0 as the lowest pid.
std::vector<Child> StartSeveral(const TempDir& dir, const std::string& name, const fs::path& release, int count) {
  std::vector<Child> children;
  for (int i = 0; i < count; ++i) children.push_back(StartNamed(dir, name, release));
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.pid() < b.pid(); });
  return children;
}

// A wait of zero only polls: kTimedOut means that the process has not ended, and nothing is reaped
// or changed by asking.
bool IsRunning(Child& child) { return child.handle().Wait(0) == WaitResult::kTimedOut; }

// Gives for example "Helper-4321.exe" in a test process with pid 4321, so test processes running
// in parallel neither count nor end each other's children.
std::string UniqueName(const char* stem) { return std::string(stem) + "-" + std::to_string(::getpid()) + ".exe"; }

TEST(ProcessHandle, ExitCodesOfChildrenReadAsTheSystemReportsThem) {
  struct Case {
    const char* exitWith;
    std::int32_t expected;
  };
  // Statuses 0x11 and 0x13 to 0x16 are read shifted left by eight bits (0x13 becomes 0x1300),
  // while their neighbours 0x10, 0x12 and 0x17 stay as they are. A child ended by a signal reads
  // as 128 plus its number, so "sig:9" gives 137.
  const Case cases[] = {
      {"0", 0},           {"1", 1},           {"0x10", 0x10},     {"0x11", 0x1100}, {"0x12", 0x12},
      {"0x13", 0x1300},   {"0x14", 0x1400},   {"0x15", 0x1500},   {"0x16", 0x1600}, {"0x17", 0x17},
      {"255", 255},       {"sig:9", 128 + 9}, {"sig:15", 128 + 15},
  };
  TempDir dir;
  const fs::path release = dir.path() / "release";
  // The file exists before any child starts, so each one ends without being held. The temporary
  // stream closes at the end of the statement.
  std::ofstream(release).put('x');
  for (const auto& c : cases) {
    Child child = StartNamed(dir, "exiter", release, c.exitWith);
    ASSERT_EQ(child.handle().Wait(-1), WaitResult::kEnded) << c.exitWith;
    EXPECT_EQ(child.handle().ExitCode(), c.expected) << c.exitWith;
  }
}

TEST(ProcessHandle, ChildrenStartedFromManyThreadsEachGiveTheirOwnExitCode) {
  TempDir dir;
  const fs::path release = dir.path() / "release";
  std::ofstream(release).put('x');
  // Copied once before the threads start, so no thread writes the program file while another
  // executes it.
  const std::string path = CopyProgram(dir.path(), "process_child", "parallel");
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed; the main thread reads them only
  // after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      platform::ScopedCancelWatch noCancel(platform::kNoCancel);
      for (int i = 0; i < 5; ++i) {
        // Every child has a code of its own, from 100 to 134 (thread 2, round 3 gives 123), so a
        // code delivered to the wrong handle shows up.
        const int code = 100 + t * 10 + i;  // clear of the updater's codes, which read shifted
        Child child = Start(path, platform::QuoteWindowsArgument(release.string()) + " " + std::to_string(code));
        if (child.handle().Wait(-1) != WaitResult::kEnded || child.handle().ExitCode() != code) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(ProcessHandle, RunningChildIsStillActiveAndIsReapedWhenItEnds) {
  TempDir dir;
  const fs::path release = dir.path() / "release";
  Child child = StartNamed(dir, "runner", release, "7");
  EXPECT_EQ(child.handle().ExitCode(), platform::kStillActive);
  EXPECT_EQ(child.handle().Wait(0), WaitResult::kTimedOut);

  // A second handle opened by id reads the same child's code.
  ProcessHandle byId = ProcessHandle::Open(child.pid());
  // The kernel hands out a child's status only once, so both handles can read 7 only if the status
  // is kept for them to share after the reaping.
  ASSERT_TRUE(byId.valid());
  std::ofstream(release).put('x');
  ASSERT_EQ(byId.Wait(-1), WaitResult::kEnded);
  EXPECT_EQ(byId.ExitCode(), 7);
  EXPECT_EQ(child.handle().ExitCode(), 7);

  // This list includes zombies, so the pid's absence shows that the child was reaped and has not
  // merely ended.
  const auto children = ChildrenOfThisProcess();
  EXPECT_EQ(std::count(children.begin(), children.end(), child.pid()), 0) << "left as a zombie";
  // The freed pid may already belong to another process, so a valid handle alone is no failure;
  // only one still named "runner" is.
  EXPECT_FALSE(ProcessHandle::Open(child.pid()).valid() &&
               platform::ProcessExecutableName(child.pid()) == "runner");
}

TEST(ProcessHandle, WaitEndsWhenTheThreadsReasonIsGone) {
  TempDir dir;
  // The release file is never written, so the endless waits below can return only through the
  // watch.
  Child child = StartNamed(dir, "waiter", dir.path() / "never");

  platform::Event stop;
  // Set before the wait begins, so the result does not depend on timing.
  stop.Set();
  {
    platform::ScopedCancelWatch watch({stop.handle(), -1});
    EXPECT_EQ(child.handle().Wait(-1), WaitResult::kCancelled) << "service stopping";
  }
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd page(pair[0]);
  platform::UniqueFd peer(pair[1]);
  // Closing the far end makes the near end report end of stream, as when a page drops its
  // connection.
  peer.reset();
  {
    platform::ScopedCancelWatch watch({-1, page.get()});
    EXPECT_EQ(child.handle().Wait(-1), WaitResult::kCancelled) << "page gone";
  }
  // A cancelled wait gives up waiting only; the process itself is left alone.
  EXPECT_TRUE(IsRunning(child));
}

// The process is a child of the tests but was not started through LaunchProcess, so its end can be
// seen while its code stays unknown. The closing waitpid still gets the pid, which shows that the
// handle did not take the status away.
TEST(ProcessHandle, ExitCodeOfAProcessNotOursIsUnknown) {
  TempDir dir;
  const std::string path = CopyProgram(dir.path(), "process_child", "stranger");
  const std::string release = (dir.path() / "never").string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(release.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);

  ProcessHandle handle = ProcessHandle::Open(pid);
  ASSERT_TRUE(handle.valid());
  EXPECT_EQ(handle.ExitCode(), platform::kStillActive);
  EXPECT_TRUE(handle.Terminate());
  EXPECT_EQ(handle.Wait(-1), WaitResult::kEnded);
  EXPECT_EQ(handle.ExitCode(), platform::kExitCodeUnknown);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(ProcessHandle, RefusesIdsThatNameNoProcessAndNeverEndsInitOrItself) {
  // For kill(), zero and negative ids address process groups or every process, so such an id must
  // never become a handle.
  for (const platform::ProcessId pid : {0, -1, -5}) EXPECT_FALSE(ProcessHandle::Open(pid).valid()) << pid;

  // Both ids open normally; it is Terminate that refuses them, and the still active code
  // afterwards shows that nothing was ended.
  for (const platform::ProcessId pid : {platform::ProcessId{1}, platform::CurrentProcessId()}) {
    const ProcessHandle handle = ProcessHandle::Open(pid);
    ASSERT_TRUE(handle.valid()) << pid;
    EXPECT_FALSE(handle.Terminate()) << pid;
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    EXPECT_EQ(handle.ExitCode(), platform::kStillActive);
  }
}

TEST(ProcessLookup, NameByIdIsTheExecutableNameInItsOwnCase) {
  LogCapture log;
  TempDir dir;
  Child child = StartNamed(dir, "VRQSIGORBSI.exe", dir.path() / "never");
  EXPECT_EQ(GetProcessNameById(child.pid()), "VRQSIGORBSI.exe");
  EXPECT_NE(log.Text().find("Search ProcName : VRQSIGORBSI.exe"), std::string::npos);

  EXPECT_EQ(GetProcessNameById(platform::CurrentProcessId()), "quillon_tests");
  EXPECT_EQ(GetProcessNameById(0), "");
  EXPECT_EQ(GetProcessNameById(-1), "");
}

TEST(ProcessLookup, AnEndedProcessNotYetReapedDoesNotRun) {
  TempDir dir;
  const std::string name = UniqueName("Ended");
  const std::string path = CopyProgram(dir.path(), "process_child", name);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};  // no release file: ends at once
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(ProcessHandle::Open(pid).Wait(-1), WaitResult::kEnded);  // a zombie until waitpid below

  // Until waitpid the zombie keeps its pid, so no other process can have taken it and the empty
  // name is really about this one.
  EXPECT_EQ(GetProcessNameById(pid), "");
  EXPECT_EQ(CountProcessByName(name), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(ProcessLookup, CountsByExactName) {
  TempDir dir;
  const std::string name = UniqueName("Companion");
  std::vector<Child> children = StartSeveral(dir, name, dir.path() / "never", 3);
  EXPECT_EQ(CountProcessByName(name), 3);
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_EQ(CountProcessByName(lower), 0);
  // Drops the four characters of ".exe": a name without its extension is a different name.
  EXPECT_EQ(CountProcessByName(name.substr(0, name.size() - 4)), 0);

  children.front().handle().Terminate();
  // The signal takes effect some time after Terminate returns, so the count is taken only once the
  // process has ended.
  children.front().handle().Wait(-1);
  EXPECT_EQ(CountProcessByName(name), 2);
}

TEST(ProcessLookup, KillOtherEndsOneProcessAtATimeInPidOrderAndSparesOne) {
  LogCapture log;
  TempDir dir;
  const std::string name = UniqueName("Helper");
  std::vector<Child> children = StartSeveral(dir, name, dir.path() / "never", 3);
  const int spare = children[1].pid();

  // Each call ends the lowest pid that is not spared and returns how many it ended: first
  // children[0], then children[2], then none. The wait after each call keeps a dying process from
  // being found again by the next.
  EXPECT_EQ(KillOtherProcessByName(name, spare), 1);
  EXPECT_EQ(children[0].handle().Wait(-1), WaitResult::kEnded);
  EXPECT_EQ(children[0].handle().ExitCode(), 128 + SIGKILL);
  EXPECT_TRUE(IsRunning(children[2]));
  EXPECT_NE(log.Text().find("Exit ProcessID = " + std::to_string(children[0].pid())), std::string::npos);

  EXPECT_EQ(KillOtherProcessByName(name, spare), 1);
  EXPECT_EQ(children[2].handle().Wait(-1), WaitResult::kEnded);

  EXPECT_EQ(KillOtherProcessByName(name, spare), 0);
  EXPECT_TRUE(IsRunning(children[1]));
}

// Ending by name on behalf of one user's page never reaches another user's process of that name.
TEST(ProcessLookup, KillOtherOfAUserSparesOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  LogCapture log;
  TempDir dir;
  // The other user must be able to enter the folder and execute the copy in it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string name = UniqueName("Companion");
  platform::UserToken nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  const fs::path never = dir.path() / "never";
  // Comes first because StartNamed makes the copy that the next line starts as the other user.
  Child own = StartNamed(dir, name, never);
  Child other = Start((dir.path() / name).string(), platform::QuoteWindowsArgument(never.string()) + " 0", nobody);

  // The third argument limits the search to processes of that uid; a spare id of 0 matches no
  // process.
  EXPECT_EQ(KillOtherProcessByName(name, 0, 65534), 1);
  EXPECT_EQ(other.handle().Wait(10000), WaitResult::kEnded);
  EXPECT_TRUE(IsRunning(own));
  EXPECT_EQ(KillOtherProcessByName(name, 0, 65534), 0);  // root's process is not the user's
  EXPECT_TRUE(IsRunning(own));
  EXPECT_EQ(KillOtherProcessByName(name, own.pid(), 0), 0);  // spared by id
  EXPECT_EQ(KillOtherProcessByName(name, 0, 0), 1);
  EXPECT_EQ(own.handle().Wait(10000), WaitResult::kEnded);
}

TEST(ProcessLookup, KillOtherNeverChoosesTheServiceItself) {
  TempDir dir;
  // The attempt is made in a separate program, the only one of its name, so a wrong choice would
  // not take the tests down. It reports through its exit code: 0 is a pass, whereas being killed
  // would read as 137.
  Child self = Start(CopyProgram(dir.path(), "process_self_kill", UniqueName("Lonely")), "");
  ASSERT_EQ(self.handle().Wait(-1), WaitResult::kEnded);
  EXPECT_EQ(self.handle().ExitCode(), 0);
}

TEST(ProcessLookup, KillByIdRefusesProtectedIdsAndEndsNothing) {
  struct Case {
    int pid;
    std::string name;
    int expected;
  };
  // Ids that name no process count as gone (1), while init and the tests themselves are refused
  // (0). Those two come with their real names, so the refusal is due to the id and not to a name
  // that differs.
  const Case cases[] = {
      {0, "anything", 1},
      {-1, "anything", 1},
      {-5, "anything", 1},
      {1, platform::ProcessExecutableName(1), 0},
      {platform::CurrentProcessId(), "quillon_tests", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KillProcessById(c.pid, c.name), c.expected) << c.pid;
  EXPECT_FALSE(platform::ProcessExecutableName(1).empty());
}

TEST(ProcessLookup, KillByIdEndsOnlyTheProgramItWasGiven) {
  TempDir dir;
  Child child = StartNamed(dir, "Agent.exe", dir.path() / "never");

  // Pids are reused, so the name has to match exactly, case included, before anything is ended. A
  // mismatch returns 1 just like a kill, which is why IsRunning is checked each time.
  EXPECT_EQ(KillProcessById(child.pid(), "Other.exe"), 1) << "another program's id counts as gone";
  EXPECT_TRUE(IsRunning(child));
  EXPECT_EQ(KillProcessById(child.pid(), "agent.exe"), 1);
  EXPECT_TRUE(IsRunning(child));

  EXPECT_EQ(KillProcessById(child.pid(), "Agent.exe"), 1);
  EXPECT_EQ(child.handle().Wait(-1), WaitResult::kEnded);
  EXPECT_EQ(child.handle().ExitCode(), 128 + SIGKILL);
  EXPECT_EQ(KillProcessById(child.pid(), "Agent.exe"), 1) << "no longer runs";
}

// Another test on this machine may run an updater of its own; then there is nothing to decide.
bool OnlyOurUpdatersRun(const std::vector<Child>& ours) {
  std::vector<platform::ProcessEntry> all;
  // A failed snapshot counts as "not only ours", so the caller skips the test instead of failing
  // it.
  if (!platform::SnapshotProcesses(all)) return false;
  for (const auto& p : all) {
    if (p.exeName != kUpdaterExeName) continue;
    // With an empty list this holds for any updater, so passing {} asks whether none runs at all.
    if (std::none_of(ours.begin(), ours.end(), [&](const Child& c) { return c.pid() == p.pid; })) return false;
  }
  return true;
}

TEST(ProcessLookup, FindUpdaterGivesTheLastUpdaterAndItsExitCode) {
  // The updater is looked up by one fixed name, so a unique name cannot keep tests apart. Declared
  // first, the lock is released only after the children below have been ended.
  const MachineLock updaterLock("updater");
  if (!OnlyOurUpdatersRun({})) GTEST_SKIP() << "another updater runs on this machine";
  const ProcessHandle none = FindUpdaterProcess();
  // An updater may have started since the check above, so either no handle or one to a real
  // updater is accepted.
  EXPECT_TRUE(!none.valid() || platform::ProcessExecutableName(none.pid()) == kUpdaterExeName);

  TempDir dir;
  const fs::path release = dir.path() / "release";
  std::vector<Child> updaters;
  updaters.push_back(StartNamed(dir, kUpdaterExeName, release, "0x13"));
  updaters.push_back(StartNamed(dir, kUpdaterExeName, release, "0x13"));
  if (!OnlyOurUpdatersRun(updaters)) GTEST_SKIP() << "another updater runs on this machine";
  // The last updater is the one with the highest pid, which need not be the one started last.
  const platform::ProcessId last = std::max(updaters[0].pid(), updaters[1].pid());

  ProcessHandle updater = FindUpdaterProcess();
  ASSERT_TRUE(updater.valid());
  // Checked again after the lookup: a foreign updater that started in between could be the one
  // found, and comparing pids would mean nothing.
  if (!OnlyOurUpdatersRun(updaters)) GTEST_SKIP() << "another updater started meanwhile";
  EXPECT_EQ(updater.pid(), last);
  EXPECT_EQ(updater.ExitCode(), platform::kStillActive);
  std::ofstream(release).put('x');
  ASSERT_EQ(updater.Wait(-1), WaitResult::kEnded);
  // Both children were given 0x13, which reads as 0x1300.
  EXPECT_EQ(updater.ExitCode(), 0x1300);
}

}  // namespace
