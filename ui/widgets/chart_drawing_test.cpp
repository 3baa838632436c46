/*
 * Draws small chart nodes into fresh lists and compares the commands with geometry worked out by
 * hand. The node and series helpers only borrow the vectors they are given, so each test keeps its
 * values, series and labels as locals that outlive the draw call. The commands are then filtered
 * by kind, in list order, so that grid lines, labels, bars and paths can be checked apart. The
 * tests for full stores preset the counters of the list's side tables instead of filling the
 * tables.
 */
#include "ui/widgets/chart_drawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ui/widgets/identity_seeds.h"
#include "tests/support/ui_widgets/test_lists.h"

namespace ui::widgets {
namespace {

using testing::itemFor;
using testing::TestList;

// The node points into series, so the vector must not grow or go away while the node is in use.
// The id 6 is the first number in every identity the tests expect.
WidgetNode chart(WidgetRect frame, std::vector<ChartSeries>& series) {
  WidgetNode n{};
  n.id = 6;
  n.kind = 56;
  n.layoutFrame = frame;
  n.chartSeries = series.data();
  n.chartSeriesCount = series.size();
  return n;
}

// Borrows values in the same way: a temporary vector passed here would leave the series with a
// dangling pointer.
ChartSeries seriesOf(const std::vector<float>& values, std::uint8_t kind, std::uint8_t slot = 1) {
  ChartSeries s{};
  s.values = values.data();
  s.valueCount = values.size();
  s.kind = kind;
  s.colorSlot = slot;
  return s;
}

// The pointers refer to commands inside list and keep its order, so index 0 is the first command
// of that kind that was drawn.
std::vector<const RenderCommand*> ofKind(const TestList& list, RenderCommandKind k) {
  std::vector<const RenderCommand*> out;
  for (std::uint64_t i = 0; i < list.count(); ++i)
    if (list.kind(i) == k) out.push_back(&list[i]);
  return out;
}

TEST(ChartDrawing, GridLinesWithoutTheAxisDivideThePlot) {
  std::vector<ChartSeries> none;
  WidgetNode n = chart({0, 0, 200, 100}, none);
  n.chart.gridLineCount = 3;
  TestList list;
  ASSERT_EQ(drawChart(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(list.count(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Three lines cut the height of 100 into four parts at 25, 50 and 75. Each line is 1 unit high
    // and centred on its cut, so the tops are 24.5, 49.5 and 74.5.
    EXPECT_FLOAT_EQ(list[i].fillRect.rect.y, 100.0f * static_cast<float>(i + 1) / 4 - 0.5f);
    EXPECT_FLOAT_EQ(list[i].fillRect.rect.width, 200);
    EXPECT_FLOAT_EQ(list[i].fillRect.rect.height, 1);
    EXPECT_EQ(list[i].fillRect.elementId,
              widgetCommandIdentity(IdentityFamily::ChartGridLine, {6, 0, static_cast<std::uint64_t>(i)}));
  }
}

TEST(ChartDrawing, WithTheAxisGridLinesSkipTheEndTicksAndLabelsKeepThem) {
  const std::vector<float> values{0, 100};
  std::vector<ChartSeries> series{seriesOf(values, 0)};
  WidgetNode n = chart({0, 0, 300, 200}, series);
  n.chart.gridLineCount = 4;  // 5 intervals over (0, 100): ticks 0, 20, ..., 100
  n.chart.axisFlags = 1;
  TestList list;
  ASSERT_EQ(drawChart(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  // The ticks at 0 and 100 get labels but no grid line, which leaves four lines for six labels.
  EXPECT_EQ(ofKind(list, RenderCommandKind::FillRect).size(), 4u) << "20, 40, 60, 80";
  const auto labels = ofKind(list, RenderCommandKind::DrawText);
  ASSERT_EQ(labels.size(), 6u);
  EXPECT_EQ(std::string(labels[0]->text.source.text, labels[0]->text.source.textLength), "0");
  EXPECT_EQ(std::string(labels[5]->text.source.text, labels[5]->text.source.textLength), "100");
  // The label size follows the control font less 2 but does not fall below 9, so the expected
  // positions are derived from it and hold for another default font.
  const float size = std::max(kDefaultPaintContext.controlFontSize - 2, 9.0f);
  // The text origin lies one font size below the top of the label. An origin equal to size
  // therefore means that the label starts at y 0.
  EXPECT_FLOAT_EQ(labels[5]->text.source.originY, size) << "the top label is kept inside the frame";
  // A label is 1.25 sizes high, so the lowest one starts at 200 - 1.25 * size. With size 12 that
  // is 185, and the origin is 197.
  EXPECT_FLOAT_EQ(labels[0]->text.source.originY, 200 - 1.25f * size + size) << "the bottom one too";
}

// Gives every label the same width of 40, so the stride depends only on the label count and the
// frame, not on a real font.
float fixedWidth(void*, std::uint64_t, const char*, std::uint64_t, float) { return 40; }

// Thirty labels share 300 units, 10 each, while one label needs 40. Drawing every sixth label puts
// them 60 apart, which gives the five labels L0 to L24.
TEST(ChartDrawing, CategoryLabelsTakeEveryStrideThLabel) {
  std::vector<ChartSeries> none;
  std::vector<std::string> texts;
  for (int i = 0; i < 30; ++i) texts.push_back("L" + std::to_string(i));
  std::vector<ChartLabel> labels;
  for (const std::string& t : texts) labels.push_back({t.data(), t.size()});
  WidgetNode n = chart({0, 0, 300, 100}, none);
  n.chartLabels = labels.data();
  n.chartLabelCount = labels.size();
  TextMeasurer measurer{nullptr, fixedWidth, nullptr, nullptr};
  PaintContext c = kDefaultPaintContext;
  c.textMeasurer = &measurer;
  TestList list;
  ASSERT_EQ(drawChart(list.buffer, itemFor(n), c), PlatformError::Success);
  const auto drawn = ofKind(list, RenderCommandKind::DrawText);
  ASSERT_EQ(drawn.size(), 5u);
  const char* want[] = {"L0", "L6", "L12", "L18", "L24"};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(std::string(drawn[i]->text.source.text, drawn[i]->text.source.textLength), want[i]);
  EXPECT_FLOAT_EQ(drawn[0]->text.source.originX, 0) << "kept inside the frame";
  // The last number of the identity is the label's index in the widget, 6, not its position 1
  // among the drawn labels.
  EXPECT_EQ(drawn[1]->text.source.id, widgetCommandIdentity(IdentityFamily::ChartLabel, {6, 1, 6}));
}

TEST(ChartDrawing, LinesSampleAtMost256PointsAndOneValueIsADot) {
  std::vector<float> many(300);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i % 7);
  // The same 300 values are drawn once as a line and once as bars, to show that the limit of 256
  // points holds for the line only.
  std::vector<ChartSeries> series{seriesOf(many, 0), seriesOf(many, 1)};
  WidgetNode n = chart({0, 0, 600, 100}, series);
  TestList list;
  ASSERT_EQ(drawChart(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  const auto lines = ofKind(list, RenderCommandKind::StrokePath);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0]->strokePath.path.count, 256u);
  // The first and last points are inset by 0.75 from the plot's sides, so the 256 points span x
  // from 0.75 to 599.25.
  EXPECT_FLOAT_EQ(lines[0]->strokePath.path.elements[0].points[0].x, 0.75f);
  EXPECT_FLOAT_EQ(lines[0]->strokePath.path.elements[255].points[0].x, 600 - 0.75f) << "across the whole width";
  std::uint64_t bars = 0;
  for (const RenderCommand* c : ofKind(list, RenderCommandKind::FillRoundedRect))
    bars += c->fillRoundedRect.elementId != 0;
  // The values repeat 0 to 6, so the zeros are at 0, 7, ..., 294. That makes 300 / 7 + 1 = 43 bars
  // without height and 257 drawn ones.
  EXPECT_EQ(bars, 300u - 300 / 7 - 1) << "every bar but those at the baseline value 0";

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Only the middle value is finite, and one point makes no line, so the series comes out as a
  // dot.
  const std::vector<float> one{nan, 3, nan};
  std::vector<ChartSeries> single{seriesOf(one, 0)};
  WidgetNode dot = chart({0, 0, 100, 100}, single);
  dot.chart.strokeWidth = 0.5f;
  dot.chart.hasStrokeWidth = 1;
  TestList d;
  ASSERT_EQ(drawChart(d.buffer, itemFor(dot), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(d.count(), 1u);
  EXPECT_EQ(d.kind(0), RenderCommandKind::FillRoundedRect);
  // With a stroke of 0.5 twice the stroke is 1, so the lower limit of 2 decides the width, and the
  // radius is half of that.
  EXPECT_FLOAT_EQ(d[0].fillRoundedRect.rect.width, 2) << "max(2s, 2)";
  EXPECT_FLOAT_EQ(d[0].fillRoundedRect.radii.topLeft, 1);
  // The inset is half the stroke, 0.25, which leaves 99.5 units. Index 1 of 0 to 2 lies halfway,
  // so the dot's centre is at x 50. Had the gap been dropped from the count, the position would
  // differ.
  EXPECT_FLOAT_EQ(d[0].fillRoundedRect.rect.x + 1, 0.25f + 99.5f * 0.5f) << "the gap keeps the index";
}

TEST(ChartDrawing, BarsAtTheBaselineTinyBarsAndKindThree) {
  // The range runs from -5 to 10 over a height of 150, so one value unit is 10 high and the
  // baseline 0 lies at y 100.
  const std::vector<float> values{0, 10, 0.0001f, -5};
  std::vector<ChartSeries> series{seriesOf(values, 3)};
  WidgetNode n = chart({0, 0, 100, 150}, series);
  TestList list;
  ASSERT_EQ(drawChart(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  const auto bars = ofKind(list, RenderCommandKind::FillRoundedRect);
  ASSERT_EQ(bars.size(), 3u) << "kind 3 draws bars; the bar at the baseline is not drawn";
  // In proportion 0.0001 would be only 0.001 units high, so the minimum height applies.
  EXPECT_FLOAT_EQ(bars[1]->fillRoundedRect.rect.height, 1) << "a tiny bar is 1 unit";
  EXPECT_FLOAT_EQ(bars[0]->fillRoundedRect.rect.height, 100);
  EXPECT_FLOAT_EQ(bars[2]->fillRoundedRect.rect.y, 100) << "a negative bar hangs from the baseline";
  EXPECT_FLOAT_EQ(bars[0]->fillRoundedRect.rect.width, 21);
  // The first drawn bar belongs to value 1, because value 0 has no bar. The identity keeps the
  // value's index, so it does not shift when a neighbour falls to the baseline.
  EXPECT_EQ(bars[0]->fillRoundedRect.elementId, widgetCommandIdentity(IdentityFamily::ChartBar, {6, 0, 1}));
}

TEST(ChartDrawing, AreasAndBandsFillWithTheirOwnAlpha) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> lower{1, 2, 3}, upper{4, nan, 6};
  // One line with an area, one band with upper values and one band without them. Together the
  // values span 1 to 6.
  std::vector<ChartSeries> series{seriesOf(lower, 0), seriesOf(lower, 2, 3), seriesOf(lower, 2, 3)};
  series[0].flags = 1;
  series[1].upperValues = upper.data();
  series[1].upperCount = upper.size();
  WidgetNode n = chart({0, 0, 100, 100}, series);
  PaintContext c = kDefaultPaintContext;
  c.palette.entries[1].a = 0.5f;
  TestList list;
  ASSERT_EQ(drawChart(list.buffer, itemFor(n), c), PlatformError::Success);
  const auto fills = ofKind(list, RenderCommandKind::FillPath);
  ASSERT_EQ(fills.size(), 3u);
  // Palette entry 1 has alpha 0.5, so a product would have given 0.09 here.
  EXPECT_FLOAT_EQ(fills[0]->fillPath.paint.color.a, 0.18f) << "the area replaces the alpha";
  EXPECT_EQ(fills[0]->fillPath.path.count, 3u + 3);
  EXPECT_FLOAT_EQ(fills[1]->fillPath.paint.color.a, 0.25f);
  // Three lower points, three upper points and one closing element.
  EXPECT_EQ(fills[1]->fillPath.path.count, 3u + 3 + 1);
  const RenderPath& band = fills[1]->fillPath.path;
  // Elements 3 to 5 are the upper points, so element 4 is the middle one in either direction. The
  // value 1 is the bottom of the plot, y 100.
  EXPECT_FLOAT_EQ(band.elements[4].points[0].y, 100)
      << "a NaN upper value takes the baseline value (here the minimum, 1)";
  EXPECT_EQ(fills[2]->fillPath.path.count, 3u + 2 + 1) << "without upper values down to the baseline";
}

TEST(ChartDrawing, StoresFullAndEmptyPlots) {
  const std::vector<float> values{1, 2, 3};
  std::vector<ChartSeries> series{seriesOf(values, 0)};
  WidgetNode n = chart({0, 0, 100, 100}, series);
  TestList paths;
  // Leaves room for two path elements where the line needs three. The line fails as a whole and no
  // command refers to a partial path.
  paths.side->pathElementCount = kMaxRenderPathElements - 2;
  EXPECT_EQ(drawChart(paths.buffer, itemFor(n), kDefaultPaintContext), PlatformError::ChartPathElementListFull);
  EXPECT_EQ(paths.count(), 0u);
  // An inset of 200 in a frame of 100 leaves no plot, which counts as success with nothing drawn.
  n.chart.insets = {200, 0, 0, 0};
  TestList empty;
  EXPECT_EQ(drawChart(empty.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(empty.count(), 0u);
  n.chart.insets = {};
  n.chart.axisFlags = 1;
  TestList labels;
  // The text table is full before the first value label, so the label's text cannot be stored.
  labels.side->textByteCount = kMaxRenderTextBytes;
  EXPECT_EQ(drawChart(labels.buffer, itemFor(n), kDefaultPaintContext), PlatformError::ChartLabelBytesFull);
}

TEST(ChartDrawing, ValueLabelsAreKeptInTheChartLabelStoreAndCategoryLabelsAreNot) {
  const std::vector<float> values{0, 100};
  std::vector<ChartSeries> series{seriesOf(values, 0)};
  WidgetNode n = chart({0, 0, 300, 200}, series);
  n.chart.gridLineCount = 4;  // value labels "0", "20", "40", "60", "80", "100": 12 bytes
  n.chart.axisFlags = 1;
  TestList list;
  ASSERT_EQ(drawChart(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  // One byte for "0", two for each of the four middle labels and three for "100".
  EXPECT_EQ(list.side->chartLabelByteCount, 12u);
  const auto labels = ofKind(list, RenderCommandKind::DrawText);
  ASSERT_EQ(labels.size(), 6u);
  EXPECT_EQ(std::string(labels[5]->text.source.text, labels[5]->text.source.textLength), "100");

  // The store is shared by the charts of one list: without room for the next label the chart
  // stops there, even while the list's text table has room.
  TestList full;
  // One byte is left: "0" takes it and "20" would need two.
  full.side->chartLabelByteCount = kChartLabelStoreBytes - 1;
  EXPECT_EQ(drawChart(full.buffer, itemFor(n), kDefaultPaintContext), PlatformError::ChartLabelBytesFull);
  EXPECT_EQ(ofKind(full, RenderCommandKind::DrawText).size(), 1u) << "\"0\" fits, \"20\" does not";

  // Category labels are the widget's own texts: they take nothing of the store.
  const ChartLabel names[] = {{"a", 1}, {"b", 1}};
  n.chart.axisFlags = 0;
  n.chartLabels = names;
  n.chartLabelCount = 2;
  TestList categories;
  // The store is full from the start, so success shows that the category labels did not ask it for
  // room.
  categories.side->chartLabelByteCount = kChartLabelStoreBytes;
  ASSERT_EQ(drawChart(categories.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(ofKind(categories, RenderCommandKind::DrawText).size(), 2u);
}

}  // namespace
}  // namespace ui::widgets
