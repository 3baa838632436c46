// The centre of an indicator: the middle of its frame (normalised first), snapped to device
// pixels when geometry snapping is on and the scale is usable; with the paint settings' control
// extension hook, the centre of its indicator plan (request kind 307), whose anchors the hook
// answers too. Broken answers end the process with their fixed texts; the layouts are pinned by
// indicator_plans_test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/paint/paint_item.h"

namespace ui::paint {

namespace indicator_anchor_wire {
inline constexpr std::size_t kRequestSize = 256, kAnswerSize = 160;
inline constexpr std::size_t kKindAt = 0, kVersionAt = 2, kThreeAt = 3, kIndicatorFlagAt = 4, kSnappingAt = 5,
                             kFloatBehaviourAt = 6, kFrameAt = 8, kValueAt = 24, kDrawingIdAt = 28,
                             kSegmentsAt = 52, kSettingsAt = 56,  // length, thickness, distance, low
                             kMotionDurationAt = 72, kScaleAt = 80;
// Answer: u32 version 1, three u32 0, u32 anchor count (3 to 15), centre (two f32), u64 extra
// value, u32 0, the anchors (pairs of f32), zeros to the end.
inline constexpr std::size_t kCountAt = 16, kCentreAt = 20, kExtraAt = 28, kZeroAt = 36, kAnchorsAt = 40;
inline constexpr std::uint64_t kMaxAnchors = 15;
}  // namespace indicator_anchor_wire

struct IndicatorPlan {
  std::uint64_t anchorCount;
  std::uint64_t extra;
  RenderPoint anchors[indicator_anchor_wire::kMaxAnchors];
  RenderPoint centre;
};

// Asks the control extension hook (which must be set) for the item's indicator plan.
[[nodiscard]] IndicatorPlan queryIndicatorPlan(const PaintItem& item, const PaintContext& context) noexcept;

[[nodiscard]] RenderPoint indicatorCenter(const PaintItem& item, const PaintContext& context) noexcept;

}  // namespace ui::paint
