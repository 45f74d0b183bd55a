#include <gtest/gtest.h>

#include <optional>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/base/clock.h"
#include "platform/text/codepage.h"
#include "platform/base/error.h"
#include "platform/base/environment.h"
#include "platform/files/paths.h"
#include "support/debug_output_capture.h"
#include "support/file_plants.h"
#include "support/temp_dir.h"

namespace {

using testing_support::DebugOutputCapture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

const platform::LocalTime kNoon{2026, 12, 16, 12, 34, 56, 789};

// AppData points at a folder in a temporary folder that holds the dump folder; the debugger output
// goes to a file the test reads.
class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseNewAppData();
    m_debug.emplace(m_base / "debug.out");
    m_clock.emplace([this] { return m_now; });
  }
  // A dump folder the writer has not seen yet: it reads the switch there at its next call.
  void UseNewAppData() {
    m_appData = m_base / ("AppData" + std::to_string(++m_appDataCount));
    platform::SetEnvironmentVariable("AppData", m_appData.string().c_str());
  }
  void TearDown() override {
    m_clock.reset();
    m_debug.reset();
  }

  std::filesystem::path DumpDir() const { return m_appData / "OrvixSolutions/Dump"; }
  void MakeDumpDir() { std::filesystem::create_directories(DumpDir()); }
  void WriteSettings(const std::string& text) {
    MakeDumpDir();
    WriteFile(DumpDir() / "set_log.ini", text);
  }
  std::filesystem::path LogFile(const char* date) const {
    return DumpDir() / (std::string("[PQuillon]") + date + ".log");
  }
  std::string DebugOutput() { return m_debug->Text(); }
  void ClearDebugOutput() { m_debug->Clear(); }
  std::size_t LogFileCount() const {
    if (!std::filesystem::exists(DumpDir())) return 0;
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(DumpDir())) n += e.path().extension() == ".log";
    return n;
  }

  TempDir m_base;
  std::filesystem::path m_appData;
  int m_appDataCount = 0;
  platform::LocalTime m_now = kNoon;
  std::optional<platform::ScopedClockForTesting> m_clock;
  std::optional<DebugOutputCapture> m_debug;
};

const std::string& NoSettingsText() { return ANSI_TEXT(u8"로그 설정 파일이 없습니다."); }
const std::string& LoggingOffText() { return ANSI_TEXT(u8"로그 출력 설정이 되지 않았습니다."); }

