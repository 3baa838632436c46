#include "ui/layout/appearance.h"

#include <array>

#include "ui/runtime/panic.h"

namespace ui::layout {
namespace {

// Storage slot of each family: the records lie as 21, 14, 2, 3, 4, 5, 6 to 13, 22, 15 to 20, 1,
// 0, 35, 24, 42, 25, 41, 26 to 34, 23, 36 to 40.
constexpr std::array<std::uint8_t, 43> kFamilySlot = [] {
  constexpr std::uint8_t order[43] = {21, 14, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 22,
                                      15, 16, 17, 18, 19, 20, 1,  0,  35, 24, 42, 25, 41, 26, 27,
                                      28, 29, 30, 31, 32, 33, 34, 23, 36, 37, 38, 39, 40};
  std::array<std::uint8_t, 43> slot{};
  for (std::uint8_t i = 0; i < 43; ++i) slot[order[i]] = i;
  return slot;
}();

constexpr VisualStyle kEmptyVisual{};

}  // namespace

const VisualStyle& themeVisual(const LayoutContext& context, std::uint8_t family) noexcept {
  if (family == kEmptyAppearanceFamily) return kEmptyVisual;
  if (family > 42) frameworkPanic("invalid compiled appearance table");
  return context.visuals[kFamilySlot[family]];
}

float resolveAppearanceScalar(const WidgetNode& widget, const VisualStyle& style, float fallback) noexcept {
  float v = fallback;
  if (widget.overrideScalarPresent != 0) v = widget.overrideScalar;
  else if (style.scalarPresent != 0) v = style.scalar;
  return v < 0.0f ? 0.0f : v;
}

}  // namespace ui::layout
