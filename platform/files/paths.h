// Where things are: the running executable, its folder, and the "AppData" folder.
#pragma once

#include <string>

namespace platform {

// Full path of the running executable (resolved, as /proc/self/exe gives it); empty on failure.
std::string GetModuleFilePath();

// The executable's folder, without a trailing separator.
std::string GetModuleDirectory();

// "AppData": the environment variable AppData when set; else (POSIX) $XDG_CONFIG_HOME; else
// $HOME/.config; empty when none of them is known. Read anew on every call.
std::string GetAppDataPath();

// The same without the heap, for a crash handler: into `out` (`size` bytes, terminated). False,
// with `out` empty, when the path does not fit.
bool GetAppDataPathInto(char* out, std::size_t size);

// Whether a file or folder exists (existence test only).
bool PathExists(const std::string& path);

// '/' on POSIX systems, '\\' on Windows.
extern const char kPathSeparator;

}  // namespace platform
