/*
 * Checks the readout at two levels: its geometry, by calling computeChartReadout on a hand-built
 * chart, and its drawing, by walking a canvas with one hovered chart and counting commands by
 * their hashed ids. Nodes, series and labels hold bare pointers into vectors, so the vectors must
 * outlive the nodes and a changed vector needs a new node. Two hook functions stand in for the
 * built-in chart code through the byte exchange of chart_plan_wire. One answers fixed values to
 * show which bytes travel where; the other computes the readout again from the question bytes, and
 * a sweep compares its result with the built-in one. The hooks keep their progress in the owner
 * state, which travels out with each answer and comes back with the next question.
 */
#include "ui/paint/chart_readout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/commands/render_command_list.h"
#include "ui/paint/change_detection.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/chart_model.h"
#include "ui/paint/chart_plan.h"
#include "tests/support/ui_paint/builtin_control_program.h"
#include "ui/paint/paint_walk.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

using testing_support::UiCanvas;

// Ignores the font size, so expected widths can be worked out by hand: "load" is 40 at any size.
float tenPerByte(void*, std::uint64_t, const char*, std::uint64_t length, float) {
  return 10.0f * static_cast<float>(length);
}

// Borrows both values and name: the vector must stay alive and keep its buffer for as long as the
// series is used. Every series gets the same colour slot, since no check here looks at colours.
ChartSeries seriesOf(const std::vector<float>& values, std::uint8_t kind, const char* name = "") {
  ChartSeries s{};
  s.values = values.data();
  s.valueCount = values.size();
  s.kind = kind;
  s.name = name;
  s.nameLength = std::char_traits<char>::length(name);
  s.colorSlot = 1;
  return s;
}

// Borrows the series vector as well. Growing the vector afterwards may move its buffer, so build
// the node after the last push_back.
WidgetNode chartNode(std::uint64_t id, const std::vector<ChartSeries>& series, WidgetRect frame) {
  WidgetNode n{};
  n.id = id;
  n.kind = 56;
  n.frame = frame;
  n.layoutFrame = frame;
  n.chartSeries = series.data();
  n.chartSeriesCount = series.size();
  n.chart.hoverReadout = 1;
  return n;
}

class ChartReadoutGeometry : public ::testing::Test {
 protected:
  // The context keeps the address of measurer_, not a copy, so a test can swap the measurer by
  // assigning to measurer_ alone.
  void SetUp() override {
    context_.textMeasurer = &measurer_;
  }
  // The pointer's y stays at 100; only x varies between the calls. The area is passed apart from
  // the chart's frame, so a test can shrink the space for the box without changing the plot.
  ChartReadout at(const WidgetNode& chart, RenderRect area, float x) {
    const PaintItem item = makePaintItem(chart, {0, 0, 400, 200}, true, false, false, 0);
    ChartReadout r{};
    computeChartReadout(r, item, context_, area, x, 100);
    return r;
  }
  TextMeasurer measurer_{nullptr, tenPerByte, nullptr, nullptr};
  PaintContext context_ = kDefaultPaintContext;
};

TEST_F(ChartReadoutGeometry, IndexAndGuideFollowTheSeriesKinds) {
  const std::vector<float> four{1, 2, 3, 4};
  std::vector<ChartSeries> bars{seriesOf(four, kChartBarSeries), seriesOf(four, kChartBarSeries),
                                seriesOf(four, kChartBarSeries)};
  const WidgetNode barChart = chartNode(1, bars, {0, 0, 400, 200});
  // Four bars on 400 units make slots of 100. x = 396 gives 0.99 x 4 = 3.96, floored to index 3,
  // whose slot has its middle at 350. x = 80 gives 0.8, floored to 0.
  ChartReadout r = at(barChart, {0, 0, 400, 200}, 0.99f * 400);
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.index, 3u);
  EXPECT_FLOAT_EQ(r.guideX, 400.0f / 4 * 3.5f) << "bars: the middle of the hovered slot";
  EXPECT_EQ(at(barChart, {0, 0, 400, 200}, 0.2f * 400).index, 0u);

  // One line series is enough to switch the whole chart from slots to points. The push may move
  // the buffer, hence the new node below instead of barChart.
  bars.push_back(seriesOf(four, kChartLineSeries));
  const WidgetNode mixed = chartNode(1, bars, {0, 0, 400, 200});
  r = at(mixed, {0, 0, 400, 200}, 0.99f * 400);
  EXPECT_EQ(r.index, 3u);
  EXPECT_FLOAT_EQ(r.guideX, 400) << "with a line: points spread edge to edge";
  EXPECT_EQ(at(mixed, {0, 0, 400, 200}, 0.2f * 400).index, 1u) << "round(0.2 x 3)";
  EXPECT_EQ(at(mixed, {0, 0, 400, 200}, -50).index, 0u) << "left of the plot";

  // Box: the widest of four rows is "line" 40 + 30 + "4" 10: content 80, width 100; four lines.
  const float f = 12;
  // The 30 covers the swatch and the gaps of a row, and the last 20 is the box's padding. The bar
  // rows are narrower: "bar" 30 + 30 + 10 = 70.
  EXPECT_FLOAT_EQ(r.box.width, 100);
  // Five text lines of 15 (the label and four series), 2 more for each series row and 16 of
  // padding: 8 + 75 + 16 = 99.
  EXPECT_FLOAT_EQ(r.box.height, 2 * 4 + 1.25f * f * 5 + 16);
}

