#include "platform/text/codepage.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/base/os_config.h"

namespace platform {
namespace {

struct NamedCodePage {
  const char* name;
  UINT id;
};

// Names the CodePage setting may use that are not "CP" or "WINDOWS-" and a number.
constexpr NamedCodePage kNamedCodePages[] = {
    {"UTF-8", CP_UTF8}, {"UTF8", CP_UTF8}, {"EUC-KR", 949}, {"UHC", 949}, {"SHIFT_JIS", 932},
    {"SJIS", 932},      {"GBK", 936},      {"BIG5", 950},   {"ASCII", 20127}, {"US-ASCII", 20127},
};

std::string Upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The setting's iconv name as a Windows code page ("CP949" -> 949, "WINDOWS-1252" -> 1252); the
// system's ANSI code page when the name is none of these.
UINT CodePageId(const std::string& name) {
  const std::string upper = Upper(name);
  for (const auto& named : kNamedCodePages) {
    if (upper == named.name) return named.id;
  }
  for (const std::string_view prefix : {"CP", "WINDOWS-", "MS", "IBM"}) {
    if (upper.rfind(prefix, 0) != 0) continue;
    UINT id = 0;
    const char* first = upper.data() + prefix.size();
    const char* last = upper.data() + upper.size();
    const auto [end, ec] = std::from_chars(first, last, id);
    if (ec == std::errc() && end == last && first != last) return id;
  }
  return CP_ACP;
}

std::string_view UpToZero(std::string_view text) { return text.substr(0, std::min(text.find('\0'), text.size())); }

bool IsAscii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::wstring ToWide(std::string_view text, UINT codePage) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), n);
  return wide;
}

// A character beyond the basic plane is two UTF-16 units, which a code page without it would
// turn into two default characters: each such pair becomes one U+FFFD, which it lacks too, so one
// character the code page lacks is one '?' (as the conversion gives on every system).
std::wstring OneUnitPerCharacter(std::wstring wide) {
  std::wstring out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const bool pair = wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
                      wide[i + 1] <= 0xDFFF;
    out += pair ? L'\xFFFD' : wide[i];
    if (pair) ++i;
  }
  return out;
}

// Characters the code page lacks become its default character ('?'); UTF-8 takes no default.
std::string FromWide(const std::wstring& text, UINT codePage) {
  if (text.empty()) return {};
  const std::wstring wide = codePage == CP_UTF8 ? text : OneUnitPerCharacter(text);
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(codePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(codePage, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

// ASCII text (nearly every request and reply) is the same in UTF-8 and the ANSI code pages.
std::string Utf8ToCodePage(std::string_view utf8, const std::string& codePage) {
  const std::string_view text = UpToZero(utf8);
  if (IsAscii(text)) return std::string(text);
  return FromWide(ToWide(text, CP_UTF8), CodePageId(codePage));
}

std::string CodePageToUtf8(std::string_view narrow, const std::string& codePage) {
  if (IsAscii(narrow)) return std::string(narrow);
  return FromWide(ToWide(narrow, CodePageId(codePage)), CP_UTF8);
}

std::string Utf8ToCodePage(std::string_view utf8) { return Utf8ToCodePage(utf8, GetOsConfig()->codePage); }

std::string Utf8ToCodePageTaking(std::string&& utf8) {
  if (IsAscii(utf8) && utf8.find('\0') == std::string::npos) return std::move(utf8);
  return Utf8ToCodePage(std::string_view(utf8));
}

std::string CodePageToUtf8Taking(std::string&& narrow) {
  if (IsAscii(narrow)) return std::move(narrow);
  return CodePageToUtf8(std::string_view(narrow));
}
std::string CodePageToUtf8(std::string_view narrow) { return CodePageToUtf8(narrow, GetOsConfig()->codePage); }

}  // namespace platform
