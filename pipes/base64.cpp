#include "pipes/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUILLON_BASE64_SSSE3 1
#endif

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

// The widest vector steps a conversion may take.
enum class Steps { kPortable, kSsse3, kAvx2 };

#ifdef QUILLON_BASE64_SSSE3
// The vector steps (SSSE3, checked at run time): sixteen characters are checked and translated
// with byte shuffles indexed by their nibbles. A character is refused when its bit for its high
// nibble is set in the mask for its low nibble; high nibbles 0, 1 and 8 to 15 hold no base64
// character at all and share one bit that every mask has.
struct NibbleTables {
  std::array<std::uint8_t, 16> maskOfLow{};
  std::array<std::uint8_t, 16> bitOfHigh{};
};

constexpr NibbleTables MakeNibbleTables() {
  NibbleTables t;
  for (int high = 0; high < 16; ++high) t.bitOfHigh[high] = high >= 2 && high <= 7 ? 1 << (high - 1) : 1;
  for (int low = 0; low < 16; ++low) {
    t.maskOfLow[low] = 1;
    for (int high = 2; high <= 7; ++high) {
      if (kValues[high << 4 | low] < 0) t.maskOfLow[low] |= t.bitOfHigh[high];
    }
  }
  return t;
}
constexpr NibbleTables kNibbles = MakeNibbleTables();

// What to add to a character of each high nibble to get its value; "/" differs from "+".
constexpr std::array<std::int8_t, 16> kOffsetOfHigh = {0, 0, 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a'};
constexpr std::int8_t kSlashCorrection = (63 - '/') - (62 - '+');

__attribute__((target("ssse3"))) __m128i Load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("ssse3"))) std::size_t DecodeVectorBlocks(const unsigned char* s, std::size_t length,
                                                                std::size_t i, unsigned char* out,
                                                                std::size_t& size) {
  const __m128i maskOfLow = Load16(kNibbles.maskOfLow.data());
  const __m128i bitOfHigh = Load16(kNibbles.bitOfHigh.data());
  const __m128i offsetOfHigh = Load16(reinterpret_cast<const std::uint8_t*>(kOffsetOfHigh.data()));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i slashCorrection = _mm_set1_epi8(kSlashCorrection);
  const __m128i pairs = _mm_set1_epi32(0x01400140);    // first of two characters times 64, plus the second
  const __m128i groups = _mm_set1_epi32(0x00011000);   // first 12 bits times 4096, plus the second
  // The three bytes of each 32-bit group, highest first, packed; the last four bytes are scratch.
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  unsigned char* o = out + size;
  for (; i + 16 <= length; i += 16, o += 12) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(chars, 4), nibble);
    const __m128i low = _mm_and_si128(chars, nibble);
    const __m128i refused = _mm_and_si128(_mm_shuffle_epi8(maskOfLow, low), _mm_shuffle_epi8(bitOfHigh, high));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(refused, _mm_setzero_si128())) != 0xffff) break;
    __m128i offset = _mm_shuffle_epi8(offsetOfHigh, high);
    offset = _mm_add_epi8(offset, _mm_and_si128(_mm_cmpeq_epi8(chars, slash), slashCorrection));
    const __m128i values = _mm_add_epi8(chars, offset);
    const __m128i bits = _mm_madd_epi16(_mm_maddubs_epi16(values, pairs), groups);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(bits, order));
  }
  size = static_cast<std::size_t>(o - out);
  return i;
}

__attribute__((target("avx2"))) __m256i Broadcast16(const void* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

// The constants of the 32-character steps.
struct WideDecode {
  __m256i maskOfLow, bitOfHigh, offsetOfHigh, nibble, slash, slashCorrection, pairs, groups, order, join;
};

// Which of 32 characters are refused (nonzero bytes); `high` gets their high nibbles.
__attribute__((target("avx2"), always_inline)) inline __m256i WideRefused(const WideDecode& k, __m256i chars,
                                                                           __m256i& high) {
  high = _mm256_and_si256(_mm256_srli_epi32(chars, 4), k.nibble);
  const __m256i low = _mm256_and_si256(chars, k.nibble);
  return _mm256_and_si256(_mm256_shuffle_epi8(k.maskOfLow, low), _mm256_shuffle_epi8(k.bitOfHigh, high));
}

// 32 plain characters to 24 bytes, stored with 8 bytes of scratch after them.
__attribute__((target("avx2"), always_inline)) inline void WideStore(const WideDecode& k, __m256i chars,
                                                                     __m256i high, unsigned char* to) {
  __m256i offset = _mm256_shuffle_epi8(k.offsetOfHigh, high);
  offset = _mm256_add_epi8(offset, _mm256_and_si256(_mm256_cmpeq_epi8(chars, k.slash), k.slashCorrection));
  const __m256i values = _mm256_add_epi8(chars, offset);
  const __m256i bits = _mm256_madd_epi16(_mm256_maddubs_epi16(values, k.pairs), k.groups);
  const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bits, k.order), k.join);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), packed);
}