TEST_F(ChartReadoutGeometry, BoxFlipsLeftAndStaysInsideTheArea) {
  const std::vector<float> values{1, 2, 3, 4, 5};
  std::vector<ChartSeries> s{seriesOf(values, kChartLineSeries, "load")};
  const WidgetNode chart = chartNode(1, s, {0, 0, 400, 200});
  // Five points on 400 units stand 100 apart, so x = 100 is exactly index 1. The box is "load" 40
  // + 30 + 10 + 20 = 100 wide and begins 12 after the guide.
  ChartReadout r = at(chart, {0, 0, 400, 200}, 100);
  EXPECT_FLOAT_EQ(r.guideX, 100);
  EXPECT_FLOAT_EQ(r.box.x, 112) << "right of the guide";
  // Right of the guide the box would end at 400 + 12 + 100 = 512, past the limit of 396, so it
  // goes to the other side and starts at 288.
  r = at(chart, {0, 0, 400, 200}, 400);
  EXPECT_FLOAT_EQ(r.box.x, 400 - 12 - r.box.width) << "flipped left at the right edge";
  EXPECT_FLOAT_EQ(r.box.y, (200 - r.box.height) / 2);
  // The box is 48 high, so the bottom bound asks for 20 - 48 - 4 = -32. The top bound is applied
  // after it and gives 4.
  r = at(chart, {0, 0, 400, 20}, 0);
  EXPECT_FLOAT_EQ(r.box.y, 4) << "a low area: the top bound wins";
  // The box neither fits right of the guide (112 is past 46) nor left of it (-112). The left bound
  // comes last and puts it at 4, where it runs past the right edge.
  r = at(chart, {0, 0, 50, 200}, 0);
  EXPECT_FLOAT_EQ(r.box.x, 4) << "a narrow area: the left bound wins";
}

TEST_F(ChartReadoutGeometry, NoReadoutWithoutFlagSeriesOrPlot) {
  const std::vector<float> values{1, 2};
  std::vector<ChartSeries> s{seriesOf(values, kChartLineSeries)};
  WidgetNode chart = chartNode(1, s, {0, 0, 400, 200});
  chart.chart.hoverReadout = 0;
  EXPECT_FALSE(at(chart, {0, 0, 400, 200}, 10).present);
  chart.chart.hoverReadout = 1;
  // The inset is as large as the frame's longer side, so nothing is left of the plot. The flag is
  // set again first, so that the plot is the only reason for the missing readout.
  chart.chart.insets = {0, 400, 0, 0};
  EXPECT_FALSE(at(chart, {0, 0, 400, 200}, 10).present) << "an empty plot";
  const std::vector<float> none;
  std::vector<ChartSeries> empty{seriesOf(none, kChartLineSeries)};
  EXPECT_FALSE(at(chartNode(1, empty, {0, 0, 400, 200}), {0, 0, 400, 200}, 10).present);
  EXPECT_FALSE(at(chartNode(1, {}, {0, 0, 400, 200}), {0, 0, 400, 200}, 10).present);
}

// The hundredth of the range picks the digits: 250 gives 2.5 and no decimals, 2 gives 0.02 and
// two, 0.5 gives 0.005 and three. The flat series sits right on a bound: its range of 1 gives
// 0.01, which still counts as two.
TEST(ChartReadoutPrecision, ByTheHundredthOfTheRange) {
  const std::vector<float> wide{0, 250}, half{1, 1.5f}, flat{3, 3}, fine{0, 0.5f};
  std::vector<ChartSeries> s{seriesOf(wide, kChartLineSeries)};
  EXPECT_EQ(chartReadoutPrecision(chartNode(1, s, {})), 0);
  s = {seriesOf(half, kChartLineSeries)};
  EXPECT_EQ(chartReadoutPrecision(chartNode(1, s, {})), 3) << "a hundredth of 0.5 is below 0.01";
  s = {seriesOf(flat, kChartLineSeries)};
  EXPECT_EQ(chartReadoutPrecision(chartNode(1, s, {})), 2) << "a flat range is widened to 1";
  const std::vector<float> two{0, 2};
  s = {seriesOf(two, kChartLineSeries)};
  EXPECT_EQ(chartReadoutPrecision(chartNode(1, s, {})), 2);
  // The fine series alone would get three decimals. The range of 250 from the other series decides
  // for both, so all rows share one precision.
  s = {seriesOf(fine, kChartLineSeries), seriesOf(wide, kChartBarSeries)};
  EXPECT_EQ(chartReadoutPrecision(chartNode(1, s, {})), 0) << "over the whole chart";
  const std::vector<float> tiny{0, 0.05f};
  s = {seriesOf(tiny, kChartLineSeries)};
  EXPECT_EQ(chartReadoutPrecision(chartNode(1, s, {})), 3);
  EXPECT_EQ(chartReadoutPrecision(chartNode(1, {}, {})), 2) << "no data: range (0, 1)";
}

// A chart hovered in a real canvas view, painted by the walk.
class ChartReadoutWalk : public ::testing::Test {
 protected:
  // Builds the tree anew from series_ and labels_, so call it again after changing either one.
  // Chart 7 spans x 20 to 220 and y 20 to 140 in a root of 320 by 240. A failed ASSERT leaves only
  // this function, not the test that called it.
  void declare() {
    root_ = WidgetNode{};
    root_.frame = {0, 0, 320, 240};
    children_ = {chartNode(7, series_, {20, 20, 200, 120})};
    children_[0].chartLabels = labels_.data();
    children_[0].chartLabelCount = labels_.size();
    root_.children = children_.data();
    root_.childCount = children_.size();
    ASSERT_EQ(canvas_.setTree(&root_), PlatformError::Success);
  }
  // The hovered widget is given by its id and not found from the position, so a test can move the
  // pointer and change the hover independently. Id 0 stands for no hover.
  PaintWalkResult walkAt(float x, float y, std::uint64_t hovered = 7) {
    InteractionInputs in{};
    in.hoveredWidgetId = hovered;
    in.pointerPosition = {x, y, 1};
    in.windowFocused = 1;
    PaintWalkResult r{};
    paintWalkWithInputs(r, canvas_.state(), 0, in);
    return r;
  }
  const CanvasRenderState& render() { return *frame::canvasRenderState(canvas_.state(), 0, false); }
  // Hashes the id anew for chart 7 and counts its commands. A count of 1 shows that the part was
  // drawn and also that no other command shares its id, which the display list comparison relies
  // on.
  std::uint64_t countIds(std::uint64_t seed, std::uint64_t series, std::uint64_t part) {
    const std::uint64_t id = chartReadoutIdentity(seed, 7, series, part);
    std::uint64_t n = 0;
    const CanvasRenderState& r = render();
    for (std::uint64_t i = 0; i < r.commandCount; ++i)
      if (frame::renderCommandElementId(r.commands[i]) == id) ++n;
    return n;
  }

