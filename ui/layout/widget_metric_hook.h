// The widget metric exchange (operation 288): a view's widget metric owner answers the metric
// questions layout asks of a widget (its font sizes, line height, paddings, control height, number
// column, whole size...) in place of the built-in rules. An answer may first ask the runtime to
// measure something (a label, the runs, a paragraph or a run of digits) once; the runtime writes
// the measurement into the request and asks again, at most three calls in all.
//
// Callers ask only when the context carries a widgetMetricOwner. Every call goes through
// callCompiledHook; a broken answer ends the process with its fixed text. The byte layout is
// fixed here; widget_metric_hook_test pins every offset. Request and result live on the stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui::layout {

namespace widget_metric {
inline constexpr std::uint16_t kOperation = 288;
inline constexpr std::size_t kRequest = 224;
inline constexpr std::size_t kResult = 32;
// Request.
inline constexpr std::size_t kCodeAt = 2, kAbsentMaskAt = 3, kSizeClassAt = 4, kDensityAt = 5, kPanelThemeAt = 6;
inline constexpr std::size_t kKindAt = 7, kFloatMaskAt = 8;
inline constexpr std::size_t kFlagsAt = 12;     // u32, bits below
inline constexpr std::size_t kArgumentAt = 16;  // f32
inline constexpr std::size_t kFontSizesAt = 20;  // fontSize, smallFontSize, buttonFontSize, headingFontSize
inline constexpr std::size_t kDisplayFontSizeAt = 36, kOverlayTitleFontSizeAt = 40;
inline constexpr std::size_t kControlHeightsAt = 44;  // small, regular, large
inline constexpr std::size_t kButtonAt = 56;   // paddings small, regular, large, font step down, up
inline constexpr std::size_t kGapsAt = 76;     // iconGap, lineGap, chipHeight, sizeStep
inline constexpr std::size_t kPillAt = 92;     // pillFontDelta, pillHeight, pillPadding, panelPadding
inline constexpr std::size_t kSpacesAt = 108;  // spaceSm, spaceMd, spaceLg, spaceXs
inline constexpr std::size_t kPixelScaleAt = 124;
inline constexpr std::size_t kFrameAt = 128;
inline constexpr std::size_t kTextWidthAt = 144, kParagraphHeightAt = 148;  // answers
inline constexpr std::size_t kPaddingAt = 152;  // left, right, top, bottom
inline constexpr std::size_t kNumberColumnAt = 168, kRunScaleAt = 172;  // answers
inline constexpr std::size_t kDigitsAt = 176, kChildCountAt = 180;
inline constexpr std::size_t kMinimumAt = 188, kSpacingAt = 196;
inline constexpr std::uint32_t kHasText = 1u << 0, kHasIcon = 1u << 1, kHasRuns = 1u << 2, kMeasuresEmpty = 1u << 3;
inline constexpr std::uint32_t kColumnShown = 1u << 4, kFontAnswered = 1u << 5, kParagraphAnswered = 1u << 6;
inline constexpr std::uint32_t kPixelSnap = 1u << 7;
// Result.
inline constexpr std::size_t kVersionAt = 0, kPresenceAt = 4, kValueAt = 8;
inline constexpr std::size_t kWidthLimitAt = 12, kActionAt = 20, kContinuationFontAt = 24, kContinuationDigitsAt = 28;
inline constexpr std::uint32_t kValue = 1, kPair = 2, kContinuation = 3, kNoAnswer = 4, kQuad = 5;
inline constexpr std::uint32_t kLabelInTextFamily = 0, kLabelInLabelFamily = 1, kRuns = 2, kParagraph = 3, kDigits = 4;
}  // namespace widget_metric

// Metric codes asked here.
inline constexpr std::uint8_t kMetricFontSize = 1, kMetricSmallFontSize = 2, kMetricLineHeight = 5;
inline constexpr std::uint8_t kMetricNumberColumn = 7, kMetricControlHeight = 10, kMetricClassPadding = 19;
inline constexpr std::uint8_t kMetricPanelPadding = 20, kMetricThemePanelPadding = 26, kMetricScaled = 27;
inline constexpr std::uint8_t kMetricDensityScaled = 30, kMetricWholeWidget = 32;

struct WidgetMetricAnswer {
  std::uint32_t presence;  // 1 value, 2 a size pair, 4 none, 5 four values
  float values[4];         // from offset 8
};

// The built-in neutral widget: metric questions that depend on no particular widget.
[[nodiscard]] const WidgetNode& neutralMetricWidget() noexcept;

// One metric question to the context's owner, its continuations served.
[[nodiscard]] WidgetMetricAnswer askWidgetMetric(std::uint8_t code, const WidgetNode& widget,
                                                 const LayoutContext& context, float argument) noexcept;
// The f32 at offset 8 of the answer.
[[nodiscard]] float measureWidget(std::uint8_t code, const WidgetNode& widget, const LayoutContext& context,
                                  float argument) noexcept;

// Fills a request (the answer fields at 0).
void collectWidgetMetrics(std::uint8_t* request, std::uint8_t code, const WidgetNode& widget,
                          const LayoutContext& context, float argument) noexcept;

}  // namespace ui::layout
