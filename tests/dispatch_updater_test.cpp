#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "config/settings.h"
#include "dispatch/agent_updater.h"
#include "dispatch/subhandler.h"
#include "platform/sync/cancel.h"
#include "platform/process/command.h"
#include "platform/sync/event.h"
#include "process/process_lookup.h"
#include "protocol/json_text.h"
#include "protocol/reply_errors.h"
#include "support/dispatch_test_support.h"

namespace {

using dispatch_test::BrowserStandIn;
using dispatch_test::FakeAgent;
using dispatch_test::InstalledLayout;
using dispatch_test::ReadFile;
using dispatch_test::WriteFile;

// The version file as the product installations write it, made with the openssl tool: AES-256-CBC
// with the SHA-256 of the pass phrase as key and a zero vector, base64 on one line.
std::string EncipherWithOpenssl(const std::string& plain, const std::string& passPhrase, const std::string& dir) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(passPhrase.data()), passPhrase.size(), digest);
  std::string key;
  // Two hex digits and the closing zero. openssl takes its key as hex text, so the 32 bytes of the
  // digest become 64 digits.
  char hex[3];
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    key += hex;
  }
  const std::string input = dir + "/plain.txt";
  WriteFile(input, plain);
  platform::CommandResult result;
  // The return value and exitStatus are checked separately: the command can be run without trouble
  // and openssl still report a failure of its own.
  EXPECT_EQ(platform::RunCommand({"/usr/bin/openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", std::string(32, '0'),
                                  "-a", "-A", "-in", input},
                                 result),
            0u);
  EXPECT_EQ(result.exitStatus, 0);
  std::filesystem::remove(input);
  return result.output;
}

// The pass phrase comes from the same settings the program uses, so files made with it are ones
// ReadAgentVersion can decipher. No version file exists until a test calls WriteVersionFile, which
// makes the agent's folder as well.
class VersionFileTest : public ::testing::Test {
 protected:
  std::string AgentDir() const { return m_layout.base() + "/VELLUMO"; }
  void WriteVersionFile(const std::string& content) {
    dispatch_test::MakeDirs(AgentDir());
    WriteFile(AgentDir() + "/integrity.dat", content);
  }
  InstalledLayout m_layout;
  const std::string m_passPhrase = config::GetSettings().versionPassPhrase;
};

// The version is the text between the first and the second line feed. A text without a line feed
// is taken whole ("1.0.7"), and an empty second line is a success with an empty version. A
// carriage return is not part of the line end, so "2.0\r" keeps it.
TEST_F(VersionFileTest, SecondLineOfThePlaintext) {
  struct Case {
    std::string plain;
    std::string version;
  };
  const Case cases[] = {
      {"KX Viewer\n3.1.4\nbuilt 2026\n", "3.1.4"},
      {"1.0.7", "1.0.7"},
      {"name\n", ""},
      {"name\r\n2.0\r\nrest", "2.0\r"},
      {"name\n\xbf\xa1.1", "\xbf\xa1.1"},
  };
  for (const Case& c : cases) {
    WriteVersionFile(EncipherWithOpenssl(c.plain, m_passPhrase, m_layout.base()));
    // Not empty, so that the "name\n" row shows the output really being cleared.
    std::string version = "before";
    EXPECT_EQ(ReadAgentVersion(AgentDir(), version), 0) << c.plain;
    EXPECT_EQ(version, c.version) << c.plain;
  }
}

TEST_F(VersionFileTest, UnreadableFilesFail) {
  std::string version = "before";
  // Has to come before the first WriteVersionFile, while the file is still missing.
  EXPECT_EQ(ReadAgentVersion(AgentDir(), version), 2);  // missing
  WriteVersionFile("");
  EXPECT_NE(ReadAgentVersion(AgentDir(), version), 0);  // empty
  // Proper base64 of a whole cipher block, so the failure has to come from deciphering with the
  // wrong key and not from the form of the file.
  WriteVersionFile(EncipherWithOpenssl("n\n1.0", "another pass phrase", m_layout.base()));
  EXPECT_NE(ReadAgentVersion(AgentDir(), version), 0);
  WriteVersionFile("not base64 at all!");
  EXPECT_NE(ReadAgentVersion(AgentDir(), version), 0);
  // 102400 letters decode to 76800 bytes, which is 4800 whole AES blocks, so neither the base64
  // nor the block length is at fault here.
  WriteVersionFile(std::string(100 * 1024, 'A'));  // far larger than any version file
  EXPECT_NE(ReadAgentVersion(AgentDir(), version), 0);
  // None of the failures above may touch the caller's version.
  EXPECT_EQ(version, "before");
}

