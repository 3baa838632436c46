// Measurement questions handed to the context's measurement hooks:
//
//  - a widget's intrinsic size (the measurement hook, operation 289): the whole-widget metric is
//    asked first (of the context's metric owner, or of the hook when there is none), then the hook
//    answers the size or asks for the label's run width, the childless whole-widget metric, a
//    child's intrinsic size or a sized child's height at a width;
//  - the frames of a row's or column's children (the wrapped-measurement hook's axis program,
//    operation 293), from the child measurements it asks for;
//  - a row child's entry along the main axis (the wrapped-measurement hook, operation 291), from
//    its intrinsic main and cross sizes, each asked at most once;
//  - whether a widget's subtree holds rich text (the wrapped-measurement hook, operation 292): the
//    hook answers at once or asks about one child at a time, each child once;
//  - a widget's height at a width (the wrapped-measurement hook, operation 290): the hook answers
//    the height, or asks for one measurement at a time (the widget's intrinsic size, its rich
//    text height at a width, a child's row width, intrinsic width or height at a width), each
//    at most once;
//  - a widget's height at a width (the measurement hook, program kind 7, when there is no
//    wrapped-measurement hook): the hook answers the height or a plan of child measurements;
//  - the content extent of a virtualised list or grid (the measurement hook, program kind 8): for
//    a grid the grid plan is asked first; the hook is asked twice, and between the calls the
//    runtime measures the row extent unless the first answer says it needs none.
//
// Every call goes through callCompiledHook; a broken answer ends the process with its fixed text.
// The byte layouts are fixed here; measurement_hooks_test pins every offset. Requests above 4,096
// bytes come from the page allocator and are released on every path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

namespace span_content {
inline constexpr std::uint16_t kOperation = 292;
inline constexpr std::size_t kHeader = 16;
inline constexpr std::size_t kKindAt = 2;      // u8
inline constexpr std::size_t kRunsAt = 3;      // u8 1: the widget has text runs
inline constexpr std::size_t kDepthAt = 4;     // u32 saturated
inline constexpr std::size_t kLimitAt = 8;     // u32 32, the depth limit
inline constexpr std::size_t kCountAt = 12;    // u32 children
inline constexpr std::size_t kAnswersAt = 16;  // u32 per child: 0 not asked, 1 no, 2 yes
inline constexpr std::size_t kResult = 16;     // u32 1, u32 0 final or 1 ask, u32 child, u32 answer
inline constexpr std::size_t kVersionAt = 0, kAskAt = 4, kChildAt = 8, kAnswerAt = 12;
}  // namespace span_content

namespace wrapped_height {
inline constexpr std::uint16_t kOperation = 290;
inline constexpr std::size_t kHeader = 64;        // then the widget's metric record (224 bytes)
inline constexpr std::size_t kKindAt = 2;         // u8 the widget's kind
inline constexpr std::size_t kFlagsAt = 3;        // u8 bit 0 on, bit 1 usesThemePadding, bit 2 virtualized
inline constexpr std::size_t kCountAt = 4;        // u32 children
inline constexpr std::size_t kDepthAt = 8;        // u32
inline constexpr std::size_t kLimitAt = 12;       // u32 32
inline constexpr std::size_t kWidthAt = 16;       // f32 the width asked about
inline constexpr std::size_t kMaxHeightAt = 20;   // f32
inline constexpr std::size_t kPaddingAt = 24;     // the effective padding: top, right, bottom, left
inline constexpr std::size_t kIntrinsicAt = 44;   // answer 1: width, height
inline constexpr std::size_t kRichTextAt = 52;    // answer 2: f32
inline constexpr std::size_t kAnsweredAt = 56;    // u32 bit 0 answer 1, bit 1 answer 2
inline constexpr std::size_t kMetricsAt = 64;     // collectWidgetMetrics (code 0)
inline constexpr std::size_t kChildrenAt = 288;   // 32 bytes per child
inline constexpr std::size_t kEntry = 32;
inline constexpr std::size_t kChildFlagsAt = 0;   // u32 bit 0 in flow, bit 1 kind 15, bit 2 sizingMode 4
inline constexpr std::size_t kChildWidthAt = 4, kChildMinWidthAt = 8, kChildMaxWidthAt = 12;  // declared f32
inline constexpr std::size_t kWidthSlotAt = 16;   // answers 3 and 4
inline constexpr std::size_t kHeightSlotAt = 20;  // answer 5
inline constexpr std::size_t kSlotsAt = 24;       // u32 bit 0 width slot, bit 1 height slot
inline constexpr std::size_t kResult = 32;        // u32 1, u32 step, u32 child, f32 height or argument, 16 zero
inline constexpr std::size_t kVersionAt = 0, kStepAt = 4, kChildAt = 8, kValueAt = 12;
inline constexpr std::uint32_t kDone = 0, kIntrinsic = 1, kRichText = 2, kRowWidth = 3, kChildIntrinsicWidth = 4;
inline constexpr std::uint32_t kChildHeight = 5;
}  // namespace wrapped_height

