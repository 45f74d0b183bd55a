// A stand-in for a browser's network process under Wine, where the table of TCP connections
// names the owner of a Windows program's socket but not of a Linux process's (it shows id 0, and
// the service rightly starts nothing for an owner it cannot tell). The tests' pages run on the
// Linux side and reach the service through this program: each connection accepted on a
// listening port is relayed, byte for byte, over a connection of this program's own to the
// service's port.
//
//     page_relay.exe LISTEN_PORT TARGET_PORT [LISTEN_PORT TARGET_PORT ...]
//
// It prints "ready" once every port listens, and runs until it is ended.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

SOCKET Listen(unsigned short port) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 16) != 0) {
    std::fprintf(stderr, "page_relay: cannot listen on %u (%d)\n", port, ::WSAGetLastError());
    std::exit(1);
  }
  return s;
}

SOCKET Connect(unsigned short port) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
  if (s != INVALID_SOCKET) ::closesocket(s);
  return INVALID_SOCKET;
}

bool SendAll(SOCKET to, const char* data, int size) {
  for (int sent = 0; sent < size;) {
    const int n = ::send(to, data + sent, size - sent, 0);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

// Copies one direction until its end closes or fails, then shuts both ends down, which ends the
// other direction too.
void Pump(SOCKET from, SOCKET to) {
  char buffer[16384];
  for (int n = ::recv(from, buffer, sizeof buffer, 0); n > 0 && SendAll(to, buffer, n);
       n = ::recv(from, buffer, sizeof buffer, 0)) {
  }
  ::shutdown(to, SD_BOTH);
  ::shutdown(from, SD_BOTH);
}

void Relay(SOCKET page, unsigned short target) {
  const SOCKET service = Connect(target);
  if (service != INVALID_SOCKET) {
    std::thread back(Pump, service, page);
    Pump(page, service);
    back.join();
    ::closesocket(service);
  }
  ::closesocket(page);
}

void Serve(SOCKET listener, unsigned short target) {
  for (;;) {
    const SOCKET page = ::accept(listener, nullptr, nullptr);
    if (page == INVALID_SOCKET) continue;
    std::thread(Relay, page, target).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: page_relay.exe LISTEN_PORT TARGET_PORT [...]\n");
    return 2;
  }
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  std::vector<std::thread> servers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const auto target = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    servers.emplace_back(Serve, Listen(static_cast<unsigned short>(std::atoi(argv[i]))), target);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (auto& server : servers) server.join();
  return 0;
}
