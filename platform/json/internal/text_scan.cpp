#include "platform/json/internal/text_scan.h"

#include <array>
#include <cstring>

#include "platform/codec/hex_digit.h"
#include "platform/json/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#if defined(__SSE2__)
  // SSE2 is part of every x86-64 CPU, so this needs no run-time check.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i top3 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_and_si128(v, top3), zero));
    int mask = _mm_movemask_epi8(stop);
    if (stopAtHigh) mask |= _mm_movemask_epi8(v);
    if (mask != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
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

using platform::codec::hexValue;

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

// Writes the UTF-8 form of cp at w and returns the byte after it.
char* putCodePoint(char* w, std::uint32_t cp) noexcept { return w + encodeUtf8(cp, w); }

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

namespace {

StringDecodeResult decodeEscape(const char*& p, const char* end, char*& w) noexcept;

// The decoding loop proper. `w` has room for (end - body) bytes: no escape decodes to more
// bytes than its text, so the output never outgrows the input.
StringDecodeResult decodeInto(const char* body, const char* end, char*& w, bool validateUtf8) noexcept {
  const char* p = body;
  for (;;) {
#if defined(__SSE2__)
    // Copy sixteen bytes at a time before looking at them: the output has room, since what
    // is written never outruns what is read, and a stop byte is simply overwritten later.
    {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i top3 = _mm_set1_epi8(static_cast<char>(0xE0));
      const __m128i zero = _mm_setzero_si128();
      while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                          _mm_cmpeq_epi8(_mm_and_si128(v, top3), zero));
        int mask = _mm_movemask_epi8(stop);
        if (validateUtf8) mask |= _mm_movemask_epi8(v);
        if (mask != 0) {
          const int n = __builtin_ctz(static_cast<unsigned>(mask));
          p += n;
          w += n;
          break;
        }
        p += 16;
        w += 16;
      }
    }
#endif
    const std::size_t run = plainRun(p, end, validateUtf8);
    std::memcpy(w, p, run);
    w += run;
    p += run;
    if (p >= end) return {StringFault::UnexpectedEnd, end};
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return {StringFault::None, p + 1};
    if (c < 0x20) return {StringFault::ControlCharacter, p};
    if (c >= 0x80) {  // only reached when validating
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const std::size_t n = utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
      if (n == 0) return {StringFault::InvalidUtf8, p};
      std::memcpy(w, p, n);
      w += n;
      p += n;
      continue;
    }
    // A backslash.
    if (const StringDecodeResult fault = decodeEscape(p, end, w); fault.fault != StringFault::None) return fault;
  }
}

// Decodes the escape at p (a backslash), writes its bytes at w and moves both past it. The
// escape is read whole before anything is written, and no escape decodes to more bytes than
// its text, so w may trail p within the same buffer. A fault leaves p and w as they were.
StringDecodeResult decodeEscape(const char*& p, const char* end, char*& w) noexcept {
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
    *w++ = simple;
    p += 2;
    return {};
  }
  const long unit = readUnicodeEscape(p, end);
  if (unit < 0) {
    // A "\u" cut short by the end of the input is an early end, not a bad escape.
    bool cut = end - p < 6;
    for (const char* q = p + 2; cut && q < end; ++q) cut = hexValue(*q) >= 0;
    return {cut ? StringFault::UnexpectedEnd : StringFault::InvalidEscape, cut ? end : p};
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    const long low = readUnicodeEscape(p + 6, end);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      p += 12;
      w = putCodePoint(w, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                              (static_cast<std::uint32_t>(low) - 0xDC00));
    } else {
      p += 6;
      w = putCodePoint(w, kReplacement);  // high half without its low half
    }
  } else {
    p += 6;
    // A low half without a high half before it is replaced too.
    w = putCodePoint(w, unit >= 0xDC00 && unit <= 0xDFFF ? kReplacement : static_cast<std::uint32_t>(unit));
  }
  return {};
}

// The byte a two-byte escape stands for ("\\n" is '\\n'), 0 after every other byte.
constexpr std::array<char, 256> kSimpleEscapes = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

