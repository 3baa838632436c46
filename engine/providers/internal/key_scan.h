// One walk of a stream payload that finds where several keys first occur, by the byte rule of
// the shallow lookups: the pattern `"key":` anywhere in the text, nesting and string contents
// not considered (jsonStringField's and findKey's rule).
//
// Every occurrence of `"key":` ends in a double quote followed by a colon, so the walk only
// visits those closing quotes, in order, and asks at each whether one of the keys stands
// right before it. The closing quotes are classified 64 bytes at a time with SSE2 compares,
// the last bytes of a text copied into a padded block (a plain byte loop where SSE2 is
// missing). Quotes followed by white space are visited too, for the lookups that allow white
// space before the colon; such a visit says only that a colon may follow, and the caller then
// runs its exact lookup.
//
// The first position found for a key is the first position the key's own pattern search
// would find, so the lookups that start from it answer exactly as they did over the whole
// text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine::providers::internal {

inline constexpr std::size_t kKeyNotFound = std::string_view::npos;

inline bool isKeyScanSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Calls visit(p) for every p, in increasing order, where text[p] is a double quote and
// text[p + 1] is a colon or JSON white space. visit returns false to end the walk.
template <typename Visit>
void forEachKeyQuote(std::string_view text, Visit&& visit) {
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  auto quotes16 = [&](const char* p) -> std::uint64_t {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
  };
  auto followers16 = [&](const char* p) -> std::uint64_t {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, space)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                     _mm_cmpeq_epi8(v, cr)));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
  };
  // A block covers the quotes at [i, i + 64) and the bytes after them at [i + 1, i + 65).
  auto block = [&](const char* p, std::size_t at) {
    const std::uint64_t quotes = quotes16(p) | quotes16(p + 16) << 16 | quotes16(p + 32) << 32 |
                                 quotes16(p + 48) << 48;
    if (quotes == 0) return true;
    const std::uint64_t followers = followers16(p + 1) | followers16(p + 17) << 16 |
                                    followers16(p + 33) << 32 | followers16(p + 49) << 48;
    for (std::uint64_t hits = quotes & followers; hits != 0; hits &= hits - 1) {
      if (!visit(at + static_cast<std::size_t>(__builtin_ctzll(hits)))) return false;
    }
    return true;
  };
  for (; i + 65 <= n; i += 64) {
    if (!block(data + i, i)) return;
  }
  // The last bytes go through the same block, copied and padded with zero bytes, which are
  // neither quotes nor followers: a quote at the very end has nothing after it.
  if (i + 1 < n) {
    char tail[80] = {};
    std::memcpy(tail, data + i, n - i);
    block(tail, i);
  }
#else
  for (; i + 1 < n; ++i) {
    if (data[i] == '"' && (data[i + 1] == ':' || isKeyScanSpace(data[i + 1]))) {
      if (!visit(i)) return;
    }
  }
#endif
}

// Whether `key` stands right before the closing quote at p, opened by a quote of its own:
// text[p - size - 1, p] is `"key"`.
inline bool keyEndsAt(std::string_view text, std::size_t p, std::string_view key) noexcept {
  return p >= key.size() + 1 && text[p - key.size() - 1] == '"' &&
         std::memcmp(text.data() + p - key.size(), key.data(), key.size()) == 0;
}

// The first position of `"key":` for each of the keys (kKeyNotFound where it does not occur),
// in one walk; the walk ends once every key is found. `spaced[k]` is set when `"key"` was seen
// followed by white space before any colon-ended hit, the case where a lookup that allows
// white space before the colon must look for itself.
template <std::size_t N>
struct KeyHits {
  std::array<std::size_t, N> at{};
  std::array<bool, N> spaced{};
};

template <std::size_t N>
[[nodiscard]] KeyHits<N> firstKeyHits(std::string_view text,
                                      const std::array<std::string_view, N>& keys) {
  KeyHits<N> hits;
  hits.at.fill(kKeyNotFound);
  std::size_t missing = N;
  forEachKeyQuote(text, [&](std::size_t p) {
    const bool colonNext = text[p + 1] == ':';
    for (std::size_t k = 0; k < N; ++k) {
      if (hits.at[k] != kKeyNotFound || !keyEndsAt(text, p, keys[k])) continue;
      if (colonNext) {
        hits.at[k] = p - keys[k].size() - 1;
        --missing;
      } else {
        hits.spaced[k] = true;
      }
    }
    return missing != 0;
  });
  return hits;
}

