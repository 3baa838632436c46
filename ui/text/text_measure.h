// How wide a piece of UTF-8 text is in a face and size. Every answer comes either from a
// caller's TextMeasurer (a real font engine) or from the built-in estimate, which reads the
// embedded proportional font's character map and advances; the estimate answers whenever no
// measurer is given and whenever a measurer's answer is refused (negative, NaN or infinite).
//
// Face codes of the estimate: 2 is the fixed-pitch face (0.6 em for every character); 3 scales
// proportional advances by 1.02, 4 and 6 by 1.04, every other code by 1.0.
//
// Per-byte advances from a measurer are cached per thread: 256 texts of up to 2,048 bytes (least
// recently used replaced) and one text of up to 65,536 bytes, keyed by the text's hash and all
// that can change the answer, textMeasurementGeneration() among it. A thread's cache region is
// mapped on its first request and unmapped when the thread ends. Arrays the cache returns stay
// valid until the same thread's next cache request.
//
// Any thread may measure; nothing here locks. The estimate allocates nothing.
#pragma once

#include <cstdint>

#include "ui/runtime/text_records.h"

namespace ui::frame {

// The built-in advance of one character (one UTF-8 sequence of `length` bytes).
[[nodiscard]] float estimateTextAdvance(std::uint64_t face, const char* bytes, std::uint64_t length,
                                        float size) noexcept;

// What estimateTextAdvance reads for a printable ASCII character c (0x20 to 0x7E) of a face other
// than 2: its advance is size * ems[c - 0x20] * factor, in that order of operations.
struct AsciiEstimate {
  const float* ems;  // 95 entries
  float factor;
};
[[nodiscard]] AsciiEstimate asciiEstimate(std::uint64_t face) noexcept;

// The estimate of a whole run: estimateTextAdvance of each UTF-8 sequence.
[[nodiscard]] float estimateTextRun(std::uint64_t face, const char* text, std::uint64_t length,
                                    float size) noexcept;

// The width of a whole run; 0 for an empty text without calling the measurer.
[[nodiscard]] float hostMeasureTextWidth(const TextMeasurer* measurer, std::uint64_t face, const char* text,
                                         std::uint64_t length, float size) noexcept;

// The advance of text[charStart, charEnd) in the context of the run that starts at runStart
// (byte offsets, runStart <= charStart <= charEnd): with a measurer, the difference of the two
// prefix widths, never below 0.
[[nodiscard]] float measureTextSlice(const TextMeasurer* measurer, std::uint64_t face, const char* text,
                                     std::uint64_t runStart, std::uint64_t charStart, std::uint64_t charEnd,
                                     float size) noexcept;

// The width entry point of layout and paint. Without a scalar-text hook it is exactly
// hostMeasureTextWidth; with one it is the width exchange of text_hooks.h, in which the hook
// answers, asks for the measurer's width, or asks for per-character advances.
[[nodiscard]] float measureTextWidth(const TextMeasurer* measurer, TextHook scalarHook, std::uint64_t face,
                                     const char* text, std::uint64_t length, float size) noexcept;

struct GlyphAdvances {
  const float* advances;  // null: no advances; the caller falls back to widths
  std::uint64_t count;
};

// Per-byte advances of the whole text through the calling thread's cache. Null without a
// measurer's measureAdvances, for texts over 65,536 bytes, when the measurer fails or answers a
// negative or non-finite advance, and when the thread cannot get the cache's pages. An empty text
// gives an empty, non-null array.
[[nodiscard]] GlyphAdvances measureGlyphAdvancesCached(const TextMeasurer* measurer, std::uint64_t face,
                                                       const char* text, std::uint64_t length, float size) noexcept;

// The same lookup that never measures and never maps the cache region; a miss changes nothing.
[[nodiscard]] GlyphAdvances peekGlyphAdvances(const TextMeasurer* measurer, std::uint64_t face, const char* text,
                                              std::uint64_t length, float size) noexcept;

// The calling thread's cache counters, both 0 before its region exists.
struct GlyphAdvanceCacheCounts {
  std::uint64_t hits;
  std::uint64_t misses;
};
[[nodiscard]] GlyphAdvanceCacheCounts glyphAdvanceCacheCountsForTesting() noexcept;

}  // namespace ui::frame
