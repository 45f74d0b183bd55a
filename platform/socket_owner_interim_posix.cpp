// Temporary: the owner lookup through /proc/net/tcp, until the platform's own lookup lands. Weak,
// so that the platform's own definition takes its place at link time until this file is deleted.
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/socket_owner.h"

namespace platform {

__attribute__((weak)) std::optional<SocketOwner> FindLoopbackPeerOwner(int acceptedSocketFd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t size = sizeof local;
  if (getsockname(acceptedSocketFd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return std::nullopt;
  size = sizeof peer;
  if (getpeername(acceptedSocketFd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return std::nullopt;
  FILE* file = std::fopen("/proc/net/tcp", "re");
  if (!file) return std::nullopt;
  char line[512];
  std::optional<SocketOwner> found;
  while (!found && std::fgets(line, sizeof line, file)) {
    unsigned la = 0, lp = 0, ra = 0, rp = 0, uid = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %u %*d %llu", &la, &lp, &ra, &rp, &uid,
                    &inode) != 6) {
      continue;
    }
    if (la == peer.sin_addr.s_addr && lp == ntohs(peer.sin_port) && ra == local.sin_addr.s_addr &&
        rp == ntohs(local.sin_port)) {
      found = SocketOwner{uid, inode};
    }
  }
  std::fclose(file);
  return found;
}

}  // namespace platform
