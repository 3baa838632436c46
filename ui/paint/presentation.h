// How a view's widget tree is presented: the bounds of the presentation root, the transform a
// widget inherits from its ancestors up to its layer root, the translation of a dragged widget,
// and drawing a widget under its presentation transform.
//
// Without a presentation hook these follow the built-in rules below. With one (the view's
// paint settings' presentationHook), encodePresentationTree describes the whole tree and its
// motion and drag state to the hook (request operation 27) and keeps the checked answer as the
// compiled presentation plan. The paint walk publishes its plan per thread for the code it
// reaches; every lookup that reads the plan ends the process when none is published
// ("missing compiled presentation plan") or the published one was made for another node array
// ("mismatched compiled presentation layout"). Request and result come from the page allocator
// and are released with the plan on every path.
//
// The byte layouts are fixed in presentation_wire; presentation_hook_test pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/paint/display_list.h"
#include "ui/paint/interaction_targets.h"
#include "ui/runtime/paint_context.h"
#include "ui/runtime/scroll_records.h"

namespace ui::paint {

// The tree one paint walk presents: the view's laid-out nodes, copies of its hook slots and
// the optional explicit bounds of its content.
struct PaintTree {
  const WidgetNode* nodes;
  std::uint64_t count;
  PaintHook presentationHook;
  PaintHook paintWalkPlanHook;
  PaintHook renderChangeHook;
  PaintHook paintBoundsHook;
  RenderRect explicitBounds;
  bool hasExplicitBounds;
  const LayoutContext* layout;  // the view's; scroll observations and the disclosure check read it
  // The view's semantic program, which answers the scroll observations through askSemanticScroll
  // (LayerServices::semanticScrollObservation); null: the built-in rules.
  const void* semanticProgram = nullptr;
  SemanticScrollQuestion askSemanticScroll = nullptr;
  void* askContext = nullptr;
};

namespace presentation_wire {
inline constexpr std::uint8_t kOperation = 27, kVersion = 1;
// Request header (64 bytes).
inline constexpr std::size_t kHeader = 64;
inline constexpr std::size_t kOperationAt = 0, kPerNodeAt = 1, kVersionAt = 2, kNumericAt = 3;
inline constexpr std::size_t kNodeCountAt = 4, kMotionCountAt = 8, kFlagsAt = 12;
inline constexpr std::size_t kBoundsAt = 16;      // 4 x f32
inline constexpr std::size_t kDraggedAt = 32;     // u64
inline constexpr std::size_t kDragPointAt = 40;   // 2 x f32
inline constexpr std::size_t kDragOffsetAt = 48;  // 2 x f32
inline constexpr std::size_t kScaleAt = 56;       // f32; bytes 60 to 63 zero
inline constexpr std::uint32_t kBoundsPresent = 1, kDraggedPresent = 2, kDragPointPresent = 4, kSnapping = 8,
                               kReplica = 16;
// Node entries (64 bytes each, after the header).
inline constexpr std::size_t kNodeEntry = 64;
inline constexpr std::size_t kKindAt = 0, kNodeFlagsAt = 4, kParentAt = 8, kIdAt = 16, kFrameAt = 24,
                             kLinearAt = 40, kTranslationAt = 56;
inline constexpr std::uint32_t kHasParent = 1, kOwnLayer = 2, kClips = 4, kStyledText = 8;
// Motion entries (24 bytes each, after the nodes): u64 id, 2 x f32 offset, u32 flags, 4 zero.
inline constexpr std::size_t kMotionEntry = 24;
inline constexpr std::size_t kMotionIdAt = 0, kMotionOffsetAt = 8, kMotionFlagsAt = 16;
// Result: a 56-byte header, then 152 bytes per node when per-node results are wanted. An
// optional value is a u32 tag (0 absent, 1 present) and its payload, all zero when absent.
inline constexpr std::size_t kResultHeader = 56, kResultNode = 152;
inline constexpr std::size_t kResultWordAt = 0, kResultCountAt = 4, kRootBoundsAt = 8, kDragTranslationAt = 28;
inline constexpr std::size_t kOptionalTransform = 28, kOptionalRect = 20;
inline constexpr std::size_t kNodeTransformsAt = 0;  // four optional transforms
inline constexpr std::size_t kNodeRectsAt = 112;     // two optional rectangles
inline constexpr int kPresentationTransformSlot = 1;  // slot 2 of 1 to 4
}  // namespace presentation_wire

// Where a plan's buffers come from: the page allocator unless a test installs another.
struct PresentationAllocator {
  std::uint8_t* (*allocate)(void* context, std::size_t size);  // null on failure
  void (*release)(void* context, std::uint8_t* bytes, std::size_t size);
  void* context;
};
[[nodiscard]] PresentationAllocator pagePresentationAllocator() noexcept;
// The allocator plans and the render change exchanges take their buffers from now.
[[nodiscard]] PresentationAllocator currentPresentationAllocator() noexcept;
// Installs the allocator later plans use (on every thread); answers the previous one.
PresentationAllocator setPresentationAllocatorForTesting(PresentationAllocator allocator) noexcept;

// A buffer of the current allocator, released when it goes; bytes() is null when the
// allocation failed (or size is 0).
class PresentationBuffer {
 public:
  explicit PresentationBuffer(std::size_t size) noexcept;
  ~PresentationBuffer();
  PresentationBuffer(const PresentationBuffer&) = delete;
  PresentationBuffer& operator=(const PresentationBuffer&) = delete;
  [[nodiscard]] std::uint8_t* bytes() const noexcept { return bytes_; }

