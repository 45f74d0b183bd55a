#include "platform/service/system_version.h"

namespace platform {

bool ReadWindowsVersionKey(std::string& /*productName*/, std::string& /*currentBuildNumber*/) { return false; }

}  // namespace platform
