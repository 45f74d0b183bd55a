// Text between UTF-8 (pages, WebSocket) and the narrow "ANSI" code page that the service, its
// agents and its log speak (the CodePage setting, CP949 by default). Characters the code page
// lacks become '?', as the Windows conversion's default character.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 -> code page. The input ends at its first zero byte. Invalid UTF-8 sequences become '?'.
std::string Utf8ToCodePage(std::string_view utf8);

// Code page -> UTF-8. Bytes that are not valid in the code page become U+FFFD.
std::string CodePageToUtf8(std::string_view narrow);

// The same, taking the text: one the conversion would leave as it is (ASCII with no zero byte, in a
// code page that keeps ASCII) is handed back without a copy.
std::string Utf8ToCodePageTaking(std::string&& utf8);
std::string CodePageToUtf8Taking(std::string&& narrow);

// The same with an explicit code page (an iconv name such as "CP949").
std::string Utf8ToCodePage(std::string_view utf8, const std::string& codePage);
std::string CodePageToUtf8(std::string_view narrow, const std::string& codePage);

}  // namespace platform

// The program's own texts are written as UTF-8 in the sources and converted to the code page
// once, on first use: ANSI_TEXT(u8"...") yields a const std::string& in the code page.
#define ANSI_TEXT(literal)                                                                   \
  ([]() -> const std::string& {                                                             \
    static const std::string converted = ::platform::Utf8ToCodePage(                        \
        std::string_view(reinterpret_cast<const char*>(literal)));                          \
    return converted;                                                                       \
  }())
