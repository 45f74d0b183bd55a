// A value each thread has for itself, made at the thread's first use and destroyed when the thread
// ends: `ThreadOwned<T, Tag>()` in place of a `thread_local T` whose type has a destructor.
//
// The Windows build's compiler keeps thread_local variables in storage that its thread library
// frees before the destructors of the objects in it have run, so such a destructor would work on
// freed memory at every thread's end. There the object lives on the heap, a trivially destructible
// thread_local pointer finds it, and the system's fiber-local storage destroys it at the thread's
// end. Elsewhere it is a plain thread_local.
//
// `Tag` tells apart two values of one type (one per use site).
#pragma once

#include <memory>

namespace platform {

#ifdef _WIN32
namespace detail {
// Hands `destroy(object)` to the calling thread's end; returns `object`.
void* DestroyAtThreadEnd(void* object, void (*destroy)(void*));
}  // namespace detail
#endif

template <typename T, typename Tag = T>
T& ThreadOwned() {
#ifdef _WIN32
  thread_local T* value = nullptr;
  if (value == nullptr) {
    auto made = std::make_unique<T>();
    detail::DestroyAtThreadEnd(made.get(), [](void* p) { std::unique_ptr<T> owned(static_cast<T*>(p)); });
    value = made.release();  // owned from here by the thread's end
  }
  return *value;
#else
  thread_local T value;
  return value;
#endif
}

}  // namespace platform
