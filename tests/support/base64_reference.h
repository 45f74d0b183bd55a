// The reference reading of the pipe cipher's base64 text: the character loop that base64::Decode
// falls back to, one character at a time from the start, as the service read every text before
// it had whole-group steps. Header only: the differential tests and the base64 fuzzer both use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace base64_reference {

inline int Value(char c) {
  static const std::array<signed char, 256> values = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
  }();
  return values[static_cast<unsigned char>(c)];
}

// Strict standard base64: groups of four, "=" only as the padding of the last group, blanks
// (CR, LF, space, tab) skipped anywhere, anything else refused, and an empty result refused.
inline bool Decode(const char* text, std::size_t length, std::vector<unsigned char>& out) {
  out.clear();
  unsigned group = 0;
  int count = 0;
  int padding = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    const int v = Value(c);
    if (v >= 0 && padding == 0) {
      group = (group << 6) | static_cast<unsigned>(v);
      if (++count == 4) {
        out.push_back(static_cast<unsigned char>(group >> 16));
        out.push_back(static_cast<unsigned char>(group >> 8));
        out.push_back(static_cast<unsigned char>(group));
        group = 0;
        count = 0;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (count < 2 || ++padding + count > 4) return false;
      continue;
    }
    return false;
  }
  if (count == 0) return padding == 0 && !out.empty();
  if (count + padding != 4) return false;
  group <<= 6 * (4 - count);
  out.push_back(static_cast<unsigned char>(group >> 16));
  if (count == 3) out.push_back(static_cast<unsigned char>(group >> 8));
  return true;
}

}  // namespace base64_reference
