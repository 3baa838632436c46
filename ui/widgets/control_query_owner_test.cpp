// The rich widgets' snapping, outsets and metrics through the paint settings' control query owner: with
// an owner answering the built-in rules every scene commits the same display list as without one;
// an owner answering something else is what the widgets draw; a broken answer ends the process.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_control_query_program.h"
#include "ui/runtime/packet_fields.h"
#include "ui/widgets/image_recipes.h"
#include "tests/support/ui_widgets/rich_widget_scenes.h"
#include "tests/support/ui_widgets/test_lists.h"

namespace ui::widgets {
namespace {

namespace cw = paint::control_content_wire;
using paint::testing_programs::builtinControlQueryProgram;

// An icon drawn as a text glyph (its label names no built-in icon).
scenes::Scene glyphIcon() {
  scenes::Scene s;
  s.name = "glyph icon";
  s.width = 60, s.height = 40;
  WidgetNode icon = scenes::widget(80, 27, {10, 5, 40, 30});
  icon.label = "Z";
  icon.labelLength = 1;
  scenes::setRoot(s, 8, {icon});
  return s;
}

// A terminal without a model: a background fill and its border.
scenes::Scene plainTerminal() {
  scenes::Scene s;
  s.name = "plain terminal";
  s.width = 120, s.height = 80;
  // The id 90 comes back in the test of the owner's answers, which finds this border by the
  // element id 90 * 16 + 2.
  WidgetNode t = scenes::widget(90, 62, {10, 10, 100, 60});
  t.border = 1;
  t.cornerRadiusOverride = 3;
  t.cornerRadiusOverridePresent = 1;
  scenes::setRoot(s, 9, {t});
  return s;
}

// A plain text widget: its whole text as one command.
scenes::Scene plainText() {
  scenes::Scene s;
  s.name = "plain text";
  s.width = 240, s.height = 60;
  WidgetNode t = scenes::widget(100, 26, {10, 10, 200, 40});
  // One label without spans gives a single text command, which commandWrapWidth relies on.
  t.label = "A plain line of text that wraps in its frame";
  t.labelLength = std::strlen(t.label);
  scenes::setRoot(s, 10, {t});
  return s;
}

// Plain coloured monospace spans: one paragraph drawn run by run.
scenes::Scene monospaceSpans() {
  scenes::Scene s;
  s.name = "monospace spans";
  s.width = 320, s.height = 120;
  // The spans and the widget hold bare pointers, so the scene keeps both the string and the vector
  // alive after this function returns.
  const std::string& text =
      s.keep(std::string("monospace words laid out as one paragraph of spans that wraps at its width"));
  auto& spans = s.keep(std::vector<TextRun>(2));
  spans[0].text = text.data();
  // The cut at byte 30 falls inside the word "one", so a word runs across the border of the two
  // spans. Together they cover the whole label.
  spans[0].length = 30;
  spans[1].text = text.data() + 30;
  spans[1].length = text.size() - 30;
  for (TextRun& r : spans) r.monospace = 1, r.style.hasColor = 1, r.style.colorSlot = 8;
  WidgetNode t = scenes::widget(110, 26, {10, 10, 300, 100});
  t.label = text.data();
  t.labelLength = text.size();
  t.spans = spans.data();
  t.spanCount = spans.size();
  scenes::setRoot(s, 11, {t});
  return s;
}

// Glyph icons of the three size classes at comfortable density preferring a size below their
// minimum, so that the minimum is what is drawn.
scenes::Scene glyphMinimums() {
  scenes::Scene s;
  s.name = "glyph minimums";
  s.width = 160, s.height = 40;
  std::vector<WidgetNode> icons;
  for (std::uint8_t cls = 0; cls < 3; ++cls) {
    // The icons start at x 10, 60 and 110 and are 40 wide, so they stay apart within the scene's
    // 160.
    WidgetNode icon = scenes::widget(120 + cls, 27, {10.0f + 50 * cls, 5, 40, 30});
    icon.label = "Q";
    icon.labelLength = 1;
    icon.sizeClass = cls;
    icons.push_back(icon);
  }
  scenes::setRoot(s, 12, std::move(icons));
  // Painted calls this after copying the test's own settings, so the density and the size of 6
  // hold in each run of the scene.
  s.settings = [](PaintContext& c) {
    c.density = 2;
    c.iconTextSize = 6;
  };
  return s;
}

// The scenes that are compared with and without an owner, under both the default and the snapped
// settings. Between them they must ask for the four widget metrics that the comparison checks at
// its end.
std::vector<scenes::Scene> allScenes() {
  std::vector<scenes::Scene> v;
  v.push_back(scenes::icons());
  v.push_back(scenes::chart());
  v.push_back(scenes::codeView());
  v.push_back(scenes::styledText());
  v.push_back(scenes::indicators(false));
  v.push_back(scenes::indicators(true));
  v.push_back(scenes::terminal());
  v.push_back(glyphIcon());
  v.push_back(plainTerminal());
  v.push_back(plainText());
  v.push_back(monospaceSpans());
  v.push_back(glyphMinimums());
  return v;
}

// Tells a widget metric request from the other control queries by both its length and its
// operation. The operation is copied out first, so a question must hold at least two bytes.
bool isWidgetMetric(const void* question, std::size_t length) {
  std::uint16_t op;
  std::memcpy(&op, question, 2);
  return length == layout::widget_metric::kRequest && op == layout::widget_metric::kOperation;
}

// Counts all requests, whatever their kind; a test sets it to zero before the painting it wants to
// measure.
std::uint64_t gAsked = 0;
std::uint64_t gMetricsAsked = 0;  // bit n: widget metric n was asked
// Notes what was asked and passes the request on unchanged, so its answers are exactly those of
// the built-in rules.
std::size_t countingOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  ++gAsked;
  if (isWidgetMetric(question, length)) {
    const std::uint8_t code = static_cast<const std::uint8_t*>(question)[layout::widget_metric::kCodeAt];
    // Shifting a 64-bit value by 64 or more is undefined, so a higher code is answered but not
    // recorded.
    if (code < 64) gMetricsAsked |= 1ULL << code;
  }
  return builtinControlQueryProgram(question, length, answer, capacity);
}

// The scene painted with the settings (and the owner, when one is given) on a canvas of its own.
struct Painted {
  testing_support::UiCanvas canvas;
  Painted(const scenes::Scene& scene, const PaintContext& settings, ExtensionHook owner)
      : canvas(scene.width, scene.height) {
    // The order matters: the scene's settings override the test's, and the hook comes last, so
    // neither of them can decide whether an owner is present.
    const auto apply = [&](PaintContext& c) {
      c = settings;
      if (scene.settings) scene.settings(c);
      c.controlQueryHook = owner != nullptr ? paint::paintHookSlot(owner) : nullptr;
    };
    // An ASSERT would return from the function, which googletest does not support in a
    // constructor, so a failed painting is reported and the test goes on.
    EXPECT_EQ(scenes::paintScene(scene, canvas, apply), PlatformError::Success);
  }
  // The state belongs to the canvas, so the reference is good only while this object lives.
  const CanvasRenderState& render() { return *frame::canvasRenderState(canvas.state(), 0, false); }
};

// Chosen so that edges fall between pixels and snapping has something to do: at scale 1.5 the
// glyph icon's top of 5 lands on 7.5, and the ring offset of 1.25 becomes 1.875.
PaintContext snappedSettings() {
  PaintContext c = kDefaultPaintContext;
  c.snapGeometry = c.snapText = 1;
  c.scale = 1.5f;
  c.focusRingOffset = 1.25f;
  return c;
}

TEST(ControlQueryOwner, ABuiltInRuleOwnerCommitsTheScenesAsWithout) {
  const std::vector<scenes::Scene> all = allScenes();
  // Cleared once for the whole test, as a metric may be asked by any scene under either settings;
  // gAsked is cleared for each scene and summed up.
  gMetricsAsked = 0;
  for (const PaintContext& settings : {kDefaultPaintContext, snappedSettings()}) {
    std::uint64_t askedInAll = 0;
    for (const scenes::Scene& scene : all) {
      SCOPED_TRACE(::testing::Message() << scene.name << " at scale " << settings.scale);
      Painted plain(scene, settings, nullptr);
      gAsked = 0;
      Painted owned(scene, settings, countingOwner);
      askedInAll += gAsked;
      const CanvasRenderState &a = plain.render(), &b = owned.render();
      // A scene that painted nothing, or just one command, would make the comparison say little.
      ASSERT_GT(a.commandCount, 1u);
      ASSERT_EQ(a.commandCount, b.commandCount);
      for (std::uint64_t i = 0; i < a.commandCount; ++i)
        EXPECT_TRUE(paint::commandsEqual(a.commands[i], b.commands[i])) << "command " << i;
    }
    // Without this an owner that was never called would pass, since both paintings would then use
    // the built-in rules.
    EXPECT_GT(askedInAll, 100u) << "the owner is asked";
  }
  namespace cm = paint::control_metric;
  // The glyph size metric is left out here; the test of the frameless glyph below checks it.
  for (const std::uint8_t code : {cm::kBodyFont, cm::kWrapWidth, cm::kGlyphPreferredSize, cm::kGlyphMinimumSize})
    EXPECT_NE(gMetricsAsked & (1ULL << code), 0u) << "widget metric " << int(code) << " is asked";
}

// An icon glyph without a frame height, drawn straight by its recipe in every size class.
TEST(ControlQueryOwner, AFramelessGlyphIsSizedAsWithoutByABuiltInRuleOwner) {
  for (std::uint8_t cls = 0; cls < 3; ++cls) {
    SCOPED_TRACE(::testing::Message() << "size class " << int(cls));
    WidgetNode n = scenes::widget(7, 27, {});
    // The zero height is what makes the glyph frameless and leads drawIcon to ask for the glyph
    // size metric.
    n.layoutFrame = {4, 4, 40, 0};
    n.label = "Q";
    n.labelLength = 1;
    n.sizeClass = cls;
    PaintContext owned = kDefaultPaintContext;
    owned.secondIconTextSize = 11;
    // Copied before the hook is set, so the two contexts differ in nothing but the owner.
    const PaintContext plain = owned;
    owned.controlQueryHook = paint::paintHookSlot(countingOwner);
    testing::TestList a, b;
    ASSERT_EQ(drawIcon(a.buffer, testing::itemFor(n), plain), PlatformError::Success);
    // Drops the bit left by the size class before, so each class must ask for itself.
    gMetricsAsked = 0;
    ASSERT_EQ(drawIcon(b.buffer, testing::itemFor(n), owned), PlatformError::Success);
    EXPECT_NE(gMetricsAsked & (1ULL << paint::control_metric::kGlyphSize), 0u);
    ASSERT_EQ(a.count(), 1u);
    ASSERT_EQ(b.count(), 1u);
    EXPECT_TRUE(paint::commandsEqual(a[0], b[0]));
    // Size class 0 takes the 11 set above, while classes 1 and 2 draw 10 and 12 and are not moved
    // by it.
    EXPECT_FLOAT_EQ(a[0].text.source.size, cls == 0 ? 11 : cls == 1 ? 10 : 12);
  }
}

// --- An owner whose answer to one widget metric is its own ------------------------------------

std::uint8_t gMetric = 0xFF;
// Used only when a request's code equals gMetric. Tests set both before painting and put gMetric
// back to 0xFF afterwards, so that a later test does not inherit the answer.
float gMetricValue = 0;

// Lets the built-in rules write a complete answer and then replaces just the value, so the rest of
// the record stays valid and the widget has no cause to reject it.
std::size_t metricOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const std::size_t n = builtinControlQueryProgram(question, length, answer, capacity);
  if (isWidgetMetric(question, length) &&
      static_cast<const std::uint8_t*>(question)[layout::widget_metric::kCodeAt] == gMetric)
    putF(static_cast<std::uint8_t*>(answer) + layout::widget_metric::kValueAt, gMetricValue);
  return n;
}

