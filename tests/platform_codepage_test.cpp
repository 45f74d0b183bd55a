#include <gtest/gtest.h>

#include <string>

#include "platform/text/codepage.h"

namespace {

using namespace std::string_literals;

// ASCII text takes a short way through the conversions; it must give what iconv gives, and only
// for code pages that keep ASCII as it is.
TEST(CodePage, ConversionsOfAsciiAndOtherText) {
  struct Case {
    const char* name;
    std::string codePage;
    std::string utf8;
    std::string narrow;  // Utf8ToCodePage(utf8); CodePageToUtf8 of it gives utf8 back
  };
  const Case cases[] = {
      {"ascii", "CP949", R"({"funcname":"Echo","data":"abc"})", R"({"funcname":"Echo","data":"abc"})"},
      {"empty", "CP949", "", ""},
      {"korean", "CP949", "a\xED\x95\x9C" "b", "a\xC7\xD1" "b"},  // U+D55C is C7 D1 in CP949
      {"latin", "CP1252", "caf\xC3\xA9", "caf\xE9"},
      {"ascii in UTF-16", "UTF-16LE", "ab", "a\0b\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::Utf8ToCodePage(c.utf8, c.codePage), c.narrow);
    EXPECT_EQ(platform::CodePageToUtf8(c.narrow, c.codePage), c.utf8);
  }
}

TEST(CodePage, Utf8InputEndsAtItsFirstZeroByte) {
  EXPECT_EQ(platform::Utf8ToCodePage("abc\0def"s, "CP949"), "abc");
  EXPECT_EQ(platform::Utf8ToCodePage("\xED\x95\x9C\0def"s, "CP949"), "\xC7\xD1");
  // The other way keeps zero bytes, as iconv does.
  EXPECT_EQ(platform::CodePageToUtf8("ab\0c"s, "CP949"), "ab\0c"s);
}

// Only the span from the first byte outside ASCII to the byte after the last one goes through
// iconv; the result must be that of converting the whole text, also where a double-byte
// character's second byte is an ASCII letter (U+AC02 is 81 41 in CP949) or a broken character
// sits at either end of the span.
TEST(CodePage, TextAroundOtherCharactersIsKept) {
  struct Case {
    const char* name;
    std::string narrow;
    std::string utf8;
  };
  const Case cases[] = {
      {"one character inside", "{ \"errmsg\" : \"\xC7\xD1\" }", "{ \"errmsg\" : \"\xED\x95\x9C\" }"},
      {"second byte is a letter", "x\x81\x41y", "x\xEA\xB0\x82y"},
      {"second byte is a letter, at the end", "xy\x81\x41", "xy\xEA\xB0\x82"},
      {"two runs", "a\xC7\xD1 b \x81\x41" "c", "a\xED\x95\x9C b \xEA\xB0\x82" "c"},
      {"first byte with no valid second", "a\x81 z", "a\xEF\xBF\xBD z"},
      {"first byte at the very end", "ab\xC7", "ab\xEF\xBF\xBD"},
  };
  // Twice over: the second round finds the spans the conversion remembers.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(platform::CodePageToUtf8(c.narrow, "CP949"), c.utf8);
    }
  }
  EXPECT_EQ(platform::Utf8ToCodePage("{ \"a\" : \"\xED\x95\x9C\xEA\xB0\x82 ok\" }", "CP949"),
            "{ \"a\" : \"\xC7\xD1\x81\x41 ok\" }");
}

TEST(CodePage, BrokenTextIsReplaced) {
  EXPECT_EQ(platform::Utf8ToCodePage("a\xFF" "b", "CP949"), "a?b");
  EXPECT_EQ(platform::CodePageToUtf8("a\xFF" "b", "CP949"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
