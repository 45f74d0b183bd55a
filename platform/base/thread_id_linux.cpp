/*
 * Asks the kernel through a raw system call each time; gettid cannot fail.
 */
#include "platform/base/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

}  // namespace platform