// Looks at the low four bits of the kind alone, unlike isKind below, which compares the whole
// value.
bool isText(const RenderCommand& c) {
  return static_cast<RenderCommandKind>(c.kind & 15) == RenderCommandKind::DrawText;
}

// The font size every text command has in common; -1 when they differ, 0 without text.
double commonTextSize(const CanvasRenderState& r) {
  double size = 0;
  for (std::uint64_t i = 0; i < r.commandCount; ++i) {
    if (!isText(r.commands[i])) continue;
    const double s = r.commands[i].text.source.size;
    // Zero doubles as "no text seen yet", so the first text sets the size and later ones must
    // equal it exactly.
    if (size != 0 && s != size) return -1;
    size = s;
  }
  return size;
}

// The wrap width of the one text command.
double commandWrapWidth(const CanvasRenderState& r) {
  // The loop keeps the last width and counts the texts; with none or several of them no single
  // width can be named, and the result is -1.
  double width = -1;
  std::uint64_t texts = 0;
  for (std::uint64_t i = 0; i < r.commandCount; ++i)
    if (isText(r.commands[i])) width = r.commands[i].text.source.layout.maxWidth, ++texts;
  return texts == 1 ? width : -1;
}

// The number of baselines the text commands sit on: the rows a paragraph was laid out in.
double textRows(const CanvasRenderState& r) {
  // Runs that share a baseline count once: origins at 20, 20 and 36 make two rows. The comparison
  // is exact, so runs of one row must carry the very same value.
  std::vector<float> ys;
  for (std::uint64_t i = 0; i < r.commandCount; ++i)
    if (isText(r.commands[i]) && std::find(ys.begin(), ys.end(), r.commands[i].text.source.originY) == ys.end())
      ys.push_back(r.commands[i].text.source.originY);
  return static_cast<double>(ys.size());
}

