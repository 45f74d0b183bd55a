/*
 * Checks the text the logging formatter builds for a range of conversions, and the length limit of
 * FormatPath. The conversion cases are finished strings: they are made while the table is built,
 * and one loop then compares them. FormatPath is checked by its return value and by what it leaves
 * in the output string.
 */
#include <gtest/gtest.h>

#include <cstdarg>

#include "log/log.h"

namespace {

// Formats without the compiler's printf check, for formats that printf and wvsprintf read apart.
std::string Unchecked(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = logging::FormatV(format, args);
  va_end(args);
  return s;
}

struct FormatCase {
  const char* name;
  std::string actual;
  std::string expected;
};

TEST(LogFormat, WvsprintfConversions) {
  // In the "short" case 65535 is 0xFFFF: %hd keeps the low 16 bits and reads them as signed, which
  // gives -1.
  const FormatCase cases[] = {
      {"decimal", logging::Format("%d", -42), "-42"},
      {"width and zeros", logging::Format("%04d-%02d", 2026, 7), "2026-07"},
      {"zero pad keeps sign first", logging::Format("%05d", -42), "-0042"},
      {"unsigned", logging::Format("%u", 4294967295u), "4294967295"},
      {"hex", logging::Format("0x%02X %x", 0x1005u, 255u), "0x1005 ff"},
      {"alternate hex", logging::Format("%#x", 26u), "0x1a"},
      {"long", logging::Format("%ld %lu", -5L, 7UL), "-5 7"},
      {"long long", logging::Format("%lld", -9000000000LL), "-9000000000"},
      {"string", logging::Format("[%s]", "abc"), "[abc]"},
      {"null string", Unchecked("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"string precision", logging::Format("%.2s", "abcdef"), "ab"},
      {"left justify", logging::Format("[%-5s]", "ab"), "[ab   ]"},
      {"right justify", logging::Format("[%5s]", "ab"), "[   ab]"},
      {"char", logging::Format("%c%c", 'o', 'k'), "ok"},
      {"percent", logging::Format("100%%"), "100%"},
      {"milliseconds", logging::Format("%03d", 7), "007"},
      {"short", Unchecked("%hd", 65535), "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(LogFormat, FloatingPointIsNotAConversion) {
  // wvsprintf has no floating point: the letter is printed and no argument is taken.
  EXPECT_EQ(Unchecked("%f|%d", 5), "f|5");
}

TEST(FormatPath, FitsIn260Bytes) {
  std::string out = "old";
  EXPECT_EQ(FormatPath(out, "%s%s/%s", "/opt/orvix/", "VELLUMO", "Vellumo.exe"), 30);
  EXPECT_EQ(out, "/opt/orvix/VELLUMO/Vellumo.exe");

  // 259 characters and the closing zero fill the 260 bytes exactly, so this is the longest text
  // that comes out whole.
  const std::string fits(259, 'a');
  EXPECT_EQ(FormatPath(out, "%s", fits.c_str()), 259);
  EXPECT_EQ(out, fits);

  // One character more returns -1 and empties `out`, which still held the 259 characters of the
  // call before.
  const std::string tooLong(260, 'a');
  EXPECT_EQ(FormatPath(out, "%s", tooLong.c_str()), -1);
  EXPECT_TRUE(out.empty());
}

}  // namespace
