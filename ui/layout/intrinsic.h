// How large a declared widget wants to be, and how tall it is at a given width.
//
// measureIntrinsicSize is the size a widget's content needs when nothing constrains it, by the
// rule of its kind (containers sum or stack their in-flow children, controls take theme sizes and
// their label's width). measureOuterSize combines it with the declared, minimum and maximum
// sizes: the size a parent reserves for a child. measureHeightForWidth answers the second
// question a parent asks once it has fixed a width (wrapping text, rows sharing their width).
// rowChildWidth is the width a row gives one child (natural width, or a weighted share of what is
// left).
//
// A child is in flow when it is not anchored and not an overlay (kinds 19 to 21); only in-flow
// children are measured by containers. Measurement recurses over the declared tree and stops at
// depth 32 (containers then answer their minimum). Pure functions: nothing is written, nothing
// allocates. With the context's measurement, wrapped-measurement or metric-owner hook set, sizes
// come from its exchange (measurement_hooks.h, widget_metric_hook.h).
#pragma once

#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui::layout {

inline constexpr std::uint64_t kMeasureDepthLimit = 32;

struct Size {
  float width;
  float height;
};

[[nodiscard]] inline bool isOverlayKind(std::uint8_t kind) noexcept {
  const unsigned k = kind & 0x3Fu;
  return k >= 19 && k <= 21;
}
[[nodiscard]] inline bool isInFlow(const WidgetNode& child) noexcept {
  return child.anchored == 0 && !isOverlayKind(child.kind);
}

[[nodiscard]] Size measureIntrinsicSize(const WidgetNode& widget, const LayoutContext& context, std::uint64_t depth) noexcept;
[[nodiscard]] Size measureOuterSize(const WidgetNode& widget, const LayoutContext& context, std::uint64_t depth) noexcept;
// content + padding, each axis at least the minimum.
[[nodiscard]] Size addIntrinsicPadding(Size content, const WidgetInsets& padding, Size minimum) noexcept;
// The declared size along an axis (0 horizontal, 1 vertical) when set, else the intrinsic one,
// held to the axis limits.
[[nodiscard]] float measureAxisExtent(const WidgetNode& widget, int axis, const LayoutContext& context) noexcept;

struct TextRunSize {
  float width;
  float lineHeight;
};
// The label, or the rich spans of kinds 26 and 44 (plus the number column), at one font size.
[[nodiscard]] TextRunSize measureTextRun(const WidgetNode& widget, const LayoutContext& context, float fontSize) noexcept;

struct WidgetMinimum {
  float height;
  float controlHeight;
  float verticalPadding;
};
// The minimum height of a one-line control (expander headers).
[[nodiscard]] WidgetMinimum measureWidgetMinimum(const WidgetNode& widget, const LayoutContext& context) noexcept;

// Theme scalars as measurement uses them.
[[nodiscard]] float themeScaled(float base, const WidgetNode& widget, const LayoutContext& context) noexcept;
[[nodiscard]] float textFontSize(const WidgetNode& widget, const LayoutContext& context) noexcept;
[[nodiscard]] float smallFontSize(const WidgetNode& widget, const LayoutContext& context) noexcept;
[[nodiscard]] float controlHeight(const WidgetNode& widget, const LayoutContext& context) noexcept;
[[nodiscard]] float classPadding(float padding, const WidgetNode& widget, const LayoutContext& context) noexcept;
[[nodiscard]] float panelPadding(const WidgetNode& widget, const LayoutContext& context) noexcept;
[[nodiscard]] float themePanelPadding(const LayoutContext& context) noexcept;
[[nodiscard]] float densityScaled(float value, const LayoutContext& context) noexcept;
// Raised to whole device pixels when the context snaps.
[[nodiscard]] float snapToPixels(float value, const LayoutContext& context) noexcept;
// The gap between a container's children (with the theme gaps of kinds 9 and 12).
[[nodiscard]] float stackGap(const WidgetNode& widget, const LayoutContext& context) noexcept;

// The padding layout uses: the theme's for kind 12 under the panel theme and kind 17, when they
// ask for it; else the widget's own.
[[nodiscard]] WidgetInsets effectivePadding(const WidgetNode& widget, const LayoutContext& context) noexcept;

[[nodiscard]] float measureHeightForWidth(const WidgetNode& widget, const LayoutContext& context, std::uint64_t depth,
                                          float width) noexcept;
[[nodiscard]] float measureRichTextHeight(const WidgetNode& widget, const LayoutContext& context, float width) noexcept;

// The natural width of a row child (declared or intrinsic, clamped; kind 15 held to 80 %).
[[nodiscard]] float naturalRowChildWidth(const WidgetNode& child, const LayoutContext& context, float available) noexcept;
[[nodiscard]] float rowChildWidth(const WidgetNode& row, std::uint64_t childIndex, const LayoutContext& context,
                                  float available) noexcept;
[[nodiscard]] float allocateRowChildWidth(const WidgetNode& row, std::uint64_t childIndex, const LayoutContext& context,
                                          float available) noexcept;
[[nodiscard]] float allocateStretchRowChildWidth(const WidgetNode& row, std::uint64_t childIndex,
                                                 const LayoutContext& context, float available) noexcept;

}  // namespace ui::layout
