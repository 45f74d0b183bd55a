// JSON text of the request protocol: parsing as jsoncpp's Reader does (comments kept) and rendering
// in the layouts of jsoncpp's StyledWriter and of its compact StreamWriter. String bytes of 0x80
// and above are copied as they are: the service's texts are in the ANSI code page (CP949 by
// default), not UTF-8, and StyledWriter would turn them into \u escapes of misread UTF-8.
#pragma once

#include <json/json.h>

#include <charconv>
#include <concepts>
#include <cstddef>

#include <string>
#include <string_view>

// The room a text's buffer needs beyond its end for the parser to read the text where it stands;
// a text without it is copied into a padded buffer first. Buffers made to be read as JSON (a page's
// message, a deciphered pipe message) keep this room.
inline constexpr std::size_t kJsonTextPadding = 64;

// Parses `text` into `value` as a Json::Reader does (default features, comments collected): the
// same result, the same value, node types included. Strict JSON texts without fractions or
// exponents are read with simdjson, everything else with the Reader itself. Returns false when the
// text is not JSON. Like the Reader, it may leave a partly read value in `value` on failure; it
// never throws (jsoncpp's nesting-limit error counts as a failure). Any thread may call it.
bool ParseJsonText(const std::string& text, Json::Value& value);

// The text Json::StyledWriter would write for `value` (three-space indents, members in byte order
// of their keys, short arrays on one line, comments, a final line feed), except that string bytes
// of 0x80 and above are written unescaped. Quote, backslash and control characters are escaped.
std::string WriteStyledJson(const Json::Value& value);

// Appends `text` as a JSON string in the writers' escaping: quote, backslash and control
// characters escaped, every other byte (0x80 and above included) as it is.
void AppendJsonQuoted(std::string& out, std::string_view text);

// Appends a whole number's decimal text as JSON writes it: its digits without leading zeros,
// after a minus sign when it is negative.
template <std::integral Number>
void AppendDecimal(std::string& out, Number number) {
  char digits[24];  // the 20 digits of the largest 64-bit number, or a sign and 19
  static_assert(sizeof(Number) <= 8);
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

// The text Json::StreamWriter writes for `value` with no indentation and emitUTF8 (no blanks,
// members in byte order of their keys, string bytes of 0x80 and above unescaped), for a value
// without comments. Comments are kept, with line feeds around them where the reading needs
// them (that writer runs a "//" comment into the next token, and puts a comment before a member
// on the line of the member before): the text reads back to the same value, comments and their
// places included. For agents' answers, which the service reads and renders again.
std::string WriteCompactJson(const Json::Value& value);

// Reads member `key` of `value` as text. Returns 0 and sets `out` when the text is not empty;
// 8204 and leaves `out` as it was when the member is absent, null, empty, an array or an object
// (or `value` is no object).
int GetStringMember(const Json::Value& value, std::string_view key, std::string& out);
