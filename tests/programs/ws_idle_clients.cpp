// Opens many WebSocket connections to 127.0.0.1:PORT as another user and keeps them open and idle
// until it is killed: a stand-in for one local user hogging the service. Prints
// "answered N refused M" once every connection has been answered (101) or closed. With ANNOUNCE,
// each answered connection then sends the header of a text frame announcing ANNOUNCE payload
// bytes and SEND bytes of that payload, and no more: a message left unfinished.
// Usage: ws_idle_clients PORT COUNT ORIGIN [UID GID [ANNOUNCE [SEND]]]
//   (UID/GID: drop to that user first; needs root)
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/fd.h"
#include "platform/net/socket.h"

namespace {

// True when the server answers with 101 within a few seconds; false when it closes or stays silent.
bool Upgrade(int fd, const std::string& origin) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " + origin + "\r\n\r\n";
  if (!platform::WriteAll(fd, request.data(), request.size())) return false;
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buffer[512];
    const long n = platform::SocketRecv(fd, buffer, sizeof buffer, false);
    if (n <= 0) return false;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer.rfind("HTTP/1.1 101 ", 0) == 0;
}

// A masked, final text frame header with a 64-bit length, and `send` payload bytes.
std::string UnfinishedFrame(std::uint64_t announce, std::size_t send) {
  std::string bytes = "\x81\xFF";
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((announce >> shift) & 0xFF);
  bytes += "mask";
  bytes.append(send, 'u');
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc == 5 || argc > 8) {
    std::fprintf(stderr, "usage: ws_idle_clients PORT COUNT ORIGIN [UID GID [ANNOUNCE [SEND]]]\n");
    return 2;
  }
  if (argc >= 6) {
    const gid_t gid = static_cast<gid_t>(std::stoul(argv[5]));
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(std::stoul(argv[4]))) != 0) {
      std::perror("ws_idle_clients: dropping to the user");
      return 3;
    }
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const int count = std::stoi(argv[2]);
  std::vector<platform::UniqueFd> open;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    platform::UniqueFd fd = platform::ConnectLoopback(port);
    if (fd && Upgrade(fd.get(), argv[3])) {
      open.push_back(std::move(fd));
    } else {
      ++refused;
    }
  }
  if (argc >= 7) {
    const std::string frame = UnfinishedFrame(std::stoull(argv[6]), argc == 8 ? std::stoul(argv[7]) : 0);
    for (const auto& fd : open) platform::WriteAll(fd.get(), frame.data(), frame.size());
  }
  std::printf("answered %zu refused %d\n", open.size(), refused);
  std::fflush(stdout);
  for (;;) ::pause();
}
