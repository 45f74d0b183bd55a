#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#else
#include <winsock2.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <openssl/x509v3.h>
#include <sstream>
#include <thread>

#include "config/settings.h"
#include "platform/sync/wait.h"
#include "platform/net/socket.h"
#include "websocket/websocket_server.h"
#ifndef _WIN32
#include "support/child_process.h"
#include "support/no_descriptors_left.h"
#endif
#include "support/dispatch_test_support.h"
#include "support/temp_dir.h"
#include "support/ws_test_support.h"
#include "websocket/accept_thread.h"
#include "websocket/client_session.h"
#include "websocket/frames.h"
#include "websocket/message_budget.h"
#include "websocket/tls.h"
#include "websocket/user_limits.h"

namespace {

using wstest::Client;
using wstest::ClientFrame;

constexpr const char* kOrigin = "http://127.0.0.1:8080";

struct HandlerLog {
  std::mutex lock;
  std::vector<std::string> messages;
  std::vector<long long> connections;
  std::vector<ConnectionPeer> peers;  // one per handler made
  std::atomic<int> killAll{0};
  std::atomic<int> destroyed{0};
  // "hold:" requests wait here until Open().
  std::condition_variable gate;
  bool open = false;
  int holding = 0;
  void Open() {
    std::lock_guard guard(lock);
    open = true;
    gate.notify_all();
  }
};

// What the dispatcher would do, by request: "code:N" returns N with a reply naming it; "size:N"
// answers N bytes; anything else is echoed (in the code page, as the dispatcher sees it) with
// result 0.
class TestHandler : public ConnectionHandler {
 public:
  explicit TestHandler(HandlerLog& log) : m_log(log) {}
  ~TestHandler() override { ++m_log.destroyed; }
  int SubHandler(const std::string& request, long long connection, std::string& reply) override {
    {
      std::lock_guard guard(m_log.lock);
      m_log.messages.push_back(request);
      m_log.connections.push_back(connection);
    }
    if (request.rfind("hold:", 0) == 0) {
      std::unique_lock guard(m_log.lock);
      ++m_log.holding;
      m_log.gate.wait(guard, [this] { return m_log.open; });
    }
    if (request.rfind("code:", 0) == 0) {
      const int code = std::stoi(request.substr(5));
      if (code != 8195) reply = "reply to " + request;
      return code;
    }
    if (request.rfind("size:", 0) == 0) {
      reply.assign(std::stoul(request.substr(5)), 'r');
      return 0;
    }
    reply = request;
    return 0;
  }
  std::string ErrorReply(int result) override {
    return result == 8196 || result == 8197 ? "{\n \"error\" : " + std::to_string(result) + " }\n" : "";
  }
  void KillAll() override { ++m_log.killAll; }

 private:
  HandlerLog& m_log;
};

// The three accept loops on free ports, serving with the test handler.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Settings settings = config::DefaultSettings();
    settings.allowedOrigins = {kOrigin};
    settings.codePage = "CP949";
    m_settings.emplace(settings);
    m_server.BeginCycle();
    m_server.SetConnectionHandlerFactory([this](const ConnectionPeer& peer) {
      {
        std::lock_guard guard(m_log.lock);
        m_log.peers.push_back(peer);
      }
      return std::make_unique<TestHandler>(m_log);
    });
    for (int port : {kWebSocketPort, kWebSocketTlsPort, kPolicyPort}) {
      platform::UniqueFd listener = CreateListener(0);
      ASSERT_TRUE(listener);
      m_ports[port] = platform::LocalPort(listener.get());
      m_results[port] = 0;  // every entry exists before the loops run: they only write their own
      m_accept.emplace_back([this, port, l = std::make_shared<platform::UniqueFd>(std::move(listener))]() mutable {
        m_results.at(port) = AcceptLoop(m_server, std::move(*l), port);
      });
    }
  }
  void TearDown() override {
    m_log.Open();
    m_server.Stop();
    for (auto& t : m_accept) t.join();
    m_server.JoinClientThreads();
  }
  int Port(int logical) { return m_ports[logical]; }
  std::unique_ptr<Client> Connect(bool tls, bool upgrade = true) {
    auto client = std::make_unique<Client>(Port(tls ? kWebSocketTlsPort : kWebSocketPort), tls);
    EXPECT_TRUE(client->ok());
    if (upgrade) {
      EXPECT_TRUE(client->Upgrade(kOrigin));
    }
    return client;
  }
  std::string Exchange(Client& client, const std::string& text) {
    if (!client.SendText(text)) return "<send failed>";
    auto frame = client.ReadFrame();
    return frame ? frame->payload : "<no reply>";
  }

  std::optional<config::ScopedSettingsForTesting> m_settings;  // outlives the server
  WebSocketServer m_server;
  HandlerLog m_log;
  std::map<int, int> m_ports;
  std::map<int, int> m_results;
  std::vector<std::thread> m_accept;
};