TEST(ControlQueryOwner, AWidgetMetricAnswerIsWhatTheWidgetsDraw) {
  namespace cm = paint::control_metric;
  struct Case {
    const char* what;
    std::function<scenes::Scene()> scene;
    std::uint8_t code;
    float answer;
    std::function<double(const CanvasRenderState&)> drawn;
    double want;  // 0: more than without the owner
  };
  // The sizes and widths are exact in a float, so they can be compared for equality after the trip
  // through the answer. The wrap width of spans is not seen in a command, so those cases count
  // rows instead: 90 is far less than the 300 wide frame of the monospace spans, and the paragraph
  // must break into more rows.
  const Case cases[] = {
      {"plain text font size", plainText, cm::kBodyFont, 17.5f, commonTextSize, 17.5},
      {"plain text wrap width", plainText, cm::kWrapWidth, 77, commandWrapWidth, 77},
      {"span text font size", monospaceSpans, cm::kBodyFont, 17.5f, commonTextSize, 17.5},
      {"span text wrap width", monospaceSpans, cm::kWrapWidth, 90, textRows, 0},
      {"styled text font size", scenes::styledText, cm::kBodyFont, 17.5f, commonTextSize, 17.5},
      {"styled text wrap width", scenes::styledText, cm::kWrapWidth, 90, textRows, 0},
      {"code view font size", scenes::codeView, cm::kBodyFont, 17.5f, commonTextSize, 17.5},
      {"glyph preferred size", glyphIcon, cm::kGlyphPreferredSize, 13, commonTextSize, 13},
      {"glyph minimum size", glyphIcon, cm::kGlyphMinimumSize, 14.25f, commonTextSize, 14.25},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const scenes::Scene scene = t.scene();
    // Set before either painting, but the plain one has no hook and so never sees the replaced
    // answer.
    gMetric = t.code;
    gMetricValue = t.answer;
    Painted plain(scene, kDefaultPaintContext, nullptr);
    Painted owned(scene, kDefaultPaintContext, metricOwner);
    const double without = t.drawn(plain.render()), with = t.drawn(owned.render());
    if (t.want == 0) {
      EXPECT_GT(with, without);
    } else {
      // If the built-in rule already gave the wanted value, the check after this one would pass
      // even with the owner's answer ignored.
      EXPECT_NE(without, t.want) << "the built-in rule draws something else";
      EXPECT_EQ(with, t.want);
    }
  }
  gMetric = 0xFF;
}

