#include "protocol/reply_object.h"

#include <algorithm>
#include <charconv>

#include "protocol/json_text.h"

ReplyObject::Member& ReplyObject::Slot(std::string_view key) {
  for (Member& member : m_members) {
    if (member.first == key) return member;
  }
  if (m_members.empty()) m_members.reserve(kUsualMembers);
  return m_members.emplace_back(std::string(key), 0LL);
}

void ReplyObject::Set(std::string_view key, std::string_view text) { Slot(key).second = std::string(text); }

void ReplyObject::Set(std::string_view key, long long number) { Slot(key).second = number; }

// The styled layout of an object whose members are all plain values: one member a line, indented
// by three blanks, " : " between key and value.
std::string ReplyObject::WriteStyled() const {
  if (m_members.empty()) return "{}\n";
  // The tree keeps members in the byte order of their keys.
  std::vector<const Member*> sorted;
  sorted.reserve(m_members.size());
  std::size_t size = 4;
  for (const Member& member : m_members) {
    sorted.push_back(&member);
    const auto* text = std::get_if<std::string>(&member.second);
    size += member.first.size() + (text != nullptr ? text->size() : 20) + 12;  // escapes may add more
  }
  std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  std::string out;
  out.reserve(size);
  out += "{\n";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& [key, value] = *sorted[i];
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
    out += i + 1 < sorted.size() ? ",\n" : "\n";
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
