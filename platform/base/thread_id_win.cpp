/*
 * Forwards to the Windows call, whose DWORD fits the return type unchanged.
 */
#include "platform/base/thread_id.h"

#include <windows.h>

namespace platform {

std::uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace platform