  UiCanvas canvas_{320, 240};
  // Must be declared before series_, whose initialiser stores pointers into these two vectors.
  std::vector<float> a_{1, 2, 3, 4}, b_{4, 3, 2, 1};
  std::vector<ChartSeries> series_{seriesOf(a_, kChartBarSeries, "in"), seriesOf(b_, kChartBarSeries)};
  // The third label is empty on purpose, so that hovering index 2 has to fall back to the number.
  std::vector<ChartLabel> labels_{{"q1", 2}, {"q2", 2}, {"", 0}, {"q4", 2}};
  WidgetNode root_{};
  std::vector<WidgetNode> children_;
};

TEST_F(ChartReadoutWalk, BarChartDrawsGuideBoxAndRowsWithoutDots) {
  declare();
  // x = 140 is 0.6 of the way across the chart; 0.6 x 4 = 2.4 floors to index 2, where the two
  // series have the values 3 and 2.
  ASSERT_EQ(walkAt(20 + 200 * 0.6f, 60).error, PlatformError::Success);
  EXPECT_EQ(countIds(kChartReadoutSeed, 0, 0), 1u) << "guide";
  EXPECT_EQ(countIds(kChartReadoutSeed, 0, 1), 1u) << "shadow";
  EXPECT_EQ(countIds(kChartReadoutSeed, 0, 2), 1u) << "box";
  EXPECT_EQ(countIds(kChartReadoutSeed, 0, 3), 1u) << "border";
  EXPECT_EQ(countIds(kChartReadoutSeed, 0, 4), 1u) << "label";
  for (std::uint64_t s = 0; s < 2; ++s) {
    EXPECT_EQ(countIds(kChartDotSeed, s, 0), 0u) << "bars get no dots";
    // The three parts of a row are the swatch, the name and the value, in drawing order.
    for (std::uint64_t part = 0; part < 3; ++part) EXPECT_EQ(countIds(kChartRowSeed, s, part), 1u) << s << part;
  }
  // Index 2 has an empty label: the index stands in; the unnamed series reads "bar".
  const CanvasRenderState& r = render();
  std::vector<std::string> texts;
  // Only the low four bits of the field name the command's kind, so they are masked out before the
  // comparison.
  for (std::uint64_t i = 0; i < r.commandCount; ++i)
    if ((r.commands[i].kind & 15u) == static_cast<std::uint8_t>(RenderCommandKind::DrawText))
      texts.emplace_back(r.commands[i].text.source.text, r.commands[i].text.source.textLength);
  // The order matters as well: the category first, then name and value for each series from top to
  // bottom.
  EXPECT_EQ(texts, (std::vector<std::string>{"2", "in", "3", "bar", "2"}));
  // The readout is the last thing drawn.
  EXPECT_EQ(frame::renderCommandElementId(r.commands[r.commandCount - 1]),
            chartReadoutIdentity(kChartRowSeed, 7, 1, 2));
}

// A chart plan owner: the chart itself draws nothing; the readout question (purpose 3) answers a
// readout of its own (index 2, its layout's plot, a box and a guide of its own) unless told to
// find none; the readout query (purpose 4) draws one rectangle over the caller record's box,
// then ends. Every readout plan and readout question is kept; the other exchanges of the
// control extension answer by the built-in rules.
std::vector<std::vector<std::uint8_t>> gReadoutPlans, gReadoutQuestions;
// Globals, because the hook is a plain function without a user pointer. A test has to clear the
// lists before its walk and set this flag back to false, or later tests inherit what it left.
bool gReadoutFindsNone = false;

// Works as a small state machine: the answer starts as zeros, the owner state is carried over from
// the question, and each purpose fills in just its own fields. An answer left with a zero step
// draws nothing and ends the plan.
std::size_t readoutOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  namespace w = chart_plan_wire;
  const auto* q = static_cast<const std::uint8_t*>(question);
  // Other operations go through the same hook, so they must be passed on or the rest of the
  // control extension would get chart answers.
  if (testing_programs::opOf(q) != w::kOperation)
    return testing_programs::builtinControlProgram(question, length, answer, capacity);
  auto* r = static_cast<std::uint8_t*>(answer);
  std::memset(r, 0, w::kResultHeader);
  put32(r, 1);
  // Without this copy the counter in the state's first byte would be 0 on every call, and the
  // drawing query further down would never end.
  std::memcpy(r + w::kResultOwnerAt, q + w::kOwnerStateAt, w::kOwnerState);
  if (q[w::kPurposeAt] == 1) {  // the layout: a plot rectangle of the owner's own
    // Differs from the chart's own frame (20, 20, 200, 120), so the test can tell that the owner's
    // plot was used.
    const float plot[4] = {40, 30, 160, 90};
    std::memcpy(r + w::kResultOwnerAt + w::kPlotInState, plot, 16);
  }
  if (q[w::kPurposeAt] == 3) {
    // Keeps a copy of the bytes, because the test reads them after the walk has returned.
    gReadoutQuestions.emplace_back(q, q + length);
    // The found field is still 0 from the memset, which is how an owner says that there is no
    // readout.
    if (gReadoutFindsNone) return w::kResultHeader;
    const float plot[4] = {40, 30, 160, 90}, box[4] = {240, 40, 50, 30};
    put32(r + w::kFoundAt, 1);
    // The index and the plot go back inside the owner state, while the box and the guide have
    // result fields of their own.
    put32(r + w::kResultOwnerAt + w::kFoundIndexInState, 2);
    std::memcpy(r + w::kResultOwnerAt + w::kPlotInState, plot, 16);
    std::memcpy(r + w::kRectAt, box, 16);
    putF(r + w::kOriginAt, 100);
    return w::kResultHeader;
  }
  // The state's first byte counts the drawing calls. The first sees 0, draws and leaves 1; the
  // second sees 1 and returns with no step. The purpose is tested first, so other purposes do not
  // advance the counter.
  if (q[w::kPurposeAt] != 4 || r[w::kResultOwnerAt]++ != 0) return w::kResultHeader;
  gReadoutPlans.emplace_back(q, q + length);
  put32(r + w::kStepAt, w::kFillRect);
  put64(r + w::kResultIdentityAt, 4242);
  // The record holds the index in bytes 0 to 3, the plot from 4, the box from 20 and the guide at
  // 36. Taking the rectangle from there proves that the box arrived in the drawing query.
  std::memcpy(r + w::kRectAt, q + w::kCallerRecordAt + 20, 16);
  putF(r + w::kColorAt + 12, 1);
  return w::kResultHeader;
}

