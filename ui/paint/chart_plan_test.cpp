/*
 * Drives ChartQuery with a scripted plan owner and checks both directions: the plan bytes the host
 * writes, and the commands or plot rectangle it makes of the owner's answers. The owner holds no
 * state of its own for its place in the script; it counts calls in the first byte of its owner
 * state, which the host must carry from each result into the next plan. Answers pass through gEdit
 * before they return, so a test can change one or break it. Because gEdit is global, a test has to
 * set or clear it before it runs a query. The death tests match the fixed text that ends the
 * process.
 */
#include "ui/paint/chart_plan.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/text/text_measure.h"
#include "ui/paint/chart_model.h"
#include "ui/paint/control_queries.h"
#include "tests/support/ui_paint/builtin_control_query_program.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace w = chart_plan_wire;

// The buffer points into this object's own commands array and at the side data, so a List has to
// stay where it was built. Members initialise in declaration order, which is why side comes before
// the buffer that takes its pointer.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[16]{};
  DisplayListBuffer buffer{commands, 0, 16, side.get()};
};

// A chart of one line series and two category labels.
struct Chart {
  float values[3] = {1, 4, 2};
  std::string name = "load";
  ChartSeries series{};
  ChartLabel labels[2] = {{"Mon", 3}, {"Tuesday", 7}};
  WidgetNode node{};
  // The node points at series, labels and values inside this same object, so a copied Chart would
  // still refer to the source's members. Use it in place and keep it alive as long as the query.
  Chart() {
    series = {name.data(), name.size(), values, 3, nullptr, 0, 0, 3, 1};
    node.id = 21;
    node.kind = 56;
    node.layoutFrame = {10, 20, 200, 100};
    node.chartSeries = &series;
    node.chartSeriesCount = 1;
    node.chartLabels = labels;
    node.chartLabelCount = 2;
    // Four different numbers make a swapped side visible; the plan test reads the last of them, 7,
    // as the left inset.
    node.chart.insets = {4, 5, 6, 7};
    node.chart.gridLineCount = 3;
    node.chart.axisFlags = 1;
  }
};

std::vector<std::uint8_t> gPlan;
// Slot n holds the width found in the plan of call n, which is the answer to the measure step
// given in call n - 1. A label measured by call 0 is therefore read from slot 1.
float gMeasured[8];
std::function<void(std::uint8_t*, std::size_t&)> gEdit;

// An owner whose first owner-state byte counts its calls; each purpose has its script.
std::size_t scriptedOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  gPlan.assign(q, q + length);
  auto* r = static_cast<std::uint8_t*>(answer);
  // Only the header is cleared here. Fields a step does not set must be zero, since a stray byte
  // in the tail is refused as an invalid shape.
  std::memset(r, 0, w::kResultHeader);
  put32(r, 1);
  // The state is copied from the question first and the counter is raised afterwards in the
  // answer. The first call reads 0 and sends back 1, so the next call reads 1.
  std::memcpy(r + w::kResultOwnerAt, q + w::kOwnerStateAt, w::kOwnerState);
  const std::uint8_t call = r[w::kResultOwnerAt]++;
  gMeasured[call & 7] = getF(q + w::kMeasuredWidthAt);
  std::size_t size = w::kResultHeader;
  // A branch that never calls this leaves step 0 from the cleared header, and that ends the query.
  auto step = [&](std::uint32_t s) { put32(r + w::kStepAt, s); };
  const std::uint8_t purpose = q[w::kPurposeAt];
  if (purpose == 1) {
    if (call == 0) {
      step(w::kMeasure);
      // Text kind 1 names a category label, and index 1 picks "Tuesday", whose width the layout
      // test expects as the plot's width.
      put32(r + w::kTextKindAt, 1);
      put32(r + w::kLabelIndexAt, 1);
      putF(r + w::kFontSizeAt, 12);
    } else {
      const float plot[4] = {31.5f, 24, gMeasured[1], 60};  // the width measured in the first call
      std::memcpy(r + w::kResultOwnerAt + w::kPlotInState, plot, 16);
    }
  } else if (purpose == 2) {
    // A drawing step under the hit-testing purpose is deliberate: runChartQuery must end the
    // process on it.
    step(w::kFillRect);
  } else {
    switch (call) {
      case 0:  // measure the first label, keeping it in the label store
        step(w::kMeasure);
        put32(r + w::kTextKindAt, 1);
        put32(r + w::kStorageAt, 1);
        putF(r + w::kFontSizeAt, 12);
        break;
      case 1:  // a rectangle as wide as the measured label
        step(w::kFillRect);
        put64(r + w::kResultIdentityAt, 11);
        putF(r + w::kRectAt, 1), putF(r + w::kRectAt + 8, gMeasured[1]), putF(r + w::kRectAt + 12, 9);
        putF(r + w::kColorAt, 1), putF(r + w::kColorAt + 12, 1);
        break;
      case 2:  // the stored label as text
        step(w::kText);
        put64(r + w::kResultIdentityAt, 12);
        // Kind 5 names the stored label, so it depends on call 0 having set the storage field
        // along with its measure step.
        put32(r + w::kTextKindAt, 5);
        putF(r + w::kFontSizeAt, 12);
        putF(r + w::kOriginAt, 40), putF(r + w::kOriginAt + 4, 50);
        break;
      case 3: {  // a path of three elements
        step(w::kFillPath);
        put64(r + w::kResultIdentityAt, 13);
        put32(r + w::kCountAt, 3);
        // The payload lies behind the header that was cleared above, so its elements need their
        // own clearing. Each takes 28 bytes; three bring the answer to 288 + 84 = 372 bytes, and
        // the size has to grow with them.
        std::uint8_t* e = r + w::kResultHeader;
        std::memset(e, 0, 3 * w::kElement);
        put32(e, 0), putF(e + 4, 1), putF(e + 8, 2);
        put32(e + 28, 1), putF(e + 28 + 4, 3), putF(e + 28 + 8, 4);
        put32(e + 56, 2);
        size += 3 * w::kElement;
        break;
      }
      default: break;
    }
  }
  // Runs last so that an edit sees the finished answer and can also change the size that is
  // reported.
  if (gEdit) gEdit(r, size);
  (void)capacity;
  return size;
}

