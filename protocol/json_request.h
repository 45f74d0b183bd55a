// A page request read for the dispatcher and the agents: its text members are read straight from
// the parser's tape, and the value tree is built only when someone asks for it (an agent that
// copies the request into its answer). Reading a request into a tree and freeing it weighed on
// every request the dispatcher answers itself (bench/README.md).
//
// Every reading is the one ParseJsonText and GetStringMember give for the same text: IsObject()
// is true exactly when ParseJsonText reads an object, GetStringMember answers as it does on that
// tree (the last of repeated members, numbers and booleans as their text), and Tree() is that
// tree. Texts the fast reading leaves to jsoncpp's Reader are read into a tree at once. A large
// text (a document of megabytes) is read with its long plain strings left out, so that no tree
// holds a second copy of the document beside its text while the request is dispatched; the strings
// are taken from the text when a member or the tree asks for them.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/json_tape.h"
#include "protocol/reply_object.h"

class JsonRequest {
 public:
  // Reads `text`, which must outlive the request. Used on one thread.
  explicit JsonRequest(const std::string& text);
  JsonRequest(const JsonRequest&) = delete;
  JsonRequest& operator=(const JsonRequest&) = delete;

  const std::string& Text() const { return m_text; }
  bool IsJson() const { return m_isJson; }
  // False when the text is no JSON, or JSON whose root is no object.
  bool IsObject() const { return m_isObject; }

  // As GetStringMember(Tree(), key, out): 0 and `out` set when the member reads as a text that is
  // not empty; 8204 and `out` untouched otherwise.
  int GetStringMember(std::string_view key, std::string& out);

  // The request as ParseJsonText reads it (the partly read value when the text is no JSON).
  const Json::Value& Tree();
  // Tree(), moved out: nothing is to be read from the request after it.
  Json::Value TakeTree();

  // Sets the members of an object whose members are all texts, whole numbers, booleans or null
  // into `reply`, in their order (so the last of repeated ones wins, as in the tree). False, with
  // `reply` untouched, for anything else: no object, nested values, numbers with a fraction, a
  // text the tape does not hold, or more than `maxMembers` members. The reply may borrow the
  // request's texts: write it before the request ends.
  bool SetPlainMembers(ReplyObject& reply, std::size_t maxMembers) const;

 private:
  // The member `key` on the tape: the last one of that name, or none.
  std::optional<simdjson::dom::element> FindOnTape(std::string_view key) const;
  bool KeyIs(std::string_view onTape, std::string_view key) const;
  void ReadWithReader();
  // A large text read without its long plain strings (see ReadLean in the source).
  bool ReadLean();
  // `text` as it stood in the request: a long string's place-holder becomes that string.
  std::string Expanded(std::string text) const;
  void ExpandTree(Json::Value& value) const;

  const std::string& m_text;
  json_tape::ParserLease m_parser;
  // The text on the parser's tape, valid while m_onTape; m_root when the root is an object.
  simdjson::dom::element m_tapeRoot;
  simdjson::dom::object m_root;
  bool m_onTape = false;
  bool m_widened = false;
  bool m_isJson = false;
  bool m_isObject = false;
  std::optional<Json::Value> m_tree;
  // Long plain strings left out of the lean reading: where each stands in m_text (start, length).
  std::vector<std::pair<std::size_t, std::size_t>> m_longStrings;
};