class BothTransports : public Session, public ::testing::WithParamInterface<bool> {};

// A connection over the client-thread cap is closed at once; those within it go on, and a place
// that frees up serves the next page.
TEST_P(BothTransports, ConnectionOverTheCapIsRefusedAtOnce) {
  m_server.SetMaxClientsForTesting(2);
  auto first = Connect(GetParam());
  auto second = Connect(GetParam());
  Client over(Port(GetParam() ? kWebSocketTlsPort : kWebSocketPort), GetParam());
  EXPECT_FALSE(over.Upgrade(kOrigin));  // no answer: the connection is closed as its request comes
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_EQ(Exchange(*second, "still served"), "still served");
  first.reset();
  for (int i = 0; i < 100 && m_server.RunningClientCount() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto third = Connect(GetParam());
  EXPECT_EQ(Exchange(*third, "served"), "served");
}

TEST_P(BothTransports, EchoAndResultCodes) {
  auto client = Connect(GetParam());
  EXPECT_EQ(Exchange(*client, "hello"), "hello");
  // 8195 sends nothing; the next request is served normally.
  ASSERT_TRUE(client->SendText("code:8195"));
  EXPECT_EQ(Exchange(*client, "after"), "after");
  for (int code : {8196, 8197, 4097, 8204}) {
    const std::string request = "code:" + std::to_string(code);
    EXPECT_EQ(Exchange(*client, request), "reply to " + request);
  }
  std::lock_guard guard(m_log.lock);
  EXPECT_EQ(m_log.connections.front(), m_log.connections.back());
}

// The page's user and socket inode are POSIX's own: the Windows owner (the SID's number and the
// owning process) is tested with the launch under Wine.
#ifndef _WIN32
// The handler acts for the owner of the page's end of the connection: here, this test's process.
TEST_P(BothTransports, HandlerIsMadeForThePagesUserAndSocket) {
  auto client = Connect(GetParam());
  EXPECT_EQ(Exchange(*client, "who"), "who");
  struct stat st {};
  ASSERT_EQ(::fstat(client->fd(), &st), 0);
  std::lock_guard guard(m_log.lock);
  ASSERT_EQ(m_log.peers.size(), 1u);
  ASSERT_TRUE(m_log.peers[0].has_value());
  EXPECT_EQ(m_log.peers[0]->uid, ::geteuid());
  EXPECT_EQ(m_log.peers[0]->inode, st.st_ino);
}
#endif

TEST_P(BothTransports, KoreanTextBothWays) {
  auto client = Connect(GetParam());
  const std::string utf8 = "\xED\x95\x9C\xEA\xB8\x80";  // two Korean syllables
  EXPECT_EQ(Exchange(*client, utf8), utf8);
  std::lock_guard guard(m_log.lock);
  EXPECT_EQ(m_log.messages.back(), "\xC7\xD1\xB1\xDB");  // the handler sees code page 949
}

TEST_P(BothTransports, FramingCases) {
  auto client = Connect(GetParam());
  // Two requests back to back, a fragmented one with a ping between its fragments, an empty one.
  ASSERT_TRUE(client->Send(ClientFrame(0x81, "first") + ClientFrame(0x81, "second")));
  EXPECT_EQ(client->ReadFrame()->payload, "first");
  EXPECT_EQ(client->ReadFrame()->payload, "second");
  ASSERT_TRUE(client->Send(ClientFrame(0x01, "frag") + ClientFrame(0x89, "between") + ClientFrame(0x80, "ments")));
  auto pong = client->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->payload, "between");
  EXPECT_EQ(client->ReadFrame()->payload, "fragments");
  // A ping is answered with a pong of the same payload and never dispatched.
  ASSERT_TRUE(client->Send(ClientFrame(0x89, "ping-data")));
  pong = client->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->payload, "ping-data");
  ASSERT_TRUE(client->Send(ClientFrame(0x8A, "pong is dropped") + ClientFrame(0x81, "")));
  EXPECT_EQ(client->ReadFrame()->payload, "");
  const std::string big(70000, 'b');
  EXPECT_EQ(Exchange(*client, big), big);
  // A close frame is answered with a close frame echoing its status, then the connection ends
  // in order.
  ASSERT_TRUE(client->Send(ClientFrame(0x88, "\x0F\xA1going")));
  auto close = client->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 0x88);
  EXPECT_EQ(close->payload, "\x0F\xA1");
  EXPECT_TRUE(client->WaitClosed());
  m_server.Stop();
  m_server.JoinClientThreads();
  EXPECT_EQ(m_log.killAll.load(), 1);
  EXPECT_EQ(m_log.destroyed.load(), 1);
  std::lock_guard guard(m_log.lock);
  EXPECT_EQ(m_log.messages, (std::vector<std::string>{"first", "second", "fragments", "", big}));
}

