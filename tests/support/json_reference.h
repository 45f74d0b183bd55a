// The reference reading of a JSON text (jsoncpp's Reader alone, as ParseJsonText read every text
// before it had a fast path) and a node-by-node comparison of two values. Header only: the
// differential tests and the parse fuzzer both use it.
#pragma once

#include <json/json.h>

#include <exception>
#include <string>

namespace json_reference {

// Json::Reader with default features and comments collected; its nesting-limit error is a failure.
inline bool ReaderParse(const std::string& text, Json::Value& value) {
  try {
    Json::Reader reader;
    return reader.parse(text, value, true);
  } catch (const std::exception&) {
    return false;
  }
}

// Empty when `a` and `b` are the same tree: the same type at every node (jsoncpp's == takes an
// int and a uint of one number for equal), the same scalars, keys, elements and comments.
// Otherwise the path of the first difference and what differs there.
inline std::string Difference(const Json::Value& a, const Json::Value& b, const std::string& path = "$") {
  if (a.type() != b.type()) {
    return path + ": type " + std::to_string(a.type()) + " != " + std::to_string(b.type());
  }
  for (const Json::CommentPlacement place : {Json::commentBefore, Json::commentAfterOnSameLine, Json::commentAfter}) {
    if (a.hasComment(place) != b.hasComment(place) || a.getComment(place) != b.getComment(place)) {
      return path + ": comment " + std::to_string(place) + " differs";
    }
  }
  if (a.isObject()) {
    if (a.getMemberNames() != b.getMemberNames()) return path + ": member names differ";
    for (auto it = a.begin(); it != a.end(); ++it) {
      const std::string key = it.name();
      const Json::Value* other = b.find(key.data(), key.data() + key.size());
      std::string inner = Difference(*it, *other, path + "." + key);
      if (!inner.empty()) return inner;
    }
    return {};
  }
  if (a.isArray()) {
    if (a.size() != b.size()) return path + ": sizes " + std::to_string(a.size()) + " != " + std::to_string(b.size());
    for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
      std::string inner = Difference(a[i], b[i], path + "[" + std::to_string(i) + "]");
      if (!inner.empty()) return inner;
    }
    return {};
  }
  if (!(a == b)) return path + ": values differ";
  return {};
}

}  // namespace json_reference
