/*
 * Tests the agent registry and its agents at three levels: the registry alone, single agents
 * talking to a real child program, and whole requests sent through DispatchConnectionHandler. The
 * fixture installs one example program under several products' file names and redirects the pipe
 * directory, so that an agent's start launches a real process which echoes requests over a pipe. A
 * start has to come first, since the pipe agents answer a request with an empty text until a
 * program is connected. Many replies are compared as whole JSON texts, so member order,
 * indentation and the final newline count.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <json/json.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "agents/agent_registry.h"
#include "agents/pdf_reader_agent.h"
#include "agents/pipe_agent.h"
#include "pipes/named_pipe_cm.h"
#include "config/settings.h"
#include "dispatch/dispatch_connection_handler.h"
#include "dispatch/subhandler.h"
#include "platform/sync/cancel.h"
#include "process/process_lookup.h"
#include "protocol/json_text.h"
#include "protocol/reply_errors.h"
#include "support/dispatch_test_support.h"

namespace {

using dispatch_test::BrowserStandIn;
using dispatch_test::FakeAgent;
using dispatch_test::InstalledLayout;

// ---- The registry, with the fixed table and with fake agents ----

TEST(AgentRegistry, FixedTableByProductCode) {
  AgentRegistry registry(std::nullopt);
  // The directory word cannot be derived from the product code: ZQHTML_DEFAULT lives in INKVAN and
  // KXLUM_MOSARO in KXLUM_XPQ, while KXLUM_PRINT keeps its full code.
  const std::pair<const char*, const char*> entries[] = {
      {"VELLUMO_DEFAULT", "VELLUMO"},  {"ZQHTML_DEFAULT", "INKVAN"},   {"KXLUM_DEFAULT", "KXLUM"},
      {"KXLUM_PRINT", "KXLUM_PRINT"}, {"KXLUM_MOSARO", "KXLUM_XPQ"},
  };
  for (const auto& [code, word] : entries) {
    EXPECT_EQ(registry.GetAgentDirName(code), std::optional<std::string>(word)) << code;
    // False here means that the product's agent has not started. An unknown code gives false as
    // well, so this answer alone does not tell the two cases apart.
    EXPECT_FALSE(registry.GetIntigrityState(code)) << code;
  }
  // A marker for the refused requests: after the three unknown codes (8196) and the three empty
  // arguments (8198) the caller's text must still be "kept".
  std::string answer = "kept";
  // The first two codes differ from table entries in letter case alone, so the lookup has to be
  // case-sensitive to refuse them.
  for (const char* code : {"vellumo_default", "Kxlum_Default", "NOPE"}) {
    EXPECT_EQ(registry.GetAgentDirName(code), std::nullopt) << code;
    EXPECT_FALSE(registry.GetIntigrityState(code)) << code;
    EXPECT_EQ(registry.ProcessRequest(code, "12", "{}", answer), 8196) << code;
  }
  EXPECT_EQ(registry.GetAgentDirName(""), std::nullopt);
  // An empty code counts as a missing argument (8198), not as an unknown product (8196), so the
  // check for empty arguments comes before the lookup.
  EXPECT_EQ(registry.ProcessRequest("", "12", "{}", answer), 8198);
  EXPECT_EQ(registry.ProcessRequest("VELLUMO_DEFAULT", "", "{}", answer), 8198);
  EXPECT_EQ(registry.ProcessRequest("VELLUMO_DEFAULT", "12", "", answer), 8198);
  EXPECT_EQ(answer, "kept");
  EXPECT_EQ(registry.KillAll(), 0);  // nothing was started: nothing to do
}

// Records the order in which agents are ended and destroyed.
class OrderAgent : public FakeAgent {
 public:
  // The event list is held by reference and written even from the destructor, so it must outlive
  // the agents. The test declares it outside the block that holds the registry.
  OrderAgent(std::string name, std::vector<std::string>& events) : FakeAgent("D"), m_name(std::move(name)), m_events(events) {}
  ~OrderAgent() override { m_events.push_back("delete " + m_name); }
  void AgentKill() override { m_events.push_back("kill " + m_name); }

 private:
  std::string m_name;
  std::vector<std::string>& m_events;
};

TEST(AgentRegistry, AnswersKillAllAndDestructionInCodeOrder) {
  std::vector<std::string> events;
  // Points at the agent named B, which the registry owns. It is set while the registry is being
  // constructed, because the factories run there, and it dangles once the inner block ends.
  FakeAgent* b = nullptr;
  // Returns a factory for one named agent. The factory copies the name pointer but refers to the
  // test's `events` and `b`, so both must be alive whenever it runs.
  auto make = [&](const char* name) {
    return [&events, name, &b](UserLauncher&) -> std::unique_ptr<AgentInterface> {
      auto agent = std::make_unique<OrderAgent>(name, events);
      if (std::string(name) == "B") b = agent.get();
      return agent;
    };
  };
  {
    // The products are given as C, A, B on purpose: the expected order A, B, C then cannot come
    // from the order of insertion.
    AgentRegistry registry(std::nullopt, {{"C", make("C")}, {"A", make("A")}, {"B", make("B")}});
    std::string answer;
    b->answer = "x";  // one character is an answer
    EXPECT_EQ(registry.ProcessRequest("B", "12", "{}", answer), 0);
    EXPECT_EQ(answer, "x");
    // An empty answer from the agent is an error (8197), and the caller keeps the text of the
    // previous exchange, here "x".
    b->answer = "";
    EXPECT_EQ(registry.ProcessRequest("B", "12", "{}", answer), 8197);
    EXPECT_EQ(answer, "x");
    b->integrity = true;
    EXPECT_TRUE(registry.GetIntigrityState("B"));
    EXPECT_EQ(registry.KillAll(), 0);
    EXPECT_TRUE(registry.GetIntigrityState("B"));  // KillAll keeps the agents and their flags
  }
  // All agents are ended before the first is destroyed. The single round of kills also shows that
  // destroying the registry does not call AgentKill a second time.
  EXPECT_EQ(events, (std::vector<std::string>{"kill A", "kill B", "kill C", "delete A", "delete B", "delete C"}));
}

// ---- Real agents: the example agent program installed under each product's name ----

class AgentProgramTest : public ::testing::Test {
 protected:
  AgentProgramTest() {
    const std::string agent = std::string(QUILLON_BINARY_DIR) + "/examples/example_agent";
    m_layout.Install("VELLUMO", "Vellumo.exe", agent);
    m_layout.Install("INKVAN", "Inkvane.exe", agent);
    m_layout.Install("KXLUM", "KX_LumAgent.exe", agent);
    m_layout.Install("KXLUM_XPQ", "KX_LumAgent_t.exe", agent);
    m_layout.Install("Quillon", "Patchwell.exe", dispatch_test::TestProgram("stand_in_updater"));
    // This product gets its directory but no program, which is the starting point of
    // FailedViewerLaunchKeepsTheCount.
    dispatch_test::MakeDirs(m_layout.base() + "/KXLUM_PRINT");
    m_layout.OpenToAll();
    // Starts from the current settings so that only the pipe directory differs. The override is
    // built here and not in the member's initializer because it needs the layout's base path.
    config::Settings settings = config::GetSettings();
    settings.pipeDir = m_layout.base() + "/pipe";
    m_settings.emplace(settings);
  }

  // On a failure the service's log tells which step went wrong (launch, pipe, peer).
  void TearDown() override {
    if (!HasFailure()) return;
    // FiftyConnectionsKeepTheirAnswersApart drops the log capture, so a failure there has no lines
    // to print.
    if (!m_log) return;
    for (const std::string& line : m_log->Lines()) {
      if (line.find("ExcuteAsUser") != std::string::npos || line.find("ProcName") != std::string::npos ||
          line.find("ERROR") != std::string::npos || line.find("refused") != std::string::npos) {
        std::printf("log: %s\n", line.c_str());
      }
    }
  }

  // What the example agent answers to `request`: the request plus its two members, compact.
  static std::string EchoOf(const std::string& request) {
    // JsonCpp writes object members sorted by name, so the two additions land in their sorted
    // places and not at the end: {"FuncName":"Print"} becomes
    // {"FuncName":"Print","agent":"example","echo":"ok"}. The empty indentation leaves out blanks
    // and line breaks.
    Json::Value value;
    EXPECT_TRUE(ParseJsonText(request, value));
    value["echo"] = "ok";
    value["agent"] = "example";
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
  }

  // Declared first, so it is made before the other members and destroyed after them; their setup
  // and teardown fall within the capture.
  std::optional<dispatch_test::LogCapture> m_log{std::in_place};
  InstalledLayout m_layout;
  BrowserStandIn m_browser;
  // Built from m_browser's peer, so it has to stay declared after m_browser.
  UserLauncher m_launcher{m_browser.peer()};
  std::optional<config::ScopedSettingsForTesting> m_settings;  // the settings before the test come back first
};

// One start buys one exchange: the first request is echoed and the same request sent again gets an
// empty answer, as if the agent had not been started.
TEST_F(AgentProgramTest, VellumoClosesItsPipeAfterOneExchange) {
  ASSERT_TRUE(m_browser.started());
  Vellumo agent(m_launcher);
  EXPECT_EQ(agent.NamedPipeProcess("401", R"({"FuncName":"Print"})"), "");  // nobody connected yet

  const std::string start = R"({"FuncName":"StartAgent","result":5,"x":"\u0041"})";
  EXPECT_EQ(agent.NamedPipeProcess("401", start), "{\n   \"FuncName\" : \"StartAgent\",\n   \"result\" : 0,\n   \"x\" : \"A\"\n}\n");
  EXPECT_TRUE(agent.GetIntigrityState());
  // The text holds the raw bytes C7 D1, which do not form a valid UTF-8 character; they must pass
  // through the agent unaltered for the echo to match.
  const std::string request = "{\"FuncName\":\"Print\",\"text\":\"\xc7\xd1\"}";
  EXPECT_EQ(agent.NamedPipeProcess("401", request), EchoOf(request));
  EXPECT_EQ(agent.NamedPipeProcess("401", request), "");  // the pipe went with the exchange
  // The flag records a successful start and stays set after the pipe is gone, so true does not
  // promise an answer to the next request.
  EXPECT_TRUE(agent.GetIntigrityState());
}

TEST_F(AgentProgramTest, TrustZQHtmlKeepsItsPipe) {
  ASSERT_TRUE(m_browser.started());
  TrustZQHtml agent(m_launcher);
  // Its function name member is "funcname": "FuncName" is no start and is sent over the pipe.
  EXPECT_EQ(agent.NamedPipeProcess("402", R"({"FuncName":"StartAgent"})"), "");
  EXPECT_EQ(agent.NamedPipeProcess("402", R"({"funcname":"StartAgent"})"),
            "{\n   \"funcname\" : \"StartAgent\",\n   \"result\" : 0\n}\n");
  // Five requests after a single start, each with its own number, show that the pipe stays open
  // between exchanges.
  for (int i = 0; i < 5; ++i) {
    const std::string request = R"({"funcname":"Print","n":)" + std::to_string(i) + "}";
    EXPECT_EQ(agent.NamedPipeProcess("402", request), EchoOf(request));
  }
  // The agent returns this bare word, which is not JSON. Through the dispatcher the same request
  // ends in error 8195, as BothPipeProductsOnOneConnection checks.
  EXPECT_EQ(agent.NamedPipeProcess("402", R"({"funcname":"noreturn"})"), "noreturn");
}

// The dispatcher hands its reading of the request along; the answers are those of the text alone.
TEST_F(AgentProgramTest, AgentsAnswerTheSameFromTheDispatchersReading) {
  ASSERT_TRUE(m_browser.started());
  // Parses the text into a JsonRequest and hands that to ProcessParsedRequest, the second way in
  // beside NamedPipeProcess. The expected replies follow the same forms as in the tests that pass
  // plain text.
  const auto ask = [](AgentInterface& agent, const char* connection, const std::string& text) {
    JsonRequest request(text);
    EXPECT_TRUE(request.IsObject()) << text;
    return agent.ProcessParsedRequest(connection, request);
  };
  TrustZQHtml html(m_launcher);
  EXPECT_EQ(ask(html, "404", R"({"funcname":"StartAgent","x":"\u0041"})"),
            "{\n   \"funcname\" : \"StartAgent\",\n   \"result\" : 0,\n   \"x\" : \"A\"\n}\n");
  const std::string request = "{\"funcname\":\"Print\",\"text\":\"\xc7\xd1\"}";
  EXPECT_EQ(ask(html, "404", request), EchoOf(request));
  EXPECT_EQ(ask(html, "404", R"({"funcname":"noreturn"})"), "noreturn");

  CPDFReaderAgent viewer(m_launcher);
  EXPECT_EQ(ask(viewer, "1235", R"({"FuncName":"StartAgent"})"),
            "{\n   \"FuncName\" : \"StartAgent\",\n   \"ReaderCode\" : \"reader_default_1235_0\",\n   \"Result\" : \"1\"\n}\n");
  const std::string page = R"({"FuncName":"Open","ReaderCode":"reader_default_1235_0"})";
  EXPECT_EQ(ask(viewer, "1235", page), EchoOf(page));
}

TEST_F(AgentProgramTest, FailedLaunchAnswersMinusOne) {
  ASSERT_TRUE(m_browser.started());
  // Takes away the program the fixture installed, so the launch itself fails. This agent reports
  // that as result -1 in a normal start reply; the viewer agent below answers the same failure
  // with an empty text.
  std::filesystem::remove(m_layout.base() + "/VELLUMO/Vellumo.exe");
  Vellumo agent(m_launcher);
  EXPECT_EQ(agent.NamedPipeProcess("403", R"({"FuncName":"StartAgent"})"),
            "{\n   \"FuncName\" : \"StartAgent\",\n   \"result\" : -1\n}\n");
  EXPECT_FALSE(agent.GetIntigrityState());
}

TEST_F(AgentProgramTest, ViewersByReaderCode) {
  ASSERT_TRUE(m_browser.started());
  CPDFReaderAgent agent(m_launcher);
  const std::string start = R"({"FuncName":"StartAgent"})";
  // The reader code is built from a prefix, the connection number and the count of viewers started
  // before: on connection 1234 the first start gives reader_default_1234_0 and the second
  // reader_default_1234_1.
  EXPECT_EQ(agent.NamedPipeProcess("1234", start),
            "{\n   \"FuncName\" : \"StartAgent\",\n   \"ReaderCode\" : \"reader_default_1234_0\",\n   \"Result\" : \"1\"\n}\n");
  EXPECT_EQ(agent.NamedPipeProcess("1234", start),
            "{\n   \"FuncName\" : \"StartAgent\",\n   \"ReaderCode\" : \"reader_default_1234_1\",\n   \"Result\" : \"1\"\n}\n");
  EXPECT_TRUE(agent.GetIntigrityState());
  // Asks the newer viewer first and then the older one, so an agent that kept only its latest pipe
  // would fail.
  for (const char* code : {"reader_default_1234_1", "reader_default_1234_0"}) {
    const std::string request = std::string(R"({"FuncName":"Open","ReaderCode":")") + code + "\"}";
    EXPECT_EQ(agent.NamedPipeProcess("1234", request), EchoOf(request)) << code;
  }
  // In turn: no reader code, a code that was not handed out, a start name in the wrong case, which
  // is treated as an ordinary request, and a text that is not JSON. None of them may start or drop
  // a viewer, hence the count of 2 afterwards.
  const char* unanswered[] = {
      R"({"FuncName":"Open"})",
      R"({"FuncName":"Open","ReaderCode":"reader_default_1234_7"})",
      R"({"FuncName":"startagent"})",
      "not json",
  };
  for (const char* request : unanswered) EXPECT_EQ(agent.NamedPipeProcess("1234", request), "") << request;
  EXPECT_EQ(agent.PipeCountInMap(), 2u);
  // Ending the agent empties the map of pipes but leaves the start counter at 2. Resetting the
  // counter would let a later viewer receive a reader code that was already given out.
  agent.AgentKill();
  EXPECT_EQ(agent.PipeCountInMap(), 0u);
  EXPECT_EQ(agent.PipesStarted(), 2);  // names stay unique
}

TEST_F(AgentProgramTest, FailedViewerLaunchKeepsTheCount) {
  ASSERT_TRUE(m_browser.started());
  CPDFReaderAgent_Print agent(m_launcher);
  const std::string start = R"({"FuncName":"StartAgent"})";
  EXPECT_EQ(agent.NamedPipeProcess("88", start), "");  // no viewer program installed
  EXPECT_EQ(agent.PipesStarted(), 0);
  EXPECT_FALSE(agent.GetIntigrityState());
  // Installs the missing program and repeats the start on the same agent object. The failed
  // attempt must not have used up a number, so the code ends in _0; this product's prefix has no
  // underscore before the connection number.
  dispatch_test::CopyProgram(std::string(QUILLON_BINARY_DIR) + "/examples/example_agent",
                             m_layout.base() + "/KXLUM_PRINT/KX_LumAgent_print.exe");
  EXPECT_EQ(agent.NamedPipeProcess("88", start),
            "{\n   \"FuncName\" : \"StartAgent\",\n   \"ReaderCode\" : \"reader_print88_0\",\n   \"Result\" : \"1\"\n}\n");
}

// Through the dispatcher: the updater first, then the agent; an agent that dies makes the next
// request answer the communication error, and its reader code is forgotten.
TEST_F(AgentProgramTest, DeadViewerGivesTheCommunicationError) {
  ASSERT_TRUE(m_browser.started());
  DispatchConnectionHandler handler(m_browser.peer());
  std::string reply;
  const std::string start =
      R"({"productcode":"KXLUM_MOSARO","FuncName":"StartAgent","setupurl":"u","agentversion":"1","systemcode":"S"})";
  ASSERT_EQ(handler.SubHandler(start, 77, reply), 0);
  // The product code and system code are back in the reply, while setupurl and agentversion from
  // the request are not.
  EXPECT_EQ(reply,
            "{\n   \"FuncName\" : \"StartAgent\",\n   \"ReaderCode\" : \"reader_mosaro77_0\",\n   \"Result\" : \"1\",\n"
            "   \"productcode\" : \"KXLUM_MOSARO\",\n   \"systemcode\" : \"S\"\n}\n");
  const std::string request = R"({"productcode":"KXLUM_MOSARO","FuncName":"Page","ReaderCode":"reader_mosaro77_0"})";
  ASSERT_EQ(handler.SubHandler(request, 77, reply), 0);
  EXPECT_NE(reply.find("\"echo\" : \"ok\""), std::string::npos);

  // The result 1 confirms that exactly one viewer was running and has been ended, so the next
  // request meets a reader code whose program is gone.
  EXPECT_EQ(KillOtherProcessByName("KX_LumAgent_t.exe", 0), 1);
  std::string message;
  // The reply is JSON text, where a line break inside a string appears as a backslash and an n.
  // The expected message gets the same change before it is compared.
  for (char c : ErrorMessage(DispatchError::kNoAgentAnswer)) message += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_EQ(handler.SubHandler(request, 77, reply), 8197);
  EXPECT_EQ(reply, "{\n   \"errmsg\" : \"" + message +
                       "\",\n   \"errnum\" : 8197,\n   \"funcname\" : \"System\",\n"
                       "   \"productcode\" : \"KXLUM_MOSARO\",\n   \"result\" : -1\n}\n");
  EXPECT_EQ(handler.SubHandler(request, 77, reply), 8197);  // forgotten
}

// The id of the one running process named `name`, or 0.
int PidNamed(const std::string& name) {
  // Process directories in /proc have purely numeric names, so entries with other characters are
  // skipped before the conversion to a number. The first match wins, which is why the caller needs
  // the name to be unique.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    if (GetProcessNameById(std::stoi(id)) == name) return std::stoi(id);
  }
  return 0;
}

// An agent program that stops taking requests after its start: a relayed request larger than the
// pipe's buffers fails with the agent error once the send limit has passed, instead of holding
// the connection (and the request's memory) for as long as the program stays stopped.
TEST_F(AgentProgramTest, StoppedAgentFailsTheRequestAtTheSendLimit) {
  ASSERT_TRUE(m_browser.started());
  // Replaces the send limit for this test; the blocked send below lasts until that limit has
  // passed.
  const ScopedPipeSendLimitForTesting sendLimit(500);
  DispatchConnectionHandler handler(m_browser.peer());
  std::string reply;
  // The start has to succeed before the program is stopped, since a stopped program could not
  // connect to its pipe.
  ASSERT_EQ(handler.SubHandler(R"({"productcode":"ZQHTML_DEFAULT","funcname":"StartAgent","setupurl":"u","agentversion":"1"})",
                               78, reply),
            0);
  const int pid = PidNamed("Inkvane.exe");
  // This check must come before the signal: kill with process id 0 addresses the caller's whole
  // process group and would stop the test itself.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The text member alone is 8 << 20 = 8,388,608 bytes. With nobody reading, the pipe's buffers
  // fill up and the send cannot finish.
  const std::string request =
      R"({"productcode":"ZQHTML_DEFAULT","funcname":"Print","text":")" + std::string(8u << 20, 'p') + "\"}";
  EXPECT_EQ(handler.SubHandler(request, 78, reply), 8197);
  EXPECT_NE(reply.find("\"errnum\" : 8197"), std::string::npos) << reply;
  // The process entry is still there, so the error comes from the send limit and not from a
  // program that has gone away.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  ::kill(pid, SIGCONT);  // it finds its pipe closed and ends
}

// Both pipe agents name their pipe after the connection number alone: on one connection they share
// the name, and each program is taken by the server end that is waiting when it connects.
TEST_F(AgentProgramTest, BothPipeProductsOnOneConnection) {
  ASSERT_TRUE(m_browser.started());
  DispatchConnectionHandler handler(m_browser.peer());
  std::string reply;
  EXPECT_EQ(handler.SubHandler(R"({"productcode":"ZQHTML_DEFAULT","funcname":"StartAgent","setupurl":"u","agentversion":"1"})",
                               91, reply),
            0);
  EXPECT_NE(reply.find("\"result\" : 0"), std::string::npos) << reply;
  EXPECT_EQ(handler.SubHandler(R"({"productcode":"VELLUMO_DEFAULT","FuncName":"StartAgent","setupurl":"u","agentversion":"1"})",
                               91, reply),
            0);
  EXPECT_NE(reply.find("\"result\" : 0"), std::string::npos) << reply;
  // Asked in the reverse order of the starts. The second start must have left the first product's
  // pipe usable, and each reply must carry the id of its own request.
  const std::pair<const char*, const char*> requests[] = {
      {R"({"productcode":"VELLUMO_DEFAULT","FuncName":"Make","id":"v"})", "\"id\" : \"v\""},
      {R"({"productcode":"ZQHTML_DEFAULT","funcname":"Print","id":"z"})", "\"id\" : \"z\""},
  };
  for (const auto& [request, id] : requests) {
    EXPECT_EQ(handler.SubHandler(request, 91, reply), 0) << request;
    EXPECT_NE(reply.find("\"echo\" : \"ok\""), std::string::npos) << reply;
    EXPECT_NE(reply.find(id), std::string::npos) << reply;
  }
  EXPECT_EQ(handler.SubHandler(R"({"productcode":"ZQHTML_DEFAULT","funcname":"noreturn"})", 91, reply), 8195);
  handler.KillAll();
}

// Many connections at once, each with its own agent program: every request gets its own answer.
TEST_F(AgentProgramTest, FiftyConnectionsKeepTheirAnswersApart) {
  ASSERT_TRUE(m_browser.started());
  m_log.reset();  // logging every step of 5000 exchanges would be most of the test's work
  constexpr int kConnections = 50;
  constexpr int kRequests = 100;
  std::atomic<int> failures{0};
  std::mutex firstLock;
  std::string first;  // the first wrong reply, to show
  // Called from the worker threads, so the counter is atomic and the text is guarded by a lock. An
  // empty reply is stored as "(empty)", because an empty `first` means that nothing has been
  // recorded yet.
  auto fail = [&](const std::string& reply) {
    ++failures;
    std::lock_guard lock(firstLock);
    if (first.empty()) first = reply.empty() ? "(empty)" : reply;
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    // The number c is copied because the loop goes on changing it. `fail` and the fixture can be
    // used by reference since all threads are joined before the test returns.
    threads.emplace_back([c, &fail, this] {
      platform::ScopedCancelWatch noCancel(platform::kNoCancel);
      DispatchConnectionHandler handler(m_browser.peer());
      // Numbers 5000 to 5049. This agent names its pipe after the connection number, so giving two
      // threads the same number would mix up their programs.
      const long long connection = 5000 + c;
      std::string reply;
      // A failed start is counted once and ends the thread; its hundred requests would only repeat
      // the same failure.
      if (handler.SubHandler(R"({"productcode":"ZQHTML_DEFAULT","funcname":"StartAgent","setupurl":"u","agentversion":"1"})",
                             connection, reply) != 0 ||
          reply.find("\"result\" : 0") == std::string::npos) {
        fail(reply);
        return;
      }
      for (int r = 0; r < kRequests; ++r) {
        // The id is unique across all threads, for instance 7-42 for request 42 of thread 7. The
        // search below includes the closing quote, so 1-1 is not found in a reply meant for 1-10.
        const std::string id = std::to_string(c) + "-" + std::to_string(r);
        const std::string request = R"({"productcode":"ZQHTML_DEFAULT","funcname":"Print","id":")" + id + "\"}";
        if (handler.SubHandler(request, connection, reply) != 0 ||
            reply.find("\"id\" : \"" + id + "\"") == std::string::npos) {
          fail(reply);
        }
      }
      handler.KillAll();
    });
  }
  // The joins must come before the check, which reads `first` without taking its lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first;
}

}  // namespace
