#include "certtool/crash_dump.h"

#include "log/log.h"
#include "platform/debug_output.h"

namespace {

constexpr const char* kProgramWord = "Rootplant";

}  // namespace

std::string CrashDumpFileName(const std::string& dumpFolder, const platform::LocalTime& t) {
  std::string suffix;
  if (FormatPath(suffix, "_%04d%02d%02d%02d%02d%02d.dmp", t.year, t.month, t.day, t.hour, t.minute, t.second) < 0) {
    return {};
  }
  std::string path;
  FormatPath(path, "%s/%s%s", dumpFolder.c_str(), kProgramWord, suffix.c_str());
  return path;
}

int RootplantCrashFilter(const platform::CrashReport& report) {
  const std::string path = CrashDumpFileName(GetDumpPath(), platform::GetLocalTime());
  std::string line = logging::Format("DUMP FILE[%s]\n", path.c_str());
  if (line.size() > logging::kMessageBufferSize - 1) line.resize(logging::kMessageBufferSize - 1);
  platform::OutputDebugString(line);

  const platform::UniqueFd file = path.empty() ? platform::UniqueFd() : platform::CreateDumpFile(path);
  if (!file) {
    platform::OutputDebugString("DUMP FILE FAILED\n");
    return platform::kCrashContinueSearch;
  }
  return platform::WriteMiniDump(file.get(), report) ? platform::kCrashDumpWritten : platform::kCrashContinueSearch;
}
