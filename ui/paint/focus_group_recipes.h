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

// Background (part 1), border (part 2) and, when the item is focused, the focus ring (part 3).
[[nodiscard]] PlatformError drawFocusGroup(DisplayListBuffer& list, const PaintItem& item,
                                           const PaintContext& context) noexcept;

}  // namespace ui::paint
