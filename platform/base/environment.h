// Changes of the process environment at run time. Some answers that depend on the environment
// are kept between calls (the log's dump folder and switch, the debugger output target); a change
// made through SetEnvironmentVariable takes effect for them at once, one made with setenv(3)
// only when they are next read anyway.
#pragma once

#include <cstdint>

namespace platform {

// Sets `name` to `value`, or removes it when `value` is null. False when the system refuses.
bool SetEnvironmentVariable(const char* name, const char* value);

// Counts the changes made through SetEnvironmentVariable: a kept answer older than the current
// count is read again.
std::uint64_t EnvironmentGeneration();

}  // namespace platform
