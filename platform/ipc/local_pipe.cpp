#include "platform/ipc/local_pipe.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> g_ownUserAccepted{true};

}  // namespace

void SetOwnUserAcceptedForTesting(bool accepted) { g_ownUserAccepted = accepted; }
bool OwnUserAccepted() { return g_ownUserAccepted.load(); }

}  // namespace platform
