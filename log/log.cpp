#include "log/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/base/clock.h"
#include "platform/text/codepage.h"
#include "platform/base/debug_output.h"
#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/files/ini.h"
#include "platform/files/own_file.h"
#include "platform/files/paths.h"
#include "platform/base/generation_cache.h"
#include "platform/base/thread_owned.h"

namespace {

constexpr std::size_t kUseLogBufferSize = 32;

// Serialises the append of lines within the process; the byte-range lock only keeps other
// processes out (record locks do not separate the threads of one process).
std::mutex g_appendLock;

std::string CutMessage(std::string s) {
  if (s.size() > logging::kMessageBufferSize - 1) s.resize(logging::kMessageBufferSize - 1);
  return s;
}

// AppData as the dump folder is built on: a value that would not fit a 260-byte buffer reads as
// empty.
std::string AppDataBase() {
  std::string appData = platform::GetAppDataPath();
  if (appData.size() >= logging::kPathBufferSize) appData.clear();
  return appData;
}

// The folders of the dump folder below AppData, which GetDumpPath joins.
platform::UniqueFd OpenDumpFolder(bool create) {
  return platform::OpenFolderBelow(AppDataBase(), {"OrvixSolutions", "Dump"}, create);
}

enum class LogSwitch { kNoSettingsFile, kOff, kOn };

// What the settings file says now. Logging is on when the file exists and USE_LOG is not exactly
// "OFF".
LogSwitch ReadLogSwitch(const std::string& dumpPath) {
  const std::string settingsPath = logging::Format("%s%c%s", dumpPath.c_str(), platform::kPathSeparator, "set_log.ini");
  if (!platform::PathExists(settingsPath)) return LogSwitch::kNoSettingsFile;
  const std::string useLog =
      platform::GetPrivateProfileString("PQuillon", "USE_LOG", "OFF", kUseLogBufferSize, settingsPath);
  return useLog == "OFF" ? LogSwitch::kOff : LogSwitch::kOn;
}

// The switch as read from one dump folder at one moment. The settings file is read again when a
// reading is a second old (so an edit takes effect for every call that starts at most a second
// after it, without a restart), and at once after a change of the environment made through
// platform::SetEnvironmentVariable (the dump folder may lie elsewhere now). With logging off a
// call costs a coarse clock reading and two comparisons, and nothing more than a test while the
// thread holds its reading (HeldLogSwitch).
constexpr std::int64_t kSwitchFreshForMs = 1000 - 20;  // the coarse clock may lag by a few ms

struct SwitchReading {
  std::string dumpPath;
  LogSwitch value = LogSwitch::kNoSettingsFile;
  bool debugOutput = false;  // a debugger output target was set
  std::int64_t readAtMs = 0;
};

using SwitchCache = platform::GenerationCache<SwitchReading>;

// The reading of `cache` when it was made in the environment's current generation less than a
// second ago, else null.
const SwitchReading* FreshReading(const SwitchCache& cache, std::uint64_t environment, std::int64_t nowMs) {
  const SwitchReading* reading = cache.Find(environment);
  return reading != nullptr && nowMs - reading->readAtMs < kSwitchFreshForMs ? reading : nullptr;
}

// Shared by every thread; a thread takes a copy, so the next calls of that thread touch nothing
// shared until the copy is a second old.
std::mutex g_switchLock;
SwitchCache g_sharedReading;  // under g_switchLock

// This thread's copy, and how many holds of it are open.
SwitchCache& ThreadReading() { return platform::ThreadOwned<SwitchCache>(); }
thread_local int t_holds = 0;

const SwitchReading& CurrentReading() {
  SwitchCache& reading = ThreadReading();
  if (t_holds > 0 && reading.Last() != nullptr) return *reading.Last();
  const std::int64_t now = platform::CoarseMonotonicMs();
  const std::uint64_t environment = platform::EnvironmentGeneration();
  if (const SwitchReading* mine = FreshReading(reading, environment, now)) return *mine;
  const std::string dumpPath = GetDumpPath();
  std::lock_guard lock(g_switchLock);
  const SwitchReading* shared = FreshReading(g_sharedReading, environment, now);
  if (shared == nullptr || shared->dumpPath != dumpPath) {
    // `now` was taken before the file is read: an edit after it is not missed.
    shared = &g_sharedReading.Keep(environment,
                                   {dumpPath, ReadLogSwitch(dumpPath), platform::DebugOutputWanted(), now});
  }
  return reading.Keep(environment, *shared);
}

LogSwitch CurrentLogSwitch() { return CurrentReading().value; }

// Tells the debugger output why nothing is logged; false when logging is off.
bool LoggingEnabled() {
  const SwitchReading& reading = CurrentReading();
  if (reading.value == LogSwitch::kOn) return true;
  if (!reading.debugOutput) return false;
  switch (reading.value) {
    case LogSwitch::kOn: return true;
    case LogSwitch::kNoSettingsFile:
      platform::OutputDebugString(ANSI_TEXT(u8"로그 설정 파일이 없습니다."));
      return false;
    case LogSwitch::kOff:
      platform::OutputDebugString(ANSI_TEXT(u8"로그 출력 설정이 되지 않았습니다."));
      return false;
  }
  return false;
}

// Sets the thread's last error back to what it was when the scope began.
struct KeepLastError {
  std::uint32_t code = platform::GetLastError();
  ~KeepLastError() { platform::SetLastError(code); }
};

// The dump folder is shared with other programs of the maker, and nothing makes it ours: the
// line goes only into our own regular file, reached without a link, or nowhere.
void AppendLine(const std::string& fileName, const std::string& line) {
  std::lock_guard lock(g_appendLock);
  const platform::UniqueFd folder = OpenDumpFolder(false);
  const platform::UniqueFd fd = folder ? platform::OpenOwnFileForAppend(folder.get(), fileName.c_str())
                                       : platform::UniqueFd();
  if (!fd) {
    platform::OutputDebugString(ANSI_TEXT(u8"로그 파일이 존재하지 않습니다."));
  }
  platform::AppendUnderRangeLock(fd.get(), line.data(), line.size());
}

}  // namespace

