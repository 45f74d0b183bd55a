#include "platform/base/heap.h"

#include <malloc.h>

#include <climits>

namespace platform {

bool KeepFreedHeapForReuse(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(INT_MAX)) return false;
  const int value = static_cast<int>(bytes);
  // Both set explicitly: glibc's own sliding thresholds stop moving once either is set.
  return ::mallopt(M_TRIM_THRESHOLD, value) == 1 && ::mallopt(M_MMAP_THRESHOLD, value) == 1;
}

}  // namespace platform
