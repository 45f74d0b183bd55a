// Differential fuzzing of the JSON reading: ParseJsonText (the fast reading with the Reader behind
// it), and a JsonRequest's members and tree, against jsoncpp's Reader alone. Any text must give
// the same result and the same value, node for node and type for type, also the partly read value
// of a failure, and from a value that already held members and a comment; a request must read
// each member as GetStringMember reads it from the Reader's tree. A difference aborts, and so
// does a compact writing of the value that does not read back to it. The seeds (corpus/json_parse_fuzzer) and the dictionary
// (json_parse_fuzzer.dict) mix page requests in UTF-8 and in CP949.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/json_text.h"
#include "tests/support/json_reference.h"

namespace {

void CompareFrom(const Json::Value& start, const std::string& text) {
  Json::Value fast = start;
  Json::Value reference = start;
  const bool fastOk = ParseJsonText(text, fast);
  const bool referenceOk = json_reference::ReaderParse(text, reference);
  const std::string difference = json_reference::Difference(fast, reference);
  if (fastOk == referenceOk && difference.empty()) return;
  std::fprintf(stderr, "ParseJsonText %d, Reader %d: %s\n", fastOk, referenceOk, difference.c_str());
  std::abort();
}

// Whatever the reading made of a text, its compact writing reads back to the same value,
// comments and their places included.
void CompactReadsBack(const std::string& text) {
  Json::Value value;
  if (!ParseJsonText(text, value)) return;
  const std::string compact = WriteCompactJson(value);
  Json::Value back;
  if (!ParseJsonText(compact, back)) {
    std::fprintf(stderr, "compact text does not read back: %s\n", compact.c_str());
    std::abort();
  }
  const std::string difference = json_reference::Difference(back, value);
  if (difference.empty()) return;
  std::fprintf(stderr, "compact text reads back otherwise: %s\n", difference.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Json::Value filled = [] {
    Json::Value value(Json::objectValue);
    value["systemcode"] = "before";
    value["list"][0] = 1;
    value.setComment(std::string("// kept"), Json::commentBefore);
    return value;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  CompareFrom(Json::Value(), text);
  CompareFrom(filled, text);
  CompactReadsBack(text);
  const std::string requestDifference = json_reference::RequestDifference(text);
  if (!requestDifference.empty()) {
    std::fprintf(stderr, "JsonRequest: %s\n", requestDifference.c_str());
    std::abort();
  }
  return 0;
}
