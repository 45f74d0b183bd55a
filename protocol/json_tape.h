// The fast reading of JSON texts, shared by ParseJsonText and JsonRequest (this layer's own; other
// layers use those two). simdjson validates a whole text (UTF-8 and strict JSON) and builds a
// tape; what is read from the tape is what Json::Reader reads from the same text. Everything whose
// Reader result the tape does not reproduce exactly is left to the Reader: texts simdjson refuses
// (comments, control bytes in strings, trailing text, leading zeros), numbers with a fraction or an
// exponent (the Reader rounds through a stream), surrogate escapes (the Reader pairs a high
// surrogate with whatever escape follows and keeps lone low ones), a byte order mark and nesting
// deeper than kFastMaxDepth.
//
// Code page texts (CP949) are no UTF-8, which simdjson refuses. The Reader copies a string's bytes
// as they are, so such a text is read widened: each byte of 0x80 and above, taken as Latin-1,
// becomes a two-byte UTF-8 character, and strings and keys are narrowed back when read. That is
// exact only while no \u escape could have made such a character, so a code page text with a \u
// escape goes to the Reader.
#pragma once

#include <json/json.h>
#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_text.h"

namespace json_tape {

// How a text is to be read.
enum class Form {
  kUtf8,     // on the tape as it stands
  kWidened,  // on the tape widened (a code page text)
  kReader,   // by the Reader only
};
Form FormOf(std::string_view text);
// FormOf's parts, for a reader that leaves the UTF-8 check to the parser itself: whether the
// text holds a form only the Reader reads as it does (a byte order mark, a surrogate escape), and
// whether a text that is no UTF-8 may be read widened (it has no \u escape).
bool HasReaderOnlyForms(std::string_view text);
bool MayBeWidened(std::string_view text);

// The text with each byte of 0x80 and above written as the UTF-8 of the Latin-1 character it
// stands for, and back.
std::string WidenLatin1(std::string_view text);
std::string NarrowLatin1(std::string_view text);

// A string or key as it stood in the text: narrowed when the text was read widened.
std::string TextOf(std::string_view onTape, bool widened);

static_assert(kJsonTextPadding >= simdjson::SIMDJSON_PADDING);

// A simdjson parser for one text at a time. Parsers for texts of up to 4 KiB (nearly every request
// and answer) come from a pool the process keeps and go back to it, with the padded copy of the
// text they read from: making them per text (their buffers, and the padded copy of a string
// without room after its end) showed in every relayed request's CPU time (bench/README.md). The
// pool is shared by all threads and hands out the parser returned last, whose memory is the most
// likely to be in the processor's caches: with a pool per thread, fifty connections' threads
// each read with a parser of their own that had gone cold. Larger texts get a parser of their
// own, so that the pool keeps no large text's buffers. Any thread may end a lease.
class ParserLease {
 public:
  ParserLease();
  ~ParserLease();
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  // The root of `text` (already widened where it must be). The tape stays valid until the next
  // Parse on this lease or its end.
  simdjson::simdjson_result<simdjson::dom::element> Parse(const std::string& text);

 private:
  class Kept;
  class Pool;

  std::unique_ptr<Kept> m_kept;
  std::unique_ptr<simdjson::dom::parser> m_own;
};

// Puts the value of `root` into `out`'s payload (its comments stay) as the Reader would read it;
// false, with `out` partly made, for a form that is the Reader's (a number with a fraction).
bool BuildValue(simdjson::dom::element root, bool widened, Json::Value& out);

// Json::Reader's reading (default features, comments collected), which may leave a partly read
// value on failure; its nesting-limit error counts as a failure.
bool ReaderParse(const std::string& text, Json::Value& value);

}  // namespace json_tape
