/*
 * Lifts the soft descriptor limit to the hard one and reports it.
 */
#include "platform/base/descriptor_limit.h"

#include <climits>
#include <sys/resource.h>

namespace platform {

long RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  }
  // On Linux a plain cast of RLIM_INFINITY would give -1, the failure answer.
  return limit.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

}  // namespace platform
