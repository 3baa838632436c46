// The layout programs' compiled hooks: the admission of a widget (whether it is laid out and by
// which program) through the context's layout-program hook; the caption frame, the overlay
// placement on the view surface and the anchored frame through its surface-frame hook; a stack
// child's frame, a row's child widths and a row's or column's plan through its container-plan
// hook; both grids, the scroll flow and virtual rows through its flow-measurement hook's grid and
// flow programs, else the grid plan and each cell through its grid-frame hook, and the scroll
// flow's and virtual rows' plan through the measurement hook; an embedded child's run bounds
// through its span-bounds hook. Every call goes through callCompiledHook; a broken answer ends
// the process with its fixed text. The byte layouts are fixed here; layout_hooks_test,
// flow_program_test and widget_metric_hook_test pin every offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/layout/layout_program.h"
#include "ui/layout/paragraph.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

namespace layout_admission {
inline constexpr std::uint16_t kOperation = 296;
inline constexpr std::size_t kRequest = 32;
inline constexpr std::size_t kKindAt = 2;      // u8 widget kind
inline constexpr std::size_t kFlagsAt = 3;     // u8 bit 0 virtualized, bit 1 spanCount non-zero
inline constexpr std::size_t kDepthAt = 8;     // u64
inline constexpr std::size_t kCountAt = 16;    // u64 nodes written so far
inline constexpr std::size_t kCapacityAt = 24;  // u64
inline constexpr std::size_t kResult = 4;      // u8 decision, u8 capability, two zero bytes
inline constexpr std::uint8_t kAdmit = 0, kRefuseDepth = 1, kRefuseFull = 2;
}  // namespace layout_admission

namespace caption_frame {
inline constexpr std::size_t kRequest = 36;  // the bytes 3, 2, 1, 1, the frame, the caption rectangle
inline constexpr std::size_t kFrameAt = 4;
inline constexpr std::size_t kCaptionAt = 20;
inline constexpr std::size_t kResult = 17;   // u8 status 1, then x, y, width, height
}  // namespace caption_frame

namespace overlay_frame {
inline constexpr std::uint16_t kOperation = 3;
inline constexpr std::size_t kRequest = 56;
inline constexpr std::size_t kPlacementAt = 2;  // u8 0 centred (kind 19), 1 bottom (20), 2 trailing edge (21)
inline constexpr std::size_t kOneAt = 3;        // u8 1
inline constexpr std::size_t kSurfaceAt = 4;    // the normalised surface rectangle
inline constexpr std::size_t kSizesAt = 20;     // SurfaceSizes: explicit, intrinsic, minimum, maximum (w, h each)
inline constexpr std::size_t kMarginAt = 52;    // f32 24, the centred overlay's largest margin
inline constexpr std::size_t kResult = 17;      // u8 0 keep the offered rectangle, 1 use x, y, width, height
}  // namespace overlay_frame

namespace anchor_frame {
inline constexpr std::uint16_t kOperation = 259;
inline constexpr std::size_t kRequest = 80;
inline constexpr std::size_t kAboveAt = 2;    // u8 1: prefers above the target
inline constexpr std::size_t kFlagsAt = 3;    // u8 bits 0-1 x alignment, bit 2 anchored to a point
inline constexpr std::size_t kBoundsAt = 4;   // normalised
inline constexpr std::size_t kTargetAt = 20;  // normalised
inline constexpr std::size_t kSizesAt = 36;   // SurfaceSizes
inline constexpr std::size_t kGapAt = 68;
inline constexpr std::size_t kPointAt = 72;   // x, y (0 without a point)
inline constexpr std::size_t kResult = 17;    // u8 1, then x, y, width, height
}  // namespace anchor_frame

namespace stack_plan {
inline constexpr std::size_t kRequest = 84;  // bytes 5, 3, u16 0, u32 0, u32 1 (one child)
inline constexpr std::size_t kCountAt = 8;
inline constexpr std::size_t kContentAt = 12;
inline constexpr std::size_t kFlagsAt = 36;   // u32 1, or 3 for a kind-12 child that stretches
inline constexpr std::size_t kExplicitAt = 44;  // width, height
inline constexpr std::size_t kOffsetAt = 52;    // x, y
inline constexpr std::size_t kWidthLimitsAt = 60;   // minimum, maximum
inline constexpr std::size_t kHeightLimitsAt = 68;  // minimum, maximum
inline constexpr std::size_t kResult = 28;    // u32 1, 8 zero bytes, x, y, width, height
inline constexpr std::size_t kFrameAt = 12;
}  // namespace stack_plan

