#include "support/fd_pairs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

SocketPair::SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
}

std::vector<Pipe> MakePipes(std::size_t count) {
  std::vector<Pipe> pipes(count);
  for (auto& p : pipes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
  }
  return pipes;
}

}  // namespace testing_support
