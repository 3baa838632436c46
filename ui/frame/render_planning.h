// Render planning: one walk over a view's command list that folds the clip, opacity and transform
// state into every visible drawing command. The result is the frame's render plan, one entry per
// command that can show (not under opacity 0, with an extent that survives the clip), with its
// device bounds and the scene bounds that unite them.
//
// The walk writes straight into the caller's plan array with fixed 32-deep stacks; it allocates
// nothing.
#pragma once

#include <cstdint>

#include "ui/text/command_extent.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/render_records.h"

namespace ui::frame {

inline constexpr std::uint32_t kRenderStackDepth = 32;
inline constexpr RenderTransform kIdentityTransform{1, 0, 0, 1, 0, 0};

using ui::RenderPlanEntry;

struct RenderPlanResult {
  PlatformError status;  // Success, RenderStackOverflow, RenderStackUnderflow or RenderListFull
  std::uint64_t count;
  CommandExtent sceneBounds;
};

// current × next: next applies first, in the current local space.
[[nodiscard]] RenderTransform composeTransforms(const RenderTransform& current, const RenderTransform& next) noexcept;

// The axis-aligned box of a rectangle's four corners under the transform (the rectangle is
// normalised first).
[[nodiscard]] CommandExtent mapRectBox(const RenderTransform& t, float x, float y, float width, float height) noexcept;

// The box cut by the clip when one is present: the larger minimums and the smaller maximums; an
// empty intersection keeps its origin with both sizes 0.
[[nodiscard]] CommandExtent intersectWithClip(const CommandExtent& box, const CommandExtent& clip) noexcept;

[[nodiscard]] RenderPlanResult planRenderCommands(const RenderCommand* commands, std::uint64_t count,
                                                  RenderPlanEntry* plan, std::uint64_t capacity) noexcept;

}  // namespace ui::frame
