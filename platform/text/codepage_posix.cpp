#include "platform/text/codepage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iconv.h>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/os_config.h"

namespace platform {
namespace {

// Owns one iconv descriptor for one conversion.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from)
      : m_to(to), m_from(from), m_cd(::iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) ::iconv_close(m_cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  bool Converts(const std::string& to, const std::string& from) const { return m_to == to && m_from == from; }

  // Run, remembering the last few short texts: the spans outside ASCII in replies are mostly the
  // same few messages, and a call into iconv costs more than looking them up.
  std::string RunRemembered(std::string_view in, const std::string& replacement, bool utf8Input) {
    if (in.size() > kRememberedSize) return Run(in, replacement, utf8Input);
    for (const Remembered& r : m_remembered) {
      if (r.utf8Input == utf8Input && r.in == in && r.replacement == replacement) return r.out;
    }
    Remembered& slot = m_remembered[m_nextSlot];
    m_nextSlot = (m_nextSlot + 1) % m_remembered.size();
    slot = {std::string(in), replacement, utf8Input, Run(in, replacement, utf8Input)};
    return slot.out;
  }

  // Converts, putting `replacement` in place of each character that cannot be converted and
  // skipping one input byte for it (and, for UTF-8 input, the rest of that sequence).
  std::string Run(std::string_view in, const std::string& replacement, bool utf8Input) {
    ::iconv(m_cd, nullptr, nullptr, nullptr, nullptr);  // a kept descriptor starts from its initial state
    std::string out;
    char* inPtr = const_cast<char*>(in.data());
    std::size_t inLeft = in.size();
    char buf[1024];
    while (inLeft > 0) {
      char* outPtr = buf;
      std::size_t outLeft = sizeof buf;
      const std::size_t r = ::iconv(m_cd, &inPtr, &inLeft, &outPtr, &outLeft);
      out.append(buf, static_cast<std::size_t>(outPtr - buf));
      if (r != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: an unconvertible or broken character.
      out += replacement;
      std::size_t skip = utf8Input ? SequenceLength(static_cast<unsigned char>(*inPtr)) : 1;
      if (skip > inLeft) skip = inLeft;
      inPtr += skip;
      inLeft -= skip;
      ::iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* outPtr = buf;
    std::size_t outLeft = sizeof buf;
    ::iconv(m_cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buf, static_cast<std::size_t>(outPtr - buf));
    return out;
  }

 private:
  static std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    return 1;
  }

  struct Remembered {
    std::string in;
    std::string replacement;
    bool utf8Input = false;
    std::string out;
  };
  static constexpr std::size_t kRememberedSize = 128;

  std::string m_to;
  std::string m_from;
  iconv_t m_cd;
  std::array<Remembered, 8> m_remembered{};
  std::size_t m_nextSlot = 0;
};

std::string_view UpToZero(std::string_view s) {
  const auto z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

// Descriptors outlive the threads that opened them: opening one costs more than converting a
// reply (the module lookup runs under a lock), and a client thread lives only as long as its
// connection. A thread hands its descriptors back here when it ends; the next thread that needs
// the same conversion takes one. Each descriptor is used by one thread at a time.
class ConverterPool {
 public:
  std::unique_ptr<Converter> Take(const std::string& to, const std::string& from) {
    {
      std::lock_guard guard(m_lock);
      for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
        if ((*it)->Converts(to, from)) {
          std::unique_ptr<Converter> c = std::move(*it);
          m_idle.erase(it);
          return c;
        }
      }
    }
    return std::make_unique<Converter>(to, from);
  }

  void Give(std::unique_ptr<Converter> c) {
    std::lock_guard guard(m_lock);
    if (m_idle.size() < kMaxIdle) m_idle.push_back(std::move(c));
  }

 private:
  static constexpr std::size_t kMaxIdle = 32;
  std::mutex m_lock;
  std::vector<std::unique_ptr<Converter>> m_idle;
};

// Never destroyed: threads still running while the process exits hand their descriptors back.
ConverterPool& ThePool() {
  static ConverterPool* const pool = new ConverterPool;
  return *pool;
}

// The descriptors a thread holds, a few pairs at most, given back to the pool when it ends.
class ThreadConverters {
 public:
  ~ThreadConverters() {
    for (auto& c : m_kept) ThePool().Give(std::move(c));
  }

  Converter& For(const std::string& to, const std::string& from) {
    for (auto& c : m_kept) {
      if (c->Converts(to, from)) return *c;
    }
    if (m_kept.size() >= kMaxKept) {
      ThePool().Give(std::move(m_kept.front()));
      m_kept.erase(m_kept.begin());
    }
    m_kept.push_back(ThePool().Take(to, from));
    return *m_kept.back();
  }

 private:
  static constexpr std::size_t kMaxKept = 4;
  std::vector<std::unique_ptr<Converter>> m_kept;
};

Converter& ConverterFor(const std::string& to, const std::string& from) {
  thread_local ThreadConverters converters;
  return converters.For(to, from);
}

// Eight bytes at a time: requests and replies of megabytes are checked on every pass.
bool IsAscii(std::string_view s) {
  // Four words a step, each into its own sum, so that the loads do not wait on one another.
  std::uint64_t any = 0;
  std::uint64_t sums[4] = {};
  std::size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i + 8 * k, sizeof word);
      sums[k] |= word;
    }
  }
  any = sums[0] | sums[1] | sums[2] | sums[3];
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    any |= word;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

// Whether the code page writes every ASCII character as that one byte, both ways (CP949 and the
// other ANSI code pages do; UTF-16 or EBCDIC pages do not). Asked of iconv once per code page;
// each thread remembers the last answer.
bool AskKeepsAscii(const std::string& codePage) {
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  Converter& to = ConverterFor(codePage, "UTF-8");
  Converter& from = ConverterFor("UTF-8", codePage);
  return to.ok() && from.ok() && to.Run(ascii, "?", true) == ascii && from.Run(ascii, "?", false) == ascii;
}

bool KeepsAscii(const std::string& codePage) {
  thread_local std::string known;
  thread_local bool keeps = false;
  if (known == codePage && !known.empty()) return keeps;
  static std::mutex lock;
  static std::map<std::string, bool> answers;
  {
    std::lock_guard guard(lock);
    if (const auto it = answers.find(codePage); it != answers.end()) {
      keeps = it->second;
      known = codePage;
      return keeps;
    }
  }
  keeps = AskKeepsAscii(codePage);
  known = codePage;
  std::lock_guard guard(lock);
  if (answers.size() < 16) answers.emplace(codePage, keeps);
  return keeps;
}

// Converts `text` with `c`. In a code page that keeps ASCII, the bytes before the first byte of
// 0x80 or above, and after the byte that follows the last one, are ASCII characters, the same in
// both encodings (a character outside ASCII begins with such a byte, and in the double-byte pages
// ends at most one byte after the last one); only the span between goes through iconv. A reply
// with one message in Korean converts a few dozen bytes instead of all of it.
std::string Convert(Converter& c, std::string_view text, bool keepsAscii, const std::string& replacement,
                    bool utf8Input) {
  const auto high = [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; };
  if (!keepsAscii) return c.Run(text, replacement, utf8Input);
  const std::size_t first = static_cast<std::size_t>(std::find_if(text.begin(), text.end(), high) - text.begin());
  if (first == text.size()) return std::string(text);
  const std::size_t last = text.size() - 1 - static_cast<std::size_t>(std::find_if(text.rbegin(), text.rend(), high) - text.rbegin());
  const std::size_t end = std::min(last + 2, text.size());
  std::string out(text.substr(0, first));
  out += c.RunRemembered(text.substr(first, end - first), replacement, utf8Input);
  out += text.substr(end);
  return out;
}

}  // namespace

