#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "dispatch/dispatch_connection_handler.h"
#include "platform/text/codepage.h"
#include "config/settings.h"
#include "platform/net/socket.h"
#include "support/temp_dir.h"
#include "support/ws_test_support.h"
#include "websocket/client_session.h"
#include "websocket/frames.h"
#include "websocket/message_reader.h"
#include "websocket/tls.h"
#include "platform/base/environment.h"

namespace {

using wstest::ClientFrame;

struct Event {
  ReadEvent kind;
  std::string text;  // the message, or the control payload
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << static_cast<int>(e.kind) << ":" << e.text.size() << ":" << e.text.substr(0, 40);
}

// Feeds `bytes` to the reader in pieces of the given sizes (cycled), never more than one piece per
// Feed call, and collects every event until the bytes are used up or the reader fails.
template <typename Reader>
std::vector<Event> FeedInPieces(Reader& reader, const std::string& bytes, const std::vector<std::size_t>& pieces) {
  std::vector<Event> events;
  std::size_t at = 0;
  std::size_t turn = 0;
  std::string piece;
  while (at < bytes.size() || !piece.empty()) {
    if (piece.empty()) {
      const std::size_t size = std::min(pieces[turn++ % pieces.size()], bytes.size() - at);
      piece = bytes.substr(at, size);
      at += size;
    }
    std::size_t used = 0;
    const ReadEvent e = reader.Feed(piece, used);
    piece.erase(0, used);
    if (e == ReadEvent::kNeedMore) continue;
    if (e == ReadEvent::kMessage) {
      events.push_back({e, reader.Message()});
    } else if constexpr (std::is_same_v<Reader, Rfc6455Reader>) {
      events.push_back({e, e == ReadEvent::kFail ? std::to_string(reader.FailStatus()) : reader.ControlPayload()});
    } else {
      events.push_back({e, ""});
    }
    if (e == ReadEvent::kFail || e == ReadEvent::kClose) break;
  }
  return events;
}

const std::vector<std::vector<std::size_t>> kPieceSizes = {{1}, {2, 5}, {3, 1, 7}, {13}, {100, 1}, {511, 2}, {70000}};

std::string Letters(std::size_t size) {
  std::string text(size, 'x');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST(Rfc6455Reader, MessagesOfEveryLengthInPiecesOfEverySize) {
  for (std::size_t size : {0, 1, 125, 126, 1000, 2000, 65535, 65536, 200000}) {
    const std::string text = Letters(size);
    // A second frame right behind must not be read into the first.
    const std::string bytes = ClientFrame(0x81, text) + ClientFrame(0x81, "next");
    for (const auto& pieces : kPieceSizes) {
      if (size > 2000 && pieces[0] < 100) continue;  // byte by byte through the largest: slow, nothing new
      for (bool tls : {false, true}) {
        Rfc6455Reader reader(tls, BudgetShare());
        const std::vector<Event> expected = {{ReadEvent::kMessage, text}, {ReadEvent::kMessage, "next"}};
        EXPECT_EQ(FeedInPieces(reader, bytes, pieces), expected) << size << " piece " << pieces[0];
        EXPECT_FALSE(reader.Busy());
      }
    }
  }
}

// When every read brings all it asks for, the payload is read in the frame layer's passes: 512
// bytes at a time, then the rest less one byte, then single bytes; never into the next frame.
TEST(Rfc6455Reader, ReadsFollowThePasses) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> reads;
  } cases[] = {
      {1000, {512, 487, 1}},
      {1024, {512, 512}},
      {100, {99, 1}},
      {10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {1100, {512, 512, 75, 1}},
  };
  for (const auto& c : cases) {
    Rfc6455Reader reader(false, BudgetShare());
    const std::string frame = ClientFrame(0x81, Letters(c.size));
    std::size_t at = 0;
    std::vector<std::size_t> reads;
    ReadEvent e = ReadEvent::kNeedMore;
    while (e == ReadEvent::kNeedMore && at < frame.size()) {
      const std::size_t want = reader.Wanted();
      const ReadPhase phase = reader.Phase();
      if (phase == ReadPhase::kPayloadPass || phase == ReadPhase::kPayloadByte) reads.push_back(want);
      std::size_t used = 0;
      e = reader.Feed(std::string_view(frame).substr(at, want), used);
      EXPECT_EQ(used, std::min(want, frame.size() - at));
      at += used;
    }
    EXPECT_EQ(e, ReadEvent::kMessage) << c.size;
    EXPECT_EQ(reads, c.reads) << c.size;
  }
  // Over TLS the header is read one byte per read.
  Rfc6455Reader tls(true, BudgetShare());
  EXPECT_EQ(tls.Wanted(), 1u);
  Rfc6455Reader plain(false, BudgetShare());
  EXPECT_EQ(plain.Wanted(), 2u);
}

TEST(Rfc6455Reader, FragmentsControlFramesBetweenThemAndTheirOrder) {
  const std::string bytes = ClientFrame(0x01, "Hel") + ClientFrame(0x89, "are you there") + ClientFrame(0x00, "lo, ") +
                            ClientFrame(0x8A, "a pong is dropped") + ClientFrame(0x80, "world") + ClientFrame(0x82, "bin") +
                            ClientFrame(0x88, "\x03\xE8" "bye");
  const std::vector<Event> expected = {{ReadEvent::kPing, "are you there"},
                                       {ReadEvent::kMessage, "Hello, world"},
                                       {ReadEvent::kMessage, "bin"},
                                       {ReadEvent::kClose, "\x03\xE8" "bye"}};
  for (const auto& pieces : kPieceSizes) {
    Rfc6455Reader reader(false, BudgetShare());
    EXPECT_EQ(FeedInPieces(reader, bytes, pieces), expected) << pieces[0];
  }
}

// Frames no page may send end the connection with 1002 (too long ones with 1009) before anything
// of them reaches the dispatcher.
TEST(Rfc6455Reader, FramesAgainstTheRulesFail) {
  const auto lengthBytes = [](std::uint64_t length) {
    std::string bytes;
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((length >> shift) & 0xFF);
    return bytes;
  };
  const std::string bigLength = "\x81\xFF" + lengthBytes(MaxMessageBytes() + 1);
  std::string upperByte("\x81\xFF\x01\x00\x00\x00\x00\x00\x00\x05", 10);
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t status;
  } cases[] = {
      {"unmasked", ClientFrame(0x81, "abcd", false), kCloseProtocolError},
      {"RSV1", ClientFrame(0xC1, "abcd"), kCloseProtocolError},
      {"RSV3", ClientFrame(0x91, "abcd"), kCloseProtocolError},
      {"reserved data opcode", ClientFrame(0x83, "abcd"), kCloseProtocolError},
      {"reserved control opcode", ClientFrame(0x8B, "abcd"), kCloseProtocolError},
      {"continuation without a message", ClientFrame(0x80, "abcd"), kCloseProtocolError},
      {"ping over 125 bytes", ClientFrame(0x89, std::string(126, 'p')), kCloseProtocolError},
      {"fragmented ping", ClientFrame(0x09, "p"), kCloseProtocolError},
      {"close over 125 bytes", ClientFrame(0x88, std::string(200, 'c')), kCloseProtocolError},
      {"text inside a fragmented message", ClientFrame(0x01, "a") + ClientFrame(0x81, "b"), kCloseProtocolError},
      {"message over the limit", bigLength + "mask", kCloseMessageTooBig},
      {"upper byte of a 64-bit length", upperByte + "mask", kCloseMessageTooBig},
      {"fragments over the limit", ClientFrame(0x01, "a") + "\x80\xFF" + lengthBytes(MaxMessageBytes()) + "mask",
       kCloseMessageTooBig},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : kPieceSizes) {
      Rfc6455Reader reader(false, BudgetShare());
      const auto events = FeedInPieces(reader, c.bytes + ClientFrame(0x81, "after"), pieces);
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0], (Event{ReadEvent::kFail, std::to_string(c.status)})) << c.name;
    }
  }
}

