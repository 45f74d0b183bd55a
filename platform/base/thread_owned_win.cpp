#include "platform/base/thread_owned.h"

#include "platform/win/native_win.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace platform::detail {
namespace {

// What a thread hands to its end, destroyed newest first.
using Endings = std::vector<std::pair<void*, void (*)(void*)>>;

void RunEndings(void* data) {
  std::unique_ptr<Endings> endings(static_cast<Endings*>(data));
  if (!endings) return;
  for (auto it = endings->rbegin(); it != endings->rend(); ++it) it->second(it->first);
}

// One slot for the process; its callback runs when a thread with a value in it ends.
DWORD Slot() {
  static const DWORD slot = [] {
    const DWORD s = ::FlsAlloc(RunEndings);
    if (s == FLS_OUT_OF_INDEXES) std::abort();  // nothing could be kept per thread at all
    return s;
  }();
  return slot;
}

}  // namespace

void* DestroyAtThreadEnd(void* object, void (*destroy)(void*)) {
  auto* endings = static_cast<Endings*>(::FlsGetValue(Slot()));
  if (endings == nullptr) {
    auto made = std::make_unique<Endings>();
    if (!::FlsSetValue(Slot(), made.get())) std::abort();
    endings = made.release();  // owned by the slot: RunEndings frees it
  }
  endings->emplace_back(object, destroy);
  return object;
}

}  // namespace platform::detail
