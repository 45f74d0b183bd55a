#include "protocol/json_request.h"

#include <charconv>
#include <cstdint>

#include "protocol/json_text.h"
#include "protocol/result_codes.h"

namespace {

// The tape takes about fourteen bytes per byte of text (its words, the structural indexes, the
// string buffer) for as long as the request is read, which for a document of tens of megabytes
// is held while the agent takes it. Larger texts go to the Reader, whose tree holds about the
// text once more.
constexpr std::size_t kLargestTapeText = 1u << 20;

}  // namespace

JsonRequest::JsonRequest(const std::string& text) : m_text(text) {
  const json_tape::Form form = text.size() > kLargestTapeText ? json_tape::Form::kReader : json_tape::FormOf(text);
  if (form == json_tape::Form::kReader) {
    ReadWithReader();
    return;
  }
  m_widened = form == json_tape::Form::kWidened;
  if (m_parser.Parse(m_widened ? json_tape::WidenLatin1(text) : text).get(m_tapeRoot) != simdjson::SUCCESS) {
    ReadWithReader();  // comments, trailing text and the like, which the Reader may take
    return;
  }
  m_onTape = true;
  m_isJson = true;
  m_isObject = m_tapeRoot.get_object().get(m_root) == simdjson::SUCCESS;
}

void JsonRequest::ReadWithReader() {
  m_onTape = false;
  m_tree.emplace();
  m_isJson = json_tape::ReaderParse(m_text, *m_tree);
  m_isObject = m_isJson && m_tree->isObject();
}

const Json::Value& JsonRequest::Tree() {
  if (m_tree) return *m_tree;
  // Only a text the tape holds gets here: it is JSON, so a tree that cannot be built from the tape
  // (a number with a fraction) is the Reader's.
  Json::Value built;
  if (json_tape::BuildValue(m_tapeRoot, m_widened, built)) {
    m_tree.emplace(std::move(built));
    return *m_tree;
  }
  m_tree.emplace();
  json_tape::ReaderParse(m_text, *m_tree);
  return *m_tree;
}

Json::Value JsonRequest::TakeTree() {
  Tree();
  return std::move(*m_tree);
}

bool JsonRequest::SetPlainMembers(ReplyObject& reply, std::size_t maxMembers) const {
  if (!m_onTape || !m_isObject || m_root.size() > maxMembers) return false;
  using simdjson::dom::element_type;
  for (const simdjson::dom::key_value_pair field : m_root) {
    const element_type type = field.value.type();
    if (type == element_type::DOUBLE || type == element_type::ARRAY || type == element_type::OBJECT) return false;
  }
  // Texts of a widened request are narrowed; others are copied once, from the tape.
  std::string narrowedKey;
  const auto textOf = [this](std::string_view onTape, std::string& narrowed) {
    if (!m_widened) return onTape;
    narrowed = json_tape::NarrowLatin1(onTape);
    return std::string_view(narrowed);
  };
  for (const simdjson::dom::key_value_pair field : m_root) {
    const std::string_view key = textOf(field.key, narrowedKey);
    const simdjson::dom::element value = field.value;
    std::string narrowedText;
    switch (value.type()) {
      case element_type::STRING: reply.Set(key, textOf(value.get_string().value_unsafe(), narrowedText)); break;
      case element_type::INT64: reply.Set(key, static_cast<long long>(value.get_int64().value_unsafe())); break;
      case element_type::UINT64: reply.SetUnsigned(key, value.get_uint64().value_unsafe()); break;
      case element_type::BOOL: reply.SetBool(key, value.get_bool().value_unsafe()); break;
      case element_type::NULL_VALUE: reply.SetNull(key); break;
      case element_type::DOUBLE:
      case element_type::ARRAY:
      case element_type::OBJECT: break;  // refused above
    }
  }
  return true;
}

bool JsonRequest::KeyIs(std::string_view onTape, std::string_view key) const {
  if (!m_widened) return onTape == key;
  // A widened key without bytes of 0x80 and above is the key as it stood.
  for (const char c : onTape) {
    if (static_cast<unsigned char>(c) >= 0x80) return json_tape::NarrowLatin1(onTape) == key;
  }
  return onTape == key;
}

std::optional<simdjson::dom::element> JsonRequest::FindOnTape(std::string_view key) const {
  std::optional<simdjson::dom::element> found;
  for (const simdjson::dom::key_value_pair field : m_root) {
    if (KeyIs(field.key, key)) found = field.value;
  }
  return found;
}

namespace {

template <typename Number>
std::string DecimalOf(Number number) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  return std::string(digits, result.ptr);
}

}  // namespace

int JsonRequest::GetStringMember(std::string_view key, std::string& out) {
  if (!m_onTape) return ::GetStringMember(Tree(), key, out);
  if (!m_isObject) return kResultMissingMember;
  const std::optional<simdjson::dom::element> member = FindOnTape(key);
  if (!member) return kResultMissingMember;
  using simdjson::dom::element_type;
  std::string text;
  switch (member->type()) {
    case element_type::STRING: text = json_tape::TextOf(member->get_string().value_unsafe(), m_widened); break;
    case element_type::INT64: text = DecimalOf(member->get_int64().value_unsafe()); break;
    case element_type::UINT64: text = DecimalOf(member->get_uint64().value_unsafe()); break;
    case element_type::BOOL: text = member->get_bool().value_unsafe() ? "true" : "false"; break;
    case element_type::DOUBLE: return ::GetStringMember(Tree(), key, out);  // the Reader's rounding
    case element_type::NULL_VALUE:
    case element_type::ARRAY:
    case element_type::OBJECT: return kResultMissingMember;
  }
  if (text.empty()) return kResultMissingMember;
  out = std::move(text);
  return 0;
}
