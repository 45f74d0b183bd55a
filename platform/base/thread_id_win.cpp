#include "platform/base/thread_id.h"

#include <windows.h>

namespace platform {

int CurrentThreadId() { return static_cast<int>(::GetCurrentThreadId()); }

}  // namespace platform
