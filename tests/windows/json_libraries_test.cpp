// jsoncpp and simdjson as cross-built for Windows: reading and writing the shapes of text the
// requests and replies carry, and the same text read alike by both.
#include <gtest/gtest.h>
#include <json/json.h>
#include <simdjson.h>

#include <memory>
#include <sstream>
#include <string>

namespace {

const char kRequest[] =
    R"({"systemcode":"01","function":"Sign","count":3,"big":18446744073709551615,)"
    R"("ratio":0.5,"flag":true,"none":null,"list":[1,"two",{"three":3}],"text":"\uD55C\u0041\n"})";

// Reports a parse failure with EXPECT and still returns the value, so the caller's own checks run
// as well. The builder gives up ownership of the reader, hence the unique_ptr.
Json::Value ReadWithJsoncpp(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

TEST(JsonLibraries, JsoncppReadsARequest) {
  const Json::Value value = ReadWithJsoncpp(kRequest);
  EXPECT_EQ(value["systemcode"].asString(), "01");
  EXPECT_EQ(value["count"].asInt(), 3);
  EXPECT_EQ(value["big"].asUInt64(), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(value["ratio"].asDouble(), 0.5);
  EXPECT_TRUE(value["flag"].asBool());
  EXPECT_TRUE(value["none"].isNull());
  EXPECT_EQ(value["list"][2]["three"].asInt(), 3);
  // The literal is split because a hex escape takes every hex digit that follows, and the A would
  // become part of \x9c.
  EXPECT_EQ(value["text"].asString(), "\xed\x95\x9c" "A\n");
}

TEST(JsonLibraries, JsoncppWritesWhatItReadsBack) {
  Json::Value reply(Json::objectValue);
  reply["result"] = 8195;
  reply["message"] = "\xed\x95\x9c\"quoted\"\t";
  reply["items"].append(1);
  reply["items"].append("x");
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, reply);
  // Comparing the parsed values and not the text leaves the writer free in how it escapes the
  // Korean character, the quotes and the tab.
  EXPECT_EQ(ReadWithJsoncpp(text), reply);
}

// The object breaks off after a comma; the reader must return false and also say why.
TEST(JsonLibraries, JsoncppRejectsBrokenText) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  const std::string text = R"({"a":1,)";
  EXPECT_FALSE(reader->parse(text.data(), text.data() + text.size(), &value, &errors));
  EXPECT_FALSE(errors.empty());
}

TEST(JsonLibraries, SimdjsonReadsTheSameRequest) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(simdjson::padded_string(std::string(kRequest))).get(doc), simdjson::SUCCESS);
  // The views point into memory that belongs to the parser, so it must outlive them and must not
  // parse again while they are in use.
  std::string_view code;
  ASSERT_EQ(doc["systemcode"].get(code), simdjson::SUCCESS);
  EXPECT_EQ(code, "01");
  int64_t count = 0;
  ASSERT_EQ(doc["count"].get(count), simdjson::SUCCESS);
  EXPECT_EQ(count, 3);
  uint64_t big = 0;
  ASSERT_EQ(doc["big"].get(big), simdjson::SUCCESS);
  EXPECT_EQ(big, 18446744073709551615ull);
  std::string_view text;
  ASSERT_EQ(doc["text"].get(text), simdjson::SUCCESS);
  // Ties the two libraries together: both must turn the escapes into the same UTF-8 bytes.
  EXPECT_EQ(text, ReadWithJsoncpp(kRequest)["text"].asString());
  int64_t three = 0;
  ASSERT_EQ(doc["list"].at(2)["three"].get(three), simdjson::SUCCESS);
  EXPECT_EQ(three, 3);
}

TEST(JsonLibraries, SimdjsonRejectsBrokenText) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  EXPECT_NE(parser.parse(simdjson::padded_string(std::string(R"({"a":1,)"))).get(doc), simdjson::SUCCESS);
  // The quotes are balanced, but the byte 0xFF cannot occur in UTF-8, which simdjson checks while
  // parsing.
  EXPECT_NE(parser.parse(simdjson::padded_string(std::string("\"\xff\""))).get(doc), simdjson::SUCCESS);
}

TEST(JsonLibraries, SimdjsonChoseAnImplementationForThisProcessor) {
  const std::string name = simdjson::get_active_implementation()->name();
  EXPECT_FALSE(name.empty());
  // simdjson picks its code by the processor's features at run time, and this name stands for
  // finding none that fits.
  EXPECT_NE(name, "unsupported");
}

}  // namespace
