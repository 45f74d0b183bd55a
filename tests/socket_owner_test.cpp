// The owner of the client end of a loopback connection, with clients that are real processes
// running as root or as `nobody`, over IPv4, IPv6 and IPv4 into a dual-stack listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/base/fd.h"
#include "platform/net/socket_owner.h"

namespace {

using platform::UniqueFd;

enum class Net { kV4, kV6, kV4IntoDualStack };

const char* NetName(Net n) {
  switch (n) {
    case Net::kV4: return "IPv4";
    case Net::kV6: return "IPv6";
    case Net::kV4IntoDualStack: return "IPv4 into a dual-stack listener";
  }
  return "?";
}

// A listener on the loopback address of the case's family, port chosen by the system.
struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

std::optional<Listener> Listen(Net net) {
  const bool v6 = net != Net::kV4;
  Listener l;
  l.fd.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    const int only = net == Net::kV6 ? 1 : 0;
    ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    // The dual-stack listener takes the IPv4 client on the any-address.
    a.sin6_addr = net == Net::kV6 ? in6addr_loopback : in6addr_any;
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a;
  }
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.fd.get(), 8) != 0) return std::nullopt;
  if (::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  l.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return l;
}

// A client in a child process of its own, run as `uid`: it connects, reports its socket's inode
// and holds the connection until released (or, with `leaveAtOnce`, closes it and exits).
class ForkedClient {
 public:
  ForkedClient(std::uint32_t uid, Net net, std::uint16_t port, bool leaveAtOnce = false) {
    int report[2], release[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      // The child keeps only its own ends, so that the release pipe reads end-of-file once the
      // test lets go.
      ::close(report[0]);
      ::close(release[1]);
      RunChild(uid, net, port, leaveAtOnce, report[1], release[0]);
    }
    ::close(report[1]);
    ::close(release[0]);
    m_report.reset(report[0]);
    m_release.reset(release[1]);
    std::uint64_t inode = 0;
    if (::read(m_report.get(), &inode, sizeof inode) == sizeof inode) m_inode = inode;
  }
  ~ForkedClient() {
    m_release.reset();
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
  }
  ForkedClient(const ForkedClient&) = delete;
  ForkedClient& operator=(const ForkedClient&) = delete;

  // The inode of the connected client socket, 0 when the child could not connect.
  std::uint64_t inode() const { return m_inode; }
  void WaitForExit() {
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  [[noreturn]] static void RunChild(std::uint32_t uid, Net net, std::uint16_t port, bool leaveAtOnce, int report,
                                    int release) {
    if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
    const bool v6 = net == Net::kV6;
    const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      len = sizeof a;
    }
    std::uint64_t inode = 0;
    struct stat st {};
    if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::fstat(s, &st) == 0) inode = st.st_ino;
    if (leaveAtOnce) ::close(s);
    (void)!::write(report, &inode, sizeof inode);
    char c;
    if (!leaveAtOnce) (void)!::read(release, &c, 1);
    ::_exit(0);
  }

  pid_t m_pid = -1;
  UniqueFd m_report, m_release;
  std::uint64_t m_inode = 0;
};

std::uint32_t NobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

using Lookup = std::optional<platform::SocketOwner> (*)(int);

TEST(SocketOwner, TheClientsUserAndSocketAreFoundForEveryFamilyAndBothLookups) {
  const struct {
    const char* name;
    Lookup lookup;
  } lookups[] = {{"sock_diag first", &platform::FindLoopbackPeerOwner},
                 {"/proc/net only", &platform::FindLoopbackPeerOwnerInProcNet}};
  std::vector<std::uint32_t> users = {static_cast<std::uint32_t>(::getuid())};
  if (::getuid() == 0) users.push_back(NobodyUid());
  for (const Net net : {Net::kV4, Net::kV6, Net::kV4IntoDualStack}) {
    auto listener = Listen(net);
    if (!listener) {
      std::printf("no %s loopback here: its cases are skipped\n", NetName(net));
      continue;
    }
    for (const std::uint32_t uid : users) {
      ForkedClient client(uid, net, listener->port);
      ASSERT_NE(client.inode(), 0u) << NetName(net) << " uid " << uid;
      UniqueFd accepted(::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(accepted);
      for (const auto& l : lookups) {
        const auto owner = l.lookup(accepted.get());
        ASSERT_TRUE(owner.has_value()) << NetName(net) << " uid " << uid << " " << l.name;
        EXPECT_EQ(owner->uid, uid) << NetName(net) << " " << l.name;
        EXPECT_EQ(owner->inode, client.inode()) << NetName(net) << " uid " << uid << " " << l.name;
      }
    }
  }
}

TEST(SocketOwner, NoOwnerForWhatIsNotALiveLoopbackTcpPeer) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  EXPECT_FALSE(platform::FindLoopbackPeerOwner(readEnd.get())) << "a pipe";
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd unixA(fds[0]), unixB(fds[1]);
  EXPECT_FALSE(platform::FindLoopbackPeerOwner(unixA.get())) << "a local socket pair";
  EXPECT_FALSE(platform::FindLoopbackPeerOwner(-1)) << "no descriptor";
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(platform::FindLoopbackPeerOwner(unconnected.get())) << "an unconnected socket";

  // A client that connected and went away before the accept: its socket has no holder any more.
  auto listener = Listen(Net::kV4);
  ASSERT_TRUE(listener);
  ForkedClient gone(::getuid(), Net::kV4, listener->port, /*leaveAtOnce=*/true);
  gone.WaitForExit();
  UniqueFd accepted(::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(platform::FindLoopbackPeerOwner(accepted.get())) << "a client that has gone";
  EXPECT_FALSE(platform::FindLoopbackPeerOwnerInProcNet(accepted.get())) << "a client that has gone";

  // The thread's lookups share one kernel socket: the next question still gets its own answer.
  ForkedClient live(::getuid(), Net::kV4, listener->port);
  UniqueFd liveAccepted(::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(liveAccepted);
  const auto owner = platform::FindLoopbackPeerOwner(liveAccepted.get());
  ASSERT_TRUE(owner.has_value()) << "a live client after one that had gone";
  EXPECT_EQ(owner->inode, live.inode());
}

}  // namespace
