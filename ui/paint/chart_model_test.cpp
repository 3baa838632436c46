/*
 * Checks the chart model's pure functions against hand-computed numbers: slot colours, value
 * range, tick plans, label text, plot rectangle and value-to-y mapping. Small builders make series
 * and nodes that only point into vectors owned by each test, so those vectors must outlive the
 * nodes. A fake text measurer with a fixed width per byte makes the gutter arithmetic predictable.
 */
#include "ui/paint/chart_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ui::paint {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Borrows the vector's storage, so the vector must stay alive and must not be resized while the
// series is in use.
ChartSeries series(const std::vector<float>& values, std::uint8_t kind = kChartLineSeries) {
  ChartSeries s{};
  s.values = values.data();
  s.valueCount = values.size();
  s.kind = kind;
  return s;
}

// The node points into s. A temporary vector lasts only to the end of the full expression, which
// is enough inside an expectRange call; a node kept in a variable needs a named vector, as with
// fixed below.
WidgetNode chartOf(const std::vector<ChartSeries>& s) {
  WidgetNode n{};
  n.kind = 56;
  n.chartSeries = s.empty() ? nullptr : s.data();
  n.chartSeriesCount = s.size();
  return n;
}

void expectRange(const WidgetNode& chart, float lo, float hi, const char* what) {
  const ChartValueRange r = computeChartValueRange(chart);
  EXPECT_FLOAT_EQ(r.minimum, lo) << what;
  EXPECT_FLOAT_EQ(r.maximum, hi) << what;
}

TEST(ChartModel, ThemeSlotsFallBackOnceForTextSlotsOnly) {
  ThemePalette p{};
  // Each entry's red channel encodes its own number, so the red of a returned colour tells which
  // entry it came from.
  for (int i = 0; i < kThemePaletteSize; ++i) p.entries[i] = {static_cast<float>(i) / 32.0f, 0, 0, 1};
  EXPECT_FLOAT_EQ(resolveThemeSlotColor(p, 3).r, 3.0f / 32.0f);
  EXPECT_FLOAT_EQ(resolveThemeSlotColor(p, 27).r, 27.0f / 32.0f);
  EXPECT_FLOAT_EQ(resolveThemeSlotColor(p, 29).r, 0.0f) << "slots past 27 take entry 0";
  EXPECT_FLOAT_EQ(resolveThemeSlotColor(p, 0).r, 0.0f);
  EXPECT_FLOAT_EQ(resolveThemeSlotColor(p, 32 + 3).r, 3.0f / 32.0f) << "only the low 5 bits count";
  // Only alpha is cleared. The red marks stay, so a fallback can still be told apart from the
  // slot's own entry.
  for (int s : {6, 7, 8, 9, 10, 11, 12, 3}) p.entries[s].a = 0;
  EXPECT_FLOAT_EQ(resolveThemeSlotColor(p, 7).r, 5.0f / 32.0f) << "slot 7 falls back to entry 5";
  for (int s : {6, 8, 9, 10, 11, 12})
    EXPECT_FLOAT_EQ(resolveThemeSlotColor(p, static_cast<std::uint8_t>(s)).r, 4.0f / 32.0f) << s;
  const PaintColor three = resolveThemeSlotColor(p, 3);
  EXPECT_FLOAT_EQ(three.a, 0.0f) << "a series slot stays transparent";
  EXPECT_FLOAT_EQ(three.r, 3.0f / 32.0f);
  // With entry 4 transparent as well, slot 6 must return it unchanged and not search further.
  p.entries[4].a = 0;
  EXPECT_FLOAT_EQ(resolveThemeSlotColor(p, 6).a, 0.0f) << "one level of fallback only";
}

TEST(ChartModel, DefaultPaletteHoldsTheThemeColours) {
  const PaintContext& c = kDefaultPaintContext;
  const PaintColor green = c.palette.entries[9];
  EXPECT_FLOAT_EQ(green.r, 41.0f / 255.0f);
  EXPECT_FLOAT_EQ(green.g, 122.0f / 255.0f);
  EXPECT_FLOAT_EQ(green.b, 58.0f / 255.0f);
  const PaintColor red = c.palette.entries[11];
  EXPECT_FLOAT_EQ(red.r, 203.0f / 255.0f);
  EXPECT_FLOAT_EQ(red.g, 42.0f / 255.0f);
  EXPECT_FLOAT_EQ(red.b, 47.0f / 255.0f);
  EXPECT_FLOAT_EQ(c.palette.entries[13].r, c.borderColor.r);
  EXPECT_FLOAT_EQ(resolveThemeSlotColor(c.palette, 6).r, c.foregroundColor.r);
  EXPECT_FLOAT_EQ(resolveThemeSlotColor(c.palette, 7).r, c.mutedForegroundColor.r);
  // Checks the resolved colour, not the raw entry, so a transparent text slot passes if its
  // fallback entry is visible.
  for (int s = 1; s <= 27; ++s) EXPECT_GT(resolveThemeSlotColor(c.palette, static_cast<std::uint8_t>(s)).a, 0.0f) << s;
}

