// relay_floor: what a relayed round trip costs on this machine when it does nothing else. Raw TCP
// over loopback, a thread per connection, and each connection's bytes either echoed by its thread
// (the floor of one hop) or handed over a local stream socket to a process of the connection's own
// and back (the floor of the service's relay: a page's request, the agent program's turn, the
// answer), with no framing, cipher or JSON. bench/relay_floor.sh runs both against the same client.
//
//   relay_floor server --mode echo|process [--port 0]
//       prints "relay_floor listening port=P", serves until killed
//   relay_floor client --port P [--conns N] [--requests M] [--size BYTES] [--warmup K]
//       each connection sends BYTES and waits for BYTES back, M times after K untimed ones;
//       prints "relay_floor conns=N size=S rt_per_s=R p50_us=A p99_us=B"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fd.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 64 * 1024;

bool ReadExact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The connection's own process: echoes what comes over its end of the socket pair.
[[noreturn]] void RunPeerProcess(int fd) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !platform::WriteAll(fd, buffer.data(), static_cast<std::size_t>(n))) _exit(0);
  }
}

// Every piece read from the page goes to the peer process and back before it is sent on.
void ServeConnection(platform::UniqueFd client, bool viaProcess) {
  platform::UniqueFd peer;
  pid_t child = -1;
  if (viaProcess) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    platform::UniqueFd mine(pair[0]);
    platform::UniqueFd theirs(pair[1]);
    child = ::fork();
    if (child < 0) return;
    if (child == 0) RunPeerProcess(theirs.get());
    peer = std::move(mine);
  }
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = ::recv(client.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto size = static_cast<std::size_t>(n);
    if (viaProcess && (!platform::WriteAll(peer.get(), buffer.data(), size) || !ReadExact(peer.get(), buffer.data(), size))) break;
    if (!platform::WriteAll(client.get(), buffer.data(), size)) break;
  }
  peer.reset();
  if (child > 0) ::waitpid(child, nullptr, 0);
}

int Server(bool viaProcess, int port) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("relay_floor server");
    return 1;
  }
  std::printf("relay_floor listening port=%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    platform::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    NoDelay(client.get());
    std::thread(ServeConnection, std::move(client), viaProcess).detach();
  }
}

struct ClientOptions {
  int port = 0;
  int conns = 1;
  long requests = 20000;
  std::size_t size = 200;
  long warmup = 500;
};

platform::UniqueFd Connect(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  NoDelay(fd.get());
  return fd;
}

int Client(const ClientOptions& o) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(o.conns));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  auto worker = [&](int index) {
    platform::UniqueFd fd = Connect(o.port);
    std::vector<char> out(o.size, 'a');
    std::vector<char> in(o.size);
    const auto roundTrip = [&] { return platform::WriteAll(fd.get(), out.data(), o.size) && ReadExact(fd.get(), in.data(), o.size); };
    bool ok = static_cast<bool>(fd);
    for (long k = 0; ok && k < o.warmup; ++k) ok = roundTrip();
    ++ready;
    while (!go) std::this_thread::yield();
    auto& mine = latencies[static_cast<std::size_t>(index)];
    mine.reserve(static_cast<std::size_t>(o.requests));
    for (long k = 0; ok && k < o.requests; ++k) {
      const auto start = Clock::now();
      ok = roundTrip();
      mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (!ok) failed = true;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < o.conns; ++i) threads.emplace_back(worker, i);
  while (ready < o.conns) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (failed || all.empty()) {
    std::fprintf(stderr, "relay_floor client: a round trip failed\n");
    return 1;
  }
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  std::printf("relay_floor conns=%d size=%zu rt_per_s=%.1f p50_us=%.1f p99_us=%.1f\n", o.conns, o.size,
              static_cast<double>(all.size()) / seconds, at(0.5), at(0.99));
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: relay_floor server --mode echo|process [--port P]\n"
               "       relay_floor client --port P [--conns N] [--requests M] [--size B] [--warmup K]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string role = argv[1];
  std::string mode = "echo";
  ClientOptions o;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--mode") {
      mode = value;
    } else if (key == "--port") {
      o.port = std::atoi(value);
    } else if (key == "--conns") {
      o.conns = std::max(1, std::atoi(value));
    } else if (key == "--requests") {
      o.requests = std::max(1L, std::atol(value));
    } else if (key == "--size") {
      o.size = static_cast<std::size_t>(std::max(1L, std::atol(value)));
    } else if (key == "--warmup") {
      o.warmup = std::max(0L, std::atol(value));
    } else {
      return Usage();
    }
  }
  if (role == "server" && (mode == "echo" || mode == "process")) return Server(mode == "process", o.port);
  if (role == "client" && o.port > 0) return Client(o);
  return Usage();
}
