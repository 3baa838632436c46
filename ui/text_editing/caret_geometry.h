// The geometry of a canvas view's text inputs: the field's content rectangle, the largest
// vertical scroll of a multi-line field, the caret rectangle at the field's focus (its affinity
// choosing the line at a soft wrap), the text offset under a point, and the scroll that keeps the
// caret in view after an edit or a caret move.
//
// Scroll offsets: kinds 35 to 38 scroll horizontally by textScrollX; the multi-line editor (39)
// vertically by textScrollY and, in code mode, horizontally by textScrollX. The reveal copies them
// into the offsets painting reads (the node's value, a code view's scrollX). Single-line inputs
// measure line breaks as spaces (a per-thread copy, mapped on first use). Lines are laid out into
// a per-thread array of kMaxFieldLines; a text needing more gives no geometry. The thread keeps
// its last layout measured by the built-in estimate, so laying a field out again after an edit
// steps its lines only from the changed paragraph on. UI thread only; nothing allocates per call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/text/text_lines.h"
#include "ui/runtime/runtime_state.h"
#include "ui/runtime/text_edit_records.h"

namespace ui::widgets {

inline constexpr std::uint64_t kMaxFieldLines = 16384;

// A field's text laid out in view coordinates (its lines live in the thread's line array until
// the next layout on the thread).
struct FieldTextLayout {
  TextSource source;
  TextLayoutOptions options;
  const frame::TextLine* lines;
  std::uint64_t lineCount;
  WidgetRect content;
  float fontSize;
  float lineHeight;
  bool present;
};

// The content rectangle of an enabled text input (kinds 35 to 39); absent otherwise.
[[nodiscard]] CaretGeometry textFieldLineMetrics(const WidgetNode& node, const LayoutContext& context) noexcept;
// max(line height x line count - content height, 0); 0 for other nodes.
[[nodiscard]] float maxTextScrollOffset(const WidgetNode& node, const LayoutContext& context) noexcept;
// The content height the field's lines take.
[[nodiscard]] float measureTextFieldContentHeight(const WidgetNode& node, const LayoutContext& context) noexcept;

[[nodiscard]] FieldTextLayout layoutFieldText(const WidgetNode& node, const LayoutContext& context) noexcept;

// The horizontal offset that keeps the caret in view, starting from scrollX.
[[nodiscard]] float caretRevealScrollX(const WidgetNode& node, const LayoutContext& context, float scrollX) noexcept;
// The caret rectangle at the node's focus (affinity counted once the selection is set).
[[nodiscard]] CaretGeometry textFieldCaretGeometry(const WidgetNode& node, const LayoutContext& context) noexcept;
// The same at a given offset and affinity.
[[nodiscard]] CaretGeometry caretGeometryAt(const WidgetNode& node, const LayoutContext& context,
                                            std::uint64_t offset, std::uint8_t affinity) noexcept;
// The caret place under a view point: never between CR and LF, never inside a character.
[[nodiscard]] CaretPosition locateCaretFromPoint(const WidgetNode& node, float x, float y,
                                                 const LayoutContext& context) noexcept;
// The offset nearest to a point in laid-out lines (affinity set at a soft wrap's line start).
[[nodiscard]] CaretPosition queryTextLayout(const TextSource& source, const TextLayoutOptions& options,
                                            const frame::TextLine* lines, std::uint64_t lineCount, float x,
                                            float y) noexcept;
// Scrolls the text input at nodeIndex of the view so that its caret shows.
void revealTextCaret(ViewRecord& view, std::uint64_t nodeIndex) noexcept;

// The affinity of a caret at offset: set when the offset is a soft wrap point (the caret laid out
// with the affinity set lies below the one with it clear).
[[nodiscard]] std::uint8_t resolveCaretAffinity(const WidgetNode& node, const LayoutContext& context,
                                                std::uint64_t offset) noexcept;

}  // namespace ui::widgets
