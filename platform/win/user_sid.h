// Inside the Windows backend only: users are SIDs on Windows, while the portable layer names a
// user by a number (the socket's owner, a session's user, a pipe's allowed peer). This process
// hands out the numbers: the local system account (S-1-5-18) is always 0, and every other SID gets
// the next free number the first time it is seen, kept for the life of the process. A number thus
// means the same user in every part of the service, and is never reused for another SID.
//
// Thread-safe.
#pragma once

#include "platform/win/native_win.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::win {

inline constexpr std::uint32_t kLocalSystemUserId = 0;

// The number of `sid` (interned on first sight). nullopt when `sid` is not a valid SID.
std::optional<std::uint32_t> UserIdOfSid(PSID sid);

// The SID behind a number handed out by UserIdOfSid (a copy). False for a number never handed out.
bool SidOfUserId(std::uint32_t uid, std::vector<unsigned char>& sid);

// The user of a token (TokenUser). nullopt when the token cannot be read (last error set).
std::optional<std::uint32_t> UserIdOfToken(HANDLE token);

// The user a running process runs as, read from its primary token. nullopt when the process
// cannot be opened or its token read (last error set: 87 no such process, 5 no right).
std::optional<std::uint32_t> UserIdOfProcess(DWORD pid);

}  // namespace platform::win
