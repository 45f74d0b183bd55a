#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/codepage.h"
#include "config/settings.h"
#include "platform/socket.h"
#include "support/ws_test_support.h"
#include "websocket/client_session.h"
#include "websocket/frames.h"

namespace {

using wstest::ClientFrame;

// A server-side connection over a socket pair (or a TLS pair), and the page's end of it.
struct Pipe {
  ClientConnection connection;
  platform::UniqueFd peer;
  wstest::TlsPair tls;

  explicit Pipe(bool useTls = false) {
    if (useTls) {
      tls = wstest::MakeTlsPair();
      connection.socket = std::move(tls.serverFd);
      connection.tls = std::move(tls.server);
      connection.isTls = 1;
    } else {
      platform::CreateSocketPair(connection.socket, peer);
      platform::SetNonBlocking(connection.socket.get(), true);
    }
    connection.transport();
  }
  int peerFd() const { return peer ? peer.get() : tls.clientFd.get(); }
  SSL* peerSsl() const { return tls.client.get(); }
  bool PageWrites(const std::string& bytes) { return wstest::WriteAllTo(peerFd(), peerSsl(), bytes); }
  Transport transport() {
    Transport t = connection.transport();
    t.idleTimeoutMs = 5000;
    return t;
  }
  // Reads one frame header and its payload and assembles; returns the message when complete.
  std::optional<std::string> ReadMessage(int* result = nullptr) {
    for (;;) {
      unsigned char mask[4];
      unsigned char first = 0;
      const std::int64_t length = ReadFrameHeader(transport(), mask, first);
      if (length < 0) return std::nullopt;
      std::string payload;
      const int rc = length > 0 ? CompleteRecvData(transport(), length, payload, kPayloadChunk) : 0;
      if (result) *result = rc;
      if (rc != 0) return std::nullopt;
      std::string message;
      if (AssembleMessage(connection, payload, length, first, mask, message)) return message;
    }
  }
};

class Frames : public ::testing::TestWithParam<bool> {};

TEST_P(Frames, ExtendedLengthsArriveWhole) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{125}, std::size_t{126}, std::size_t{1000},
                           std::size_t{65535}, std::size_t{65536}, std::size_t{200000}}) {
    Pipe pipe(GetParam());
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    // A second frame right behind must not be read into the first.
    std::thread writer([&] { pipe.PageWrites(ClientFrame(0x81, text) + ClientFrame(0x81, "next")); });
    EXPECT_EQ(pipe.ReadMessage(), text) << size;
    EXPECT_EQ(pipe.ReadMessage(), "next") << size;
    writer.join();
  }
}

TEST_P(Frames, FragmentsMakeOneMessage) {
  Pipe pipe(GetParam());
  ASSERT_TRUE(pipe.PageWrites(ClientFrame(0x01, "Hel") + ClientFrame(0x00, "lo, ") + ClientFrame(0x80, "world")));
  EXPECT_EQ(pipe.ReadMessage(), "Hello, world");
  EXPECT_TRUE(pipe.connection.pendingText.empty());
}

TEST_P(Frames, UnmaskedFrameIsReadAsIfAKeyFollowed) {
  Pipe pipe(GetParam());
  // Without the mask bit the four bytes after the length are still taken as the key.
  const std::string frame = ClientFrame(0x81, "abcd", false);
  ASSERT_TRUE(pipe.PageWrites(frame));
  unsigned char mask[4];
  unsigned char first = 0;
  ASSERT_EQ(ReadFrameHeader(pipe.transport(), mask, first), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mask), 4), frame.substr(2, 4));
}

TEST_P(Frames, PeerClosingMidPayloadIsIncomplete) {
  for (std::size_t sent : {std::size_t{3}, std::size_t{600}}) {
    Pipe pipe(GetParam());
    const std::string frame = ClientFrame(0x81, std::string(1000, 'z'));
    ASSERT_TRUE(pipe.PageWrites(frame.substr(0, 8 + sent)));
    if (pipe.peerSsl()) SSL_shutdown(pipe.peerSsl());
    platform::ShutdownSocket(pipe.peerFd());
    int rc = 0;
    EXPECT_EQ(pipe.ReadMessage(&rc), std::nullopt);
    EXPECT_EQ(rc, kPayloadIncomplete) << sent;
  }
}