// Both grids through the flow-measurement hook (operation 294): the children's cell inputs in, the
// frames of the children it places out; it may first ask a child's intrinsic height.
namespace grid_program {
inline constexpr std::uint16_t kOperation = 294;
inline constexpr std::size_t kHeader = 128;
inline constexpr std::size_t kFloatFlagsAt = 2;  // u8 as the layout-program requests
inline constexpr std::size_t kModeAt = 3;        // u8 0 grid, 1 virtual grid
inline constexpr std::size_t kCountAt = 4;       // u32 children
inline constexpr std::size_t kFourAt = 8;        // u16 4
inline constexpr std::size_t kFlagsAt = 10;      // u8 bit 0 the mode, bit 1 max(-0, +0) is -0
inline constexpr std::size_t kPlainAt = 12;      // u32 plain children
inline constexpr std::size_t kColumnsAt = 16;    // u64 declared columns
inline constexpr std::size_t kGapAt = 24, kOffsetAt = 28;  // f32 spacing as declared, scroll offset
inline constexpr std::size_t kContentAt = 32;    // the content rectangle
inline constexpr std::size_t kRowExtentAt = 48;  // f32 declared
inline constexpr std::size_t kOverscanAt = 52;   // u32 saturated
inline constexpr std::size_t kEntry = 64;        // per child after the header
inline constexpr std::size_t kPlainFlagAt = 0;   // u32 1 a plain child (placed by the grid), else 0
inline constexpr std::size_t kStretchAt = 4;     // u32 2 a kind-12 child under both theme switches
inline constexpr std::size_t kChildOffsetAt = 8, kExplicitAt = 16;  // x, y; width, height
inline constexpr std::size_t kLimitsAt = 24;     // minWidth, maxWidth, minHeight, maxHeight
inline constexpr std::size_t kIntrinsicAt = 40;  // f32 answered intrinsic height
inline constexpr std::size_t kAnsweredAt = 44;   // u32 1 once answered
inline constexpr std::size_t kResultHeader = 32;  // u32 1, u32 0 frames or 1 ask, u32 child, u32 frames,
                                                  // f32 row extent, u32 rows (virtual grid); 8 zero bytes
inline constexpr std::size_t kVersionAt = 0, kStepAt = 4, kChildAt = 8, kFramesAt = 12;
inline constexpr std::size_t kGridRowExtentAt = 16, kGridRowsAt = 20;
inline constexpr std::size_t kFrame = 32;        // u32 child, u32 flags (bit 0 list position), x, y, w, h, 8 zero
inline constexpr std::size_t kFrameChildAt = 0, kFrameFlagsAt = 4, kFrameRectAt = 8;
inline constexpr std::size_t kLocalPacket = 4096;
}  // namespace grid_program

