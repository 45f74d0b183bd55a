#include "protocol/json_text.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "protocol/json_tape.h"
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
      case Json::intValue: AppendDecimal(m_text, value.asLargestInt()); break;
      case Json::uintValue: AppendDecimal(m_text, value.asLargestUInt()); break;
      case Json::realValue: m_text += Json::valueToString(value.asDouble()); break;
      case Json::stringValue: WriteString(value); break;
      case Json::booleanValue: m_text += value.asBool() ? "true" : "false"; break;
      case Json::arrayValue: WriteArray(value); break;
      case Json::objectValue: WriteObject(value); break;
    }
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
      WriteEndingComment(value.getComment(Json::commentAfterOnSameLine));
    }
    if (value.hasComment(Json::commentAfter)) {
      m_text += '\n';
      WriteEndingComment(value.getComment(Json::commentAfter));
    }
  }

  // The comment and the line feed that ends it, except after a block comment the text ended in
  // before its close (which the reading keeps): the line feed would become part of it.
  void WriteEndingComment(const std::string& comment) {
    m_text += comment;
    if (!EndsInOpenBlockComment(comment)) m_text += '\n';
  }

  static bool EndsInOpenBlockComment(std::string_view comments) {
    std::size_t at = 0;
    while (at < comments.size()) {
      if (comments.compare(at, 2, "/*") == 0) {
        const std::size_t close = comments.find("*/", at + 2);
        if (close == std::string_view::npos) return true;
        at = close + 2;
      } else if (comments.compare(at, 2, "//") == 0) {
        const std::size_t end = comments.find('\n', at);
        if (end == std::string_view::npos) return false;
        at = end + 1;
      } else {
        ++at;
      }
    }
    return false;
  }

  std::string m_text;
};

// Reads `text` into `value` as Json::Reader would, or returns false and leaves `value` untouched
// for the Reader. The root's payload is swapped in, as the Reader does: its comments stay.
bool FastParse(const std::string& text, Json::Value& value) {
  const json_tape::Form form = json_tape::FormOf(text);
  if (form == json_tape::Form::kReader) return false;
  const bool widened = form == json_tape::Form::kWidened;
  json_tape::ParserLease parser;
  simdjson::dom::element root;
  if (parser.Parse(widened ? json_tape::WidenLatin1(text) : text).get(root) != simdjson::SUCCESS) return false;
  Json::Value built;
  if (!json_tape::BuildValue(root, widened, built)) return false;
  value.swapPayload(built);
  return true;
}

}  // namespace

bool ParseJsonText(const std::string& text, Json::Value& value) {
  return FastParse(text, value) || json_tape::ReaderParse(text, value);
}

std::string WriteStyledJson(const Json::Value& value) { return RawStyledWriter().Write(value); }

void AppendJsonQuoted(std::string& out, std::string_view text) { AppendQuoted(out, text); }

std::string WriteCompactJson(const Json::Value& value) { return CompactWriter().Write(value); }

int GetStringMember(const Json::Value& value, std::string_view key, std::string& out) {
  if (!value.isObject()) return kResultMissingMember;
  const Json::Value* member = value.find(key.data(), key.data() + key.size());
  if (member == nullptr || member->isArray() || member->isObject()) return kResultMissingMember;
  std::string text = member->asString();
  if (text.empty()) return kResultMissingMember;
  out = std::move(text);
  return 0;
}
