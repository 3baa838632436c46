// Animation without repainting: the view's motions are sampled at the frame time into render
// overrides, the caller's explicit overrides are merged over them, and the merged list changes the
// opacity and transform of every plan entry of its elements, with the damage that causes.
//
// The maths that decides pixels (progress, easing powers, springs, rotations) is evaluated in
// double and rounded to f32 once, so the results do not depend on which libm variant runs.
#pragma once

#include <cstdint>

#include "ui/frame/render_planning.h"

namespace ui::frame {

// Progress of a motion at the frame time, clamped to [0, 1].
[[nodiscard]] float motionProgress(const CanvasMotion& motion, std::uint64_t frameTimeNs) noexcept;

// The eased value of progress t for the motion's easing.
[[nodiscard]] float easeMotion(const CanvasMotion& motion, float t) noexcept;

// A rotation of `degrees` about the pivot.
[[nodiscard]] RenderTransform rotationAbout(float degrees, RenderPoint pivot) noexcept;

// Samples the motions in slot order into `out` (2048 at most): one override per motion with an
// opacity or a transform. RenderOverrideListFull when a 2049th would be needed.
[[nodiscard]] PlatformError sampleCanvasMotions(const CanvasMotion* motions, std::uint64_t count,
                                                std::uint64_t frameTimeNs, RenderOverride* out,
                                                std::uint64_t& outCount) noexcept;

// Copies the sampled overrides and merges the explicit ones over them: an explicit override
// replaces the one already listed for its element, or is appended (RenderOverrideListFull past
// 2048).
[[nodiscard]] PlatformError mergeRenderOverrides(const RenderOverride* sampled, std::uint64_t sampledCount,
                                                 const RenderOverride* explicitOverrides, std::uint64_t explicitCount,
                                                 RenderOverride* out, std::uint64_t& outCount) noexcept;

// The entry's device bounds, under the override's transform when one is given; present only when
// both sizes are above 0.
[[nodiscard]] CommandExtent planEntryBounds(const RenderPlanEntry& entry, const RenderOverride* override) noexcept;

struct OverrideOutcome {
  CommandExtent changeDamage;
  CommandExtent departingDamage;
  CommandExtent sceneBounds;
};

// Applies the current overrides to the plan in place and answers the three rectangles.
[[nodiscard]] OverrideOutcome applyRenderOverrides(RenderPlanEntry* plan, std::uint64_t planCount,
                                                   const RenderOverride* current, std::uint64_t currentCount,
                                                   const RenderOverride* previous, std::uint64_t previousCount,
                                                   const DepartingElement* departing,
                                                   std::uint64_t departingCount) noexcept;

}  // namespace ui::frame
