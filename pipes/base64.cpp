#include "pipes/base64.h"

#include <openssl/evp.h>

#include <array>

namespace base64 {

// Standard base64 without line breaks, with "=" padding.
std::string Encode(const unsigned char* data, std::size_t length) {
  std::string text(4 * ((length + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(length));
  text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return text;
}

namespace {

// The value of each base64 character, -1 for any other byte: one lookup per byte of text that can
// be megabytes long.
constexpr std::array<signed char, 256> MakeBase64Values() {
  std::array<signed char, 256> values{};
  for (auto& v : values) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return values;
}
constexpr std::array<signed char, 256> kBase64Values = MakeBase64Values();

int Base64Value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

bool IsBase64Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Strict standard base64: groups of four characters, "=" only as the padding of the last group.
// Line breaks and blanks between characters are skipped, as the system decoder does.
bool Decode(const char* text, std::size_t length, std::vector<unsigned char>& out) {
  out.assign(length / 4 * 3 + 3, 0);  // written in place, cut to size below
  std::size_t size = 0;
  std::size_t i = 0;
  // Groups of four plain characters, the bulk of any text, in one step each; the first group
  // with anything else (padding, a blank, a stray byte) goes to the character loop below.
  for (; i + 4 <= length; i += 4) {
    const int a = Base64Value(text[i]);
    const int b = Base64Value(text[i + 1]);
    const int c = Base64Value(text[i + 2]);
    const int d = Base64Value(text[i + 3]);
    if ((a | b | c | d) < 0) break;
    const unsigned group = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                           (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
    out[size] = static_cast<unsigned char>(group >> 16);
    out[size + 1] = static_cast<unsigned char>(group >> 8);
    out[size + 2] = static_cast<unsigned char>(group);
    size += 3;
  }
  unsigned group = 0;
  int count = 0;
  int padding = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    const int v = Base64Value(c);
    if (v >= 0 && padding == 0) {
      group = (group << 6) | static_cast<unsigned>(v);
      if (++count == 4) {
        out[size] = static_cast<unsigned char>(group >> 16);
        out[size + 1] = static_cast<unsigned char>(group >> 8);
        out[size + 2] = static_cast<unsigned char>(group);
        size += 3;
        group = 0;
        count = 0;
      }
      continue;
    }
    if (IsBase64Space(c)) continue;
    if (c == '=') {
      if (count < 2 || ++padding + count > 4) return false;
      continue;
    }
    return false;  // not base64, or a character after the padding
  }
  out.resize(size);
  if (count == 0) return padding == 0 && !out.empty();
  if (count + padding != 4) return false;
  group <<= 6 * (4 - count);
  out.push_back(static_cast<unsigned char>(group >> 16));
  if (count == 3) out.push_back(static_cast<unsigned char>(group >> 8));
  return true;
}

}  // namespace base64
