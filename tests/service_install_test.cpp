// Installing and removing the service: the exemption decision, the unit file, and the real
// quillon executable's "i" and "u" commands against a recording stand-in for systemctl (systemd
// cannot run as the service manager on the test machines, which are containers).
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "platform/service/service_manager.h"
#include "service/install.h"
#include "service/loopback_exemption.h"
#include "service/systemd_unit.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunToEnd;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kEdgeInstall[] = "CheckNetIsolation LoopbackExempt -a -n=Microsoft.MicrosoftEdge_8wekyb3d8bbwe";
constexpr char kEdgeRemove[] = "CheckNetIsolation LoopbackExempt -d -n=Microsoft.MicrosoftEdge_8wekyb3d8bbwe";
constexpr char kSpartanInstall[] = "CheckNetIsolation LoopbackExempt -a -n=Microsoft.Windows.Spartan_cw5n1h2txyewy";
constexpr char kSpartanRemove[] = "CheckNetIsolation LoopbackExempt -d -n=Microsoft.Windows.Spartan_cw5n1h2txyewy";

// The border lies between builds 10157 and 10158: 10158 and above get the Edge package, lower ones
// the Spartan package. The case of the product name does not matter, and a dotted build such as
// "10240.16384" counts as 10240.
TEST(LoopbackExemption, OnlyWindows10GetsACommandChosenByItsBuild) {
  struct Case {
    std::string productName;
    const char* build;
    const char* install;  // null: not Windows 10, no command
    const char* remove;
  };
  // In the last two rows 255 blanks and the 10 characters of "Windows 10" make 265, too long for
  // the buffer, while 249 and 10 make 259, which fits.
  const Case cases[] = {
      {"Windows 7 Professional", "7601", nullptr, nullptr},
      {"Windows 8.1 Pro", "9600", nullptr, nullptr},
      {"Windows Server 2016 Datacenter", "14393", nullptr, nullptr},
      {"Windows 10 Pro", "19045", kEdgeInstall, kEdgeRemove},
      {"WINDOWS 10 HOME", "10158", kEdgeInstall, kEdgeRemove},
      {"Windows 10 Pro", "10157", kSpartanInstall, kSpartanRemove},
      {"Windows 10 Pro Insider Preview", "10130", kSpartanInstall, kSpartanRemove},
      {"Windows 10 Pro", "", kSpartanInstall, kSpartanRemove},  // no digits read as build 0
      {"Windows 10 Pro", "10240.16384", kEdgeInstall, kEdgeRemove},
      {"Windows 10 Pro", "99999999999999999999", kEdgeInstall, kEdgeRemove},
      // The value is read into 260 bytes: a name whose "Windows 10" lies past them is not one.
      {std::string(255, ' ') + "Windows 10", "19045", nullptr, nullptr},
      {std::string(249, ' ') + "Windows 10", "19045", kEdgeInstall, kEdgeRemove},
  };
  for (const auto& c : cases) {
    const auto build = Windows10BuildFromVersion(c.productName, c.build);
    // ASSERT, not EXPECT: past this point a build is known to come with non-null commands, so the
    // comparisons below never meet a null pointer.
    ASSERT_EQ(build.has_value(), c.install != nullptr) << c.productName;
    if (!build) continue;
    EXPECT_EQ(LoopbackExemptionCommand(*build, ExemptionAction::kInstall), c.install) << c.build;
    EXPECT_EQ(LoopbackExemptionCommand(*build, ExemptionAction::kRemove), c.remove) << c.build;
  }
  // The value itself matters here, not just the command chosen: text without digits gives 0, and a
  // number too large for 32 bits stops at the maximum instead of wrapping round to a small build.
  EXPECT_EQ(Windows10BuildFromVersion("Windows 10 Pro", "abc"), 0u);
  EXPECT_EQ(Windows10BuildFromVersion("Windows 10 Pro", "99999999999999999999"), 0xFFFFFFFFu);
}

TEST(LoopbackExemption, ThisSystemIsNeverWindows10) {
  // 77 is an arbitrary marker that shows whether the function wrote to its output.
  std::uint32_t build = 77;
  EXPECT_EQ(GetWindows10Build(build), 0);
  EXPECT_EQ(build, 77u) << "the output stays as it was";
}