// A close is handed up (to be echoed) only with a status a peer may send and a UTF-8 reason; any
// other close payload fails the reader with the status to answer: 1002, or 1007 for the reason.
TEST(Rfc6455Reader, ClosePayloadsThatMayNotBeEchoedFail) {
  const auto status = [](int code) { return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; };
  struct Case {
    std::string payload;
    std::uint16_t fault;  // 0: handed up as it is
  } cases[] = {
      {"", 0},
      {status(1000) + "bye", 0},
      {status(1003), 0},
      {status(1007), 0},
      {status(1011), 0},
      {status(1014), 0},
      {status(3000), 0},
      {status(4999), 0},
      {status(1000) + "\xED\x95\x9C\xEA\xB8\x80", 0},  // Korean
      {status(1000) + "\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 0},
      {"\x03", kCloseProtocolError},
      {status(0), kCloseProtocolError},
      {status(999), kCloseProtocolError},
      {status(1004), kCloseProtocolError},
      {status(1005), kCloseProtocolError},
      {status(1006), kCloseProtocolError},
      {status(1015), kCloseProtocolError},
      {status(1016), kCloseProtocolError},
      {status(2999), kCloseProtocolError},
      {status(5000), kCloseProtocolError},
      {status(65535), kCloseProtocolError},
      {status(1005) + "\xFF", kCloseProtocolError},  // the status is judged first
      {status(1000) + "\xFF", kCloseInvalidText},
      {status(1000) + "\xC0\xAF", kCloseInvalidText},          // overlong
      {status(1000) + "\xE0\x80\xAF", kCloseInvalidText},      // overlong
      {status(1000) + "\xED\xA0\x80", kCloseInvalidText},      // a surrogate
      {status(1000) + "\xF4\x90\x80\x80", kCloseInvalidText},  // above U+10FFFF
      {status(1000) + "\xE2\x82", kCloseInvalidText},          // cut short
      {status(1000) + "\x80", kCloseInvalidText},
      {status(1000) + std::string("a\0b", 3), 0},
  };
  for (const auto& c : cases) {
    const std::string name = "payload of " + std::to_string(c.payload.size()) + " bytes, fault " + std::to_string(c.fault);
    EXPECT_EQ(CloseFrameFault(c.payload), c.fault) << name;
    const Event expected = c.fault == 0 ? Event{ReadEvent::kClose, c.payload} : Event{ReadEvent::kFail, std::to_string(c.fault)};
    for (const auto& pieces : kPieceSizes) {
      for (bool tls : {false, true}) {
        Rfc6455Reader reader(tls, BudgetShare());
        EXPECT_EQ(FeedInPieces(reader, ClientFrame(0x88, c.payload) + ClientFrame(0x81, "after"), pieces),
                  std::vector<Event>{expected})
            << name << " piece " << pieces[0];
      }
    }
  }
}

// Message bytes count against their user's budget as they arrive: a header alone takes nothing
// of it, whatever it announces; bytes that would take the user past the budget fail the reader
// (1013) while another user's reader goes on; a whole message holds its size until it is taken;
// every byte comes back once messages end, fail or their readers go.
TEST(Rfc6455Reader, MessagesHoldTheirUsersBudgetAsTheyArrive) {
  MessageBudget budget(3000);
  std::string announced = "\x81\xFF";
  for (int shift = 56; shift >= 0; shift -= 8) announced += static_cast<char>(((100ull << 20) >> shift) & 0xFF);
  announced += "mask";
  Rfc6455Reader header(false, BudgetShare(&budget, 1));
  EXPECT_EQ(FeedInPieces(header, announced, {1}), std::vector<Event>{});
  EXPECT_EQ(budget.InUse(), 0u);

  auto first = std::make_unique<Rfc6455Reader>(false, BudgetShare(&budget, 1));
  EXPECT_EQ(FeedInPieces(*first, ClientFrame(0x01, std::string(2000, 'a')), {700}), std::vector<Event>{});
  EXPECT_EQ(budget.InUse(1), 2000u);
  Rfc6455Reader second(false, BudgetShare(&budget, 1));
  EXPECT_EQ(FeedInPieces(second, ClientFrame(0x01, std::string(1500, 'b')), {700}),
            (std::vector<Event>{{ReadEvent::kFail, std::to_string(kCloseTryAgainLater)}}));
  EXPECT_EQ(budget.InUse(1), 2000u);

  Rfc6455Reader otherUser(false, BudgetShare(&budget, 2));
  EXPECT_EQ(FeedInPieces(otherUser, ClientFrame(0x81, std::string(1400, 'o')), {333}),
            (std::vector<Event>{{ReadEvent::kMessage, std::string(1400, 'o')}}));
  EXPECT_EQ(budget.InUse(2), 1400u);
  {
    const BudgetShare taken = otherUser.TakeMessageShare();
    EXPECT_EQ(taken.Held(), 1400u);
  }
  EXPECT_EQ(budget.InUse(2), 0u);
  first.reset();
  EXPECT_EQ(budget.InUse(), 0u);

  Rfc6455Reader third(false, BudgetShare(&budget, 1));
  EXPECT_EQ(FeedInPieces(third, ClientFrame(0x01, std::string(700, 'c')) + ClientFrame(0x80, std::string(700, 'd')), {333}),
            (std::vector<Event>{{ReadEvent::kMessage, std::string(700, 'c') + std::string(700, 'd')}}));
  // A message nobody took goes back when the next one begins.
  EXPECT_EQ(FeedInPieces(third, ClientFrame(0x81, "e"), {1}), (std::vector<Event>{{ReadEvent::kMessage, "e"}}));
  EXPECT_EQ(budget.InUse(), 1u);
}

TEST(HixieReader, MessagesInPiecesOfEverySize) {
  const std::string text = Letters(50000);
  const std::string bytes = std::string("\x00", 1) + text + "\xFF" + std::string("\x00two\xFF", 5);
  for (const auto& pieces : kPieceSizes) {
    HixieReader reader{BudgetShare()};
    EXPECT_EQ(FeedInPieces(reader, bytes, pieces),
              (std::vector<Event>{{ReadEvent::kMessage, text}, {ReadEvent::kMessage, "two"}}))
        << pieces[0];
  }
}

TEST(HixieReader, OtherFrameTypesAndLimitsEndTheConnection) {
  HixieReader reader{BudgetShare()};
  EXPECT_EQ(FeedInPieces(reader, "\x80", {1}), (std::vector<Event>{{ReadEvent::kClose, ""}}));
  MessageBudget budget(100);
  HixieReader limited(BudgetShare(&budget, 0));
  EXPECT_EQ(FeedInPieces(limited, std::string("\x00", 1) + std::string(150, 'x'), {60}),
            (std::vector<Event>{{ReadEvent::kFail, ""}}));
  EXPECT_EQ(budget.InUse(), 0u);
}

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
  }
  int peerFd() const { return peer ? peer.get() : tls.clientFd.get(); }
  SSL* peerSsl() const { return tls.client.get(); }
};