PaintContext owned() {
  PaintContext c = kDefaultPaintContext;
  c.controlExtensionHook = paintHookSlot(scriptedOwner);
  return c;
}

TEST(ChartPlan, ThePlanCarriesTheChartAtItsOffsets) {
  gEdit = nullptr;
  Chart chart;
  ChartQuery q(chart.node, {10, 20, 200, 100}, owned(), 1, {1, 2, 3, 4}, 0, 0);
  const std::uint8_t* p = q.plan();
  // The sections are packed without padding: 480 + 40 + 4 for the name + 12 for three values + 7 +
  // 11 for the labels = 554 bytes.
  ASSERT_EQ(q.planSize(), w::kHeader + w::kSeriesHeader + 4 + 12 + (4 + 3) + (4 + 7));
  // Low byte first: 306 is stored as 50, then 1.
  EXPECT_EQ(p[0] | (p[1] << 8), 306);
  EXPECT_EQ(p[w::kPurposeAt], 1);
  EXPECT_LE(p[w::kLogarithmAt], 1);  // the processor's own answer
  EXPECT_EQ(get32(p + w::kSeriesCountAt), 1u);
  EXPECT_EQ(get32(p + w::kLabelCountAt), 2u);
  std::uint64_t id;
  std::memcpy(&id, p + w::kIdentityAt, 8);
  EXPECT_EQ(id, 21u);
  EXPECT_FLOAT_EQ(getF(p + w::kFrameAt + 8), 200);
  EXPECT_FLOAT_EQ(getF(p + w::kInsetsAt + 12), 7);  // left
  EXPECT_FLOAT_EQ(getF(p + w::kCallerRectAt + 12), 4);
  EXPECT_EQ(get32(p + w::kFlagsAt), w::kAxis | w::kIsChart);
  EXPECT_EQ(get32(p + w::kGridLinesAt), 3u);
  // A theme colour takes 16 bytes. Palette entry 1 is fourth in the plan's order 13, 5, 4, 1, 25,
  // hence 3 * 16 past the start.
  EXPECT_FLOAT_EQ(getF(p + w::kThemeColorsAt + 16 * 3), kDefaultPaintContext.palette.entries[1].r);
  const std::uint8_t* s = p + w::kHeader;
  EXPECT_EQ(get32(s), 0u);      // line
  EXPECT_EQ(get32(s + 4), 1u);  // filled
  EXPECT_EQ(get32(s + 8), 3u);
  EXPECT_EQ(get32(s + 16), 4u);
  EXPECT_FLOAT_EQ(getF(s + 24), resolveThemeSlotColor(kDefaultPaintContext.palette, 3).r);
  EXPECT_EQ(std::memcmp(s + 40, "load", 4), 0);
  EXPECT_FLOAT_EQ(getF(s + 44 + 4), 4);
  // The first label follows the 40-byte series header, the 4-byte name and 12 bytes of values. The
  // second starts 7 bytes later, directly after "Mon", so its length field is not aligned.
  const std::uint8_t* l = s + 56;
  EXPECT_EQ(get32(l), 3u);
  EXPECT_EQ(std::memcmp(l + 4, "Mon", 3), 0);
  EXPECT_EQ(get32(l + 7), 7u);
}