// The same steps on 32 characters at once (AVX2): each 128-bit half works as above, and one
// permutation joins the halves' twelve bytes. Each step stores 32 bytes, of which 24 are kept.
__attribute__((target("avx2"))) std::size_t DecodeWideBlocks(const unsigned char* s, std::size_t length,
                                                             std::size_t i, unsigned char* out, std::size_t& size) {
  const WideDecode k = {
      Broadcast16(kNibbles.maskOfLow.data()),
      Broadcast16(kNibbles.bitOfHigh.data()),
      Broadcast16(kOffsetOfHigh.data()),
      _mm256_set1_epi8(0x0f),
      _mm256_set1_epi8('/'),
      _mm256_set1_epi8(kSlashCorrection),
      _mm256_set1_epi32(0x01400140),
      _mm256_set1_epi32(0x00011000),
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                       2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1),
      _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7),
  };
  unsigned char* o = out + size;
  // Two steps share one test; where it fails, the narrower steps take over from the first.
  for (; i + 64 <= length; i += 64, o += 48) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
    __m256i firstHigh;
    __m256i secondHigh;
    const __m256i refused = _mm256_or_si256(WideRefused(k, first, firstHigh), WideRefused(k, second, secondHigh));
    if (!_mm256_testz_si256(refused, refused)) break;
    WideStore(k, first, firstHigh, o);
    WideStore(k, second, secondHigh, o + 24);
  }
  for (; i + 32 <= length; i += 32, o += 24) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i high;
    const __m256i refused = WideRefused(k, chars, high);
    if (!_mm256_testz_si256(refused, refused)) break;
    WideStore(k, chars, high, o);
  }
  size = static_cast<std::size_t>(o - out);
  return i;
}

// Twelve bytes to sixteen characters a step (reading sixteen bytes). Each 32-bit lane gets the
// bytes b, a, c, b of a group a b c; two masked multiplies move its four 6-bit values into bytes
// of their own, and a shuffle indexed by each value's range gives what to add to make it a
// character.
__attribute__((target("ssse3"))) std::size_t EncodeVectorBlocks(const unsigned char* data, std::size_t length,
                                                                char*& out) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i firstAndThird = _mm_set1_epi32(0x0fc0fc00);
  const __m128i firstAndThirdDown = _mm_set1_epi32(0x04000040);
  const __m128i secondAndFourth = _mm_set1_epi32(0x003f03f0);
  const __m128i secondAndFourthUp = _mm_set1_epi32(0x01000010);
  // Ranges: 0 for 26..51 (a-z), 1..10 for 52..61 (0-9), 11 for 62, 12 for 63, 13 for 0..25 (A-Z).
  const __m128i offsetOfRange = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                              '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= length; i += 12, out += 16) {
    const __m128i lanes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(lanes, firstAndThird), firstAndThirdDown);
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(lanes, secondAndFourth), secondAndFourthUp);
    const __m128i values = _mm_or_si128(high, low);
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(values, _mm_shuffle_epi8(offsetOfRange, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
  }
  return i;
}

// The same steps on 24 bytes at once (AVX2), each 128-bit half taking twelve of them; the rest
// goes to the 16-character steps.
__attribute__((target("avx2"))) std::size_t EncodeWideBlocks(const unsigned char* data, std::size_t length,
                                                             char*& out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i firstAndThird = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i firstAndThirdDown = _mm256_set1_epi32(0x04000040);
  const __m256i secondAndFourth = _mm256_set1_epi32(0x003f03f0);
  const __m256i secondAndFourthUp = _mm256_set1_epi32(0x01000010);
  const __m256i offsetOfRange =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= length; i += 24, out += 32) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 12));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
    const __m256i lanes = _mm256_shuffle_epi8(both, spread);
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(lanes, firstAndThird), firstAndThirdDown);
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(lanes, secondAndFourth), secondAndFourthUp);
    const __m256i values = _mm256_or_si256(high, low);
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_or_si256(
        range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values), _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsetOfRange, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i + EncodeVectorBlocks(data + i, length - i, out);
}

Steps BestSteps() {
  static const Steps best = __builtin_cpu_supports("avx2")    ? Steps::kAvx2
                            : __builtin_cpu_supports("ssse3") ? Steps::kSsse3
                                                              : Steps::kPortable;
  return best;
}
#else
std::size_t EncodeVectorBlocks(const unsigned char*, std::size_t, char*&) { return 0; }
std::size_t EncodeWideBlocks(const unsigned char*, std::size_t, char*&) { return 0; }
std::size_t DecodeVectorBlocks(const unsigned char*, std::size_t, std::size_t i, unsigned char*, std::size_t&) {
  return i;
}
std::size_t DecodeWideBlocks(const unsigned char*, std::size_t, std::size_t i, unsigned char*, std::size_t&) {
  return i;
}
Steps BestSteps() { return Steps::kPortable; }
#endif

// Steps no wider than the processor has.
Steps Within(Steps asked) { return std::min(asked, BestSteps()); }

