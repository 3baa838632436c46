#include "platform/json/internal/text_scan.h"

#include <cstring>

namespace platform::json::internal {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// A word where each byte's high bit is set iff that byte of w equals b.
constexpr std::uint64_t bytesEqual(std::uint64_t w, unsigned char b) noexcept {
  const std::uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighs;
}

// High bit set for each byte below 0x20 (bytes >= 0x80 excluded by the caller's mask).
constexpr std::uint64_t bytesBelow0x20(std::uint64_t w) noexcept {
  return (w - kOnes * 0x20) & ~w & kHighs;
}

// Length of the leading run of bytes that a string body copies unchanged: not a quote, not a
// backslash, not a control byte, and (when `stopAtHigh`) ASCII. Eight bytes at a time.
std::size_t plainRun(const char* p, const char* end, bool stopAtHigh) noexcept {
  const char* start = p;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t stop = bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesBelow0x20(w);
    if (stopAtHigh) stop |= w & kHighs;
    if (stop != 0) {
      return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(__builtin_ctzll(stop) / 8);
    }
    p += 8;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (stopAtHigh && c >= 0x80)) break;
    ++p;
  }
  return static_cast<std::size_t>(p - start);
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits after "\u" at p (p points at the backslash); -1 when malformed.
long readUnicodeEscape(const char* p, const char* end) noexcept {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long v = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = hexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void appendCodePoint(std::string& out, std::uint32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

constexpr std::uint32_t kReplacement = 0xFFFD;

}  // namespace

std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const auto avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

StringDecodeResult decodeString(const char* body, const char* end, std::string& out, bool validateUtf8) {
  const char* p = body;
  for (;;) {
    const std::size_t run = plainRun(p, end, validateUtf8);
    out.append(p, run);
    p += run;
    if (p >= end) return {StringFault::UnexpectedEnd, end};
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return {StringFault::None, p + 1};
    if (c < 0x20) return {StringFault::ControlCharacter, p};
    if (c >= 0x80) {  // only reached when validating
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const std::size_t n = utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
      if (n == 0) return {StringFault::InvalidUtf8, p};
      out.append(p, n);
      p += n;
      continue;
    }
    // A backslash.
    if (end - p < 2) return {StringFault::UnexpectedEnd, end};
    char simple = 0;
    switch (p[1]) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return {StringFault::InvalidEscape, p};
    }
    if (simple != 0) {
      out.push_back(simple);
      p += 2;
      continue;
    }
    const long unit = readUnicodeEscape(p, end);
    if (unit < 0) {
      // A "\u" cut short by the end of the input is an early end, not a bad escape.
      const bool cut = end - p < 6 && [&] {
        for (const char* q = p + 2; q < end; ++q) {
          if (hexValue(*q) < 0) return false;
        }
        return true;
      }();
      return {cut ? StringFault::UnexpectedEnd : StringFault::InvalidEscape, cut ? end : p};
    }
    p += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = readUnicodeEscape(p, end);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendCodePoint(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<std::uint32_t>(low) - 0xDC00));
        p += 6;
      } else {
        appendCodePoint(out, kReplacement);  // high half without its low half
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      appendCodePoint(out, kReplacement);  // low half without a high half before it
    } else {
      appendCodePoint(out, static_cast<std::uint32_t>(unit));
    }
  }
}

}  // namespace platform::json::internal
