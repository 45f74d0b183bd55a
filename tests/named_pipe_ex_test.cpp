// The one-instance pipe transport, over real Unix sockets in a temporary pipe dir and over socket
// pairs for the reader.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pipes/named_pipe_cm.h"
#include "pipes/named_pipe_ex.h"
#include "pipes/win_aes.h"
#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "config/settings.h"
#include "support/dispatch_test_support.h"

namespace {

using platform::UniqueFd;

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Whether the log holds an error block of this transport with `line` (the block's lines read
// "[ERROR_NUM] = ...", then "= <text>", "= namedpipeex", "= <line>" once the time stamp is cut).
bool ErrorBlockLogged(const std::vector<std::string>& lines, int line) {
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == "= namedpipeex" && lines[i + 1] == "= " + std::to_string(line)) return true;
  }
  return false;
}

// A pipe dir of the test's own, and the log turned on.
class NamedPipeExTest : public ::testing::Test {
 protected:
  NamedPipeExTest() {
    config::Settings settings = m_saved;
    settings.pipeDir = m_dir.path() + "/pipe";
    config::SetSettingsForTesting(settings);
  }
  ~NamedPipeExTest() override { config::SetSettingsForTesting(m_saved); }

  const config::Settings m_saved = config::GetSettings();
  dispatch_test::TempDir m_dir;
  dispatch_test::LogCapture m_log;
};

// One message as a client end writes it: the header and the cipher's text of `plain`.
std::string ClientMessage(const std::string& plain) {
  WinAES aes;
  EXPECT_EQ(aes.InitAES(), 0u);
  const std::string& pass = config::GetSettings().pipePassPhrase;
  EXPECT_EQ(aes.GenSymKeyAES(pass.data(), pass.size()), 0u);
  std::string text;
  EXPECT_EQ(aes.EncryptAES(plain.data(), plain.size(), text), 0u);
  return NamedPipeCM::FrameMessage(NamedPipeCM::kClientMark, text);
}

TEST_F(NamedPipeExTest, ConnectWithoutAPipeAnswersSix) {
  NamedPipeEx pipe;
  EXPECT_EQ(pipe.Connect(), 6u);
  EXPECT_TRUE(Contains(m_log.Lines(), "ERROR FILE[namedpipeex]LINE[140]FUNC[NamedPipeEx::Connect] ErrorString["));
  EXPECT_FALSE(pipe.HasConnectEvent());

  // A Create that fails before opening anything leaves no pipe either.
  EXPECT_EQ(pipe.Create("a/b", NamedPipeEx::kServerMode), -1);
  EXPECT_TRUE(ErrorBlockLogged(m_log.Lines(), 97));
  EXPECT_EQ(pipe.Connect(), 6u);
}

// The polling connect and its event, then messages both ways.
TEST_F(NamedPipeExTest, PolledConnectThenMessages) {
  NamedPipeEx server;
  ASSERT_EQ(server.Create("4711", NamedPipeEx::kServerMode), 0);
  EXPECT_TRUE(Contains(m_log.Lines(), "[NamedPipeEx::Create] [Create PipeName : " + m_dir.path() + "/pipe/4711]"));

  EXPECT_EQ(server.Connect(), 997u);  // the connect has been started
  EXPECT_TRUE(server.HasConnectEvent());
  EXPECT_TRUE(Contains(m_log.Lines(), "[NamedPipeEx::Connect] [m_overlap.hEvent == NULL]"));
  EXPECT_TRUE(Contains(m_log.Lines(), "ERROR FILE[namedpipeex]LINE[158]FUNC[NamedPipeEx::Connect] ErrorCode[997]"));
  EXPECT_TRUE(Contains(m_log.Lines(), "[NamedPipeEx::Connect] [Connect wait[997]]"));
  EXPECT_EQ(server.Connect(), 536u);  // still listening, same event
  EXPECT_TRUE(Contains(m_log.Lines(), "LINE[151]FUNC[NamedPipeEx::Connect] ErrorString["));

  NamedPipeEx client;
  ASSERT_EQ(client.Create("4711", NamedPipeEx::kClientMode), 0);
  EXPECT_EQ(server.Connect(), 0u);
  EXPECT_TRUE(Contains(m_log.Lines(), "[NamedPipeEx::Connect] [Connected[535]]"));
  EXPECT_TRUE(server.HasConnectEvent());  // kept until the first successful Send
  EXPECT_EQ(server.Connect(), 0u);        // connected stays connected

  const std::string request = std::string("{\"funcname\":\"Sign\",\"x\":\"\xc7\xd1\"}");
  ASSERT_EQ(server.Send(request.data(), request.size()), 0);
  EXPECT_FALSE(server.HasConnectEvent());
  for (int step = 1; step <= 6; ++step) EXPECT_TRUE(Contains(m_log.Lines(), "NamedPipeEx Send " + std::to_string(step)));
  std::string got;
  ASSERT_EQ(client.Recv(got), 0);
  EXPECT_EQ(got, request);

  // Recv appends, zero bytes and all.
  const std::string answer("ok\0tail", 7);
  ASSERT_EQ(client.Send(answer.data(), answer.size()), 0);
  std::string kept = "before:";
  ASSERT_EQ(server.Recv(kept), 0);
  EXPECT_EQ(kept, "before:" + answer);
  const std::string empty;
  ASSERT_EQ(client.Send(empty.data(), 0), 0);
  ASSERT_EQ(server.Recv(kept), 0);
  EXPECT_EQ(kept, "before:" + answer);

  // The client goes: the next Recv fails and leaves the string as it was.
  client.Close();
  EXPECT_EQ(server.Recv(kept), -1);
  EXPECT_EQ(kept, "before:" + answer);
  EXPECT_TRUE(ErrorBlockLogged(m_log.Lines(), 274));
}

