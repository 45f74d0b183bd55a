/*
 * Drives NamedPipeCM over Unix sockets, both between its own server and client ends and against
 * raw sockets, forked children and separate programs. The fixture gives each test its own pipe dir
 * and log folder and switches logging on, because many tests tell one failure from another only by
 * the error block in the log. A server end goes through Create, Connect, Send and Recv, and Close;
 * a client end needs only Create before it can exchange messages. The helpers at the top build the
 * expected bytes, a six-byte header and then the enciphered text, so that good and damaged
 * messages can be sent by hand.
 */
#include <gtest/gtest.h>

#include <optional>
#include <json/json.h>

#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "support/log_files.h"
#include "pipes/named_pipe_cm.h"
#include "pipes/win_aes.h"
#include "platform/sync/cancel.h"
#include "platform/base/error.h"
#include "platform/sync/event.h"
#include "platform/base/fd.h"
#include "support/temp_dir.h"
#include "platform/base/environment.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// Serves as user and group id. One test also looks for this number in the log text, so the two
// must change together.
constexpr uid_t kNobody = 65534;
constexpr int kGenerousMs = 10000;  // limits for waits that are expected to succeed

// A child process that is killed and reaped if the test leaves it running.
class Child {
 public:
  Child() = default;
  // argv must not be empty: its first entry is the program's path, which posix_spawn uses as it
  // stands, without a search through PATH. The extra entries go before the inherited ones, so that
  // a lookup that stops at the first match finds them.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // These arrays only borrow the characters of argv and env, so env must be complete before its
    // pointers are taken: a later push could move the strings.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    if (::posix_spawn(&m_pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) m_pid = -1;
  }
  explicit Child(pid_t pid) : m_pid(pid) {}
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      Wait();
    }
  }
  // Two copies would kill and reap the same process id twice.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return m_pid > 0; }
  // The exit status, or 128 + signal.
  int Wait() {
    int status = 0;
    // A signal that interrupts the wait is no result, so the wait starts again.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the id may be given to a new process. Forgetting it keeps the destructor from
    // killing that one.
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t m_pid = -1;
};

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct starts as zeros and the copy leaves its last byte alone, so the path is always
  // terminated; a longer path would be cut.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// Six bytes: sender mark, format mark and the length with its highest byte first. A length of 24
// is written as 0, 0, 0, 24.
std::string Header(std::uint8_t mark, std::uint8_t format, std::uint32_t length) {
  std::string h;
  h += static_cast<char>(mark);
  h += static_cast<char>(format);
  for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  return h;
}

// Returns the text even when a step fails, since EXPECT only records the failure; a test may then
// report a second mismatch that follows from the first.
std::string Encipher(const std::string& plain) {
  WinAES aes;
  std::string text;
  EXPECT_EQ(aes.InitAES(), 0u);
  EXPECT_EQ(aes.GenSymKeyAES("", 0), 0u);
  EXPECT_EQ(aes.EncryptAES(plain.data(), plain.size(), text), 0u);
  return text;
}

// The length counts the enciphered text, not the plain one: the 5 characters of "hello" become 24,
// so the whole message takes 30 bytes.
std::string Message(std::uint8_t mark, const std::string& plain) {
  const std::string text = Encipher(plain);
  return Header(mark, 5, static_cast<std::uint32_t>(text.size())) + text;
}

// A failed ASSERT leaves only this function; the calling test is marked as failed but goes on.
void WriteRaw(int fd, const std::string& bytes) { ASSERT_TRUE(platform::WriteAll(fd, bytes.data(), bytes.size())); }

