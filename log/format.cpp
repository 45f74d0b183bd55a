// The wvsprintf conversions, on our own: the subset is small, and printf's floating point and
// positional arguments must not be reachable from a log format.
#include <cstdint>
#include <cstdio>
#include <string>

#include "log/log.h"

namespace logging {
namespace {

// Expands a printf-like format string into a std::string. FormatV copies plain text through and,
// at each percent sign, has ParseSpec fill a fresh Spec and hands the conversion letter to
// Convert. Convert takes the argument of the size the Spec names, turns it into text and lets Pad
// bring it to the width. The argument list is passed by reference all the way down, so each
// conversion continues where the previous one stopped.
struct Spec {
  bool left = false;
  bool zero = false;
  bool alternate = false;
  int width = 0;
  int precision = -1;
  int size = 0;  // -1 h, 0 int, 1 long, 2 long long
};

// The left flag is tested before the zero flag, so it wins when both are given. With width 6 and
// zero fill, "-42" and a prefixLen of 1 become "-00042".
void Pad(std::string& out, const std::string& body, const Spec& spec, bool zeroAllowed, std::size_t prefixLen = 0) {
  const int fill = spec.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out += body;
  } else if (spec.left) {
    out += body;
    out.append(static_cast<std::size_t>(fill), ' ');
  } else if (spec.zero && zeroAllowed) {
    // Zeros go between the sign or 0x prefix and the digits.
    out.append(body, 0, prefixLen);
    out.append(static_cast<std::size_t>(fill), '0');
    out.append(body, prefixLen, std::string::npos);
  } else {
    out.append(static_cast<std::size_t>(fill), ' ');
    out += body;
  }
}

std::string Digits(std::uint64_t v, unsigned base, bool upper, int precision) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), digits[v % base]);
    v /= base;
  }
  // Zero leaves the loop with no digits: it prints "0" without a precision, nothing with precision
  // 0, and "000" with precision 3.
  if (precision < 0 && s.empty()) s = "0";
  while (static_cast<int>(s.size()) < precision) s.insert(s.begin(), '0');
  return s;
}

std::int64_t SignedArg(va_list& args, int size) {
  if (size >= 2) return va_arg(args, long long);
  if (size == 1) return va_arg(args, long);
  // A short is promoted to int when passed through "...", so it is read as int and then narrowed:
  // 65535 with h gives -1.
  const int v = va_arg(args, int);
  return size < 0 ? static_cast<short>(v) : v;
}

std::uint64_t UnsignedArg(va_list& args, int size) {
  if (size >= 2) return va_arg(args, unsigned long long);
  if (size == 1) return va_arg(args, unsigned long);
  const unsigned v = va_arg(args, unsigned);
  return size < 0 ? static_cast<unsigned short>(v) : v;
}

const char* ParseSpec(const char* p, Spec& spec) {
  for (;; ++p) {
    if (*p == '-') spec.left = true;
    else if (*p == '0') spec.zero = true;
    else if (*p == '#') spec.alternate = true;
    else break;
  }
  // Growth stops once the value reaches 100000, so the largest width is 999999 and the int cannot
  // overflow.
  for (; *p >= '0' && *p <= '9'; ++p) spec.width = spec.width < 100000 ? spec.width * 10 + (*p - '0') : spec.width;
  if (*p == '.') {
    spec.precision = 0;
    for (++p; *p >= '0' && *p <= '9'; ++p) {
      spec.precision = spec.precision < 100000 ? spec.precision * 10 + (*p - '0') : spec.precision;
    }
  }
  if (*p == 'h') { spec.size = -1; ++p; }
  else if (*p == 'l') { spec.size = 1; ++p; if (*p == 'l') { spec.size = 2; ++p; } }
  else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') { spec.size = 2; p += 3; }
  return p;
}

void Convert(std::string& out, char type, const Spec& spec, va_list& args) {
  switch (type) {
    case 'c':
    case 'C':
      Pad(out, std::string(1, static_cast<char>(va_arg(args, int))), spec, false);
      break;
    case 'd':
    case 'i': {
      const std::int64_t v = SignedArg(args, spec.size);
      // Negating in unsigned arithmetic also handles the lowest 64-bit value, whose magnitude does
      // not fit a signed one.
      const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      const std::string body = (v < 0 ? "-" : "") + Digits(mag, 10, false, spec.precision);
      // An explicit precision turns zero fill off: "%06.3d" of 5 gives three blanks and "005".
      Pad(out, body, spec, spec.precision < 0, v < 0 ? 1 : 0);
      break;
    }
    case 'u':
      Pad(out, Digits(UnsignedArg(args, spec.size), 10, false, spec.precision), spec, spec.precision < 0);
      break;
    case 'x':
    case 'X': {
      const std::uint64_t v = UnsignedArg(args, spec.size);
      const std::string prefix = spec.alternate && v != 0 ? (type == 'x' ? "0x" : "0X") : "";
      Pad(out, prefix + Digits(v, 16, type == 'X', spec.precision), spec, spec.precision < 0, prefix.size());
      break;
    }
    case 's':
    case 'S': {
      const char* s = va_arg(args, const char*);
      // The whole string is read before the precision cuts it, so it must be terminated even when
      // a precision is given.
      std::string body = s ? s : "(null)";
      if (spec.precision >= 0 && body.size() > static_cast<std::size_t>(spec.precision)) body.resize(static_cast<std::size_t>(spec.precision));
      Pad(out, body, spec, false);
      break;
    }
    default:
      out += type;  // an unknown conversion prints its letter and takes no argument
      break;
  }
}

}  // namespace

std::string FormatV(const char* format, va_list args) {
  std::string out;
  if (format == nullptr) return out;
  va_list ap;
  // Convert advances this copy, leaving the caller's list where it was.
  va_copy(ap, args);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == '%') {
      out += '%';
      continue;
    }
    Spec spec;
    p = ParseSpec(p, spec);
    // The format ended inside a specification; going on would step past the terminator.
    if (*p == '\0') break;
    Convert(out, *p, spec, ap);
  }
  va_end(ap);
  return out;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = FormatV(format, args);
  va_end(args);
  return s;
}

}  // namespace logging
