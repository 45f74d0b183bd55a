#include "protocol/json_text.h"

#include <exception>
#include <vector>

#include "protocol/result_codes.h"

namespace {

// Quote, backslash and control characters escaped as jsoncpp escapes them; every other byte,
// 0x7F and 0x80 to 0xFF included, copied.
std::string QuoteRaw(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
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
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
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
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end)) {
          PushValue(QuoteRaw(std::string(begin, end)));
        } else {
          PushValue("");
        }
        break;
      }
      case Json::booleanValue: PushValue(Json::valueToString(value.asBool())); break;
      case Json::arrayValue: WriteArrayValue(value); break;
      case Json::objectValue: WriteObjectValue(value); break;
    }
  }

  void WriteObjectValue(const Json::Value& value) {
    const Json::Value::Members members = value.getMemberNames();
    if (members.empty()) {
      PushValue("{}");
      return;
    }
    WriteWithIndent("{");
    Indent();
    for (auto it = members.begin();;) {
      const Json::Value& child = value[*it];
      WriteCommentBeforeValue(child);
      WriteWithIndent(QuoteRaw(*it));
      m_document += " : ";
      WriteValue(child);
      if (++it == members.end()) {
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

}  // namespace

bool ParseJsonText(const std::string& text, Json::Value& value) {
  try {
    Json::Reader reader;
    return reader.parse(text, value, true);
  } catch (const std::exception&) {
    return false;  // nesting beyond the reader's limit
  }
}

std::string WriteStyledJson(const Json::Value& value) { return RawStyledWriter().Write(value); }

int GetStringMember(const Json::Value& value, const std::string& key, std::string& out) {
  if (!value.isObject()) return kResultMissingMember;
  const Json::Value* member = value.find(key.data(), key.data() + key.size());
  if (member == nullptr || member->isArray() || member->isObject()) return kResultMissingMember;
  std::string text = member->asString();
  if (text.empty()) return kResultMissingMember;
  out = std::move(text);
  return 0;
}
