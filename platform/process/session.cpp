/*
 * Builds the environment for a program started as a user. Base entries whose names are replaced or
 * reserved are dropped first. The token's values and the pipe directory are then appended, so a
 * replaced name never keeps its base value.
 */
#include "platform/process/session.h"

#include <algorithm>
#include <string_view>

namespace platform {
namespace {

// Variables of the service's own control plumbing, which a started program must not see.
constexpr std::string_view kServiceOnlyVariables[] = {"NOTIFY_SOCKET", "QUILLON_SERVICE"};

constexpr std::string_view kUserVariables[] = {"HOME", "USER", "LOGNAME", "SHELL"};

constexpr std::string_view kPipeDirVariable = "QUILLON_PIPE_DIR";

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Whether the overlay decides this variable (or the service keeps it to itself).
bool IsReplaced(std::string_view name) {
  const auto in = [name](const auto& list) { return std::find(std::begin(list), std::end(list), name) != std::end(list); };
  return in(kServiceOnlyVariables) || in(kUserVariables) || in(kSessionVariables) || name == kPipeDirVariable;
}

}  // namespace

std::vector<std::string> BuildUserEnvironment(const std::vector<std::string>& base, const UserToken& token,
                                              const std::string& pipeDir) {
  std::vector<std::string> env;
  for (const auto& entry : base) {
    // An entry without '=' is skipped; "HOME=/root" gives the name HOME and is dropped.
    if (entry.find('=') == std::string::npos || IsReplaced(NameOf(entry))) continue;
    env.push_back(entry);
  }
  // Runs parallel to kUserVariables, so both orders must match: userName appears twice, for USER
  // and LOGNAME.
  const std::string* userValues[] = {&token.home, &token.userName, &token.userName, &token.shell};
  for (std::size_t i = 0; i < std::size(kUserVariables); ++i) {
    env.push_back(std::string(kUserVariables[i]) + "=" + *userValues[i]);
  }
  // A session variable the token lacks stays unset, as its base value is already gone; among
  // duplicates the first wins.
  for (const char* name : kSessionVariables) {
    for (const auto& [varName, value] : token.sessionEnvironment) {
      if (varName == name) {
        env.push_back(varName + "=" + value);
        break;
      }
    }
  }
  env.push_back(std::string(kPipeDirVariable) + "=" + pipeDir);
  return env;
}

}  // namespace platform
