#include "platform/base/debug_output.h"

#include <windows.h>
#undef OutputDebugString

#include <string>

namespace platform {

// A debugger may attach at any time, so the text always goes out.
bool DebugOutputWanted() { return true; }

void OutputDebugString(std::string_view text) { ::OutputDebugStringA(std::string(text).c_str()); }

}  // namespace platform
