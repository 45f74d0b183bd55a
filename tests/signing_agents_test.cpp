// The signing agents (QSIGORB, QSIGYOV) and the key agent (QSIGODRA) with real child programs:
// the test program signing_probe installed under each product's file names, started as the
// stand-in browser's user.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "agents/agent_registry.h"
#include "agents/qsigodra.h"
#include "agents/signing_agent.h"
#include "pipes/named_pipe_cm.h"
#include "pipes/named_pipe_ex.h"
#include "platform/sync/cancel.h"
#include "platform/sync/event.h"
#include "platform/process/process.h"
#include "platform/process/session.h"
#include "config/settings.h"
#include "process/launch.h"
#include "process/process_lookup.h"
#include "support/child_process.h"
#include "support/dispatch_test_support.h"

namespace {

using dispatch_test::BrowserStandIn;
using dispatch_test::InstalledLayout;

constexpr const char* kProgramNames[] = {"VRQSIGORB.exe", "VRQSIGORBSI.exe", "VRQSIGYOV.exe",
                                         "VRQSIGYOVSI.exe", "VRQSIGODRA.exe", "VRQSIGODRASI.exe"};

bool WaitUntil(const std::function<bool()>& condition, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

bool Running(int pid) { return !platform::ProcessExecutableName(pid).empty(); }

int PidOf(const std::string& answer) {
  const auto at = answer.find("\"pid\":");
  return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + 6);
}

// Ends every process bearing one of the products' names.
void EndAllProducts() {
  for (const char* name : kProgramNames) {
    while (KillOtherProcessByName(name, 0) == 1) {
    }
    WaitUntil([name] { return CountProcessByName(name) == 0; });
  }
}

class SigningAgentTest : public ::testing::Test {
 protected:
  SigningAgentTest() {
    const std::string probe = dispatch_test::TestProgram("signing_probe");
    m_layout.Install("vrpki/vrqsigorb", "VRQSIGORB.exe", probe);
    m_layout.Install("vrpki/vrqsigorb", "VRQSIGORBSI.exe", probe);
    m_layout.Install("vrpki/vryov", "VRQSIGYOV.exe", probe);
    m_layout.Install("vrpki/vryov", "VRQSIGYOVSI.exe", probe);
    m_layout.Install("VRQSIGODRA", "VRQSIGODRA.exe", probe);
    m_layout.Install("VRQSIGODRA", "VRQSIGODRASI.exe", probe);
    m_layout.Install("Quillon", "Patchwell.exe", dispatch_test::TestProgram("stand_in_updater"));
    m_layout.OpenToAll();
    config::Settings settings = m_saved;
    settings.pipeDir = m_layout.base() + "/pipe";
    config::SetSettingsForTesting(settings);
    EndAllProducts();
  }
  ~SigningAgentTest() override {
    EndAllProducts();
    config::SetSettingsForTesting(m_saved);
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : m_log.Lines()) std::printf("log: %s\n", line.c_str());
  }

  // How the client program behaves ("late 1500", "never", "answers 1").
  void ClientMode(const std::string& file, const std::string& mode) {
    std::ofstream(m_layout.base() + "/" + file + ".mode") << mode;
  }
  bool Logged(const std::string& text) const {
    const auto lines = m_log.Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  int CountLogged(const std::string& text) const {
    const auto lines = m_log.Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; }));
  }

  const config::Settings m_saved = config::GetSettings();
  dispatch_test::LogCapture m_log;
  InstalledLayout m_layout;
  BrowserStandIn m_browser;
  UserLauncher m_launcher{m_browser.peer()};
};

const std::string kStart = R"({"funcname":"StartAgent","result":5,"x":"A"})";
const std::string kStartReply = "{\n   \"funcname\" : \"StartAgent\",\n   \"result\" : 0,\n   \"x\" : \"A\"\n}\n";
const std::string kStartFailed = "{\n   \"funcname\" : \"StartAgent\",\n   \"result\" : -1,\n   \"x\" : \"A\"\n}\n";

