// Breaking a TextSource into positioned lines: where each line starts and ends in the text, where
// it sits, how wide and high it is, and, for a single line that does not fit its width, how much
// of it stays visible before an ellipsis "…". Lines end at line feeds and, when wrapping is
// asked for, at the last space or tab that fits (word wrap) or before the first character that
// does not (character wrap). A line always holds at least one character. Plain UTF-8 text is
// measured through text_measure.h (the advances of the whole text are fetched once per layout
// when a measurer gives them); a source may instead carry pre-shaped glyphs.
//
// Whitespace means exactly space and tab. Malformed UTF-8 is stepped over one byte sequence at a
// time. Runs on the caller's thread; the only shared state is that thread's advance cache.
//
// Use:
//   ui::TextLine lines[64];
//   TextLayoutSummary s = layoutTextLines(source, options, lines, 64);
//   if (s.status != ui::PlatformError::Success) ...   // TextLayoutLineListFull
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/text_records.h"

namespace ui::frame {

// A line with the ellipsis plan that cut it (visible* and *Truncated), its box and baseline.
struct TextLine {
  std::uint64_t byteStart;
  std::uint64_t byteLength;
  std::uint64_t glyphStart;
  std::uint64_t glyphCount;
  std::uint64_t visibleBytes;
  std::uint8_t bytesTruncated;
  std::uint64_t visibleGlyphs;
  std::uint8_t glyphsTruncated;
  float x;
  float top;
  float width;  // the ellipsis included
  float height;
  float baseline;
  float ellipsisWidth;
};

struct EllipsisPlan {
  std::uint64_t visibleBytes;
  std::uint8_t bytesTruncated;
  std::uint64_t visibleGlyphs;
  std::uint8_t glyphsTruncated;
  float ellipsisWidth;
  float visibleWidth;
  std::uint8_t planned;  // 0: buildTextLine measures the line itself
};

// The state of one layout, stepped by computeTextMetrics.
struct TextLineIterator {
  TextSource source;
  const TextMeasurer* measurer;
  TextHook hook;
  float maxWidth;
  float lineHeight;  // the options' value; effectiveLineHeight is what lines use
  std::uint8_t wrap;
  std::uint8_t align;
  std::uint8_t overflow;
  std::uint64_t next;  // byte offset (plain text) or glyph index
  std::uint64_t lines;
  float effectiveLineHeight;
  bool done;
};

struct TextLineResult {
  TextLine line;
  bool valid;  // false: no further line
};

struct TextLayoutKey {
  std::uint64_t face;
  std::uint64_t textLength;
  std::uint64_t glyphCount;
  std::uint64_t identity;
  std::uint32_t sizeBits;
  float originX;
  float originY;
  float maxWidth;    // of the effective options, clamped at 0
  float lineHeight;  // likewise
  std::uint8_t wrap;
  std::uint8_t align;
  std::uint8_t overflow;
};

struct TextBox {
  float x, y, width, height;
};

struct TextLayoutSummary {
  TextLayoutKey key;
  TextLine* lines;
  std::uint64_t lineCount;
  TextBox bounds;
  std::uint8_t boundsPresent;
  PlatformError status;  // Success or TextLayoutLineListFull
};

struct ByteRange {
  std::uint64_t start;
  std::uint64_t end;
};

// Byte offset at which the line that starts at `start` ends. `options` supplies measurer,
// maxWidth and wrap; a set hook answers instead (a line-end request, text_run_hooks.h).
[[nodiscard]] std::uint64_t measureTextSegment(const char* text, std::uint64_t length, std::uint64_t start,
                                               std::uint64_t face, const TextLayoutOptions& options,
                                               float size) noexcept;

// An iterator over `source` with the effective options: the source's own layout when it has
// one, measurer and hook of the source filling in what the options leave null.
[[nodiscard]] TextLineIterator startTextLines(const TextSource& source, const TextLayoutOptions& options) noexcept;
[[nodiscard]] TextLayoutOptions effectiveTextOptions(const TextSource& source, const TextLayoutOptions& options) noexcept;

// The iterator's next line.
[[nodiscard]] TextLineResult computeTextMetrics(TextLineIterator& it) noexcept;

// Positions a line (baseline, box, alignment) and counts it in the iterator.
[[nodiscard]] TextLine buildTextLine(TextLineIterator& it, std::uint64_t byteStart, std::uint64_t byteLength,
                                     std::uint64_t glyphStart, std::uint64_t glyphCount,
                                     const EllipsisPlan& plan) noexcept;

// The box of a byte range or glyph range of one line.
[[nodiscard]] TextBox measureTextRange(const TextSource& source, std::uint64_t byteStart, std::uint64_t byteCount,
                                       std::uint64_t glyphStart, std::uint64_t glyphCount, float baseline,
                                       float height) noexcept;

// All lines of a source into the caller's array; with a text hook in the effective options the
// hook lays them out through a text query (text_run_hooks.h), and computeTextMetrics asks it for
// each next line. More lines than `capacity` give
// TextLayoutLineListFull and an otherwise empty summary.
[[nodiscard]] TextLayoutSummary layoutTextLines(const TextSource& source, const TextLayoutOptions& options,
                                                TextLine* lines, std::uint64_t capacity) noexcept;

[[nodiscard]] TextLayoutKey computeTextLayoutKey(const TextSource& source, const TextLayoutOptions& effective) noexcept;

// Bytes of glyphs [first, first + count): from their byte ranges, snapped to character starts,
// or estimated by proportion when a glyph carries none.
[[nodiscard]] ByteRange glyphRangeBytes(const char* text, std::uint64_t length, const PositionedGlyph* glyphs,
                                        std::uint64_t glyphCount, std::uint64_t first, std::uint64_t count) noexcept;
[[nodiscard]] ByteRange mapGlyphRangeToBytes(const char* text, std::uint64_t length, std::uint64_t first,
                                             std::uint64_t count, std::uint64_t glyphCount) noexcept;
[[nodiscard]] bool isWhitespaceGlyph(const TextSource& source, std::uint64_t index) noexcept;

}  // namespace ui::frame
