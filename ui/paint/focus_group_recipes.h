// The focus group (kind 60): a container drawn like a text field (background, border) with a
// focus ring while focus is inside it, and the two tests of focus within a subtree.
#pragma once

#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

// Whether some other node with its focused flag set and a parent has the node at index among
// its ancestors.
[[nodiscard]] bool hasFocusedDescendantByState(const WidgetNode* nodes, std::uint64_t count,
                                               std::uint64_t index) noexcept;
// Whether the first node with id is the node at index or lies under it; false for an absent or
// zero id.
[[nodiscard]] bool containsWidget(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index, std::uint64_t id,
                                  bool present) noexcept;

// The control extension's command program of a focus group (op 301 capability): step 0 the
// background, 1 the border, 2 the focus ring, each with the step's operand as its part; the
// request's state bits are the command_wire ones (focused, hovered, pressed, disabled, selected,
// hover-ignored, small, large), its rectangle the frame and its scalar the corner radius.
inline constexpr std::uint8_t kFocusGroupProgram = 4;
// With the item's appearance owner: the family is its text-input family, the corner radius its
// answer to op 19, the border colour its answer to op 11 and the border width to op 24.
inline constexpr std::uint8_t kAppearanceTextFieldBorder = 11, kAppearanceTextFieldBorderWidth = 24;

// Background (part 1), border (part 2) and, when the item is focused, the focus ring (part 3).
// With the control extension, the steps of its program in their order (any other step ends the
// process with "unsupported control drawing capability").
[[nodiscard]] PlatformError drawFocusGroup(DisplayListBuffer& list, const PaintItem& item,
                                           const PaintContext& context) noexcept;

}  // namespace ui::paint
