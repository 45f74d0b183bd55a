#include "platform/net/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/base/fd.h"

namespace platform {
namespace {

// One end of a TCP connection, in the kernel's byte order (addresses and ports as on the wire).
struct Endpoint {
  int family = 0;                          // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> addr = {};  // IPv4 in the first four bytes
  std::uint16_t port = 0;                  // host order
};

// The client end and the server end of the accepted connection.
struct AddressPair {
  Endpoint client;
  Endpoint server;
};

bool IsV4Mapped(const in6_addr& a) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

// A v4-mapped IPv6 address reads as the IPv4 address it carries: the client of a dual-stack
// listener may well be an IPv4 socket.
bool ToEndpoint(const sockaddr_storage& ss, Endpoint& out) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    out.family = AF_INET;
    std::memcpy(out.addr.data(), &sin.sin_addr, 4);
    out.port = ntohs(sin.sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    out.port = ntohs(sin6.sin6_port);
    if (IsV4Mapped(sin6.sin6_addr)) {
      out.family = AF_INET;
      std::memcpy(out.addr.data(), sin6.sin6_addr.s6_addr + 12, 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.addr.data(), sin6.sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

bool IsLoopback(const Endpoint& e) {
  if (e.family == AF_INET) return e.addr[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.addr == kLoopback6;
}

std::optional<AddressPair> LoopbackAddresses(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return std::nullopt;
  AddressPair pair;
  if (!ToEndpoint(peer, pair.client) || !ToEndpoint(local, pair.server)) return std::nullopt;
  if (pair.client.family != pair.server.family) return std::nullopt;
  if (!IsLoopback(pair.client) || !IsLoopback(pair.server)) return std::nullopt;
  return pair;
}

// A socket without an inode has no file any more (closed by its owner, lingering in the kernel):
// nobody holds it, so it has no owner to speak of.
std::optional<SocketOwner> Owner(std::uint32_t uid, std::uint64_t inode) {
  if (inode == 0) return std::nullopt;
  return SocketOwner{uid, inode};
}

// --- NETLINK_SOCK_DIAG: an exact lookup of one socket by its address pair.

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagRequest MakeDiagRequest(const AddressPair& pair, std::uint32_t sequence) {
  DiagRequest req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.header.nlmsg_seq = sequence;
  req.body.sdiag_family = static_cast<std::uint8_t>(pair.client.family);
  req.body.sdiag_protocol = IPPROTO_TCP;
  req.body.idiag_states = ~0u;
  // The client's socket: its source is the connection's client end.
  req.body.id.idiag_sport = htons(pair.client.port);
  req.body.id.idiag_dport = htons(pair.server.port);
  const std::size_t addrLen = pair.client.family == AF_INET ? 4 : 16;
  std::memcpy(req.body.id.idiag_src, pair.client.addr.data(), addrLen);
  std::memcpy(req.body.id.idiag_dst, pair.server.addr.data(), addrLen);
  req.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return req;
}

bool SendDiagRequest(int nl, const DiagRequest& req) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(nl, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n == static_cast<ssize_t>(sizeof req)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The kernel answers an exact lookup with one inet_diag_msg, or an error message (ENOENT when
// no socket has that address pair, a firm answer; any other error, such as a kernel without the
// module, leaves the question open for the fallback). `failed` tells that the socket can no longer
// be trusted to hold only answers still to come.
std::optional<SocketOwner> ReadDiagReply(int nl, std::uint32_t sequence, bool& answered, bool& failed) {
  alignas(nlmsghdr) std::array<char, 8192> buf;
  ssize_t n;
  do {
    n = ::recv(nl, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  failed = true;
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data());
  const auto len = static_cast<std::uint32_t>(n);
  if (h->nlmsg_len > len || h->nlmsg_seq != sequence) return std::nullopt;
  failed = false;
  if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    answered = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
    return std::nullopt;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  answered = true;
  const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  return Owner(msg->idiag_uid, msg->idiag_inode);
}

UniqueFd OpenDiagSocket() {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return nl;
  // Never wait for ever on the kernel's answer.
  const timeval limit{2, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return nl;
}

// Each thread that looks up owners (the accept threads, one per connection) keeps its socket: making
// one per connection made every lookup dearer (bench/README.md). A socket that failed or timed out may
// still receive a late answer, so it is closed and the next lookup opens a new one.
std::optional<SocketOwner> LookUpBySockDiag(const AddressPair& pair, bool& answered) {
  thread_local UniqueFd kept;
  thread_local std::uint32_t sequence = 0;
  answered = false;
  if (!kept) kept = OpenDiagSocket();
  if (!kept) return std::nullopt;
  ++sequence;
  if (!SendDiagRequest(kept.get(), MakeDiagRequest(pair, sequence))) {
    kept.reset();
    return std::nullopt;
  }
  bool failed = false;
  auto owner = ReadDiagReply(kept.get(), sequence, answered, failed);
  if (failed) kept.reset();
  return owner;
}

// --- /proc/net/tcp and tcp6: one line per socket.

// The kernel prints each 32-bit word of an address as the hex of the word in host order.
std::string ProcNetAddress(const Endpoint& e) {
  std::string out;
  const std::size_t words = e.family == AF_INET ? 1 : 4;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word;
    std::memcpy(&word, e.addr.data() + 4 * w, 4);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", word);
    out += hex;
  }
  char port[6];
  std::snprintf(port, sizeof port, ":%04X", e.port);
  return out + port;
}

// "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
std::optional<SocketOwner> MatchProcNetLine(const std::string& line, const std::string& local,
                                            const std::string& remote) {
  char lo[64], rem[64];
  unsigned long long uid = 0, inode = 0;
  if (std::sscanf(line.c_str(), " %*s %63s %63s %*x %*x:%*x %*x:%*x %*x %llu %*d %llu", lo, rem, &uid, &inode) != 4)
    return std::nullopt;
  if (local != lo || remote != rem) return std::nullopt;
  return Owner(static_cast<std::uint32_t>(uid), inode);
}

std::optional<SocketOwner> LookUpInProcNet(const AddressPair& pair) {
  std::ifstream table(pair.client.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  const std::string local = ProcNetAddress(pair.client), remote = ProcNetAddress(pair.server);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    if (auto owner = MatchProcNetLine(line, local, remote)) return owner;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SocketOwner> FindLoopbackPeerOwner(int acceptedSocketFd) {
  const auto pair = LoopbackAddresses(acceptedSocketFd);
  if (!pair) return std::nullopt;
  bool answered = false;
  auto owner = LookUpBySockDiag(*pair, answered);
  if (answered) return owner;
  return LookUpInProcNet(*pair);
}

std::optional<SocketOwner> FindLoopbackPeerOwnerInProcNet(int acceptedSocketFd) {
  const auto pair = LoopbackAddresses(acceptedSocketFd);
  if (!pair) return std::nullopt;
  return LookUpInProcNet(*pair);
}

}  // namespace platform
