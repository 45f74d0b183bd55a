// Runs the real accept loop of the plain WebSocket port on a free loopback port with no
// descriptor left, so that every accept fails (EMFILE) while the connections that the test opens
// wait in the backlog. Prints the port once the limit is in force, then accepts until it is killed
// (or for at most a minute). For the test of the accept loop's back-off.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fd.h"
#include "platform/socket.h"
#include "websocket/accept_thread.h"
#include "websocket/websocket_server.h"

namespace {

// The limit goes down to the descriptors in use: the next one asked for is refused.
bool UseUpDescriptors() {
  const int lowestFree = ::dup(0);
  if (lowestFree < 0) return false;
  ::close(lowestFree);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(lowestFree);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return ::dup(0) < 0 && errno == EMFILE;
}

}  // namespace

int main() {
  ::alarm(60);  // never outlives a test that lost track of it
  WebSocketServer server;
  server.BeginCycle();
  platform::UniqueFd listener = CreateListener(0);
  if (!listener) return 1;
  const unsigned port = platform::LocalPort(listener.get());
  if (!UseUpDescriptors()) return 2;
  std::printf("%u\n", port);
  std::fflush(stdout);
  return AcceptLoop(server, std::move(listener), kWebSocketPort) == 0 ? 0 : 3;
}