// jsonKeyNumber's reading once its key's first `"key":` is known to start at `at` (or is
// missing: kKeyNotFound): spaces and tabs, then ASCII digits as an unsigned 64-bit number; 0
// when missing, not digits or too large.
[[nodiscard]] inline std::uint64_t keyNumberAt(std::string_view text, std::size_t at,
                                               std::string_view key) noexcept {
  if (at == kKeyNotFound) return 0;
  std::size_t i = at + key.size() + 3;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::uint64_t value = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
    any = true;
  }
  return any ? value : 0;
}

// The index of the quote that closes a string whose contents start at i (a backslash escapes
// exactly the byte after it), or kKeyNotFound. Sixteen bytes at a time where SSE2 is there, the
// last bytes of the text one by one.
[[nodiscard]] inline std::size_t stringCloseFrom(std::string_view text, std::size_t i) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (m == 0) {
      i += 16;
      continue;
    }
    i += static_cast<std::size_t>(__builtin_ctz(m));
    if (p[i] == '"') return i;
    i += 2;  // the escaped byte is never the closing quote
  }
#endif
  while (i < n) {
    if (p[i] == '\\') {
      i += 2;
      continue;
    }
    if (p[i] == '"') return i;
    ++i;
  }
  return kKeyNotFound;
}

// jsonStringField's reading once its key's first `"key":` is known to start at `at` (or is
// missing: kKeyNotFound): white space, then a quoted string, given raw without its quotes.
[[nodiscard]] inline std::optional<std::string_view> keyStringAt(std::string_view text,
                                                                 std::size_t at,
                                                                 std::string_view key) noexcept {
  if (at == kKeyNotFound) return std::nullopt;
  std::size_t i = at + key.size() + 3;
  while (i < text.size() && isKeyScanSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const std::size_t close = stringCloseFrom(text, i + 1);
  if (close == kKeyNotFound) return std::nullopt;
  return text.substr(i + 1, close - i - 1);
}

// The positions of the bytes `"`, `{`, `}`, `[` and `]` of a text, in order: the bytes a
// bracket or string walk stops at. Each 64-byte block is classified once, with SSE2 compares
// where available, and its mask serves every question about positions inside it.
class StructuralCursor {
 public:
  explicit StructuralCursor(std::string_view text) noexcept : text_(text) {}

  // The first such position at or after `from`, or kKeyNotFound.
  [[nodiscard, gnu::always_inline]] std::size_t next(std::size_t from) noexcept {
    while (from < text_.size()) {
      const std::size_t block = from & ~std::size_t{63};
      if (block != base_) {
        base_ = block;
        mask_ = blockMask(block);
      }
      const std::uint64_t m = mask_ & (~std::uint64_t{0} << (from - block));
      if (m != 0) return block + static_cast<std::size_t>(__builtin_ctzll(m));
      from = block + 64;
    }
    return kKeyNotFound;
  }

 private:
  static bool isStructural(char c) noexcept {
    return c == '"' || c == '{' || c == '}' || c == '[' || c == ']';
  }

  [[gnu::noinline]] std::uint64_t blockMask(std::size_t block) const noexcept {
    const char* p = text_.data() + block;
#if defined(__SSE2__)
    if (block + 64 <= text_.size()) {
      // '[' and ']' differ from '{' and '}' only in bit 5: one compare of the byte with that
      // bit set finds both of each pair.
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i open = _mm_set1_epi8('{');
      const __m128i close = _mm_set1_epi8('}');
      const __m128i bit5 = _mm_set1_epi8(0x20);
      auto part = [&](const char* at) -> std::uint64_t {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i folded = _mm_or_si128(v, bit5);
        const __m128i hit = _mm_or_si128(
            _mm_cmpeq_epi8(v, quote),
            _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
      };
      return part(p) | part(p + 16) << 16 | part(p + 32) << 32 | part(p + 48) << 48;
    }
#endif
    std::uint64_t mask = 0;
    const std::size_t n = std::min<std::size_t>(64, text_.size() - block);
    for (std::size_t k = 0; k < n; ++k) {
      if (isStructural(p[k])) mask |= std::uint64_t{1} << k;
    }
    return mask;
  }

  std::string_view text_;
  std::size_t base_ = kKeyNotFound;
  std::uint64_t mask_ = 0;
};

}  // namespace engine::providers::internal
