/*
 * Keeps a flat list of members and writes it as JSON text without building a value tree. The
 * setters all go through Slot, which finds or appends the member, and then store the value as one
 * of the variant's types. Both writers share Write, which sorts pointers to the members and lets
 * the held type choose how a value is rendered. ToValue takes the other way and builds the jsoncpp
 * tree from the same members.
 */
#include "protocol/reply_object.h"

#include <algorithm>

#include "protocol/json_text.h"

// A linear search keeps keys unique. The reference is good only until the next new key, which may
// move the members, so the setters assign through it at once.
ReplyObject::Member& ReplyObject::Slot(std::string_view key) {
  for (Member& member : m_members) {
    if (member.first == key) return member;
  }
  if (m_members.empty()) m_members.reserve(kUsualMembers);
  // The zero is a placeholder that the calling setter overwrites.
  return m_members.emplace_back(std::string(key), 0LL);
}

void ReplyObject::Set(std::string_view key, std::string_view text) { Slot(key).second = std::string(text); }

// Stores the view itself, so the variant holds a string_view here and an owning string after Set.
void ReplyObject::SetBorrowed(std::string_view key, std::string_view text) { Slot(key).second = text; }

void ReplyObject::Set(std::string_view key, long long number) { Slot(key).second = number; }

void ReplyObject::SetUnsigned(std::string_view key, unsigned long long number) { Slot(key).second = number; }

void ReplyObject::SetBool(std::string_view key, bool flag) { Slot(key).second = flag; }

void ReplyObject::SetNull(std::string_view key) { Slot(key).second = nullptr; }

namespace {

// A member's value as the styled writer writes it.
void AppendValue(std::string& out, const std::string& text) { AppendJsonQuoted(out, text); }
void AppendValue(std::string& out, std::string_view text) { AppendJsonQuoted(out, text); }
void AppendValue(std::string& out, long long number) { AppendDecimal(out, number); }
void AppendValue(std::string& out, unsigned long long number) { AppendDecimal(out, number); }
void AppendValue(std::string& out, bool flag) { out += flag ? "true" : "false"; }
void AppendValue(std::string& out, std::nullptr_t) { out += "null"; }

Json::Value ValueOf(const std::string& text) { return Json::Value(text); }
// Passing both ends keeps zero bytes inside the text and needs no terminating zero.
Json::Value ValueOf(std::string_view text) { return Json::Value(text.data(), text.data() + text.size()); }
// The cast names one jsoncpp constructor: where Json::Int64 is `long`, a plain `long long` would
// match several equally well.
Json::Value ValueOf(long long number) { return Json::Value(static_cast<Json::Int64>(number)); }
Json::Value ValueOf(unsigned long long number) { return Json::Value(static_cast<Json::UInt64>(number)); }
Json::Value ValueOf(bool flag) { return Json::Value(flag); }
Json::Value ValueOf(std::nullptr_t) { return Json::Value(); }

}  // namespace

// The members in the byte order of their keys, which is the tree's, and room for their text.
std::vector<const ReplyObject::Member*> ReplyObject::Sorted(std::size_t& textSize) const {
  std::vector<const Member*> sorted;
  sorted.reserve(m_members.size());
  // Four bytes cover the styled "{\n" and "}\n".
  textSize = 4;
  for (const Member& member : m_members) {
    sorted.push_back(&member);
    const auto* text = std::get_if<std::string>(&member.second);
    const auto* borrowed = std::get_if<std::string_view>(&member.second);
    // 20 characters fit the longest numbers, such as -9223372036854775808, and also true, false
    // and null.
    const std::size_t valueSize = text != nullptr ? text->size() : borrowed != nullptr ? borrowed->size() : 20;
    // The 12 are the styled extras: three blanks, four quotes, " : " and ",\n". For "errnum" with
    // 8205 this reserves 6 + 20 + 12 = 38 bytes, of which 20 are used.
    textSize += member.first.size() + valueSize + 12;  // escapes may add more
  }
  // Keys are unique, so the unstable sort still gives one definite order.
  std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  return sorted;
}

// The layouts differ only in what stands around and between the members.
struct ReplyObject::Layout {
  const char* open;
  const char* lead;
  const char* colon;
  const char* between;
  const char* last;
  const char* close;
  const char* empty;
};

std::string ReplyObject::Write(const Layout& layout) const {
  // Without this case an empty styled object would come out as "{\n}\n" instead of "{}\n".
  if (m_members.empty()) return layout.empty;
  std::size_t size = 0;
  const std::vector<const Member*> sorted = Sorted(size);
  std::string out;
  out.reserve(size);
  out += layout.open;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& [key, value] = *sorted[i];
    out += layout.lead;
    AppendJsonQuoted(out, key);
    out += layout.colon;
    std::visit([&out](const auto& held) { AppendValue(out, held); }, value);
    out += i + 1 < sorted.size() ? layout.between : layout.last;
  }
  out += layout.close;
  return out;
}

// The styled layout of an object whose members are all plain values: one member a line, indented
// by three blanks, " : " between key and value.
std::string ReplyObject::WriteStyled() const {
  static constexpr Layout kStyled = {"{\n", "   ", " : ", ",\n", "\n", "}\n", "{}\n"};
  return Write(kStyled);
}

// Writes for example {"errnum":8205,"result":-1}, with no line end after it.
std::string ReplyObject::WriteCompact() const {
  static constexpr Layout kCompact = {"{", "", ":", ",", "", "}", "{}"};
  return Write(kCompact);
}

Json::Value ReplyObject::ToValue() const {
  // Starting as an object makes a reply without members an empty object rather than null.
  Json::Value value(Json::objectValue);
  for (const auto& [key, member] : m_members) {
    value[key] = std::visit([](const auto& held) { return ValueOf(held); }, member);
  }
  return value;
}
