#include "platform/base/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

int CurrentThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace platform
