// Render change detection through compiled extensions: with a render-change hook (or only a
// paint-bounds hook) in the paint settings or the paint tree, the paint settings' slots first,
// the hook is told the whole tree with each node's authored state and the old and new
// interaction targets (request operation 25), and answers which nodes changed how (their
// interaction states before and after, or their whole painted extent), the focus groups whose
// rings change and whether the chart readouts and the presentation root bounds count. The
// runtime turns that into one rectangle with the built-in bounds rules, unless a paint-bounds
// hook is set: then that hook (operation 26) is given the paint values, the nodes and the
// change answer, may first ask for text widths measured at font sizes of its choosing, and
// answers the rectangle itself.
//
// Every call goes through callCompiledHook (0xA5 pre-fill); a broken answer ends the process with
// its fixed text, as do size overflows and failed allocations. Requests and answers come from
// the page allocator (presentation.h's, which tests may replace) and are released on every path.
//
// The byte layouts are fixed here; render_change_hooks_test pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/paint/interaction_targets.h"
#include "ui/paint/presentation.h"
#include "ui/runtime/paint_context.h"

namespace ui::paint {

namespace render_change_wire {
inline constexpr std::uint8_t kOperation = 25;
// Request: a 160-byte header, then 24 bytes per node.
inline constexpr std::size_t kHeader = 160;
inline constexpr std::size_t kOperationAt = 0;  // bytes 25, 1, 1, 0
inline constexpr std::size_t kNodeCountAt = 4;
inline constexpr std::size_t kOldAt = 8, kNewAt = 76;  // one targets record each; 144 to 159 zero
// A targets record (68 bytes).
inline constexpr std::size_t kTargets = 68;
inline constexpr std::size_t kMaskAt = 0;        // u32, the kHas bits
inline constexpr std::size_t kIdsAt = 4;         // 5 x u64: focused, focus-visible, hovered, pressed, dragged
inline constexpr std::size_t kPointerAt = 44;    // 2 x f32
inline constexpr std::size_t kDragPointAt = 52;  // 2 x f32
inline constexpr std::size_t kDragOffsetAt = 60;  // 2 x f32
inline constexpr std::uint32_t kHasFocused = 1, kHasFocusVisible = 2, kHasHovered = 4, kHasPressed = 8,
                               kHasDragged = 16, kHasPointer = 32, kHasDragPoint = 64, kWindowFocused = 128;
// Node entries.
inline constexpr std::size_t kNode = 24;
inline constexpr std::size_t kKindAt = 0, kParentAt = 4, kIdAt = 8, kStateAt = 16, kTerminalAt = 20;
inline constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;
// State flags.
inline constexpr std::uint32_t kHovered = 1, kPressed = 2, kFocused = 4, kDisabled = 8, kSelected = 16,
                               kExpandedPresent = 32, kExpanded = 64, kRequired = 128, kReadOnly = 256,
                               kInvalid = 512, kStateLimit = 1023, kLiveStates = 7;
// Terminal flags: bit 0 the node has a terminal record, bit 1 its focus-styled flag is 1, bit 2
// its second focus flag is set.
inline constexpr std::uint32_t kTerminal = 1, kTerminalFocusStyled = 2, kTerminalSecondFocus = 4;
// Result (at most the request's size): a 32-byte header, 16 bytes per entry, then the old and
// the new focus-group node indices (u32 each).
inline constexpr std::size_t kResultHeader = 32;
inline constexpr std::uint32_t kResultWord = 0x101;
inline constexpr std::size_t kResultWordAt = 0, kEntryCountAt = 4, kOldGroupsAt = 8, kNewGroupsAt = 12,
                             kFlagsAt = 16;  // 20 to 31 zero
inline constexpr std::uint32_t kChartReadouts = 1, kRootBounds = 2;
inline constexpr std::size_t kEntry = 16;
inline constexpr std::size_t kEntryNodeAt = 0, kEntryKindAt = 4, kEntryOldAt = 8, kEntryNewAt = 12;
inline constexpr std::uint32_t kInteractionChange = 1, kPaintedExtent = 2;
}  // namespace render_change_wire

namespace paint_bounds_wire {
inline constexpr std::uint8_t kOperation = 26, kVersion = 2;
inline constexpr std::uint8_t kMeasurePhase = 1, kBoundsPhase = 2;
// Request: a 544-byte header of paint values, 128 bytes per node, then the render change
// result as the render-change exchange answered it.
inline constexpr std::size_t kHeader = 544;
inline constexpr std::size_t kOperationAt = 0, kVersionAt = 1, kPhaseAt = 2, kNumericAt = 3;
inline constexpr std::size_t kNodeCountAt = 4;
inline constexpr std::size_t kChangeBytesAt = 8;  // u32 the change result's size; 12 to 15 zero
// f32 each from 16: focusRingWidth, defaultBorderWidth, surfaceBorderWidth, shadowOffsetY,
// shadowBlur, shadowSpread, smallShadowOffsetY, smallShadowBlur, smallShadowSpread, scale,
// baseFontSize, controlFontSize.
inline constexpr std::size_t kValuesAt = 16;
inline constexpr int kValueCount = 12;
inline constexpr std::size_t kDensityAt = 64, kSnapGeometryAt = 65, kSnapTextAt = 66;  // u8 each
inline constexpr std::size_t kTargetsAt = 80;  // the render change request's two targets records
// (136 bytes); 216 to 543 zero.
// Node entries.
inline constexpr std::size_t kNode = 128;
inline constexpr std::size_t kKindAt = 0, kParentAt = 4, kIdAt = 8, kStateAt = 16, kTerminalAt = 20;
inline constexpr std::size_t kFrameAt = 24;      // 4 x f32 as stored
inline constexpr std::size_t kTransformAt = 40;  // 6 x f32 local transform
inline constexpr std::size_t kSizeClassAt = 64;  // u32
inline constexpr std::size_t kValueAt = 68;      // f32
inline constexpr std::size_t kBorderAt = 72;     // u32 1 with an explicit border width, f32 at 76
inline constexpr std::size_t kMeasuredAt = 80;   // u32 1 once measured, f32 font size at 84, f32 width at 88
inline constexpr std::size_t kLabelLengthAt = 92;  // u32; 96 to 127 zero
// Measurement answer (phase 1): u32 1, u32 slot count M (at most the node count), then M pairs
// of u32 node index and f32 font size.
inline constexpr std::size_t kMeasureHeader = 8, kSlot = 8;
// Bounds answer (phase 2, 28 bytes): u32 0x201, u32 1, an optional rectangle (u32 tag, 4 x f32).
inline constexpr std::size_t kBoundsAnswer = 28;
inline constexpr std::uint32_t kBoundsWord = 0x201;
inline constexpr std::size_t kBoundsTagAt = 8, kBoundsRectAt = 12;
}  // namespace paint_bounds_wire

// The hook the render-change request goes to: the render-change hook (paint settings first,
// then the tree's), else the paint-bounds hook; null when neither is set.
[[nodiscard]] PaintHook renderChangeHookOf(const PaintTree& tree, const PaintContext& context) noexcept;
[[nodiscard]] PaintHook paintBoundsHookOf(const PaintTree& tree, const PaintContext& context) noexcept;

// The changed rectangle through the hooks (renderChangeHookOf must be non-null).
[[nodiscard]] CommandExtent detectCompiledRenderChanges(const PaintTree& tree, const InteractionTargets& before,
                                                        const InteractionTargets& after,
                                                        const PaintContext& context) noexcept;

// The authored state flags of a node (the kHovered... bits of render_change_wire).
[[nodiscard]] std::uint32_t renderChangeStateFlags(const WidgetNode& node) noexcept;

// The composition, outermost first, of the local transforms of the node and its ancestors up to
// the root: at most 32 nodes, stopping at a parent index outside the array.
[[nodiscard]] RenderTransform chainTransform(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept;

}  // namespace ui::paint
