/*
 * Sends request texts through SubHandler and compares its return value and the whole reply text,
 * byte for byte. The fixture's registry holds two fake agents, and the tests steer the first
 * through its answer and integrity fields before a call, then read what it recorded in requests
 * and connections. The return value and the errnum inside the reply are checked apart, because
 * some failures give them different numbers. The last test covers GetStringMember on its own, with
 * no registry or agent.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/product_paths.h"
#include "dispatch/subhandler.h"
#include "platform/text/codepage.h"
#include "protocol/json_text.h"
#include "protocol/reply_errors.h"
#include "support/dispatch_test_support.h"

namespace {

using dispatch_test::InstalledLayout;
using dispatch_test::LogCapture;

using dispatch_test::FakeAgent;

// The order of the members matters. The agent pointers are declared before m_registry, so their
// null initialisers have run by the time its constructor receives factories that fill them;
// declared after it, they would be set back to null. The tests use m_agent before the first Handle
// call, so they count on the registry having made its agents during construction.
class SubHandlerTest : public ::testing::Test {
 protected:
  SubHandlerTest()
      : m_registry(std::nullopt, {{"FAKE", [this](UserLauncher&) { return Keep(m_agent, "FAKEDIR"); }},
                                  {"NODIR", [this](UserLauncher&) { return Keep(m_noDir, ""); }}}) {}

  // Notes the agent's address in the fixture's pointer, then hands ownership to the caller. The
  // slot does not own the agent and may be used just as long as the registry keeps it alive.
  static std::unique_ptr<AgentInterface> Keep(FakeAgent*& slot, const char* dirName) {
    auto agent = std::make_unique<FakeAgent>(dirName);
    slot = agent.get();
    return agent;
  }

  // The default connection number is the one AnswerOfTheAgent expects to find, as the text "1234",
  // in the agent's record.
  int Handle(const std::string& request, long long connection = 1234) {
    return SubHandler(request, connection, m_registry, m_reply);
  }

  static std::string Msg(DispatchError error) { return ErrorMessage(error); }

  InstalledLayout m_layout;
  FakeAgent* m_agent = nullptr;
  FakeAgent* m_noDir = nullptr;
  AgentRegistry m_registry;
  // A marker rather than an empty string, so that a call that leaves the reply alone can be told
  // from one that clears it.
  std::string m_reply = "untouched";
};

// The styled text of an error reply of the dispatcher, members in byte order of their keys.
std::string ErrorText(int errnum, const std::string& message, const std::string& funcname,
                      const std::string& productcode = "", const std::string& systemcode = "") {
  std::string text = "{\n   \"errmsg\" : \"" + message + "\",\n   \"errnum\" : " + std::to_string(errnum) +
                     ",\n   \"funcname\" : \"" + funcname + "\",\n";
  // Empty codes leave their members out altogether. "result" is written without a comma after it,
  // since it is the last member unless a system code follows; that is why the comma is put in
  // front of "systemcode".
  if (!productcode.empty()) text += "   \"productcode\" : \"" + productcode + "\",\n";
  text += "   \"result\" : -1";
  if (!systemcode.empty()) text += ",\n   \"systemcode\" : \"" + systemcode + "\"";
  return text + "\n}\n";
}

// Gives a message the form it has inside JSON text, where a line break becomes a backslash and an
// n. Other characters are copied, so a message with a quote or a backslash would need more than
// this.
std::string Escaped(std::string message) {
  std::string out;
  for (char c : message) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// The result column is what SubHandler returns, while the number given to ErrorText is the errnum
// in the reply. They part in the StartAgent rows: a missing setupurl returns 8204 but replies
// 4103, with "StartAgent" instead of "System" as the function name.
TEST_F(SubHandlerTest, ErrorRepliesOfTheTable) {
  struct Case {
    const char* name;
    std::string request;
    int result;
    std::string reply;
  };
  // The rows also fix how members are matched. Product codes and updater values are compared with
  // letter case ("fake" and "Used" are refused), a product code in an array counts as missing, and
  // the function name is accepted under "FuncName" as well as "funcname".
  const Case cases[] = {
      {"not JSON", "not json", 4097, ErrorText(4097, Msg(DispatchError::kNotJson), "System")},
      {"root is an array", "[1,2]", 4097, ErrorText(4097, Msg(DispatchError::kNotJson), "System")},
      {"root is a string", "\"FAKE\"", 4097, ErrorText(4097, Msg(DispatchError::kNotJson), "System")},
      {"no product code", R"({"systemcode":"S1","funcname":"f"})", 8204,
       ErrorText(8204, Msg(DispatchError::kNoProductCode), "System", "", "S1")},
      {"product code as an array", R"({"productcode":["FAKE"],"funcname":"f"})", 8204,
       ErrorText(8204, Msg(DispatchError::kNoProductCode), "System")},
      {"no function name", R"({"productcode":"FAKE","funcname":""})", 8204,
       ErrorText(8204, Msg(DispatchError::kNoFuncName), "System", "FAKE")},
      {"unknown product code (letter case)", R"({"productcode":"fake","funcname":"f","systemcode":"S"})", 8196,
       ErrorText(8196, Escaped(Msg(DispatchError::kUnknownProduct)), "System", "fake", "S")},
      {"empty folder word", R"({"productcode":"NODIR","funcname":"f"})", 8204,
       ErrorText(8204, Msg(DispatchError::kNoDirName), "System", "NODIR")},
      {"updater in other letter case", R"({"productcode":"FAKE","funcname":"f","updater":"Used"})", 8202,
       ErrorText(8202, Msg(DispatchError::kBadUpdaterValue), "System", "FAKE")},
      {"StartAgent without setupurl", R"({"productcode":"FAKE","funcname":"StartAgent","agentversion":"1"})", 8204,
       ErrorText(4103, Msg(DispatchError::kNoSetupUrl), "StartAgent", "FAKE")},
      {"StartAgent without agentversion", R"({"productcode":"FAKE","FuncName":"StartAgent","setupurl":"u"})", 8204,
       ErrorText(4103, Msg(DispatchError::kNoAgentVersion), "StartAgent", "FAKE")},
  };
  for (const Case& c : cases) {
    // Reset for each row, so that a row that writes no reply cannot pass on the text of the row
    // before.
    m_reply = "untouched";
    EXPECT_EQ(Handle(c.request), c.result) << c.name;
    EXPECT_EQ(m_reply, c.reply) << c.name;
  }
  // All of these errors are found before the agent is asked.
  EXPECT_TRUE(m_agent->requests.empty());
}

// The messages are the code page's bytes, written raw.
TEST_F(SubHandlerTest, KoreanMessagesAreRawCodePageBytes) {
  // Without integrity the request needs the updater first, and here that ends in 4098 before the
  // agent is reached.
  m_agent->integrity = false;
  EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"f"})"), 4098);
  EXPECT_EQ(m_reply,
            "{\n   \"errmsg\" : \"Patchwell \xb1\xb8\xb5\xbf\xbf\xa1 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf"
            "\xb4\xd9.\",\n   \"errnum\" : 4098,\n   \"funcname\" : \"System\",\n   \"productcode\" : \"FAKE\",\n"
            "   \"result\" : -1\n}\n");
  EXPECT_TRUE(m_agent->requests.empty());

  // Every message of the table has a code page form (no character fell back to '?').
  for (int e = 0; e <= static_cast<int>(DispatchError::kNoAgentAnswer); ++e) {
    // The loop counts on the enumerators running from 0 without gaps up to kNoAgentAnswer; one
    // added after that would not be checked.
    const std::string& message = ErrorMessage(static_cast<DispatchError>(e));
    EXPECT_EQ(message.find('?'), std::string::npos) << e;
    // Plain ASCII reads the same in UTF-8, so a difference shows that the message does hold code
    // page characters.
    EXPECT_NE(platform::CodePageToUtf8(message), message) << e;
  }
}

TEST_F(SubHandlerTest, NoAgentDirectoryWithoutBaseFolder) {
  // This service directory gives no base folder, so no agent path can be formed although the agent
  // has a folder word.
  SetServiceDirectoryForTesting("/short");
  EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"f"})"), 8204);
  EXPECT_EQ(m_reply, ErrorText(8204, Msg(DispatchError::kNoDirPath), "System", "FAKE"));
}

// An answer that is an object becomes the reply, after which the request's productcode and
// systemcode are put over its own: "other" turns into "FAKE" in the first row. An answer that is
// not an object adds nothing, yet the call still returns 0. An empty answer is the one case here
// that is an error.
TEST_F(SubHandlerTest, AnswerOfTheAgent) {
  struct Case {
    const char* name;
    std::string answer;
    std::string request;
    int result;
    std::string reply;
  };
  const Case cases[] = {
      {"object answer merged", R"({"result":0,"data":"x","productcode":"other"})",
       R"({"productcode":"FAKE","funcname":"f","systemcode":"S9"})", 0,
       "{\n   \"data\" : \"x\",\n   \"productcode\" : \"FAKE\",\n   \"result\" : 0,\n   \"systemcode\" : \"S9\"\n}\n"},
      {"no systemcode gives an empty one", R"({"result":0})", R"({"productcode":"FAKE","FuncName":"f"})", 0,
       "{\n   \"productcode\" : \"FAKE\",\n   \"result\" : 0,\n   \"systemcode\" : \"\"\n}\n"},
      {"plain words", "plain words", R"({"productcode":"FAKE","funcname":"f"})", 0,
       "{\n   \"productcode\" : \"FAKE\",\n   \"systemcode\" : \"\"\n}\n"},
      {"JSON but no object", "[1,2]", R"({"productcode":"FAKE","funcname":"f","systemcode":"S"})", 0,
       "{\n   \"productcode\" : \"FAKE\",\n   \"systemcode\" : \"S\"\n}\n"},
      // An object read in part takes the place of the reply's members, as a whole one does.
      {"object cut short", R"({"data":"x","result":)", R"({"productcode":"FAKE","funcname":"f","systemcode":"S"})", 0,
       "{\n   \"data\" : \"x\",\n   \"productcode\" : \"FAKE\",\n   \"result\" : null,\n   \"systemcode\" : \"S\"\n}\n"},
      {"array cut short", "[1,", R"({"productcode":"FAKE","funcname":"f","systemcode":"S"})", 0,
       "{\n   \"productcode\" : \"FAKE\",\n   \"systemcode\" : \"S\"\n}\n"},
      {"code page text in the answer", "{\"msg\":\"\xc7\xd1\"}", R"({"productcode":"FAKE","funcname":"f"})", 0,
       "{\n   \"msg\" : \"\xc7\xd1\",\n   \"productcode\" : \"FAKE\",\n   \"systemcode\" : \"\"\n}\n"},
      // The last of repeated members wins, the reply's own two members over the answer's.
      {"plain members of every kind", R"({"a":1,"a":true,"n":null,"big":18446744073709551615,"neg":-5,"systemcode":"x"})",
       R"({"productcode":"FAKE","funcname":"f"})", 0,
       "{\n   \"a\" : true,\n   \"big\" : 18446744073709551615,\n   \"n\" : null,\n   \"neg\" : -5,\n"
       "   \"productcode\" : \"FAKE\",\n   \"systemcode\" : \"\"\n}\n"},
      {"nested members", R"({"o":{"x":"y"},"list":[1,2],"f":0.5})", R"({"productcode":"FAKE","funcname":"f"})", 0,
       "{\n   \"f\" : 0.5,\n   \"list\" : [ 1, 2 ],\n   \"o\" : {\n      \"x\" : \"y\"\n   },\n"
       "   \"productcode\" : \"FAKE\",\n   \"systemcode\" : \"\"\n}\n"},
      {"comment in the answer", "{\"r\":0 // done\n}", R"({"productcode":"FAKE","funcname":"f"})", 0,
       "{\n   \"productcode\" : \"FAKE\",\n   \"r\" : 0, // done\n   \"systemcode\" : \"\"\n}\n"},
      {"no answer", "", R"({"productcode":"FAKE","funcname":"f"})", 8197,
       ErrorText(8197, Escaped(Msg(DispatchError::kNoAgentAnswer)), "System", "FAKE")},
  };
  for (const Case& c : cases) {
    // One fake serves all rows and its records grow, so the checks below look at the last entry.
    m_agent->answer = c.answer;
    EXPECT_EQ(Handle(c.request), c.result) << c.name;
    EXPECT_EQ(m_reply, c.reply) << c.name;
    // The agent gets the request text itself and the decimal connection number.
    EXPECT_EQ(m_agent->requests.back(), c.request) << c.name;
    EXPECT_EQ(m_agent->connections.back(), "1234") << c.name;
  }
}

// Answers of many members are read into a tree instead; every member still comes through.
TEST_F(SubHandlerTest, AnswerOfManyMembers) {
  // The expected tree is filled alongside the answer text. Its members are written in byte order
  // of their keys, so "m10" stands before "m2" although the answer sends them in number order.
  Json::Value expected(Json::objectValue);
  std::string answer = "{";
  for (int i = 0; i < 100; ++i) {
    const std::string key = "m" + std::to_string(i);
    // The comma goes in front of each member but the first: i = 0 adds "m0":0 and i = 1 adds
    // ,"m1":1.
    answer += (i > 0 ? ",\"" : "\"") + key + "\":" + std::to_string(i);
    expected[key] = i;
  }
  answer += "}";
  expected["productcode"] = "FAKE";
  expected["systemcode"] = "";
  m_agent->answer = answer;
  EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"f"})"), 0);
  EXPECT_EQ(m_reply, WriteStyledJson(expected));
}

TEST_F(SubHandlerTest, NoReturnLeavesTheReply) {
  // This answer is a signal and not text for the client: the call returns 8195 and the fixture's
  // marker must still be in the reply.
  m_agent->answer = "noreturn";
  EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"f"})"), 8195);
  EXPECT_EQ(m_reply, "untouched");
}

TEST_F(SubHandlerTest, ConnectionNumberBeyondSevenDigits) {
  // 9999999 is the largest number that still reaches the agent. With 10000000 or -1 the reply is
  // the one for a missing answer.
  EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"f"})", 9999999), 0);
  EXPECT_EQ(m_agent->connections.back(), "9999999");
  const auto asked = m_agent->requests.size();
  for (long long connection : {10000000LL, -1LL}) {
    EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"f"})", connection), 8197);
    EXPECT_EQ(m_reply, ErrorText(8197, Escaped(Msg(DispatchError::kNoAgentAnswer)), "System", "FAKE"));
  }
  // The count has not moved, so the refused numbers never got as far as the agent.
  EXPECT_EQ(m_agent->requests.size(), asked);
}

TEST_F(SubHandlerTest, VersionQueryWithoutVersionFile) {
  m_agent->integrity = false;  // never runs the updater
  EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"SetPatchwell","systemcode":"S"})"), 0);
  // The call returns 0 although there is no version; the client learns of it from errnum 8205 and
  // from the word "none" in "result", where other errors have -1.
  EXPECT_EQ(m_reply, "{\n   \"errmsg\" : \"" + Msg(DispatchError::kNoVersion) +
                         "\",\n   \"errnum\" : 8205,\n   \"funcname\" : \"SetPatchwell\",\n"
                         "   \"productcode\" : \"FAKE\",\n   \"result\" : \"none\",\n   \"systemcode\" : \"S\"\n}\n");
  EXPECT_TRUE(m_agent->requests.empty());
}

TEST_F(SubHandlerTest, ProgressLines) {
  // Has to exist before the call, whose log lines it collects.
  LogCapture log;
  ASSERT_EQ(Handle(R"({"productcode":"FAKE","funcname":"f"})"), 0);
  std::vector<std::string> progress;
  for (const std::string& line : log.Lines()) {
    const bool number = !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    // Picks the progress lines out of whatever else is logged: lines of digits alone, "end", and
    // those with one of three beginnings. The blank in "6 " keeps "6.5 FAKEDIR" from matching as
    // step 6.
    if (number || line == "end" || line.rfind("6 ", 0) == 0 || line.rfind("6.5 ", 0) == 0 || line.rfind("AGENT DIR", 0) == 0) {
      progress.push_back(line);
    }
  }
  const std::vector<std::string> expected = {
      "1", "2", "3", "4", "5", "6 FAKE", "6.5 FAKEDIR", "7", "AGENT DIR = " + m_layout.base() + "/FAKEDIR",
      "8", "9", "10", "11", "end"};
  EXPECT_EQ(progress, expected);
  const auto lines = log.Lines();
  // Just the beginning is compared, since the line number after it moves with the source.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("FILE : subhandler, LINE : ", 0) == 0; }));
}

// Strings, numbers and booleans come out as text. Null, an empty string, an array, an object and
// an absent key all give 8204 and leave the output as it was.
TEST(GetStringMember, TextFormsAndMissingMembers) {
  Json::Value value;
  ASSERT_TRUE(Json::Reader().parse(
      R"({"s":"text","n":12,"d":1.5,"b":true,"null":null,"empty":"","a":[1],"o":{"k":1}})", value));
  struct Case {
    const char* key;
    int result;
    std::string out;
  };
  const Case cases[] = {{"s", 0, "text"},     {"n", 0, "12"},     {"b", 0, "true"},  {"null", 8204, "keep"},
                        {"empty", 8204, "keep"}, {"a", 8204, "keep"}, {"o", 8204, "keep"}, {"absent", 8204, "keep"}};
  for (const Case& c : cases) {
    std::string out = "keep";
    EXPECT_EQ(GetStringMember(value, c.key, out), c.result) << c.key;
    EXPECT_EQ(out, c.out) << c.key;
  }
  std::string out = "keep";
  // A root that is no object has to be caught before the lookup, because jsoncpp does not allow a
  // lookup by name in an array.
  EXPECT_EQ(GetStringMember(Json::Value(Json::arrayValue), "s", out), 8204);
  EXPECT_EQ(out, "keep");
}

}  // namespace
