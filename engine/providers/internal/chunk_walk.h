// The walk of a Gemini stream chunk: every key the parser reads and the chunk's top-level
// "usageMetadata" member, found together, so that no lookup scans the chunk again.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/providers/gemini_stream.h"
#include "engine/providers/internal/key_scan.h"
#include "engine/providers/internal/string_blocks.h"

namespace engine::providers::internal {

// What one walk of a chunk finds: the first `"finishReason":` and `"text":`, every
// `"functionCall":` in order, whether `"functionCall"` occurs at all, and the top-level
// "usageMetadata" member (jsonObjectMember's answer).
struct ChunkKeys {
  std::size_t finishReason = std::string_view::npos;
  std::size_t text = std::string_view::npos;
  bool anyFunctionCall = false;
  std::vector<std::size_t> calls;
  std::optional<std::string_view> usageMetadata;
};

// The walk, in two parts. The keys follow the byte rule of the searches they replace, so every
// double quote of the chunk is a candidate; only a quote after 'l', 'n' or 't' can end one of
// the keys, and those are found sixteen bytes at a time. The member is jsonObjectMember's
// reading of the top-level members, step for step, with each string and each bracketed value
// stepped over through the chunk's string blocks; where the blocks cannot say what the
// byte-by-byte reading would (a backslash outside a string, a quote inside a bare value), the
// byte-by-byte reading answers.
class ChunkWalk {
 public:
  explicit ChunkWalk(std::string_view t) : t_(t) {}

  ChunkKeys run() {
    ChunkKeys keys;
    scanKeys(keys);
    keys.usageMetadata = usageMetadata();
    return keys;
  }

 private:
  void keyQuote(ChunkKeys& keys, std::size_t p) {
    const bool colonNext = p + 1 < t_.size() && t_[p + 1] == ':';
    switch (t_[p - 1]) {
      case 'l':
        if (keyEndsAt(t_, p, "functionCall")) {
          keys.anyFunctionCall = true;
          if (colonNext) keys.calls.push_back(p - 13);
        }
        break;
      case 'n':
        if (colonNext && keys.finishReason == std::string_view::npos &&
            keyEndsAt(t_, p, "finishReason")) {
          keys.finishReason = p - 13;
        }
        break;
      case 't':
        if (colonNext && keys.text == std::string_view::npos && keyEndsAt(t_, p, "text")) {
          keys.text = p - 5;
        }
        break;
      default: break;
    }
  }

  // Every quote at p >= 1 whose byte before is 'l', 'n' or 't', in order.
  void scanKeys(ChunkKeys& keys) {
    const char* data = t_.data();
    const std::size_t n = t_.size();
    std::size_t p = 1;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i l = _mm_set1_epi8('l');
    const __m128i nn = _mm_set1_epi8('n');
    const __m128i t = _mm_set1_epi8('t');
    for (; p + 16 <= n; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
      const __m128i q = _mm_cmpeq_epi8(v, quote);
      if (_mm_movemask_epi8(q) == 0) continue;
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p - 1));
      const __m128i letter = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(before, l), _mm_cmpeq_epi8(before, nn)),
          _mm_cmpeq_epi8(before, t));
      for (auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(q, letter))); m != 0;
           m &= m - 1) {
        keyQuote(keys, p + static_cast<std::size_t>(__builtin_ctz(m)));
      }
    }
#endif
    for (; p < n; ++p) {
      if (data[p] != '"') continue;
      const char before = data[p - 1];
      if (before == 'l' || before == 'n' || before == 't') keyQuote(keys, p);
    }
  }

  // jsonObjectMember(chunk, "usageMetadata").
  std::optional<std::string_view> usageMetadata() {
    StringBlocks blocks(t_);
    bool exact = true;
    const auto found = member(blocks, "usageMetadata", exact);
    if (exact && blocks.exact()) return found;
    return jsonObjectMember(t_, "usageMetadata");
  }

  // jsonValueEnd over the blocks; `exact` is cleared when a bare value holds a quote.
  std::optional<std::size_t> valueEnd(StringBlocks& blocks, std::size_t position, bool& exact) {
    if (position >= t_.size()) return std::nullopt;
    const char c = t_[position];
    std::size_t end = std::string_view::npos;
    if (c == '"') {
      end = blocks.nextQuote(position + 1);
      if (end != std::string_view::npos) ++end;
    } else if (c == '{' || c == '[') {
      end = blocks.afterBrackets(position);
    } else if (isKeyScanSpace(c) || c == ',' || c == ':' || c == ']' || c == '}') {
      return std::nullopt;
    } else {
      end = position;
      while (end < t_.size() && !isKeyScanSpace(t_[end]) && t_[end] != ',' && t_[end] != ']' &&
             t_[end] != '}') {
        if (t_[end] == '"') exact = false;
        ++end;
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    return end;
  }

  std::optional<std::string_view> member(StringBlocks& blocks, std::string_view key,
                                         bool& exact) {
    std::size_t i = 0;
    auto skipSpace = [&] {
      while (i < t_.size() && isKeyScanSpace(t_[i])) ++i;
    };
    skipSpace();
    if (i >= t_.size() || t_[i] != '{') return std::nullopt;
    ++i;
    for (;;) {
      skipSpace();
      if (i >= t_.size() || t_[i] != '"') return std::nullopt;
      std::size_t keyEnd = blocks.nextQuote(i + 1);
      if (keyEnd == std::string_view::npos) return std::nullopt;
      ++keyEnd;
      const std::string_view name = t_.substr(i + 1, keyEnd - i - 2);
      i = keyEnd;
      skipSpace();
      if (i >= t_.size() || t_[i] != ':') return std::nullopt;
      ++i;
      skipSpace();
      const auto end = valueEnd(blocks, i, exact);
      if (!end || !exact) return std::nullopt;
      if (name == key) return t_.substr(i, *end - i);
      i = *end;
      skipSpace();
      if (i >= t_.size() || t_[i] != ',') return std::nullopt;
      ++i;
    }
  }

  std::string_view t_;
};

}  // namespace engine::providers::internal