TEST(ControlQueryOwner, AFramelessGlyphTakesTheOwnersSize) {
  WidgetNode n = scenes::widget(7, 27, {});
  n.layoutFrame = {4, 4, 40, 0};
  n.label = "Q";
  n.labelLength = 1;
  PaintContext owned = kDefaultPaintContext;
  owned.controlQueryHook = paint::paintHookSlot(metricOwner);
  gMetric = paint::control_metric::kGlyphSize;
  // The value 9.5 is none of the sizes 10, 11 and 12 drawn in the test of the size classes, so it
  // can be told from them.
  gMetricValue = 9.5f;
  testing::TestList list;
  ASSERT_EQ(drawIcon(list.buffer, testing::itemFor(n), owned), PlatformError::Success);
  ASSERT_EQ(list.count(), 1u);
  EXPECT_FLOAT_EQ(list[0].text.source.size, 9.5f);
  gMetric = 0xFF;
}

// --- An owner whose answer to one content sub-kind is its own ---------------------------------

constexpr RenderRect kRect{1, 2, 3, 4};
// Like the rectangle, radii and stroke beside it, a value that the built-in rules must not produce
// in the scenes used; the test counts matches without the owner to prove it.
constexpr RenderPoint kPoint{7, 9};
constexpr RenderRect kRadii{5, 6, 7, 8};
constexpr float kStroke = 0.25f;

