// ParseJsonText and JsonRequest against jsoncpp's Reader: whichever way a text is read (the fast
// reading or the Reader), the result, the value left behind (also after a failure) and every
// node's type must be the Reader's, and every member a request reads as text must be the one
// GetStringMember reads from the Reader's tree.
#include <gtest/gtest.h>

#include <json/json.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "protocol/json_text.h"
#include "support/json_reference.h"

namespace {

// The starting values: a fresh one, and one with members and a comment, which the Reader keeps
// in part (the root's comment stays, its payload is replaced) and which a failed reading leaves
// partly filled.
std::vector<Json::Value> StartingValues() {
  Json::Value filled(Json::objectValue);
  filled["systemcode"] = "before";
  filled["n"] = 7;
  filled.setComment(std::string("// kept"), Json::commentBefore);
  return {Json::Value(), filled};
}

void ExpectReaderResult(const std::string& text) {
  EXPECT_EQ(json_reference::RequestDifference(text), "") << text;
  for (const Json::Value& start : StartingValues()) {
    Json::Value fast = start;
    Json::Value reference = start;
    const bool fastOk = ParseJsonText(text, fast);
    const bool referenceOk = json_reference::ReaderParse(text, reference);
    EXPECT_EQ(fastOk, referenceOk) << text;
    EXPECT_EQ(json_reference::Difference(fast, reference), "") << text;
  }
}

std::string Nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// One text per rule of the Reader that the fast reading must match or leave to the Reader.
TEST(ParseJsonText, GivesTheReadersValueForEveryRule) {
  const std::vector<std::string> texts = {
      // Integers: up to INT_MAX an int, larger positive ones a uint, negative ones an int; past
      // 64 bits a double; "-0" an int 0; forms strict JSON refuses.
      "0", "-0", "7", "-7", "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295",
      "4294967296", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "-18446744073709551616",
      "123456789012345678901234567890", "00", "01", "-01", "+1", "-", "1.", ".5",
      // Other numbers (the Reader's own rounding) and numbers in structures.
      "1.0", "-0.0", "1e3", "1E+3", "2.5e-7", "1e400", "-1e400", "0.1", "3.141592653589793238462643",
      R"({"a":[0,-0,2147483648,-2147483649,18446744073709551615,1.5],"b":{"c":-1}})",
      // Objects: a repeated key keeps its last value; keys with escapes and a zero byte.
      R"({"a":1,"a":"two"})", R"({"a":{"x":1},"a":{"y":2}})", R"({"a":[1,2],"b":0,"a":null})",
      R"({"":1,"":2})", R"({"k\u0000z":1,"k":2})", R"({"\n\t\"\\":true})", R"({"é한":"값"})",
      R"({"a":1,})", R"({"":1,})", R"({,})", R"({"a" 1})", R"({"a":})", R"({1:2})", "{'a':1}",
      // Members read as text: every kind of value, repeated members, empty ones.
      R"({"k":1.5,"n":-0,"t":true,"f":false,"z":null,"e":"","a":[1],"o":{},"u":18446744073709551615})",
      R"({"k":"x","k":""})", R"({"k":"","k":"x"})", R"({"k":"x","k":null})", R"({"k":1e2,"k":"y"})",
      "{\"a\xc7\":\"\xc7\xd1\",\"k\":\"\xc7\",\"k\xc7\":1}", "{\"k\":2.5,\"s\":\"\xb1\xdb\"}",
      // Arrays and scalars at the root.
      "[]", "{}", "[[]]", "[{}]", R"([1,"two",null,true,false,[3],{"k":"v"}])", "[1,]", "[,1]", "[1 2]",
      "true", "false", "null", "tru", "nul", "nulll", R"("root string")",
      // Strings: every escape, \u forms, surrogate pairs and their broken forms.
      R"({"s":"q\" b\\ s\/ \b\f\n\r\t"})", R"({"s":"\u0041\u00e9\u00E9\u4e2d\uFFFF\u0000"})",
      R"({"s":"\uD83D\uDE00"})", R"({"s":"\ud83d\ude00"})", R"({"s":"\uD800"})", R"({"s":"\uDC00"})",
      R"({"s":"\uD800\u0041"})", R"({"s":"\uD800\uD800"})", R"({"s":"\uDBFF\uDFFF"})", R"({"s":"\uD800x"})",
      R"({"s":"\\uD800"})", R"({"s":"\u12"})", R"({"s":"\u12G4"})", R"({"s":"\x41"})", R"({"s":"\a"})",
      R"({"s":"unterminated})", R"({"s":"\)",
      // Bytes in strings: raw control bytes, DEL, UTF-8, CP949, broken and overlong UTF-8.
      std::string("{\"s\":\"tab\there\"}"), std::string("{\"s\":\"nl\nhere\"}"),
      std::string("{\"s\":\"\x01\x1f\"}"), std::string("{\"s\":\"del\x7f\"}"),
      "{\"s\":\"\xed\x95\x9c\xea\xb8\x80 UTF-8\"}", "{\"s\":\"\xc7\xd1\xb1\xdb CP949\"}",
      "{\"\xc7\xd1\":\"key in CP949\"}", "{\"s\":\"\x80\xff\"}", "{\"s\":\"\xc0\xaf overlong\"}",
      "{\"s\":\"\xed\xa0\x80 encoded surrogate\"}", "{\"s\":\"\xf4\x90\x80\x80 past U+10FFFF\"}",
      "{\"s\":\"\xe2\x82 cut\"}",
      // Code page texts (read widened): bytes of every range in keys and values, beside escapes,
      // in repeated keys, outside strings, and with \u escapes (the Reader's then).
      "{\"\xc7\xd1\xb1\xdb\":\"\xbe\xc8\xb3\xe7 \\\"q\\\" \\n\x80\xbf\xc0\xc2\xc3\xff\",\"n\":[1,-2,4294967296]}",
      "{\"a\":\"\xc7\xd1\",\"a\":\"\xb1\xdb\",\"\xc7\":{\"\xc7\":\"\xc7\"}}", "[\"\xc3\",\"\xc3\xa9\",\"\xc2\"]",
      "{\"s\":\"\xed\x95\x9c \xc7\xd1\"}", "{\"s\":\"\xc7\xd1\\u0041\"}", "{\"s\":\"\xc7\xd1\\u00e9\"}",
      "{\"s\":\"\xc7\xd1\"} \xc7", "{\"s\":\xc7\xd1}", "\xc7\xd1", "{\"s\":\"\xc7\xd1\", \"d\":1.5}",
      "{\"s\":\"\xc7\xd1\" // note\n}", "{\"s\":\"\xc7\xd1\x01\"}", "\xef\xbb\xbf{\"s\":\"\xc7\xd1\"}",
      Nested(65, "[", "\"\xc7\xd1\"", "]"), Nested(64, "[", "\"\xc7\xd1\"", "]"),
      // Around the root: blanks, trailing text, comments, a byte order mark, zero bytes.
      " \t\r\n{\"a\":1} \t\r\n", "{\"a\":1} trailing", "{\"a\":1}{\"b\":2}", "{\"a\":1}]",
      "// before\n{\"a\":1}", "{\"a\":1} // after", "{\"a\":/* in */1}", "/* only */", "{\"a\":1 /* open",
      "\xef\xbb\xbf{\"a\":1}", std::string("{\"a\":1}\0", 8), std::string("{\"a\":\0}", 7),
      std::string("\0{\"a\":1}", 8), std::string("{\"s\":\"a\0b\"}", 11), "\f{\"a\":1}", "\v1",
      // Empty and blank texts.
      "", " ", "\n",
      // Nesting around the fast reading's bound and the Reader's limit.
      Nested(63, "[", "1", "]"), Nested(64, "[", "1", "]"), Nested(65, "[", "1", "]"),
      Nested(200, "[", "", "]"), Nested(999, "[", "", "]"), Nested(1000, "[", "", "]"),
      Nested(1001, "[", "", "]"), Nested(5000, "[", "", ""),
      Nested(64, "{\"k\":", "null", "}"), Nested(65, "{\"k\":", "null", "}"), Nested(64, "[", "", ""),
  };
  for (const std::string& text : texts) ExpectReaderResult(text);
}

