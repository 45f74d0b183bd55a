// The system's name for an open object: a file, socket, pipe end, event or process. On POSIX it is
// a file descriptor; on Windows a HANDLE or SOCKET, both pointer-sized, kept as an integer so that
// portable code never includes the system's headers. Valid handles are never negative on either
// system (Windows' pseudo-handles are not kept in these types).
#pragma once

#include <cstdint>

namespace platform {

#if defined(_WIN32)
using NativeHandle = std::intptr_t;
#else
using NativeHandle = int;
#endif

// INVALID_HANDLE_VALUE and INVALID_SOCKET on Windows, -1 on POSIX.
inline constexpr NativeHandle kInvalidHandle = -1;

}  // namespace platform
