/*
 * Translates errno values through the platform's table and can keep the result as the last error.
 */
#include "platform/base/error.h"

#include <cerrno>

#include "platform/base/errno_table.h"

namespace platform {

std::uint32_t ErrorFromErrno(int err, ErrnoDomain domain) {
  if (err == 0) return kErrorSuccess;
  for (const auto& e : ErrnoTable()) {
    if (e.err == err) return domain == ErrnoDomain::kSocket ? e.socket : e.file;
  }
  // An errno missing from the table still comes out as a failure, the same in both domains.
  return kErrorGenFailure;
}

std::uint32_t SetLastErrorFromErrno(int err, ErrnoDomain domain) {
  const std::uint32_t code = ErrorFromErrno(err, domain);
  SetLastError(code);
  return code;
}

std::uint32_t SetLastErrorFromErrno(ErrnoDomain domain) { return SetLastErrorFromErrno(errno, domain); }

}  // namespace platform