// Follows one readout through the whole exchange: the question with pointer and area, the owner's
// answer, the same values in the caller record of the drawing query and, at the end, the rectangle
// in the display list.
TEST_F(ChartReadoutWalk, WithAControlExtensionTheChartPlanDrawsTheReadout) {
  declare();
  gReadoutPlans.clear();
  gReadoutQuestions.clear();
  gReadoutFindsNone = false;
  canvas_.view().paintSettings.controlExtensionHook = paintHookSlot(readoutOwner);
  ASSERT_EQ(walkAt(20 + 200 * 0.6f, 60).error, PlatformError::Success);
  // Exactly one plan is drawn per walk. How often the readout question is asked stays open, so
  // below only its last copy is read.
  ASSERT_EQ(gReadoutPlans.size(), 1u);
  ASSERT_FALSE(gReadoutQuestions.empty());
  namespace w = chart_plan_wire;
  // The readout question carries the pointer and the area that bounds the box.
  const std::uint8_t* question = gReadoutQuestions.back().data();
  EXPECT_FLOAT_EQ(getF(question + w::kPointerAt), 20 + 200 * 0.6f);
  EXPECT_FLOAT_EQ(getF(question + w::kPointerAt + 4), 60);
  EXPECT_FLOAT_EQ(getF(question + w::kCallerRectAt + 8), 320);
  const std::uint8_t* plan = gReadoutPlans[0].data();
  // The caller record: the owner's readout (index, plot, box, guide) as it answered it.
  const std::uint8_t* record = plan + w::kCallerRecordAt;
  EXPECT_EQ(get32(record), 2u);
  EXPECT_FLOAT_EQ(getF(record + 4), 40);
  EXPECT_FLOAT_EQ(getF(record + 4 + 8), 160);
  EXPECT_FLOAT_EQ(getF(record + 20), 240);
  EXPECT_FLOAT_EQ(getF(record + 20 + 8), 50);
  EXPECT_FLOAT_EQ(getF(record + 36), 100);
  EXPECT_FLOAT_EQ(getF(plan + w::kCallerRectAt + 8), 320);  // the presentation root bounds the box
  EXPECT_FLOAT_EQ(getF(plan + w::kPointerAt), 20 + 200 * 0.6f);
  EXPECT_EQ(countIds(kChartReadoutSeed, 0, 0), 0u) << "no built-in guide";
  EXPECT_EQ(countIds(kChartReadoutSeed, 0, 2), 0u) << "no built-in box";
  const CanvasRenderState& hooked = render();
  ASSERT_GT(hooked.commandCount, 0u);
  const RenderCommand& last = hooked.commands[hooked.commandCount - 1];
  // The owner's identity reaches the command unhashed, and the command is again the last one in
  // the list.
  EXPECT_EQ(frame::renderCommandElementId(last), 4242u);
  EXPECT_FLOAT_EQ(last.fillRect.rect.x, getF(record + 20));
  EXPECT_FLOAT_EQ(last.fillRect.rect.height, getF(record + 20 + 12));

  // The owner's box is what a pointer move dirties; an owner finding no readout draws none.
  const PaintTree tree = viewPaintTree(canvas_.view());
  InteractionTargets hovering{};
  hovering.hovered = {7, 1};
  hovering.pointer = {30, 60, 1};
  const CommandExtent bounds = chartReadoutChangeBounds(tree, hovering, canvas_.view().paintSettings);
  ASSERT_EQ(bounds.present, 1);
  // The owner's box ends at 240 + 50 = 290, while the chart's frame ends at 220. Bounds taken from
  // the frame alone would leave the box on screen after a move.
  EXPECT_FLOAT_EQ(bounds.x + bounds.width, 290) << "past the chart's frame to the owner's box";
  gReadoutFindsNone = true;
  // With nothing found there is nothing to repaint either, and the walk that follows must not ask
  // for a drawing plan.
  EXPECT_EQ(chartReadoutChangeBounds(tree, hovering, canvas_.view().paintSettings).present, 0);
  gReadoutPlans.clear();
  ASSERT_EQ(walkAt(30, 60).error, PlatformError::Success);
  EXPECT_TRUE(gReadoutPlans.empty());
  gReadoutFindsNone = false;
}

// A chart plan owner answering the readout question (purpose 3) by the built-in rule from the
// plan alone; it finds nothing for the other purposes. Texts are measured through the exchange's
// measure steps: the category label, the axis tick labels and the series names by reference, the
// formatted numbers as payload. Between calls the owner state carries how many measurements were
// answered and what they add up to: at 0 the count, at 4 the widest tick label, at 8 the widest
// readout row so far, at 16 the width of the current row's name.
struct DecodedChart {
  // The node points into the vectors beside it, and names and labels point into the question
  // bytes. Use the struct in place and only during the hook call: the node of a copy would still
  // point at the original's data.
  WidgetNode node{};
  std::vector<ChartSeries> series;
  std::vector<std::vector<float>> values, uppers;
  std::vector<ChartLabel> labels;
};

