#include "platform/process/acting_user.h"

#include "platform/base/error.h"

namespace platform {

// Windows has no sudo: an installer runs the tool elevated in the user's own logon, so the tool
// acts as itself.
std::optional<UserToken> FindSudoUser() { return std::nullopt; }

int RunAsUser(const UserToken&, const std::function<int()>&) {
  SetLastError(kErrorNotSupported);
  return -1;
}

}  // namespace platform
