// The interaction targets of a canvas view: a snapshot of which widgets are focused, shown with
// visible focus, hovered, pressed and dragged, with the motion and pointer data drawing needs.
// Paint collects it (ui/paint/interaction_targets.h); input routing and the shell compare two
// snapshots taken around a change to decide whether the view must be shown again.
#pragma once

#include <cstdint>

#include "ui/runtime/canvas_paint_state.h"

namespace ui {

struct OptionalPoint {
  float x, y;
  std::uint8_t present;
};

struct OptionalId {
  std::uint64_t value;
  std::uint8_t present;
};

// Every field is a copy except the two lists, which point into the view.
struct InteractionTargets {
  OptionalId focused;
  OptionalId focusVisible;  // the focused widget, when it is the one with visible focus
  OptionalId hovered;
  OptionalId pressed;  // the nearest interactive widget from the pointer target up
  OptionalId dragged;
  const PaintMotionEntry* motions;
  std::uint64_t motionCount;
  const std::uint64_t* revealIds;
  std::uint64_t revealCount;
  OptionalPoint dragPoint;  // present only with a dragged widget
  float dragOffsetX, dragOffsetY;
  OptionalPoint pointer;  // present only with a hovered widget
  std::uint8_t windowFocused;
  std::uint8_t replica;  // set on the copy the walk draws the dragged widget's replica with
};

// Whether two snapshots show the same interaction state: the window-focus flag, the five ids
// (both absent, or present and equal), the drag point, the two drag offsets (a NaN is never
// equal; -0 equals 0) and the pointer. The motion and reveal lists are not compared.
[[nodiscard]] bool sameInteractionState(const InteractionTargets& a, const InteractionTargets& b) noexcept;

}  // namespace ui