TEST(ChartPlan, TheBaselineFlagsByteReachesThePlanAsItIs) {
  gEdit = nullptr;
  // Bits the plan sets from other fields (2, 6) and bits it never sets (0, 7) all pass through.
  for (const std::uint8_t byte : {std::uint8_t{0x00}, std::uint8_t{0xC5}, std::uint8_t{0xFF}, std::uint8_t{0x7E}}) {
    Chart chart;
    chart.node.chart.baselineFlags = byte;
    ChartQuery q(chart.node, {10, 20, 200, 100}, owned(), 1, {1, 2, 3, 4}, 0, 0);
    // The axis and chart bits are ORed onto the stored byte: 0x00 becomes 0x42 and 0xC5 becomes
    // 0xC7, while 0x7E and 0xFF already hold both and stay the same.
    EXPECT_EQ(get32(q.plan() + w::kFlagsAt), std::uint32_t{byte} | w::kAxis | w::kIsChart) << int{byte};
  }
}

TEST(ChartPlan, TheDrawingQueryEmitsTheOwnersStepsAndKeepsTheLabel) {
  gEdit = nullptr;
  Chart chart;
  List l;
  ChartQuery q(chart.node, {10, 20, 200, 100}, owned(), 0, {}, 0, 0);
  ASSERT_EQ(drawChartPlot(q, l.buffer), PlatformError::Success);
  // The owner answers four times, but the measure step and the end add no command.
  ASSERT_EQ(l.buffer.count, 3u);
  const float width = frame::measureTextWidth(nullptr, nullptr, kDefaultPaintContext.textStyles[0], "Mon", 3, 12);
  EXPECT_GT(width, 0);
  EXPECT_EQ(l.commands[0].kind, static_cast<std::uint8_t>(RenderCommandKind::FillRect));
  EXPECT_EQ(l.commands[0].fillRect.elementId, 11u);
  EXPECT_FLOAT_EQ(l.commands[0].fillRect.rect.width, width) << "the measured width travelled in the plan";
  EXPECT_EQ(l.commands[1].kind, static_cast<std::uint8_t>(RenderCommandKind::DrawText));
  EXPECT_EQ(std::string(l.commands[1].text.source.text, l.commands[1].text.source.textLength), "Mon");
  EXPECT_FLOAT_EQ(l.commands[1].text.source.originX, 40);
  EXPECT_EQ(l.side->chartLabelByteCount, 3u);
  EXPECT_EQ(std::string(l.side->chartLabels, 3), "Mon");
  EXPECT_EQ(l.commands[2].kind, static_cast<std::uint8_t>(RenderCommandKind::FillPath));
  ASSERT_EQ(l.commands[2].fillPath.path.count, 3u);
  EXPECT_EQ(l.commands[2].fillPath.path.elements[1].verb, static_cast<std::uint8_t>(PathVerb::LineTo));
  EXPECT_FLOAT_EQ(l.commands[2].fillPath.path.elements[1].points[0].y, 4);
  EXPECT_EQ(l.commands[2].fillPath.path.elements[2].verb, static_cast<std::uint8_t>(PathVerb::Close));
  EXPECT_EQ(l.side->pathElementCount, 3u);
}

// A control query owner answering the built-in rules, but with its own text origin and stroke.
std::size_t ownOriginAndStroke(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  namespace cw = control_content_wire;
  const std::size_t n = testing_programs::builtinControlQueryProgram(question, length, answer, capacity);
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  // The length is tested before the sub-kind byte is read, so that questions of another size are
  // left alone. The built-in answer is already complete; only the origin at 56 and 60 or the
  // stroke at 64 is replaced.
  if (length == cw::kRequestSize && q[cw::kSubKindAt] == cw::kSnapPoint) putF(a + 56, 7), putF(a + 60, 9);
  if (length == cw::kRequestSize && q[cw::kSubKindAt] == cw::kSnapStroke) putF(a + 64, 0.25f);
  return n;
}

