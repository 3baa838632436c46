/*
 * Works out text sizes, line heights, paddings and the width of the number column for a widget.
 * Each function that takes a LayoutContext looks at widgetMetricOwner first; when it is set,
 * measureWidget's answer is returned as it is and the built-in arithmetic is skipped. Otherwise
 * the result comes from the arguments alone. No state is kept here, so calls may come in any
 * order.
 */
#include "ui/layout/widget_metrics.h"

#include "ui/text/text_measure.h"
#include "ui/layout/layout_records.h"
#include "ui/layout/widget_metric_hook.h"

namespace ui::layout {

float fontSizeBySizeClass(float base, std::uint8_t sizeClass) noexcept {
  switch (sizeClass & 7u) {
    // Base 14 gives 13 and base 8.5 gives 8; a base below 8 is raised to 8.
    case 1: return base - 1.0f > 8.0f ? base - 1.0f : 8.0f;
    case 2: return base + 1.0f;
    default: return base;
  }
}

float textSizeForClass(float base, float title, float display, std::uint8_t kind, std::uint8_t sizeClass) noexcept {
  if ((kind & 0x3Fu) == 26 && (sizeClass & 7u) == 4) return title;
  if ((kind & 0x3Fu) == 26 && (sizeClass & 7u) >= 5) return display;
  return fontSizeBySizeClass(base, sizeClass);
}

float widgetFontSize(const WidgetNode& widget, const LayoutContext& context) noexcept {
  // The built-in rule below leaves out the title and display sizes: a text widget of class 4 gets
  // the plain base size here.
  if (context.widgetMetricOwner != nullptr) return measureWidget(kMetricFontSize, widget, context, 0.0f);
  return fontSizeBySizeClass(context.fontSize, widget.sizeClass);
}

float lineHeightFor(float fontSize) noexcept { return 1.25f * fontSize; }

float lineHeightFor(float fontSize, const LayoutContext& context) noexcept {
  if (context.widgetMetricOwner != nullptr) return measureWidget(kMetricLineHeight, neutralMetricWidget(), context, fontSize);
  return lineHeightFor(fontSize);
}

float paddingBySizeAndDensity(float padding, const WidgetNode& widget, const LayoutContext& context) noexcept {
  if (context.widgetMetricOwner != nullptr) return measureWidget(kMetricClassPadding, widget, context, padding);
  float p = padding;
  // Held at 0 before the density scale, so padding 1 with sizeStep 2 gives 0 at any density.
  if ((widget.sizeClass & 7u) == 1) p = p - context.sizeStep > 0.0f ? p - context.sizeStep : 0.0f;
  else if ((widget.sizeClass & 7u) == 2) p += context.sizeStep;
  return p * densityScale(context.density);
}

float measureNumberColumnWidth(const WidgetNode& widget, const LayoutContext& context) noexcept {
  if (context.widgetMetricOwner != nullptr) return measureWidget(kMetricNumberColumn, widget, context, 0.0f);
  if (widget.numberColumn == 0) return 0.0f;
  const unsigned low = widget.numberColumn & 0x7Fu;
  unsigned digits = 1;
  // Low bits of 2 give 3 digits, 5 give 5 and 50 give 20. The upper limit must not exceed the
  // length of kZeros.
  if (low != 0) digits = low < 3 ? 3 : low > 20 ? 20 : low;
  // Text widgets show size classes 5 to 7 at the display size, but the number column takes it
  // for class 5 only; classes 6 and 7 measure it at the base size.
  const std::uint8_t sizeClass = widget.sizeClass & 7u;
  const float size = (widget.kind & 0x3Fu) == 26 && sizeClass > 5
                         ? context.fontSize
                         : textSizeForClass(context.fontSize, context.headingFontSize, context.displayFontSize,
                                            widget.kind, widget.sizeClass);
  static constexpr char kZeros[] = "00000000000000000000";
  return frame::measureTextWidth(context.hostTextMeasurer, context.scalarTextHook, context.monoFamily, kZeros, digits,
                                 size) +
         12.0f;
}

}  // namespace ui::layout
