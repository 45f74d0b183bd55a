// The loopback exemption that lets the Edge app of Windows 10 (an app container) reach the local
// ports: which system it applies to and which CheckNetIsolation command sets or removes it. Pure
// decisions on the version key's values, so that they are tested on every system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class ExemptionAction { kInstall, kRemove };

// GetWindows10Build's decision: the build number when the product name (as read into 260 bytes)
// contains "windows 10" in any case, else nothing. The build text counts by its leading decimal
// digits; none give 0, and a number past 32 bits is taken as the largest one.
std::optional<std::uint32_t> Windows10BuildFromVersion(std::string_view productName, std::string_view buildText);

// The exemption command for a Windows 10 build: the Edge package from build 10158 on, the Spartan
// package before it.
std::string LoopbackExemptionCommand(std::uint32_t build, ExemptionAction action);