// The one instance taken: a later client is refused at once (231), one that queued before the
// first was taken is cut off, and the first is served. Before any client, a send or a receive
// fails as on a listening pipe (536).
TEST_F(NamedPipeExTest, OneClientPerInstance) {
  NamedPipeEx server;
  ASSERT_EQ(server.Create("4712", NamedPipeEx::kServerMode), 0);
  const std::string request = "{\"funcname\":\"Sign\"}";
  EXPECT_EQ(server.Send(request.data(), request.size()), -1);
  EXPECT_TRUE(Contains(m_log.Lines(), "[ERROR_NUM] = 536"));
  EXPECT_TRUE(ErrorBlockLogged(m_log.Lines(), 363));
  std::string nothing;
  EXPECT_EQ(server.Recv(nothing), -1);

  NamedPipeEx first, queued, late;
  ASSERT_EQ(first.Create("4712", NamedPipeEx::kClientMode), 0);
  ASSERT_EQ(queued.Create("4712", NamedPipeEx::kClientMode), 0);  // waits in the backlog
  EXPECT_EQ(server.Connect(), 0u);
  EXPECT_EQ(late.Create("4712", NamedPipeEx::kClientMode), -1);
  EXPECT_TRUE(Contains(m_log.Lines(), "[ERROR_NUM] = 231"));
  queued.SetIoTimeoutMs(5000);
  const auto began = std::chrono::steady_clock::now();
  std::string got;
  EXPECT_EQ(queued.Recv(got), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));  // cut off, not left waiting

  ASSERT_EQ(server.Send(request.data(), request.size()), 0);
  ASSERT_EQ(first.Recv(got), 0);
  EXPECT_EQ(got, request);
  ASSERT_EQ(first.Send(request.data(), request.size()), 0);
  EXPECT_EQ(server.Recv(nothing), 0);
}

// One instance: no second server end of the name, of either transport, while one lives.
TEST_F(NamedPipeExTest, OneInstancePerName) {
  {
    NamedPipeEx first;
    ASSERT_EQ(first.Create("77", NamedPipeEx::kServerMode), 0);
    NamedPipeEx second;
    EXPECT_EQ(second.Create("77", NamedPipeEx::kServerMode), -1);
    EXPECT_TRUE(Contains(m_log.Lines(), "[ERROR_NUM] = 231"));
    EXPECT_TRUE(ErrorBlockLogged(m_log.Lines(), 97));
    EXPECT_FALSE(second.IsOpen());
    NamedPipeCM shared;
    EXPECT_EQ(shared.Create("77", NamedPipeCM::kServerMode), -1);
  }
  {
    NamedPipeCM shared;
    ASSERT_EQ(shared.Create("77", NamedPipeCM::kServerMode), 0);
    NamedPipeEx single;
    EXPECT_EQ(single.Create("77", NamedPipeEx::kServerMode), -1);
  }
  NamedPipeEx again;
  EXPECT_EQ(again.Create("77", NamedPipeEx::kServerMode), 0);
  // Closing keeps the object; a later Connect answers 6.
  again.Close();
  EXPECT_FALSE(again.IsOpen());
  EXPECT_EQ(again.Connect(), 6u);
}