// Scroll flow and virtual rows through the flow-measurement hook (operation 295): the list or
// scroll parameters and the children's inputs in, the frames of the children it places out (and,
// for virtual rows, the list's own count and row extent); it may first ask, once per child each,
// a child's row extent at the content width (measureRowExtent) or its intrinsic size.
namespace flow_program {
inline constexpr std::uint16_t kOperation = 295;
inline constexpr std::size_t kHeader = 144;
inline constexpr std::size_t kModeAt = 2;        // u8 0 virtual rows, 2 scroll flow
inline constexpr std::size_t kFloatFlagsAt = 3;  // u8 as the layout-program requests
inline constexpr std::size_t kCountAt = 4;       // u32 children
inline constexpr std::size_t kPlainAt = 8;       // u32 plain children
inline constexpr std::size_t kAxesAt = 12;       // u8 scrollAxes; 13 to 15 zero
inline constexpr std::size_t kContentAt = 16;    // the content rectangle
inline constexpr std::size_t kValueAt = 32;      // f32 value (the offset along y, or the list's scroll offset), raw
inline constexpr std::size_t kScrollXAt = 36;    // f32 scrollX, raw
inline constexpr std::size_t kOverscanAt = 40, kItemCountAt = 48, kLeadingAt = 56, kAnchorItemAt = 64;  // u64
inline constexpr std::size_t kSpacingAt = 72, kRowExtentAt = 76, kAnchorOffsetAt = 80;  // f32 declared
inline constexpr std::size_t kContentExtentAt = 84;  // f32 declared; 88 to 143 zero
inline constexpr std::size_t kEntry = 64;        // per child after the header
inline constexpr std::size_t kPlainFlagAt = 0;   // u32 1 a plain child (placed by the program), else 0
inline constexpr std::size_t kKindAt = 4;        // u32
inline constexpr std::size_t kChildOffsetAt = 8, kExplicitAt = 16;  // x, y; width, height
inline constexpr std::size_t kLimitsAt = 24;     // minWidth, maxWidth, minHeight, maxHeight
inline constexpr std::size_t kExtentAt = 40;     // f32 answered row extent at the content width
inline constexpr std::size_t kIntrinsicAt = 44;  // answered intrinsic width, height
inline constexpr std::size_t kStretchAt = 52;    // u32 2 a kind-12 child under both theme switches; 56 to 63 zero
inline constexpr std::size_t kStateRecord = 8;   // per child after the entries: u32 answered, u32 0
inline constexpr std::uint32_t kExtentAnswered = 1, kMeasureAnswered = 2;
inline constexpr std::size_t kResultHeader = 80;  // u32 1, u32 step, u32 child, u32 frames, u32 list flags,
                                                  // u32 list count, f32 row extent; 28 to 79 zero
inline constexpr std::size_t kVersionAt = 0, kStepAt = 4, kChildAt = 8, kFramesAt = 12;
inline constexpr std::size_t kListFlagsAt = 16;  // bit 0 the list's listCount, bit 1 its rowExtent (virtual rows)
inline constexpr std::size_t kListCountAt = 20, kListRowExtentAt = 24;
inline constexpr std::uint32_t kFrames = 0, kAskExtent = 1, kAskMeasure = 2;
inline constexpr std::size_t kFrame = 32;        // u32 child, u32 flags (bit 0 list position), x, y, w, h,
                                                 // u32 listIndex, u32 listCount (0 without the flag)
inline constexpr std::size_t kFrameChildAt = 0, kFrameFlagsAt = 4, kFrameRectAt = 8, kFrameIndexAt = 24;
inline constexpr std::size_t kFrameCountAt = 28;
inline constexpr std::uint8_t kVirtualRows = 0, kScrollFlow = 2;
inline constexpr std::size_t kLocalPacket = 4096;
}  // namespace flow_program

