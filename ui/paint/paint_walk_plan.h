// A view's compiled paint walk plan: with the paint settings' paint-walk-plan hook set, the walk
// describes the tree and its interaction state to the hook (request kind 284) and the hook's
// plan decides the painting order (roots and children by sibling links, the surface and motion
// lanes, the dragged node) and, per node and lane, what dispatch would otherwise compute: hidden,
// opacity, motion offset, which wrappers open, the inverse transform, the live focus, hover and
// press flags, whether the node is painted as a child and a disclosure's child policy. Lane A is
// the ordinary walk, lane B the dragged widget's replica.
//
// The walk publishes the plan per thread for the recipes it reaches; code that reads the plan
// while none is published ends the process ("missing compiled paint walk plan"), as does a plan
// made for another node array ("mismatched compiled paint walk layout"). Request and result come
// from the page allocator and are released with the plan on every path.
//
// The byte layouts are fixed here; paint_walk_plan_test pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/paint/control_hooks.h"
#include "ui/paint/interaction_targets.h"
#include "ui/paint/presentation.h"

namespace ui::paint {

namespace paint_walk_wire {
inline constexpr std::uint16_t kRequestKind = 284;
inline constexpr std::uint8_t kVersion = 3;
// Request header (80 bytes).
inline constexpr std::size_t kHeader = 80;
inline constexpr std::size_t kKindAt = 0, kVersionAt = 2, kFormAt = 3;  // form 1, or 3 with motion or reveal records
inline constexpr std::size_t kNodeCountAt = 4, kMotionCountAt = 8, kRevealCountAt = 12, kFlagsAt = 16;
inline constexpr std::size_t kLayersAt = 20;  // i32 base, tooltip, surface, overlay
inline constexpr std::size_t kIdsAt = 40;     // u64 focused, focus-visible, hovered, pressed, dragged
// Header flags: window focused, the five ids present, replica, attached groups.
inline constexpr std::uint32_t kWindowFocused = 1, kFocusedPresent = 2, kFocusVisiblePresent = 4, kHoveredPresent = 8,
                               kPressedPresent = 16, kDraggedPresent = 32, kReplica = 64, kAttachedGroups = 128;
// Node records (96 bytes each, after the header).
inline constexpr std::size_t kNodeRecord = 96;
inline constexpr std::size_t kWireKindAt = 0;   // u8 widgetKindWireCode
inline constexpr std::size_t kNodeFlagsAt = 1;  // u8, the kNode bits
inline constexpr std::size_t kKindCodeAt = 2;   // u8 the kind code (6 bits)
inline constexpr std::size_t kParentAt = 4;     // u32 (0xFFFFFFFF without a parent)
inline constexpr std::size_t kIdAt = 8, kIdHashAt = 16;  // u64 each
inline constexpr std::size_t kDepthAt = 24, kLayerAt = 28;  // u32, i32
inline constexpr std::size_t kFrameAt = 32, kTransformAt = 48;  // 4 x f32, 6 x f32
inline constexpr std::size_t kOpacityAt = 72, kValueAt = 76, kJoinSpacingAt = 80;  // f32 each
inline constexpr std::size_t kNodeMoreAt = 84;  // u8: bit 0 has opacity, bit 1 has transform, bit 2 expanded
inline constexpr std::uint8_t kHasParent = 1, kOwnLayer = 2, kHidden = 4, kHasLayer = 8, kFocused = 16, kHovered = 32,
                              kPressed = 64, kSelected = 128;
// Motion records (24 bytes: u64 id, f32 offset x, y, u32 flags) and reveal ids (u64).
inline constexpr std::size_t kMotionRecord = 24, kRevealRecord = 8;
inline constexpr std::uint64_t kIdHashSeed = 0x5eed59a2d6a60001ull;
// Result: a 24-byte header and a 120-byte slot per node.
inline constexpr std::size_t kResultHeader = 24, kSlot = 120;
inline constexpr std::size_t kResultVersionAt = 0, kResultCountAt = 4, kFirstRootAt = 8, kFirstSurfaceAt = 12,
                             kFirstMotionAt = 16, kDraggedAt = 20;
inline constexpr std::size_t kForwardedAt = 0, kNextSiblingAt = 8, kFirstChildAt = 12, kNextSurfaceAt = 16,
                             kNextMotionAt = 20, kChildCountAt = 24, kGroupAt = 28, kLaneAAt = 32, kLaneBAt = 76;
// A lane record (44 bytes): u32 flags, f32 opacity, f32 offset x, y, u32 transform tag, 6 x f32
// inverse transform.
inline constexpr std::size_t kLaneRecord = 44;
inline constexpr std::size_t kLaneFlagsAt = 0, kLaneOpacityAt = 4, kLaneOffsetAt = 8, kLaneTagAt = 16,
                             kLaneInverseAt = 20;
inline constexpr std::uint32_t kLaneHidden = 1, kLaneOpacity = 2, kLaneMotion = 4, kLaneTransform = 8,
                               kLaneFocused = 16, kLaneHovered = 32, kLanePressed = 64, kLaneTerminalFocus = 128,
                               kLaneFocusWithin = 256, kLaneNotChild = 512;
inline constexpr std::uint32_t kLanePolicyShift = 10, kLaneFlagLimit = 3072;
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;
}  // namespace paint_walk_wire

// A plan as the walk publishes it.
struct CompiledPaintWalkPlan {
  const std::uint8_t* result;
  const WidgetNode* nodes;
  std::uint64_t count;
};

struct PaintWalkLane {
  std::uint32_t flags;  // the kLane bits
  std::uint8_t childPolicy;
  float opacity;
  RenderPoint motionOffset;
  bool transformValid;
  RenderTransform inverse;
  [[nodiscard]] bool has(std::uint32_t bit) const noexcept { return (flags & bit) != 0; }
};

struct PaintWalkSlot {
  std::uint64_t forwarded;
  std::optional<std::uint32_t> nextSibling, firstChild, nextSurface, nextMotion;
  std::uint32_t childCount;
  std::uint8_t groupPosition;
  PaintWalkLane lanes[2];
};

// The plan of a walk, owning its page-allocated buffers.
class OwnedPaintWalkPlan {
 public:
  OwnedPaintWalkPlan(std::size_t requestSize, std::size_t resultSize) noexcept
      : request_(requestSize), result_(resultSize) {}
  [[nodiscard]] PagePacket& request() noexcept { return request_; }
  [[nodiscard]] PagePacket& result() noexcept { return result_; }
  CompiledPaintWalkPlan plan{};