// This registry is given no agents of its own, and its product code VELLUMO_DEFAULT leads to the
// folder VELLUMO that the fixture writes to.
TEST_F(VersionFileTest, VersionQueryReply) {
  AgentRegistry registry(std::nullopt);
  std::string reply;
  WriteVersionFile(EncipherWithOpenssl("Vellumo\n5.2.0\n", m_passPhrase, m_layout.base()));
  EXPECT_EQ(SubHandler(R"({"productcode":"VELLUMO_DEFAULT","funcname":"SetPatchwell","systemcode":"S"})", 7,
                       registry, reply),
            0);
  EXPECT_EQ(reply,
            "{\n   \"funcname\" : \"SetPatchwell\",\n   \"productcode\" : \"VELLUMO_DEFAULT\",\n"
            "   \"result\" : \"5.2.0\",\n   \"systemcode\" : \"S\"\n}\n");

  WriteVersionFile("garbage");
  EXPECT_EQ(SubHandler(R"({"productcode":"VELLUMO_DEFAULT","FuncName":"SetPatchwell"})", 7, registry, reply), 0);
  // The second reply takes the place of the first in the same string. With no systemcode in the
  // request the member is left out, whereas a reply built from an agent's answer gets an empty
  // one.
  EXPECT_EQ(reply, "{\n   \"errmsg\" : \"" + ErrorMessage(DispatchError::kNoVersion) +
                       "\",\n   \"errnum\" : 8205,\n   \"funcname\" : \"SetPatchwell\",\n"
                       "   \"productcode\" : \"VELLUMO_DEFAULT\",\n   \"result\" : \"none\"\n}\n");
}

TEST(AgentDirPath, BaseFolderAndFolderWord) {
  InstalledLayout layout;
  EXPECT_EQ(GetAgentDirPath("VELLUMO"), layout.base() + "/VELLUMO");
  // The backslash in a folder word becomes a slash in the path.
  EXPECT_EQ(GetAgentDirPath("vrpki\\vryov"), layout.base() + "/vrpki/vryov");
  // An empty word still gives a path, so the empty result in the next check stands for failure
  // alone: a path that would be too long.
  EXPECT_EQ(GetAgentDirPath(""), layout.base() + "/");
  EXPECT_EQ(GetAgentDirPath(std::string(300, 'x')), "");
}

// The updater runs as the browser's user with exactly four arguments, and its exit code decides
// whether the request goes on.
class UpdaterTest : public ::testing::Test {
 protected:
  // m_browser is declared before m_registry because its peer is handed to the registry here. The
  // fake reports no integrity, which sends ordinary requests through the updater. The layout is
  // opened last, when the agent's folder and the program are in place, since the updater runs as
  // the browser's user and has to reach them.
  UpdaterTest()
      : m_registry(m_browser.peer(), {{"FAKE", [this](UserLauncher&) {
                       auto agent = std::make_unique<FakeAgent>("FAKEDIR");
                       m_agent = agent.get();
                       m_agent->integrity = false;
                       return agent;
                     }}}) {
    dispatch_test::MakeDirs(m_layout.base() + "/FAKEDIR");
    dispatch_test::CopyProgram(dispatch_test::TestProgram("stand_in_updater"), Updater());
    m_layout.OpenToAll();
  }

  std::string Updater() const { return m_layout.serviceDir() + "/Patchwell.exe"; }
  std::string Control(const char* name) const { return m_layout.serviceDir() + "/updater." + name; }
  void SetExit(const std::string& status) { WriteFile(Control("exit"), status); }

  std::vector<std::string> Arguments() const {
    std::vector<std::string> args;
    std::istringstream in(ReadFile(Control("args")));
    std::size_t length = 0;
    char colon = 0;
    // Blanks are not skipped for the colon, which must follow the length directly. Skipping is
    // turned on again at the end of each round for the next length.
    while (in >> length >> std::noskipws >> colon) {
      std::string arg(length, '\0');
      in.read(arg.data(), static_cast<std::streamsize>(length));
      in.ignore(1);
      in >> std::skipws;
      args.push_back(arg);
    }
    return args;
  }

  int Handle(const std::string& request) { return SubHandler(request, 55, m_registry, m_reply); }

  InstalledLayout m_layout;
  BrowserStandIn m_browser;
  FakeAgent* m_agent = nullptr;
  AgentRegistry m_registry;
  std::string m_reply;
};

// A Linux exit status has eight bits, so the updater's larger codes arrive as their high byte: 17
// is 0x11 and is reported as 0x1100. The status 7 is passed on unchanged and has no message, so
// its reply lacks errmsg.
TEST_F(UpdaterTest, ExitCodesGiveTheirReplies) {
  ASSERT_TRUE(m_browser.started());
  const std::string head = "{\n";
  struct Case {
    const char* status;  // what the Linux updater exits with
    int errnum;
    const std::string* message;
  };
  const Case cases[] = {
      {"17", 0x1100, UpdaterExitMessage(0x1100)},
      {"19", 0x1300, UpdaterExitMessage(0x1300)},
      {"21", 0x1500, UpdaterExitMessage(0x1500)},
      {"7", 7, nullptr},
  };
  // A null message leaves errmsg out of the expected text, so a lost table entry could otherwise
  // pass unnoticed.
  ASSERT_NE(cases[0].message, nullptr);
  for (const Case& c : cases) {
    SetExit(c.status);
    // The updater did run, so the call returns 0 and the failure stands in the reply alone.
    EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"Print"})"), 0) << c.status;
    std::string expected = "{\n";
    if (c.message != nullptr) expected += "   \"errmsg\" : \"" + *c.message + "\",\n";
    expected += "   \"errnum\" : " + std::to_string(c.errnum) +
                ",\n   \"funcname\" : \"System\",\n   \"productcode\" : \"FAKE\",\n   \"result\" : -1\n}\n";
    EXPECT_EQ(m_reply, expected) << c.status;
  }
  EXPECT_TRUE(m_agent->requests.empty());

  // Exit code 0 lets the same request go on to the agent, with the connection number as text.
  SetExit("0");
  EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"Print"})"), 0);
  ASSERT_EQ(m_agent->requests.size(), 1u);
  EXPECT_EQ(m_agent->connections[0], "55");
}