TEST(ChartModel, ValueRange) {
  expectRange(chartOf({}), 0, 1, "no series");
  // None of these is finite, so the scan finds nothing and the default 0..1 applies.
  std::vector<float> gaps{kNaN, kInf, -kInf};
  expectRange(chartOf({series(gaps)}), 0, 1, "only gaps");
  std::vector<float> seven{7};
  expectRange(chartOf({series(seven)}), 6.5f, 7.5f, "one value");
  std::vector<float> twoFive{2, kNaN, 5};
  expectRange(chartOf({series(twoFive, kChartBarSeries)}), 0, 5, "bar brings in zero");
  expectRange(chartOf({series(twoFive)}), 2, 5, "line does not");
  std::vector<float> none{};
  // These two lines pin the order dependence: a bar series brings in 0 only if a finite value was
  // seen by the time it is reached.
  expectRange(chartOf({series(none, kChartBarSeries), series(twoFive)}), 2, 5, "bar before any value");
  expectRange(chartOf({series(twoFive), series(none, kChartBarSeries)}), 0, 5, "bar after values");
  // Kind 3 survives the two-bit mask but matches neither the bar nor the band case, so only its
  // ordinary values are scanned.
  expectRange(chartOf({series(twoFive), series(none, 3)}), 2, 5, "kind 3 is no bar");

  std::vector<float> upper{9, 11};
  ChartSeries band = series(twoFive, kChartBandSeries);
  band.upperValues = upper.data();
  band.upperCount = upper.size();
  expectRange(chartOf({band}), 2, 11, "band upper values widen");
  // The upper array is still attached here; the kind alone decides whether it is read.
  band.kind = kChartLineSeries;
  expectRange(chartOf({band}), 2, 5, "upper values of a line are ignored");

  std::vector<ChartSeries> s{series(twoFive)};
  WidgetNode fixed = chartOf(s);
  fixed.chart.hasFixedMinimum = 1;
  fixed.chart.fixedMinimum = 10;
  // The data end at 5, below the fixed 10, so the range is rebuilt around the minimum: 10 - 0.5 to
  // 10 + 0.5.
  expectRange(fixed, 9.5f, 10.5f, "fixed minimum above the data");
  fixed.chart.fixedMinimum = -1;
  fixed.chart.hasFixedMaximum = 1;
  fixed.chart.fixedMaximum = kNaN;
  expectRange(fixed, -1, 5, "a non-finite fixed bound is ignored");
  fixed.chart.hasFixedMinimum = 0;
  fixed.chart.fixedMinimum = -100;
  expectRange(fixed, 2, 5, "an unset fixed bound is ignored");
}

TEST(ChartModel, TickPlans) {
  struct Case {
    std::uint64_t intervals;
    float lo, hi;
    std::uint64_t count;
    float first, step;
    std::uint8_t decimals;
  };
  // Fields are intervals, lo, hi, then the expected count, first, step and decimals. In {4, -7, 3,
  // ...} raw is 2.5, which rounds up to a step of 5; the first multiple in range is -5, and 5 lies
  // past 3, leaving the ticks -5 and 0. In {1, 0, 0.003f, ...} the step 0.005 exceeds the whole
  // range, so only the tick at 0 remains.
  const Case cases[] = {
      {5, 0, 100, 6, 0, 20, 0},       {1, 0, 1, 2, 0, 1, 0},       {2, 0.5f, 1.5f, 3, 0.5f, 0.5f, 1},
      {4, -3, 7, 2, 0, 5, 0},         {1, 0, 0.003f, 1, 0, 0.005f, 3},  {2, 0, 0.8f, 2, 0, 0.5f, 1},
      {4, 0, 0.06f, 4, 0, 0.02f, 2},  {4, -7, 3, 2, -5, 5, 0},
  };
  for (const Case& c : cases) {
    const ChartTickPlan p = planChartTicks(c.intervals, c.lo, c.hi);
    EXPECT_EQ(p.count, c.count) << c.lo << ".." << c.hi;
    EXPECT_NEAR(p.first, c.first, 1e-6) << c.lo << ".." << c.hi;
    EXPECT_NEAR(p.step, c.step, 1e-6) << c.lo << ".." << c.hi;
    EXPECT_EQ(p.decimals, c.decimals) << c.lo << ".." << c.hi;
  }
  // Requests above 12 intervals behave as 12; never more than 13 ticks.
  const ChartTickPlan many = planChartTicks(100, 0, 12);
  EXPECT_FLOAT_EQ(many.step, 1);
  EXPECT_EQ(many.count, 13u);
  EXPECT_EQ(planChartTicks(12, 0, 12).count, 13u);
  // An empty or unusable range gives no ticks and two decimals.
  for (const auto& [lo, hi] : {std::pair{3.0f, 3.0f}, std::pair{0.0f, kInf}, std::pair{kNaN, 1.0f}}) {
    const ChartTickPlan p = planChartTicks(4, lo, hi);
    EXPECT_EQ(p.count, 0u) << lo << ".." << hi;
    EXPECT_EQ(p.decimals, 2) << lo << ".." << hi;
  }
}