// Rebuilds a chart from the packed question so that the ordinary chart functions can run on it.
// After the fixed header come the series, each as header, name, values and upper values, then the
// labels, each as header and text. Every record's length depends on its content, so they can only
// be read in order.
void decodeChart(DecodedChart& d, const std::uint8_t* q) {
  namespace w = chart_plan_wire;
  const std::uint32_t flags = get32(q + w::kFlagsAt), seriesCount = get32(q + w::kSeriesCountAt),
                      labelCount = get32(q + w::kLabelCountAt);
  // All outer vectors get their final size here; the loops below store pointers into them and must
  // not cause them to grow.
  d.series.assign(seriesCount, ChartSeries{});
  d.values.assign(seriesCount, {});
  d.uppers.assign(seriesCount, {});
  d.labels.assign(labelCount, ChartLabel{});
  const std::uint8_t* at = q + w::kHeader;
  for (std::uint32_t i = 0; i < seriesCount; ++i) {
    ChartSeries& s = d.series[i];
    s.kind = static_cast<std::uint8_t>(get32(at));
    const std::uint32_t count = get32(at + 8), upper = get32(at + 12);
    s.nameLength = get32(at + 16);
    s.name = reinterpret_cast<const char*>(at + w::kSeriesHeader);
    const std::uint8_t* v = at + w::kSeriesHeader + s.nameLength;
    // Read one by one into a vector, since a name of any length comes before them and may leave
    // the floats unaligned.
    for (std::uint32_t k = 0; k < count; ++k) d.values[i].push_back(getF(v + 4 * k));
    for (std::uint32_t k = 0; k < upper; ++k) d.uppers[i].push_back(getF(v + 4 * count + 4 * k));
    // Taken only after both inner vectors are filled, because push_back may move their buffers.
    s.values = d.values[i].empty() ? nullptr : d.values[i].data();
    s.valueCount = count;
    s.upperValues = d.uppers[i].empty() ? nullptr : d.uppers[i].data();
    s.upperCount = upper;
    at = v + 4 * count + 4 * upper;
  }
  for (std::uint32_t i = 0; i < labelCount; ++i) {
    d.labels[i] = {reinterpret_cast<const char*>(at + w::kLabelHeader), get32(at)};
    at += w::kLabelHeader + get32(at);
  }
  WidgetNode& n = d.node;
  n.kind = (flags & w::kIsChart) != 0 ? 56 : 0;
  n.chartSeries = d.series.data();
  n.chartSeriesCount = seriesCount;
  n.chartLabels = d.labels.data();
  n.chartLabelCount = labelCount;
  n.chart.insets = {getF(q + w::kInsetsAt), getF(q + w::kInsetsAt + 4), getF(q + w::kInsetsAt + 8),
                    getF(q + w::kInsetsAt + 12)};
  n.chart.axisFlags = (flags & w::kAxis) != 0 ? 1 : 0;
  n.chart.gridLineCount = static_cast<std::uint8_t>(get32(q + w::kGridLinesAt));
  n.chart.hasFixedMinimum = (flags & w::kFixedMinimum) != 0 ? 1 : 0;
  n.chart.fixedMinimum = getF(q + w::kFixedMinimumAt);
  n.chart.hasFixedMaximum = (flags & w::kFixedMaximum) != 0 ? 1 : 0;
  n.chart.fixedMaximum = getF(q + w::kFixedMaximumAt);
}

// One measurement the rule needs: a text named by kind (1 label, 2 series name, 3 kind word, 4
// payload) at a size.
struct ReadoutMeasure {
  // The label index counts for kind 1, the series index for kinds 2 and 3. The payload is filled
  // for kind 4 alone and travels behind the result header.
  std::uint32_t kind, series, label;
  std::string payload;
  float size;
};