TEST_F(UpdaterTest, MissingUpdaterCannotBeStarted) {
  ASSERT_TRUE(m_browser.started());
  std::filesystem::remove(Updater());
  // Unlike a bad exit code, a failed start is also the return value.
  EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"Print"})"), 4098);
  EXPECT_EQ(m_reply, "{\n   \"errmsg\" : \"" + ErrorMessage(DispatchError::kUpdaterNotStarted) +
                         "\",\n   \"errnum\" : 4098,\n   \"funcname\" : \"System\",\n"
                         "   \"productcode\" : \"FAKE\",\n   \"result\" : -1\n}\n");
}

TEST_F(UpdaterTest, ArgumentsArriveExactlyAsTheUsersProgram) {
  ASSERT_TRUE(m_browser.started());
  SetExit("0");
  const std::string agentDir = m_layout.base() + "/FAKEDIR";
  struct Case {
    std::string setupUrl;
    std::string agentVersion;
  };
  // Texts that a shell or command line quoting could split, join or change: quotes, backslashes at
  // the end, shell signs, percent signs, a tab and code page bytes.
  const Case cases[] = {
      {"https://dl.example/setup.exe", "1.2.3"},
      {"a b\"c\\\" ; rm -rf / $(id) `id` | & > < ' *", "1.0\\"},
      {"\\\\server\\share\\", "\"\""},
      {"\" \"x\" \"y", "\\\"\\\\\""},
      {"%s %d \t tab", "\xbf\xa1"},
  };
  for (const Case& c : cases) {
    Json::Value request;
    request["productcode"] = "FAKE";
    request["funcname"] = "StartAgent";
    request["setupurl"] = c.setupUrl;
    request["agentversion"] = c.agentVersion;
    // The request is written by the JSON writer, which escapes the quotes and backslashes of the
    // rows.
    EXPECT_EQ(Handle(WriteStyledJson(request)), 0);
    // The order is setup URL, version, agent folder, updater word. StartAgent without an "updater"
    // member gets "used".
    EXPECT_EQ(Arguments(), (std::vector<std::string>{c.setupUrl, c.agentVersion, agentDir, "used"})) << c.setupUrl;
  }
  // An ordinary request has no setup URL or version: "used" becomes "unused".
  EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"Print","updater":"used"})"), 0);
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"", "", agentDir, "unused"}));
  EXPECT_EQ(Handle(R"({"productcode":"FAKE","funcname":"StartAgent","setupurl":"u","agentversion":"v","updater":"unused"})"), 0);
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"u", "v", agentDir, "unused"}));

  EXPECT_EQ(std::stoul(ReadFile(Control("uid"))), m_browser.uid());
}

TEST_F(UpdaterTest, CommandLineTooLongIsNotStarted) {
  ASSERT_TRUE(m_browser.started());
  SetExit("0");
  Json::Value request;
  request["productcode"] = "FAKE";
  request["funcname"] = "StartAgent";
  // Long enough, together with the other arguments, to pass the limit for the command line.
  request["setupurl"] = std::string(250, 'u');
  request["agentversion"] = "1";
  EXPECT_EQ(Handle(WriteStyledJson(request)), 4098);
  EXPECT_FALSE(std::filesystem::exists(Control("args")));
}

// When the wait for the updater is given up (the page went away), its exit code is unknown.
TEST_F(UpdaterTest, AbandonedWaitGivesUnknownExitCode) {
  ASSERT_TRUE(m_browser.started());
  SetExit("sleep");
  platform::Event stop;
  // Set before the updater is run, so the wait for it is given up at once.
  stop.Set();
  int exitCode = 0;
  {
    platform::ScopedCancelWatch watch({stop.handle(), -1});
    // True because the program was started, even though nobody waited for its end. The exit code
    // was 0 before, so the -1 below must have been written by the call.
    EXPECT_TRUE(RunUpdater(m_registry.Launcher(), "unused", "", "", m_layout.base() + "/FAKEDIR", exitCode));
  }
  EXPECT_EQ(exitCode, -1);
  // The updater lives on after the wait is given up. It gets up to 500 x 10 ms, five seconds, to
  // leave its process number.
  for (int i = 0; i < 500 && !std::filesystem::exists(Control("pid")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The file can be seen before its content is written, so a short pause comes before the reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int pid = std::stoi(ReadFile(Control("pid")));
  EXPECT_EQ(KillProcessById(pid, "Patchwell.exe"), 1);
}

}  // namespace
