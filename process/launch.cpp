#include "process/launch.h"

bool IsBrowserName(std::string_view) { return false; }
int FindBrowserProcessId() { return -1; }
std::optional<platform::UserToken> GetLogonToken() { return std::nullopt; }
std::optional<platform::UserToken> GetConsoleLogonToken() { return std::nullopt; }
int ExcuteAsUser(const char*, const char*) { return -1; }
int ExcuteAsUserHidden(const char*, const char*) { return -1; }
int ExcuteAsUserEx(const char*, const char*, ProcessInformation*) { return -1; }