// Frames against the rules are answered with a close frame (1002; 1009 for an oversized one), the
// connection ends, and nothing of them is dispatched.
TEST_P(BothTransports, BadFramesCloseWithAStatus) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string status;
  } cases[] = {
      {"unmasked", ClientFrame(0x81, "abcd", false), "\x03\xEA"},
      {"RSV bit", ClientFrame(0xC1, "abcd"), "\x03\xEA"},
      {"reserved opcode", ClientFrame(0x83, "abcd"), "\x03\xEA"},
      {"continuation without a message", ClientFrame(0x80, "abcd"), "\x03\xEA"},
      {"ping over 125 bytes", ClientFrame(0x89, std::string(126, 'p')), "\x03\xEA"},
      {"upper byte of a 64-bit length", std::string("\x81\xFF\x01\x00\x00\x00\x00\x00\x00\x05mask", 14), "\x03\xF1"},
  };
  for (const auto& c : cases) {
    auto client = Connect(GetParam());
    ASSERT_TRUE(client->Send(c.bytes + ClientFrame(0x81, "not this")));
    auto close = client->ReadFrame();
    ASSERT_TRUE(close) << c.name;
    EXPECT_EQ(close->first, 0x88) << c.name;
    EXPECT_EQ(close->payload, c.status) << c.name;
    EXPECT_TRUE(client->WaitClosed()) << c.name;
  }
  std::lock_guard guard(m_log.lock);
  EXPECT_TRUE(m_log.messages.empty());
}

std::string CloseStatus(int status) { return {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)}; }

// A page's close is answered with its own status only when a peer may send that status and the
// reason is UTF-8; otherwise with 1002 (1007 for a reason that is not UTF-8), never with 1005 or
// 1006. Either way the connection then ends in order.
TEST_P(BothTransports, CloseFramesAreAnsweredWithAStatusAPeerMaySend) {
  struct Case {
    std::string payload;
    std::string answer;
  } cases[] = {
      {"", ""},
      {CloseStatus(1000) + "bye", CloseStatus(1000)},
      {CloseStatus(1001), CloseStatus(1001)},
      {CloseStatus(3000), CloseStatus(3000)},
      {CloseStatus(4999) + "\xED\x95\x9C", CloseStatus(4999)},
      {"\x03", CloseStatus(1002)},
      {CloseStatus(999), CloseStatus(1002)},
      {CloseStatus(1004), CloseStatus(1002)},
      {CloseStatus(1005), CloseStatus(1002)},
      {CloseStatus(1006), CloseStatus(1002)},
      {CloseStatus(1015), CloseStatus(1002)},
      {CloseStatus(2999), CloseStatus(1002)},
      {CloseStatus(5000), CloseStatus(1002)},
      {CloseStatus(1000) + "\xFF\xFE", CloseStatus(1007)},
      {CloseStatus(1000) + "\xED\xA0\x80", CloseStatus(1007)},  // a surrogate
  };
  for (const auto& c : cases) {
    const int status = c.payload.size() >= 2 ? (static_cast<unsigned char>(c.payload[0]) << 8 | static_cast<unsigned char>(c.payload[1])) : -1;
    auto client = Connect(GetParam());
    ASSERT_TRUE(client->Send(ClientFrame(0x88, c.payload) + ClientFrame(0x81, "not this")));
    auto close = client->ReadFrame();
    ASSERT_TRUE(close) << status;
    EXPECT_EQ(close->first, 0x88) << status;
    EXPECT_EQ(close->payload, c.answer) << status;
    EXPECT_TRUE(client->WaitClosed()) << status;
  }
  m_server.Stop();
  m_server.JoinClientThreads();
  EXPECT_EQ(m_log.killAll.load(), static_cast<int>(std::size(cases)));
  std::lock_guard guard(m_log.lock);
  EXPECT_TRUE(m_log.messages.empty());
}

