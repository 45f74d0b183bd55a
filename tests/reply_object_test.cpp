// ReplyObject writes the styled layout itself; it must be what the styled writer makes of the
// same members as a value tree, byte for byte.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "protocol/json_text.h"
#include "protocol/reply_errors.h"
#include "protocol/reply_object.h"

namespace {

// Every whole number the writers meet goes through one formatter: zero, signs and both ends of
// each width, including the negative number whose magnitude has no positive counterpart.
TEST(AppendDecimal, EdgesOfEachWidth) {
  const auto text = [](auto number) {
    std::string out = "x";  // appends, never replaces
    AppendDecimal(out, number);
    return out.substr(1);
  };
  const struct {
    std::string got, want;
  } cases[] = {
      {text(0), "0"},
      {text(0u), "0"},
      {text(7), "7"},
      {text(-1), "-1"},
      {text(10), "10"},
      {text(-10), "-10"},
      {text(INT_MAX), "2147483647"},
      {text(INT_MIN), "-2147483648"},
      {text(UINT_MAX), "4294967295"},
      {text(std::int64_t{INT64_MAX}), "9223372036854775807"},
      {text(std::int64_t{INT64_MIN}), "-9223372036854775808"},
      {text(LLONG_MIN), "-9223372036854775808"},
      {text(std::uint64_t{UINT64_MAX}), "18446744073709551615"},
      {text(ULLONG_MAX), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

using Member = std::pair<std::string, std::variant<std::string, long long, unsigned long long, bool, std::nullptr_t>>;

ReplyObject Made(const std::vector<Member>& members) {
  ReplyObject reply;
  for (const auto& [key, value] : members) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      reply.Set(key, *text);
    } else if (const auto* number = std::get_if<long long>(&value)) {
      reply.Set(key, *number);
    } else if (const auto* large = std::get_if<unsigned long long>(&value)) {
      reply.SetUnsigned(key, *large);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      reply.SetBool(key, *flag);
    } else {
      reply.SetNull(key);
    }
  }
  return reply;
}

TEST(ReplyObject, WritesWhatTheWritersWriteForItsTree) {
  const std::vector<std::vector<Member>> cases = {
      {},
      {{"result", 0LL}},
      // Members set out of order, and one set twice (the last stays, in its key's place).
      {{"systemcode", "web"}, {"productcode", "X"}, {"funcname", "System"}, {"result", -1LL}, {"errnum", 8196LL},
       {"errmsg", "two\nlines"}},
      {{"b", "1"}, {"a", "2"}, {"b", 3LL}, {"a", ""}},
      // Texts with every byte the writer escapes, code page bytes, a zero byte; keys alike.
      {{"s", "q\" b\\ \b\f\n\r\t \x01\x1f \x7f \xc7\xd1\xff"}, {"z", std::string("a\0b", 3)}},
      {{"\xc7\xd1", "key in CP949"}, {"k\"ey", "v"}, {"", "empty key"}, {"A", "upper before lower"}},
      // Numbers at the ends of their range.
      {{"min", LLONG_MIN}, {"max", LLONG_MAX}, {"zero", 0LL}, {"neg", -7LL}, {"umax", ULLONG_MAX}},
      // Booleans and null, and a member that changes its kind.
      {{"t", true}, {"f", false}, {"n", nullptr}, {"x", "text"}, {"x", nullptr}, {"t", 5ULL}},
      // A long text (no line is wrapped for a plain member).
      {{"data", std::string(5000, 'x')}, {"result", 1LL}},
  };
  for (const auto& members : cases) {
    const ReplyObject reply = Made(members);
    EXPECT_EQ(reply.WriteStyled(), WriteStyledJson(reply.ToValue())) << members.size();
    EXPECT_EQ(reply.WriteCompact(), WriteCompactJson(reply.ToValue())) << members.size();
  }
}

TEST(ReplyObject, ErrorMembersMakeTheErrorReply) {
  ReplyObject reply;
  reply.Set("productcode", "NOSUCH");
  SetErrorMembers(reply, DispatchError::kUnknownProduct);
  const Json::Value value = reply.ToValue();
  EXPECT_EQ(value["funcname"], "System");
  EXPECT_EQ(value["result"], -1);
  EXPECT_EQ(value["errnum"], 8196);
  EXPECT_EQ(value["errmsg"], ErrorMessage(DispatchError::kUnknownProduct));
  EXPECT_EQ(value["productcode"], "NOSUCH");
  EXPECT_EQ(reply.WriteStyled(), WriteStyledJson(value));

  // An updater exit code without a message leaves the message out.
  ReplyObject updater;
  SetErrorMembers(updater, "System", 0x1200, UpdaterExitMessage(0x1200));
  EXPECT_FALSE(updater.ToValue().isMember("errmsg"));
}

}  // namespace