TEST_P(Frames, SlowBytesAreWaitedFor) {
  Pipe pipe(GetParam());
  const std::string frame = ClientFrame(0x81, std::string(300, 'q'));
  std::thread writer([&] {
    for (std::size_t at = 0; at < frame.size(); at += 37) {
      pipe.PageWrites(frame.substr(at, 37));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(pipe.ReadMessage(), std::string(300, 'q'));
  writer.join();
}

// After a short first read the reader asks for nearly the whole rest at once; the bytes must go
// where there is room for them (this split once overran a 512-byte read buffer).
TEST_P(Frames, ShortFirstReadThenTheRestLater) {
  for (std::size_t size : {std::size_t{600}, std::size_t{2000}, std::size_t{70000}}) {
    Pipe pipe(GetParam());
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + i % 23);
    const std::string frame = ClientFrame(0x81, text);
    const std::size_t header = frame.size() - size;
    std::thread writer([&] {
      pipe.PageWrites(frame.substr(0, header + 100));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pipe.PageWrites(frame.substr(header + 100));
    });
    EXPECT_EQ(pipe.ReadMessage(), text) << size;
    writer.join();
  }
}

TEST_P(Frames, ServerFramesCarryTheRightLength) {
  struct Case {
    std::size_t size;
    std::string header;
  } cases[] = {
      {125, std::string("\x81\x7D", 2)},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, std::string("\x81\x7E\xFF\xFF", 4)},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    Pipe pipe(GetParam());
    const std::string text(c.size, 'r');
    std::string received;
    std::thread reader([&] {
      while (received.size() < c.header.size() + c.size) {
        char buffer[8192];
        const long n = pipe.peerSsl() ? SSL_read(pipe.peerSsl(), buffer, sizeof buffer)
                                      : platform::SocketRecv(pipe.peerFd(), buffer, sizeof buffer, false);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
    });
    EXPECT_EQ(Server_Send(pipe.transport(), text.data(), text.size()), 0);
    reader.join();
    EXPECT_EQ(received.substr(0, c.header.size()), c.header) << c.size;
    EXPECT_EQ(received.substr(c.header.size()), text) << c.size;
  }
}

std::string TransportName(const ::testing::TestParamInfo<bool>& param) { return param.param ? "Tls" : "Plain"; }
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Frames, ::testing::Bool(), TransportName);

TEST(Frames, EmptyPayloadReadsAsNothingToRead) {
  Pipe pipe;
  std::string payload;
  EXPECT_EQ(CompleteRecvData(pipe.transport(), 0, payload, kPayloadChunk), kNothingToRead);
}

TEST(Frames, StalledPayloadEndsAfterTheIdleLimit) {
  Pipe pipe;
  ASSERT_TRUE(pipe.PageWrites(ClientFrame(0x81, std::string(50, 'x')).substr(0, 20)));
  Transport t = pipe.transport();
  t.idleTimeoutMs = 50;
  unsigned char mask[4];
  unsigned char first = 0;
  ASSERT_EQ(ReadFrameHeader(t, mask, first), 50);
  std::string payload;
  EXPECT_EQ(CompleteRecvData(t, 50, payload, kPayloadChunk), kPayloadIncomplete);
}

TEST(Frames, HixieFramesKeepTheNextOneQueued) {
  Pipe pipe;
  ASSERT_TRUE(pipe.PageWrites(std::string("\x00one\xFF\x00two\xFF", 10)));
  bool frameStart = true;
  std::string message;
  for (const char* expected : {"one", "two"}) {
    ASSERT_EQ(ReadHixieFrameType(pipe.connection, frameStart), 0);
    ASSERT_EQ(ReadHixieFrameType(pipe.connection, frameStart), kHixieInsideFrame);
    ASSERT_EQ(ReadHixieText(pipe.connection, message), 0);
    EXPECT_EQ(message, expected);
    frameStart = true;
  }
}

TEST(Frames, HixieTextAcrossReads) {
  Pipe pipe;
  bool frameStart = true;
  std::string message;
  ASSERT_TRUE(pipe.PageWrites(std::string("\x00par", 4)));
  ASSERT_EQ(ReadHixieFrameType(pipe.connection, frameStart), 0);
  EXPECT_EQ(ReadHixieText(pipe.connection, message), kHixieTextUnfinished);
  ASSERT_TRUE(pipe.PageWrites("ts\xFF"));
  EXPECT_EQ(ReadHixieText(pipe.connection, message), 0);
  EXPECT_EQ(message, "parts");
}

TEST(Frames, HixieOtherTypesAndClose) {
  Pipe pipe;
  bool frameStart = true;
  ASSERT_TRUE(pipe.PageWrites("\x80"));
  EXPECT_EQ(ReadHixieFrameType(pipe.connection, frameStart), kHixieNotText);
  EXPECT_TRUE(frameStart);
  platform::ShutdownSocket(pipe.peerFd());
  EXPECT_EQ(ReadHixieFrameType(pipe.connection, frameStart), kNothingToRead);
}

TEST(Frames, KoreanTextBothWays) {
  config::Settings settings = config::DefaultSettings();
  settings.codePage = "CP949";
  config::SetSettingsForTesting(settings);
  const std::string utf8 = "\xED\x95\x9C\xEA\xB8\x80 text";    // "한글 text"
  const std::string cp949 = "\xC7\xD1\xB1\xDB text";
  EXPECT_EQ(Utf8ToAnsi(utf8), cp949);
  EXPECT_EQ(AnsiToUtf8(cp949), utf8);
  EXPECT_EQ(Utf8ToAnsi("\xF0\x9F\x98\x80!"), "?!");  // a character the code page lacks
  EXPECT_EQ(Utf8ToAnsi(std::string("ab\0cd", 5)), "ab");
}

TEST(Frames, HixieErrorRepliesAreRenderedInTheReplyLayout) {
  config::SetSettingsForTesting(config::DefaultSettings());
  const std::string reply = AnsiToUtf8(HixieErrorReply(8197));
  EXPECT_EQ(reply,
            "{\n   \"errmsg\" : \"\xEC\x97\x90\xEC\x9D\xB4\xEC\xA0\x84\xED\x8A\xB8\xEC\x99\x80\xEC\x9D\x98 "
            "\xED\x86\xB5\xEC\x8B\xA0\xEC\x9D\xB4 \xEC\x9B\x90\xED\x99\x9C\xED\x95\x98\xEC\xA7\x80 "
            "\xEC\x95\x8A\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4.\\n\xEB\x8B\xA4\xEC\x8B\x9C "
            "\xEC\x8B\x9C\xEB\x8F\x84\xED\x95\xB4 \xEC\xA3\xBC\xEC\x8B\x9C\xEA\xB8\xB0 "
            "\xEB\xB0\x94\xEB\x9E\x8D\xEB\x8B\x88\xEB\x8B\xA4.\",\n   \"errnum\" : 8197,\n"
            "   \"funcname\" : \"System\",\n   \"result\" : -1\n}\n");
  EXPECT_NE(HixieErrorReply(8196).find("\"errnum\" : 8196"), std::string::npos);
  EXPECT_EQ(HixieErrorReply(8195), "");
}

}  // namespace