TEST(ServiceUnit, QuotesTheProgramPathAndCarriesTheServiceSettings) {
  const std::string unit =
      RenderSystemdUnit({"QVLSHSVC", "QVLSHSVC", kServiceDescription, "/opt/OrvixSolutions/Quillon/quillon"});
  // Most entries run from the key to the newline, so a longer value does not match. The last one
  // spans two lines to prove that WantedBy stands directly under [Install].
  for (const char* line : {"Description=Orvix Solutions Client Support Service Professional\n",
                           "Type=notify\n", "ExecStart=\"/opt/OrvixSolutions/Quillon/quillon\"\n",
                           "Environment=QUILLON_SERVICE=1 AppData=/var/lib\n", "Restart=on-failure\n",
                           "[Install]\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
}

// A quote or backslash gains a backslash, and "%" is doubled because systemd expands it as a
// specifier; "$" stays as it is. Relative and empty paths are refused, and so are control
// characters: a newline would end the ExecStart line and let the rest of the path be read as
// directives.
TEST(ServiceUnit, PathsAreWrittenSoTheManagerReadsThemBackExactly) {
  struct Case {
    const char* path;
    const char* execStart;  // null: the entry is refused
  };
  const Case cases[] = {
      {"/opt/Program Files/Quillon/quillon", "ExecStart=\"/opt/Program Files/Quillon/quillon\"\n"},
      {"/opt/a$HOME/100%/quillon", "ExecStart=\"/opt/a$HOME/100%%/quillon\"\n"},
      {"/opt/say \"hi\"\\/quillon", "ExecStart=\"/opt/say \\\"hi\\\"\\\\/quillon\"\n"},
      {"relative/quillon", nullptr},
      {"", nullptr},
      {"/opt/x\n[Service]\nExecStartPre=/bin/evil/quillon", nullptr},
      {"/opt/tab\there/quillon", nullptr},
  };
  for (const auto& c : cases) {
    const std::string unit = RenderSystemdUnit({"QVLSHSVC", "QVLSHSVC", kServiceDescription, c.path});
    if (!c.execStart) {
      // A refusal yields no text at all, not a unit that lacks its ExecStart line.
      EXPECT_EQ(unit, "") << c.path;
      continue;
    }
    EXPECT_NE(unit.find(c.execStart), std::string::npos) << unit;
  }
  // The description goes through the same doubling of "%" as the path.
  EXPECT_NE(RenderSystemdUnit({"QVLSHSVC", "QVLSHSVC", "100% local", "/q"}).find("Description=100%% local\n"),
            std::string::npos);
}

// A test layout <base>/<folder>/Quillon/quillon whose quillon.ini points the service manager at the
// stand-in systemctl and a unit folder of the test.
class InstallCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { Lay("OrvixSolutions"); }

  // May be called again with another folder name, as the test of blanks does: m_exe then names the
  // new copy, while units, state and logs stay shared under m_base.
  void Lay(const std::string& folder) {
    m_base.OpenToAll();  // the case without write access runs as another user
    const fs::path quillonDir = m_base / folder / "Quillon";
    fs::create_directories(quillonDir);
    fs::create_directories(m_base / "units");
    fs::create_directories(m_base / "state");
    fs::permissions(m_base / "state", fs::perms::all);
    fs::create_directories(m_base / "AppData/OrvixSolutions/Dump");
    // Turns on logging in the folder that Logs() reads.
    WriteFile(m_base / "AppData/OrvixSolutions/Dump/set_log.ini", "[PQuillon]\nUSE_LOG=ON\n");
    m_exe = (quillonDir / "quillon").string();
    fs::copy_file(QUILLON_EXECUTABLE, m_exe, fs::copy_options::overwrite_existing);
    const fs::path standIn = m_base / "systemctl";
    fs::copy_file(fs::path(QUILLON_SOURCE_DIR) / "tests/scripts/systemctl_stand_in.sh", standIn,
                  fs::copy_options::overwrite_existing);
    WriteFile(quillonDir / "quillon.ini",
              "[Quillon]\nSystemctl=" + standIn.string() + "\nUnitDir=" + (m_base / "units").string() + "\n");
  }

  // Runs quillon with one command; returns its exit status. Standard error goes to Said().
  int Run(const std::string& command, std::vector<std::string> prefix = {}) {
    // The prefix goes before the program, so a wrapper such as setpriv can start it. It is taken
    // by value, which leaves the caller's vector fit for a second Run.
    prefix.push_back(m_exe);
    prefix.push_back(command);
    return RunToEnd(prefix,
                    {"QUILLON_SERVICE=", "SYSTEMCTL_STAND_IN_STATE=" + (m_base / "state").string(),
                     "SYSTEMCTL_STAND_IN_UNIT_DIR=" + (m_base / "units").string(),
                     "AppData=" + (m_base / "AppData").string()},
                    (m_base / "said.txt").string(), 60000);
  }
  std::string Said() const { return ReadFile(m_base / "said.txt"); }
  // A missing record counts as no calls, which is also the state right after ClearCalls.
  std::string Calls() const { return fs::exists(m_base / "state/calls") ? ReadFile(m_base / "state/calls") : ""; }
  fs::path Unit() const { return m_base / "units/QVLSHSVC.service"; }
  // The link that enabling creates for WantedBy=multi-user.target.
  fs::path Enabled() const { return m_base / "units/multi-user.target.wants/QVLSHSVC.service"; }
  // Files are joined in directory order, which is unspecified, so search the result for single
  // entries and do not rely on their order across files.
  std::string Logs() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(m_base / "AppData/OrvixSolutions/Dump")) {
      if (e.path().extension() == ".log") all += ReadFile(e.path());
    }
    return all;
  }
  void ClearCalls() { fs::remove(m_base / "state/calls"); }

  TempDir m_base;
  std::string m_exe;
};