// One call can ask for only one width, so the rule runs as a resumable computation: every call
// decodes and computes everything again, uses the count in the state to see how far it got, adds
// the width just measured and asks for the next. A line chart with one series and no axis takes
// four calls: three that ask for label, name and value, and a last one that answers.
std::size_t builtinReadoutOwner(const void* question, std::size_t, void* answer, std::size_t) {
  namespace w = chart_plan_wire;
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* r = static_cast<std::uint8_t*>(answer);
  std::memset(r, 0, w::kResultHeader);
  put32(r, 1);
  std::uint8_t* state = r + w::kResultOwnerAt;
  std::memcpy(state, q + w::kOwnerStateAt, w::kOwnerState);
  if (q[w::kPurposeAt] != 3 || (get32(q + w::kFlagsAt) & w::kIsChart) == 0) return w::kResultHeader;
  DecodedChart d;
  decodeChart(d, q);
  const WidgetNode& chart = d.node;
  // Also the number of the next measurement. The measured width belongs to number done - 1 and
  // means nothing while done is 0.
  const std::uint32_t done = get32(state);
  const float measuredWidth = getF(q + w::kMeasuredWidthAt);
  const float textSize = getF(q + w::kTextSizeAt);
  char buffer[kChartValueTextCapacity];
  // Asks for measurement number `done` and keeps the count.
  const auto ask = [&](const ReadoutMeasure& m) {
    put32(state, done + 1);
    put32(r + w::kStepAt, w::kMeasure);
    put32(r + w::kTextKindAt, m.kind);
    put32(r + w::kSeriesIndexAt, m.series);
    put32(r + w::kLabelIndexAt, m.label);
    putF(r + w::kFontSizeAt, m.size);
    // Zero for the kinds that name their text by reference; their answer is then the header alone.
    put32(r + w::kCountAt, static_cast<std::uint32_t>(m.payload.size()));
    std::memcpy(r + w::kResultHeader, m.payload.data(), m.payload.size());
    return w::kResultHeader + m.payload.size();
  };

  // The plot: the frame inside its insets, less the label row and the value-axis gutter.
  const RenderRect frame{getF(q + w::kFrameAt), getF(q + w::kFrameAt + 4), getF(q + w::kFrameAt + 8),
                         getF(q + w::kFrameAt + 12)};
  const WidgetInsets& in = chart.chart.insets;
  RenderRect plot{frame.x + std::min(in.left, frame.width), frame.y + std::min(in.top, frame.height),
                  std::max(frame.width - in.left - in.right, 0.0f), std::max(frame.height - in.top - in.bottom, 0.0f)};
  // The label size also fixes the height of the label row: a text size of 13 gives 11, and the row
  // takes 11 x 1.25 + 6 = 19.75 units from the plot.
  const float labelSize = std::max(textSize - 2.0f, 9.0f);
  if (chart.chartLabelCount > 0) plot.height = std::max(plot.height - (labelSize * 1.25f + 6.0f), 0.0f);
  std::uint32_t step = 0;  // the measurements before the ones still to come
  // The tick labels must be measured before anything else. Their widest one sets the gutter, the
  // gutter narrows the plot, and the plot decides which index is hovered and so which rows exist.
  if (chart.chart.axisFlags != 0) {
    const ChartValueRange range = computeChartValueRange(chart);
    const ChartTickPlan ticks =
        planChartTicks(static_cast<std::uint64_t>(chart.chart.gridLineCount) + 1, range.minimum, range.maximum);
    // Holds only while the last width was that of a tick. Once rows are being measured, done is
    // past the tick count and the widest tick in the state stays as it is.
    if (done > 0 && done <= ticks.count) putF(state + 4, std::max(getF(state + 4), measuredWidth));
    if (done < ticks.count) {
      const float v = ticks.first + static_cast<float>(done) * ticks.step;
      return ask({4, 0, 0, std::string(formatChartValue(buffer, ticks.decimals, v)), labelSize});
    }
    // From here on done - step counts the rows alone.
    step = static_cast<std::uint32_t>(ticks.count);
    const float gutter = std::ceil(getF(state + 4)) + 6.0f;
    plot.x += gutter;
    plot.width = std::max(plot.width - gutter, 0.0f);
  }
  // Returning with the found field at 0 means no readout. Written as negations, the tests also
  // reject a NaN size.
  if (!(plot.width > 0) || !(plot.height > 0) || chart.chartSeriesCount == 0) return w::kResultHeader;
  std::uint64_t n = 0;
  bool allBars = true;
  for (const ChartSeries& s : d.series) {
    n = std::max(n, s.valueCount);
    // A series without values has no say, so an empty line series beside bars leaves the slots in
    // place. The low two bits of kind tell the series type.
    if (s.valueCount != 0 && (s.kind & 3u) != kChartBarSeries) allBars = false;
  }
  const float x = getF(q + w::kPointerAt);
  const float ratio = (x - plot.x) / plot.width;
  // A NaN pointer position ends here, before it could be turned into an index.
  if (n == 0 || !std::isfinite(ratio)) return w::kResultHeader;
  const float t = std::clamp(ratio, 0.0f, 1.0f), nf = static_cast<float>(n);
  // Bars own a slot each, points own the space nearest to them. With five values, t = 0.15 gives
  // floor(0.75) = 0 for bars but round(0.6) = 1 for points.
  const float at = allBars ? std::floor(t * nf) : std::round(t * (nf - 1));
  // At the right edge of a bar chart t is 1 and the floor gives n itself, one past the end; the
  // minimum brings it back to the last index.
  const std::uint64_t i = std::min(static_cast<std::uint64_t>(std::max(at, 0.0f)), n - 1);

  // The rows: the category label, then each series with a point at i, name and value.
  const float f = std::max(textSize - 1.0f, 10.0f);
  std::vector<ReadoutMeasure> rows;
  std::vector<std::uint32_t> rowSeries;
  // The index can lie past the labels, as with three labels on five points, or hit an empty one.
  // Both cases show the index as a number.
  if (i < chart.chartLabelCount && d.labels[i].length > 0)
    rows.push_back({1, 0, static_cast<std::uint32_t>(i), "", f});
  else
    rows.push_back({4, 0, 0, std::string(formatChartValue(buffer, 0, static_cast<float>(i))), f});
  rowSeries.push_back(0);
  const ChartValueRange range = computeChartValueRange(chart);
  const float q100 = (range.maximum - range.minimum) / 100.0f;
  // The first test also catches a NaN or infinite hundredth, so the comparisons after it see only
  // positive finite numbers.
  const std::uint8_t precision =
      !std::isfinite(q100) || !(q100 > 0) ? 2 : q100 >= 1 ? 0 : q100 >= 0.1f ? 1 : q100 >= 0.01f ? 2 : 3;
  std::uint32_t lines = 0;
  for (std::uint32_t s = 0; s < chart.chartSeriesCount; ++s) {
    const ChartSeries& series = d.series[s];
    // A series that ends before the hovered index gets no row and adds no height to the box.
    if (series.valueCount <= i) continue;
    ++lines;
    // A nameless series shows the word for its kind, and the receiving side supplies that text for
    // measuring.
    rows.push_back({series.nameLength > 0 ? 2u : 3u, s, 0, "", f});
    rows.push_back({4, s, 0, std::string(formatChartValue(buffer, precision, series.values[i])), f});
  }
  // Folds the answer to the last measurement asked: the label starts the widest row, a name is
  // kept for its value, a value closes its row.
  if (done > step) {
    // Row 0 is the label; after it names have odd numbers and values even ones. With widths 10,
    // "line" 40 and "3" 10, the state at 8 starts at 10, the 40 waits at 16, and the value makes
    // it max(10, 40 + 30 + 10) = 80.
    const std::uint32_t last = done - 1 - step;
    if (last == 0)
      putF(state + 8, measuredWidth);
    else if (last % 2 == 1)
      putF(state + 16, measuredWidth);
    else
      putF(state + 8, std::max(getF(state + 8), getF(state + 16) + 14 + 16 + measuredWidth));
  }
  // Nothing below runs until the last width has been folded in, so the box is computed from the
  // complete maximum.
  if (done - step < rows.size()) return ask(rows[done - step]);

  const float fi = static_cast<float>(i);
  // Five bars on 400 units put index 2 at 80 x 2.5 = 200. A single point goes to the middle of the
  // plot, because n - 1 would be a division by 0.
  const float guide = allBars ? plot.x + plot.width / nf * (fi + 0.5f)
                              : plot.x + (n < 2 ? plot.width * 0.5f : plot.width * fi / (nf - 1));
  const float lf = static_cast<float>(lines);
  const float bw = std::ceil(getF(state + 8)) + 20;
  const float bh = 2 * lf + 1.25f * f * (lf + 1) + 16;
  const RenderRect area{getF(q + w::kCallerRectAt), getF(q + w::kCallerRectAt + 4), getF(q + w::kCallerRectAt + 8),
                        getF(q + w::kCallerRectAt + 12)};
  const float right = area.x + area.width, bottom = area.y + area.height;
  float bx = guide + 12 + bw > right - 4 ? guide - 12 - bw : guide + 12;
  // Example for the area (-20, 30, 300, 60): with the guide at 400 and a width of 100 the flipped
  // box starts at 288, the right bound 280 - 104 pulls it to 176, and the left bound of -16
  // changes nothing. The bound applied last wins when both cannot hold.
  bx = std::max(std::min(bx, right - bw - 4), area.x + 4);
  float by = plot.y + (plot.height - bh) / 2;
  by = std::max(std::min(by, bottom - bh - 4), area.y + 4);
  put32(r + w::kFoundAt, 1);
  put32(state + w::kFoundIndexInState, static_cast<std::uint32_t>(i));
  const float plotBytes[4] = {plot.x, plot.y, plot.width, plot.height}, box[4] = {bx, by, bw, bh};
  std::memcpy(state + w::kPlotInState, plotBytes, 16);
  std::memcpy(r + w::kRectAt, box, 16);
  putF(r + w::kOriginAt, guide);
  return w::kResultHeader;
}

