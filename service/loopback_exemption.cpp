/*
 * Decides from two version texts whether the system counts as Windows 10, and composes the
 * CheckNetIsolation command for its build; nothing is read or run here.
 */
#include "service/loopback_exemption.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

constexpr std::size_t kProductNameBuffer = 260;  // the value is read into 260 bytes, with its zero
constexpr std::uint32_t kFirstEdgeBuild = 10158;

std::uint32_t LeadingDecimal(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    // Capping after each digit keeps the 64-bit product from overflowing, as it never exceeds
    // 4294967295 * 10 + 9. "10240.1" gives 10240.
    value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'),
                                    std::numeric_limits<std::uint32_t>::max());
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> Windows10BuildFromVersion(std::string_view productName, std::string_view buildText) {
  // One of the 260 bytes is the closing zero, so only the first 259 of the name are searched.
  std::string lower(productName.substr(0, kProductNameBuffer - 1));
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("windows 10") == std::string::npos) return std::nullopt;
  return LeadingDecimal(buildText);
}

std::string LoopbackExemptionCommand(std::uint32_t build, ExemptionAction action) {
  const char* flag = action == ExemptionAction::kInstall ? "-a" : "-d";
  const char* package = build >= kFirstEdgeBuild ? "Microsoft.MicrosoftEdge_8wekyb3d8bbwe"
                                                 : "Microsoft.Windows.Spartan_cw5n1h2txyewy";
  return std::string("CheckNetIsolation LoopbackExempt ") + flag + " -n=" + package;
}
