#include "protocol/json_text.h"

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "protocol/result_codes.h"

namespace {

// The bytes the writer escapes: quote, backslash and the control bytes below 0x20.
bool NeedsEscape(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == '"' || byte == '\\';
}

// Sixteen bytes as one vector (the GCC and clang vector extension: SSE2 on x86-64, NEON on ARM).
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

// True when one of the sixteen bytes at `p` is to be escaped.
bool HasByteToEscape(const char* p) {
  Bytes16 bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  const auto found = (bytes < 0x20) | (bytes == '"') | (bytes == '\\');
  std::uint64_t halves[2];
  std::memcpy(halves, &found, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Where the run of plain bytes that starts at `from` ends: the index of the next byte to escape,
// or the size. Sixteen bytes at a time, since long plain runs (a data member of many kilobytes)
// are the usual case.
std::size_t PlainRunEnd(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at + sizeof(Bytes16) <= text.size() && !HasByteToEscape(text.data() + at)) at += sizeof(Bytes16);
  while (at < text.size() && !NeedsEscape(text[at])) ++at;
  return at;
}

// Appends `text` in quotes, with quote, backslash and control characters escaped as jsoncpp
// escapes them; every other byte, 0x7F and 0x80 to 0xFF included, is copied.
void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = PlainRunEnd(text, at);
    out.append(text.data() + at, end - at);
    if (end == text.size()) break;
    const char c = text[end];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
    }
    at = end + 1;
  }
  out += '"';
}

