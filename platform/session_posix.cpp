/*
 * Gives fixed answers for the session functions: a nonzero code, false or an empty container. No
 * system call is made and the output arguments are left untouched, so callers must look at the
 * result first.
 */
#include "platform/session.h"

namespace platform {

std::uint32_t ReadProcessUser(std::int32_t, std::uint32_t&, std::uint32_t&) { return 2; }
std::uint32_t ReadSessionEnvironment(std::int32_t, std::vector<std::pair<std::string, std::string>>&) { return 2; }
std::uint32_t CompleteUserToken(UserToken&) { return 1008; }
bool GetActiveConsoleSession(ConsoleSession&) { return false; }
std::vector<std::string> CreateEnvironmentBlock(const UserToken&) { return {}; }
std::vector<std::string> BuildUserEnvironment(const std::vector<std::string>&, const UserToken&, const std::string&) {
  return {};
}

}  // namespace platform