TEST_F(NamedPipeExTest, ConnectOnAClientEndFailsAndDropsTheEvent) {
  NamedPipeEx server;
  ASSERT_EQ(server.Create("5", NamedPipeEx::kServerMode), 0);
  NamedPipeEx client;
  ASSERT_EQ(client.Create("5", NamedPipeEx::kClientMode), 0);
  EXPECT_EQ(client.Connect(), 1u);
  EXPECT_FALSE(client.HasConnectEvent());
  EXPECT_TRUE(Contains(m_log.Lines(), "[NamedPipeEx::Connect] [!ERROR_PIPE_CONNECTED, !ERROR_IO_PENDING]"));
  EXPECT_TRUE(ErrorBlockLogged(m_log.Lines(), 179));
}

// The reader over a socket pair: what a peer writes, and how Recv ends.
struct RecvCase {
  const char* what;
  std::string bytes;
  bool ok;
  std::string expected;  // appended to "x" when ok
};

TEST_F(NamedPipeExTest, RecvCases) {
  const std::string good = ClientMessage(std::string("a\0b", 3));
  std::string serverMark = good;
  serverMark[0] = 9;
  std::string mark7 = good;
  mark7[0] = 7;
  std::string format4 = good;
  format4[1] = 4;
  std::string huge = good.substr(0, 2) + std::string("\x01\x00\x00\x01", 4);
  std::string notCipher = NamedPipeCM::FrameMessage(NamedPipeCM::kClientMark, "QUJD");
  const RecvCase cases[] = {
      {"client mark", good, true, std::string("xa\0b", 4)},
      {"server mark", serverMark, true, std::string("xa\0b", 4)},
      {"sender mark 7", mark7, false, ""},
      {"format mark 4", format4, false, ""},
      {"short header", good.substr(0, 4), false, ""},
      {"short text", good.substr(0, good.size() - 3), false, ""},
      {"length over the limit", huge, false, ""},
      {"text that does not decipher", notCipher, false, ""},
      {"nothing", "", false, ""},
  };
  for (const RecvCase& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd peer(fds[1]);
    NamedPipeEx pipe;
    ASSERT_EQ(pipe.CreateFromConnection(UniqueFd(fds[0]), NamedPipeEx::kServerMode), 0);
    pipe.SetIoTimeoutMs(5000);
    ASSERT_TRUE(platform::WriteAll(peer.get(), c.bytes.data(), c.bytes.size())) << c.what;
    ::shutdown(peer.get(), SHUT_WR);
    std::string out = "x";
    EXPECT_EQ(pipe.Recv(out), c.ok ? 0 : -1) << c.what;
    EXPECT_EQ(out, c.ok ? c.expected : "x") << c.what;
  }
  EXPECT_TRUE(ErrorBlockLogged(m_log.Lines(), 274));
}

// A message that arrives in pieces of every size is read whole.
TEST_F(NamedPipeExTest, RecvTakesAMessageInPieces) {
  const std::string plain(5000, 'q');
  const std::string message = ClientMessage(plain) + ClientMessage("second");
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{6}, std::size_t{7}, std::size_t{4099}}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd peer(fds[1]);
    NamedPipeEx pipe;
    ASSERT_EQ(pipe.CreateFromConnection(UniqueFd(fds[0]), NamedPipeEx::kServerMode), 0);
    pipe.SetIoTimeoutMs(10000);
    std::thread writer([&] {
      for (std::size_t at = 0; at < message.size(); at += piece) {
        platform::WriteAll(peer.get(), message.data() + at, std::min(piece, message.size() - at));
        if (at % (piece * 64) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::string first;
    std::string second;
    EXPECT_EQ(pipe.Recv(first), 0) << piece;
    EXPECT_EQ(pipe.Recv(second), 0) << piece;
    writer.join();
    EXPECT_EQ(first, plain) << piece;
    EXPECT_EQ(second, "second") << piece;
  }
}

}  // namespace