// The content sub-kind whose answer answeringOwner replaces; 0xFF while no test uses it.
std::uint8_t gSubKind = 0xFF;

// Writes four floats in a row, 16 bytes. It serves for radii as well, where the fields stand for
// the top left, top right, bottom right and bottom left corners in that order.
void putRect(std::uint8_t* at, RenderRect r) {
  putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
}

// The built-in rules fill in the whole answer first, and then one field is overwritten: the
// rectangle at 8, the radii at 40, the point at 56 or the stroke at 64. The word at 4, which says
// what is present, is left as it was, since the built-in answer already claims that field.
std::size_t answeringOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const std::size_t n = builtinControlQueryProgram(question, length, answer, capacity);
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  // The length is checked first, so the sub-kind is read only from a request of the content size;
  // widget metrics and other queries pass through unchanged.
  if (length != cw::kRequestSize || q[cw::kSubKindAt] != gSubKind) return n;
  switch (gSubKind) {
    // A snapped and an outset rectangle come back in the same field.
    case cw::kSnapRect:
    case cw::kOutsetRect: putRect(a + 8, kRect); break;
    case cw::kSnapPoint: putF(a + 56, kPoint.x), putF(a + 60, kPoint.y); break;
    case cw::kOutsetRadii: putRect(a + 40, kRadii); break;
    case cw::kSnapStroke: putF(a + 64, kStroke); break;
    default: break;
  }
  return n;
}

