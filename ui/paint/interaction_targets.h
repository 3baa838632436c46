// The interaction targets of a canvas view (ui/runtime/interaction_state.h): collected once per
// paint walk or presentation refresh and handed to every recipe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/canvas_paint_state.h"
#include "ui/runtime/interaction_state.h"
#include "ui/runtime/runtime_state.h"
#include "ui/runtime/widget_records.h"

namespace ui::paint {

// The raw interaction state of a view, as input routing keeps it.
struct InteractionInputs {
  std::uint64_t focusedWidgetId;
  std::uint8_t hasFocusedWidget;  // bit 0
  std::uint64_t focusVisibleWidgetId;
  std::uint64_t hoveredWidgetId;  // 0: none
  std::uint64_t pressedWidgetId;  // the raw pointer target of the press; 0: none
  std::uint64_t draggedWidgetId;
  std::uint8_t dragActive;  // bit 0
  OptionalPoint pointerPosition;
  float dragPointX, dragPointY;
  float dragOffsetX, dragOffsetY;
  std::uint8_t windowFocused;
};

// The snapshot and its comparison live in the runtime, where the shell compares them too.
using ui::InteractionTargets;
using ui::OptionalId;
using ui::OptionalPoint;
using ui::sameInteractionState;

// Kinds that are interactive without an action flag (bit n for kind n).
inline constexpr std::uint64_t kInteractiveKinds = 0x440fd6ff83b94040ULL;

// An enabled widget with an id that has a press, toggle or drag action or an interactive kind.
[[nodiscard]] bool isInteractiveWidget(const WidgetNode& node) noexcept;

// A view's routing program and the input service that asks it. With both set the program names
// the pressed widget (its interaction target for the pressed node); otherwise the built-in rule.
struct PressedRouting {
  const void* program;
  const LayerServices* services;
};

// The routing of the view at index (which must be valid): its paint settings' routing program.
[[nodiscard]] PressedRouting pressedRoutingOf(const RuntimeState& state, std::size_t viewIndex) noexcept;

// The targets of a view whose laid-out tree is nodes[0 .. count); the lists point into paint.
[[nodiscard]] InteractionTargets resolveInteractionTargets(const InteractionInputs& inputs,
                                                           const CanvasPaintState& paint, const WidgetNode* nodes,
                                                           std::uint64_t count,
                                                           const PressedRouting& routing = {}) noexcept;
// The raw state of the view at index (which must be valid) as input routing keeps it.
[[nodiscard]] InteractionInputs gatherInteractionInputs(const RuntimeState& state, std::size_t viewIndex) noexcept;
// Both, over the view's retained tree.
[[nodiscard]] InteractionTargets resolveViewInteractionTargets(const RuntimeState& state,
                                                               std::size_t viewIndex) noexcept;

// Whether input dispatch holds an input scope open, and marking a view's repaint (and its
// accessibility publication when publish) for the end of the outermost scope (views 0 to 31).
[[nodiscard]] bool inputScopeOpen(const RuntimeState& state) noexcept;
void markPendingPresentation(RuntimeState& state, std::size_t viewIndex, bool publish) noexcept;

// The first entry for the widget, or null.
[[nodiscard]] const PaintMotionEntry* findMotionEntry(const InteractionTargets& targets, std::uint64_t id) noexcept;

// The compact form a presentation refresh compares with the live state.
[[nodiscard]] PresentedInteraction presentedFrom(const InteractionTargets& targets) noexcept;
// Targets from a stored compact form (no motion entries or reveal ids).
[[nodiscard]] InteractionTargets targetsFrom(const PresentedInteraction& presented) noexcept;

}  // namespace ui::paint
