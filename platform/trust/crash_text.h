// Text built into a caller's fixed buffer without the heap, locks or stdio, for code that runs in
// a crash handler (where snprintf may allocate or take a lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

class CrashText {
 public:
  // `buffer` holds `size` bytes; the text is always terminated. Text that does not fit marks the
  // whole text as failed instead of cutting it.
  CrashText(char* buffer, std::size_t size) : m_buffer(buffer), m_size(size) {
    if (m_size > 0) m_buffer[0] = '\0';
  }

  bool ok() const { return m_ok; }
  const char* c_str() const { return m_buffer; }
  std::size_t size() const { return m_length; }
  std::string_view view() const { return {m_buffer, m_length}; }

  CrashText& Append(std::string_view text) {
    if (!m_ok || m_length + text.size() >= m_size) {
      m_ok = false;
      return *this;
    }
    for (char c : text) m_buffer[m_length++] = c;
    m_buffer[m_length] = '\0';
    return *this;
  }

  // Decimal, padded with leading zeros to `width` digits.
  CrashText& AppendDecimal(std::uint64_t value, int width = 1) { return AppendDigits(value, 10, width); }

  // Lower-case hexadecimal, padded with leading zeros to `width` digits.
  CrashText& AppendHex(std::uint64_t value, int width = 1) { return AppendDigits(value, 16, width); }

 private:
  CrashText& AppendDigits(std::uint64_t value, unsigned base, int width) {
    char digits[20];
    int count = 0;
    while (count == 0 || value > 0 || count < width) {
      if (count == static_cast<int>(sizeof digits)) break;
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    }
    char text[20];
    for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    return Append(std::string_view(text, static_cast<std::size_t>(count)));
  }

  char* m_buffer;
  std::size_t m_size;
  std::size_t m_length = 0;
  bool m_ok = m_size > 0;
};

}  // namespace platform