// The axis measurement program (operation 293): a row's or column's children placed by the hook
// from the measurements it asks for.
namespace axis_program {
inline constexpr std::uint16_t kOperation = 293;
inline constexpr std::size_t kHeader = 64;
inline constexpr std::size_t kFloatFlagsAt = 2;  // u8 as the layout-program requests
inline constexpr std::size_t kCountAt = 4;       // u32 children
inline constexpr std::size_t kProgramAt = 16;    // u16 5
inline constexpr std::size_t kColumnAt = 18, kMainAlignAt = 19, kCrossAlignAt = 20;  // u8
inline constexpr std::size_t kCountAgainAt = 24;  // u32
inline constexpr std::size_t kContentAt = 28;     // the content rectangle
inline constexpr std::size_t kGapAt = 44;         // f32 as declared (or the theme's)
inline constexpr std::size_t kVariantAt = 48;     // u8 0 plain, 1 panel row, 2 fill row, 3 fill panel row
inline constexpr std::size_t kEntry = 64;         // per child after the header
inline constexpr std::size_t kFlagsAt = 0;        // u32 bit 0 in flow, bit 1 a fill child, bit 2 a capped kind 15
inline constexpr std::size_t kKindAt = 4;
inline constexpr std::size_t kFrameAt = 8;
inline constexpr std::size_t kLimitsAt = 24;      // minWidth, minHeight, maxWidth, maxHeight
inline constexpr std::size_t kWeightAt = 40;
inline constexpr std::size_t kMainAt = 44, kCrossAt = 48, kFillAt = 52;  // answer 1
inline constexpr std::size_t kHeightAt = 56;      // answer 3
inline constexpr std::size_t kAnsweredAt = 60;    // u32 bit 0 measured, bit 1 span asked, bit 2 it holds rich text, bit 3 height
inline constexpr std::size_t kResultHeader = 44;  // u32 1, u32 step, u32 child, f32 argument, zeros; frames follow
inline constexpr std::size_t kVersionAt = 0, kStepAt = 4, kChildAt = 8, kArgumentAt = 12;
inline constexpr std::size_t kFrame = 16;
inline constexpr std::uint32_t kFrames = 0, kMeasure = 1, kSpanContent = 2, kHeight = 3;
inline constexpr std::size_t kLocalPacket = 4096;
}  // namespace axis_program

// A widget's intrinsic size through the measurement hook (operation 289): the hook answers the
// size or asks for the label's run width, the childless whole-widget metric, a child's intrinsic
// size or a measured child's height at a width.
namespace intrinsic_measurement {
inline constexpr std::uint16_t kOperation = 289;
inline constexpr std::size_t kNanProbeAt = 2;    // u8 bit 0 max(qNaN, sNaN) keeps the sNaN, bit 1 max(sNaN, 0) does
inline constexpr std::size_t kFlagsAt = 3;       // u8 bit 0 virtualized, 1 usesThemePadding, 2 on, 3 horizontal only,
                                                 // 4 stackGapTheme
inline constexpr std::size_t kDepthAt = 4;       // u32 saturated
inline constexpr std::size_t kResultSizeAt = 8;  // u32 32
inline constexpr std::size_t kCountAt = 12;      // u32 children
inline constexpr std::size_t kAnsweredAt = 16;   // u32 bit 0 text width, bit 1 whole-widget metric
inline constexpr std::size_t kTextWidthAt = 20;  // f32
inline constexpr std::size_t kWholeAt = 24;      // two f32
inline constexpr std::size_t kStackGapAt = 32, kPanelGapAt = 36;  // f32
inline constexpr std::size_t kColumnsAt = 40;    // u64
inline constexpr std::size_t kColumnsFloatAt = 48, kColumnsLessOneAt = 52, kSpaceXlAt = 56;  // f32
inline constexpr std::size_t kMetricsAt = 64;    // the widget's metric record (224 bytes)
inline constexpr std::size_t kChildrenAt = 288;  // 40 bytes per child, then a u32 state per child
inline constexpr std::size_t kEntry = 40;
inline constexpr std::size_t kChildFlagsAt = 0;  // u32 bit 0 in flow, bit 1 kind 53
inline constexpr std::size_t kChildSizeAt = 4;   // answered intrinsic width, height
inline constexpr std::size_t kDeclaredAt = 12;   // width, height
inline constexpr std::size_t kLimitsAt = 20;     // minWidth, minHeight, maxWidth, maxHeight
inline constexpr std::size_t kChildHeightAt = 36;  // answered height at a width
inline constexpr std::uint32_t kNothing = 0, kSized = 1, kHeightKnown = 3;  // child states
inline constexpr std::size_t kResult = 32;
inline constexpr std::size_t kVersionAt = 0, kKindAt = 4, kChildAt = 8, kWidthAt = 12, kHeightAt = 16;
inline constexpr std::size_t kFontSizeAt = 20, kConstraintAt = 24, kReservedAt = 28;
inline constexpr std::uint32_t kDone = 0, kTextRun = 1, kWholeWidget = 2, kChildSize = 3, kChildHeight = 4;
inline constexpr std::size_t kLocalPacket = 4096;
}  // namespace intrinsic_measurement