// Exact comparison is right here, because the values are expected to be copied from the answer and
// not computed again.
bool sameRect(RenderRect a, RenderRect b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
bool hasRect(const RenderCommand& c) {
  const auto k = static_cast<RenderCommandKind>(c.kind);
  return k == RenderCommandKind::FillRect || k == RenderCommandKind::FillRoundedRect;
}
// Takes a kind other than FillRect for a rounded one, so call it only on a command that hasRect or
// a check for FillRect has accepted.
RenderRect rectOf(const RenderCommand& c) {
  return static_cast<RenderCommandKind>(c.kind) == RenderCommandKind::FillRect ? c.fillRect.rect
                                                                               : c.fillRoundedRect.rect;
}
bool isKind(const RenderCommand& c, RenderCommandKind k) { return static_cast<RenderCommandKind>(c.kind) == k; }

// One case of the test below. The carries check reads fields that belong to one command kind, so
// it may run only on a command that reached has accepted.
struct Answered {
  const char* what;
  std::function<scenes::Scene()> scene;
  std::uint8_t subKind;
  // The commands the answer reaches, and whether one of them carries it.
  std::function<bool(const RenderCommand&)> reached;
  std::function<bool(const RenderCommand&)> carries;
};

TEST(ControlQueryOwner, TheOwnersAnswersAreWhatTheWidgetsDraw) {
  const auto filled = [](const RenderCommand& c) { return isKind(c, RenderCommandKind::FillRect); };
  // Filled rectangles but the scene root's background, which its container recipe draws.
  const auto rects = [](const RenderCommand& c) {
    // The owner's rectangle starts at 1, 2, so this test for the origin cannot drop a command that
    // carries the answer.
    return hasRect(c) && !(rectOf(c).x == 0 && rectOf(c).y == 0);
  };
  const auto text = [](const RenderCommand& c) { return isKind(c, RenderCommandKind::DrawText); };
  // The terminals' borders (the framed terminal's cursor box is no border).
  const auto stroke = [](const RenderCommand& c) {
    // For the plain terminal's widget 90 the id is 90 * 16 + 2 = 1442; the other id picks the
    // border in the framed terminal's scene.
    const std::uint64_t id = c.strokeRect.elementId;
    return isKind(c, RenderCommandKind::StrokeRect) && (id == ((30u << 24) | 0x620000u) || id == 90 * 16 + 2);
  };
  const auto atRect = [](const RenderCommand& c) { return sameRect(rectOf(c), kRect); };
  const auto atPoint = [](const RenderCommand& c) {
    return c.text.source.originX == kPoint.x && c.text.source.originY == kPoint.y;
  };
  const auto strokeAtRect = [](const RenderCommand& c) { return sameRect(c.strokeRect.rect, kRect); };
  const auto strokeRadii = [](const RenderCommand& c) {
    const CornerRadii& r = c.strokeRect.radii;
    // The corners are listed in the order putRect wrote them, so 5, 6, 7 and 8 must come back at
    // the top left, top right, bottom right and bottom left.
    return sameRect({r.topLeft, r.topRight, r.bottomRight, r.bottomLeft}, kRadii);
  };
  const auto strokeWidth = [](const RenderCommand& c) { return c.strokeRect.strokeWidth == kStroke; };
  // The chart's grid, baseline and bars; the code view's diff bands; the styled text's
  // backgrounds, bars and selection: every snapped rectangle is the owner's.
  const Answered cases[] = {
      {"chart rectangles", scenes::chart, cw::kSnapRect, rects, atRect},
      {"chart labels", scenes::chart, cw::kSnapPoint, text, atPoint},
      {"diff bands", scenes::codeView, cw::kSnapRect, filled, atRect},
      {"code view texts and gutter", scenes::codeView, cw::kSnapPoint, text, atPoint},
      {"styled text fills", scenes::styledText, cw::kSnapRect, rects, atRect},
      {"styled text runs", scenes::styledText, cw::kSnapPoint, text, atPoint},
      {"icon glyph", glyphIcon, cw::kSnapPoint, text, atPoint},
      {"terminal border outset", scenes::terminal, cw::kOutsetRect, stroke, strokeAtRect},
      {"terminal border radii", scenes::terminal, cw::kOutsetRadii, stroke, strokeRadii},
      {"terminal border stroke", scenes::terminal, cw::kSnapStroke, stroke, strokeWidth},
      {"plain terminal border radii", plainTerminal, cw::kOutsetRadii, stroke, strokeRadii},
  };
  for (const Answered& t : cases) {
    SCOPED_TRACE(t.what);
    const scenes::Scene scene = t.scene();
    gSubKind = t.subKind;
    Painted plain(scene, kDefaultPaintContext, nullptr);
    Painted owned(scene, kDefaultPaintContext, answeringOwner);
    const CanvasRenderState &a = plain.render(), &b = owned.render();
    // The first two count in the owner's painting, the last one in the plain painting.
    std::uint64_t reached = 0, carried = 0, carriedWithout = 0;
    for (std::uint64_t i = 0; i < b.commandCount; ++i) {
      if (!t.reached(b.commands[i])) continue;
      ++reached;
      carried += t.carries(b.commands[i]) ? 1 : 0;
    }
    for (std::uint64_t i = 0; i < a.commandCount; ++i)
      carriedWithout += t.reached(a.commands[i]) && t.carries(a.commands[i]) ? 1 : 0;
    // With nothing reached, the equality below would hold as zero equals zero.
    EXPECT_GT(reached, 0u);
    EXPECT_EQ(carried, reached) << "every command the service reaches takes the owner's answer";
    EXPECT_EQ(carriedWithout, 0u) << "the built-in rule draws something else";
  }
  // Back to the idle value, so that no later painting with this owner takes over the last case's
  // answer.
  gSubKind = 0xFF;
}

// --- Broken answers ---------------------------------------------------------------------------

std::uint8_t gBroken = 0xFF;

// Answers the built-in rules but claims a rectangle the broken sub-kind's answer does not have.
std::size_t brokenOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const std::size_t n = builtinControlQueryProgram(question, length, answer, capacity);
  const auto* q = static_cast<const std::uint8_t*>(question);
  // Flips bit 1 of the word at offset 4 instead of setting it, so the word is wrong whichever way
  // the bit stood: 1 becomes 3, and 2 would become 0. The answer's size and values stay as the
  // built-in rules gave them, so presence is the one thing to reject.
  if (length == cw::kRequestSize && q[cw::kSubKindAt] == gBroken)
    put32(static_cast<std::uint8_t*>(answer) + 4, get32(static_cast<std::uint8_t*>(answer) + 4) ^ 2u);
  return n;
}

