// The line-oriented text path of text widgets: drawRichTextBlock draws a widget's text inside a
// clip rectangle. A code view (code mode: the node's monospace flag) is laid out one source line
// at a time with syntax highlighting, so only the lines that meet the clip cost measurement: with
// no-wrap one visual row per line (line mode), otherwise wrapped at the content width (wrapped
// line mode). Code views scroll by the text scroll offsets (one that is not finite counts as 0).
// Other span text is one paragraph shaped in chunks of 128 visual rows (span mode). Every run is
// cut to the clip with one visible character of margin on each side.
//
// Before the text, drawCodeDecorations draws the diff bands of added and removed lines (the first
// 128), their "+" and "-" markers and right-aligned line numbers in the gutter; span mode draws
// the selection highlight. One call shares a command limit (the list less a reserve for later
// widgets) and a 24,576-byte text budget with the rest of the list; stopping at either is
// success. Nothing allocates; runs point into the widget's text.
#pragma once

#include <cstdint>

#include "ui/layout/paragraph.h"
#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"
#include "ui/paint/widget_recipes.h"
#include "ui/runtime/paint_context.h"

namespace ui::widgets {

inline constexpr std::uint64_t kTextDrawByteBudget = 24576;

// A redraw of the same text with other identities and colour (see ui/paint/widget_recipes.h).
using TextDrawOverride = paint::TextDrawOverride;

struct TextDrawBudget {
  std::uint64_t commandLimit;  // the list's capacity less its reserve
  std::uint64_t byteBudget = kTextDrawByteBudget;
  std::uint64_t bytesUsed;  // by every text command in the list, and what this call adds
};

// The reserve is capacity / 8 above 15 commands (1 otherwise), at most 256.
[[nodiscard]] TextDrawBudget textDrawBudget(const paint::DisplayListBuffer& list) noexcept;

// Success (also when a budget stops it) or DisplayListFull.
[[nodiscard]] PlatformError drawRichTextBlock(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                              const PaintContext& context, RenderRect clip,
                                              const TextDrawOverride& override) noexcept;

// The decorations of a code view, drawn from textX and textTop (see above). gutterPermission 0
// (line mode) draws the bands only.
[[nodiscard]] PlatformError drawCodeDecorations(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                                const PaintContext& context, RenderRect clip,
                                                const layout::TextLayoutParams& style, float lineHeight,
                                                TextDrawBudget& budget, float textX, float textTop,
                                                std::uint8_t gutterPermission) noexcept;

// The part of a laid-out run between run-relative x positions from and to.
struct ClippedRun {
  const char* text;
  std::uint64_t length;
  float xOffset;
  bool valid;
};
// With a span-query hook the hook decides (span_query_hook.h).
[[nodiscard]] ClippedRun clipRunToRange(const layout::TextLayoutParams& style, const layout::LineItem& run,
                                        const TextRun& span, float from, float to,
                                        const void* spanQueryHook = nullptr) noexcept;
// The same rule over per-byte advances of the run's text (a character's width is the sum of its
// bytes' advances).
[[nodiscard]] ClippedRun clipRunByAdvances(const char* text, std::uint64_t length, float runWidth,
                                           const float* advances, float from, float to) noexcept;
// The measured advances of the run inside its span (the host measurer's), or null.
[[nodiscard]] const float* spanRunAdvances(const layout::TextLayoutParams& style, const layout::LineItem& run,
                                           const TextRun& span) noexcept;
// The estimated width of the n bytes of the character at byte at of the run.
[[nodiscard]] float runCharacterWidth(const layout::TextLayoutParams& style, const layout::LineItem& run,
                                      const TextRun& span, std::uint64_t at, std::uint64_t n) noexcept;

// The identity of a line-mode run: the node's id, value, then the run's offset in the node's text
// (or its bytes when it lies outside); 0 and 1 become 1.
[[nodiscard]] std::uint64_t textRunIdentity(const WidgetNode& node, std::uint64_t id, std::uint64_t value,
                                            const char* text, std::uint64_t length) noexcept;

}  // namespace ui::widgets
