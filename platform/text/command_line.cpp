#include "platform/text/command_line.h"

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;  // any character but a blank starts an argument, "" included
  int quotes = 0;           // 1 inside a quoted part; 2 transiently after a closing mark
  std::size_t backslashes = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (IsBlank(c) && quotes == 0) {
      if (inArgument) args.push_back(std::move(current));
      current.clear();
      inArgument = false;
      backslashes = 0;
      ++i;
      continue;
    }
    inArgument = true;
    if (c != '"') {
      current.push_back(c);
      backslashes = c == '\\' ? backslashes + 1 : 0;
      ++i;
      continue;
    }
    // Backslashes before a quotation mark: every pair is one backslash; an odd one makes the
    // mark literal.
    current.resize(current.size() - (backslashes + 1) / 2);
    if (backslashes % 2 == 1) {
      current.push_back('"');
    } else {
      ++quotes;
    }
    backslashes = 0;
    // A run of quotation marks: every third one, counting the mark that opened the part, is a
    // literal mark and ends the quoted part.
    for (++i; i < line.size() && line[i] == '"'; ++i) {
      if (++quotes == 3) {
        current.push_back('"');
        quotes = 0;
      }
    }
    if (quotes == 2) quotes = 0;
  }
  if (inArgument) args.push_back(std::move(current));
  return args;
}

std::string EscapeWindowsArgument(std::string_view arg) {
  std::string out;
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');  // they stand before the closing quotation mark
  return out;
}

std::string QuoteWindowsArgument(std::string_view arg) { return "\"" + EscapeWindowsArgument(arg) + "\""; }

}  // namespace platform