std::string QuoteRaw(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

// The layout rules of Json::StyledWriter (jsoncpp 1.9), step for step, so that ASCII texts come
// out identical to it.
class RawStyledWriter {
 public:
  std::string Write(const Json::Value& root) {
    WriteCommentBeforeValue(root);
    WriteValue(root);
    WriteCommentAfterValueOnSameLine(root);
    m_document += '\n';
    return std::move(m_document);
  }

 private:
  static constexpr unsigned kRightMargin = 74;
  static constexpr std::size_t kIndentSize = 3;

  void WriteValue(const Json::Value& value) {
    switch (value.type()) {
      case Json::nullValue: PushValue("null"); break;
      case Json::intValue: PushValue(Json::valueToString(value.asLargestInt())); break;
      case Json::uintValue: PushValue(Json::valueToString(value.asLargestUInt())); break;
      case Json::realValue: PushValue(Json::valueToString(value.asDouble())); break;
      case Json::stringValue: WriteString(value); break;
      case Json::booleanValue: PushValue(Json::valueToString(value.asBool())); break;
      case Json::arrayValue: WriteArrayValue(value); break;
      case Json::objectValue: WriteObjectValue(value); break;
    }
  }

  // Straight into the document, unless the array being measured collects its elements.
  void WriteString(const Json::Value& value) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.getString(&begin, &end)) {
      PushValue("");
      return;
    }
    const std::string_view text(begin, static_cast<std::size_t>(end - begin));
    if (m_addChildValues) {
      m_childValues.push_back(QuoteRaw(text));
    } else {
      AppendQuoted(m_document, text);
    }
  }

  // Members in the order of the value's map, which is the byte order of their keys.
  void WriteObjectValue(const Json::Value& value) {
    if (value.empty()) {
      PushValue("{}");
      return;
    }
    WriteWithIndent("{");
    Indent();
    Json::ArrayIndex left = value.size();
    for (auto it = value.begin();; ++it) {
      const Json::Value& child = *it;
      WriteCommentBeforeValue(child);
      WriteIndent();
      const char* keyEnd = nullptr;
      const char* key = it.memberName(&keyEnd);
      AppendQuoted(m_document, std::string_view(key, static_cast<std::size_t>(keyEnd - key)));
      m_document += " : ";
      WriteValue(child);
      if (--left == 0) {
        WriteCommentAfterValueOnSameLine(child);
        break;
      }
      m_document += ',';
      WriteCommentAfterValueOnSameLine(child);
    }
    Unindent();
    WriteWithIndent("}");
  }

  void WriteArrayValue(const Json::Value& value) {
    const Json::ArrayIndex size = value.size();
    if (size == 0) {
      PushValue("[]");
      return;
    }
    if (!IsMultilineArray(value)) {
      m_document += "[ ";
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) m_document += ", ";
        m_document += m_childValues[i];
      }
      m_document += " ]";
      return;
    }
    WriteWithIndent("[");
    Indent();
    const bool hasChildValue = !m_childValues.empty();
    for (Json::ArrayIndex i = 0;;) {
      const Json::Value& child = value[i];
      WriteCommentBeforeValue(child);
      if (hasChildValue) {
        WriteWithIndent(m_childValues[i]);
      } else {
        WriteIndent();
        WriteValue(child);
      }
      if (++i == size) {
        WriteCommentAfterValueOnSameLine(child);
        break;
      }
      m_document += ',';
      WriteCommentAfterValueOnSameLine(child);
    }
    Unindent();
    WriteWithIndent("]");
  }

  // Renders the elements into m_childValues when the array may fit on one line.
  bool IsMultilineArray(const Json::Value& value) {
    const Json::ArrayIndex size = value.size();
    bool multiLine = size * 3 >= kRightMargin;
    m_childValues.clear();
    for (Json::ArrayIndex i = 0; i < size && !multiLine; ++i) {
      const Json::Value& child = value[i];
      multiLine = (child.isArray() || child.isObject()) && !child.empty();
    }
    if (!multiLine) {
      m_childValues.reserve(size);
      m_addChildValues = true;
      std::size_t lineLength = 4 + (size - 1) * 2;
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (HasCommentForValue(value[i])) multiLine = true;
        WriteValue(value[i]);
        lineLength += m_childValues[i].length();
      }
      m_addChildValues = false;
      multiLine = multiLine || lineLength >= kRightMargin;
    }
    return multiLine;
  }

  void PushValue(const std::string& text) {
    if (m_addChildValues) {
      m_childValues.push_back(text);
    } else {
      m_document += text;
    }
  }

  void WriteIndent() {
    if (!m_document.empty()) {
      const char last = m_document.back();
      if (last == ' ') return;  // already indented
      if (last != '\n') m_document += '\n';
    }
    m_document += m_indent;
  }

  void WriteWithIndent(const std::string& text) {
    WriteIndent();
    m_document += text;
  }

  void Indent() { m_indent.append(kIndentSize, ' '); }
  void Unindent() { m_indent.resize(m_indent.size() - kIndentSize); }

  void WriteCommentBeforeValue(const Json::Value& value) {
    if (!value.hasComment(Json::commentBefore)) return;
    m_document += '\n';
    WriteIndent();
    const std::string comment = value.getComment(Json::commentBefore);
    for (std::size_t i = 0; i < comment.size(); ++i) {
      m_document += comment[i];
      if (comment[i] == '\n' && i + 1 < comment.size() && comment[i + 1] == '/') WriteIndent();
    }
    m_document += '\n';
  }

  void WriteCommentAfterValueOnSameLine(const Json::Value& value) {
    if (value.hasComment(Json::commentAfterOnSameLine)) {
      m_document += ' ';
      m_document += WithoutTrailingBlanks(value.getComment(Json::commentAfterOnSameLine));
    }
    if (value.hasComment(Json::commentAfter)) {
      m_document += '\n';
      m_document += value.getComment(Json::commentAfter);
      m_document += '\n';
    }
  }

  // StyledWriter takes a line that ends in a blank for a fresh indentation, so a "//" comment
  // ending in one would swallow the next bracket into the comment; the blanks go.
  static std::string WithoutTrailingBlanks(std::string comment) {
    while (!comment.empty() && (comment.back() == ' ' || comment.back() == '\t')) comment.pop_back();
    return comment;
  }

  static bool HasCommentForValue(const Json::Value& value) {
    return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
           value.hasComment(Json::commentAfter);
  }

  std::string m_document;
  std::vector<std::string> m_childValues;
  std::string m_indent;
  bool m_addChildValues = false;
};

// Compact text, as Json::StreamWriter writes it with no indentation and emitUTF8: no blanks,
// members in the byte order of their keys. Comments stay where that writer puts them, but on
// lines of their own where the reading needs it (see the comment functions), so that a "//"
// comment ends before the next token and each comment reads back to the same value and place.
class CompactWriter {
 public:
  std::string Write(const Json::Value& root) {
    WriteCommentBefore(root);
    WriteValue(root);
    WriteCommentsAfter(root);
    return std::move(m_text);
  }