// A page that takes its reply a byte at a time does not have it within the write limit: the
// connection ends there, rather than staying open with part of a frame sent, and its thread
// cleans up as at any close.
TEST_P(BothTransports, ReplyNotTakenWithinTheWriteLimitEndsTheConnection) {
  const ScopedWriteTimeLimitForTesting writeLimit(500);
  auto client = Connect(GetParam());
  const int small = 4096;
  ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small), 0);
  // A TLS read stuck in a record that never ends must not hold the test.
#ifdef _WIN32
  const DWORD wait = 1000;
#else
  const timeval wait{1, 0};
#endif
  ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait), 0);
  // More than the socket buffers of both ends hold.
  ASSERT_TRUE(client->SendText("size:" + std::to_string(8 << 20)));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m_server.RunningClientCount() > 0 && std::chrono::steady_clock::now() < end) {
    client->ReadSome(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(m_server.RunningClientCount(), 0u) << "the connection stayed open with its reply cut off";
  EXPECT_EQ(m_log.killAll.load(), 1);
  EXPECT_TRUE(client->WaitClosed());
}

// A short first read of a payload, then the rest later: the reader takes each piece where there
// is room for it (this split once overran a fixed read buffer and crashed the service).
TEST_P(BothTransports, SplitFrameArrivesWhole) {
  auto client = Connect(GetParam());
  const std::string text = std::string(2000, 's');
  const std::string frame = ClientFrame(0x81, text);
  ASSERT_TRUE(client->Send(frame.substr(0, 8 + 100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(client->Send(frame.substr(8 + 100)));
  EXPECT_EQ(client->ReadFrame()->payload, text);
}

// An upgrade request in several writes (TCP segments, TLS records) is collected until its headers end.
TEST_P(BothTransports, SplitUpgradeRequestIsAnswered) {
  auto client = Connect(GetParam(), false);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " + std::string(kOrigin) +
      "\r\n\r\n";
  for (std::size_t at = 0; at < request.size(); at += 40) {
    ASSERT_TRUE(client->Send(request.substr(at, 40)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(client->ReadAnswer().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
  EXPECT_EQ(Exchange(*client, "after a split upgrade"), "after a split upgrade");
}

// A message must be whole within its time limit after its first byte: trickling ends it.
TEST_P(BothTransports, TrickledMessageIsCutOff) {
  const ScopedMessageTimeLimitForTesting messageLimit(500);
  auto client = Connect(GetParam());
  const std::string frame = ClientFrame(0x81, std::string(100, 't'));
  bool closed = false;
  for (std::size_t at = 0; at < frame.size() && !closed; ++at) {
    closed = !client->Send(frame.substr(at, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closed = closed || m_server.RunningClientCount() == 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(client->WaitClosed());
  std::lock_guard guard(m_log.lock);
  EXPECT_TRUE(m_log.messages.empty());
}

// Unfinished messages share one memory budget: the connections whose messages would pass it are
// closed (1013), the rest go on, and every byte comes back when they end.
TEST_P(BothTransports, UnfinishedMessagesAreBounded) {
  const ScopedBudgetLimitForTesting budget(TheMessageBudget(), 10u * 256u * 1024u);
  // Only the budget may close a connection here: on a slow machine (a sanitizer build among other
  // tests) the forty connections take longer than a message's time limit, which would cut the
  // first ones off before the budget is reached.
  const ScopedMessageTimeLimitForTesting noTimeLimit(10 * 60 * 1000);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(Connect(GetParam()));
    clients.back()->Send(ClientFrame(0x01, std::string(256 * 1024, 'u')));  // fails once refused
  }
  for (int i = 0; i < 100 && m_server.RunningClientCount() > 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(m_server.RunningClientCount(), 10u);
  int refused = 0;
  for (auto& client : clients) {
    client->SetReadWaitMs(200);
    auto frame = client->ReadFrame();  // a connection left open has no frame to read
    if (frame && frame->first == 0x88 && frame->payload == "\x03\xF5") ++refused;
  }
  // Over TLS a refused page may see the reset before the close frame; on a plain socket it sees it.
  if (!GetParam()) {
    EXPECT_EQ(refused, 30);
  }
  EXPECT_LE(TheMessageBudget().InUse(), 10u * 256u * 1024u);
  auto honest = Connect(GetParam());
  clients.clear();
  for (int i = 0; i < 100 && TheMessageBudget().InUse() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(TheMessageBudget().InUse(), 0u);
  EXPECT_EQ(Exchange(*honest, "still served"), "still served");
}

// A document of some tens of megabytes (a PDF as base64) is taken and answered.
TEST_P(BothTransports, LargeDocumentIsAnswered) {
  // What is checked is the size, not the speed: a sanitizer build moves 24 MiB over TLS more
  // slowly than the 30 s a message and a reply may take.
  const ScopedMessageTimeLimitForTesting messageLimit(600'000);
  const ScopedWriteTimeLimitForTesting writeLimit(600'000);
  auto client = Connect(GetParam());
  const std::string document(24u << 20, 'd');
  EXPECT_TRUE(Exchange(*client, document) == document);
  EXPECT_EQ(Exchange(*client, "after it"), "after it");
  for (int i = 0; i < 100 && TheMessageBudget().InUse() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(TheMessageBudget().InUse(), 0u);
}

TEST_P(BothTransports, RefusedRequestsAreClosedUnanswered) {
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n"
      "Sec-WebSocket-Version: 13\r\nOrigin: http://evil.example\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n"
      "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8080\r\nX: " + std::string(1200, 'x') + "\r\n\r\n",
  };
  for (const auto& request : requests) {
    auto client = Connect(GetParam(), false);
    ASSERT_TRUE(client->Send(request));
    EXPECT_EQ(client->ReadSome(), "");
    EXPECT_TRUE(client->WaitClosed());
  }
}

TEST_P(BothTransports, OversizedMessageEndsTheConnection) {
  auto client = Connect(GetParam());
  std::string header = "\x81\xFF";
  const std::uint64_t size = MaxMessageBytes() + 1;
  for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((size >> shift) & 0xFF);
  ASSERT_TRUE(client->Send(header + "mask"));
  EXPECT_TRUE(client->WaitClosed());
}

TEST_P(BothTransports, SilentClientDoesNotStopOthers) {
  // One that never sends a byte, one that sends half a TLS hello / half a request.
  Client silent(Port(GetParam() ? kWebSocketTlsPort : kWebSocketPort), false);
  Client partial(Port(GetParam() ? kWebSocketTlsPort : kWebSocketPort), false);
  ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01", 3)));
  auto client = Connect(GetParam());
  EXPECT_EQ(Exchange(*client, "served"), "served");
}

TEST_P(BothTransports, StopEndsConnectedClients) {
  auto first = Connect(GetParam());
  auto second = Connect(GetParam());
  EXPECT_EQ(Exchange(*first, "x"), "x");
  m_server.Stop();
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_TRUE(second->WaitClosed());
  m_server.JoinClientThreads();
  EXPECT_EQ(m_server.RunningClientCount(), 0u);
  EXPECT_EQ(m_log.killAll.load(), 0);  // a stop releases without the orderly close
}

INSTANTIATE_TEST_SUITE_P(Ws, BothTransports, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Plain"; });

TEST_F(Session, PolicyRequestIsAnsweredOnBothPlainPorts) {
  for (int port : {kWebSocketPort, kPolicyPort}) {
    Client client(Port(port), false);
    ASSERT_TRUE(client.Send(std::string("<policy-file-request/>\0", 23)));
    EXPECT_EQ(client.ReadExactly(std::strlen(kPolicyAnswer) + 1), std::string(kPolicyAnswer)) << port;
  }
  // Anything else on the policy port is a WebSocket client.
  Client client(Port(kPolicyPort), false);
  ASSERT_TRUE(client.Upgrade(kOrigin));
  EXPECT_EQ(Exchange(client, "via policy port"), "via policy port");
}

TEST_F(Session, HixieClient) {
  Client client(Port(kWebSocketPort), false);
  ASSERT_TRUE(client.Send(
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
      "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://127.0.0.1:8080\r\n\r\n^n:ds[4U"));
  const std::string answer = client.ReadAnswer();
  EXPECT_NE(answer.find("Sec-WebSocket-Location: ws://example.com/\r\n"), std::string::npos);
  EXPECT_EQ(client.ReadExactly(16), "8jKS'y:G*Co,Wxa-");
  const std::string korean = "\xED\x95\x9C";
  // A failure other than 8196/8197 sends nothing and the connection goes on; 8196 sends the
  // session's own error reply and closes.
  ASSERT_TRUE(client.Send(std::string("\x00", 1) + korean + "\xFF" + std::string("\x00", 1) + "code:4097\xFF"));
  EXPECT_EQ(client.ReadExactly(5), std::string("\x00", 1) + korean + "\xFF");
  ASSERT_TRUE(client.Send(std::string("\x00", 1) + "code:8196\xFF"));
  const std::string reply = client.ReadExactly(4);
  EXPECT_EQ(reply, std::string("\x00{\n ", 4));
  EXPECT_TRUE(client.WaitClosed());
  m_server.Stop();
  m_server.JoinClientThreads();
  EXPECT_EQ(m_log.killAll.load(), 1);
}

// Acting as another user through real processes of `nobody` stays with Linux.
#ifndef _WIN32
// One local user's idle connections cannot take every client thread: past its own limit they are
// refused, and another user's page is still answered. The hog is a real process of `nobody`.
TEST_F(Session, OneUsersIdleConnectionsDoNotLockOutOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A smaller limit than the service's shows the same with fewer connections.
  constexpr std::size_t kLimit = 64;
  constexpr std::size_t kHogConnections = 150;
  const ScopedConnectionLimitForTesting limit(TheUserConnections(), kLimit);
  testing_support::TempDir dir;
  const auto output = dir / "hog.txt";
  testing_support::ChildProcess hog({dispatch_test::TestProgram("ws_idle_clients"), std::to_string(Port(kWebSocketPort)),
                                     std::to_string(kHogConnections), kOrigin, "65534", "65534"},
                                    {}, output.string());
  std::string line;
  for (int i = 0; i < 1200 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line = testing_support::ReadFile(output);
  }
  EXPECT_EQ(line, "answered " + std::to_string(kLimit) + " refused " + std::to_string(kHogConnections - kLimit) + "\n");
  auto page = Connect(false);
  EXPECT_EQ(Exchange(*page, "root's page"), "root's page");
}

// Starts ws_idle_clients as `nobody` with COUNT connections that each announce a frame of
// `announce` bytes and send `send` bytes of it; returns its report line.
std::string HoldUnfinishedFrames(testing_support::TempDir& dir, const char* name, int port, int count,
                                 std::uint64_t announce, std::size_t send,
                                 std::unique_ptr<testing_support::ChildProcess>& hog) {
  const auto output = dir / name;
  hog = std::make_unique<testing_support::ChildProcess>(
      std::vector<std::string>{dispatch_test::TestProgram("ws_idle_clients"), std::to_string(port), std::to_string(count),
                               kOrigin, "65534", "65534", std::to_string(announce), std::to_string(send)},
      std::vector<std::string>{}, output.string());
  std::string line;
  for (int i = 0; i < 1200 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line = testing_support::ReadFile(output);
  }
  return line;
}

// Messages count against their own user's budget, and only with the bytes that have arrived: a
// header announcing a large frame takes nothing, and another user's unfinished messages, even at
// that user's limit, never refuse a page's message. The other user is a real process of `nobody`.
TEST_F(Session, AnotherUsersUnfinishedMessagesDoNotRefuseMessages) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr std::uint32_t kNobody = 65534;
  testing_support::TempDir dir;
  std::unique_ptr<testing_support::ChildProcess> announcer;
  EXPECT_EQ(HoldUnfinishedFrames(dir, "announcer.txt", Port(kWebSocketPort), 4, 16u << 20, 0, announcer),
            "answered 4 refused 0\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the headers have been read
  EXPECT_EQ(TheMessageBudget().InUse(kNobody), 0u);
  auto page = Connect(false);
  EXPECT_EQ(Exchange(*page, std::string(100, 'r')), std::string(100, 'r'));

  // With a budget of 1 MiB, `nobody` sends 400 KiB on each of four connections: the third passes
  // its budget and is closed; root's page is answered all the same.
  const ScopedBudgetLimitForTesting budget(TheMessageBudget(), 1u << 20);
  std::unique_ptr<testing_support::ChildProcess> sender;
  EXPECT_EQ(HoldUnfinishedFrames(dir, "sender.txt", Port(kWebSocketPort), 4, 16u << 20, 400u << 10, sender),
            "answered 4 refused 0\n");
  // The sender's bytes arrive at its pace: a slow (sanitizer) build takes seconds for them.
  for (int i = 0; i < 1000 && TheMessageBudget().InUse(kNobody) < (800u << 10); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(TheMessageBudget().InUse(kNobody), 800u << 10);
  EXPECT_LE(TheMessageBudget().InUse(kNobody), 1u << 20);
  EXPECT_EQ(Exchange(*page, std::string(100, 's')), std::string(100, 's'));
  auto another = Connect(false);
  EXPECT_EQ(Exchange(*another, "a new page"), "a new page");
}
#endif

// While a request is with its agent, what it holds in the service counts against its user's
// budget as it is (its text, not an estimate of its forms): a second large request of the same
// user that does not fit beside it is refused (1013), and the budget comes back once the first is
// answered. The handler that holds the request stands in for an agent that takes nothing; the
// pipe's own bound is tested with the pipes.
TEST_F(Session, RequestWithItsAgentKeepsItsUsersBudget) {
  const ScopedBudgetLimitForTesting budget(TheMessageBudget(), 20u << 20);
  const std::string held = "hold:" + std::string(8u << 20, 'h');
  auto first = Connect(false);
  ASSERT_TRUE(first->SendText(held));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard guard(m_log.lock);
      if (m_log.holding == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(TheMessageBudget().InUse(), held.size());
  EXPECT_LE(TheMessageBudget().InUse(), 2 * held.size());
  auto second = Connect(false);
  ASSERT_TRUE(second->SendText(std::string(13u << 20, 's')));
  auto close = second->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 0x88);
  EXPECT_EQ(close->payload, "\x03\xF5");
  EXPECT_LE(TheMessageBudget().InUse(), 20u << 20);
  m_log.Open();
  auto reply = first->ReadFrame();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->payload == held);
  for (int i = 0; i < 100 && TheMessageBudget().InUse() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(TheMessageBudget().InUse(), 0u);
}

// The service's connection cap is the MaxConnections setting.
TEST(ServerCaps, FollowTheSettings) {
  config::Settings settings = config::DefaultSettings();
  settings.maxConnections = 2;
  std::optional<config::ScopedSettingsForTesting> capped(std::in_place, settings);
  WebSocketServer server;
  capped.reset();
  ASSERT_EQ(server.BeginCycle(), 0u);
  std::atomic<bool> go{false};
  const auto wait = [&go] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  EXPECT_TRUE(server.StartClientThread(wait));
  EXPECT_TRUE(server.StartClientThread(wait));
  EXPECT_FALSE(server.StartClientThread(wait));
  go = true;
  server.JoinClientThreads();
}

// A flood of bare connects fills the pending list; the connections that have sent something (a
// TLS handshake under way) are the last to be dropped.
TEST_F(Session, ConnectFloodDoesNotDropHandshakesUnderWay) {
  platform::UniqueFd fd = platform::ConnectLoopback(static_cast<std::uint16_t>(Port(kWebSocketTlsPort)));
  ASSERT_TRUE(fd);
  wstest::ClientCtxPtr ctx = wstest::MakeClientContext();
  wstest::ClientSslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd.get());
  SSL_set1_host(ssl.get(), "127.0.0.1");
  platform::SetNonBlocking(fd.get(), true);
  ASSERT_EQ(SSL_get_error(ssl.get(), SSL_connect(ssl.get())), SSL_ERROR_WANT_READ);  // the hello is out
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<platform::UniqueFd> flood;
  for (std::size_t i = 0; i < kMaxPendingConnections + 16; ++i) {
    flood.push_back(platform::ConnectLoopback(static_cast<std::uint16_t>(Port(kWebSocketTlsPort))));
  }
  // Every bare connect is accepted (each costs the accept thread a TLS context) before the page's
  // handshake goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  int rc = 0;
  for (int i = 0; i < 100 && (rc = SSL_connect(ssl.get())) != 1; ++i) {
    if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(rc, 1);
  // The connection was handed over: its upgrade is answered (a dropped one reads nothing).
  platform::SetNonBlocking(fd.get(), false);
  ASSERT_TRUE(wstest::WriteAllTo(fd.get(), ssl.get(),
                                 "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n"
                                 "Sec-WebSocket-Version: 13\r\nOrigin: " + std::string(kOrigin) + "\r\n\r\n"));
  const platform::WaitEntry item{fd.get()};
  // Only a bound for a wait that never ends (a dropped connection is closed, and reads at once):
  // where a wait selects each pending socket again (Windows), serving the flood takes seconds.
  ASSERT_EQ(platform::WaitForAny({&item, 1}, 60000), 0);
  char answer[13] = {};
  EXPECT_EQ(SSL_read(ssl.get(), answer, 12), 12) << "the handshake under way was dropped";
  EXPECT_STREQ(answer, "HTTP/1.1 101");
}

TEST_F(Session, NoHandlerClosesAtTheFirstMessage) {
  m_server.SetConnectionHandlerFactory(nullptr);
  auto client = Connect(false);
  ASSERT_TRUE(client->SendText("anyone?"));
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(Session, CycleEndEndsTheAcceptLoops) {
  m_server.CycleEndEvent()->Set();
  for (auto& t : m_accept) t.join();
  m_accept.clear();
  for (const auto& [port, result] : m_results) EXPECT_EQ(result, 0) << port;
}

TEST_F(Session, ServedChainVerifiesForTheLoopbackAddressOnly) {
  Client client(Port(kWebSocketTlsPort), true);
  ASSERT_TRUE(client.ok());  // the client checked the chain against the authority for 127.0.0.1

  wstest::ClientCtxPtr ctx = wstest::MakeClientContext();
  wstest::ClientSslPtr ssl(SSL_new(ctx.get()));
  platform::UniqueFd fd = platform::ConnectLoopback(static_cast<std::uint16_t>(Port(kWebSocketTlsPort)));
  SSL_set_fd(ssl.get(), fd.get());
  SSL_set1_host(ssl.get(), "example.com");
  EXPECT_NE(SSL_connect(ssl.get()), 1);
  EXPECT_EQ(SSL_get_verify_result(ssl.get()), X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST(Listener, PortInUseFailsAndWrongPasswordFailsTls) {
  platform::UniqueFd first = CreateListener(0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(CreateListener(platform::LocalPort(first.get())));
  EXPECT_TRUE(SetSSL());
  EXPECT_FALSE(SetSSL("wrong password"));
}

// Descriptor limits and a process's CPU time in /proc are POSIX's own.
#ifndef _WIN32
// The CPU time (user and system) that process `pid` has used so far, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime and stime
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

// Out of descriptors, a failed accept leaves the listener ready at once: the loop must rest it
// rather than spin. The real loop runs in a child of ours whose accepts fail as they do then
// (EMFILE), with connections waiting; over two seconds it may use a sliver of the CPU time, where a spinning loop takes a
// whole core (or its share of a busy machine).
TEST(AcceptLoop, BacksOffWhileAcceptFails) {
  testing_support::TempDir dir;
  const auto output = dir / "probe.txt";
  testing_support::ChildProcess probe({dispatch_test::TestProgram("accept_backoff_probe")}, {}, output.string());
  std::string port;
  for (int i = 0; i < 600 && port.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port = testing_support::ReadFile(output);
  }
  ASSERT_NE(port.find('\n'), std::string::npos) << port;
  std::vector<platform::UniqueFd> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(platform::ConnectLoopback(static_cast<std::uint16_t>(std::stoi(port))));
    ASSERT_TRUE(waiting.back());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first accepts have failed

  const long before = CpuTicks(probe.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = CpuTicks(probe.pid());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ASSERT_FALSE(probe.Wait(0)) << "the accept loop ended: " << testing_support::ReadFile(output);
  ASSERT_GE(before, 0);
  const double cpu = static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_LT(cpu, 0.05 * seconds) << "CPU seconds used in " << seconds << " s";
}

// A listener that rests after failed accepts must be polled again once the rest is over, however
// the clock moves between the loop's decisions. The loop's clock here moves on 40 ms at every
// reading, so that the 100 ms rest ends between two readings of a later pass; a pass that rests
// the listener and then waits without a time limit would never accept again.
TEST(AcceptLoop, ListenerIsPolledAgainWhenItsRestEndsBetweenReadings) {
#ifdef QUILLON_UBSAN_NEEDS_DESCRIPTORS
  GTEST_SKIP() << "the undefined-behaviour checker cannot read an object's type with no descriptor left";
#endif
  WebSocketServer server;
  server.BeginCycle();
  platform::UniqueFd listener = CreateListener(0);
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(platform::LocalPort(listener.get())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<long> readings{0};
  const auto start = std::chrono::steady_clock::now();
  AcceptClock clock = [&readings, start] { return start + std::chrono::milliseconds(40) * ++readings; };
  std::atomic<int> result{-2};
  std::thread loop([&, l = std::make_shared<platform::UniqueFd>(std::move(listener))] {
    result = AcceptLoop(server, std::move(*l), kWebSocketPort, clock);
  });

  platform::UniqueFd page(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(page);
  {
    // Out of descriptors the page's connection stays in the backlog: accepting it fails, and the
    // listener rests.
    testing_support::NoDescriptorsLeft exhausted;
    const long before = readings.load();
    ASSERT_EQ(::connect(page.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    for (int i = 0; i < 500 && readings.load() < before + 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(readings.load(), before + 4) << "the loop did not wake for the connection";
  }
  ASSERT_EQ(::send(page.get(), "<policy-file-request/>", 23, MSG_NOSIGNAL), 23);
  std::string answer;
  char buffer[1024];
  const platform::WaitEntry item{page.get(), platform::WaitFor::kReadable};
  while (platform::WaitForAny({&item, 1}, 3000) == 0) {
    const long n = ::recv(page.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(answer, kPolicyAnswer) << "the port no longer accepts";
  server.Stop();
  loop.join();
  EXPECT_EQ(result.load(), 0);
}
#endif

}  // namespace