// A stream may deliver a message in pieces, so this reads on until `size` bytes are there. When
// the peer closes or an error comes first, the result is shorter than asked for, and the
// comparison in the test shows it.
std::string ReadRaw(int fd, std::size_t size) {
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, data.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

// A temporary pipe dir and log folder, with the settings and environment pointing at them.
class NamedPipeCMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_base = m_dir.str();
    ::chmod(m_base.c_str(), 0711);  // programs of other users must reach the pipe dir below
    m_pipeDir = m_base + "/run/pipe";
    m_dumpDir = m_base + "/appdata/OrvixSolutions/Dump";
    fs::create_directories(m_dumpDir);
    // The unnamed stream closes at the end of this statement, so the switch file is complete
    // before the first pipe logs anything.
    std::ofstream(m_dumpDir + "/set_log.ini") << "[PQuillon]\nUSE_LOG=ON\n";
    platform::SetEnvironmentVariable("AppData", (m_base + "/appdata").c_str());
    ::unsetenv("QUILLON_PIPE_DIR");
    // Must follow the assignment of m_pipeDir, which it copies into the settings.
    UsePassPhrase("");
  }
  void TearDown() override {
    // These defaults are static and outlive the fixture: without this, the 100 ms limit one test
    // sets would carry over to the next tests.
    NamedPipeCM::SetDefaultTimeoutsForTesting(NamedPipeCM::kDefaultConnectTimeoutMs, NamedPipeCM::kDefaultIoTimeoutMs);
    m_settings.reset();
  }

  void UsePassPhrase(const std::string& passPhrase) {
    config::Settings settings = config::DefaultSettings();
    settings.pipeDir = m_pipeDir;
    settings.pipePassPhrase = passPhrase;
    UseSettings(settings);
  }
  // In place of the test's settings so far; the ones before the test come back at its end.
  void UseSettings(const config::Settings& settings) {
    m_settings.reset();
    m_settings.emplace(settings);
  }

  std::string PipePath(const std::string& name) const { return m_pipeDir + "/" + name; }

  std::string Log() const { return testing_support::ReadLogFiles(m_dumpDir); }
  // Removes only the .log files. The set_log.ini beside them must stay, as it keeps logging on for
  // the next case.
  void ClearLog() const {
    for (const auto& entry : fs::directory_iterator(m_dumpDir)) {
      if (entry.path().extension() == ".log") fs::remove(entry.path());
    }
  }
  // The line in the block tells which step failed: 53 is Create of a server end, 79 Create of a
  // client end, 144 Connect, 179 receiving the header, 196 refusing its contents and 220 receiving
  // the text. The tests rely on these numbers, so they must stay in step with the ones the pipe
  // code logs.
  static std::string Block(std::uint32_t code, int line) {
    return testing_support::ErrorBlockText(code, "namedpipecm", line);
  }

  // A raw client socket connected to a pipe name (the server end must exist).
  UniqueFd RawClient(const std::string& name) const {
    // Goes round the client mode of NamedPipeCM, so a test sees the server's bytes as they are on
    // the wire.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = AddressOf(PipePath(name));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // A pipe end of `mode` over a socket pair; the other socket is returned as the raw peer.
  UniqueFd PairedEnd(NamedPipeCM& pipe, int mode) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The pipe takes over the first socket. The caller owns the returned one and must keep it as
    // long as the peer is meant to look alive, because its destructor closes the connection.
    EXPECT_EQ(pipe.CreateFromConnection(UniqueFd(fds[0]), mode), 0);
    return UniqueFd(fds[1]);
  }

  testing_support::TempDir m_dir;
  std::string m_base;
  std::string m_pipeDir;
  std::optional<config::ScopedSettingsForTesting> m_settings;
  std::string m_dumpDir;
};

