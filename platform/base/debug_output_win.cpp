#include "platform/base/debug_output.h"

#include <windows.h>
#undef OutputDebugString

#include <string>

namespace platform {

// A debugger may attach at any time, so the text always goes out.
bool DebugOutputWanted() { return true; }

void OutputDebugString(std::string_view text) { ::OutputDebugStringA(std::string(text).c_str()); }

// The debugger is the target on Windows: nothing to copy before a crash.
void PrepareDebugOutputForCrash() {}

// At a crash the heap may be the damage, so the text goes out from a buffer on the stack (a
// longer text is cut).
void OutputDebugStringAtCrash(std::string_view text) {
  char line[1024];
  const std::size_t size = text.size() < sizeof line - 1 ? text.size() : sizeof line - 1;
  for (std::size_t i = 0; i < size; ++i) line[i] = text[i];
  line[size] = '\0';
  ::OutputDebugStringA(line);
}

}  // namespace platform
