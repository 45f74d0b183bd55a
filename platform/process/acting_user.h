// The user a tool acts for, and doing work with that user's identity.
//
// A tool run through sudo acts for the user who ran sudo (SUDO_USER), not for root: its changes in
// that user's home must belong to that user and must not reach further than that user could.
//
// Not thread-safe: RunAsUser forks, so call it only while the program has one thread.
#pragma once

#include <functional>
#include <optional>

#include "platform/process/session.h"

namespace platform {

// The account named by SUDO_USER when this process runs as root and that account is not root;
// none otherwise (the tool then acts as itself).
std::optional<UserToken> FindSudoUser();

// Runs `work` in a child process with the identity of `user` (groups, gid, uid) and its HOME, USER
// and LOGNAME, and returns what `work` returned. -1 when the child could not be started, could not
// take the identity, or ended without a result (last error set).
int RunAsUser(const UserToken& user, const std::function<int()>& work);

}  // namespace platform
