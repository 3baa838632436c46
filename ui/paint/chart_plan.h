// A chart's compiled plan owner (the paint settings' control extension hook, operation 306): the
// chart is serialised into a ChartPlan, and the query calls the owner step by step. Each answer
// asks the host to measure a text, to emit one drawing command, or ends the query; what the
// owner keeps between calls travels back inside the plan (its owner state). Purposes: 0 drawing,
// 1 layout (the answer's plot rectangle), 2 pointer hit-testing (the found item), 3 and 4 the
// paint walk's queries.
//
// Plan and result come from the page allocator and are released with the query state. Broken
// answers end the process with their fixed texts; full display-list stores are error values.
// The byte layouts are fixed here; chart_plan_test pins every offset.
//
//   ChartQuery q(chart, context, 1, {}, {}, 0, 0);
//   runChartQuery(q);   // q.plotRectangle()
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/paint/control_hooks.h"
#include "ui/paint/display_list.h"

namespace ui::paint {

namespace chart_plan_wire {
inline constexpr std::uint16_t kOperation = 306;
inline constexpr std::size_t kHeader = 480;
inline constexpr std::size_t kPurposeAt = 2, kSignedZeroAt = 3, kLogarithmAt = 4, kSnappingAt = 5;
inline constexpr std::size_t kSeriesCountAt = 8, kLabelCountAt = 12, kIdentityAt = 16, kFrameAt = 24, kInsetsAt = 40,
                             kCallerRectAt = 56, kTextSizeAt = 72, kHairlineAt = 76, kStrokeWidthAt = 80,
                             kBaseFontAt = 84, kShadowAt = 88,  // (0, offset y), blur
                             kScaleAt = 100, kFlagsAt = 104, kGridLinesAt = 108, kFixedMinimumAt = 112,
                             kFixedMaximumAt = 116, kCallerRecordAt = 120,  // u32 index, 2 x 4 f32, f32
                             kThemeColorsAt = 160,  // palette 13, 5, 4, 1, 25
                             kOwnerStateAt = 240, kMeasuredWidthAt = 416, kPointerAt = 420;
inline constexpr std::size_t kOwnerState = 176;
// Plan flags beside the baseline flags byte (bits 0 and 7 as stored).
inline constexpr std::uint32_t kAxis = 2, kPlanFlag = 4, kFixedMinimum = 8, kFixedMaximum = 16, kStrokeWidth = 32,
                               kIsChart = 64;
// A series section: kind, fill flag, value count, upper value count, name length, 0, colour,
// then the name, the values and the upper values; a label section: length, bytes.
inline constexpr std::size_t kSeriesHeader = 40, kLabelHeader = 4;
// The result (288 bytes and a payload).
inline constexpr std::size_t kResultHeader = 288;
inline constexpr std::size_t kStepAt = 4, kFoundAt = 8, kReservedAt = 12, kResultOwnerAt = 16, kResultIdentityAt = 192,
                             kRectAt = 200, kOriginAt = 216, kFontSizeAt = 224, kResultStrokeAt = 228, kRadiusAt = 232,
                             kColorAt = 236, kCountAt = 252, kTextKindAt = 256, kSeriesIndexAt = 260,
                             kLabelIndexAt = 264, kStorageAt = 268, kTailAt = 272;
// Inside the owner state: the found item's index (u32) at 12 and the plot rectangle at 32.
// A readout answer (purpose 3) sets the found flag and gives the hovered index and the plot
// there, the readout box as the result's rectangle and the guide's x as its text origin x.
inline constexpr std::size_t kFoundIndexInState = 12, kPlotInState = 32;
// Path elements of steps 5 and 6: u32 verb (0 move, 1 line, 2 close), x, y, 16 zero bytes.
inline constexpr std::size_t kElement = 28;
inline constexpr std::uint32_t kMeasure = 1, kFillRect = 2, kRoundedRect = 3, kText = 4, kFillPath = 5,
                               kStrokePath = 6, kShadow = 7, kStrokeRect = 8;
}  // namespace chart_plan_wire

// The paint walk's caller record (at kCallerRecordAt): the hover readout's data index, its plot
// rectangle, its box and its guide x.
struct ChartCallerRecord {
  std::uint32_t index;
  RenderRect first, second;
  float scalar;
};

// One query: the plan, the result buffer and what the owner named so far.
class ChartQuery {
 public:
  // Builds the plan for chart (purpose, the paint walk's caller rectangle and record, the
  // pointer position); without a record its bytes stay zero.
  ChartQuery(const WidgetNode& chart, RenderRect frame, const PaintContext& context, std::uint8_t purpose,
             RenderRect callerRect, float pointerX, float pointerY,
             const ChartCallerRecord* record = nullptr) noexcept;
  ChartQuery(const ChartQuery&) = delete;
  ChartQuery& operator=(const ChartQuery&) = delete;

  // One owner call, checked; answers the step.
  std::uint32_t call() noexcept;
  // The text the current result names.
  [[nodiscard]] std::string_view text() const noexcept;
  void setMeasuredWidth(float width) noexcept;
  void storeLabel(const char* text, std::uint64_t length) noexcept;

  [[nodiscard]] const std::uint8_t* result() const noexcept { return result_.bytes(); }
  [[nodiscard]] std::size_t resultSize() const noexcept { return written_; }
  [[nodiscard]] const std::uint8_t* plan() const noexcept { return plan_.bytes(); }
  [[nodiscard]] std::size_t planSize() const noexcept { return plan_.size(); }
  [[nodiscard]] RenderRect plotRectangle() const noexcept;
  [[nodiscard]] bool found() const noexcept;
  [[nodiscard]] std::uint32_t foundIndex() const noexcept;
  [[nodiscard]] const WidgetNode& chart() const noexcept { return chart_; }
  [[nodiscard]] const PaintContext& context() const noexcept { return context_; }

 private:
  PagePacket plan_;
  PagePacket result_;
  std::size_t written_ = 0;
  WidgetNode chart_;
  PaintContext context_;
  const char* stored_ = nullptr;
  std::uint64_t storedLength_ = 0;
};

// The query without drawing: measure steps are served, the end leaves the answer in the
// result; a drawing step ends the process ("chart query requested drawing", "... storage").
void runChartQuery(ChartQuery& query) noexcept;

// The query with drawing into list: Success, DisplayListFull, ChartPathElementListFull or
// ChartLabelBytesFull.
[[nodiscard]] PlatformError drawChartPlot(ChartQuery& query, DisplayListBuffer& list) noexcept;

}  // namespace ui::paint
