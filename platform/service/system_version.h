// The system's version key (the registry key "SOFTWARE\Microsoft\Windows NT\CurrentVersion\" of
// the local machine): its "ProductName" and "CurrentBuildNumber" values.
#pragma once

#include <string>

namespace platform {

// Fills both values and returns true when the key can be read. Linux has no such key, and does
// not call itself Windows: the result is false and the outputs stay as they were.
bool ReadWindowsVersionKey(std::string& productName, std::string& currentBuildNumber);

}  // namespace platform
