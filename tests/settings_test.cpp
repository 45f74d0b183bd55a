// Reading quillon.ini's limits: counts with suffixes, and text that must keep the default; the
// page origins that the built-in defaults and the shipped file allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "config/settings.h"
#include "support/temp_dir.h"

namespace {

// An expected value of nullopt means the text must be refused outright, not read as zero.
struct CountCase {
  const char* text;
  std::optional<std::uint64_t> expected;
};

TEST(SettingsTest, ParseCountTable) {
  // The last rows test the 64-bit edge: 18446744073709551615 is 2^64 - 1 and fits, the next number
  // does not. 17179869184G has digits that fit, but 2^34 * 2^30 is 2^64, so the overflow appears
  // only once the suffix is applied.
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
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load. Besides a good 24M and 8, it holds junk, a zero and a 20-digit number too big for 64
  // bits; MaxConnections is left out altogether.
  std::ofstream(path) << "[Quillon]\nMaxMessageBytes=24M\nUserMessageBudget=junk\n"
                         "MaxConnectionsPerUser=8\nMaxAgentProgramsPerConnection=0\n"
                         "MaxAgentProgramsPerUser=99999999999999999999\n";
  // Bad and absent keys are compared with these, so the test holds when a default changes.
  const config::Settings defaults = config::DefaultSettings();
  const config::Settings s = config::LoadSettingsFile(path);
  EXPECT_EQ(s.maxMessageBytes, 24ull << 20);
  EXPECT_EQ(s.userMessageBudget, defaults.userMessageBudget);
  EXPECT_EQ(s.maxConnectionsPerUser, 8u);
  EXPECT_EQ(s.maxConnections, defaults.maxConnections);
  EXPECT_EQ(s.maxAgentProgramsPerConnection, defaults.maxAgentProgramsPerConnection);
  EXPECT_EQ(s.maxAgentProgramsPerUser, defaults.maxAgentProgramsPerUser);
}

// A loopback host: any local user can serve a page there, for every user's browser.
bool IsLoopbackOrigin(const std::string& origin) {
  const auto scheme = origin.find("://");
  const std::string rest = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
  // A bracketed IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:80" gives
  // "[::1]". Other hosts end at the first colon or slash. Without a closing bracket, npos + 1
  // wraps to 0 and the host is empty, hence not loopback.
  const std::string host = rest.rfind('[', 0) == 0 ? rest.substr(0, rest.find(']') + 1)
                                                   : rest.substr(0, rest.find_first_of(":/"));
  std::string lower(host.size(), '\0');
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(host.begin(), host.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The name must match whole, so localhost.example is not loopback, while the 127. prefix also
  // takes in 127.5.5.5.
  return lower == "localhost" || lower.rfind("127.", 0) == 0 || lower == "[::1]";
}

TEST(SettingsTest, LoopbackOriginsAreRecognised) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true}, {"https://LocalHost:8443", true}, {"http://[::1]:80", true},
      {"http://127.5.5.5", true},      {"https://bank.example", false},  {"https://localhost.example", false},
  };
  for (const auto& [origin, loopback] : cases) EXPECT_EQ(IsLoopbackOrigin(origin), loopback) << origin;
}

TEST(SettingsTest, NoLoopbackOriginIsAllowedByDefault) {
  // An empty origin list passes too, since none_of is true for an empty range.
  const auto noLoopback = [](const config::Settings& s) {
    return std::none_of(s.allowedOrigins.begin(), s.allowedOrigins.end(), IsLoopbackOrigin);
  };
  EXPECT_TRUE(noLoopback(config::DefaultSettings()));
#ifndef _WIN32
  // The quillon.ini that the Debian package ships.
  const std::filesystem::path shipped = std::filesystem::path(QUILLON_BINARY_DIR) / "packaging/quillon.ini";
  ASSERT_TRUE(std::filesystem::exists(shipped));
  EXPECT_TRUE(noLoopback(config::LoadSettingsFile(shipped.string())));
#endif

  testing_support::TempDir dir;
  const std::string path = dir.str() + "/quillon.ini";
  std::ofstream(path) << "[Quillon]\nAllowedOrigins=\n";
  EXPECT_TRUE(config::LoadSettingsFile(path).allowedOrigins.empty()) << "an empty value allows none";
  // Opening the stream again truncates the file, so the empty AllowedOrigins line is gone. The
  // space after the comma must not end up in the second origin.
  std::ofstream(path) << "[Quillon]\nAllowedOrigins=https://bank.example, https://office.example\n";
  EXPECT_EQ(config::LoadSettingsFile(path).allowedOrigins,
            (std::vector<std::string>{"https://bank.example", "https://office.example"}));
}

}  // namespace