#if defined(__SSE2__)
// The stop bytes (quote, backslash, control byte) among the 16 bytes v read at p, as a bit
// mask; every byte at or past `end` counts as one, so reads beyond `end` change nothing.
inline int stopMask(__m128i v, const char* p, const char* end) noexcept {
  const __m128i stop =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xE0))), _mm_setzero_si128()));
  int mask = _mm_movemask_epi8(stop);
  const std::ptrdiff_t left = end - p;
  if (left < 16) mask |= (0xFFFF << (left > 0 ? left : 0)) & 0xFFFF;
  return mask;
}

// The first stop byte at or after p (or `end`).
inline const char* nextStop(const char* p, const char* end) noexcept {
  for (;; p += 16) {
    const int mask = stopMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), p, end);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
}

// Moves the bytes from p up to the next stop byte down to w (w < p) and leaves both at the
// stop. Sixteen bytes move at a time; at the stop only the bytes before it change, the rest
// of the sixteen being written back as they were, since they may not have been read yet.
inline void moveToStop(const char*& p, const char* end, char*& w) noexcept {
  for (;;) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = stopMask(v, p, end);
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);  // reaches p + 16 at most, all read
      p += 16;
      w += 16;
      continue;
    }
    const int n = __builtin_ctz(static_cast<unsigned>(mask));
    const __m128i moved = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)),
                                         _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_or_si128(_mm_and_si128(moved, v), _mm_andnot_si128(moved, old)));
    p += n;
    w += n;
    return;
  }
}
#else
inline const char* nextStop(const char* p, const char* end) noexcept { return p + plainRun(p, end, false); }

inline void moveToStop(const char*& p, const char* end, char*& w) noexcept {
  const std::size_t run = plainRun(p, end, /*stopAtHigh=*/false);
  std::memmove(w, p, run);
  p += run;
  w += run;
}
#endif

}  // namespace

StringDecodeResult decodeStringInPlace(char* quote, const char* end, InPlaceString& text) noexcept {
  char* body = quote + 1;
  const char* p = nextStop(body, end);
  if (p >= end) return {StringFault::UnexpectedEnd, end};
  if (*p == '"') {
    text = InPlaceString{body, static_cast<std::size_t>(p - body)};
    return {StringFault::None, p + 1};
  }
  if (*p != '\\') return {StringFault::ControlCharacter, p};
  // The first backslash: the decoded string starts at the opening quote, so every write
  // trails the reading by at least one byte.
  std::memmove(quote, body, static_cast<std::size_t>(p - body));
  char* w = quote + (p - body);
  for (;;) {
    // p is at a backslash.
    const char simple = end - p >= 2 ? kSimpleEscapes[static_cast<unsigned char>(p[1])] : '\0';
    if (simple != 0) {
      *w++ = simple;
      p += 2;
    } else {
      // Through copies, so that p and w themselves can stay in registers.
      const char* escapeAt = p;
      char* writeAt = w;
      if (const StringDecodeResult fault = decodeEscape(escapeAt, end, writeAt); fault.fault != StringFault::None) {
        return fault;
      }
      p = escapeAt;
      w = writeAt;
    }
    moveToStop(p, end, w);
    if (p >= end) return {StringFault::UnexpectedEnd, end};
    if (*p == '"') {
      text = InPlaceString{quote, static_cast<std::size_t>(w - quote)};
      return {StringFault::None, p + 1};
    }
    if (*p != '\\') return {StringFault::ControlCharacter, p};
  }
}

const char* stringBodyEnd(const char* body, const char* end) noexcept {
  for (const char* p = body; p < end; ++p) {
    if (*p == '"') return p + 1;
    if (*p == '\\') ++p;
  }
  return end;
}

StringDecodeResult decodeString(const char* body, const char* end, std::string& out, bool validateUtf8) {
  StringDecodeResult result;
  const std::size_t base = out.size();
  out.resize_and_overwrite(base + static_cast<std::size_t>(end - body), [&](char* buf, std::size_t) noexcept {
    char* w = buf + base;
    result = decodeInto(body, end, w, validateUtf8);
    return static_cast<std::size_t>(w - buf);
  });
  return result;
}

}  // namespace platform::json::internal
