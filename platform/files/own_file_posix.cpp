#include "platform/files/own_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/base/fd.h"

namespace platform {

// New files get mode 0640: the log is no one else's business.
bool AppendToOwnFile(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!fd) return false;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = ::lseek(fd.get(), 0, SEEK_END);
  range.l_len = static_cast<off_t>(text.size());
  ::fcntl(fd.get(), F_SETLKW, &range);
  WriteAll(fd.get(), text.data(), text.size());
  range.l_type = F_UNLCK;
  ::fcntl(fd.get(), F_SETLK, &range);
  return true;
}

}  // namespace platform