TEST(ChartModel, ValueLabels) {
  struct Case {
    float value;
    std::uint8_t decimals;
    const char* text;
  };
  // 0.25 with one decimal is an exact tie and goes to the even digit, giving "0.2". -0.0001 first
  // becomes "-0.00", is stripped to "-0" and then reads "0". The 9 decimals asked for 1.23456 are
  // cut to 3.
  const Case cases[] = {
      {2.5f, 2, "2.5"}, {3, 1, "3"},       {-0.0001f, 2, "0"},   {-0.0f, 0, "0"},       {100, 0, "100"},
      {1.23456f, 9, "1.235"}, {-12.5f, 1, "-12.5"}, {0.25f, 1, "0.2"}, {kNaN, 2, "nan"},   {kInf, 0, "inf"},
      {-kInf, 0, "-inf"}, {20, 2, "20"},
  };
  char buffer[kChartValueTextCapacity];
  for (const Case& c : cases) EXPECT_EQ(formatChartValue(buffer, c.decimals, c.value), c.text) << c.value;
  // The longest finite text: a sign, 39 digits, a point and 3 decimals make 44 characters, within
  // the 48-byte buffer. Stripping ".000" leaves 40.
  const std::string_view biggest = formatChartValue(buffer, 3, -std::numeric_limits<float>::max());
  EXPECT_EQ(biggest.size(), 40u);
  EXPECT_EQ(biggest.substr(0, 5), "-3402");
}

// Ignores the font size, so expected widths follow from the text length alone.
float tenPerByte(void*, std::uint64_t, const char*, std::uint64_t length, float) {
  return 10.0f * static_cast<float>(length);
}

TEST(ChartModel, PlotRectangle) {
  PaintContext context = kDefaultPaintContext;
  TextMeasurer measurer{nullptr, tenPerByte, nullptr, nullptr};
  context.textMeasurer = &measurer;
  std::vector<float> values{0, 100};
  std::vector<ChartSeries> s{series(values)};
  WidgetNode chart = chartOf(s);
  // The order is top, right, bottom, left: x = 10 + 16, y = 20 + 4, width = 200 - 16 - 8, height =
  // 100 - 4 - 12.
  chart.chart.insets = {4, 8, 12, 16};
  const RenderRect frame{10, 20, 200, 100};
  RenderRect plot = layoutChart(chart, frame, context);
  EXPECT_FLOAT_EQ(plot.x, 26);
  EXPECT_FLOAT_EQ(plot.y, 24);
  EXPECT_FLOAT_EQ(plot.width, 176);
  EXPECT_FLOAT_EQ(plot.height, 84);

  std::vector<ChartLabel> labels{{"", 0}};
  chart.chartLabels = labels.data();
  chart.chartLabelCount = 1;
  plot = layoutChart(chart, frame, context);
  // 11 is the label font size, the default control size less 2. The row takes 11 * 1.25 + 6 =
  // 19.75.
  EXPECT_FLOAT_EQ(plot.height, 84 - (11 * 1.25f + 6)) << "a category row, even for empty labels";

  // Ticks 0, 20, ..., 100: the widest label "100" is 30 wide, the gutter 36.
  chart.chart.axisFlags = 1;
  // Four grid lines ask for five intervals, which over 0..100 gives a step of 20.
  chart.chart.gridLineCount = 4;
  plot = layoutChart(chart, frame, context);
  EXPECT_FLOAT_EQ(plot.x, 26 + 36);
  EXPECT_FLOAT_EQ(plot.width, 176 - 36);

  // Insets wider than the frame leave an empty plot at the frame's far edge.
  chart.chart.insets = {500, 0, 0, 500};
  chart.chart.axisFlags = 0;
  chart.chartLabelCount = 0;
  plot = layoutChart(chart, frame, context);
  EXPECT_FLOAT_EQ(plot.x, 210);
  EXPECT_FLOAT_EQ(plot.y, 120);
  EXPECT_FLOAT_EQ(plot.width, 0);
  EXPECT_FLOAT_EQ(plot.height, 0);

  chart.chart.insets = {};
  chart.layoutFrame = {1, 2, 30, 40};
  plot = layoutChart(chart, context);
  EXPECT_FLOAT_EQ(plot.x, 1);
  EXPECT_FLOAT_EQ(plot.height, 40);
}

TEST(ChartModel, ValueToY) {
  // The plot spans y 10 to 110, so value 1 of 0..4 sits a quarter of the way up, at 85. Values
  // outside the range stop at the plot's edges.
  const RenderRect plot{0, 10, 50, 100};
  const ChartValueRange r{0, 4};
  EXPECT_FLOAT_EQ(chartValueY(plot, r, 0), 110);
  EXPECT_FLOAT_EQ(chartValueY(plot, r, 1), 85);
  EXPECT_FLOAT_EQ(chartValueY(plot, r, 9), 10) << "clamped to the top";
  EXPECT_FLOAT_EQ(chartValueY(plot, r, -9), 110) << "clamped to the bottom";
}

}  // namespace
}  // namespace ui::paint
