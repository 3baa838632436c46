#include "ui/runtime/interaction_state.h"

namespace ui {
namespace {

bool sameId(const OptionalId& a, const OptionalId& b) noexcept {
  return (a.present == 0 && b.present == 0) || (a.present != 0 && b.present != 0 && a.value == b.value);
}

bool samePoint(const OptionalPoint& a, const OptionalPoint& b) noexcept {
  return (a.present == 0 && b.present == 0) || (a.present != 0 && b.present != 0 && a.x == b.x && a.y == b.y);
}

}  // namespace

bool sameInteractionState(const InteractionTargets& a, const InteractionTargets& b) noexcept {
  return (a.windowFocused & 1u) == (b.windowFocused & 1u) && sameId(a.focused, b.focused) &&
         sameId(a.focusVisible, b.focusVisible) && sameId(a.hovered, b.hovered) && sameId(a.pressed, b.pressed) &&
         sameId(a.dragged, b.dragged) && samePoint(a.dragPoint, b.dragPoint) && a.dragOffsetX == b.dragOffsetX &&
         a.dragOffsetY == b.dragOffsetY && samePoint(a.pointer, b.pointer);
}

}  // namespace ui
