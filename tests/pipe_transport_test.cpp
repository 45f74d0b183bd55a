// Both pipe transports over the system's own pipes, through portable code only: Unix sockets in a
// pipe dir of the test's own on Linux, "\\.\pipe\" names on Windows (where this file runs under
// Wine as part of quillon_win_pipe_tests.exe). The codes checked are those each system gives for
// itself: 997, 536 and 535 while a one-instance end is polled, 231 for a second instance or client,
// 109 when the peer has gone, 536 when a server end without a client is used.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "support/log_files.h"
#include "log/log.h"
#include "pipes/named_pipe_cm.h"
#include "pipes/named_pipe_ex.h"
#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/scoped_override.h"
#include "platform/ipc/local_pipe.h"
#include "platform/sync/cancel.h"
#include "platform/sync/event.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGenerousMs = 10000;

// The text of one error block as both transports log it.
std::string Block(std::uint32_t code, const char* source, int line) {
  return testing_support::ErrorBlockText(code, source, line);
}

// A folder of the test's own (the log's AppData and, on POSIX, the pipe dir), the log turned on,
// and pipe names no other test of the run uses.
class PipeTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_base = fs::temp_directory_path() / ("quillon-pipes-" + std::to_string(random()));
    m_dumpDir = m_base / "appdata" / "OrvixSolutions" / "Dump";
    fs::create_directories(m_dumpDir);
    std::ofstream(m_dumpDir / "set_log.ini") << "[PQuillon]\nUSE_LOG=ON\n";
    platform::SetEnvironmentVariable("AppData", (m_base / "appdata").string().c_str());
    platform::SetEnvironmentVariable(platform::kPipeDirEnvironment, nullptr);
    config::Settings settings = config::DefaultSettings();
    settings.pipeDir = (m_base / "pipe").string();
    m_settings.emplace(settings);
    m_prefix = "t" + std::to_string(random() % 100000) + "_";
  }
  void TearDown() override {
    m_settings.reset();
    std::error_code ignored;
    fs::remove_all(m_base, ignored);
  }

  std::string Name(const std::string& word) const { return m_prefix + word; }

  std::string Log() const { return testing_support::ReadLogFiles(m_dumpDir); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  fs::path m_base;
  fs::path m_dumpDir;
  std::string m_prefix;
  std::optional<config::ScopedSettingsForTesting> m_settings;
};

// Message lengths around both transports' buffers (260 and 9192 bytes), up to one that needs many
// reads and writes of each end.
const std::size_t kLengths[] = {0, 1, 15, 16, 17, 259, 260, 261, 9191, 9192, 9193, 100000, 300000};