TEST(ChartPlan, TheControlQueryOwnerPlacesTheStepsTextAndStrokedRectangle) {
  // The script's rectangle step becomes a stroked rectangle one pixel wide.
  gEdit = [](std::uint8_t* r, std::size_t&) {
    if (get32(r + w::kStepAt) != w::kFillRect) return;
    put32(r + w::kStepAt, w::kStrokeRect);
    putF(r + w::kResultStrokeAt, 1);
  };
  for (const bool withOwner : {false, true}) {
    SCOPED_TRACE(withOwner ? "with a control query owner" : "without");
    Chart chart;
    List l;
    PaintContext c = owned();
    if (withOwner) c.controlQueryHook = paintHookSlot(ownOriginAndStroke);
    ChartQuery q(chart.node, {10, 20, 200, 100}, c, 0, {}, 0, 0);
    ASSERT_EQ(drawChartPlot(q, l.buffer), PlatformError::Success);
    ASSERT_EQ(l.buffer.count, 3u);
    ASSERT_EQ(l.commands[0].kind, static_cast<std::uint8_t>(RenderCommandKind::StrokeRect));
    EXPECT_FLOAT_EQ(l.commands[0].strokeRect.strokeWidth, withOwner ? 0.25f : 1.0f);
    ASSERT_EQ(l.commands[1].kind, static_cast<std::uint8_t>(RenderCommandKind::DrawText));
    EXPECT_FLOAT_EQ(l.commands[1].text.source.originX, withOwner ? 7.0f : 40.0f);
    EXPECT_FLOAT_EQ(l.commands[1].text.source.originY, withOwner ? 9.0f : 50.0f);
  }
  gEdit = nullptr;
}

TEST(ChartPlan, TheLayoutPurposeTakesTheOwnersPlotRectangle) {
  gEdit = nullptr;
  Chart chart;
  const RenderRect plot = layoutChart(chart.node, owned());
  const float width = frame::measureTextWidth(nullptr, nullptr, kDefaultPaintContext.textStyles[0], "Tuesday", 7, 12);
  EXPECT_FLOAT_EQ(plot.x, 31.5f);
  EXPECT_FLOAT_EQ(plot.width, width);
  EXPECT_FLOAT_EQ(plot.height, 60);
  EXPECT_NE(layoutChart(chart.node, kDefaultPaintContext).x, 31.5f) << "without an owner the built-in layout";
}

TEST(ChartPlanDeathTest, BrokenAnswersAndDrawingInAQueryEndTheProcess) {
  // In this style the child process runs the test again from its start, so the gEdit assignment
  // before each death statement takes effect there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Chart chart;
  gEdit = nullptr;
  EXPECT_DEATH(
      {
        ChartQuery q(chart.node, {0, 0, 200, 100}, owned(), 2, {}, 5, 5);
        runChartQuery(q);
      },
      "^chart query requested drawing\n");
  struct Case {
    const char* text;
    std::function<void(std::uint8_t*, std::size_t&)> edit;
  };
  // Each edit goes just past a limit: 287 bytes is one short of the header, step 9 follows the
  // last step 8, verb 3 follows close, and label index 2 follows the last of two labels. The first
  // three break the very first answer; the path edit waits for the fourth.
  const Case cases[] = {
      {"^invalid chart result header\n", [](std::uint8_t*, std::size_t& n) { n = 287; }},
      {"^invalid chart result header\n", [](std::uint8_t* r, std::size_t&) { put32(r + w::kStepAt, 9); }},
      {"^invalid chart result shape\n", [](std::uint8_t* r, std::size_t&) { r[w::kTailAt + 15] = 1; }},
      {"^invalid chart path element\n", [](std::uint8_t* r, std::size_t&) {
         if (get32(r + w::kStepAt) == w::kFillPath) put32(r + w::kResultHeader + w::kElement, 3);
       }},
      {"^invalid chart label resource\n", [](std::uint8_t* r, std::size_t&) {
         if (get32(r + w::kStepAt) == w::kMeasure) put32(r + w::kLabelIndexAt, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gEdit = c.edit;
    EXPECT_DEATH(
        {
          List l;
          ChartQuery q(chart.node, {0, 0, 200, 100}, owned(), 0, {}, 0, 0);
          (void)drawChartPlot(q, l.buffer);
        },
        c.text);
  }
  gEdit = nullptr;
}

}  // namespace
}  // namespace ui::paint