 private:
  PagePacket request_;
  PagePacket result_;
};

// Asks the tree's paint-walk-plan hook (which must be set) for the walk's plan and checks it.
// The size checks come before any allocation.
void buildCompiledPaintWalkPlan(std::optional<OwnedPaintWalkPlan>& out, const PaintTree& tree,
                                const PaintContext& context, const InteractionTargets& targets) noexcept;

// Publishes plan (or none) on this thread; answers the one it replaces.
const CompiledPaintWalkPlan* publishCompiledPaintWalkPlan(const CompiledPaintWalkPlan* plan) noexcept;
// The lane selector (bit 0: lane B), per thread.
[[nodiscard]] std::uint8_t paintWalkLane() noexcept;
std::uint8_t setPaintWalkLane(std::uint8_t lane) noexcept;

// With the tree's paint-walk-plan hook, the published plan (checked against the tree); null
// without the hook.
[[nodiscard]] const CompiledPaintWalkPlan* lookupCompiledPaintWalkPlan(const PaintTree& tree) noexcept;

[[nodiscard]] PaintWalkSlot decodePaintWalkSlot(const CompiledPaintWalkPlan& plan, std::uint64_t index) noexcept;
// The header's links: first root, first surface, first motion node, dragged node.
[[nodiscard]] std::optional<std::uint32_t> paintWalkHeaderLink(const CompiledPaintWalkPlan& plan,
                                                               std::size_t at) noexcept;

}  // namespace ui::paint