 private:
  void WriteValue(const Json::Value& value) {
    switch (value.type()) {
      case Json::nullValue: m_text += "null"; break;
      case Json::intValue: AppendNumber(value.asLargestInt()); break;
      case Json::uintValue: AppendNumber(value.asLargestUInt()); break;
      case Json::realValue: m_text += Json::valueToString(value.asDouble()); break;
      case Json::stringValue: WriteString(value); break;
      case Json::booleanValue: m_text += value.asBool() ? "true" : "false"; break;
      case Json::arrayValue: WriteArray(value); break;
      case Json::objectValue: WriteObject(value); break;
    }
  }

  template <typename Number>
  void AppendNumber(Number number) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    m_text.append(digits, result.ptr);
  }

  // A string value without text (made as an empty stringValue) is the empty string.
  void WriteString(const Json::Value& value) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.getString(&begin, &end)) begin = end = "";
    AppendQuoted(m_text, std::string_view(begin, static_cast<std::size_t>(end - begin)));
  }

  void WriteObject(const Json::Value& value) {
    m_text += '{';
    const Json::ArrayIndex size = value.size();
    Json::ArrayIndex index = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const Json::Value& child = *it;
      WriteCommentBefore(child);
      const char* keyEnd = nullptr;
      const char* key = it.memberName(&keyEnd);
      AppendQuoted(m_text, std::string_view(key, static_cast<std::size_t>(keyEnd - key)));
      m_text += ':';
      WriteValue(child);
      if (++index != size) m_text += ',';
      WriteCommentsAfter(child);
    }
    m_text += '}';
  }

  void WriteArray(const Json::Value& value) {
    m_text += '[';
    const Json::ArrayIndex size = value.size();
    for (Json::ArrayIndex i = 0; i < size; ++i) {
      const Json::Value& child = value[i];
      WriteCommentBefore(child);
      WriteValue(child);
      if (i + 1 != size) m_text += ',';
      WriteCommentsAfter(child);
    }
    m_text += ']';
  }

  // On a line of its own: on the line of the value before, it would be read as that value's.
  void WriteCommentBefore(const Json::Value& value) {
    if (!value.hasComment(Json::commentBefore)) return;
    if (!m_text.empty() && m_text.back() != '\n') m_text += '\n';
    m_text += value.getComment(Json::commentBefore);
    m_text += '\n';
  }

  // A comment on the value's line ends that line; one after it (the reading gives those only to
  // the root) has lines of its own.
  void WriteCommentsAfter(const Json::Value& value) {
    if (value.hasComment(Json::commentAfterOnSameLine)) {
      m_text += ' ';
      m_text += value.getComment(Json::commentAfterOnSameLine);
      m_text += '\n';
    }
    if (value.hasComment(Json::commentAfter)) {
      m_text += '\n';
      m_text += value.getComment(Json::commentAfter);
      m_text += '\n';
    }
  }

  std::string m_text;
};

// The fast reading. simdjson validates the whole text (UTF-8 and strict JSON) and builds a tape;
// the tape becomes the Json::Value that Json::Reader would build for the same text. Everything
// whose Reader result this does not reproduce exactly is left to the Reader: texts simdjson
// refuses (comments, control bytes in strings, trailing text, leading zeros), numbers with a
// fraction or an exponent (the Reader rounds through a stream), surrogate escapes (the Reader
// pairs a high surrogate with whatever escape follows and keeps lone low ones), a byte order mark
// and nesting deeper than kFastMaxDepth.
//
// Code page texts (CP949) are no UTF-8, which simdjson refuses. The Reader copies a string's
// bytes as they are, so such a text is read widened: each byte of 0x80 and above, taken as
// Latin-1, becomes a two-byte UTF-8 character, and the strings are narrowed back after. That is
// exact only while no \u escape could have made such a character, so a code page text with a \u
// escape goes to the Reader.

constexpr std::size_t kFastMaxDepth = 64;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Json::Reader's integer rule: up to INT_MAX an intValue, larger positive ones a uintValue,
// negative ones an intValue.
Json::Value FromInt64(std::int64_t number) {
  if (number > std::numeric_limits<int>::max()) return Json::Value(static_cast<Json::UInt64>(number));
  return Json::Value(static_cast<Json::Int64>(number));
}