 private:
  PresentationAllocator allocator_;
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// A compiled presentation plan: the buffers it owns, the node array it was computed for, and
// OutOfMemory when a buffer could not be had (then nothing is held).
struct CompiledPresentationPlan {
  PresentationAllocator allocator;
  std::uint8_t* request;
  std::size_t requestLength;
  std::uint8_t* result;
  std::size_t resultLength;
  const WidgetNode* nodes;
  std::uint64_t count;
  PlatformError error;
};

// One node's six optional values of a plan: four transforms (the second is the presentation
// transform), then two rectangles (the visible text rectangle outside and inside the replica
// pass).
struct PresentationSlot {
  std::optional<RenderTransform> transforms[4];
  std::optional<RenderRect> rects[2];
};

// At most this many ancestors are composed.
inline constexpr std::uint64_t kMaxPresentationAncestors = 32;

// The node's local transform (identity unless it has one).
[[nodiscard]] RenderTransform widgetLocalTransform(const WidgetNode& node) noexcept;
// m applied after a: x -> m(a(x)).
[[nodiscard]] RenderTransform composeAffine(const RenderTransform& m, const RenderTransform& a) noexcept;

// Builds the request for tree under targets, asks hook and checks its answer (size, header
// words, optional tags and absent payloads). Capacity overflows end the process before anything
// is allocated; an allocation failure answers a plan with error OutOfMemory.
void encodePresentationTree(CompiledPresentationPlan& out, PaintHook hook, const PaintTree& tree,
                            bool snapping, const InteractionTargets& targets, bool perNode,
                            float deviceScale) noexcept;
// Frees the request, then the result, through the plan's allocator; the plan then holds nothing.
void releaseCompiledPresentation(CompiledPresentationPlan& plan) noexcept;

// Publishes plan (or none) on this thread; answers the one it replaces.
const CompiledPresentationPlan* publishCompiledPresentation(const CompiledPresentationPlan* plan) noexcept;
// The published plan, which must exist and be made for tree's node array.
[[nodiscard]] const CompiledPresentationPlan& requireCompiledPresentation(const PaintTree& tree) noexcept;
// The node's values in plan (index below the plan's per-node count).
[[nodiscard]] PresentationSlot readPresentationSlot(const CompiledPresentationPlan& plan,
                                                    std::uint64_t index) noexcept;
// With the tree's presentation hook: rectangle 1 of the node's plan entry, or rectangle 2 in the
// replica pass; absent for an index past the nodes.
[[nodiscard]] std::optional<RenderRect> compiledVisibleTextRect(const PaintTree& tree, std::uint64_t index,
                                                                bool replica) noexcept;

// With a presentation hook: the published plan's header rectangle when it matches the tree,
// else that of a plan made for the purpose without per-node results, interaction state or
// snapping (allocation failure ends the process). Without one: the explicit bounds (normalised), else the union of the root nodes' laid-out frames; absent
// without roots. An empty frame leaves a non-empty union as it is and replaces an empty one.
[[nodiscard]] std::optional<RenderRect> presentationRootBounds(const PaintTree& tree) noexcept;

// With a presentation hook: transform 2 of the node's plan entry. Without: identity for own-layer, overlay (kinds 19 to 21) and root nodes; else the composition of the
// ancestors' local transforms from the parent up to the first own-layer, overlay or root
// ancestor (outermost first). Absent for an index out of range, a broken parent link or a chain
// longer than kMaxPresentationAncestors.
[[nodiscard]] std::optional<RenderTransform> lookupPresentationTransform(const PaintTree& tree,
                                                                         std::uint64_t index) noexcept;

// With a presentation hook: the plan header's drag translation (absent ends the process).
// Without: a translation by dragOffset, plus, with a drag point, how far base moves the drag point away
// from the node's frame origin.
[[nodiscard]] RenderTransform lookupDragTranslation(const PaintTree& tree, std::uint64_t index,
                                                    std::optional<RenderPoint> dragPoint, RenderPoint dragOffset,
                                                    const RenderTransform& base) noexcept;

// Draws body(context, list) under the node's presentation transform: directly for the identity,
// else between a transform and its inverse. InvalidTransform for an absent transform or one whose
// determinant is at most 1e-6 in magnitude; body's error is returned as it is.
[[nodiscard]] PlatformError paintWithPresentationTransform(DisplayListBuffer& list, const PaintTree& tree,
                                                           std::uint64_t index,
                                                           PlatformError (*body)(void* context, DisplayListBuffer& list),
                                                           void* context) noexcept;

}  // namespace ui::paint