// The outer size a parent reserves for a child, planned by the measurement hook (program kind 6).
namespace intrinsic_plan {
inline constexpr std::uint8_t kProgram = 6;
inline constexpr std::size_t kRequest = 96;      // no child entries for an outer size
inline constexpr std::size_t kPurposeAt = 1;     // u8 0 the outer size
inline constexpr std::size_t kIntrinsicAt = 8;   // the widget's intrinsic width, height
inline constexpr std::size_t kDeclaredAt = 16;   // width, height
inline constexpr std::size_t kLimitsAt = 24;     // minWidth, minHeight, maxWidth, maxHeight
inline constexpr std::size_t kResult = 12;       // u32 1, f32 width, f32 height
}  // namespace intrinsic_plan

// A widget's height at a width planned by the measurement hook (program kind 7), when the context
// carries no wrapped-measurement hook. The request describes the widget and its in-flow children;
// the answer is either the height itself or a plan the runtime carries out: which children to
// measure at which width (each with measureHeightForWidth at depth + 1) and how their heights
// combine with the widget's own parts. The combined content height, between the padding, is then
// held to the widget's height limits:
//   content = max(lead + (b > 0 ? gap : 0) + b, floor), b the largest measured height (combine 0);
//   content = max(lead + sum + gap x (measured - 1), floor), the gap only between two or more
//   measured children (combine 1);
//   answer  = max(max(minHeight, 0), top + content + bottom held to maxHeight when it is set).
// Mode 2 answers the widget's intrinsic height held to its limits, mode 3 the rich text height of
// its spans at the width given (between the padding, held the same way).
namespace wrapped_plan {
inline constexpr std::uint16_t kProgram = 7;
inline constexpr std::size_t kHeader = 80;
inline constexpr std::size_t kKindCodeAt = 2;     // u8 widgetKindWireCode
inline constexpr std::size_t kFlagsAt = 3;        // u8 bit 0 on, 1 virtualized, 2 a label, 3 spans, 4 children
inline constexpr std::size_t kCountAt = 4;        // u32 in-flow children (the entries)
inline constexpr std::size_t kDepthAt = 8;        // u32
inline constexpr std::size_t kWidthAt = 12;       // f32 the width asked about
inline constexpr std::size_t kLimitsAt = 16;      // minWidth, minHeight, maxWidth, maxHeight
inline constexpr std::size_t kDeclaredHeightAt = 32;  // f32
inline constexpr std::size_t kPaddingAt = 36;     // the effective padding: top, right, bottom, left
inline constexpr std::size_t kSpacingAt = 52;     // f32 as declared
inline constexpr std::size_t kKindAt = 56;        // u8 the kind code (6 bits); 57 to 59 zero
inline constexpr std::size_t kLeadAt = 60;        // f32 kind 14: the header height; kind 17: 1.25 x font size
inline constexpr std::size_t kIconAt = 64;        // f32 kind 17: scaled(16)
inline constexpr std::size_t kIconGapAt = 68;     // f32 kind 17: class padding(spaceMd)
inline constexpr std::size_t kLabelGapAt = 72;    // f32 kind 17: density-scaled(spaceXs)
inline constexpr std::size_t kPanelMinimumAt = 76;  // f32 kind 17: max(scaled(52), 2 x panel padding + 1.25 x font)
inline constexpr std::size_t kEntry = 16;         // per in-flow child after the header
inline constexpr std::size_t kChildFlagsAt = 0;   // u32 1, or 3 for a kind-15 child limited to 80 %
inline constexpr std::size_t kChildWidthAt = 4;   // f32 declared width
inline constexpr std::size_t kChildIndexAt = 8;   // u32 its index among the widget's children; 12 to 15 zero
inline constexpr std::uint32_t kInFlow = 1, kLimitedTo80 = 2;
inline constexpr std::size_t kResultHeader = 20;  // then 8 bytes per entry
inline constexpr std::size_t kVersionAt = 0;      // u32 1
inline constexpr std::size_t kModeAt = 4;         // u8
inline constexpr std::size_t kCombineAt = 5;      // u8 0 the largest, 1 the sum; 6 and 7 zero
inline constexpr std::size_t kValueAt = 8;        // f32 mode 0 the height, mode 1 the lead, mode 3 the width
inline constexpr std::size_t kGapAt = 12;         // f32 mode 1
inline constexpr std::size_t kFloorAt = 16;       // f32 mode 1
inline constexpr std::uint8_t kHeight = 0, kChildren = 1, kIntrinsic = 2, kRichText = 3;
inline constexpr std::uint8_t kLargest = 0, kSum = 1;
inline constexpr std::size_t kRecord = 8;         // per entry: u32 how, f32 width
inline constexpr std::size_t kHowAt = 0, kRecordWidthAt = 4;
// How an entry is measured: 0 not at all, 1 at the width, 2 at the width held to the child's
// intrinsic width and then to max(0.8 x width, its minimum width) when the width is above 0 (only
// for an entry flagged limited to 80 %), 3 at the width the widget as a row gives it at the width
// (rowChildWidth). An entry not measured carries width 0.
inline constexpr std::uint32_t kSkip = 0, kAtWidth = 1, kAtLimitedWidth = 2, kAtRowWidth = 3;
inline constexpr std::size_t kLocalPacket = 4096;
}  // namespace wrapped_plan