// The second hex digit of an escaped UTF-16 surrogate: \uD800 to \uDFFF.
bool IsSurrogateDigit(char c) { return (c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when the text has an escape of a UTF-16 surrogate or starts with a UTF-8 byte order mark.
// simdjson 3.0 refuses all of these itself; later releases skip a byte order mark, which the
// Reader refuses, so the check keeps the result the Reader's whatever the library's release. An
// escaped backslash followed by "uD8.." also counts: such a text only takes the slower reading.
bool HasReaderOnlyForms(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return true;
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') && IsSurrogateDigit(text[at + 3])) {
      return true;
    }
  }
  return false;
}

// Where the run of ASCII bytes that starts at `from` ends: the index of the next byte of 0x80 or
// above, or the size. Eight bytes at a time.
std::size_t AsciiRunEnd(std::string_view text, std::size_t from) {
  std::size_t at = from;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  return at;
}

// The text with each byte of 0x80 and above written as the UTF-8 of the Latin-1 character it
// stands for (0xC2 or 0xC3 and a continuation byte), with room for simdjson's padding after it
// so that the parser reads it in place.
std::string WidenLatin1(std::string_view text) {
  // Sized to the text's own mix of bytes: the parser's buffers follow this size.
  std::size_t high = 0;
  for (std::size_t at = AsciiRunEnd(text, 0); at < text.size(); at = AsciiRunEnd(text, at + 1)) ++high;
  std::string out;
  out.reserve(text.size() + high + simdjson::SIMDJSON_PADDING);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = AsciiRunEnd(text, at);
    out.append(text.data() + at, end - at);
    if (end == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[end]);
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
    at = end + 1;
  }
  return out;
}

// The bytes a widened string stood for: each two-byte character back to its one byte.
std::string NarrowLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = AsciiRunEnd(text, at);
    out.append(text.data() + at, end - at);
    if (end + 1 >= text.size()) break;  // a lead byte always has its continuation byte
    const auto lead = static_cast<unsigned char>(text[end]);
    const auto next = static_cast<unsigned char>(text[end + 1]);
    out += static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F));
    at = end + 2;
  }
  return out;
}

// Builds Json::Values from simdjson's tape, narrowing strings and keys of a widened text.
class TapeReader {
 public:
  explicit TapeReader(bool widened) : m_widened(widened) {}

  // Puts the value of `element` into `out`'s payload; false for a form that is the Reader's.
  bool Read(simdjson::dom::element element, Json::Value& out) const {
    using simdjson::dom::element_type;
    switch (element.type()) {
      case element_type::OBJECT: return ReadObject(element, out);
      case element_type::ARRAY: return ReadArray(element, out);
      case element_type::STRING: {
        std::string_view text;
        if (element.get_string().get(text) != simdjson::SUCCESS) return false;
        if (!m_widened) return Set(out, Json::Value(text.data(), text.data() + text.size()));
        return Set(out, Json::Value(NarrowLatin1(text)));
      }
      case element_type::INT64: {
        std::int64_t number = 0;
        if (element.get_int64().get(number) != simdjson::SUCCESS) return false;
        return Set(out, FromInt64(number));
      }
      case element_type::UINT64: {
        std::uint64_t number = 0;
        if (element.get_uint64().get(number) != simdjson::SUCCESS) return false;
        return Set(out, Json::Value(static_cast<Json::UInt64>(number)));
      }
      case element_type::BOOL: {
        bool flag = false;
        if (element.get_bool().get(flag) != simdjson::SUCCESS) return false;
        return Set(out, Json::Value(flag));
      }
      case element_type::NULL_VALUE: return Set(out, Json::Value());
      case element_type::DOUBLE: return false;
    }
    return false;
  }

 private:
  // Puts `made` into `out` without touching comments (a move would swap them too).
  static bool Set(Json::Value& out, Json::Value&& made) {
    out.swapPayload(made);
    return true;
  }

  bool ReadObject(simdjson::dom::element element, Json::Value& out) const {
    Set(out, Json::Value(Json::objectValue));
    simdjson::dom::object fields;
    if (element.get_object().get(fields) != simdjson::SUCCESS) return false;
    std::string narrowed;
    for (const simdjson::dom::key_value_pair field : fields) {
      std::string_view key = field.key;
      if (m_widened) {
        narrowed = NarrowLatin1(key);
        key = narrowed;
      }
      // demand() takes the key with its length (keys may hold "\u0000"); a repeated key keeps
      // its last value, as with the Reader.
      if (!Read(field.value, *out.demand(key.data(), key.data() + key.size()))) return false;
    }
    return true;
  }