TEST_F(NamedPipeCMTest, ServerAndClientExchangeOnThreads) {
  NamedPipeCM server;
  ASSERT_EQ(server.Create("4242", NamedPipeCM::kServerMode), 0);
  EXPECT_EQ(server.GetName(), "4242");
  EXPECT_EQ(server.GetMode(), 1);
  server.SetConnectTimeoutMs(kGenerousMs);

  // Starts at the value for success, so the -1 checked at the end can only come from the last
  // Recv. It is read after the join, when the thread can no longer write it.
  int clientLastRecv = 0;
  std::thread agent([&] {
    platform::ScopedCancelWatch noCancel(platform::kNoCancel);
    NamedPipeCM client;
    ASSERT_EQ(client.Create("4242", NamedPipeCM::kClientMode), 0);
    client.SetIoTimeoutMs(kGenerousMs);
    ASSERT_EQ(client.Recv(), 0);
    // The answer copies the received text, since ClearRecvData takes the buffer away on the next
    // line.
    const std::string answer = std::string("answer:") + client.GetRecvData();
    client.ClearRecvData();
    EXPECT_EQ(client.GetRecvData(), nullptr);
    ASSERT_EQ(client.Send(answer.data(), answer.size()), 0);
    clientLastRecv = client.Recv();  // ends when the service closes the pipe
  });

  ASSERT_EQ(server.Connect(), 0);
  EXPECT_TRUE(server.IsConnected());
  const std::string request = R"({"FuncName":"Print"})";
  ASSERT_EQ(server.Send(request.data(), request.size()), 0);
  ASSERT_EQ(server.Recv(), 0);
  EXPECT_STREQ(server.GetRecvData(), ("answer:" + request).c_str());
  // Has to come before the join: the agent is in its last Recv, which this ends. Otherwise the
  // join would last until the agent's 10 second limit.
  server.Close();
  agent.join();
  EXPECT_EQ(clientLastRecv, -1);
  EXPECT_FALSE(server.IsOpen());
  EXPECT_FALSE(fs::exists(PipePath("4242")));

  const std::string log = Log();
  // Size 6 is a received header; size 0 is logged when the client reads from the closed pipe.
  for (const char* line : {"START Send pipe", "START WriteFile pipe", "START WriteFile end", "Pipe Recv Size = 6",
                           "Pipe Recv Size = 0"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(NamedPipeCMTest, ClientThatOpensBeforeConnectIsTaken) {
  NamedPipeCM server;
  ASSERT_EQ(server.Create("early", NamedPipeCM::kServerMode), 0);
  // Create already makes the server end reachable, so this client is let in at once and waits in
  // the queue until Connect takes it.
  NamedPipeCM client;
  ASSERT_EQ(client.Create("early", NamedPipeCM::kClientMode), 0);
  server.SetConnectTimeoutMs(kGenerousMs);
  EXPECT_EQ(server.Connect(), 0);
  EXPECT_EQ(server.Connect(), 0);  // already connected
}

TEST_F(NamedPipeCMTest, WireFormatOfAnEmptyMessage) {
  const struct {
    int mode;
    char mark;
  } cases[] = {{NamedPipeCM::kServerMode, 9}, {NamedPipeCM::kClientMode, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    NamedPipeCM pipe;
    UniqueFd peer = PairedEnd(pipe, c.mode);
    ASSERT_EQ(pipe.Send("", 0), 0);
    // 30 bytes are the header and 24 characters of text: even an empty message has enciphered
    // text.
    const std::string bytes = ReadRaw(peer.get(), 30);
    // The braces make a string of exactly six characters, zeros included; a plain literal would
    // end at the first zero.
    EXPECT_EQ(bytes.substr(0, 6), std::string({c.mark, 5, 0, 0, 0, 24}));
    EXPECT_EQ(bytes.substr(6), Encipher(""));
  }
}

struct RecvCase {
  const char* name;
  std::string bytes;        // what the peer sends before it closes its side
  int result;
  const char* recvData;     // expected text on success
  // An empty text is found in any log, so such a case checks only the result and the data.
  std::string logged;       // a text the log must hold
};

TEST_F(NamedPipeCMTest, RecvAcceptsGoodMessagesAndRejectsEveryBadOne) {
  const std::string good = Encipher("hello");
  // The bad cases follow the order of reading: marks, header cut short, text cut short, length,
  // then the contents of the text. For "just over the limit" the header alone is sent, so the
  // refusal rests on the announced length and no text is waited for. "QUJD" is well-formed base64,
  // but its four characters hold only three bytes, less than one AES block.
  const RecvCase cases[] = {
      {"from a client end", Message(8, "hello"), 0, "hello", "Pipe Recv Size = 6"},
      {"from a server end", Message(9, "hello"), 0, "hello", "Pipe Recv Size = 6"},
      {"empty message", Message(8, ""), 0, "", "Pipe Recv Size = 6"},
      {"zero byte ends the text", Message(8, std::string("ab\0cd", 5)), 0, "ab", ""},
      {"unknown sender mark", Header(7, 5, 24) + good, -1, nullptr, Block(platform::kErrorInvalidData, 196)},
      {"wrong format mark", Header(8, 4, 24) + good, -1, nullptr, Block(platform::kErrorInvalidData, 196)},
      {"nothing then closed", "", -1, nullptr, "Pipe Recv Size = 0"},
      {"short header then closed", std::string("\x08\x05\x00", 3), -1, nullptr,
       Block(platform::kErrorBrokenPipe, 179)},
      {"short text then closed", Header(8, 5, 24) + good.substr(0, 10), -1, nullptr, "error dwBytes = 10\n"},
      {"short text block", Header(8, 5, 24) + good.substr(0, 10), -1, nullptr, Block(platform::kErrorBrokenPipe, 220)},
      {"4 GiB announced", Header(8, 5, 0xFFFFFFFFu) + good, -1, nullptr,
       Block(platform::kErrorNotEnoughMemory, 196)},
      {"just over the limit", Header(8, 5, NamedPipeCM::MaxTextLength() + 1), -1, nullptr,
       "Pipe Recv text length " + std::to_string(NamedPipeCM::MaxTextLength() + 1) + " is over the limit " +
           std::to_string(NamedPipeCM::MaxTextLength())},
      {"text is not base64", Header(8, 5, 4) + "****", -1, nullptr, WinAES::DecryptAESFailedMessage()},
      {"text of a wrong length", Header(8, 5, 4) + "QUJD", -1, nullptr, WinAES::DecryptAESFailedMessage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    NamedPipeCM pipe;
    pipe.SetIoTimeoutMs(kGenerousMs);
    UniqueFd peer = PairedEnd(pipe, NamedPipeCM::kServerMode);
    // The bytes are few enough for the socket's buffer, so one thread can write first and receive
    // after. Closing the sending side then lets Recv see the end of the stream in the cut-off
    // cases, where it would otherwise wait for its limit.
    WriteRaw(peer.get(), c.bytes);
    ::shutdown(peer.get(), SHUT_WR);
    EXPECT_EQ(pipe.Recv(), c.result);
    if (c.recvData) {
      ASSERT_NE(pipe.GetRecvData(), nullptr);
      EXPECT_STREQ(pipe.GetRecvData(), c.recvData);
    } else {
      EXPECT_EQ(pipe.GetRecvData(), nullptr);
    }
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.logged;
  }
}

TEST_F(NamedPipeCMTest, WaitsEndAtTheirLimit) {
  // The server below sets no limit of its own, so this default of 100 ms is the one that ends its
  // Connect.
  NamedPipeCM::SetDefaultTimeoutsForTesting(100, NamedPipeCM::kDefaultIoTimeoutMs);
  NamedPipeCM server;
  ASSERT_EQ(server.Create("silent", NamedPipeCM::kServerMode), 0);
  EXPECT_EQ(server.Connect(), -1);
  EXPECT_FALSE(server.IsOpen());
  EXPECT_NE(Log().find(Block(platform::kErrorWaitTimeout, 144)), std::string::npos);

  const struct {
    const char* name;
    std::string bytes;
    int line;
  } cases[] = {
      {"no answer", "", 179},
      {"answer stops halfway", Header(8, 5, 24) + "abc", 220},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    NamedPipeCM pipe;
    // The peer stays open through Recv, so the failure is a timeout and not a broken pipe. In the
    // second case the header is whole and 3 of its 24 characters arrive, which moves the failure
    // from 179 to 220.
    UniqueFd peer = PairedEnd(pipe, NamedPipeCM::kServerMode);
    WriteRaw(peer.get(), c.bytes);
    pipe.SetIoTimeoutMs(100);
    EXPECT_EQ(pipe.Recv(), -1);
    EXPECT_NE(Log().find(Block(platform::kErrorWaitTimeout, c.line)), std::string::npos);
  }
}

TEST_F(NamedPipeCMTest, ServiceStopEndsAnUnlimitedConnect) {
  platform::Event stop;
  ASSERT_TRUE(stop.valid());
  // Only the stop event is watched; -1 in the second place means there is no page connection.
  platform::ScopedCancelWatch watch({stop.handle(), -1});
  NamedPipeCM server;
  ASSERT_EQ(server.Create("stopping", NamedPipeCM::kServerMode), 0);
  server.SetConnectTimeoutMs(-1);
  std::thread stopper([&] {
    // Gives Connect time to be waiting when the stop arrives. With a limit of -1 and no client,
    // nothing else here would end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.Set();
  });
  EXPECT_EQ(server.Connect(), -1);
  stopper.join();
  EXPECT_NE(Log().find(Block(platform::kErrorOperationAborted, 144)), std::string::npos);
}

TEST_F(NamedPipeCMTest, PageThatClosesEndsAnUnlimitedRecv) {
  int page[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, page), 0);
  UniqueFd pageSide(page[0]);
  UniqueFd browserSide(page[1]);
  // Here the second place holds the connection to the page and there is no stop event. The agent's
  // socket stays open, so the log must show an aborted operation and not a broken pipe.
  platform::ScopedCancelWatch watch({-1, pageSide.get()});

  NamedPipeCM pipe;
  UniqueFd agent = PairedEnd(pipe, NamedPipeCM::kServerMode);
  pipe.SetIoTimeoutMs(-1);
  std::thread browser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    browserSide.reset();
  });
  EXPECT_EQ(pipe.Recv(), -1);
  browser.join();
  EXPECT_NE(Log().find(Block(platform::kErrorOperationAborted, 179)), std::string::npos);
}

TEST_F(NamedPipeCMTest, ServerEndsOfOneNameShareIt) {
  NamedPipeCM first, second;
  ASSERT_EQ(first.Create("shared", NamedPipeCM::kServerMode), 0);
  ASSERT_EQ(second.Create("shared", NamedPipeCM::kServerMode), 0);
  NamedPipeCM clientA, clientB;
  ASSERT_EQ(clientA.Create("shared", NamedPipeCM::kClientMode), 0);
  ASSERT_EQ(clientB.Create("shared", NamedPipeCM::kClientMode), 0);
  first.SetConnectTimeoutMs(kGenerousMs);
  second.SetConnectTimeoutMs(kGenerousMs);
  ASSERT_EQ(first.Connect(), 0);
  ASSERT_EQ(second.Connect(), 0);

  ASSERT_EQ(first.Send("one", 3), 0);
  ASSERT_EQ(second.Send("two", 3), 0);
  ASSERT_EQ(clientA.Recv(), 0);
  ASSERT_EQ(clientB.Recv(), 0);
  // Which client meets which server end is not fixed, so the two texts are compared as a set.
  EXPECT_EQ((std::set<std::string>{clientA.GetRecvData(), clientB.GetRecvData()}),
            (std::set<std::string>{"one", "two"}));

  first.Close();
  // The socket file belongs to the ends of the name together: it stays while `second` is open and
  // goes with the last Close.
  EXPECT_TRUE(fs::exists(PipePath("shared")));
  // The remaining end still takes new clients after a disconnect.
  second.Disconnect();
  EXPECT_TRUE(second.IsOpen());
  NamedPipeCM clientC;
  ASSERT_EQ(clientC.Create("shared", NamedPipeCM::kClientMode), 0);
  EXPECT_EQ(second.Connect(), 0);
  second.Close();
  EXPECT_FALSE(fs::exists(PipePath("shared")));
}

TEST_F(NamedPipeCMTest, NamesThatLeaveTheDirAreRefused) {
  // The explicit length keeps the zero byte inside the name. The name of 200 characters cannot fit
  // a Unix socket address, whose path field holds 108 bytes on Linux.
  const std::string names[] = {"", ".", "..", "a/b", "../escape", "/abs", std::string("nul\0x", 5),
                               std::string(200, 'n')};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ClearLog();
    NamedPipeCM server;
    EXPECT_EQ(server.Create(name, NamedPipeCM::kServerMode), -1);
    EXPECT_NE(Log().find(Block(platform::kErrorInvalidName, 53)), std::string::npos);
    NamedPipeCM client;
    EXPECT_EQ(client.Create(name, NamedPipeCM::kClientMode), -1);
    EXPECT_NE(Log().find(Block(platform::kErrorInvalidName, 79)), std::string::npos);
  }
  // From run/pipe, "../escape" would have ended up here.
  EXPECT_FALSE(fs::exists(m_base + "/run/escape"));
}

TEST_F(NamedPipeCMTest, ClientOfAMissingPipeFails) {
  // The dir exists, so the failure comes from the missing pipe and not from a missing dir.
  fs::create_directories(m_pipeDir);
  NamedPipeCM client;
  EXPECT_EQ(client.Create("nobody-listens", NamedPipeCM::kClientMode), -1);
  EXPECT_FALSE(client.IsOpen());
  EXPECT_NE(Log().find(Block(platform::kErrorFileNotFound, 79)), std::string::npos);
}

TEST_F(NamedPipeCMTest, ClientEndFindsTheDirInItsEnvironment) {
  NamedPipeCM server;
  ASSERT_EQ(server.Create("env", NamedPipeCM::kServerMode), 0);
  // The server already stands in the real dir. The settings now name one that does not exist, so
  // the client can succeed only through the environment variable.
  config::Settings elsewhere = config::GetSettings();
  elsewhere.pipeDir = m_base + "/not-here";
  UseSettings(elsewhere);
  ::setenv("QUILLON_PIPE_DIR", m_pipeDir.c_str(), 1);
  NamedPipeCM client;
  EXPECT_EQ(client.Create("env", NamedPipeCM::kClientMode), 0);
  ::unsetenv("QUILLON_PIPE_DIR");
}

TEST_F(NamedPipeCMTest, PipeDirAndSocketModes) {
  NamedPipeCM server;
  ASSERT_EQ(server.Create("modes", NamedPipeCM::kServerMode), 0);
  struct stat st {};
  ASSERT_EQ(::stat(m_pipeDir.c_str(), &st), 0);
  // The mask 07777 also covers the sticky bit, so the case 01777 below would fail if that bit were
  // left on.
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // lstat looks at the entry itself, where stat would follow a link. The socket's mode 0666 lets
  // other users connect if they know the name; the server checks who they are in Connect.
  ASSERT_EQ(::lstat(PipePath("modes").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  server.Close();

  // A dir found with other rights (left by an older version, made by hand) becomes 0711: others
  // can neither list the pipe names nor add entries.
  for (const mode_t found : {0777, 0755, 0750, 0700, 01777}) {
    ASSERT_EQ(::chmod(m_pipeDir.c_str(), found), 0);
    ASSERT_EQ(server.Create("modes", NamedPipeCM::kServerMode), 0);
    ASSERT_EQ(::stat(m_pipeDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u) << std::oct << found;
    server.Close();
  }
}

TEST_F(NamedPipeCMTest, StaleSocketIsReplacedButOtherFilesAreNot) {
  fs::create_directories(m_pipeDir);
  {
    // Closing a bound socket leaves its file behind. The end of this block therefore produces what
    // a server that died leaves: a socket file with no listener.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    const sockaddr_un address = AddressOf(PipePath("stale"));
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  NamedPipeCM server;
  EXPECT_EQ(server.Create("stale", NamedPipeCM::kServerMode), 0);

  std::ofstream(PipePath("regular")) << "x";
  NamedPipeCM other;
  EXPECT_EQ(other.Create("regular", NamedPipeCM::kServerMode), -1);
  // The refusal must also leave the file in place, not just fail after removing it.
  EXPECT_TRUE(fs::is_regular_file(PipePath("regular")));
}

TEST_F(NamedPipeCMTest, PipeDirOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the dir away";
  fs::create_directories(m_pipeDir);
  // Root could still use this dir, so the refusal comes from a check of the owner and not from the
  // file system's own permissions.
  ASSERT_EQ(::chown(m_pipeDir.c_str(), kNobody, kNobody), 0);
  NamedPipeCM server;
  EXPECT_EQ(server.Create("theirs", NamedPipeCM::kServerMode), -1);
  EXPECT_NE(Log().find(Block(platform::kErrorAccessDenied, 53)), std::string::npos);
}

// Forks a child that becomes `nobody`, opens the pipe and reports: exit 0 when the server shut it
// out without a word, 2 when it received data.
pid_t ConnectAsNobody(const std::string& path) {
  // Made before the fork, because a service thread may already be running. A child of such a
  // process has only the forking thread and may inherit locks that nobody will release, so it
  // keeps to system calls and ends with _exit, which also skips the parent's exit handlers.
  const sockaddr_un address = AddressOf(path);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::alarm(5);  // a child that is let in and never told anything ends anyway
  // The order matters: after setuid the child no longer has the right to change its groups. The
  // codes 10 and 11 keep a failed setup apart from the two answers, 0 and 2.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
  // The whole of a short message (6 + 24 bytes): leaving after its first byte would break the
  // pipe under a sender still writing the rest.
  char message[30];
  ::_exit(::recv(fd, message, sizeof message, MSG_WAITALL) > 0 ? 2 : 0);
}

TEST_F(NamedPipeCMTest, PeerOfAnotherUserIsRefusedAndTheWaitGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  NamedPipeCM server;
  ASSERT_EQ(server.Create("guarded", NamedPipeCM::kServerMode), 0);
  server.SetConnectTimeoutMs(kGenerousMs);
  // Neither 0 nor -1, so a Connect that never returned a result would show.
  int connected = 1;
  std::thread service([&] {
    platform::ScopedCancelWatch noCancel(platform::kNoCancel);
    connected = server.Connect();
  });

  // Connect runs on the other thread because it does not return for this client. Waiting for the
  // stranger's end before the next client opens makes sure the refusal has happened first.
  Child stranger(ConnectAsNobody(PipePath("guarded")));
  EXPECT_EQ(stranger.Wait(), 0);  // shut out
  UniqueFd rightOne = RawClient("guarded");
  service.join();
  EXPECT_EQ(connected, 0);
  ASSERT_EQ(server.Send("hi", 2), 0);
  EXPECT_EQ(ReadRaw(rightOne.get(), 6).substr(0, 2), std::string("\x09\x05", 2));
  EXPECT_NE(Log().find("refused a client of another user: uid 65534"), std::string::npos);
}

TEST_F(NamedPipeCMTest, PeerOfTheAgentsUserIsAccepted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  NamedPipeCM server;
  ASSERT_EQ(server.Create("agentuser", NamedPipeCM::kServerMode), 0);
  server.SetConnectTimeoutMs(kGenerousMs);
  // Set before Connect, which checks the peer. The child may already have connected by then, since
  // Create makes the pipe reachable. Its exit code 2 shows that it was let in and received data.
  server.SetPeerUid(kNobody);
  Child agent(ConnectAsNobody(PipePath("agentuser")));
  ASSERT_EQ(server.Connect(), 0);
  ASSERT_EQ(server.Send("hi", 2), 0);
  EXPECT_EQ(agent.Wait(), 2);
}

std::string ExampleAgentPath() { return std::string(QUILLON_BINARY_DIR) + "/examples/example_agent"; }

Json::Value ParseAnswer(const char* text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  // A null pointer becomes an empty text, which fails to parse and is reported by the check below.
  std::istringstream in(text ? text : "");
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
  return value;
}

TEST_F(NamedPipeCMTest, ExampleAgentAnswersOverARealPipe) {
  NamedPipeCM server;
  ASSERT_EQ(server.Create("7001", NamedPipeCM::kServerMode), 0);
  Child agent({ExampleAgentPath(), "7001"}, {"QUILLON_PIPE_DIR=" + m_pipeDir});
  ASSERT_TRUE(agent.started());
  server.SetConnectTimeoutMs(kGenerousMs);
  server.SetIoTimeoutMs(kGenerousMs);
  ASSERT_EQ(server.Connect(), 0);

  auto exchange = [&](const std::string& request) -> std::string {
    EXPECT_EQ(server.Send(request.data(), request.size()), 0);
    EXPECT_EQ(server.Recv(), 0);
    // The answer is copied before the buffer is cleared; a failed Recv gives an empty string
    // instead of a null pointer.
    std::string answer = server.GetRecvData() ? server.GetRecvData() : "";
    server.ClearRecvData();
    return answer;
  };

  const Json::Value echo = ParseAnswer(exchange("{\"FuncName\":\"Print\",\"title\":\"\xc7\xd1\xb1\xdb\",\"n\":1}").c_str());
  EXPECT_EQ(echo["FuncName"].asString(), "Print");
  EXPECT_EQ(echo["title"].asString(), "\xc7\xd1\xb1\xdb");  // code page bytes pass through
  EXPECT_EQ(echo["n"].asInt(), 1);
  EXPECT_EQ(echo["echo"].asString(), "ok");
  EXPECT_EQ(echo["agent"].asString(), "example");
  // This answer is the bare word and not JSON, so it is compared without ParseAnswer. Both
  // spellings of the key must lead to it.
  EXPECT_EQ(exchange(R"({"funcname":"noreturn"})"), "noreturn");
  EXPECT_EQ(exchange(R"({"FuncName":"noreturn"})"), "noreturn");
  EXPECT_EQ(ParseAnswer(exchange("not json").c_str())["result"].asInt(), -1);

  // Close comes first: the agent runs until its pipe ends, and Wait has no time limit.
  server.Close();
  EXPECT_EQ(agent.Wait(), 0);  // the agent ends with its pipe
}

TEST_F(NamedPipeCMTest, IndependentPeerSpeaksTheSameWireFormat) {
  // Has to be in the settings before the server enciphers anything, as the script gets the same
  // phrase on its command line.
  UsePassPhrase("s3cret phrase");
  NamedPipeCM server;
  ASSERT_EQ(server.Create("8002", NamedPipeCM::kServerMode), 0);
  const std::string script = std::string(QUILLON_SOURCE_DIR) + "/tests/scripts/pipe_peer.py";
  // posix_spawn does not search PATH, so env is started by its full path and finds python3. A peer
  // that shares no code with NamedPipeCM shows mistakes that both ends of the class would make
  // alike and so hide from each other.
  Child peer({"/usr/bin/env", "python3", script, PipePath("8002"), "s3cret phrase"}, {});
  ASSERT_TRUE(peer.started());
  server.SetConnectTimeoutMs(kGenerousMs);
  server.SetIoTimeoutMs(kGenerousMs);
  ASSERT_EQ(server.Connect(), 0);
  // Holds bytes outside printable ASCII, which must come back unchanged. It has no zero byte,
  // because the answer is read as a C string and would end there.
  const std::string request = "{\"FuncName\":\"Sign\",\"data\":\"\x01\x7f\xff\"}";
  ASSERT_EQ(server.Send(request.data(), request.size()), 0);
  ASSERT_EQ(server.Recv(), 0);
  EXPECT_EQ(std::string(server.GetRecvData()), "peer:" + request);
  server.Close();
  EXPECT_EQ(peer.Wait(), 0);
}

}  // namespace