namespace virtual_flow {
inline constexpr std::uint8_t kProgram = 8;
inline constexpr std::size_t kHeader = 128;
inline constexpr std::size_t kOptionsAt = 3;  // u8 bit 0 a grid (kind 3), bit 1 an item count, bit 2 a content extent
inline constexpr std::size_t kCountAt = 4;    // u32 children
inline constexpr std::size_t kFrameAt = 8;
inline constexpr std::size_t kSpacingAt = 24, kRowExtentAt = 28, kViewportAt = 32, kOffsetAt = 36;  // f32
inline constexpr std::size_t kItemCountAt = 40, kLeadingAt = 48, kColumnsAt = 56;  // u64
inline constexpr std::size_t kContentExtentAt = 64;  // f32 declared
inline constexpr std::size_t kInFlowAt = 68;         // u32
inline constexpr std::size_t kPlanColumnsAt = 72, kPlanRowsAt = 76;  // u32 a grid's plan
inline constexpr std::size_t kMeasuredAt = 100;  // f32 the row extent the runtime measured
inline constexpr std::size_t kEntry = 64;        // per child after the header
inline constexpr std::size_t kEntryFlowAt = 0;   // u32 1 in flow (other entries stay zero)
inline constexpr std::size_t kEntryKindAt = 4, kEntryFrameAt = 8, kEntryLimitsAt = 24;  // min w, min h, max w, max h
inline constexpr std::size_t kResultHeader = 48;  // plus 32 per child
inline constexpr std::size_t kNeedAt = 4;         // u32 first answer: 2 needs no row extent
inline constexpr std::size_t kExtentAt = 16;      // f32 second answer: the content extent
inline constexpr std::size_t kLocalPacket = 4096;
}  // namespace virtual_flow

