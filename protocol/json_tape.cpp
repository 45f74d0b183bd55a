#include "protocol/json_tape.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

namespace json_tape {
namespace {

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

}  // namespace

// Each byte of 0x80 and above becomes 0xC2 or 0xC3 and a continuation byte. Room for simdjson's
// padding is left after the text, so that a large one is read in place.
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

std::string TextOf(std::string_view onTape, bool widened) {
  if (widened) return NarrowLatin1(onTape);
  return std::string(onTape);
}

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

bool MayBeWidened(std::string_view text) { return text.find("\\u") == std::string_view::npos; }

Form FormOf(std::string_view text) {
  if (HasReaderOnlyForms(text)) return Form::kReader;
  if (simdjson::validate_utf8(text.data(), text.size())) return Form::kUtf8;
  return MayBeWidened(text) ? Form::kWidened : Form::kReader;
}

namespace {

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

}  // namespace

bool BuildValue(simdjson::dom::element root, bool widened, Json::Value& out) {
  return TapeReader(widened).Read(root, out);
}

bool ReaderParse(const std::string& text, Json::Value& value) {
  try {
    Json::Reader reader;
    return reader.parse(text, value, true);
  } catch (const std::exception&) {
    return false;  // nesting beyond the reader's limit
  }
}

// ---------------------------------------------------------------------------------------------
// Parsers

namespace {

constexpr std::size_t kKeptParserBytes = 4096;
// Parsers the pool keeps for later leases; more are made when more leases overlap, and dropped.
// Leases overlap about as often as texts are read at once, which the processors bound.
constexpr std::size_t kPooled = 8;

}  // namespace

class ParserLease::Kept {
 public:
  Kept() : m_ready(m_parser.allocate(kKeptParserBytes, kFastMaxDepth) == simdjson::SUCCESS) {}

  simdjson::simdjson_result<simdjson::dom::element> Parse(std::string_view text) {
    if (!m_ready) return simdjson::MEMALLOC;
    std::memcpy(m_padded.get(), text.data(), text.size());
    return m_parser.parse(m_padded.get(), text.size(), false);
  }

 private:
  simdjson::dom::parser m_parser;
  std::unique_ptr<char[]> m_padded = std::make_unique<char[]>(kKeptParserBytes + simdjson::SIMDJSON_PADDING);
  bool m_ready;
};

class ParserLease::Pool {
 public:
  // Never destroyed: threads may still read texts while the process exits.
  static Pool& Get() {
    union Holder {
      Holder() : pool() {}
      ~Holder() {}
      Pool pool;
    };
    static Holder holder;
    return holder.pool;
  }

  std::unique_ptr<Kept> Take() {
    {
      const std::lock_guard lock(m_lock);
      if (!m_kept.empty()) {
        std::unique_ptr<Kept> kept = std::move(m_kept.back());
        m_kept.pop_back();
        return kept;
      }
    }
    return std::make_unique<Kept>();
  }

  void Give(std::unique_ptr<Kept> kept) {
    const std::lock_guard lock(m_lock);
    if (m_kept.size() < kPooled) m_kept.push_back(std::move(kept));
  }

 private:
  std::mutex m_lock;
  std::vector<std::unique_ptr<Kept>> m_kept;  // the last one given back is taken first
};

ParserLease::ParserLease() = default;

ParserLease::~ParserLease() {
  if (m_kept) Pool::Get().Give(std::move(m_kept));
}

simdjson::simdjson_result<simdjson::dom::element> ParserLease::Parse(const std::string& text) {
  if (text.size() <= kKeptParserBytes) {
    if (!m_kept) m_kept = Pool::Get().Take();
    return m_kept->Parse(text);
  }
  m_own = std::make_unique<simdjson::dom::parser>();
  if (m_own->allocate(text.size(), kFastMaxDepth) != simdjson::SUCCESS) return simdjson::MEMALLOC;
  return m_own->parse(text);
}

}  // namespace json_tape
