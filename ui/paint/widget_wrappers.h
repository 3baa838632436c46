// The wrappers around one widget's drawing: its opacity, the offset its motion gives it and its
// local transform, opened before the widget draws and closed in reverse order after it.
#pragma once

#include <optional>

#include "ui/paint/display_list.h"

namespace ui::paint {

// The inverse of an affine transform; none when its determinant is at most 1e-6 in magnitude or
// not finite.
[[nodiscard]] std::optional<RenderTransform> invertAffineTransform(const RenderTransform& t) noexcept;

// Draws body(context, list) inside the wrappers each widget needs: push_opacity when the opacity
// (limited to 0..1, NaN as 1) is below 1, a translation by a non-zero motion offset, the local
// transform unless it is exactly the identity; then their inverses and pop_opacity. An opacity
// of 0 or less draws nothing; a transform without inverse gives InvalidTransform with nothing
// appended. A failure of body or of an append is returned at once, wrappers left open.
[[nodiscard]] PlatformError drawInsideWrappers(DisplayListBuffer& list, float opacity, RenderPoint motionOffset,
                                               const RenderTransform& local,
                                               PlatformError (*body)(void* context, DisplayListBuffer& list),
                                               void* context) noexcept;

// The same wrappers as a compiled paint walk plan opens them: each only when its flag is set,
// with the plan's opacity (limited to 0..1, NaN as 1) and inverse transform.
struct PlannedWrappers {
  bool opacity, motion, transform;
  float alpha;
  RenderPoint offset;
  RenderTransform local, inverse;
};
[[nodiscard]] PlatformError drawInsidePlannedWrappers(DisplayListBuffer& list, const PlannedWrappers& wrappers,
                                                      PlatformError (*body)(void* context, DisplayListBuffer& list),
                                                      void* context) noexcept;

}  // namespace ui::paint
