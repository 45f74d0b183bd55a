// The debugger-output sink (OutputDebugString). On this platform it is the file named by the
// environment variable QUILLON_DEBUG_OUTPUT, or standard error when that says "stderr"; with the
// variable unset nothing is written. Safe to call from any thread; each text is written whole.
#pragma once

#include <string_view>

namespace platform {

void OutputDebugString(std::string_view text);

// Whether a text given to OutputDebugString now goes anywhere.
bool DebugOutputWanted();

}  // namespace platform
