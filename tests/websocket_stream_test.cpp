// Writing a whole reply on a socket that fills: every byte arrives when the page reads, and a page
// that stops reading gets the write's time limit, not a hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/base/fd.h"
#include "support/fd_pairs.h"
#include "websocket/stream.h"

namespace {

// The service's end (non-blocking, as the session's) and the page's.
struct SocketPair : testing_support::SocketPair {
  SocketPair() {
    EXPECT_TRUE(a);
    ::fcntl(a.get(), F_SETFL, O_NONBLOCK);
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
      const ssize_t n = ::read(pair.page.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const IoResult r = WriteFully(Transport{pair.ours.get(), nullptr, 10000}, payload.data(), payload.size());
  EXPECT_EQ(r.status, IoStatus::kDone);
  ::shutdown(pair.ours.get(), SHUT_WR);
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

}  // namespace
