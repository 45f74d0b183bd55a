#include "service/install.h"

#include "platform/error.h"

// The unit installation is not part of this build yet: both commands report that honestly rather
// than pretending success.
std::uint32_t InstallService() {
  platform::SetLastError(platform::kErrorCallNotImplemented);
  return platform::kErrorCallNotImplemented;
}

std::uint32_t UninstallService() {
  platform::SetLastError(platform::kErrorCallNotImplemented);
  return platform::kErrorCallNotImplemented;
}
