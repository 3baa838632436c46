// What the slider, progress bar, switch, radio, checkbox and tab recipes share when the paint
// settings carry a control extension: the state bits of their command program requests, the
// part radius exchange (op 559) and the stop for a step a recipe does not draw. The records are
// those of control_recipe_wire.h.
#pragma once

#include <cstdint>

#include "ui/paint/appearance.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

// The state bits every control command program request carries: the interaction flags, size
// class and group membership.
// The interaction and size-class bits of a control program request (focused, hovered, pressed,
// disabled, selected, hover ignored, small, large).
[[nodiscard]] std::uint32_t interactionProgramState(const PaintItem& item) noexcept;
[[nodiscard]] std::uint32_t controlProgramState(const PaintItem& item, const PaintContext& context) noexcept;
// The request's state bits every one of these programs carries: controlProgramState and, where
// the widget has them, its icon and label.
[[nodiscard]] std::uint32_t recipeProgramState(const PaintItem& item, const PaintContext& context) noexcept;

// A part's corner radius asked of the control extension (op 559) with the rule (the
// recipe_wire::part_radius kRule values), the item's override, the family's radius and the
// default. Where the item or family sets a radius and the item has an appearance owner, the
// owner's op 19 answer goes as the override; with sizeStepOnly (a tab) the override goes as it
// is and the family's radius as the owner's size-class step of it (op 22). Without the
// extension the process ends with "missing control primitive owner".
[[nodiscard]] float queryControlPartRadius(const PaintItem& item, const AppearanceFamily& family,
                                           const PaintContext& context, std::uint8_t rule, float defaultRadius,
                                           bool sizeStepOnly = false) noexcept;

// Ends the process with "unsupported control drawing capability".
[[noreturn]] void unsupportedControlStep() noexcept;

}  // namespace ui::paint