class Frames : public ::testing::TestWithParam<bool> {};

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
    EXPECT_EQ(Server_Send(pipe.connection.transport(), text.data(), text.size()), 0);
    reader.join();
    EXPECT_EQ(received.substr(0, c.header.size()), c.header) << c.size;
    EXPECT_EQ(received.substr(c.header.size()), text) << c.size;
  }
}

// A failed write reports a code, never success.
TEST_P(Frames, SendToAClosedPageFails) {
  Pipe pipe(GetParam());
  if (pipe.peerSsl()) pipe.tls.client.reset();
  pipe.peer.reset();
  pipe.tls.clientFd.reset();
  // More than the socket buffers take: over TCP (the pair on Windows) the first bytes after the
  // page's close may still be taken, and only the reset they bring makes the write fail.
  const std::string text(8u << 20, 'z');
  EXPECT_NE(Server_Send(pipe.connection.transport(), text.data(), text.size()), 0);
}

std::string TransportName(const ::testing::TestParamInfo<bool>& param) { return param.param ? "Tls" : "Plain"; }
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Frames, ::testing::Bool(), TransportName);

TEST(Frames, ControlFramesTheServiceWrites) {
  EXPECT_EQ(MakePongFrame("abc"), "\x8A\x03" "abc");
  EXPECT_EQ(MakePongFrame(""), std::string("\x8A\x00", 2));
  EXPECT_EQ(MakeCloseFrame(1000), std::string("\x88\x02\x03\xE8", 4));
  EXPECT_EQ(MakeCloseFrame(0), std::string("\x88\x00", 2));
  EXPECT_EQ(CloseStatusOf("\x0F\xA1reason"), 4001);
  EXPECT_EQ(CloseStatusOf("x"), 0);
}