  bool ReadArray(simdjson::dom::element element, Json::Value& out) const {
    Set(out, Json::Value(Json::arrayValue));
    simdjson::dom::array items;
    if (element.get_array().get(items) != simdjson::SUCCESS) return false;
    for (const simdjson::dom::element item : items) {
      if (!Read(item, out.append(Json::Value()))) return false;
    }
    return true;
  }

  bool m_widened;
};

// Texts up to this size (nearly every request and answer) are read with a parser each thread
// keeps, from a padded copy it also keeps: making a parser per call (its buffers, and the padded
// copy of a string without room after its end) was a twentieth of the service's CPU time per
// relayed request. Larger texts get a parser of their own, so that no thread keeps a large
// text's buffers for its lifetime.
constexpr std::size_t kKeptParserBytes = 4096;

class KeptParser {
 public:
  KeptParser() : m_ready(m_parser.allocate(kKeptParserBytes, kFastMaxDepth) == simdjson::SUCCESS) {}

  // The root of `text`, read into this parser's buffers (valid until its next use).
  simdjson::simdjson_result<simdjson::dom::element> Parse(std::string_view text) {
    if (!m_ready || text.size() > kKeptParserBytes) return simdjson::MEMALLOC;
    std::memcpy(m_padded.get(), text.data(), text.size());
    return m_parser.parse(m_padded.get(), text.size(), false);
  }

 private:
  simdjson::dom::parser m_parser;
  std::unique_ptr<char[]> m_padded = std::make_unique<char[]>(kKeptParserBytes + simdjson::SIMDJSON_PADDING);
  bool m_ready;
};

// Reads `text` into `built`; false when simdjson refuses it or it holds a form that is the
// Reader's.
bool ReadTape(const std::string& text, bool widened, Json::Value& built) {
  simdjson::dom::element root;
  if (text.size() <= kKeptParserBytes) {
    thread_local KeptParser kept;
    if (kept.Parse(text).get(root) != simdjson::SUCCESS) return false;
    return TapeReader(widened).Read(root, built);
  }
  simdjson::dom::parser parser;
  if (parser.allocate(text.size(), kFastMaxDepth) != simdjson::SUCCESS) return false;
  if (parser.parse(text).get(root) != simdjson::SUCCESS) return false;
  return TapeReader(widened).Read(root, built);
}

// Reads `text` into `value` as Json::Reader would, or returns false and leaves `value` untouched
// for the Reader. The root's payload is swapped in, as the Reader does: its comments stay.
bool FastParse(const std::string& text, Json::Value& value) {
  if (HasReaderOnlyForms(text)) return false;
  // Checked first, so that a code page text is parsed once, widened, and not refused once before.
  const bool utf8 = simdjson::validate_utf8(text.data(), text.size());
  if (!utf8 && text.find("\\u") != std::string::npos) return false;
  Json::Value built;
  const bool read = utf8 ? ReadTape(text, false, built) : ReadTape(WidenLatin1(text), true, built);
  if (!read) return false;
  value.swapPayload(built);
  return true;
}

}  // namespace

bool ParseJsonText(const std::string& text, Json::Value& value) {
  if (FastParse(text, value)) return true;
  try {
    Json::Reader reader;
    return reader.parse(text, value, true);
  } catch (const std::exception&) {
    return false;  // nesting beyond the reader's limit
  }
}

std::string WriteStyledJson(const Json::Value& value) { return RawStyledWriter().Write(value); }

std::string WriteCompactJson(const Json::Value& value) { return CompactWriter().Write(value); }

int GetStringMember(const Json::Value& value, const std::string& key, std::string& out) {
  if (!value.isObject()) return kResultMissingMember;
  const Json::Value* member = value.find(key.data(), key.data() + key.size());
  if (member == nullptr || member->isArray() || member->isObject()) return kResultMissingMember;
  std::string text = member->asString();
  if (text.empty()) return kResultMissingMember;
  out = std::move(text);
  return 0;
}
