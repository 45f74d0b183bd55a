// A reply the dispatcher makes itself, or an agent's answer of plain members: an object of text,
// whole number, boolean and null members, written straight in the styled layout. Building such
// replies as jsoncpp value trees, rendering and freeing them weighed on every request answered
// with an error (bench/README.md).
//
// WriteStyled() is WriteStyledJson(ToValue()), byte for byte.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class ReplyObject {
 public:
  // Sets member `key`, replacing a member of that name.
  void Set(std::string_view key, std::string_view text);
  // Sets a text member without copying it: `text` must outlive every writing of the object (an
  // agent's answer re-rendered while its reading lives).
  void SetBorrowed(std::string_view key, std::string_view text);
  void Set(std::string_view key, long long number);
  void SetUnsigned(std::string_view key, unsigned long long number);
  void SetBool(std::string_view key, bool flag);
  void SetNull(std::string_view key);

  std::string WriteStyled() const;
  // WriteCompactJson(ToValue()), byte for byte.
  std::string WriteCompact() const;
  Json::Value ToValue() const;

 private:
  static constexpr std::size_t kUsualMembers = 8;  // the most a reply of the dispatcher's has
  using Value = std::variant<std::string, std::string_view, long long, unsigned long long, bool, std::nullptr_t>;
  using Member = std::pair<std::string, Value>;
  Member& Slot(std::string_view key);
  struct Layout;
  std::string Write(const Layout& layout) const;
  std::vector<const Member*> Sorted(std::size_t& textSize) const;

  std::vector<Member> m_members;  // in the order they were first set
};