TEST(ControlQueryOwnerDeathTest, ABrokenAnswerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    std::function<scenes::Scene()> scene;
    std::uint8_t subKind;
  } cases[] = {
      {"chart", scenes::chart, cw::kSnapRect},
      {"code view", scenes::codeView, cw::kSnapPoint},
      {"styled text", scenes::styledText, cw::kSnapRect},
      {"icon glyph", glyphIcon, cw::kSnapPoint},
      {"terminal outset", scenes::terminal, cw::kOutsetRect},
      {"terminal radii", scenes::terminal, cw::kOutsetRadii},
      {"terminal stroke", scenes::terminal, cw::kSnapStroke},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    // Built outside the death statement, so that a failure in making the scene is not taken for
    // the expected end of the process.
    const scenes::Scene scene = t.scene();
    EXPECT_DEATH(
        {
          gBroken = t.subKind;
          Painted p(scene, kDefaultPaintContext, brokenOwner);
        },
        "^invalid compiled control content presence\n");
  }
}

// Answers the built-in rules but gives the broken metric an unknown presence.
std::size_t brokenMetricOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  // Shares gBroken with brokenOwner, but here it holds a metric code and not a sub-kind. The
  // numbers may overlap without harm, as each owner first checks that the request is of its own
  // sort.
  const std::size_t n = builtinControlQueryProgram(question, length, answer, capacity);
  if (isWidgetMetric(question, length) &&
      static_cast<const std::uint8_t*>(question)[layout::widget_metric::kCodeAt] == gBroken)
    put32(static_cast<std::uint8_t*>(answer) + layout::widget_metric::kPresenceAt, 6);
  return n;
}

// The scenes cover the metrics asked while a framed widget is painted. gBroken is set inside the
// death statement, so the change is made in the child process and the parent's value needs no
// reset.
TEST(ControlQueryOwnerDeathTest, ABrokenWidgetMetricEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  namespace cm = paint::control_metric;
  const struct {
    const char* what;
    std::function<scenes::Scene()> scene;
    std::uint8_t code;
  } cases[] = {
      {"plain text font size", plainText, cm::kBodyFont},
      {"plain text wrap width", plainText, cm::kWrapWidth},
      {"span text wrap width", monospaceSpans, cm::kWrapWidth},
      {"styled text font size", scenes::styledText, cm::kBodyFont},
      {"glyph minimum size", glyphIcon, cm::kGlyphMinimumSize},
      {"glyph preferred size", glyphIcon, cm::kGlyphPreferredSize},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    const scenes::Scene scene = t.scene();
    EXPECT_DEATH(
        {
          gBroken = t.code;
          Painted p(scene, kDefaultPaintContext, brokenMetricOwner);
        },
        "^invalid compiled widget metric presence\n");
  }
  // The glyph size metric needs an icon without a frame height, which none of the cases above has,
  // so this one is drawn straight by its recipe.
  WidgetNode frameless = scenes::widget(7, 27, {});
  frameless.layoutFrame = {4, 4, 40, 0};
  frameless.label = "Q";
  frameless.labelLength = 1;
  PaintContext owned = kDefaultPaintContext;
  // Setting the hook asks nothing yet; the broken answer first comes when drawIcon runs in the
  // child process.
  owned.controlQueryHook = paint::paintHookSlot(brokenMetricOwner);
  EXPECT_DEATH(
      {
        gBroken = cm::kGlyphSize;
        testing::TestList list;
        (void)drawIcon(list.buffer, testing::itemFor(frameless), owned);
      },
      "^invalid compiled widget metric presence\n");
}

}  // namespace
}  // namespace ui::widgets
