// Inside the Windows backend only: the token of a session's user, which both the environment block
// and the process creation start from.
#pragma once

#include "platform/win/native_win.h"

#include <cstdint>

#include "platform/process/session.h"

namespace platform::win {

// The token the terminal services hold for the user logged on in token.sessionId, when that user
// is still token.uid (WTSQueryUserToken). Returns 0 with `userToken` set (the caller closes it),
// or the error code (1008 when the session has no user or another user than the page's).
std::uint32_t QuerySessionUserToken(const UserToken& token, HANDLE& userToken);

}  // namespace platform::win