// A typical request of the page protocol, and one with a long data member, read the Reader's way.
// Texts of 4 KiB and less are read with the thread's kept parser, larger ones with their own; the
// sizes around that line, and small texts after large ones, read alike.
TEST(ParseJsonText, ReadsRequestsOfEverySize) {
  const std::string head = R"({"systemcode":"web","productcode":"ZQHTML_DEFAULT","funcname":"Sign","n":-3,"data":")";
  const std::size_t frame = head.size() + 2;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                 4095 - frame, 4096 - frame, 4097 - frame, std::size_t{4095}, std::size_t{65536},
                                 std::size_t{1} << 20, std::size_t{5}, 4096 - frame}) {
    std::string data(size, 'x');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    ExpectReaderResult(head + data + "\"}");
  }
}

// Random documents in both writers' layouts, then damaged at random bytes: the fast reading must
// agree with the Reader on every text, read or refused.
TEST(ParseJsonText, AgreesWithTheReaderOnRandomTexts) {
  std::mt19937 random(20261216);
  const std::vector<std::string> pieces = {"\xc7\xd1", "\xed\x95\x9c", "\\u00e9", "\\uD83D\\uDE00", "\\\"", " ",
                                           "\x7f", "\\n", "\x01"};
  std::function<Json::Value(int)> make = [&](int depth) -> Json::Value {
    switch (random() % (depth > 4 ? 6 : 8)) {
      case 0: return Json::Value();
      case 1: return Json::Value(static_cast<Json::Int64>(static_cast<Json::Int64>(random()) - (Json::Int64{1} << 31) + static_cast<Json::Int64>(random() % 3)));
      case 2: return Json::Value(static_cast<Json::UInt64>(random()) << (random() % 33));
      case 3: return Json::Value(random() % 2 == 0);
      case 4: return Json::Value(static_cast<double>(random() % 100000) / 8.0);
      case 5: {
        std::string s;
        for (unsigned i = random() % 6; i > 0; --i) s += pieces[random() % pieces.size()];
        return Json::Value(s);
      }
      case 6: {
        Json::Value array(Json::arrayValue);
        for (unsigned i = random() % 5; i > 0; --i) array.append(make(depth + 1));
        return array;
      }
      default: {
        Json::Value object(Json::objectValue);
        for (unsigned i = random() % 5; i > 0; --i) object["k" + std::to_string(random() % 8)] = make(depth + 1);
        return object;
      }
    }
  };
  Json::FastWriter compact;
  for (int i = 0; i < 400; ++i) {
    const Json::Value value = make(0);
    for (std::string text : {compact.write(value), WriteStyledJson(value)}) {
      ExpectReaderResult(text);
      if (text.empty()) continue;
      text[random() % text.size()] = static_cast<char>(random() % 256);
      ExpectReaderResult(text);
    }
  }
}

}  // namespace
