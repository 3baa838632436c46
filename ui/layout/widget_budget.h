// The budgets a view's declared widget tree must fit before it is laid out: at most 2,048
// declared widgets, 16 anchored widgets, 1,024 styled text runs, and 524,288 bytes of text
// (labels, and run texts that do not lie inside their widget's own label). The first budget
// broken, in that order, is the answer; the tree is only read.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

inline constexpr std::uint64_t kDeclaredWidgetLimit = 2048;
inline constexpr std::uint64_t kAnchoredWidgetLimit = 16;
inline constexpr std::uint64_t kTextRunLimit = 1024;
inline constexpr std::uint64_t kWidgetContentByteLimit = 524288;

// Errors: WidgetNodeLimitReached, WidgetAnchoredSurfaceLimitReached, WidgetSpanLimitReached,
// WidgetTextTooLarge.
[[nodiscard]] PlatformError checkWidgetTreeBudget(const WidgetNode& root) noexcept;

}  // namespace ui::layout
