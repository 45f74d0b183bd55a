#include "protocol/json_request.h"

#include <cstdint>

#include "protocol/json_text.h"
#include "protocol/result_codes.h"

namespace {

// The tape takes about fourteen bytes per byte of text (its words, the structural indexes, the
// string buffer) for as long as the request is read, which for a document of tens of megabytes
// is held while the agent takes it. Larger texts go to the Reader, whose tree holds about the
// text once more.
constexpr std::size_t kLargestTapeText = 1u << 20;

// Strings at least this long, without escapes, are left out of a large text's reading.
constexpr std::size_t kLongString = 64 * 1024;
// What stands in a long string's place in the lean text, followed by its number. A text that holds
// it anywhere is read whole.
constexpr std::string_view kPlaceHolder = "\x7fquillon-long-string:";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the string that ended before `at` is an object's key: a colon follows it.
bool KeyEndsAt(const std::string& text, std::size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at < text.size() && text[at] == ':';
}

// The long plain string values of `text`, found as the Reader's lexer finds strings and comments.
// Replacing a string token by another keeps every other token where it was, so the lean text reads
// as the text does (the same tree but for those strings, or the same failure).
std::vector<std::pair<std::size_t, std::size_t>> FindLongStrings(const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      bool escaped = false;
      while (j < n && text[j] != '"') {
        if (text[j] == '\\') {
          escaped = true;
          ++j;
        }
        ++j;
      }
      if (j >= n) break;  // unterminated: the Reader refuses the text, and so will the lean one
      if (!escaped && j - i - 1 >= kLongString && !KeyEndsAt(text, j + 1)) found.emplace_back(i + 1, j - i - 1);
      i = j + 1;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) break;
      i = end + 2;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      i = text.find_first_of("\r\n", i + 2);
      if (i == std::string::npos) break;
    } else {
      ++i;
    }
  }
  return found;
}

}  // namespace

JsonRequest::JsonRequest(const std::string& text) : m_text(text) {
  if (text.size() > kLargestTapeText) {
    if (!ReadLean()) ReadWithReader();
    return;
  }
  if (json_tape::HasReaderOnlyForms(text)) {
    ReadWithReader();
    return;
  }
  // The parser checks the UTF-8 itself: a text it refuses for that alone is a code page text,
  // read widened (json_tape::FormOf in one pass less).
  simdjson::error_code error = m_parser.Parse(text).get(m_tapeRoot);
  if (error == simdjson::UTF8_ERROR && json_tape::MayBeWidened(text)) {
    m_widened = true;
    error = m_parser.Parse(json_tape::WidenLatin1(text)).get(m_tapeRoot);
  }
  if (error != simdjson::SUCCESS) {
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

bool JsonRequest::ReadLean() {
  if (m_text.find(kPlaceHolder) != std::string::npos) return false;
  m_longStrings = FindLongStrings(m_text);
  if (m_longStrings.empty()) return false;
  std::string lean;
  std::size_t from = 0;
  for (std::size_t i = 0; i < m_longStrings.size(); ++i) {
    const auto [start, length] = m_longStrings[i];
    lean.append(m_text, from, start - from);
    lean.append(kPlaceHolder);
    lean.append(std::to_string(i));
    from = start + length;
  }
  lean.append(m_text, from, std::string::npos);
  m_onTape = false;
  m_tree.emplace();
  m_isJson = json_tape::ReaderParse(lean, *m_tree);
  m_isObject = m_isJson && m_tree->isObject();
  return true;
}

std::string JsonRequest::Expanded(std::string text) const {
  if (text.size() <= kPlaceHolder.size() || text.compare(0, kPlaceHolder.size(), kPlaceHolder) != 0) return text;
  std::size_t index = 0;
  const char* digits = text.data() + kPlaceHolder.size();
  const auto [end, error] = std::from_chars(digits, text.data() + text.size(), index);
  if (error != std::errc() || end != text.data() + text.size() || index >= m_longStrings.size()) return text;
  const auto [start, length] = m_longStrings[index];
  if (start + length > m_text.size()) return {};  // the text has been released
  return m_text.substr(start, length);
}

void JsonRequest::ExpandTree(Json::Value& value) const {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    if (static_cast<std::size_t>(end - begin) > kPlaceHolder.size() &&
        std::string_view(begin, kPlaceHolder.size()) == kPlaceHolder) {
      Json::Value whole(Expanded(std::string(begin, end)));
      value.swapPayload(whole);  // its comments stay
    }
  } else if (value.isArray() || value.isObject()) {
    for (Json::Value& child : value) ExpandTree(child);
  }
}

const Json::Value& JsonRequest::Tree() {
  if (m_tree && !m_longStrings.empty()) {
    ExpandTree(*m_tree);
    m_longStrings.clear();
  }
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
  // Texts of a widened request are narrowed; others are borrowed from the tape.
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
      case element_type::STRING:
        if (m_widened) {
          reply.Set(key, textOf(value.get_string().value_unsafe(), narrowedText));
        } else {
          reply.SetBorrowed(key, value.get_string().value_unsafe());
        }
        break;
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

int JsonRequest::GetStringMember(std::string_view key, std::string& out) {
  if (!m_onTape && !m_longStrings.empty()) {
    std::string text;
    if (::GetStringMember(*m_tree, key, text) != 0) return kResultMissingMember;
    out = Expanded(std::move(text));
    return 0;
  }
  if (!m_onTape) return ::GetStringMember(Tree(), key, out);
  if (!m_isObject) return kResultMissingMember;
  const std::optional<simdjson::dom::element> member = FindOnTape(key);
  if (!member) return kResultMissingMember;
  using simdjson::dom::element_type;
  std::string text;
  switch (member->type()) {
    case element_type::STRING: text = json_tape::TextOf(member->get_string().value_unsafe(), m_widened); break;
    case element_type::INT64: AppendDecimal(text, member->get_int64().value_unsafe()); break;
    case element_type::UINT64: AppendDecimal(text, member->get_uint64().value_unsafe()); break;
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
