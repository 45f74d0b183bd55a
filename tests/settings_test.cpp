// Reading quillon.ini's limits: counts with suffixes, and text that must keep the default.
#include <gtest/gtest.h>

#include <fstream>

#include "config/settings.h"
#include "support/temp_dir.h"

namespace {

struct CountCase {
  const char* text;
  std::optional<std::uint64_t> expected;
};

TEST(SettingsTest, ParseCountTable) {
  const CountCase cases[] = {
      {"4096", 4096},        {"128M", 128ull << 20}, {"128m", 128ull << 20}, {"1G", 1ull << 30},
      {"64k", 64ull << 10},  {"7 ", 7},              {"", std::nullopt},     {"M", std::nullopt},
      {"0", std::nullopt},   {"-1", std::nullopt},   {"12x", std::nullopt},  {"1.5M", std::nullopt},
      {"18446744073709551615", UINT64_MAX},           {"18446744073709551616", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::ParseCount(c.text), c.expected) << '"' << c.text << '"';
}

TEST(SettingsTest, LimitsFromFileAndDefaultsForBadValues) {
  testing_support::TempDir dir;
  const std::string path = dir.str() + "/quillon.ini";
  std::ofstream(path) << "[Quillon]\nMaxMessageBytes=24M\nUserMessageBudget=junk\n"
                         "MaxConnectionsPerUser=8\nMaxAgentProgramsPerConnection=0\n"
                         "MaxAgentProgramsPerUser=99999999999999999999\n";
  const config::Settings defaults = config::DefaultSettings();
  const config::Settings s = config::LoadSettingsFile(path);
  EXPECT_EQ(s.maxMessageBytes, 24ull << 20);
  EXPECT_EQ(s.userMessageBudget, defaults.userMessageBudget);
  EXPECT_EQ(s.maxConnectionsPerUser, 8u);
  EXPECT_EQ(s.maxConnections, defaults.maxConnections);
  EXPECT_EQ(s.maxAgentProgramsPerConnection, defaults.maxAgentProgramsPerConnection);
  EXPECT_EQ(s.maxAgentProgramsPerUser, defaults.maxAgentProgramsPerUser);
}

}  // namespace