TEST_F(LogWriterTest, SwitchedBySettingsFile) {
  struct Case {
    const char* name;
    bool dumpDir;
    const char* settings;  // null: no settings file
    bool on;
    const std::string* debugText;
  };
  const Case cases[] = {
      {"dump folder missing", false, nullptr, false, &NoSettingsText()},
      {"no settings file", true, nullptr, false, &NoSettingsText()},
      {"section missing", true, "[Other]\nUSE_LOG=ON\n", false, &LoggingOffText()},
      {"key missing", true, "[PQuillon]\nOTHER=ON\n", false, &LoggingOffText()},
      {"exactly OFF", true, "[PQuillon]\nUSE_LOG=OFF\n", false, &LoggingOffText()},
      {"lower-case off is on", true, "[PQuillon]\nUSE_LOG=off\n", true, nullptr},
      {"empty value is on", true, "[PQuillon]\nUSE_LOG=\n", true, nullptr},
      {"any word is on", true, "[pquillon]\r\nuse_log = yes\r\n", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseNewAppData();
    ClearDebugOutput();
    if (c.dumpDir) MakeDumpDir();
    if (c.settings) WriteSettings(c.settings);

    WriteLog("value %d", 7);

    if (c.on) {
      EXPECT_EQ(ReadFile(LogFile("2026-12-16")), "[12:34:56 789] value 7\r\n");
      EXPECT_EQ(DebugOutput(), "[12:34:56 789] value 7\r\n");
    } else {
      EXPECT_EQ(LogFileCount(), 0u);
      EXPECT_EQ(DebugOutput(), *c.debugText);
    }
  }
}

// The switch is read at most once a second: an edit of the settings file takes effect for every
// call that starts a second after it, without a restart.
TEST_F(LogWriterTest, SettingsEditTakesEffectWithinASecond) {
  const auto overASecond = std::chrono::milliseconds(1100);
  WriteSettings("[PQuillon]\nUSE_LOG=OFF\n");
  WriteLog("first");
  WriteSettings("[PQuillon]\nUSE_LOG=ON\n");
  std::this_thread::sleep_for(overASecond);
  WriteLog("second");
  std::filesystem::remove(DumpDir() / "set_log.ini");
  std::this_thread::sleep_for(overASecond);
  WriteLog("third");
  // Another thread sees the same switch as the one that read it.
  WriteSettings("[PQuillon]\nUSE_LOG=yes\n");
  std::this_thread::sleep_for(overASecond);
  std::thread([] { WriteLog("fourth"); }).join();
  EXPECT_EQ(ReadFile(LogFile("2026-12-16")), "[12:34:56 789] second\r\n[12:34:56 789] fourth\r\n");
}

// A held switch is the one read when the hold began, even after a change that would otherwise be
// read at once (a new dump folder); the next call after the last hold ends reads it.
TEST_F(LogWriterTest, HeldSwitchStaysUntilTheLastHoldEnds) {
  WriteSettings("[PQuillon]\nUSE_LOG=OFF\n");
  {
    const HeldLogSwitch outer;
    WriteLog("held off 1");
    UseNewAppData();
    WriteSettings("[PQuillon]\nUSE_LOG=ON\n");
    { const HeldLogSwitch inner; }
    WriteLog("held off 2");
    EXPECT_FALSE(LogIsOn());
  }
  WriteLog("after");
  EXPECT_EQ(ReadFile(LogFile("2026-12-16")), "[12:34:56 789] after\r\n");
  // A hold begins with a fresh reading.
  UseNewAppData();
  WriteSettings("[PQuillon]\nUSE_LOG=ON\n");
  {
    const HeldLogSwitch held;
    WriteLog("held on");
  }
  EXPECT_EQ(ReadFile(LogFile("2026-12-16")), "[12:34:56 789] held on\r\n");
}

TEST_F(LogWriterTest, NullFormatWritesNothing) {
  WriteSettings("[PQuillon]\nUSE_LOG=ON\n");
  WriteLogV(nullptr, nullptr);
  EXPECT_EQ(LogFileCount(), 0u);
  EXPECT_EQ(DebugOutput(), "");
}

TEST_F(LogWriterTest, LongMessagesAreCut) {
  WriteSettings("[PQuillon]\nUSE_LOG=ON\n");
  const std::string prefix = "[12:34:56 789] ";  // 15 characters
  struct Case {
    std::size_t messageLength;
    std::string expectedLine;
  };
  const Case cases[] = {
      // 1006 characters still leave room for the line end (15 + 1006 + 2 = 1023).
      {1006, prefix + std::string(1006, 'm') + "\r\n"},
      // One more and the line loses its last character: the line feed.
      {1007, prefix + std::string(1007, 'm') + "\r"},
      // The message itself is cut at 1023 before the line is built, which cuts it again.
      {5000, prefix + std::string(1008, 'm')},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(LogFile("2026-12-16"));
    const std::string message(c.messageLength, 'm');
    WriteLog("%s", message.c_str());
    EXPECT_EQ(ReadFile(LogFile("2026-12-16")), c.expectedLine) << c.messageLength;
  }
}

TEST_F(LogWriterTest, EachCallIsFiledUnderItsOwnDate) {
  WriteSettings("[PQuillon]\nUSE_LOG=ON\n");
  m_now = {2026, 12, 31, 23, 59, 59, 999};
  WriteLog("before midnight");
  m_now = {2027, 1, 1, 0, 0, 0, 0};
  WriteLog("after midnight");
  EXPECT_EQ(ReadFile(LogFile("2026-12-31")), "[23:59:59 999] before midnight\r\n");
  EXPECT_EQ(ReadFile(LogFile("2027-01-01")), "[00:00:00 000] after midnight\r\n");
}

TEST_F(LogWriterTest, ExternalTextIsNeverAFormat) {
  WriteSettings("[PQuillon]\nUSE_LOG=ON\n");
  const char* fromPage = "%s%s%n%x";
  WriteLog("%s", fromPage);
  EXPECT_EQ(ReadFile(LogFile("2026-12-16")), "[12:34:56 789] %s%s%n%x\r\n");
}

TEST_F(LogWriterTest, ConcurrentLinesLandWhole) {
  WriteSettings("[PQuillon]\nUSE_LOG=ON\n");
  const platform::ScopedClockForTesting realClock({});  // the test must not depend on the clock's value
  m_debug.reset();
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string padding(200, 'p');  // long lines make interleaving visible
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) WriteLog("thread %d line %d %s", t, i, padding.c_str());
    });
  }
  for (auto& th : threads) th.join();

  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(DumpDir())) {
    if (e.path().extension() == ".log") all += ReadFile(e.path());
  }
  std::set<std::string> seen;
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) {
    ASSERT_GE(line.size(), 16u);
    ASSERT_EQ(line.back(), '\r') << line;
    const std::string body = line.substr(15, line.size() - 16);  // after "[hh:mm:ss mmm] "
    ASSERT_TRUE(body.size() > padding.size() && body.compare(body.size() - padding.size(), padding.size(), padding) == 0)
        << line;
    EXPECT_TRUE(seen.insert(body).second) << "duplicate: " << body;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

const std::string& NoLogFileText() { return ANSI_TEXT(u8"로그 파일이 존재하지 않습니다."); }

// The dump folder is shared with other programs and may be writable by other users: whatever
// stands under the log file's name, the line goes only into the service's own regular file.
TEST_F(LogWriterTest, WritesOnlyItsOwnPlainFile) {
  // Each puts something under the log file's name, and may use `target`; false where the test
  // may not make it here (only root hands a file to another user on POSIX).
  using Plant = bool (*)(const std::filesystem::path& log, const std::filesystem::path& target);
  struct Case {
    const char* name;
    Plant plant;
  };
  const Case cases[] = {
      {"symbolic link to another file",
       [](const auto& log, const auto& target) { return testing_support::MakeSymbolicLink(target, log, false); }},
      {"dangling symbolic link",
       [](const auto& log, const auto& target) {
         std::filesystem::remove(target);
         return testing_support::MakeSymbolicLink(target, log, false);
       }},
      {"second name of another file",
       [](const auto& log, const auto& target) {
         std::filesystem::create_hard_link(target, log);
         return true;
       }},
      {"file of another user",
       [](const auto& log, const auto&) {
         WriteFile(log, "theirs\n");
         return testing_support::GiveToAnotherUser(log);
       }},
#ifndef _WIN32
      {"pipe", [](const auto& log, const auto&) { return ::mkfifo(log.c_str(), 0666) == 0; }},
#endif
      {"folder", [](const auto& log, const auto&) { return std::filesystem::create_directory(log); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseNewAppData();
    WriteSettings("[PQuillon]\nUSE_LOG=ON\n");
    const std::filesystem::path target = m_appData / "target";
    WriteFile(target, "untouched\n");
    const std::filesystem::path log = LogFile("2026-12-16");
    if (!c.plant(log, target)) {
      std::cout << "not made here: " << c.name << "\n";
      continue;
    }
    ClearDebugOutput();

    WriteLog("page text %d", 1);

    if (std::filesystem::exists(target)) {
      EXPECT_EQ(ReadFile(target), "untouched\n");
    }
    if (std::filesystem::is_regular_file(log) && !std::filesystem::is_symlink(log)) {
      EXPECT_EQ(ReadFile(log).find("page text"), std::string::npos);
    }
    EXPECT_EQ(DebugOutput(), "[12:34:56 789] page text 1\r\n" + NoLogFileText());
  }
}

// A dump folder that is a link leads elsewhere: nothing is written there, even though the
// settings file read through it switches logging on.
TEST_F(LogWriterTest, DumpFolderReachedThroughALinkGetsNothing) {
  const std::filesystem::path elsewhere = m_base / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  WriteFile(elsewhere / "set_log.ini", "[PQuillon]\nUSE_LOG=ON\n");
  std::filesystem::create_directories(DumpDir().parent_path());
  if (!testing_support::MakeSymbolicLink(elsewhere, DumpDir(), true)) GTEST_SKIP() << "no folder link can be made here";

  WriteLog("page text");

  EXPECT_FALSE(std::filesystem::exists(elsewhere / "[PQuillon]2026-12-16.log"));
  EXPECT_EQ(DebugOutput(), "[12:34:56 789] page text\r\n" + NoLogFileText());
}

// The service makes the missing folders of the dump folder its own, writable by it alone, and
// leaves folders that exist as they are; a dump folder that is a link is not its own.
TEST_F(LogWriterTest, MakeDumpFolderMakesOnlyWhatIsMissing) {
#ifndef _WIN32
  const mode_t oldMask = ::umask(0);  // the folders' mode is the service's choice, not the mask's
#endif
  std::filesystem::create_directories(m_appData);
  ASSERT_TRUE(MakeDumpFolder());
  EXPECT_TRUE(std::filesystem::is_directory(DumpDir()));
#ifndef _WIN32
  for (const auto& folder : {DumpDir().parent_path(), DumpDir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
  }

  UseNewAppData();
  std::filesystem::create_directories(DumpDir().parent_path());
  ::chmod(DumpDir().parent_path().c_str(), 0777);  // a maker's folder that is open to all
  EXPECT_TRUE(MakeDumpFolder());
  struct stat shared {};
  ASSERT_EQ(::stat(DumpDir().parent_path().c_str(), &shared), 0);
  EXPECT_EQ(shared.st_mode & 07777, 0777u) << "a folder that exists is not changed";
#endif

  UseNewAppData();
  const std::filesystem::path elsewhere = m_base / "elsewhere-made";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(DumpDir().parent_path());
  if (testing_support::MakeSymbolicLink(elsewhere, DumpDir(), true)) {
    EXPECT_FALSE(MakeDumpFolder()) << "a linked dump folder is not ours";
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  } else {
    std::cout << "no folder link can be made here\n";
  }
#ifndef _WIN32
  ::umask(oldMask);
#endif
}

// The dump folder is AppData's; a value that does not fit the path buffer reads as empty.
TEST(DumpPath, FollowsAppData) {
  const std::string tail = std::string(1, platform::kPathSeparator) + "OrvixSolutions" + platform::kPathSeparator + "Dump";
#ifdef _WIN32
  const std::string base = "C:\\ProgramData";
#else
  const std::string base = "/var/lib";
#endif
  platform::SetEnvironmentVariable("AppData", base.c_str());
  EXPECT_EQ(GetDumpPath(), base + tail);
  platform::SetEnvironmentVariable("AppData", "");
  EXPECT_EQ(GetDumpPath(), tail);
  platform::SetEnvironmentVariable("AppData", std::string(300, 'a').c_str());
  EXPECT_EQ(GetDumpPath(), tail) << "a value longer than the buffer reads as empty";
  platform::SetEnvironmentVariable("AppData", nullptr);
#ifdef _WIN32
  EXPECT_EQ(GetDumpPath(), tail) << "an unset AppData reads as empty";
#else
  platform::SetEnvironmentVariable("XDG_CONFIG_HOME", "/home/u/.config");
  EXPECT_EQ(GetDumpPath(), "/home/u/.config/OrvixSolutions/Dump");
#endif
}

TEST(ErrorText, DescribesTheLastError) {
#ifdef _WIN32
  const std::string text = platform::SystemMessageText(platform::kErrorFileNotFound);  // the system's own words
  ASSERT_FALSE(text.empty());
#else
  const std::string text = "The system cannot find the file specified.";
#endif
  platform::SetLastError(platform::kErrorFileNotFound);
  EXPECT_EQ(GetErrorText("namedpipecm", 120),
            "[ERROR_NUM] = 2\n[ERROR_MSG] = " + text + "\n[ERROR_FILE] = namedpipecm\n[ERROR_LINE] = 120");
  platform::SetLastError(platform::kErrorFileNotFound);
  EXPECT_EQ(GetErrorText(std::string(300, 'f').c_str(), 1), "") << "a block over 259 characters is not produced";
}

}  // namespace
