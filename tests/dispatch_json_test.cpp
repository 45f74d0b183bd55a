#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <random>

#include "protocol/json_text.h"
#include "support/json_reference.h"

namespace {

std::string Styled(const Json::Value& value) { return Json::StyledWriter().write(value); }

Json::Value Parsed(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(ParseJsonText(text, value)) << text;
  return value;
}

// Texts both writers must render as jsoncpp's own writers do: every kind of root, number forms at
// the integer bounds, member order and every escape.
const char* const kPlainTexts[] = {
    R"({})",
    R"([])",
    R"("plain")",
    R"(-1)",
    R"(null)",
    R"({"b":1,"a":"x","C":true,"_":null,"aa":-7,"d":1.5,"e":18446744073709551615,"f":-9223372036854775808})",
    R"({"esc":"quote \" backslash \\ slash / lf \n cr \r tab \t bs \b ff \f ctl \u0001 \u001f del \u007f"})",
};

// For ASCII texts the rendering is StyledWriter's, byte for byte: layout, member order, number
// forms, escapes and comments.
TEST(StyledJson, MatchesStyledWriterForAsciiTexts) {
  for (const char* text : kPlainTexts) {
    const Json::Value value = Parsed(text);
    EXPECT_EQ(WriteStyledJson(value), Styled(value)) << text;
  }
  const char* const texts[] = {
      R"({"short":[1,2,"three",null,true,[],{}]})",
      R"({"long":["aaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbb","cccccccccccccccccccc","dddd"]})",
      R"({"many":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]})",
      R"({"nested":[[1,2],{"k":"v"},[]],"obj":{"inner":{"deep":[1]}}})",
      R"([{"a":1},{"b":[1,2,3]}])",
      "// before\n{\"a\":1, // after a\n\"b\":[1, /* in */ 2]}\n// trailing\n",
      "{\n/* one */\n// two\n\"k\" : \"v\"}",
      R"({"d":[0.1,1e300,-2.5e-7,3.0]})",
  };
  for (const char* text : texts) {
    const Json::Value value = Parsed(text);
    EXPECT_EQ(WriteStyledJson(value), Styled(value)) << text;
  }
}

// A random document of any shape; string bytes below `byteLimit`.
Json::Value RandomValue(std::mt19937& random, int depth, unsigned byteLimit) {
  const int kind = static_cast<int>(random() % (depth > 3 ? 6 : 8));
  switch (kind) {
    case 0: return Json::Value();
    case 1: return Json::Value(static_cast<int>(random() % 2000) - 1000);
    case 2: return Json::Value(random() % 2 == 0);
    case 3: return Json::Value(static_cast<double>(random() % 100000) / 7.0);
    case 4:
    case 5: {
      std::string s(random() % 30, 'x');
      for (char& c : s) c = static_cast<char>(random() % byteLimit);
      return Json::Value(s);
    }
    case 6: {
      Json::Value array(Json::arrayValue);
      for (unsigned i = random() % 30; i > 0; --i) array.append(RandomValue(random, depth + 1, byteLimit));
      return array;
    }
    default: {
      Json::Value object(Json::objectValue);
      for (unsigned i = random() % 6; i > 0; --i) {
        object["k" + std::to_string(random() % 50)] = RandomValue(random, depth + 1, byteLimit);
      }
      return object;
    }
  }
}

// Random ASCII documents: the same bytes as StyledWriter whatever the shape.
TEST(StyledJson, MatchesStyledWriterForRandomValues) {
  std::mt19937 random(20261216);
  for (int i = 0; i < 500; ++i) {
    const Json::Value value = RandomValue(random, 0, 0x80);
    ASSERT_EQ(WriteStyledJson(value), Styled(value));
  }
}

// Code page bytes (here CP949 Korean) pass through raw, in values and in keys, and count as one
// column each when the writer decides whether an array fits on one line.
TEST(StyledJson, KeepsBytesFromTheUpperHalfRaw) {
  const std::string korean = "\xb1\xb8\xb5\xbf";  // two CP949 characters
  Json::Value value(Json::objectValue);
  value["errmsg"] = korean + "\n" + korean;
  value["k\xc7\xd1"] = "\x80\xff";
  EXPECT_EQ(WriteStyledJson(value),
            "{\n   \"errmsg\" : \"\xb1\xb8\xb5\xbf\\n\xb1\xb8\xb5\xbf\",\n   \"k\xc7\xd1\" : \"\x80\xff\"\n}\n");

  Json::Value array(Json::arrayValue);
  const std::string item(19, '\xb1');  // 3 x 21 columns + 8: fits in the 74 of a line
  for (int i = 0; i < 3; ++i) array.append(item);
  EXPECT_EQ(WriteStyledJson(array), "[ \"" + item + "\", \"" + item + "\", \"" + item + "\" ]\n");
}

