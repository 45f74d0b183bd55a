#include "pipes/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: 3 bytes become 4 characters in two lookups.
constexpr std::array<std::array<char, 2>, 4096> MakePairs() {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (int i = 0; i < 4096; ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return pairs;
}
constexpr std::array<std::array<char, 2>, 4096> kPairs = MakePairs();

void EncodeGroup(std::uint32_t group, char* out) {
  std::memcpy(out, kPairs[group >> 12].data(), 2);
  std::memcpy(out + 2, kPairs[group & 0xfff].data(), 2);
}

// Eight bytes, the first one highest: compilers make this one load and one swap.
std::uint64_t Load8(const unsigned char* p) {
  return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
         std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
         std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
}

// The first six bytes of `bytes` (from Load8) as eight characters.
void EncodeSix(std::uint64_t bytes, char* out) {
  std::memcpy(out, kPairs[bytes >> 52].data(), 2);
  std::memcpy(out + 2, kPairs[bytes >> 40 & 0xfff].data(), 2);
  std::memcpy(out + 4, kPairs[bytes >> 28 & 0xfff].data(), 2);
  std::memcpy(out + 6, kPairs[bytes >> 16 & 0xfff].data(), 2);
}

std::uint32_t Group3(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// The value of each base64 character, -1 for any other byte.
constexpr std::array<signed char, 256> MakeValues() {
  std::array<signed char, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return values;
}
constexpr std::array<signed char, 256> kValues = MakeValues();

int Base64Value(char c) { return kValues[static_cast<unsigned char>(c)]; }

// The fast path keeps a decoded group as the 32-bit word whose bytes in memory are its three
// bytes in order and then a zero, on either byte order: a group is stored with one 4-byte copy,
// and its fourth byte is scratch that the next store overwrites.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

constexpr std::uint32_t InMemoryOrder(std::uint32_t bits) {
  if (kLittleEndian) return (bits >> 16 & 0xff) | (bits & 0xff00) | (bits & 0xff) << 16;
  return bits << 8;
}

// The value of each character at each place of a group, shifted into place and in memory order;
// any other byte has kRefused set (in the fourth byte), so one test of four OR-ed lookups tells a
// group of plain characters.
constexpr std::uint32_t kRefused = kLittleEndian ? 0x80000000u : 0x80u;
using PlaceTable = std::array<std::uint32_t, 256>;

constexpr PlaceTable MakePlace(int shift) {
  PlaceTable table{};
  for (auto& v : table) v = kRefused;
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = InMemoryOrder(static_cast<std::uint32_t>(i) << shift);
  }
  return table;
}
constexpr PlaceTable kPlace0 = MakePlace(18);
constexpr PlaceTable kPlace1 = MakePlace(12);
constexpr PlaceTable kPlace2 = MakePlace(6);
constexpr PlaceTable kPlace3 = MakePlace(0);

// Four characters decoded in memory order, or kRefused set.
std::uint32_t DecodeGroup(const unsigned char* s) {
  return kPlace0[s[0]] | kPlace1[s[1]] | kPlace2[s[2]] | kPlace3[s[3]];
}

// Two decoded groups as eight bytes in memory: six decoded bytes, two of scratch.
std::uint64_t JoinGroups(std::uint32_t first, std::uint32_t second) {
  if (kLittleEndian) return std::uint64_t{first} | std::uint64_t{second} << 24;
  return std::uint64_t{first} << 32 | std::uint64_t{second} << 8;
}

// The 24 bits of a group in the character loop, highest byte first.
void Put3(std::uint32_t group, unsigned char* out) {
  out[0] = static_cast<unsigned char>(group >> 16);
  out[1] = static_cast<unsigned char>(group >> 8);
  out[2] = static_cast<unsigned char>(group);
}

bool IsBase64Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Groups of plain characters from `i` on, 16 and then 4 at a step; stops at the first group with
// anything else (padding, a blank, a stray byte). Returns where it stopped; `size` counts bytes.
// Each step looks up all its characters before it stores anything: a store may alias the text,
// and a lookup after one would have to load again.
std::size_t DecodePlainGroups(const unsigned char* s, std::size_t length, std::size_t i, unsigned char* out,
                              std::size_t& size) {
  unsigned char* o = out + size;
  for (; i + 16 <= length; i += 16, o += 12) {
    const std::uint32_t a = DecodeGroup(s + i);
    const std::uint32_t b = DecodeGroup(s + i + 4);
    const std::uint32_t c = DecodeGroup(s + i + 8);
    const std::uint32_t d = DecodeGroup(s + i + 12);
    if ((a | b | c | d) & kRefused) break;
    const std::uint64_t ab = JoinGroups(a, b);
    const std::uint64_t cd = JoinGroups(c, d);
    std::memcpy(o, &ab, 8);
    std::memcpy(o + 6, &cd, 8);
  }
  for (; i + 4 <= length; i += 4, o += 3) {
    const std::uint32_t group = DecodeGroup(s + i);
    if (group & kRefused) break;
    std::memcpy(o, &group, 4);
  }
  size = static_cast<std::size_t>(o - out);
  return i;
}

}  // namespace

std::string Encode(const unsigned char* data, std::size_t length) {
  std::string text(4 * ((length + 2) / 3), '\0');
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 8 <= length; i += 6, out += 8) EncodeSix(Load8(data + i), out);
  for (; i + 3 <= length; i += 3, out += 4) EncodeGroup(Group3(data + i), out);
  const std::size_t rest = length - i;
  if (rest != 0) {
    const unsigned char last[3] = {data[i], rest == 2 ? data[i + 1] : std::uint8_t{0}, 0};
    EncodeGroup(Group3(last), out);
    out[3] = '=';
    if (rest == 1) out[2] = '=';
  }
  return text;
}

// Strict standard base64: groups of four characters, "=" only as the padding of the last group.
// Line breaks and blanks between characters are skipped, as the system decoder does.
bool Decode(const char* text, std::size_t length, std::vector<unsigned char>& out) {
  out.assign(length / 4 * 3 + 8, 0);  // written in place with scratch bytes past the end, cut to size below
  std::size_t size = 0;
  // The bulk of any text goes in steps of whole groups; the character loop takes a group with
  // anything else (padding, a blank, a stray byte) and hands back at the next group boundary, so
  // text broken into lines stays on the fast path.
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = DecodePlainGroups(s, length, 0, out.data(), size);
  std::uint32_t group = 0;
  int count = 0;
  int padding = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    const int v = Base64Value(c);
    if (v >= 0 && padding == 0) {
      group = (group << 6) | static_cast<std::uint32_t>(v);
      if (++count == 4) {
        Put3(group, out.data() + size);
        size += 3;
        group = 0;
        count = 0;
        i = DecodePlainGroups(s, length, i + 1, out.data(), size) - 1;
      }
      continue;
    }
    if (IsBase64Space(c)) {
      if (count == 0 && padding == 0) i = DecodePlainGroups(s, length, i + 1, out.data(), size) - 1;
      continue;
    }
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