// ---- QSIGORB ----

TEST_F(SigningAgentTest, OrbClientConnectsAtOnceAndAnswers) {
  ASSERT_TRUE(m_browser.started());
  QSIGORB agent(m_launcher);
  EXPECT_EQ(agent.NamedPipeProcess("801", kStart), kStartReply);
  EXPECT_TRUE(agent.GetIntigrityState());
  EXPECT_EQ(CountProcessByName("VRQSIGORB.exe"), 1);
  const int first = agent.ClientProcessId();
  EXPECT_GT(first, 0);
  EXPECT_TRUE(Logged("[QSIGORB::NamedPipeProcess] [create pipe Name [801]]"));
  EXPECT_TRUE(Logged("StartAgent ExcuteAsUser Start"));
  EXPECT_TRUE(Logged("Pipe Client ProcessID : " + std::to_string(first)));
  // It runs as the user the launch chose, the one user besides the service's own that its pipe
  // accepts.
  EXPECT_TRUE(Logged("ProcName = "));

  for (const char* request : {R"({"funcname":"Sign","n":1})", R"({"funcname":"Sign","n":2})", R"({"n":3})"}) {
    const std::string answer = agent.NamedPipeProcess("801", request);
    EXPECT_NE(answer.find("\"echo\":\"ok\""), std::string::npos) << answer;
    EXPECT_EQ(PidOf(answer), first);
  }
  EXPECT_EQ(agent.CompanionQueueSize(), 0u);  // no signing-session function: no companion

  // A second StartAgent starts a second client; the pipe answers "connected" at once. Its one
  // instance is taken, so the second client is refused and goes; the first one stays.
  EXPECT_EQ(agent.NamedPipeProcess("801", kStart), kStartReply);
  const int second = agent.ClientProcessId();
  EXPECT_NE(second, first);
  EXPECT_TRUE(WaitUntil([&] { return !Running(second); }));
  EXPECT_TRUE(Running(first));

  EXPECT_EQ(agent.NamedPipeProcess("801", "not json"), "");
  agent.AgentKill();
  EXPECT_FALSE(agent.Pipe()->IsOpen());
  EXPECT_TRUE(WaitUntil([&] { return !Running(agent.ClientProcessId()); }));
  EXPECT_TRUE(agent.GetIntigrityState());
}

TEST_F(SigningAgentTest, OrbClientThatConnectsLate) {
  ASSERT_TRUE(m_browser.started());
  ClientMode("vrpki/vrqsigorb/VRQSIGORB.exe", "late 1500");
  QSIGORB agent(m_launcher);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.NamedPipeProcess("802", kStart), kStartReply);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1400));
  EXPECT_EQ(CountLogged("StartAgent ExcuteAsUser Start"), 1);  // started once, polled many times
  EXPECT_TRUE(Logged("[QSIGORB::StartPipe] [NamedPipe Connect before [isConnected=TRUE]"));
  EXPECT_TRUE(Logged("[QSIGORB::StartPipe] [NamedPipe Connect after [isConnected=536]"));
  const std::string answer = agent.NamedPipeProcess("802", R"({"funcname":"Sign"})");
  EXPECT_EQ(PidOf(answer), agent.ClientProcessId());
}

// The whole 60 seconds: kept to this one test.
TEST_F(SigningAgentTest, OrbClientThatNeverConnectsTimesOut) {
  ASSERT_TRUE(m_browser.started());
  ClientMode("vrpki/vrqsigorb/VRQSIGORB.exe", "never");
  QSIGORB agent(m_launcher);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.NamedPipeProcess("803", kStart), kStartFailed);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::seconds(60));
  EXPECT_LT(took, std::chrono::seconds(62));
  EXPECT_TRUE(Logged("NamedPipe Connceted Timeout 60 seconds"));
  EXPECT_FALSE(agent.GetIntigrityState());
  EXPECT_EQ(CountLogged("StartAgent ExcuteAsUser Start"), 1);
  EXPECT_EQ(CountProcessByName("VRQSIGORB.exe"), 1);  // left running, as the product expects
}

