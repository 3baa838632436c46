// The built-in answers to the metric questions layout, paint and input ask of a widget: its font
// size by size class, the line height of a font size, a padding changed by size class and
// density, and the width of its leading number column.
//
// A view may carry a widget metric owner (an extension) that answers these instead
// (widget_metric_hook.h): the functions that take the context ask it when it is set.
#pragma once

#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui::layout {

// A font size one step down (minus 1, not below 8) for size class 1, one up for class 2.
[[nodiscard]] float fontSizeBySizeClass(float base, std::uint8_t sizeClass) noexcept;
// A widget's text size by kind and size class, the one rule layout, paint and pointer hit testing
// share: a text widget (kind 26) takes the title size at class 4 and the display size at classes
// 5 to 7; otherwise classes 1 and 2 step the base as fontSizeBySizeClass does and the rest keep it.
[[nodiscard]] float textSizeForClass(float base, float title, float display, std::uint8_t kind,
                                     std::uint8_t sizeClass) noexcept;
// The widget's font size: the context's fontSize by the widget's size class.
[[nodiscard]] float widgetFontSize(const WidgetNode& widget, const LayoutContext& context) noexcept;
// 1.25 x the font size; with the context, the owner's line height when it has one.
[[nodiscard]] float lineHeightFor(float fontSize) noexcept;
[[nodiscard]] float lineHeightFor(float fontSize, const LayoutContext& context) noexcept;
// A padding minus sizeStep (not below 0) for size class 1, plus sizeStep for class 2, then x the
// density scale.
[[nodiscard]] float paddingBySizeAndDensity(float padding, const WidgetNode& widget, const LayoutContext& context) noexcept;

// The number column: 0 without one; else that many "0" in the monospace family plus 12. The
// digit count is 1 for bit 7 alone, else the low 7 bits held to 3 to 20.
[[nodiscard]] float measureNumberColumnWidth(const WidgetNode& widget, const LayoutContext& context) noexcept;

}  // namespace ui::layout
