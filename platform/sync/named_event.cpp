/*
 * Keeps only weak references by name, so callers own the events and a dead entry stays until the
 * next open sweeps it.
 */
#include "platform/sync/named_event.h"

#include <map>
#include <mutex>

#include "platform/base/error.h"

namespace platform {
namespace {

std::mutex g_namesLock;
std::map<std::string, std::weak_ptr<Event>> g_names;

}  // namespace

std::shared_ptr<Event> OpenNamedEvent(const std::string& name) {
  // Held until return, so two openers of a new name cannot each make an event.
  std::lock_guard lock(g_namesLock);
  for (auto it = g_names.begin(); it != g_names.end();) {
    it = it->second.expired() ? g_names.erase(it) : std::next(it);
  }
  if (auto existing = g_names[name].lock()) {
    SetLastError(kErrorAlreadyExists);
    return existing;
  }
  auto event = std::make_shared<Event>();
  if (!event->valid()) {
    g_names.erase(name);
    SetLastError(kErrorTooManyOpenFiles);
    return nullptr;
  }
  g_names[name] = event;
  SetLastError(kErrorSuccess);
  return event;
}

}  // namespace platform