// A measurer with fractional widths, so that rounding the box up shows.
float sevenAndAHalfPerByte(void*, std::uint64_t, const char*, std::uint64_t length, float size) {
  // The part that depends on the size also exposes a measurement asked for at the wrong font size:
  // at 12, "line" is 30 + 12 / 7, about 31.7.
  return 7.5f * static_cast<float>(length) + size / 7;
}

// Runs each case twice, with and without the owner, over two measurers, two areas and ten pointer
// positions. A change to the built-in geometry has to be made in builtinReadoutOwner too, or this
// test fails.
TEST_F(ChartReadoutGeometry, ABuiltInRuleChartPlanOwnerGivesTheSameReadout) {
  const std::vector<float> rising{1, 2, 3, 4, 5}, falling{50, 40.5f, 30, 20, 10}, fine{0.01f, 0.02f, 0.5f},
      lone{7}, upper{3, 4, 5, 6, 7}, none;
  ChartSeries band = seriesOf(rising, kChartBandSeries, "range");
  band.upperValues = upper.data();
  band.upperCount = upper.size();
  std::vector<ChartLabel> labels{{"mon", 3}, {"", 0}, {"wednesday", 9}};
  struct Case {
    const char* name;
    std::vector<ChartSeries> series;
    bool labels, axis, fixed, readout;
    WidgetInsets insets;
  };
  const Case cases[] = {
      {"line", {seriesOf(rising, kChartLineSeries)}, false, false, false, true, {}},
      {"named bars", {seriesOf(rising, kChartBarSeries, "in"), seriesOf(falling, kChartBarSeries, "out")},
       false, false, false, true, {}},
      {"bars beside a line, labelled",
       {seriesOf(falling, kChartBarSeries), seriesOf(fine, kChartLineSeries, "fine")}, true, false, false, true,
       {10, 20, 30, 40}},
      {"value axis", {seriesOf(falling, kChartLineSeries, "load")}, false, true, false, true, {}},
      {"value axis with labels and a band", {band, seriesOf(fine, kChartBarSeries)}, true, true, false, true,
       {4, 8, 4, 8}},
      {"fixed bounds on the axis", {seriesOf(fine, kChartLineSeries)}, true, true, true, true, {}},
      {"one point", {seriesOf(lone, kChartLineSeries, "one")}, false, false, false, true, {}},
      {"no points", {seriesOf(none, kChartLineSeries)}, false, false, false, true, {}},
      {"no series", {}, false, false, false, true, {}},
      {"an empty plot", {seriesOf(rising, kChartLineSeries)}, false, true, false, true, {0, 390, 0, 0}},
      {"no readout asked", {seriesOf(rising, kChartLineSeries)}, false, false, false, false, {}},
  };
  // The second area starts left of the chart and is smaller than it, so the bounds on the box come
  // into play. The positions include both plot edges, points beyond them and a NaN, for which both
  // sides must report no readout.
  const RenderRect areas[] = {{0, 0, 400, 200}, {-20, 30, 300, 60}};
  const float xs[] = {-50, 0, 37, 133.3f, 200, 311, 399, 400, 650, std::numeric_limits<float>::quiet_NaN()};
  std::uint64_t readouts = 0;
  // The list holds copies, so assigning to measurer_ inside the loop does not disturb the
  // iteration.
  for (const TextMeasurer measurer : {measurer_, TextMeasurer{nullptr, sevenAndAHalfPerByte, nullptr, nullptr}})
    for (const Case& k : cases) {
      WidgetNode chart = chartNode(1, k.series, {0, 0, 400, 200});
      if (k.labels) chart.chartLabels = labels.data(), chart.chartLabelCount = labels.size();
      chart.chart.axisFlags = k.axis ? 1 : 0;
      chart.chart.gridLineCount = 4;
      if (k.fixed) chart.chart.hasFixedMinimum = chart.chart.hasFixedMaximum = 1;
      // Set in every case, but they count only where the flags above are set.
      chart.chart.fixedMinimum = -1;
      chart.chart.fixedMaximum = 2.5f;
      chart.chart.hoverReadout = k.readout ? 1 : 0;
      chart.chart.insets = k.insets;
      measurer_ = measurer;
      for (const RenderRect area : areas)
        for (const float x : xs) {
          SCOPED_TRACE(::testing::Message() << k.name << " at " << x << " in an area " << area.width << " wide");
          // The hook must be off for the plain result; otherwise the owner would be compared with
          // itself.
          context_.controlExtensionHook = nullptr;
          const ChartReadout plain = at(chart, area, x);
          context_.controlExtensionHook = paintHookSlot(builtinReadoutOwner);
          const ChartReadout hooked = at(chart, area, x);
          context_.controlExtensionHook = nullptr;
          ASSERT_EQ(hooked.present, plain.present);
          if (!plain.present) continue;
          ++readouts;
          EXPECT_EQ(hooked.index, plain.index);
          EXPECT_FLOAT_EQ(hooked.guideX, plain.guideX);
          // Stricter than the float comparisons around it: the plot must match bit for bit, so the
          // owner has to do its arithmetic in the same order.
          EXPECT_EQ(std::memcmp(&hooked.plot, &plain.plot, sizeof plain.plot), 0) << "plot";
          EXPECT_FLOAT_EQ(hooked.box.x, plain.box.x);
          EXPECT_FLOAT_EQ(hooked.box.y, plain.box.y);
          EXPECT_FLOAT_EQ(hooked.box.width, plain.box.width);
          EXPECT_FLOAT_EQ(hooked.box.height, plain.box.height);
        }
    }
  measurer_ = {nullptr, tenPerByte, nullptr, nullptr};
  // Guards against a sweep that passes because both sides find nothing. The leading 2 is for the
  // measurers; the product is 252.
  EXPECT_EQ(readouts, 2u * 7 * 2 * 9) << "seven charts with points, nine finite pointer positions, two areas";
}

