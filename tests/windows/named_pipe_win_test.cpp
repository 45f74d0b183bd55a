// The pipe transports on Windows, where another process (pipe_helper.exe beside this program) takes
// part: a name another process created first is never shared, the client of a user who is not
// allowed is refused with its process id in the log, a one-instance name takes no instance of
// another process, and the pipe's security descriptor lets in the local system account, the
// service's user and the agent's user only. Under Wine every process runs as one user: where a
// second user is needed, a well-known account's SID stands for it, and the service's own user is
// taken out of the allowed ones to show a refusal.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
// windows.h's name for SetEnvironmentVariableA would hide the layer's function of that name.
#undef SetEnvironmentVariable

#include <algorithm>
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
#include "pipes/named_pipe_cm.h"
#include "pipes/named_pipe_ex.h"
#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/scoped_override.h"
#include "platform/ipc/local_pipe.h"
#include "platform/win/user_sid.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGenerousMs = 10000;

std::string Block(std::uint32_t code, const char* source, int line) {
  return testing_support::ErrorBlockText(code, source, line);
}

std::string HelperPath() {
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  return (fs::path(path).parent_path() / "pipe_helper.exe").string();
}

// pipe_helper.exe as a child process whose standard output the test reads line by line; ended
// when the test is done with it.
class Helper {
 public:
  explicit Helper(const std::string& arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&m_output, &writeEnd, &inherit, 0)) return;
    ::SetHandleInformation(m_output, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    std::string commandLine = "\"" + HelperPath() + "\" " + arguments;
    PROCESS_INFORMATION info{};
    if (::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      m_process = info.hProcess;
      m_pid = info.dwProcessId;
      ::CloseHandle(info.hThread);
    }
    ::CloseHandle(writeEnd);
  }
  ~Helper() {
    if (m_process != nullptr) {
      ::TerminateProcess(m_process, 1);
      ::WaitForSingleObject(m_process, INFINITE);
      ::CloseHandle(m_process);
    }
    if (m_output != nullptr) ::CloseHandle(m_output);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool started() const { return m_process != nullptr; }
  DWORD pid() const { return m_pid; }

  // The next line it writes, or none within `timeoutMs` (or when it has ended).
  std::optional<std::string> ReadLine(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (const auto end = m_buffered.find('\n'); end != std::string::npos) {
        std::string line = m_buffered.substr(0, end);
        m_buffered.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      DWORD waiting = 0;
      if (!::PeekNamedPipe(m_output, nullptr, 0, nullptr, &waiting, nullptr)) return std::nullopt;
      if (waiting > 0) {
        char chunk[256];
        DWORD got = 0;
        if (!::ReadFile(m_output, chunk, std::min<DWORD>(waiting, sizeof chunk), &got, nullptr)) return std::nullopt;
        m_buffered.append(chunk, got);
        continue;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  HANDLE m_process = nullptr;
  HANDLE m_output = nullptr;
  DWORD m_pid = 0;
  std::string m_buffered;
};

// The number this process gives a well-known account's SID ("S-1-5-19": local service).
std::uint32_t UserIdOf(const char* sidText) {
  PSID sid = nullptr;
  EXPECT_TRUE(::ConvertStringSidToSidA(sidText, &sid));
  const std::optional<std::uint32_t> id = platform::win::UserIdOfSid(sid);
  ::LocalFree(sid);
  EXPECT_TRUE(id.has_value());
  return id.value_or(0);
}

class NamedPipeWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_base = fs::temp_directory_path() / ("quillon-pipes-win-" + std::to_string(random()));
    m_dumpDir = m_base / "appdata" / "OrvixSolutions" / "Dump";
    fs::create_directories(m_dumpDir);
    std::ofstream(m_dumpDir / "set_log.ini") << "[PQuillon]\nUSE_LOG=ON\n";
    platform::SetEnvironmentVariable("AppData", (m_base / "appdata").string().c_str());
    m_settings.emplace(config::DefaultSettings());
    m_prefix = "w" + std::to_string(random() % 100000) + "_";
  }
  void TearDown() override {
    m_settings.reset();
    std::error_code ignored;
    fs::remove_all(m_base, ignored);
  }

  std::string Name(const std::string& word) const { return m_prefix + word; }
  bool Logged(const std::string& text) const {
    return testing_support::ReadLogFiles(m_dumpDir).find(text) != std::string::npos;
  }

  fs::path m_base;
  fs::path m_dumpDir;
  std::string m_prefix;
  std::optional<config::ScopedSettingsForTesting> m_settings;
};

// A squatter that made the name first, with one instance or many: the service's server end is
// not created and nobody ever talks to the squatter. The system refuses a first instance of a
// name that exists with 5; Wine, which ignores that flag, answers 231 where the squatter's only
// instance leaves no room, and the transport's own look at the instance count gives 5 otherwise.
TEST_F(NamedPipeWinTest, NameThatAnotherProcessMadeFirstIsNeverShared) {
  const struct {
    const char* instances;
    bool oneInstanceEnd;
    std::vector<DWORD> codes;  // the failure codes the system may give
  } cases[] = {
      {"1", true, {ERROR_ACCESS_DENIED, ERROR_PIPE_BUSY}},
      {"255", true, {ERROR_ACCESS_DENIED}},
      {"1", false, {ERROR_ACCESS_DENIED, ERROR_PIPE_BUSY}},
      {"255", false, {ERROR_ACCESS_DENIED}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.instances) + (c.oneInstanceEnd ? " one-instance end" : " shared end"));
    const std::string name = Name("squat" + std::to_string(++round));
    Helper squatter("squat " + name + " " + c.instances);
    ASSERT_TRUE(squatter.started());
    ASSERT_EQ(squatter.ReadLine(kGenerousMs), "ready");
    NamedPipeEx ex;
    NamedPipeCM cm;
    const int created = c.oneInstanceEnd ? ex.Create(name, NamedPipeEx::kServerMode) : cm.Create(name, NamedPipeCM::kServerMode);
    EXPECT_EQ(created, -1);
    EXPECT_FALSE(ex.IsOpen() || cm.IsOpen());
    const char* source = c.oneInstanceEnd ? "namedpipeex" : "namedpipecm";
    const int line = c.oneInstanceEnd ? 97 : 53;
    EXPECT_TRUE(std::any_of(c.codes.begin(), c.codes.end(), [&](DWORD code) { return Logged(Block(code, source, line)); }));
    EXPECT_EQ(squatter.ReadLine(200), std::nullopt);  // no "client"
  }
}

