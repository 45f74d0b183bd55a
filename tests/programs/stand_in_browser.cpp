// Stands in for a browser in tests: a process whose executable name is a browser's (the tests copy
// it as "firefox", "CHROME.EXE", ...). Given a port, it also opens a connection to 127.0.0.1:PORT
// and holds it, as a browser's network process holds a page's WebSocket connection: the service
// finds the page's user and session through that socket. It waits until it is ended, at most a
// minute.
//   stand_in_browser [PORT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc > 1) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10)));
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  }
  ::sleep(60);
  return 0;
}
