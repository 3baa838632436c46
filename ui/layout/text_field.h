// The geometry of text input widgets (kinds 35 to 39) that layout, paint, input and text editing
// share: the field's font size and family, its leading inset (padding, the icon slot of kinds 37
// and 38, or the number column of a monospace field), its trailing inset, its line layout, the
// content rectangle, its line count, its content size and how far its text overflows the box.
//
// Kinds 35 to 38 show one logical line: line feeds and carriage returns count as spaces (through
// a per-thread 512 KiB scratch copy, mapped on first use, unmapped at thread end). Kind 39 always
// wraps; kind 36 wraps when its frame is at least 2.25 line heights tall; a monospace field wraps
// unless noWrap is set.
//
// Calling order: textFieldFontSize, textFieldLeadingInset, textFieldLayout, then
// computeWidgetContentSize, wrapWidgetText and measureTextOverflow.
//
// With a widget metric owner in the context, the owner answers the font size and paddings (metric
// questions, widget_metric_hook.h) and the trailing inset, line layout and content rectangle
// (control content queries 18, 15 and 13, control_content_hook.h).
#pragma once

#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui::layout {

struct TextFieldLayout {
  const TextMeasurer* measurer;
  LayoutHook scalarTextHook;
  float wrapWidth;
  float lineHeight;
  std::uint8_t wrapMode;  // 0 none, 1 words
  std::uint8_t flag0;     // always 0
  std::uint8_t flag1;     // always 1
};

[[nodiscard]] bool isTextFieldKind(std::uint8_t kind) noexcept;
[[nodiscard]] float textFieldFontSize(const WidgetNode& widget, const LayoutContext& context) noexcept;
// monoFamily in monospace mode, else textFamily.
[[nodiscard]] std::uint64_t textFieldFamily(const WidgetNode& widget, const LayoutContext& context) noexcept;

[[nodiscard]] float textFieldLeadingInset(const WidgetNode& widget, const LayoutContext& context) noexcept;
[[nodiscard]] float textFieldTrailingInset(const WidgetNode& widget, const LayoutContext& context, float fontSize,
                                           float leadingInset) noexcept;
[[nodiscard]] TextFieldLayout textFieldLayout(const WidgetNode& widget, const LayoutContext& context, float fontSize,
                                              float leadingInset) noexcept;

// The content rectangle inside the frame (a negative frame size extends left or up).
[[nodiscard]] WidgetRect computeWidgetContentSize(const WidgetNode& widget, const LayoutContext& context,
                                                  const TextFieldLayout& layout, float fontSize,
                                                  float leadingInset) noexcept;

// The label's line count under the layout; an empty label has 1 line, a final line feed counts
// its empty last line.
[[nodiscard]] std::uint64_t wrapWidgetText(const WidgetNode& widget, std::uint64_t family, const TextFieldLayout& layout,
                                           float fontSize) noexcept;

// Content height and width of a text field; 0 for other kinds.
[[nodiscard]] float controlIntrinsicHeight(const WidgetNode& widget, const LayoutContext& context) noexcept;
[[nodiscard]] float controlIntrinsicWidth(const WidgetNode& widget, const LayoutContext& context) noexcept;

// How far a single-line text runs past the content rectangle: max(text width + 1 - content
// width, 0); 0 when the layout wraps, the label is empty or the content has no width.
[[nodiscard]] float measureTextOverflow(const WidgetNode& widget, const LayoutContext& context,
                                        const TextFieldLayout& layout, float fontSize, float leadingInset) noexcept;

// The widest line of a document (lines end at line feeds). With a measurer's advances the text is
// read in windows of at most 64 KiB that end after a line feed; a longer line is measured whole.
// With a scalar-text hook the hook measures through the document width exchange.
[[nodiscard]] float measureDocumentWidth(const TextMeasurer* measurer, LayoutHook scalarTextHook, std::uint64_t family,
                                         const char* text, std::uint64_t length, float fontSize) noexcept;

// The widget's cached document width still holds for this family, size and generation; with a
// scalar-text hook the hook decides (document_width_hook.h).
[[nodiscard]] bool documentWidthCached(const WidgetNode& widget, std::uint64_t family, LayoutHook scalarTextHook,
                                       float fontSize) noexcept;

}  // namespace ui::layout
