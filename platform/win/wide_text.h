// Inside the Windows backend only: UTF-8 and UTF-16 for the few texts the backend takes from or
// gives to the system's wide interfaces (environment blocks), where the ANSI code page would lose
// characters.
#pragma once

#include <string>
#include <string_view>

namespace platform::win {

// Invalid sequences become U+FFFD in either direction.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace platform::win