// Groups of plain characters from `i` on, 16 and then 4 at a step; stops at the first group with
// anything else (padding, a blank, a stray byte). Returns where it stopped; `size` counts bytes.
// Each step looks up all its characters before it stores anything: a store may alias the text,
// and a lookup after one would have to load again.
std::size_t DecodePlainGroups(const unsigned char* s, std::size_t length, std::size_t i, unsigned char* out,
                              std::size_t& size, Steps steps) {
  if (steps == Steps::kAvx2) i = DecodeWideBlocks(s, length, i, out, size);
  if (steps != Steps::kPortable) i = DecodeVectorBlocks(s, length, i, out, size);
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

void EncodeWith(const unsigned char* data, std::size_t length, char* out, Steps steps) {
  std::size_t i = steps == Steps::kAvx2    ? EncodeWideBlocks(data, length, out)
                  : steps == Steps::kSsse3 ? EncodeVectorBlocks(data, length, out)
                                           : 0;
  for (; i + 8 <= length; i += 6, out += 8) EncodeSix(Load8(data + i), out);
  for (; i + 3 <= length; i += 3, out += 4) EncodeGroup(Group3(data + i), out);
  const std::size_t rest = length - i;
  if (rest != 0) {
    const unsigned char last[3] = {data[i], rest == 2 ? data[i + 1] : std::uint8_t{0}, 0};
    EncodeGroup(Group3(last), out);
    out[3] = '=';
    if (rest == 1) out[2] = '=';
  }
}

std::string EncodeToString(const unsigned char* data, std::size_t length, Steps steps) {
  std::string text(EncodedLength(length), '\0');
  EncodeWith(data, length, text.data(), Within(steps));
  return text;
}

}  // namespace

std::string Encode(const unsigned char* data, std::size_t length) {
  return EncodeToString(data, length, Steps::kAvx2);
}

void EncodeInto(const unsigned char* data, std::size_t length, char* out) {
  EncodeWith(data, length, out, BestSteps());
}

std::string EncodePortable(const unsigned char* data, std::size_t length) {
  return EncodeToString(data, length, Steps::kPortable);
}

std::string EncodeSsse3(const unsigned char* data, std::size_t length) {
  return EncodeToString(data, length, Steps::kSsse3);
}

namespace {

// Strict standard base64: groups of four characters, "=" only as the padding of the last group.
// Line breaks and blanks between characters are skipped, as the system decoder does.
// `out` has room for DecodeRoom(length) bytes: the steps store whole words, with scratch bytes past
// the decoded ones.
bool DecodeWith(const char* text, std::size_t length, unsigned char* out, std::size_t& decoded, Steps steps) {
  std::size_t size = 0;
  // The bulk of any text goes in steps of whole groups; the character loop takes a group with
  // anything else (padding, a blank, a stray byte) and hands back at the next group boundary, so
  // text broken into lines stays on the fast path.
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = DecodePlainGroups(s, length, 0, out, size, steps);
  std::uint32_t group = 0;
  int count = 0;
  int padding = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    const int v = Base64Value(c);
    if (v >= 0 && padding == 0) {
      group = (group << 6) | static_cast<std::uint32_t>(v);
      if (++count == 4) {
        Put3(group, out + size);
        size += 3;
        group = 0;
        count = 0;
        i = DecodePlainGroups(s, length, i + 1, out, size, steps) - 1;
      }
      continue;
    }
    if (IsBase64Space(c)) {
      if (count == 0 && padding == 0) i = DecodePlainGroups(s, length, i + 1, out, size, steps) - 1;
      continue;
    }
    if (c == '=') {
      if (count < 2 || ++padding + count > 4) return false;
      continue;
    }
    return false;  // not base64, or a character after the padding
  }
  decoded = size;
  if (count == 0) return padding == 0 && size != 0;
  if (count + padding != 4) return false;
  group <<= 6 * (4 - count);
  out[decoded++] = static_cast<unsigned char>(group >> 16);
  if (count == 3) out[decoded++] = static_cast<unsigned char>(group >> 8);
  return true;
}

bool DecodeToVector(const char* text, std::size_t length, std::vector<unsigned char>& out, Steps steps) {
  out.resize(DecodeRoom(length));
  std::size_t size = 0;
  if (!DecodeWith(text, length, out.data(), size, Within(steps))) return false;
  out.resize(size);
  return true;
}

}  // namespace

bool Decode(const char* text, std::size_t length, std::vector<unsigned char>& out) {
  return DecodeToVector(text, length, out, Steps::kAvx2);
}

bool DecodeInto(const char* text, std::size_t length, unsigned char* out, std::size_t& size) {
  return DecodeWith(text, length, out, size, BestSteps());
}

bool DecodePortable(const char* text, std::size_t length, std::vector<unsigned char>& out) {
  return DecodeToVector(text, length, out, Steps::kPortable);
}

bool DecodeSsse3(const char* text, std::size_t length, std::vector<unsigned char>& out) {
  return DecodeToVector(text, length, out, Steps::kSsse3);
}

}  // namespace base64