// The page goes while its StartAgent waits for a client: the wait ends at once, not after 60 s.
TEST_F(SigningAgentTest, OrbStartEndsWhenThePageGoes) {
  ASSERT_TRUE(m_browser.started());
  ClientMode("vrpki/vrqsigorb/VRQSIGORB.exe", "never");
  platform::Event pageGone;
  const platform::ScopedCancelWatch watch({pageGone.handle(), -1});
  std::thread page([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pageGone.Set();
  });
  QSIGORB agent(m_launcher);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.NamedPipeProcess("809", kStart), kStartFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  page.join();
  EXPECT_FALSE(Logged("NamedPipe Connceted Timeout 60 seconds"));
}

TEST_F(SigningAgentTest, OrbFailures) {
  ASSERT_TRUE(m_browser.started());
  {
    // Forward before any client: code 3, pipe closed.
    QSIGORB agent(m_launcher);
    EXPECT_EQ(agent.NamedPipeProcess("804", R"({"funcname":"Sign"})"), "");
    EXPECT_TRUE(Logged("ERROR FILE[qsigorb]LINE[91]FUNC[QSIGORB::NamedPipeProcess] ErrorString[ProcessName=NULL]"));
    EXPECT_TRUE(Logged("StartAgent Start Fail = 3"));
    EXPECT_FALSE(agent.Pipe()->IsOpen());
    EXPECT_EQ(agent.ClientProcessId(), 0);
    EXPECT_EQ(agent.NamedPipeProcess("", kStart), "");
    EXPECT_EQ(agent.NamedPipeProcess("804", ""), "");
  }
  // A client that cannot be started.
  std::filesystem::remove(m_layout.base() + "/vrpki/vrqsigorb/VRQSIGORB.exe");
  QSIGORB agent(m_launcher);
  EXPECT_EQ(agent.NamedPipeProcess("807", kStart), kStartFailed);
  EXPECT_TRUE(Logged("StartAgent ExcuteAsUser Error = 2"));
}

// Three signing-session requests: after each, this connection's newest companion alone runs. The
// first ends one other companion of the same user, never one of another user.
TEST_F(SigningAgentTest, OrbKeepsOnlyTheNewestCompanion) {
  ASSERT_TRUE(m_browser.started());
  const std::string companionPath = m_layout.base() + "/vrpki/vrqsigorb/VRQSIGORBSI.exe";
  ProcessInformation earlier;
  LaunchedProgram launched;
  ASSERT_EQ(m_launcher.ExcuteAsUserEx(companionPath, "", earlier, launched, UserLauncher::Lifetime::kOutlivesConnection), 0);  // as the browser's user
  std::uint32_t launchUid = 0;
  ASSERT_EQ(platform::ReadProcessUser(static_cast<int>(earlier.dwProcessId), launchUid), 0u);
  // A companion of another user: the tests' own, when launches switch to another user.
  std::optional<testing_support::ChildProcess> otherUser;
  if (launchUid != ::getuid()) otherUser.emplace(std::vector<std::string>{companionPath});
  const int others = otherUser ? 1 : 0;
  ASSERT_TRUE(WaitUntil([&] { return CountProcessByName("VRQSIGORBSI.exe") == 1 + others; }));

  QSIGORB agent(m_launcher);
  ASSERT_EQ(agent.NamedPipeProcess("810", kStart), kStartReply);
  std::vector<int> companions;
  for (int i = 0; i < 3; ++i) {
    const std::string answer = agent.NamedPipeProcess("810", R"({"funcname":"DKRVSessionEncrypt","n":)" + std::to_string(i) + "}");
    EXPECT_EQ(PidOf(answer), agent.ClientProcessId()) << answer;
    EXPECT_EQ(agent.CompanionQueueSize(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return CountProcessByName("VRQSIGORBSI.exe") == 1 + others; })) << i;
  }
  EXPECT_FALSE(Running(static_cast<int>(earlier.dwProcessId)));
  if (otherUser) {
    EXPECT_TRUE(Running(otherUser->pid()));
  }
  EXPECT_EQ(CountLogged("Process NULL"), 1);
  EXPECT_EQ(CountLogged("Process Not Null"), 2);
  EXPECT_EQ(CountLogged("Exit ProcessID = " + std::to_string(earlier.dwProcessId)), 1);

  // Other letter case, or another function: forwarded, no companion.
  for (const char* request : {R"({"funcname":"dkrvsessionencrypt"})", R"({"funcname":"DKRVSession"})", "{}"}) {
    EXPECT_NE(agent.NamedPipeProcess("810", request), "") << request;
  }
  EXPECT_EQ(CountLogged("Queue Count = 1"), 1);  // the first; later ones count two before the trim
  EXPECT_EQ(CountLogged("Queue Count = 2"), 2);

  // The agent's end leaves the newest companion running.
  agent.AgentKill();
  EXPECT_EQ(CountProcessByName("VRQSIGORBSI.exe"), 1 + others);
}