// Scroll flow and virtual rows planned by the measurement hook (virtual flow program kind 8,
// purposes 1 and 2; purpose 0 is the content extent of scroll_content), when the context carries
// no flow-measurement hook. The runtime measures beforehand what the built-in rules need (a
// scrolling child's intrinsic width, the first row's intrinsic height, each declared-extent row's
// extent at the content width); the hook answers one record per child, in child order.
namespace flow_plan {
inline constexpr std::uint8_t kProgram = 8;
inline constexpr std::size_t kHeader = 128;
inline constexpr std::size_t kPurposeAt = 2;     // u8 1 virtual rows, 2 scroll flow
inline constexpr std::size_t kOptionsAt = 3;     // u8 bit 1 an item count, bit 2 a content extent
inline constexpr std::size_t kCountAt = 4;       // u32 children
inline constexpr std::size_t kContentAt = 8;     // the content rectangle
inline constexpr std::size_t kSpacingAt = 24, kRowExtentAt = 28, kViewportAt = 32;  // f32 declared; content height
inline constexpr std::size_t kValueAt = 36;      // f32 value, raw
inline constexpr std::size_t kItemCountAt = 40, kLeadingAt = 48;  // u64; 56 to 63 zero
inline constexpr std::size_t kContentExtentAt = 64;  // f32 declared
inline constexpr std::size_t kInFlowAt = 68;         // u32 plain children
inline constexpr std::size_t kAnchorItemAt = 72;     // u64
inline constexpr std::size_t kAnchorOffsetAt = 80;   // f32
inline constexpr std::size_t kScrollXAt = 84;        // f32 scrollX, raw
inline constexpr std::size_t kOverscanAt = 88;       // u64
inline constexpr std::size_t kAxesAt = 96;           // u8 scrollAxes; 97 to 127 zero
inline constexpr std::size_t kEntry = 64;            // per child; entries of other children stay zero
inline constexpr std::size_t kEntryFlowAt = 0;       // u32 1 a plain child
inline constexpr std::size_t kEntryKindAt = 4, kEntryFrameAt = 8;  // u32; x, y, width, height as declared
inline constexpr std::size_t kEntryLimitsAt = 24;    // minWidth, minHeight, maxWidth, maxHeight
inline constexpr std::size_t kEntryStretchAt = 40;   // u32 2 a kind-12 child under both theme switches
inline constexpr std::size_t kEntryIntrinsicAt = 44;  // measured intrinsic width, height
inline constexpr std::size_t kEntryRowExtentAt = 52;  // f32 measured row extent at the content width
inline constexpr std::size_t kEntryMeasuredAt = 56;   // u32 bit 0 the intrinsic size, bit 1 the row extent
inline constexpr std::uint32_t kIntrinsicMeasured = 1, kRowExtentMeasured = 2;
inline constexpr std::size_t kResultHeader = 48;  // u32 child count, u32 list flags, u32 list count, f32 row extent
inline constexpr std::size_t kListFlagsAt = 4, kListCountAt = 8, kListRowExtentAt = 12;  // 16 to 47 zero
inline constexpr std::size_t kRecord = 32;        // per child: u32 flags (bit 0 placed, bit 1 list position),
                                                  // u32 listIndex, x, y, w, h, u32 listCount, u32 0
inline constexpr std::size_t kRecordFlagsAt = 0, kRecordIndexAt = 4, kRecordRectAt = 8, kRecordCountAt = 24;
inline constexpr std::uint32_t kPlaced = 1, kListPosition = 2;
inline constexpr std::uint8_t kVirtualRows = 1, kScrollFlow = 2;
inline constexpr std::size_t kLocalPacket = 4096;
}  // namespace flow_plan

// The grid plan (asked of the grid-frame hook before a grid's cells): the columns, rows, the rows
// placed, the cell size and the row step.
namespace grid_plan {
inline constexpr std::uint16_t kOperation = 261;
inline constexpr std::size_t kRequest = 76;
inline constexpr std::size_t kModeAt = 2;       // u8 0 grid, 1 virtual grid
inline constexpr std::size_t kCountAt = 4;      // u32 plain children
inline constexpr std::size_t kColumnsAt = 8;    // u32 declared columns (0: one row), saturated
inline constexpr std::size_t kOverscanAt = 12;  // u32 saturated
inline constexpr std::size_t kContentAt = 16;   // the content rectangle
inline constexpr std::size_t kGapAt = 32;       // f32 max(spacing, 0)
inline constexpr std::size_t kRowExtentAt = 36;  // f32 virtual grid: the row extent (declared or measured)
inline constexpr std::size_t kOffsetAt = 40;     // f32 virtual grid: the scroll offset
inline constexpr std::size_t kResult = 52;
inline constexpr std::size_t kVersionAt = 0;    // u32 1
inline constexpr std::size_t kPlanColumnsAt = 4, kRowsAt = 8, kStartAt = 12, kEndAt = 16;  // u32
inline constexpr std::size_t kCellWidthAt = 20, kCellHeightAt = 24, kRowSpacingAt = 28, kElasticAt = 32;  // f32
inline constexpr std::size_t kContentExtentAt = 36;  // f32; bytes 40-51 are 0
}  // namespace grid_plan

