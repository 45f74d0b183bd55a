// A reply the dispatcher makes itself: an object of text and number members, written straight in
// the styled layout. Building such replies as jsoncpp value trees, rendering and freeing them was a
// fifth of the service's CPU time for a request answered with an error.
//
// WriteStyled() is WriteStyledJson(ToValue()), byte for byte.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

class ReplyObject {
 public:
  // Sets member `key`, replacing a member of that name.
  void Set(std::string_view key, std::string_view text);
  void Set(std::string_view key, long long number);

  std::string WriteStyled() const;
  Json::Value ToValue() const;

 private:
  static constexpr std::size_t kUsualMembers = 8;  // the most a reply of the dispatcher's has
  using Member = std::pair<std::string, std::variant<std::string, long long>>;
  Member& Slot(std::string_view key);

  std::vector<Member> m_members;  // in the order they were first set
};
