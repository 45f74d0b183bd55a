#include "certtool/crash_dump.h"

#include "log/log.h"
#include "platform/trust/crash_text.h"
#include "platform/base/debug_output.h"
#include "platform/files/paths.h"

// The filter runs inside a signal handler: fixed buffers, no heap, text built by hand.
namespace {

constexpr const char* kProgramWord = "Rootplant";
constexpr std::size_t kPathSize = logging::kPathBufferSize;

char g_dumpFolder[kPathSize];

// "<folder>/Rootplant_YYYYMMDDhhmmss.dmp"; not ok (and empty) when it does not fit 260 bytes.
bool FormatDumpFileName(char (&out)[kPathSize], const char* dumpFolder, const platform::LocalTime& t) {
  platform::CrashText path(out, sizeof out);
  const char separator[] = {platform::kPathSeparator, '\0'};
  path.Append(dumpFolder).Append(separator).Append(kProgramWord).Append("_");
  path.AppendDecimal(static_cast<unsigned>(t.year), 4);
  for (int part : {t.month, t.day, t.hour, t.minute, t.second}) path.AppendDecimal(static_cast<unsigned>(part), 2);
  path.Append(".dmp");
  if (!path.ok()) out[0] = '\0';
  return path.ok();
}

void PrepareFilter() { GetDumpPathInto(g_dumpFolder, sizeof g_dumpFolder); }

int RunFilter(const platform::CrashReport& report) {
  const platform::MiniDumpWriter writer;
  if (!writer.ready()) return platform::kCrashContinueSearch;  // no debug-help library: not even a line
  char path[kPathSize];
  const bool named = FormatDumpFileName(path, g_dumpFolder, report.localTime);
  char line[logging::kMessageBufferSize];
  platform::CrashText text(line, sizeof line);
  platform::OutputDebugStringAtCrash(text.Append("DUMP FILE[").Append(path).Append("]\n").view());

  const platform::UniqueFd file = named ? platform::CreateDumpFile(path) : platform::UniqueFd();
  if (!file) {
    platform::OutputDebugStringAtCrash("DUMP FILE FAILED\n");
    return platform::kCrashContinueSearch;
  }
  return writer.Write(file.get(), report) ? platform::kCrashDumpWritten : platform::kCrashContinueSearch;
}

}  // namespace

const platform::CrashFilter RootplantCrashFilter{PrepareFilter, RunFilter};

std::string CrashDumpFileName(const std::string& dumpFolder, const platform::LocalTime& t) {
  char path[kPathSize];
  FormatDumpFileName(path, dumpFolder.c_str(), t);
  return path;
}