// ---- QSIGYOV ----

TEST_F(SigningAgentTest, YovForwardsBeforeAnyClientAndFailsOnSend) {
  ASSERT_TRUE(m_browser.started());
  QSIGYOV agent(m_launcher);
  EXPECT_EQ(agent.NamedPipeProcess("820", R"({"funcname":"DKRVSessionEncrypt"})"), "");
  EXPECT_TRUE(Logged("QSIGYOV::NamedPipeProcess Create NamedPipe"));
  EXPECT_TRUE(Logged("QSIGYOV_AGNET_CONNECTED"));
  EXPECT_TRUE(Logged("Pipe Send Fail = 1"));
  EXPECT_FALSE(Logged("ProcessName=NULL"));
  EXPECT_EQ(CountProcessByName("VRQSIGYOVSI.exe"), 1);  // started before the send
  EXPECT_FALSE(agent.Pipe()->IsOpen());
  EXPECT_EQ(agent.ClientProcessId(), 0);
}

TEST_F(SigningAgentTest, YovExchangesAndItsFailures) {
  ASSERT_TRUE(m_browser.started());
  ClientMode("vrpki/vryov/VRQSIGYOV.exe", "");
  QSIGYOV agent(m_launcher);
  EXPECT_EQ(agent.NamedPipeProcess("821", kStart), kStartReply);
  EXPECT_FALSE(Logged("[NamedPipe Connect before"));  // its polls write nothing
  const int client = agent.ClientProcessId();
  EXPECT_EQ(PidOf(agent.NamedPipeProcess("821", R"({"funcname":"DKRVSessionDecrypt"})")), client);
  EXPECT_EQ(CountProcessByName("VRQSIGYOVSI.exe"), 1);
  EXPECT_TRUE(Logged("VRQSIGYOVSI Count = 1"));
  EXPECT_TRUE(Logged("end"));
  EXPECT_EQ(PidOf(agent.NamedPipeProcess("821", R"({"funcname":"Sign"})")), client);

  // A client that takes a request and goes without answering: the receive line, empty, then code 2.
  ClientMode("vrpki/vryov/VRQSIGYOV.exe", "silent");
  QSIGYOV second(m_launcher);
  ASSERT_EQ(second.NamedPipeProcess("822", kStart), kStartReply);
  EXPECT_EQ(second.NamedPipeProcess("822", R"({"funcname":"Sign"})"), "");
  EXPECT_TRUE(Logged("QSIGYOV::NamedPipeProcess pipe Recv [0 bytes]"));
  EXPECT_TRUE(Logged("Pipe Recv Fail = 2"));
}

