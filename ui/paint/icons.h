// The built-in icon set that surfaces and controls draw by name: 51 drawings on a 24 x 24 view
// box, every path stroked in the caller's current colour at width 2 with round ends and no
// fill, and a placeholder (a circle crossed by a diagonal) for names the set does not know.
// Constant data.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/paint/control_primitives.h"

namespace ui::paint {

inline constexpr std::uint64_t kIconCount = 51;

// Exact, case-sensitive match against the set's names; names beginning "app:" never match.
[[nodiscard]] const VectorDrawing* lookupIcon(std::string_view name) noexcept;

// The drawing recipes show for an unknown name.
[[nodiscard]] const VectorDrawing& placeholderIcon() noexcept;

// Entry index (0 to 50) of the set, in table order.
[[nodiscard]] std::string_view iconName(std::uint64_t index) noexcept;
[[nodiscard]] const VectorDrawing& iconDrawing(std::uint64_t index) noexcept;

}  // namespace ui::paint
