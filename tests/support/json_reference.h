// The reference reading of a JSON text (jsoncpp's Reader alone, as ParseJsonText read every text
// before it had a fast path), a node-by-node comparison of two values, and the comparison of a
// JsonRequest's readings with the reference. Header only: the differential tests and the parse
// fuzzer both use it.
#pragma once

#include <json/json.h>

#include <exception>
#include <string>
#include <vector>

#include "protocol/json_request.h"
#include "protocol/json_text.h"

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

// Empty when the plain members of `request`, where it has them, are written as the styled writer
// writes the reference, and when a request without them leaves the reply untouched.
inline std::string PlainMembersDifference(const JsonRequest& request, bool referenceOk, const Json::Value& reference) {
  ReplyObject plain;
  if (!request.SetPlainMembers(plain, 64)) {
    return plain.WriteStyled() == "{}\n" ? std::string() : "plain members set by a refusal";
  }
  if (!referenceOk || !reference.isObject()) return "plain members of no object";
  const std::string written = plain.WriteStyled();
  const std::string expected = WriteStyledJson(reference);
  return written == expected ? std::string() : "plain members \"" + written + "\", reference \"" + expected + "\"";
}

// Empty when a JsonRequest of `text` reads as the reference does: whether it is JSON and an
// object, every member of the reference's tree (and names it does not have) read as text as
// GetStringMember reads it there, and the tree itself, asked for before the members or after them.
// Otherwise what differs.
inline std::string RequestDifference(const std::string& text) {
  Json::Value reference;
  const bool referenceOk = ReaderParse(text, reference);
  std::vector<std::string> keys = {"absent", "", "k", "a\xc7"};
  if (referenceOk && reference.isObject()) {
    for (const std::string& key : reference.getMemberNames()) keys.push_back(key);
  }
  for (const bool treeFirst : {true, false}) {
    JsonRequest request(text);
    if (request.IsJson() != referenceOk) return "IsJson " + std::to_string(request.IsJson());
    if (request.IsObject() != (referenceOk && reference.isObject())) return "IsObject " + std::to_string(request.IsObject());
    std::string difference = treeFirst ? Difference(request.Tree(), reference) : std::string();
    for (const std::string& key : keys) {
      std::string read = "unset";
      std::string expected = "unset";
      const int result = request.GetStringMember(key, read);
      if (result != GetStringMember(reference, key, expected) || read != expected) {
        return "member \"" + key + "\": " + std::to_string(result) + " \"" + read + "\", reference \"" + expected + "\"";
      }
    }
    if (const std::string plain = PlainMembersDifference(request, referenceOk, reference); !plain.empty()) return plain;
    if (!treeFirst) difference = Difference(request.Tree(), reference);
    if (!difference.empty()) return "tree " + difference;
  }
  return {};
}

}  // namespace json_reference
