#include "protocol/reply_object.h"

#include <algorithm>
#include <charconv>

#include "protocol/json_text.h"

ReplyObject::Member& ReplyObject::Slot(std::string_view key) {
  if (m_members.empty()) m_members.reserve(kUsualMembers);
  const auto at = std::lower_bound(m_members.begin(), m_members.end(), key,
                                   [](const Member& member, std::string_view k) { return member.first < k; });
  if (at != m_members.end() && at->first == key) return *at;
  return *m_members.insert(at, Member(std::string(key), 0LL));
}

void ReplyObject::Set(std::string_view key, std::string_view text) { Slot(key).second = std::string(text); }

void ReplyObject::Set(std::string_view key, long long number) { Slot(key).second = number; }

// The styled layout of an object whose members are all plain values: one member a line, indented
// by three blanks, " : " between key and value.
std::string ReplyObject::WriteStyled() const {
  if (m_members.empty()) return "{}\n";
  std::size_t size = 4;
  for (const auto& [key, value] : m_members) {
    const auto* text = std::get_if<std::string>(&value);
    size += key.size() + (text != nullptr ? text->size() : 20) + 12;  // escapes may add more
  }
  std::string out;
  out.reserve(size);
  out += "{\n";
  for (std::size_t i = 0; i < m_members.size(); ++i) {
    const auto& [key, value] = m_members[i];
    out += "   ";
    AppendJsonQuoted(out, key);
    out += " : ";
    if (const auto* text = std::get_if<std::string>(&value)) {
      AppendJsonQuoted(out, *text);
    } else {
      char digits[24];
      const auto result = std::to_chars(digits, digits + sizeof digits, std::get<long long>(value));
      out.append(digits, result.ptr);
    }
    out += i + 1 < m_members.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

Json::Value ReplyObject::ToValue() const {
  Json::Value value(Json::objectValue);
  for (const auto& [key, member] : m_members) {
    Json::Value& slot = value[key];
    if (const auto* text = std::get_if<std::string>(&member)) {
      slot = *text;
    } else {
      slot = static_cast<Json::Int64>(std::get<long long>(member));
    }
  }
  return value;
}