TEST_F(ChartReadoutWalk, LineSeriesGetDotsAndShortSeriesNoRow) {
  std::vector<float> shortSeries{5};
  series_ = {seriesOf(a_, kChartLineSeries), seriesOf(shortSeries, kChartLineSeries)};
  declare();
  // x = 220 is the chart's right edge, so the last index, 3, is hovered. The second series has a
  // value at index 0 only.
  ASSERT_EQ(walkAt(220, 60).error, PlatformError::Success);
  EXPECT_EQ(countIds(kChartDotSeed, 0, 0), 1u);
  EXPECT_EQ(countIds(kChartRowSeed, 0, 1), 1u);
  EXPECT_EQ(countIds(kChartDotSeed, 1, 0), 0u) << "no point at index 3";
  EXPECT_EQ(countIds(kChartRowSeed, 1, 1), 0u);
}

TEST_F(ChartReadoutWalk, SameHoverTwiceChangesNothingAndHiddenChartsShowNone) {
  declare();
  PaintWalkResult r = walkAt(100, 60);
  ASSERT_EQ(r.error, PlatformError::Success);
  EXPECT_EQ(r.changed, 1);
  r = walkAt(100, 60);
  ASSERT_EQ(r.error, PlatformError::Success);
  // Holds only if the ids are the same from walk to walk, which is why they are hashed from the
  // chart, series and part.
  EXPECT_EQ(r.changed, 0) << "identical commands and ids";
  EXPECT_EQ(walkAt(100, 60, 0).changed, 1) << "the readout goes away";
  EXPECT_EQ(countIds(kChartReadoutSeed, 0, 2), 0u);
  // Changed in the canvas's tree directly, without declare(). The node is shown again before the
  // flag is cleared, so each check has one cause only.
  canvas_.node(7)->hidden = 1;
  ASSERT_EQ(walkAt(100, 60).error, PlatformError::Success);
  EXPECT_EQ(countIds(kChartReadoutSeed, 0, 2), 0u) << "hidden";
  canvas_.node(7)->hidden = 0;
  canvas_.node(7)->chart.hoverReadout = 0;
  ASSERT_EQ(walkAt(100, 60).error, PlatformError::Success);
  EXPECT_EQ(countIds(kChartReadoutSeed, 0, 2), 0u) << "flag clear";
}

// At x = 30 index 0 is hovered, so the row values are 1 and 4. The error must come out of the walk
// itself, not just leave a row without text.
TEST_F(ChartReadoutWalk, LabelsBeyondTheStoreEndTheWalk) {
  const std::string big(kChartLabelStoreBytes - 1, 'x');
  labels_ = {{big.data(), big.size()}};
  declare();
  // The label fits; the first value ("1", one byte) fills the store, the second ("4") does not.
  EXPECT_EQ(walkAt(30, 60).error, PlatformError::ChartLabelBytesFull);
  // 2,046 bytes of label and one byte for each of the two values. The names "in" and "bar" take no
  // room in the store, or this would fail.
  labels_ = {{big.data(), big.size() - 1}};
  declare();
  EXPECT_EQ(walkAt(30, 60).error, PlatformError::Success) << "2,048 bytes exactly";
}

// The two positions hover index 0 and index 3, so the guide and the box move. The area to repaint
// must cover the old box, to erase it, as well as the new one.
TEST_F(ChartReadoutWalk, MovingThePointerDirtiesTheFrameAndBothBoxes) {
  declare();
  const PaintTree tree = viewPaintTree(canvas_.view());
  InteractionTargets before{}, after{};
  before.hovered = after.hovered = {7, 1};
  before.pointer = {30, 60, 1};
  after.pointer = {210, 60, 1};
  const PaintContext& c = canvas_.view().paintSettings;
  const CommandExtent a = chartReadoutChangeBounds(tree, before, c), b = chartReadoutChangeBounds(tree, after, c);
  ASSERT_EQ(a.present, 1);
  ASSERT_EQ(b.present, 1);
  const CommandExtent changed = detectRenderChanges(tree, before, after, c);
  ASSERT_EQ(changed.present, 1);
  const float left = std::min(a.x, b.x), right = std::max(a.x + a.width, b.x + b.width);
  EXPECT_FLOAT_EQ(changed.x, left);
  EXPECT_FLOAT_EQ(changed.width, right - left);
  // The union also takes in the chart's whole frame, from 20 to 220, since guide and dots can lie
  // anywhere inside it.
  EXPECT_LE(changed.x, 20);
  EXPECT_GE(changed.x + changed.width, 220);
  EXPECT_EQ(detectRenderChanges(tree, after, after, c).present, 0) << "no move, no change";
}

}  // namespace
}  // namespace ui::paint