TEST_F(SigningAgentTest, YovDestructionEndsTheClient) {
  ASSERT_TRUE(m_browser.started());
  int client = 0;
  {
    QSIGYOV agent(m_launcher);
    ASSERT_EQ(agent.NamedPipeProcess("824", kStart), kStartReply);
    client = agent.ClientProcessId();
  }
  EXPECT_TRUE(Logged("[QSIGYOV::~QSIGYOV] [~QSIGYOV]"));
  EXPECT_TRUE(WaitUntil([&] { return !Running(client); }));
}

// ---- Both: the cases where QSIGORB and QSIGYOV differ only in names and lines ----

struct SigningCase {
  const char* name;
  std::unique_ptr<SigningAgent> (*make)(UserLauncher&);
  const char* client;            // below the product base folder
  const char* companion;
  const char* sessionRequest;    // one that starts a companion
  const char* companionFailure;  // the companion's own line when it cannot start; null: none
};

const SigningCase kSigningCases[] = {
    {"Orb", [](UserLauncher& l) -> std::unique_ptr<SigningAgent> { return std::make_unique<QSIGORB>(l); },
     "vrpki/vrqsigorb/VRQSIGORB.exe", "vrpki/vrqsigorb/VRQSIGORBSI.exe", R"({"funcname":"DKRVSessionDestroy"})",
     "VRQSIGORBSI Start Fail = 4"},
    {"Yov", [](UserLauncher& l) -> std::unique_ptr<SigningAgent> { return std::make_unique<QSIGYOV>(l); },
     "vrpki/vryov/VRQSIGYOV.exe", "vrpki/vryov/VRQSIGYOVSI.exe", R"({"funcname":"DKRVSessionEncrypt"})", nullptr},
};

void PrintTo(const SigningCase& c, std::ostream* out) { *out << c.name; }

class SigningProducts : public SigningAgentTest, public ::testing::WithParamInterface<SigningCase> {};

// The client exits after its answer: the next request fails with code 3 and the pipe is closed;
// the agent stays marked as started.
TEST_P(SigningProducts, ClientThatExitsBetweenRequests) {
  ASSERT_TRUE(m_browser.started());
  ClientMode(GetParam().client, "answers 1");
  const auto agent = GetParam().make(m_launcher);
  ASSERT_EQ(agent->NamedPipeProcess("805", kStart), kStartReply);
  const int client = agent->ClientProcessId();
  EXPECT_EQ(PidOf(agent->NamedPipeProcess("805", R"({"funcname":"Sign"})")), client);
  ASSERT_TRUE(WaitUntil([&] { return !Running(client); }));
  EXPECT_EQ(agent->NamedPipeProcess("805", R"({"funcname":"Sign"})"), "");
  EXPECT_EQ(CountLogged("StartAgent Start Fail = 3"), 1);
  EXPECT_FALSE(agent->Pipe()->IsOpen());
  EXPECT_EQ(agent->ClientProcessId(), 0);
  EXPECT_TRUE(agent->GetIntigrityState());

  // The next StartAgent makes the pipe anew and its client connects, at once.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(agent->NamedPipeProcess("805", kStart), kStartReply);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_TRUE(agent->Pipe()->IsOpen());
  EXPECT_NE(agent->ClientProcessId(), client);
  EXPECT_EQ(PidOf(agent->NamedPipeProcess("805", R"({"funcname":"Sign"})")), agent->ClientProcessId());
}