TEST_F(InstallCommandTest, InstallTwiceThenRemoveTwice) {
  ASSERT_EQ(Run("i"), 0) << Said();
  EXPECT_EQ(Said(), "");
  const std::string unit = ReadFile(Unit());
  EXPECT_NE(unit.find("ExecStart=\"" + m_exe + "\"\n"), std::string::npos) << unit;
  EXPECT_EQ(fs::status(Unit()).permissions(), fs::perms(0644));
  EXPECT_TRUE(fs::is_symlink(Enabled())) << "enabled for the next boot";
  // Both calls are matched as one string, so the reload must come directly before the enable.
  EXPECT_NE(Calls().find("daemon-reload\nenable QVLSHSVC.service\n"), std::string::npos) << Calls();
  EXPECT_EQ(Calls().find("start"), std::string::npos) << "installation does not start the service";
  EXPECT_NE(Logs().find("Check FILE : serviceinstall.cpp, LINE : "), std::string::npos) << Logs();

  ClearCalls();
  // An exit status keeps only the low 8 bits: 1073 - 1024 = 49. The full code is therefore checked
  // in the message on standard error.
  EXPECT_EQ(Run("install"), 1073 & 0xFF);
  EXPECT_NE(Said().find("exit code 1073 (0x431): The specified service already exists."), std::string::npos)
      << Said();
  EXPECT_NE(Logs().find("CreateService Error : 1073"), std::string::npos);
  EXPECT_EQ(ReadFile(Unit()), unit) << "the installed unit is left as it was";
  EXPECT_EQ(Calls().find("enable"), std::string::npos) << Calls();

  ClearCalls();
  ASSERT_EQ(Run("u"), 0) << Said();
  EXPECT_FALSE(fs::exists(Unit()));
  // is_symlink looks at the link itself. With the unit gone, exists() would follow a leftover link
  // to nothing and report false, hiding it.
  EXPECT_FALSE(fs::is_symlink(Enabled()));
  EXPECT_NE(Calls().find("disable QVLSHSVC.service\n"), std::string::npos) << Calls();
  EXPECT_EQ(Calls().find("stop"), std::string::npos) << "a stopped service is not sent a stop";
  EXPECT_NE(Calls().find("daemon-reload\n"), std::string::npos);

  ClearCalls();
  // 1060 - 1024 = 36 is what the parent sees.
  EXPECT_EQ(Run("uninstall"), 1060 & 0xFF);
  EXPECT_NE(Said().find("exit code 1060 (0x424)"), std::string::npos) << Said();
  EXPECT_EQ(Calls().find("disable"), std::string::npos) << Calls();
}

TEST_F(InstallCommandTest, RemovingARunningServiceStopsItWithoutWaiting) {
  ASSERT_EQ(Run("i"), 0) << Said();
  // With the service started, removal has to send the stop that the previous test shows being left
  // out.
  ASSERT_EQ(Run("s"), 0) << Said();
  ClearCalls();
  ASSERT_EQ(Run("u"), 0) << Said();
  // One string again: the stop comes directly before the disable, and --no-block makes systemctl
  // return once the stop is queued.
  EXPECT_NE(Calls().find("stop --no-block QVLSHSVC.service\ndisable QVLSHSVC.service\n"), std::string::npos)
      << Calls();
  EXPECT_FALSE(fs::exists(Unit()));
}

