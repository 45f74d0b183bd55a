#include "platform/base/heap.h"

namespace platform {

// The Windows heap keeps freed blocks for reuse by itself and has no such setting.
bool KeepFreedHeapForReuse(std::size_t /*bytes*/) { return false; }

}  // namespace platform
