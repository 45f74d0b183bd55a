#include "platform/process/session.h"

#include "platform/base/error.h"

// The user's session (WTSQueryUserToken of the session of the page's browser) is not built for
// Windows yet: no user is found, so nothing starts, as for a connection whose user is unknown.
namespace platform {

std::uint32_t ReadProcessUser(std::int32_t /*pid*/, std::uint32_t& /*uid*/) {
  SetLastError(kErrorNoToken);
  return kErrorNoToken;
}

std::uint32_t ReadSessionEnvironment(std::int32_t /*pid*/, std::vector<std::pair<std::string, std::string>>& vars) {
  vars.clear();
  SetLastError(kErrorNoToken);
  return kErrorNoToken;
}

std::uint32_t CompleteUserToken(UserToken& /*token*/) {
  SetLastError(kErrorNoToken);
  return kErrorNoToken;
}

bool GetActiveConsoleSession(ConsoleSession& session) {
  session = ConsoleSession{};
  return false;
}

std::vector<std::string> CreateEnvironmentBlock(const UserToken& /*token*/) { return {}; }

}  // namespace platform