// One grid cell's child frame (operation 260).
namespace grid_cell {
inline constexpr std::uint16_t kOperation = 260;
inline constexpr std::size_t kRequest = 76;
inline constexpr std::size_t kModeAt = 2;     // u8
inline constexpr std::size_t kStretchAt = 3;  // u8 1: a kind-12 child that stretches to its cell
inline constexpr std::size_t kOrdinalAt = 4;  // u32
inline constexpr std::size_t kOriginAt = 8;   // content x, y
inline constexpr std::size_t kCellAt = 16;    // cell width, height
inline constexpr std::size_t kOffsetAt = 24;  // the child's offset x, y
inline constexpr std::size_t kExplicitAt = 32;  // width, height
inline constexpr std::size_t kLimitsAt = 40;    // minWidth, maxWidth, minHeight, maxHeight
inline constexpr std::size_t kColumnAt = 56, kRowAt = 60;  // u32
inline constexpr std::size_t kStepAt = 64;     // f32 column step, row step
inline constexpr std::size_t kElasticAt = 72;  // f32 subtracted from y
inline constexpr std::size_t kResult = 17;     // u8 1, then x, y, width, height
}  // namespace grid_cell

struct GridPlanRequest {
  std::uint8_t mode;
  std::uint64_t count;
  std::uint64_t columns;
  std::uint64_t overscan;
  WidgetRect content;
  float gap;
  float rowExtent;
  float offset;
};

struct GridPlan {
  std::uint32_t columns, rows, start, end;
  float cellWidth, cellHeight, rowSpacing, elasticOffset, contentExtent;
};

struct GridCellRequest {
  std::uint8_t mode;
  bool stretches;
  std::uint32_t ordinal;
  std::uint32_t column, row;
  WidgetRect content;
  float cellWidth, cellHeight;
  float columnStep, rowStep, elasticOffset;
};

// The width a row gives each child, through the container-plan hook (container program kind 5).
namespace row_plan {
inline constexpr std::uint16_t kKind = 5;     // u16 at 0 (the stack plan's second byte is 3, this one's 0)
inline constexpr std::size_t kModeAt = 2;     // u8 0 natural and weighted widths, 1 with stretching kind-12 children
inline constexpr std::size_t kCountAt = 8;    // u32 children
inline constexpr std::size_t kAvailableAt = 12;  // f32 the row's content width
inline constexpr std::size_t kAskedAt = 16;      // u32 the child asked about (saturated)
inline constexpr std::size_t kGapAt = 28;        // f32 the row's gap
inline constexpr std::size_t kHeader = 32;
inline constexpr std::size_t kEntry = 48;        // per child after the header
inline constexpr std::size_t kFlagsAt = 0;       // u32 bit 0 in flow, bit 1 a stretch child
inline constexpr std::size_t kKindAt = 4;        // u32
inline constexpr std::size_t kNaturalAt = 8;     // f32 natural width (in-flow children and the asked one)
inline constexpr std::size_t kWeightAt = 12, kMinWidthAt = 16, kMaxWidthAt = 20;  // f32; 24-47 are 0
inline constexpr std::size_t kResultHeader = 16;  // u32 child count, 12 zero bytes
inline constexpr std::size_t kRecord = 16;        // u32 child index, u32 0, f32 width, u32 0
inline constexpr std::size_t kWidthAt = 8;
inline constexpr std::size_t kLocalPacket = 4096;
}  // namespace row_plan

// A row's or column's plan through the container-plan hook (container program kind 5, plans 2
// and 3): the main sizes first, then the frames.
namespace axis_plan {
inline constexpr std::size_t kPlanAt = 2;        // u8 2 row, 3 column
inline constexpr std::size_t kMainAlignAt = 3, kCrossAlignAt = 4;  // u8
inline constexpr std::size_t kPhaseAt = 5;       // u8 0 main sizes, 1 frames
inline constexpr std::size_t kCountAt = 8;       // u32 children
inline constexpr std::size_t kContentAt = 12;    // the content rectangle
inline constexpr std::size_t kGapAt = 28;        // f32 as declared (or the theme's)
inline constexpr std::size_t kHeader = 32;
inline constexpr std::size_t kEntry = 48;        // per child after the header
inline constexpr std::size_t kFlagsAt = 0;       // u32 bit 0 in flow, bit 1 a fill child
inline constexpr std::size_t kWeightAt = 4;
inline constexpr std::size_t kMainAt = 8;        // f32 the measured main size (fixed children)
inline constexpr std::size_t kCrossAt = 12;      // f32 the cross size
inline constexpr std::size_t kFillAt = 16;       // f32 a fill child's natural width
inline constexpr std::size_t kOffsetAt = 20;     // f32 the child's own offset across the axis
inline constexpr std::size_t kLimitsAt = 24;     // minWidth, minHeight, maxWidth, maxHeight
inline constexpr std::size_t kPlannedAt = 40;    // f32 phase 1: the main size the first answer gave
inline constexpr std::size_t kAnswerHeader = 12;  // u32 child count, 8 zero bytes
inline constexpr std::size_t kSizeRecord = 4;     // phase 0: f32 per child
inline constexpr std::size_t kFrameRecord = 16;   // phase 1: a frame per child
inline constexpr std::uint8_t kRow = 2, kColumn = 3;
}  // namespace axis_plan

