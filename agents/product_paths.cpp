/*
 * Derives the paths of installed programs from the folder of the running executable, by cutting a
 * fixed length off its end.
 */
#include "agents/product_paths.h"

#include "log/log.h"
#include "platform/files/paths.h"

namespace {

std::string g_serviceDirectoryOverride;

constexpr std::size_t kServiceFolderLength = 7;

}  // namespace

std::string GetServiceDirectory() {
  if (!g_serviceDirectoryOverride.empty()) return g_serviceDirectoryOverride;
  return platform::GetModuleDirectory();
}

std::string GetProductBaseFolder() {
  const std::string directory = GetServiceDirectory();
  // Nothing may be left over: a relative base folder would follow the working folder.
  if (directory.size() <= kServiceFolderLength) return {};
  // The separator before the folder stays: "/opt/x/Quillon" has 14 characters, and the first 7,
  // "/opt/x/", remain.
  return directory.substr(0, directory.size() - kServiceFolderLength);
}

std::string ToPlatformSeparators(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = platform::kPathSeparator;
  }
  return path;
}

std::string GetAgentProgramPath(const std::string& folderWord, const char* fileName) {
  const std::string base = GetProductBaseFolder();
  // Without a base the formatted path would start at the folder word and so be relative.
  if (base.empty()) return {};
  std::string path;
  FormatPath(path, "%s%s/%s", base.c_str(), ToPlatformSeparators(folderWord).c_str(), fileName);
  return path;
}

void SetServiceDirectoryForTesting(const std::string& directory) { g_serviceDirectoryOverride = directory; }
