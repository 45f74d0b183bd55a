#include "dispatch/agent_updater.h"

#include <cstddef>

#include "agents/product_paths.h"
#include "config/settings.h"
#include "log/log.h"
#include "pipes/win_aes.h"
#include "platform/text/command_line.h"
#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "process/launch.h"

namespace {

constexpr const char* kUnit = "agentupdater";
// A version file holds one short enciphered text; anything larger is not one.
constexpr std::size_t kMaxVersionFileSize = 64 * 1024;

// The whole file, or the error code of the failed step (a file over the limit fails with 13,
// an empty one with 38, end of file), also as the last error.
std::uint32_t ReadWholeFile(const std::string& path, std::string& content) {
  std::uint32_t code = platform::ReadFileBounded(path, content, kMaxVersionFileSize, platform::BeyondLimit::kRefuse);
  if (code == 0 && content.empty()) code = platform::kErrorHandleEof;
  if (code != 0) platform::SetLastError(code);
  return code;
}

// The second line: after the first line feed, up to the next one or the end; the whole text when
// it has no line feed.
std::string SecondLine(const std::string& text) {
  const auto first = text.find('\n');
  if (first == std::string::npos) return text;
  const auto next = text.find('\n', first + 1);
  return text.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
}

}  // namespace

// Asked for by every request: joined directly rather than through the formatter, with the same
// limit as FormatPath (a path that would not fit the path buffer is none).
std::string GetAgentDirPath(const std::string& folderWord) {
  std::string path = GetProductBaseFolder();
  if (path.empty()) return {};
  // The word ends at a zero byte, as the formatter's "%s" ends it.
  path += ToPlatformSeparators(std::string(folderWord.c_str()));
  if (path.size() >= logging::kPathBufferSize) return {};
  return path;
}

int ReadAgentVersion(const std::string& agentDir, std::string& version) {
  std::string path;
  FormatPath(path, "%s/integrity.dat", agentDir.c_str());
  WriteLog("FILE :%s, LINE : %d, IntegrityFilePath %s: ", kUnit, __LINE__, path.c_str());

  std::string text;
  if (const std::uint32_t code = path.empty() ? platform::kErrorFilenameExceedRange : ReadWholeFile(path, text)) {
    WriteLog("FILE :%s, LINE : %d, integrity.dat file open fail ERROR_CODE : %d", kUnit, __LINE__,
             static_cast<int>(code));
    return static_cast<int>(code);
  }

  WinAES aes;
  if (const std::uint32_t code = aes.InitAES()) {
    WriteLog("FILE :%s, LINE : %d, InitAES fail ERROR_CODE : %d", kUnit, __LINE__, static_cast<int>(code));
    return static_cast<int>(code);
  }
  const std::string& passPhrase = config::GetSettings().versionPassPhrase;
  if (const std::uint32_t code = aes.GenSymKeyAES(passPhrase.data(), passPhrase.size())) {
    WriteLog("FILE :%s, LINE : %d, GenSymKeyAES fail ERROR_CODE : %d", kUnit, __LINE__, static_cast<int>(code));
    return static_cast<int>(code);
  }
  std::string plain;
  if (const std::uint32_t code = aes.DecryptAES(text.data(), text.size(), plain)) {
    WriteLog("FILE :%s, LINE : %d, DecryptAES fail ERROR_CODE : %d", kUnit, __LINE__, static_cast<int>(code));
    return static_cast<int>(code);
  }
  // The plaintext is a text: it ends at its first zero byte.
  version = SecondLine(std::string(plain.c_str()));
  WriteLog("FILE :%s, LINE : %d, AgentVersion : %s", kUnit, __LINE__, version.c_str());
  return 0;
}

bool RunUpdater(UserLauncher& launcher, const std::string& updater, const std::string& setupUrl,
                const std::string& agentVersion, const std::string& agentDir, int& exitCode) {
  std::string program;
  FormatPath(program, "%s/Patchwell.exe", GetServiceDirectory().c_str());
  WriteLog("PW_PATH : %s", program.c_str());

  // Every field quoted by the rules the updater splits its command line with, so that it gets
  // exactly these four values whatever the page put into them.
  std::string commandLine;
  FormatPath(commandLine, "%s %s %s %s", platform::QuoteWindowsArgument(setupUrl).c_str(),
             platform::QuoteWindowsArgument(agentVersion).c_str(), platform::QuoteWindowsArgument(agentDir).c_str(),
             platform::QuoteWindowsArgument(updater).c_str());
  if (program.empty() || commandLine.empty()) {
    WriteLog("FILE :%s, LINE : %d, Patchwell command line does not fit", kUnit, __LINE__);
    return false;
  }

  LaunchedProgram launched;
  // An installation that the page leaves is not cut short.
  if (launcher.ExcuteAsUserLaunched(program, commandLine, launched, UserLauncher::Lifetime::kOutlivesConnection) != 0) {
    return false;
  }

  // The very process started here: a lookup by name could find another connection's updater, or
  // none when this one has already ended.
  int code = kUpdaterExitUnknown;
  if (launched.process.Wait(-1) == platform::WaitResult::kEnded) code = launched.process.ExitCode();
  WriteLog("FILE :%s, LINE : %d Patchwell Exit Code : 0x%02X", kUnit, __LINE__, static_cast<unsigned>(code));
  exitCode = code;
  return true;
}
