// The debugger-output sink (OutputDebugString). On this platform it is the file named by the
// environment variable QUILLON_DEBUG_OUTPUT, or standard error when that says "stderr"; with the
// variable unset nothing is written. Safe to call from any thread; each text is written whole.
#pragma once

#include <string_view>

namespace platform {

void OutputDebugString(std::string_view text);

// Whether a text given to OutputDebugString now goes anywhere.
bool DebugOutputWanted();

// Copies the target as it is now for OutputDebugStringAtCrash. SetUnhandledCrashFilter calls it
// at installation, while the program has one thread.
void PrepareDebugOutputForCrash();

// OutputDebugString for the crash handlers: safe in a signal handler on any thread (no heap, no
// locks, no environment), to the target copied by the last PrepareDebugOutputForCrash.
void OutputDebugStringAtCrash(std::string_view text);

}  // namespace platform