std::string Filled(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(PipeTransportTest, SimpleTransportCarriesEveryLengthBothWays) {
  NamedPipeCM server;
  ASSERT_EQ(server.Create(Name("cm"), NamedPipeCM::kServerMode), 0);
  server.SetConnectTimeoutMs(kGenerousMs);
  server.SetIoTimeoutMs(kGenerousMs);
  std::atomic<int> agentFailures{0};
  std::thread agent([&] {
    platform::ScopedCancelWatch noCancel(platform::kNoCancel);
    NamedPipeCM client;
    if (client.Create(Name("cm"), NamedPipeCM::kClientMode) != 0) return void(++agentFailures);
    client.SetIoTimeoutMs(kGenerousMs);
    // Echoes each request with a mark in front until the service closes the pipe.
    while (client.Recv() == 0) {
      const std::string answer = std::string("echo:") + client.GetRecvData();
      if (client.Send(answer.data(), answer.size()) != 0) ++agentFailures;
    }
  });
  ASSERT_EQ(server.Connect(), 0);
  for (const std::size_t length : kLengths) {
    SCOPED_TRACE(length);
    const std::string request = Filled(length);
    ASSERT_EQ(server.Send(request.data(), request.size()), 0);
    ASSERT_EQ(server.Recv(), 0);
    EXPECT_EQ(std::string(server.GetRecvData()), "echo:" + request);
  }
  server.Close();
  agent.join();
  EXPECT_EQ(agentFailures, 0);
}

TEST_F(PipeTransportTest, OneInstanceTransportCarriesEveryLengthBothWays) {
  NamedPipeEx server;
  ASSERT_EQ(server.Create(Name("ex"), NamedPipeEx::kServerMode), 0);
  server.SetIoTimeoutMs(kGenerousMs);
  std::atomic<int> agentFailures{0};
  std::thread agent([&] {
    platform::ScopedCancelWatch noCancel(platform::kNoCancel);
    NamedPipeEx client;
    if (client.Create(Name("ex"), NamedPipeEx::kClientMode) != 0) return void(++agentFailures);
    client.SetIoTimeoutMs(kGenerousMs);
    for (std::string request; client.Recv(request) == 0; request.clear()) {
      const std::string answer = "echo:" + request;
      if (client.Send(answer.data(), answer.size()) != 0) ++agentFailures;
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
  while (server.Connect() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(server.IsConnected());
  for (const std::size_t length : kLengths) {
    SCOPED_TRACE(length);
    std::string request = Filled(length);
    if (length > 2) request[length / 2] = '\0';  // zero bytes travel too
    ASSERT_EQ(server.Send(request.data(), request.size()), 0);
    std::string answer;
    ASSERT_EQ(server.Recv(answer), 0);
    EXPECT_EQ(answer, "echo:" + request);
  }
  server.Close();
  agent.join();
  EXPECT_EQ(agentFailures, 0);
}

TEST_F(PipeTransportTest, OneInstanceConnectIsPendingThenListeningThenConnected) {
  NamedPipeEx server;
  ASSERT_EQ(server.Create(Name("poll"), NamedPipeEx::kServerMode), 0);
  EXPECT_EQ(server.Connect(), platform::kErrorIoPending);
  EXPECT_TRUE(Logged("[NamedPipeEx::Connect] [Connect wait[997]]"));
  EXPECT_EQ(server.Connect(), platform::kErrorPipeListening);
  EXPECT_TRUE(Logged("ErrorString[") && Logged("LINE[151]"));  // the event of the first poll is kept
  EXPECT_TRUE(Logged("[NamedPipeEx::Connect] [Connect wait[536]]"));

  NamedPipeEx client;
  ASSERT_EQ(client.Create(Name("poll"), NamedPipeEx::kClientMode), 0);
  EXPECT_EQ(server.Connect(), 0u);
  EXPECT_TRUE(Logged("[NamedPipeEx::Connect] [Connected[535]]"));
  EXPECT_TRUE(server.IsConnected());
}

TEST_F(PipeTransportTest, OneInstanceNameTakesNoSecondServerOrClient) {
  NamedPipeEx server;
  ASSERT_EQ(server.Create(Name("one"), NamedPipeEx::kServerMode), 0);

  NamedPipeEx secondEx;
  EXPECT_EQ(secondEx.Create(Name("one"), NamedPipeEx::kServerMode), -1);
  EXPECT_TRUE(Logged(Block(platform::kErrorPipeBusy, "namedpipeex", 97)));
  NamedPipeCM secondCm;
  EXPECT_EQ(secondCm.Create(Name("one"), NamedPipeCM::kServerMode), -1);
  EXPECT_TRUE(Logged(Block(platform::kErrorPipeBusy, "namedpipecm", 53)));

  NamedPipeEx first;
  ASSERT_EQ(first.Create(Name("one"), NamedPipeEx::kClientMode), 0);
  ASSERT_EQ(server.Connect(), 0u);
  NamedPipeCM late;
  EXPECT_EQ(late.Create(Name("one"), NamedPipeCM::kClientMode), -1);
  EXPECT_TRUE(Logged(Block(platform::kErrorPipeBusy, "namedpipecm", 79)));

  // A name whose shared ends live takes no one-instance end either.
  NamedPipeCM shared;
  ASSERT_EQ(shared.Create(Name("many"), NamedPipeCM::kServerMode), 0);
  NamedPipeEx single;
  EXPECT_EQ(single.Create(Name("many"), NamedPipeEx::kServerMode), -1);
}

TEST_F(PipeTransportTest, SharedNameGivesEachServerEndItsOwnClient) {
  NamedPipeCM first, second;
  ASSERT_EQ(first.Create(Name("shared"), NamedPipeCM::kServerMode), 0);
  ASSERT_EQ(second.Create(Name("shared"), NamedPipeCM::kServerMode), 0);
  NamedPipeCM clientA, clientB;
  ASSERT_EQ(clientA.Create(Name("shared"), NamedPipeCM::kClientMode), 0);
  ASSERT_EQ(clientB.Create(Name("shared"), NamedPipeCM::kClientMode), 0);
  first.SetConnectTimeoutMs(kGenerousMs);
  second.SetConnectTimeoutMs(kGenerousMs);
  ASSERT_EQ(first.Connect(), 0);
  ASSERT_EQ(second.Connect(), 0);
  ASSERT_EQ(first.Send("one", 3), 0);
  ASSERT_EQ(second.Send("two", 3), 0);
  ASSERT_EQ(clientA.Recv(), 0);
  ASSERT_EQ(clientB.Recv(), 0);
  EXPECT_NE(std::string(clientA.GetRecvData()), std::string(clientB.GetRecvData()));

  // After a disconnect the end takes the next client of the name.
  second.Disconnect();
  EXPECT_TRUE(second.IsOpen());
  NamedPipeCM clientC;
  ASSERT_EQ(clientC.Create(Name("shared"), NamedPipeCM::kClientMode), 0);
  EXPECT_EQ(second.Connect(), 0);
  ASSERT_EQ(clientC.Send("three", 5), 0);
  second.SetIoTimeoutMs(kGenerousMs);
  ASSERT_EQ(second.Recv(), 0);
  EXPECT_STREQ(second.GetRecvData(), "three");
}

TEST_F(PipeTransportTest, ClientThatLeavesBreaksThePipe) {
  const struct {
    const char* name;
    std::string sent;  // what the client writes before it closes
    int line;
  } cases[] = {
      {"nothing", "", 179},
      {"half a header", std::string("\x08\x05\x00", 3), 179},
      {"a header without its text", std::string("\x08\x05\x00\x00\x00\x18", 6), 220},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NamedPipeCM server;
    ASSERT_EQ(server.Create(Name("gone"), NamedPipeCM::kServerMode), 0);
    server.SetConnectTimeoutMs(kGenerousMs);
    server.SetIoTimeoutMs(kGenerousMs);
    {
      auto client = platform::PipeEnd::OpenClient(platform::ClientPipeDir(), Name("gone"));
      ASSERT_NE(client, nullptr);
      ASSERT_EQ(client->PrepareForWaits(), 0u);
      std::size_t done = 0;
      ASSERT_EQ(client->WriteFull(c.sent.data(), c.sent.size(), platform::Deadline(kGenerousMs), done), 0u);
      ASSERT_EQ(server.Connect(), 0);
    }
    EXPECT_EQ(server.Recv(), -1);
    EXPECT_TRUE(Logged(Block(platform::kErrorBrokenPipe, "namedpipecm", c.line)));
  }
}

TEST_F(PipeTransportTest, ServerEndWithoutAClientIsStillListening) {
  NamedPipeCM server;
  ASSERT_EQ(server.Create(Name("alone"), NamedPipeCM::kServerMode), 0);
  EXPECT_EQ(server.Recv(), -1);
  EXPECT_TRUE(Logged(Block(platform::kErrorPipeListening, "namedpipecm", 179)));
  EXPECT_EQ(server.Send("x", 1), -1);
  EXPECT_TRUE(Logged(Block(platform::kErrorPipeListening, "namedpipecm", 302)));
}

TEST_F(PipeTransportTest, WaitsEndAtTheirLimitOrWhenTheServiceStops) {
  NamedPipeCM silent;
  ASSERT_EQ(silent.Create(Name("silent"), NamedPipeCM::kServerMode), 0);
  silent.SetConnectTimeoutMs(100);
  EXPECT_EQ(silent.Connect(), -1);
  EXPECT_FALSE(silent.IsOpen());
  EXPECT_TRUE(Logged(Block(platform::kErrorWaitTimeout, "namedpipecm", 144)));

  NamedPipeCM server;
  ASSERT_EQ(server.Create(Name("mute"), NamedPipeCM::kServerMode), 0);
  NamedPipeCM client;
  ASSERT_EQ(client.Create(Name("mute"), NamedPipeCM::kClientMode), 0);
  server.SetConnectTimeoutMs(kGenerousMs);
  ASSERT_EQ(server.Connect(), 0);
  server.SetIoTimeoutMs(100);
  EXPECT_EQ(server.Recv(), -1);
  EXPECT_TRUE(Logged(Block(platform::kErrorWaitTimeout, "namedpipecm", 179)));

  platform::Event stop;
  ASSERT_TRUE(stop.valid());
  platform::ScopedCancelWatch watch({stop.handle(), platform::kInvalidHandle});
  server.SetIoTimeoutMs(-1);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.Set();
  });
  EXPECT_EQ(server.Recv(), -1);
  stopper.join();
  EXPECT_TRUE(Logged(Block(platform::kErrorOperationAborted, "namedpipecm", 179)));
}

// Every process of a test runs as one user; with the service's own user taken out of the
// allowed ones, a client of that user stands for one of a user who is not allowed.
TEST_F(PipeTransportTest, ClientOfAUserWhoIsNotAllowedIsRefusedAndLogged) {
  platform::ScopedOverride<bool> ownUserRefused(platform::SetOwnUserAcceptedForTesting, true, false);
  NamedPipeCM server;
  ASSERT_EQ(server.Create(Name("guard"), NamedPipeCM::kServerMode), 0);
  server.SetConnectTimeoutMs(300);
  NamedPipeCM client;
  ASSERT_EQ(client.Create(Name("guard"), NamedPipeCM::kClientMode), 0);
  EXPECT_EQ(server.Connect(), -1);  // the wait went on after the refusal, until its limit
  EXPECT_TRUE(Logged("Pipe [" + Name("guard") + "] refused a client of another user: uid " +
                     std::to_string(platform::CurrentUid())));
  EXPECT_TRUE(Logged(Block(platform::kErrorWaitTimeout, "namedpipecm", 144)));
  client.SetIoTimeoutMs(kGenerousMs);
  EXPECT_EQ(client.Recv(), -1);  // cut off without a word

  // The same user named as the agent's is let in.
  NamedPipeEx allowed;
  ASSERT_EQ(allowed.Create(Name("agent"), NamedPipeEx::kServerMode), 0);
  allowed.SetPeerUid(platform::CurrentUid());
  NamedPipeEx agent;
  ASSERT_EQ(agent.Create(Name("agent"), NamedPipeEx::kClientMode), 0);
  EXPECT_EQ(allowed.Connect(), 0u);
  EXPECT_FALSE(Logged("Pipe [" + Name("agent") + "] refused"));
  EXPECT_FALSE(Logged("Pipe security for uid"));
}

}  // namespace