// One child's entry of a row's container program along a main axis (horizontal or vertical):
// how it sits in the line, its declared sizes and limits, and the intrinsic sizes it needs. With
// the wrapped-measurement hook the entry is the hook's (operation 291): it may first ask for the
// intrinsic main size and, when the caller wants it, the cross size, each once.
namespace axis_child {
inline constexpr std::size_t kEntry = 48;
inline constexpr std::size_t kFlagsAt = 0;        // u32 bit 0 in flow (always), bit 2 stretch, bit 3 limited to 80 %
inline constexpr std::size_t kWeightAt = 4;
inline constexpr std::size_t kDeclaredMainAt = 8, kDeclaredCrossAt = 12;  // f32
inline constexpr std::size_t kOffsetMainAt = 16, kOffsetCrossAt = 20;     // f32
inline constexpr std::size_t kLimitsAt = 24;      // minWidth, minHeight, maxWidth, maxHeight
inline constexpr std::size_t kIntrinsicMainAt = 40, kIntrinsicCrossAt = 44;  // f32, 0 when not measured
inline constexpr std::uint32_t kInFlow = 1, kStretch = 4, kLimitedTo80 = 8, kFlagsLimit = 31;
}  // namespace axis_child

namespace axis_measurement {
inline constexpr std::uint16_t kOperation = 291;
inline constexpr std::size_t kRequest = 80;
inline constexpr std::size_t kAxisAt = 2;         // u8 0 horizontal, 1 vertical main axis
inline constexpr std::size_t kFlagsAt = 3;        // u8 bit 2 the cross size is wanted, bit 3 panelTheme, bit 4 fillTheme
inline constexpr std::size_t kKindAt = 4;         // u8 the child's kind
inline constexpr std::size_t kSizingAt = 5;       // u8 sizingMode
inline constexpr std::size_t kAnsweredAt = 6;     // u8 bit 0 the main size answered, bit 1 the cross size; 7 zero
inline constexpr std::size_t kFrameAt = 8;        // the declared frame: x, y, width, height
inline constexpr std::size_t kLimitsAt = 24;      // minWidth, minHeight, maxWidth, maxHeight
inline constexpr std::size_t kWeightAt = 40;
inline constexpr std::size_t kIntrinsicAt = 44;   // answered intrinsic main, cross; 52 to 79 zero
inline constexpr std::uint8_t kWantsCross = 4, kPanelTheme = 8, kFillTheme = 16;
inline constexpr std::size_t kResult = 64;        // u32 1, u32 continuation, 8 zero bytes, the entry
inline constexpr std::size_t kVersionAt = 0, kContinuationAt = 4, kEntryAt = 16;
inline constexpr std::uint32_t kFinal = 0, kMain = 1, kCross = 2;
}  // namespace axis_measurement

struct AxisChildEntry {
  std::uint32_t flags;
  float weight;
  float declaredMain, declaredCross;
  float offsetMain, offsetCross;
  float minWidth, minHeight, maxWidth, maxHeight;
  float intrinsicMain, intrinsicCross;
};

// The child's entry along the main axis; the intrinsic main size is measured only when the child
// has neither a declared main size nor a weight, the cross size only when wanted and undeclared.
// With the context's wrapped-measurement hook the entry is the hook's (askAxisMeasurement).
[[nodiscard]] AxisChildEntry describeAxisChild(const WidgetNode& child, bool vertical, bool wantCross,
                                               const LayoutContext& context) noexcept;

// The entry as the hook gives it, answering its intrinsic main and cross size continuations.
[[nodiscard]] AxisChildEntry askAxisMeasurement(ExtensionHook hook, const WidgetNode& child, bool vertical,
                                                bool wantCross, const LayoutContext& context) noexcept;

// Whether the widget at depth holds rich text, as the hook decides.
[[nodiscard]] bool compiledSpanContent(ExtensionHook hook, const WidgetNode& widget, std::uint64_t depth,
                                       const LayoutContext& context) noexcept;

// The widget's height at the width through the measurement hook's wrapped plan.
[[nodiscard]] float planWrappedLayout(ExtensionHook hook, const WidgetNode& widget, const LayoutContext& context,
                                      std::uint64_t depth, float width) noexcept;

// The widget's height at the width, as the hook measures it.
[[nodiscard]] float compiledWrappedHeight(ExtensionHook hook, const WidgetNode& widget, const LayoutContext& context,
                                          std::uint64_t depth, float width) noexcept;

// The row extent of a virtual flow the way the built-in plan measures it (cols: the grid's columns).
using FlowRowExtent = float (*)(const WidgetNode& widget, const LayoutContext& context, std::uint64_t cols) noexcept;

// The content extent of a virtual flow as the hook plans it.
[[nodiscard]] float compiledVirtualFlow(ExtensionHook hook, const WidgetNode& widget, const LayoutContext& context,
                                        float viewport, FlowRowExtent measureRowExtent) noexcept;

}  // namespace ui::layout
