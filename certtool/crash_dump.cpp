#include "certtool/crash_dump.h"

#include <algorithm>
#include <cstdio>

#include "log/log.h"
#include "platform/base/debug_output.h"

// The filter runs inside a signal handler: fixed buffers, no heap.
namespace {

constexpr const char* kProgramWord = "Rootplant";
constexpr std::size_t kPathSize = logging::kPathBufferSize;

// The dump file's path into a 260-byte buffer; false (and empty) when it does not fit.
bool FormatDumpFileName(char (&out)[kPathSize], const char* dumpFolder, const platform::LocalTime& t) {
  char suffix[kPathSize];
  int n = std::snprintf(suffix, sizeof suffix, "_%04d%02d%02d%02d%02d%02d.dmp", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof suffix) {
    n = std::snprintf(out, sizeof out, "%s/%s%s", dumpFolder, kProgramWord, suffix);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof out) return true;
  }
  out[0] = '\0';
  return false;
}

}  // namespace

std::string CrashDumpFileName(const std::string& dumpFolder, const platform::LocalTime& t) {
  char path[kPathSize];
  FormatDumpFileName(path, dumpFolder.c_str(), t);
  return path;
}

int RootplantCrashFilter(const platform::CrashReport& report) {
  char folder[kPathSize];
  GetDumpPathInto(folder, sizeof folder);
  char path[kPathSize];
  const bool named = FormatDumpFileName(path, folder, platform::GetLocalTime());
  char line[logging::kMessageBufferSize];
  const int n = std::snprintf(line, sizeof line, "DUMP FILE[%s]\n", path);
  platform::OutputDebugString(std::string_view(line, n < 0 ? 0 : std::min<std::size_t>(n, sizeof line - 1)));

  const platform::UniqueFd file = named ? platform::CreateDumpFile(path) : platform::UniqueFd();
  if (!file) {
    platform::OutputDebugString("DUMP FILE FAILED\n");
    return platform::kCrashContinueSearch;
  }
  return platform::WriteMiniDump(file.get(), report) ? platform::kCrashDumpWritten : platform::kCrashContinueSearch;
}