// Every byte value, alone and at every place of a run that spans several eight-byte words, in a
// value and in a key: quote, backslash and control bytes escaped as jsoncpp escapes them, every
// other byte (0x7F and 0x80 to 0xFF too) copied.
TEST(StyledJson, EscapesEachByteAtEveryPlaceOfARun) {
  const auto escaped = [](unsigned char byte) -> std::string {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (byte) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\f': return "\\f";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      default:
        if (byte < 0x20) return std::string("\\u00") + kHex[byte >> 4] + kHex[byte & 0xF];
        return std::string(1, static_cast<char>(byte));
    }
  };
  for (int byte = 0; byte < 0x100; ++byte) {
    for (std::size_t length : {1, 7, 8, 9, 17}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        const std::string quoted = "\"" + std::string(at, 'a') + escaped(static_cast<unsigned char>(byte)) +
                                   std::string(length - at - 1, 'a') + "\"";
        Json::Value value(Json::objectValue);
        value[text] = text;
        ASSERT_EQ(WriteStyledJson(value), "{\n   " + quoted + " : " + quoted + "\n}\n") << byte << " at " << at;
      }
    }
  }
  // Escapes back to back, then a run of zero bytes longer than a word.
  Json::Value runs(Json::objectValue);
  runs["s"] = std::string("\"\"\\\\\x01\x1f\x20\x7f\x80\xff\n\n", 12) + std::string(20, '\0');
  std::string zeros;
  for (int i = 0; i < 20; ++i) zeros += "\\u0000";
  EXPECT_EQ(WriteStyledJson(runs), "{\n   \"s\" : \"\\\"\\\"\\\\\\\\\\u0001\\u001f \x7f\x80\xff\\n\\n" + zeros + "\"\n}\n");
}

// A comment that ends in a blank must not swallow the bracket after it: the text stays JSON.
TEST(StyledJson, CommentEndingInABlankKeepsTheTextJson) {
  const Json::Value value = Parsed("{\"a\":[[{\"k\":1} // note \n]]}");
  const std::string text = WriteStyledJson(value);
  Json::Value back;
  EXPECT_TRUE(ParseJsonText(text, back)) << text;
  EXPECT_EQ(back["a"][0][0]["k"].asInt(), 1);
}

// The compact writer the example agent used before: no indentation, code page bytes raw.
std::string StreamWritten(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Without comments the compact text is that writer's, byte for byte: member order, number forms
// (the integer bounds, reals, NaN and infinities), escapes and code page bytes.
TEST(CompactJson, MatchesTheCompactStreamWriter) {
  for (const char* text : kPlainTexts) {
    const Json::Value value = Parsed(text);
    EXPECT_EQ(WriteCompactJson(value), StreamWritten(value)) << text;
  }
  const char* const texts[] = {
      R"({"nested":[[1,2],{"k":"v"},[],{}],"obj":{"inner":{"deep":[1]}}})",
      R"({"d":[0.1,1e300,-2.5e-7,3.0,-0.0,0]})",
      "{\"title\":\"\xc7\xd1\xb1\xdb\",\"k\xc7\xd1\":[\"\x80\xff\"]}",
  };
  for (const char* text : texts) {
    const Json::Value value = Parsed(text);
    EXPECT_EQ(WriteCompactJson(value), StreamWritten(value)) << text;
  }
  Json::Value special(Json::arrayValue);
  for (const double d : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e-320, 123456789012345678.0}) special.append(d);
  special.append(Json::Value(Json::Int64{-9223372036854775807 - 1}));
  special.append(Json::Value(Json::UInt64{18446744073709551615u}));
  special.append(std::string("a\0b", 3));
  EXPECT_EQ(WriteCompactJson(special), StreamWritten(special));

  std::mt19937 random(20261217);
  for (int i = 0; i < 500; ++i) {
    const Json::Value value = RandomValue(random, 0, 0x100);
    ASSERT_EQ(WriteCompactJson(value), StreamWritten(value));
  }
}

// With comments the text reads back to the same value, comments and their places included; the
// stream writer ran a "//" comment into the next token, so its text did not.
TEST(CompactJson, CommentsReadBackTheSame) {
  const char* const texts[] = {
      "// before\n{\"a\":1, // after a\n\"b\":[1, /* in */ 2]}\n// trailing\n",
      "{\n/* one */\n// two\n\"k\" : \"v\"}",
      "[1 // one\n,2\n// after two\n]",
      "{\"o\":{} /* same line */,\"p\":[]\n/* next line */\n}",
      "{\"a\":1,\n/* before b */ \"b\":2, \"c\": /* before 3 */ 3}",
      "[1,\n// before 2\n2,\n/* before [] */[]]",
      // A block comment the text ends in before its close, which the reading keeps as it stands.
      "\"funcname\"/*//", "{\"a\":1} /* open", "{\"a\":1}\n/* a\n// b",
  };
  for (const char* text : texts) {
    const Json::Value value = Parsed(text);
    const std::string compact = WriteCompactJson(value);
    Json::Value back;
    ASSERT_TRUE(ParseJsonText(compact, back)) << compact;
    EXPECT_EQ(json_reference::Difference(back, value), "") << compact;
  }
}

TEST(CompactJson, StringWithoutTextIsEmpty) {
  Json::Value value(Json::objectValue);
  value["s"] = Json::Value(Json::stringValue);
  EXPECT_EQ(WriteCompactJson(value), R"({"s":""})");
}

TEST(StyledJson, ParsingFailsCleanly) {
  Json::Value value;
  EXPECT_FALSE(ParseJsonText("", value));
  EXPECT_FALSE(ParseJsonText("plain words", value));
  EXPECT_FALSE(ParseJsonText(std::string(5000, '['), value));  // beyond the reader's nesting limit
  EXPECT_TRUE(ParseJsonText("{\"a\":1} trailing", value));      // the reader stops after one value
  EXPECT_EQ(value["a"].asInt(), 1);
}

}  // namespace
