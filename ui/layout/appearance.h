// A widget's style values from its own overrides and the theme's appearance families. The theme
// keeps 43 families (codes 0 to 42) in the layout context; code 255 names the empty record. A
// widget's compiled appearance function is an extension whose exchange is not built: the built-in
// rule answers.
#pragma once

#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui::layout {

inline constexpr std::uint8_t kEmptyAppearanceFamily = 255;

// The theme's record of a family (the empty record for 255); any other code ends the process
// with "invalid compiled appearance table".
[[nodiscard]] const VisualStyle& themeVisual(const LayoutContext& context, std::uint8_t family) noexcept;

// The widget's scalar override when present, else the style record's scalar when present, else
// the default; never negative.
[[nodiscard]] float resolveAppearanceScalar(const WidgetNode& widget, const VisualStyle& style, float fallback) noexcept;

}  // namespace ui::layout
