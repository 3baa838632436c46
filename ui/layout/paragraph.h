// A widget's styled text as lines: shapeTextLines is a greedy line breaker over up to 32 styled
// runs. It drops blanks at the start of a line (in proportional runs), keeps one pending blank
// between words, wraps at words (wrap 1) or characters (2, 3), breaks a word that does not fit a
// line of its own by code points (never inside a UTF-8 sequence), honours line feeds, aligns
// each finished line and emits positioned items with their font family and size. Carriage
// returns end a word and add no width. Nothing allocates: items go into the caller's buffer of
// kParagraphItemCapacity.
//
// measureParagraph puts a per-thread store of 256 laid-out paragraphs in front of the breaker
// when the params carry a text measurer: a repeated layout of the same runs with the same
// settings (and the same textMeasurementGeneration) is a lookup. The store is mapped on a
// thread's first use and unmapped when the thread ends.
//
// A params record that carries an extension's measured-text hook hands the line breaking, the
// widest line and the store's decisions to the hook (paragraph_hooks.h); widths it asks for are
// measured as the breaker measures them, and the hook also answers the advance requests.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

inline constexpr std::uint64_t kParagraphRunLimit = 32;
inline constexpr std::uint64_t kParagraphItemCapacity = 160;
inline constexpr std::uint64_t kParagraphLineWindow = 128;

struct TextLayoutParams {
  std::uint64_t textFamily = 1;
  std::uint64_t monoFamily = 2;
  std::uint64_t familyOverride = 0;
  std::uint8_t familyOverridePresent = 0;
  const TextMeasurer* measurer = nullptr;  // the platform's; null: the built-in estimate
  LayoutHook measuredTextHook = nullptr;
  LayoutHook scalarTextHook = nullptr;
  float fontSize = 14;
  float lineHeight = 0;  // <= 0: font size x the largest run scale x 1.25
  float maxWidth = 0;    // used when finite, above 0 and wrapping is on
  std::uint8_t wrap = 0;   // 2 bits: 0 none, 1 words, 2 and 3 characters
  std::uint8_t align = 0;  // 2 bits: 0 start, 1 centre, 2 end, 3 centre
};

// One piece of one run on one line.
struct LineItem {
  std::uint64_t run;
  const char* text;  // inside the run's text
  std::uint64_t length;
  std::uint64_t line;
  std::uint64_t family;
  float x;  // alignment applied
  float width;
  float baseline;
  float fontSize;
};

struct ParagraphLayout {
  LineItem* items;
  std::uint64_t itemCount;
  std::uint64_t lineCount;
  float lineHeight;
  float widestLine;
  float totalHeight;  // lineHeight x lineCount
  std::uint8_t truncated;  // runs, lines or items did not fit
  PlatformError status;    // Success
};

// The family of a run under these params.
[[nodiscard]] std::uint64_t paragraphRunFamily(const TextRun& run, const TextLayoutParams& params) noexcept;

// Width of one piece of a run that holds no carriage return; with a measurer that gives
// per-character advances, a sum over the run's cached advances.
[[nodiscard]] float measureRunPieceWidth(const TextRun& run, const char* text, std::uint64_t length,
                                         const TextLayoutParams& params) noexcept;
// Width of a span of one run: the pieces between carriage returns, summed.
[[nodiscard]] float measureSpanWidth(const TextRun& run, const char* text, std::uint64_t length,
                                     const TextLayoutParams& params) noexcept;
// The widest line of the runs (the first 32) without wrapping.
[[nodiscard]] float measureRunsWidth(const TextRun* runs, std::uint64_t runCount, const TextLayoutParams& params) noexcept;

// Lays the runs out; lines before firstLine are laid out but emit no items, and items are
// emitted for at most 128 lines from it. `items` holds kParagraphItemCapacity.
[[nodiscard]] ParagraphLayout shapeTextLines(const TextRun* runs, std::uint64_t runCount, const TextLayoutParams& params,
                                             std::uint64_t firstLine, LineItem* items) noexcept;

// shapeTextLines from line 0, through the calling thread's store when the params carry a
// measurer.
[[nodiscard]] ParagraphLayout measureParagraph(const TextRun* runs, std::uint64_t runCount,
                                               const TextLayoutParams& params, LineItem* items) noexcept;

struct ParagraphStoreCounts {
  std::uint64_t hits;
  std::uint64_t misses;
};
// The calling thread's store counters; both 0 before the store exists.
[[nodiscard]] ParagraphStoreCounts paragraphStoreCountsForTesting() noexcept;

}  // namespace ui::layout
