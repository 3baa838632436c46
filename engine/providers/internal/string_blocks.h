// The strings of a JSON text read 64 bytes at a time, so that a walk can step over a whole
// string or a whole bracketed value with a few bit operations instead of byte by byte.
//
// For each 64-byte block, in order from the first byte of the text: the double quotes that open
// or close a string (a quote escaped by the backslash before it does neither), the bytes inside
// strings (an opening quote and the string's contents), and the brackets outside strings. A
// backslash escapes exactly the byte after it, so a quote closes its string when an even run
// of backslashes stands before it, the rule of the byte-by-byte scans.
//
// The blocks count strings from the first byte of the text, while a byte-by-byte scan reads a
// backslash as an escape only inside a string. The two agree as long as every backslash that
// escapes lies inside a string; exact() says whether that held in every block read so far,
// and a caller whose text breaks it reads the text byte by byte instead. Queries must come in
// increasing position order (a walk moves forward); the blocks are computed as the queries
// reach them, one block kept at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine::providers::internal {

class StringBlocks {
 public:
  static constexpr std::size_t kNone = std::string_view::npos;

  explicit StringBlocks(std::string_view text) noexcept : t_(text) {}

  // Whether the blocks read so far agree with a byte-by-byte reading of the text.
  [[nodiscard]] bool exact() const noexcept { return exact_; }

  // The first quote at or after `from` that opens or closes a string, or kNone.
  [[nodiscard]] std::size_t nextQuote(std::size_t from) noexcept {
    for (std::size_t base = from & ~std::size_t{63}; base < t_.size(); base += 64) {
      std::uint64_t m = at(base).quotes;
      if (from > base) m &= ~std::uint64_t{0} << (from - base);
      if (m != 0) return base + static_cast<std::size_t>(__builtin_ctzll(m));
    }
    return kNone;
  }

  // The index just after the bracket that closes the one at `open` (a bracket outside strings;
  // either kind nests in either), or kNone when the text ends first.
  [[nodiscard]] std::size_t afterBrackets(std::size_t open) noexcept {
    std::size_t depth = 0;
    for (std::size_t base = open & ~std::size_t{63}; base < t_.size(); base += 64) {
      const Block& b = at(base);
      std::uint64_t m = b.opens | b.closes;
      if (open > base) m &= ~std::uint64_t{0} << (open - base);
      for (; m != 0; m &= m - 1) {
        const auto k = static_cast<unsigned>(__builtin_ctzll(m));
        if ((b.opens >> k & 1) != 0) {
          ++depth;
        } else if (--depth == 0) {
          return base + k + 1;
        }
      }
    }
    return kNone;
  }

 private:
  struct Block {
    std::uint64_t quotes = 0;  // quotes that open or close a string
    std::uint64_t opens = 0;   // '{' and '[' outside strings
    std::uint64_t closes = 0;  // '}' and ']' outside strings
  };

  // The block at `base`, computing the blocks up to it in order. A walk that went back starts
  // over from the first block.
  const Block& at(std::size_t base) noexcept {
    if (computed_ != kNone && base < computed_) {
      computed_ = kNone;
      escapeCarry_ = false;
      insideCarry_ = 0;
      exact_ = true;
    }
    while (computed_ == kNone || computed_ < base) {
      computed_ = computed_ == kNone ? 0 : computed_ + 64;
      compute(computed_);
    }
    return block_;
  }

  struct Raw {
    std::uint64_t quotes = 0, backslashes = 0, opens = 0, closes = 0;
  };

  static Raw classify(const char* p) noexcept {
    Raw r;
#if defined(__SSE2__)
    // '[' and ']' differ from '{' and '}' only in bit 5: one compare of the byte with that
    // bit set finds both of each pair.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    const __m128i bit5 = _mm_set1_epi8(0x20);
    for (int part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
      const __m128i folded = _mm_or_si128(v, bit5);
      const auto mask = [](__m128i hit) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit)));
      };
      const int shift = 16 * part;
      r.quotes |= mask(_mm_cmpeq_epi8(v, quote)) << shift;
      r.backslashes |= mask(_mm_cmpeq_epi8(v, backslash)) << shift;
      r.opens |= mask(_mm_cmpeq_epi8(folded, open)) << shift;
      r.closes |= mask(_mm_cmpeq_epi8(folded, close)) << shift;
    }
#else
    for (unsigned k = 0; k < 64; ++k) {
      const std::uint64_t bit = std::uint64_t{1} << k;
      switch (p[k]) {
        case '"': r.quotes |= bit; break;
        case '\\': r.backslashes |= bit; break;
        case '{':
        case '[': r.opens |= bit; break;
        case '}':
        case ']': r.closes |= bit; break;
        default: break;
      }
    }
#endif
    return r;
  }

  // Bit k of the result is the exclusive or of bits 0..k of x.
  static std::uint64_t prefixXor(std::uint64_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
  }

  void compute(std::size_t base) noexcept {
    Raw r;
    if (base + 64 <= t_.size()) {
      r = classify(t_.data() + base);
    } else {
      // The last bytes, padded with zero bytes that are none of the classified ones.
      char tail[64] = {};
      std::memcpy(tail, t_.data() + base, t_.size() - base);
      r = classify(tail);
    }
    // Backslashes that escape (those not escaped themselves) and the bytes they escape, in
    // order; backslashes are rare, so they are visited one by one.
    std::uint64_t escaped = 0;
    std::uint64_t escapers = 0;
    std::uint64_t left = r.backslashes;
    if (escapeCarry_) {
      escaped = 1;
      left &= ~std::uint64_t{1};
    }
    escapeCarry_ = false;
    while (left != 0) {
      const auto k = static_cast<unsigned>(__builtin_ctzll(left));
      escapers |= std::uint64_t{1} << k;
      if (k == 63) {
        escapeCarry_ = true;
        break;
      }
      escaped |= std::uint64_t{1} << (k + 1);
      left &= ~(std::uint64_t{3} << k);
    }
    const std::uint64_t quotes = r.quotes & ~escaped;
    const std::uint64_t inside = prefixXor(quotes) ^ insideCarry_;
    insideCarry_ = (inside >> 63) != 0 ? ~std::uint64_t{0} : 0;
    if ((escapers & ~inside) != 0) exact_ = false;
    block_.quotes = quotes;
    block_.opens = r.opens & ~inside;
    block_.closes = r.closes & ~inside;
  }

  std::string_view t_;
  std::size_t computed_ = kNone;  // the base of block_
  Block block_;
  bool escapeCarry_ = false;       // the first byte of the next block is escaped
  std::uint64_t insideCarry_ = 0;  // all ones when the next block starts inside a string
  bool exact_ = true;
};

}  // namespace engine::providers::internal
