#include "app/stores/history_json_writer.h"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/stores/history_vocabulary.h"

namespace app {
namespace {

// 1 for the bytes a JSON string must escape: controls, '"' and '\'.
struct EscapeTable {
  bool escape[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<unsigned char>('"')] = true;
    escape[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

}  // namespace

bool HistoryJsonWriter::put(char c) noexcept {
  if (failed_) return false;
  if (len_ == cap_) {
    failed_ = true;
    return false;
  }
  buf_[len_++] = c;
  return true;
}

bool HistoryJsonWriter::put(const char* data, std::size_t n) noexcept {
  if (failed_) return false;
  if (n > cap_ - len_) {
    failed_ = true;
    return false;
  }
  if (n > 0) std::memcpy(buf_ + len_, data, n);
  len_ += n;
  return true;
}

void HistoryJsonWriter::beforeValue() noexcept {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  if ((hasElement_ & bit) != 0) put(',');
  hasElement_ |= bit;
}

void HistoryJsonWriter::open(char c) noexcept {
  // The history's records nest a few levels; past 64 the comma bits would run out.
  if (depth_ >= 64) {
    failed_ = true;
    return;
  }
  beforeValue();
  put(c);
  ++depth_;
  hasElement_ &= ~(std::uint64_t{1} << (depth_ - 1));
}

void HistoryJsonWriter::close(char c) noexcept {
  put(c);
  if (depth_ > 0) --depth_;
}

void HistoryJsonWriter::key(std::string_view name) noexcept {
  beforeValue();
  if (name.size() + 3 > cap_ - len_ || failed_) {
    failed_ = true;
    return;
  }
  char* out = buf_ + len_;
  out[0] = '"';
  std::memcpy(out + 1, name.data(), name.size());
  out[name.size() + 1] = '"';
  out[name.size() + 2] = ':';
  len_ += name.size() + 3;
  afterKey_ = true;
}

void HistoryJsonWriter::u64(std::uint64_t value) noexcept {
  beforeValue();
  char digits[20];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  put(digits, static_cast<std::size_t>(r.ptr - digits));
}

void HistoryJsonWriter::boolean(bool value) noexcept {
  beforeValue();
  if (value) put("true", 4);
  else put("false", 5);
}

void HistoryJsonWriter::null() noexcept {
  beforeValue();
  put("null", 4);
}

void HistoryJsonWriter::optionalU64(const OptionalU64& value) noexcept {
  if (value.present != 0) u64(value.value);
  else null();
}

void HistoryJsonWriter::text(const ByteText& value) noexcept {
  if (!value.present()) {
    null();
    return;
  }
  beforeValue();
  const std::string_view s = value.view();
  if (isValidUtf8(s)) utf8String(s);
  else byteArray(s);
}

namespace {

// A bit for each of the 16 bytes at `p` that needs an escape: controls, '"' and '\\'.
inline unsigned escapeMask16(const unsigned char* p) noexcept {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, quote), backslash)));
#else
  unsigned m = 0;
  for (unsigned k = 0; k < 16; ++k)
    if (kEscape.escape[p[k]]) m |= 1u << k;
  return m;
#endif
}

// The escape of a byte that needs one, into `esc` (6 bytes); its length.
inline std::size_t escapeByte(unsigned char c, char* esc) noexcept {
  esc[0] = '\\';
  switch (c) {
    case '"': esc[1] = '"'; return 2;
    case '\\': esc[1] = '\\'; return 2;
    case '\b': esc[1] = 'b'; return 2;
    case '\t': esc[1] = 't'; return 2;
    case '\n': esc[1] = 'n'; return 2;
    case '\f': esc[1] = 'f'; return 2;
    case '\r': esc[1] = 'r'; return 2;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      esc[1] = 'u';
      esc[2] = '0';
      esc[3] = '0';
      esc[4] = kHex[c >> 4];
      esc[5] = kHex[c & 0x0F];
      return 6;
    }
  }
}

}  // namespace

// The string when the worst case (every byte a six-byte escape, and the quotes) fits: each
// 16-byte block is stored whole at once and the output advanced past its plain bytes, so a
// block without an escape costs one load and one store; an escape is then written over the
// bytes stored after it.
void HistoryJsonWriter::directString(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  char* out = buf_ + len_;
  *out++ = '"';
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      // The store stays inside the room: out <= 6 * i + 1 and i + 16 <= n.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      const unsigned m = escapeMask16(p + i);
      if (m == 0) {
        out += 16;
        i += 16;
        continue;
      }
      const auto k = static_cast<std::size_t>(__builtin_ctz(m));
      out += k;
      i += k;
    } else
#endif
    if (!kEscape.escape[p[i]]) {
      *out++ = static_cast<char>(p[i++]);
      continue;
    }
    out += escapeByte(p[i], out);
    ++i;
  }
  *out++ = '"';
  len_ = static_cast<std::size_t>(out - buf_);
}

void HistoryJsonWriter::utf8String(std::string_view s) noexcept {
  if (failed_) return;
  if (cap_ - len_ >= 2 && (cap_ - len_ - 2) / 6 >= s.size()) {
    directString(s);
    return;
  }
  // Close to full: through the checked puts.
  if (!put('"')) return;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!kEscape.escape[p[i]]) continue;
    if (!put(s.data() + run, i - run)) return;
    run = i + 1;
    char esc[6];
    if (!put(esc, escapeByte(p[i], esc))) return;
  }
  if (!put(s.data() + run, s.size() - run)) return;
  put('"');
}

void HistoryJsonWriter::byteArray(std::string_view s) noexcept {
  if (!put('[')) return;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char digits[4];
    std::size_t n = 0;
    if (i > 0) digits[n++] = ',';
    const auto r = std::to_chars(digits + n, digits + sizeof digits, static_cast<unsigned char>(s[i]));
    if (!put(digits, static_cast<std::size_t>(r.ptr - digits))) return;
  }
  put(']');
}

}  // namespace app