// The frame of a child embedded in a rich-text run (operation 313): the run's line pieces in, a
// rectangle out.
namespace span_bounds {
inline constexpr std::uint16_t kOperation = 313;
inline constexpr std::size_t kHeader = 24;
inline constexpr std::size_t kCountAt = 4;       // u32 line pieces of the run
inline constexpr std::size_t kRunAt = 8;         // u64 run index
inline constexpr std::size_t kLineHeightAt = 16;  // f32; bytes 20-23 are 0
inline constexpr std::size_t kPiece = 24;        // per piece: u64 line, f32 left offset, f32 width, text x, text y
inline constexpr std::size_t kLineAt = 0, kLeftAt = 8, kWidthAt = 12, kOriginAt = 16;
inline constexpr std::size_t kResult = 20;       // u32 0 no bounds (a zero rectangle) or 1, then the rectangle
inline constexpr std::size_t kLocalPacket = 4096;
}  // namespace span_bounds

// The sizes of a surface or anchored placement, in wire order.
struct SurfaceSizes {
  float explicitWidth, explicitHeight;
  float intrinsicWidth, intrinsicHeight;
  float minWidth, minHeight;
  float maxWidth, maxHeight;
};

struct LayoutAdmission {
  PlatformError status;  // Success, WidgetDepthExceeded or WidgetLayoutListFull
  LayoutCapability capability;
};

[[nodiscard]] inline ExtensionHook layoutHookFunction(LayoutHook hook) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(hook));
}

// The hook's admission of a widget at depth with count of capacity nodes written.
[[nodiscard]] LayoutAdmission admitCompiledLayout(ExtensionHook hook, const WidgetNode& widget, std::uint64_t depth,
                                                  std::uint64_t count, std::uint64_t capacity) noexcept;

// The frame the hook keeps clear of the (normalised) caption rectangle.
[[nodiscard]] WidgetRect compiledCaptionFrame(ExtensionHook hook, WidgetRect frame, WidgetRect caption) noexcept;

// An overlay's frame on the (normalised) surface, or `offered` when the hook keeps it.
[[nodiscard]] WidgetRect compiledOverlayFrame(ExtensionHook hook, std::uint8_t placement, WidgetRect surface,
                                              const SurfaceSizes& sizes, WidgetRect offered) noexcept;

// An anchored child's frame against the (normalised) target inside the (normalised) bounds.
[[nodiscard]] WidgetRect compiledAnchorFrame(ExtensionHook hook, const WidgetAnchor& anchor, WidgetRect bounds,
                                             WidgetRect target, const SurfaceSizes& sizes) noexcept;

// The grid plan of the hook; a result that is not 52 bytes ends the process with "invalid compiled
// grid plan length", counts out of order or past the children with "invalid compiled grid indices".
[[nodiscard]] GridPlan queryGridPlan(ExtensionHook hook, const GridPlanRequest& request) noexcept;

// A grid child's frame in its cell.
[[nodiscard]] WidgetRect compiledGridCell(ExtensionHook hook, const GridCellRequest& cell,
                                          const WidgetNode& child) noexcept;

// The bounds of run `run`'s pieces (items of the laid-out paragraph) from the text origin; a run
// the hook gives no bounds has the empty rectangle at the origin.
[[nodiscard]] WidgetRect compiledSpanBounds(ExtensionHook hook, const LineItem* items, std::uint64_t itemCount,
                                            float lineHeight, std::uint64_t run, WidgetRect text) noexcept;

// A stack child's frame in the content rectangle.
[[nodiscard]] WidgetRect compiledStackChildFrame(ExtensionHook hook, WidgetRect content, const WidgetNode& child,
                                                 bool stretches) noexcept;

}  // namespace ui::layout