// Text that is all ASCII (nearly every request and reply) converts to itself; only other text
// goes through iconv.
std::string Utf8ToCodePage(std::string_view utf8, const std::string& codePage) {
  const std::string_view text = UpToZero(utf8);
  const bool keepsAscii = KeepsAscii(codePage);
  if (keepsAscii && IsAscii(text)) return std::string(text);
  Converter& c = ConverterFor(codePage, "UTF-8");
  if (!c.ok()) return std::string(text);
  return Convert(c, text, keepsAscii, "?", true);
}

std::string CodePageToUtf8(std::string_view narrow, const std::string& codePage) {
  const bool keepsAscii = KeepsAscii(codePage);
  if (keepsAscii && IsAscii(narrow)) return std::string(narrow);
  Converter& c = ConverterFor("UTF-8", codePage);
  if (!c.ok()) return std::string(narrow);
  return Convert(c, narrow, keepsAscii, "\xEF\xBF\xBD", false);
}

std::string Utf8ToCodePage(std::string_view utf8) { return Utf8ToCodePage(utf8, GetOsConfig()->codePage); }

std::string Utf8ToCodePageTaking(std::string&& utf8) {
  const std::string& codePage = GetOsConfig()->codePage;
  if (KeepsAscii(codePage) && IsAscii(utf8) && utf8.find('\0') == std::string::npos) return std::move(utf8);
  return Utf8ToCodePage(std::string_view(utf8), codePage);
}

std::string CodePageToUtf8Taking(std::string&& narrow) {
  const std::string& codePage = GetOsConfig()->codePage;
  if (KeepsAscii(codePage) && IsAscii(narrow)) return std::move(narrow);
  return CodePageToUtf8(std::string_view(narrow), codePage);
}
std::string CodePageToUtf8(std::string_view narrow) { return CodePageToUtf8(narrow, GetOsConfig()->codePage); }

}  // namespace platform
