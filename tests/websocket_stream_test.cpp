// Writing a whole reply on a socket that fills: every byte arrives when the page reads, and a page
// that stops reading gets the write's time limit, not a hang. A failed read or write reports the
// Windows Sockets code of the socket below it, plain or under TLS, the same on every system.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/net/socket.h"
#include "support/fd_pairs.h"
#include "support/ws_test_support.h"
#include "websocket/stream.h"

namespace {

// The service's end (non-blocking, as the session's) and the page's.
struct SocketPair : testing_support::SocketPair {
  SocketPair() {
    EXPECT_TRUE(a);
    platform::SetNonBlocking(a.get(), true);
  }
  platform::UniqueFd& ours = a;
  platform::UniqueFd& page = b;
};

std::string Payload(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST(WriteFully, EveryByteReachesAPageThatReadsSlowly) {
  SocketPair pair;
  const std::string payload = Payload(4 << 20);
  std::string received;
  std::thread page([&] {
    char buffer[7000];
    for (;;) {
      const long n = platform::SocketRecv(pair.page.get(), buffer, sizeof buffer, false);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const IoResult r = WriteFully(Transport{pair.ours.get(), nullptr, 10000}, payload.data(), payload.size());
  EXPECT_EQ(r.status, IoStatus::kDone);
  platform::ShutdownSocket(pair.ours.get());
  page.join();
  EXPECT_TRUE(received == payload);
}

TEST(WriteFully, APageThatStopsReadingGetsTheTimeLimit) {
  SocketPair pair;
  const std::string payload = Payload(4 << 20);
  const auto start = std::chrono::steady_clock::now();
  const IoResult r = WriteFully(Transport{pair.ours.get(), nullptr, 300}, payload.data(), payload.size());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, IoStatus::kTimedOut);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// A write on a socket that the service has shut down itself fails in the socket below (10058,
// shut down), plain and under TLS alike: the code comes from the socket call, not from a stale
// or empty C library errno.
TEST(StreamFailure, TheSocketsOwnCodePlainAndUnderTls) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    wstest::TlsPair pair = wstest::MakeTlsPair();
    ASSERT_TRUE(pair.server && pair.client);
    const Transport ours{pair.serverFd.get(), tls ? pair.server.get() : nullptr, 1000};
    platform::ShutdownSocket(pair.serverFd.get());
    platform::SetLastError(0);

    const std::string reply = Payload(1000);
    const IoResult r = WriteSome(ours, reply.data(), reply.size());

    EXPECT_EQ(r.status, IoStatus::kFailed);
    EXPECT_EQ(r.socketError, static_cast<int>(platform::kWsaEshutdown));
    EXPECT_EQ(SystemCode(r), static_cast<int>(platform::kWsaEshutdown));
  }
}

}  // namespace