TEST(Frames, KoreanTextBothWays) {
  config::Settings settings = config::DefaultSettings();
  settings.codePage = "CP949";
  const config::ScopedSettingsForTesting korean(settings);
  const std::string utf8 = "\xED\x95\x9C\xEA\xB8\x80 text";    // "한글 text"
  const std::string cp949 = "\xC7\xD1\xB1\xDB text";
  EXPECT_EQ(Utf8ToAnsi(utf8), cp949);
  EXPECT_EQ(AnsiToUtf8(cp949), utf8);
  EXPECT_EQ(Utf8ToAnsi("\xF0\x9F\x98\x80!"), "?!");  // a character the code page lacks
  EXPECT_EQ(Utf8ToAnsi(std::string("ab\0cd", 5)), "ab");
}

TEST(Frames, HixieErrorRepliesAreRenderedInTheReplyLayout) {
  const config::ScopedSettingsForTesting defaults(config::DefaultSettings());
  DispatchConnectionHandler handler(std::nullopt);
  const std::string reply = AnsiToUtf8(handler.ErrorReply(8197));
  EXPECT_EQ(reply,
            "{\n   \"errmsg\" : \"\xEC\x97\x90\xEC\x9D\xB4\xEC\xA0\x84\xED\x8A\xB8\xEC\x99\x80\xEC\x9D\x98 "
            "\xED\x86\xB5\xEC\x8B\xA0\xEC\x9D\xB4 \xEC\x9B\x90\xED\x99\x9C\xED\x95\x98\xEC\xA7\x80 "
            "\xEC\x95\x8A\xEC\x8A\xB5\xEB\x8B\x88\xEB\x8B\xA4.\\n\xEB\x8B\xA4\xEC\x8B\x9C "
            "\xEC\x8B\x9C\xEB\x8F\x84\xED\x95\xB4 \xEC\xA3\xBC\xEC\x8B\x9C\xEA\xB8\xB0 "
            "\xEB\xB0\x94\xEB\x9E\x8D\xEB\x8B\x88\xEB\x8B\xA4.\",\n   \"errnum\" : 8197,\n"
            "   \"funcname\" : \"System\",\n   \"result\" : -1\n}\n");
  EXPECT_NE(handler.ErrorReply(8196).find("\"errnum\" : 8196"), std::string::npos);
  EXPECT_EQ(handler.ErrorReply(8195), "");
}

}  // namespace

