// The record a drawing recipe receives for one widget: the widget's appearance fields copied
// from its node, the live interaction state the paint walk fills in, the group position its
// container gives it and its pixel-snapped frame. Built on the stack per widget.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "ui/runtime/paint_context.h"
#include "ui/runtime/render_records.h"
#include "ui/runtime/widget_records.h"

namespace ui::paint {

struct PaintItem {
  const WidgetNode* widget;  // the node itself, for text, values and kind data; may be null
  std::uint64_t drawingId;   // 0: the commands carry no identity
  RenderRect frame;
  std::uint8_t kind;           // low 6 bits
  std::uint8_t tone;           // 3 bits
  std::uint8_t sizeClass;      // 3 bits: 0 regular, 1 small, 2 large, others as regular
  std::uint8_t groupPosition;  // 2 bits: 0 alone, 1 first, 2 middle, 3 last of an attached group
  bool hovered, pressed, focused, disabled, selected, hoverIgnored;
  OptionalColor overrides[6];  // WidgetColorOverride order
  OptionalScalar cornerRadius;
  OptionalScalar borderWidth;
  PaintHook appearanceHook;  // the widget's compiled appearance owner; null everywhere
  // Set by a compiled paint walk plan's lane: bit 0 the two flags below come from the plan, bit 1
  // the terminal's focus, bit 2 the focus-within flag of a focus group.
  std::uint8_t plannedFocus;
};

// A paint item for node with the given live state; the frame is the one to draw (the walk's
// snapped frame).
[[nodiscard]] inline PaintItem makePaintItem(const WidgetNode& node, RenderRect frame, bool hovered, bool pressed,
                                             bool focused, std::uint8_t groupPosition) noexcept {
  // Every field named, so that the record is written field by field instead of being cleared
  // first (a string store whose start-up cost is most of the work here).
  static_assert(sizeof node.overrideColors == 6 * sizeof(OptionalColor) &&
                sizeof(PaintItem::overrides) == sizeof node.overrideColors);
  const OptionalColor* o = node.overrideColors;
  return PaintItem{
      .widget = &node,
      .drawingId = node.id,
      .frame = frame,
      .kind = static_cast<std::uint8_t>(node.kind & 0x3Fu),
      .tone = static_cast<std::uint8_t>(node.tone & 7u),
      .sizeClass = static_cast<std::uint8_t>(node.sizeClass & 7u),
      .groupPosition = static_cast<std::uint8_t>(groupPosition & 3u),
      .hovered = hovered,
      .pressed = pressed,
      .focused = focused,
      .disabled = (node.disabled & 1u) != 0,
      .selected = (node.expanded & 1u) != 0,
      .hoverIgnored = (node.hoverIgnored & 1u) != 0,
      .overrides = {o[0], o[1], o[2], o[3], o[4], o[5]},
      .cornerRadius = {node.cornerRadiusOverride, node.cornerRadiusOverridePresent},
      .borderWidth = {node.overrideScalar, node.overrideScalarPresent},
      .appearanceHook = node.appearanceOwner,
      .plannedFocus = 0,
  };
}

// Small conversions the recipes share.
[[nodiscard]] inline RenderColor colorOf(const OptionalColor& c) noexcept { return {c.r, c.g, c.b, c.a}; }

// The widget's text (its label); empty without a node or a label.
[[nodiscard]] inline std::string_view textOf(const PaintItem& item) noexcept {
  const WidgetNode* w = item.widget;
  if (w == nullptr || w->label == nullptr) return {};
  return {w->label, w->labelLength};
}

// A font size and a corner radius by size class: small one point smaller (never below 8) and two
// units rounder less, large one point larger and two units more; other classes as regular.
[[nodiscard]] inline float sizedFontSize(float base, std::uint8_t sizeClass) noexcept {
  if ((sizeClass & 7u) == 1) return std::max(base - 1, 8.0f);
  if ((sizeClass & 7u) == 2) return base + 1;
  return base;
}
[[nodiscard]] inline float sizedRadius(float r, std::uint8_t sizeClass) noexcept {
  if ((sizeClass & 7u) == 1)
    r = std::max(r - 2, 0.0f);
  else if ((sizeClass & 7u) == 2)
    r += 2;
  return std::max(r, 0.0f);
}

}  // namespace ui::paint
