// The installation check of a product: its agent folder, the installed version recorded there in
// "integrity.dat", and the maker's updater "Patchwell.exe", which checks, installs or updates the
// product before a connection's first request reaches its agent. Called on the connection's
// thread; nothing is kept between calls.
#pragma once

#include <string>

#include "platform/process/process.h"

class UserLauncher;

// Exit code of an updater whose end could not be seen.
inline constexpr int kUpdaterExitUnknown = platform::kExitCodeUnknown;

// The product base folder followed directly by the folder word ("<base>/VELLUMO",
// "<base>/vrpki/vryov"); the base folder itself for an empty word; empty when the path does not
// fit in 259 characters or there is no base folder.
std::string GetAgentDirPath(const std::string& folderWord);

// Reads "<agentDir>/integrity.dat" (the cipher's base64 text, enciphered with the version pass
// phrase setting) and stores the second line of its plaintext in `version`. Returns 0, or the code
// of the failed step (a non-zero code for an empty file); `version` is untouched on failure.
int ReadAgentVersion(const std::string& agentDir, std::string& version);

// Starts "<service folder>/Patchwell.exe" as the connection's user (`launcher`; it is not ended
// with the connection) with the four arguments setup URL,
// agent version, agent folder and updater value, each arriving exactly as given, waits for that
// very process to end and stores its exit code (kUpdaterExitUnknown when it cannot be known).
// Returns false (exit code untouched) when it could not be started, also when its command line
// would not fit in 259 characters; the dispatcher answers that with its 4098 reply.
bool RunUpdater(UserLauncher& launcher, const std::string& updater, const std::string& setupUrl,
                const std::string& agentVersion, const std::string& agentDir, int& exitCode);