namespace {

// Logging switched on into a temporary dump folder; the lines are read back from its log files.
class FrameLog : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetEnvironmentVariable("AppData", m_appData.str().c_str());
    std::filesystem::create_directories(DumpDir());
    testing_support::WriteFile(DumpDir() / "set_log.ini", "[PQuillon]\nUSE_LOG=ON\n");
  }
  void TearDown() override { platform::SetEnvironmentVariable("AppData", nullptr); }
  std::filesystem::path DumpDir() const { return m_appData / "OrvixSolutions" / "Dump"; }
  std::string Lines() const {
    std::string lines;
    for (const auto& entry : std::filesystem::directory_iterator(DumpDir())) {
      if (entry.path().extension() == ".log") lines += testing_support::ReadFile(entry.path());
    }
    return lines;
  }
  // Whether the lines hold every text in `expected`, in this order.
  bool InOrder(const std::vector<std::string>& expected) const {
    const std::string lines = Lines();
    std::size_t at = 0;
    for (const auto& text : expected) {
      at = lines.find(text, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << "missing or out of order: " << text << "\n" << lines;
        return false;
      }
      at += text.size();
    }
    return true;
  }

  testing_support::TempDir m_appData;
};

// The frame layer's log lines keep their values: the header's length code, the passes of the
// payload and each read's count. The message is given by its length, never its text.
TEST_F(FrameLog, PayloadPassesAreLoggedAsBefore) {
  Rfc6455Reader reader(false, BudgetShare());
  const std::string frame = ClientFrame(0x81, Letters(1000));
  std::size_t at = 0;
  ReadEvent event = ReadEvent::kNeedMore;
  while (event == ReadEvent::kNeedMore) {
    std::size_t used = 0;
    event = reader.Feed(std::string_view(frame).substr(at, reader.Wanted()), used);
    at += used;
  }
  ASSERT_EQ(event, ReadEvent::kMessage);
  EXPECT_TRUE(InOrder({"Payload Length : 126", "Data Size = 1000", "OPCODE = 0x01",
                       "CompleteRecvData : nRecvDataSize: 1000 , nBufferSize : 512", "CompleteRecvData_Recv : 512",
                       "CompleteRecvData : nRecvDataSize: 488 , nBufferSize : 487", "CompleteRecvData_Recv : 487",
                       "ALL Data Convert : 1000"}));
  EXPECT_EQ(Lines().find(Letters(1000).substr(0, 40)), std::string::npos) << Lines();
}

// A TLS state whose handshake never finished is released without a shutdown failure line.
TEST_F(FrameLog, UnfinishedHandshakeReleasesQuietly) {
  SslPtr ssl = SetSSL();
  ASSERT_TRUE(ssl);
  ssl.reset();
  EXPECT_EQ(Lines().find("SSL_shutdown Error"), std::string::npos) << Lines();
}

}  // namespace