// A companion that cannot be started: nothing is forwarded and the pipe is closed. Its start's
// "ExcuteAsUser Fail" is logged; QSIGORB adds a line of its own.
TEST_P(SigningProducts, CompanionThatCannotStart) {
  ASSERT_TRUE(m_browser.started());
  ClientMode(GetParam().client, "");
  std::filesystem::remove(m_layout.base() + "/" + GetParam().companion);
  const auto agent = GetParam().make(m_launcher);
  ASSERT_EQ(agent->NamedPipeProcess("806", kStart), kStartReply);
  EXPECT_EQ(agent->NamedPipeProcess("806", GetParam().sessionRequest), "");
  EXPECT_TRUE(Logged("ExcuteAsUser Fail"));
  if (GetParam().companionFailure != nullptr) {
    EXPECT_TRUE(Logged(GetParam().companionFailure));
  } else {
    EXPECT_FALSE(Logged("Start Fail = 4"));
  }
  EXPECT_FALSE(agent->Pipe()->IsOpen());
  EXPECT_EQ(agent->ClientProcessId(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signing, SigningProducts, ::testing::ValuesIn(kSigningCases),
                         [](const ::testing::TestParamInfo<SigningCase>& test) { return std::string(test.param.name); });

// A page that uses several signing and key products on one connection: each agent's pipe has a
// name of its own (the first keeps the connection number), so every product is served.
TEST_F(SigningAgentTest, SeveralSigningProductsOnOneConnection) {
  ASSERT_TRUE(m_browser.started());
  AgentRegistry registry(m_browser.peer());
  const std::string start = R"({"funcname":"StartAgent"})";
  const std::string started = "{\n   \"funcname\" : \"StartAgent\",\n   \"result\" : 0\n}\n";
  for (const char* product : {"PKI_ODRA", "PKI_ORB", "PKI_YOV"}) {
    std::string answer;
    ASSERT_EQ(registry.ProcessRequest(product, "850", start, answer), 0) << product;
    EXPECT_EQ(answer, started) << product;
  }
  EXPECT_TRUE(Logged("[QSIGORB::NamedPipeProcess] [create pipe Name [850_1]]"));
  for (int round = 0; round < 2; ++round) {
    for (const char* product : {"PKI_ORB", "PKI_YOV", "PKI_ODRA"}) {
      std::string answer;
      ASSERT_EQ(registry.ProcessRequest(product, "850", R"({"funcname":"Sign"})", answer), 0) << product;
      EXPECT_NE(answer.find("\"echo\":\"ok\""), std::string::npos) << product << answer;
    }
  }
  registry.KillAll();
}

// ---- QSIGODRA ----

const std::string kOdraStartFailed =
    "{\n   \"errmsg\" : \"VRQSIGODRA \xc5\xac\xb6\xf3\xc0\xcc\xbe\xf0\xc6\xae\xb0\xa1 \xc1\xa4\xbb\xf3\xc0\xfb\xc0\xb8"
    "\xb7\xce \xbd\xc7\xc7\xe0\xb5\xc7\xc1\xf6 \xbe\xca\xbe\xd2\xbd\xc0\xb4\xcf\xb4\xd9.\",\n"
    "   \"errnum\" : 2576875520,\n   \"funcname\" : \"StartAgent\",\n   \"result\" : -1\n}\n";

TEST_F(SigningAgentTest, OdraStartFailureReplyByteForByte) {
  ASSERT_TRUE(m_browser.started());
  std::filesystem::rename(m_layout.base() + "/VRQSIGODRA/VRQSIGODRA.exe", m_layout.base() + "/away.exe");
  QSIGODRA agent(m_launcher);
  EXPECT_EQ(agent.NamedPipeProcess("830", R"({"funcname":"StartAgent"})"), kOdraStartFailed);
  EXPECT_FALSE(agent.HasPipe());  // thrown away; the next request builds a new one
  EXPECT_FALSE(agent.GetIntigrityState());
  std::filesystem::rename(m_layout.base() + "/away.exe", m_layout.base() + "/VRQSIGODRA/VRQSIGODRA.exe");
  EXPECT_EQ(agent.NamedPipeProcess("830", R"({"funcname":"StartAgent"})"),
            "{\n   \"funcname\" : \"StartAgent\",\n   \"result\" : 0\n}\n");
  EXPECT_TRUE(agent.HasPipe());
  EXPECT_TRUE(agent.GetIntigrityState());
}

TEST_F(SigningAgentTest, OdraExchangesAndKeyCompanions) {
  ASSERT_TRUE(m_browser.started());
  QSIGODRA agent(m_launcher);
  // Before any client: the send fails and the pipe goes.
  EXPECT_EQ(agent.NamedPipeProcess("831", R"({"funcname":"GetExistKey"})"), "");
  EXPECT_FALSE(agent.HasPipe());

  ASSERT_EQ(agent.NamedPipeProcess("831", R"({"funcname":"StartAgent"})"),
            "{\n   \"funcname\" : \"StartAgent\",\n   \"result\" : 0\n}\n");
  const int client = agent.ClientProcessId();
  std::string answer = agent.NamedPipeProcess("831", R"({"funcname":"GetExistKey"})");
  EXPECT_EQ(PidOf(answer), client);
  EXPECT_TRUE(WaitUntil([] { return CountProcessByName("VRQSIGODRASI.exe") == 1; }));
  EXPECT_TRUE(Logged("SMPath : " + m_layout.base() + "/VRQSIGODRA/VRQSIGODRASI.exe"));

  // Only the answer decides: a key function asked, another answered, starts nothing.
  answer = agent.NamedPipeProcess("831", R"({"funcname":"SetBaseKey","answer":"{\"funcname\":\"Other\"}"})");
  EXPECT_EQ(answer, R"({"funcname":"Other"})");
  EXPECT_EQ(agent.NamedPipeProcess("831", R"({"funcname":"Other","answer":"{\"funcname\":\"SetBaseKey\"}"})"),
            R"({"funcname":"SetBaseKey"})");
  EXPECT_TRUE(WaitUntil([] { return CountProcessByName("VRQSIGODRASI.exe") == 2; }));  // not counted or ended

  // An answer that is not JSON: the page gets its request with "result" -1; the pipe stays.
  EXPECT_EQ(agent.NamedPipeProcess("831", R"({"funcname":"NotJson","k":1})"),
            "{\n   \"funcname\" : \"NotJson\",\n   \"k\" : 1,\n   \"result\" : -1\n}\n");
  EXPECT_TRUE(agent.HasPipe());

  // A companion that cannot be started: the same, the client's answer dropped.
  std::filesystem::remove(m_layout.base() + "/VRQSIGODRA/VRQSIGODRASI.exe");
  EXPECT_EQ(agent.NamedPipeProcess("831", R"({"funcname":"KnownKeyBasedEncryptData"})"),
            "{\n   \"funcname\" : \"KnownKeyBasedEncryptData\",\n   \"result\" : -1\n}\n");
  EXPECT_TRUE(Logged("ExcuteAsUser Fail"));

  // The connection's end throws the pipe away; the client sees it close and ends.
  agent.AgentKill();
  EXPECT_FALSE(agent.HasPipe());
  EXPECT_TRUE(WaitUntil([&] { return !Running(client); }));
}

// The key agent waits for its client as long as the page is there: past the pipe's own connect
// limit, until the client comes or the page goes.
TEST_F(SigningAgentTest, OdraWaitsForItsClientUntilThePageGoes) {
  ASSERT_TRUE(m_browser.started());
  NamedPipeCM::SetDefaultTimeoutsForTesting(300, NamedPipeCM::kDefaultIoTimeoutMs);
  struct RestoreTimeouts {
    ~RestoreTimeouts() {
      NamedPipeCM::SetDefaultTimeoutsForTesting(NamedPipeCM::kDefaultConnectTimeoutMs, NamedPipeCM::kDefaultIoTimeoutMs);
    }
  } restore;
  const std::string started = "{\n   \"funcname\" : \"StartAgent\",\n   \"result\" : 0\n}\n";
  ClientMode("VRQSIGODRA/VRQSIGODRA.exe", "late 1500");
  {
    QSIGODRA agent(m_launcher);
    EXPECT_EQ(agent.NamedPipeProcess("833", R"({"funcname":"StartAgent"})"), started);
    EXPECT_EQ(PidOf(agent.NamedPipeProcess("833", R"({"funcname":"Sign"})")), agent.ClientProcessId());
  }

  ClientMode("VRQSIGODRA/VRQSIGODRA.exe", "never");
  platform::Event pageGone;
  const platform::ScopedCancelWatch watch({pageGone.handle(), platform::kInvalidHandle});
  std::thread page([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    pageGone.Set();
  });
  QSIGODRA agent(m_launcher);
  EXPECT_EQ(agent.NamedPipeProcess("834", R"({"funcname":"StartAgent"})"), kOdraStartFailed);
  page.join();
  EXPECT_FALSE(agent.GetIntigrityState());
}

TEST_F(SigningAgentTest, OdraDestructionEndsTheLastClient) {
  ASSERT_TRUE(m_browser.started());
  int client = 0;
  {
    QSIGODRA agent(m_launcher);
    ASSERT_EQ(agent.NamedPipeProcess("832", R"({"funcname":"StartAgent"})"),
              "{\n   \"funcname\" : \"StartAgent\",\n   \"result\" : 0\n}\n");
    client = agent.ClientProcessId();
    ASSERT_EQ(PidOf(agent.NamedPipeProcess("832", R"({"funcname":"GetExistKey"})")), client);
  }
  EXPECT_TRUE(WaitUntil([&] { return !Running(client); }));
  EXPECT_EQ(CountProcessByName("VRQSIGODRASI.exe"), 1);  // companions stay
}

// ---- The registry's fixed table ----

TEST(SigningRegistry, TheEightProducts) {
  AgentRegistry registry(std::nullopt);
  const std::pair<const char*, const char*> entries[] = {
      {"PKI_ORB", "vrpki\\vrqsigorb"}, {"PKI_ODRA", "VRQSIGODRA"},  {"KXLUM_DEFAULT", "KXLUM"},
      {"KXLUM_MOSARO", "KXLUM_XPQ"},   {"KXLUM_PRINT", "KXLUM_PRINT"}, {"ZQHTML_DEFAULT", "INKVAN"},
      {"PKI_YOV", "vrpki\\vryov"},     {"VELLUMO_DEFAULT", "VELLUMO"},
  };
  for (const auto& [code, word] : entries) {
    EXPECT_EQ(registry.GetAgentDirName(code), std::optional<std::string>(word)) << code;
    EXPECT_FALSE(registry.GetIntigrityState(code)) << code;
  }
  EXPECT_EQ(AgentRegistry::DefaultTable().size(), 8u);
  std::string answer;
  EXPECT_EQ(registry.ProcessRequest("pki_orb", "1", "{}", answer), 8196);
  EXPECT_EQ(registry.KillAll(), 0);
}

TEST(SigningClassify, RequestClasses) {
  const std::pair<const char*, int> cases[] = {
      {R"({"funcname":"StartAgent"})", 0x1000}, {R"({"funcname":"startagent"})", 0x3000},
      {R"({"funcname":""})", 0x3000},           {"{}", 0x3000},
      {"[1,2]", 0x3000},                        {"not json", -1},
  };
  for (const auto& [request, expected] : cases) {
    Json::Value value;
    EXPECT_EQ(SigningAgent::ClassifyRequest(request, value), expected) << request;
  }
  for (const char* name : {"DKRVSessionRequestWithSignature", "DKRVSessionEncrypt", "DKRVSessionDecrypt",
                           "DKRVSessionDestroy"}) {
    EXPECT_TRUE(SigningAgent::IsSessionFunction(name)) << name;
  }
  EXPECT_FALSE(SigningAgent::IsSessionFunction("DKRVSESSIONENCRYPT"));
  EXPECT_FALSE(QSIGODRA::IsKeyFunction("getexistkey"));
  EXPECT_TRUE(QSIGODRA::IsKeyFunction("KnownKeyBasedDecryptData"));
}

}  // namespace