TEST_F(NamedPipeWinTest, OneInstanceNameTakesNoInstanceOfAnotherProcess) {
  NamedPipeEx server;
  ASSERT_EQ(server.Create(Name("mine"), NamedPipeEx::kServerMode), 0);
  Helper second("squat " + Name("mine") + " 1");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.ReadLine(kGenerousMs), "fail " + std::to_string(ERROR_PIPE_BUSY));

  Helper client("open " + Name("mine"));
  ASSERT_TRUE(client.started());
  ASSERT_EQ(client.ReadLine(kGenerousMs), "opened " + std::to_string(client.pid()));
  EXPECT_EQ(server.Connect(), 0u);
  Helper late("open " + Name("mine"));
  EXPECT_EQ(late.ReadLine(kGenerousMs), "fail " + std::to_string(ERROR_PIPE_BUSY));
}

TEST_F(NamedPipeWinTest, ClientOfAUserWhoIsNotAllowedIsRefusedWithItsProcessId) {
  platform::ScopedOverride<bool> ownUserRefused(platform::SetOwnUserAcceptedForTesting, true, false);
  NamedPipeCM server;
  ASSERT_EQ(server.Create(Name("guard"), NamedPipeCM::kServerMode), 0);
  server.SetPeerUid(UserIdOf("S-1-5-19"));
  server.SetConnectTimeoutMs(500);
  Helper stranger("open " + Name("guard"));
  ASSERT_TRUE(stranger.started());
  ASSERT_EQ(stranger.ReadLine(kGenerousMs), "opened " + std::to_string(stranger.pid()));
  EXPECT_EQ(server.Connect(), -1);
  EXPECT_TRUE(Logged("Pipe [" + Name("guard") + "] refused a client of another user: uid " +
                     std::to_string(platform::CurrentUid()) + ", pid " + std::to_string(stranger.pid())));
  // Cut off: its read ends with the pipe.
  const std::optional<std::string> end = stranger.ReadLine(kGenerousMs);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->rfind("end ", 0), 0u) << *end;
}

// The access list of a server end, read through a client end (which may read it): each user's
// SID with what it may do.
std::vector<std::pair<std::string, DWORD>> AccessList(HANDLE pipe) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::vector<std::pair<std::string, DWORD>> entries;
  EXPECT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    char* text = nullptr;
    ::ConvertSidToStringSidA(&allowed->SidStart, &text);
    entries.emplace_back(text != nullptr ? text : "?", allowed->Mask);
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return entries;
}

std::string SidText(std::uint32_t uid) {
  std::vector<unsigned char> sid;
  EXPECT_TRUE(platform::win::SidOfUserId(uid, sid));
  char* text = nullptr;
  ::ConvertSidToStringSidA(sid.data(), &text);
  std::string result = text != nullptr ? text : "?";
  ::LocalFree(text);
  return result;
}

TEST_F(NamedPipeWinTest, SecurityDescriptorLetsInTheSystemTheServiceAndTheAgentsUserOnly) {
  const std::uint32_t agentUser = UserIdOf("S-1-5-20");
  auto server = platform::PipeEnd::OpenServer(platform::ServerPipeDir(), Name("acl"));
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(server->AllowPeer(agentUser), 0u);
  auto client = platform::PipeEnd::OpenClient(platform::ClientPipeDir(), Name("acl"));
  ASSERT_NE(client, nullptr);
  const auto entries = AccessList(reinterpret_cast<HANDLE>(client->ConnectionFd()));

  const std::string own = SidText(platform::CurrentUid());
  std::vector<std::string> expected{"S-1-5-18", "S-1-5-20"};
  if (own != "S-1-5-18") expected.push_back(own);
  ASSERT_EQ(entries.size(), expected.size());
  for (const auto& [sid, mask] : entries) {
    SCOPED_TRACE(sid);
    EXPECT_NE(std::find(expected.begin(), expected.end(), sid), expected.end());
    EXPECT_EQ(mask & (FILE_READ_DATA | FILE_WRITE_DATA), static_cast<DWORD>(FILE_READ_DATA | FILE_WRITE_DATA));
    // Only the system and the service may add instances of the name.
    const bool mayAddInstances = (mask & (FILE_CREATE_PIPE_INSTANCE | GENERIC_ALL)) != 0;
    EXPECT_EQ(mayAddInstances, sid != "S-1-5-20");
  }
}

}  // namespace