bool LogIsOn() { return CurrentLogSwitch() == LogSwitch::kOn; }

HeldLogSwitch::HeldLogSwitch() {
  CurrentReading();  // fresh when the hold begins
  ++t_holds;
}

HeldLogSwitch::~HeldLogSwitch() { --t_holds; }

void WriteLogV(const char* format, va_list args) {
  if (format == nullptr) return;
  // The caller's failure code outlives the line: an error block often follows it. (On Windows the
  // log's own file calls would leave theirs.)
  const KeepLastError keep;
  // Nothing is formatted while logging is off: the message would go nowhere.
  if (!LoggingEnabled()) return;
  const std::string message = CutMessage(logging::FormatV(format, args));
  const platform::LocalTime t = platform::GetLocalTime();
  const std::string fileName = logging::Format("[%s]%04d-%02d-%02d.log", "PQuillon", t.year, t.month, t.day);
  const std::string line = CutMessage(logging::Format("[%02d:%02d:%02d %03d] %s\r\n", t.hour, t.minute, t.second,
                                                      t.millisecond, message.c_str()));
  platform::OutputDebugString(line);
  AppendLine(fileName, line);
}

void WriteLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLogV(format, args);
  va_end(args);
}

std::string GetDumpPath() {
  return logging::Format("%s%cOrvixSolutions%cDump", AppDataBase().c_str(), platform::kPathSeparator,
                         platform::kPathSeparator);
}

bool MakeDumpFolder() { return static_cast<bool>(OpenDumpFolder(true)); }

bool GetDumpPathInto(char* out, std::size_t size) {
  char appData[logging::kPathBufferSize];
  platform::GetAppDataPathInto(appData, sizeof appData);  // one that does not fit reads as empty
  const int n = std::snprintf(out, size, "%s%cOrvixSolutions%cDump", appData, platform::kPathSeparator,
                              platform::kPathSeparator);
  if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
  if (size > 0) out[0] = '\0';
  return false;
}

int FormatPath(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = logging::FormatV(format, args);
  va_end(args);
  if (s.size() >= logging::kPathBufferSize) {
    out.clear();
    return -1;
  }
  out = std::move(s);
  return static_cast<int>(out.size());
}

std::string GetErrorText(const char* sourceFile, int line) {
  const std::uint32_t code = platform::GetLastError();
  const std::string message = platform::SystemMessageText(code);
  std::string text = logging::Format("[ERROR_NUM] = %d\n[ERROR_MSG] = %s\n[ERROR_FILE] = %s\n[ERROR_LINE] = %d",
                                     static_cast<int>(code), message.c_str(), sourceFile, line);
  if (text.size() >= logging::kPathBufferSize) text.clear();
  return text;
}