TEST_F(InstallCommandTest, ANameTheManagerAlreadyKnowsIsNotTakenOver) {
  // A unit of the same name elsewhere (a vendor folder) that the manager has loaded.
  fs::create_directories(m_base / "state/loaded");
  WriteFile(m_base / "state/loaded/QVLSHSVC.service", "");
  EXPECT_EQ(Run("i"), 1073 & 0xFF);
  // The unit folder held no such file, so looking only there would have let the installation go
  // ahead.
  EXPECT_FALSE(fs::exists(Unit()));
}

TEST_F(InstallCommandTest, WithoutAServiceManagerBothCommandsGive6) {
  WriteFile(m_base / "state/down", "");
  EXPECT_EQ(Run("i"), 6);
  EXPECT_NE(Said().find("exit code 6 (0x6)"), std::string::npos) << Said();
  EXPECT_NE(Logs().find("OpenSCManager Error : 6"), std::string::npos) << Logs();
  EXPECT_FALSE(fs::exists(Unit()));
  // Nothing is installed, yet the result is 6 and not 1060: failing to reach the manager takes
  // precedence over the missing service.
  EXPECT_EQ(Run("u"), 6);

  fs::remove(m_base / "systemctl");  // no systemctl at all
  EXPECT_EQ(Run("i"), 6);
  EXPECT_EQ(Run("u"), 6);
}

TEST_F(InstallCommandTest, AFailedEnableLeavesNoUnitBehind) {
  WriteFile(m_base / "state/fail-enable", "");
  // 1066 - 1024 = 42. The enable fails when the unit is already written, so the command has to
  // take it back.
  EXPECT_EQ(Run("i"), 1066 & 0xFF);
  EXPECT_NE(Logs().find("CreateService Error : 1066"), std::string::npos) << Logs();
  EXPECT_FALSE(fs::exists(Unit()));
  // A fresh iterator equals the end iterator only for an empty folder, so this catches leftovers
  // of any name.
  EXPECT_EQ(fs::directory_iterator(m_base / "units"), fs::directory_iterator()) << "no temporary file left";
  fs::remove(m_base / "state/fail-enable");
  // A unit left behind would have made this run fail with 1073.
  EXPECT_EQ(Run("i"), 0) << "the next installation is not blocked";
}

TEST_F(InstallCommandTest, AUnitFolderWithoutWriteAccessGives5) {
  // Root passes every mode check, so the commands run as nobody (uid 65534), for whom the unit
  // folder (root's, mode 0755) is not writable.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  // The group and the supplementary groups are changed too, so that no group of root's still
  // grants access.
  const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  EXPECT_EQ(Run("i", asNobody), 5) << Said();
  EXPECT_NE(Said().find("exit code 5 (0x5): Access is denied."), std::string::npos) << Said();
  EXPECT_FALSE(fs::exists(Unit()));

  ASSERT_EQ(Run("i"), 0) << Said();
  // Deleting a file needs write access to its folder, so the same folder mode that blocked the
  // installation blocks the removal.
  EXPECT_EQ(Run("u", asNobody), 5) << Said();
  EXPECT_TRUE(fs::exists(Unit())) << "the installed service is left alone";
}

TEST_F(InstallCommandTest, AnExecutablePathWithBlanksIsRegisteredQuoted) {
  Lay("Orvix Solutions $HOME 100%");
  ASSERT_EQ(Run("i"), 0) << Said();
  const std::string unit = ReadFile(Unit());
  // The expected text doubles the "%" of the folder name but keeps its blanks and "$".
  EXPECT_NE(unit.find("ExecStart=\"" + (m_base / "Orvix Solutions $HOME 100%%/Quillon/quillon").string() + "\"\n"),
            std::string::npos)
      << unit;

  // The manager's own checker reads the unit and finds the program at that path.
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // The unit is given by its full path, so it need not be installed in the system's own folders.
  const int rc = RunToEnd({"/usr/bin/systemd-analyze", "verify", Unit().string()}, {},
                          (m_base / "verify.txt").string(), 60000);
  EXPECT_EQ(rc, 0) << ReadFile(m_base / "verify.txt");
}

}  // namespace
