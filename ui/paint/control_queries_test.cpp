/*
 * Tests the control queries from both sides: the bytes an owner receives and what paint does with
 * the bytes it gives back. Owners here are plain functions put in a context's control query hook.
 * One replays a prepared buffer and keeps the last request, so a test fills the shared answer
 * first, asks, then reads the request. Others wrap the built-in-rule program, either unchanged, to
 * show that painting through an owner matches painting without one, or with altered fields, to
 * show that the answer is what gets drawn. Death tests cover broken answers and missing owners.
 */
#include "ui/paint/control_queries.h"

#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/paint/appearance.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/button_recipes.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_control_query_program.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "tests/support/ui_paint/painted_gallery.h"
#include "tests/support/ui_paint/recipe_test_list.h"
#include "ui/paint/paint_walk.h"
#include "ui/paint/scroll_bars.h"
#include "ui/paint/text_support.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace gw = control_geometry_wire;
namespace cw = control_content_wire;

// --- An owner that replays a prepared answer --------------------------------------------------

std::vector<std::uint8_t> gLast;
// The next answer to replay, shared by the tests and not reset between them, so each test clears
// or prepares it before asking. Its 128 bytes exceed both answer sizes, 96 for geometry and 80 for
// content.
std::uint8_t gAnswer[128];
// The length the replaying owner reports, kept apart from the buffer so that a test can claim a
// wrong length, such as 95, without touching the bytes.
std::size_t gAnswerSize;

// Keeps a copy of the request for later inspection and plays back the prepared answer. The copy is
// cut to the caller's capacity, but the returned length is not, so a wrong size still reaches the
// check on the asking side.
std::size_t replaying(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  gLast.assign(q, q + length);
  const std::size_t n = std::min(gAnswerSize, capacity);
  std::memcpy(answer, gAnswer, n);
  return gAnswerSize;
}

PaintContext withOwner() {
  PaintContext c = kDefaultPaintContext;
  c.controlQueryHook = paintHookSlot(replaying);
  return c;
}

// A valid geometry answer with shape 2 and metric B.
void prepareGeometry() {
  // Absent shapes and metrics must be zero in a valid answer, so the buffer is cleared before the
  // present fields are written.
  std::memset(gAnswer, 0, sizeof gAnswer);
  put32(gAnswer, 1);
  // Presence 2 is bit 1, shape 2. Shapes are 16 bytes each from offset 8, so its rectangle starts
  // at 8 + 16 = 24. Metric B has its presence word at 72 and its first value at 76.
  put32(gAnswer + 4, 2);
  putF(gAnswer + 24, 5), putF(gAnswer + 28, 6), putF(gAnswer + 32, 7), putF(gAnswer + 36, 8);
  put32(gAnswer + 72, 1), putF(gAnswer + 76, 9.5f);
  gAnswerSize = gw::kAnswerSize;
}

// Gives each request field a distinct value and reads it back at a literal offset rather than
// through the wire constants, so a changed constant fails here instead of moving both sides
// together.
TEST(ControlQueries, TheGeometryRequestAndAnswerKeepTheirOffsets) {
  PaintContext c = withOwner();
  c.snapGeometry = 1;
  c.density = 2;
  c.scale = 1.5f;
  c.thumbWidth = 14, c.thumbHeight = 16;
  WidgetNode w{};
  w.kind = 47;
  w.value = 0.25f;
  w.padding = {1, 2, 3, 4};
  w.sizeClass = 1;
  PaintItem item = makePaintItem(w, {10, 20, 30, 40}, false, false, false, 0);
  ControlGeometryQuestion q = controlGeometryQuestion(item, gw::kScrollBarParts);
  // The snapping bit is left out on purpose: the request must still carry it, because the context
  // has geometry snapping on.
  q.flags = gw::kFlagHorizontal | gw::kFlagObservation;
  for (int i = 0; i < gw::kInputCount; ++i) q.inputs[i] = static_cast<float>(i) + 0.5f;
  prepareGeometry();
  const ControlGeometryAnswer a = queryControlGeometry(q, c);
  ASSERT_EQ(gLast.size(), 160u);
  const std::uint8_t* r = gLast.data();
  EXPECT_EQ(r[0] | r[1] << 8, 285);
  EXPECT_EQ(r[2], 4);
  EXPECT_EQ(r[3], numericBehaviour().signedZeros);
  // Bit 0 comes from the context, bits 2 and 4 from the question: 1 + 4 + 16 = 21.
  EXPECT_EQ(get32(r + 4), 1u | 4u | 16u);
  EXPECT_EQ(r[8], 2);
  EXPECT_EQ(r[9], 1);
  EXPECT_EQ(r[10], numericBehaviour().nan);
  EXPECT_EQ(r[11], 47);
  EXPECT_EQ(getF(r + 12), 10.0f);
  // The frame's fourth float, its height, at 12 + 3 x 4 = 24. In the same way the left padding
  // sits at 44 + 12 = 56 and input 7 at 60 + 7 x 4 = 88.
  EXPECT_EQ(getF(r + 24), 40.0f);
  EXPECT_EQ(getF(r + 28), 1.5f);
  EXPECT_EQ(getF(r + 32), 14.0f);
  EXPECT_EQ(getF(r + 36), 16.0f);
  EXPECT_EQ(getF(r + 40), 0.25f);
  EXPECT_EQ(getF(r + 44), 1.0f);
  EXPECT_EQ(getF(r + 56), 4.0f);
  EXPECT_EQ(getF(r + 60), 0.5f);
  EXPECT_EQ(getF(r + 88), 7.5f);
  // The inputs end at byte 92; the rest of the 160-byte request has to be zero.
  for (std::size_t i = 92; i < 160; ++i) EXPECT_EQ(r[i], 0) << i;
  EXPECT_EQ(a.presence, 2u);
  EXPECT_EQ(a.shapes[1].x, 5.0f);
  EXPECT_EQ(a.shapes[1].height, 8.0f);
  EXPECT_EQ(a.shapes[0].width, 0.0f);
  EXPECT_FALSE(a.metrics[0].present);
  EXPECT_TRUE(a.metrics[1].present);
  EXPECT_EQ(a.metrics[1].values[0], 9.5f);
  // Without geometry snapping the flag bit stays clear whatever the question says.
  c.snapGeometry = 0;
  // The question now claims snapping while the context has it off. The expected flags are 4 + 16,
  // so the question's own bit 0 is dropped rather than merged.
  q.flags |= gw::kFlagSnap;
  (void)queryControlGeometry(q, c);
  EXPECT_EQ(get32(gLast.data() + 4), 4u | 16u);
}

// Does for the 128-byte content request what the previous test does for geometry, then reads back
// each form of answer: rectangles, scalars and the pair.
TEST(ControlQueries, TheContentRequestKeepsItsOffsets) {
  PaintContext c = withOwner();
  c.snapText = 1;
  c.density = 0;
  c.scale = 3;
  c.defaultBorderWidth = 1.5f;
  c.focusRingOffset = 2.5f;
  ControlContentQuestion q{};
  q.subKind = cw::kIndicatorLayout;
  // Bit 0 is set here against the context, which turns on text snapping alone. The request must
  // therefore carry bit 1 and lose bit 0, giving 2 + 8 + 16.
  q.flags = cw::kFlagLabel | cw::kFlagTrailing | cw::kFlagSnapGeometry;
  q.rects[0] = {1, 2, 3, 4};
  q.rects[2] = {9, 10, 11, 12};
  for (int i = 0; i < cw::kInputCount; ++i) q.inputs[i] = static_cast<float>(i) + 0.25f;
  q.sizeClass = 2;
  q.kind = 52;
  std::memset(gAnswer, 0, sizeof gAnswer);
  put32(gAnswer, 1);
  // Presence 3 announces rectangles 1 and 2. They start at 8 and 24, so the value written at 24 +
  // 12 is the second one's height.
  put32(gAnswer + 4, 3);
  putF(gAnswer + 8, 21), putF(gAnswer + 24 + 12, 22);
  gAnswerSize = cw::kAnswerSize;
  const ControlContentResult a = queryControlContent(q, c);
  ASSERT_EQ(gLast.size(), 128u);
  const std::uint8_t* r = gLast.data();
  EXPECT_EQ(r[0] | r[1] << 8, 286);
  EXPECT_EQ(r[2], 11);
  EXPECT_EQ(r[3], numericBehaviour().signedZeros);
  EXPECT_EQ(get32(r + 4), 2u | 8u | 16u) << "snapping bits come from the paint settings";
  EXPECT_EQ(r[8], 0);
  EXPECT_EQ(r[9], numericBehaviour().nan);
  EXPECT_EQ(r[10], 2);
  EXPECT_EQ(r[11], 0);
  EXPECT_EQ(getF(r + 12), 1.0f);
  EXPECT_EQ(getF(r + 24), 4.0f);
  // The second rectangle was left unset and travels as zeros at 28, which keeps the third at its
  // fixed place, 12 + 2 x 16 = 44.
  EXPECT_EQ(getF(r + 28), 0.0f);
  EXPECT_EQ(getF(r + 44), 9.0f);
  EXPECT_EQ(getF(r + 60), 0.25f);
  EXPECT_EQ(getF(r + 88), 7.25f);
  EXPECT_EQ(r[92] | r[93] << 8, 52);
  // The bytes between the kind code and the scale carry nothing and must stay zero.
  for (std::size_t i = 94; i < 116; ++i) EXPECT_EQ(r[i], 0) << i;
  EXPECT_EQ(getF(r + 116), 3.0f);
  EXPECT_EQ(getF(r + 120), 1.5f);
  EXPECT_EQ(getF(r + 124), 2.5f);
  EXPECT_EQ(a.rects[0].x, 21.0f);
  EXPECT_EQ(a.rects[1].height, 22.0f);
  // The pair and the scalars come back as numbers.
  std::memset(gAnswer, 0, sizeof gAnswer);
  // Presence 48 is bits 4 and 5, the two scalars, which is the form a text box answer takes: a
  // line width and a line height.
  put32(gAnswer, 1), put32(gAnswer + 4, 48), putF(gAnswer + 64, 84), putF(gAnswer + 68, 20);
  q = {};
  q.subKind = cw::kTextBox;
  const ControlContentResult box = queryControlContent(q, c);
  EXPECT_EQ(box.scalars[0], 84.0f);
  EXPECT_EQ(box.scalars[1], 20.0f);
  // Presence 8 is the pair alone. The scalars of the previous answer are still in the buffer and
  // have to be zeroed, since a nonzero field that is not announced breaks the answer.
  put32(gAnswer + 4, 8), putF(gAnswer + 56, 3.5f), putF(gAnswer + 60, -1), put32(gAnswer + 64, 0), put32(gAnswer + 68, 0);
  q.subKind = cw::kSnapPoint;
  const ControlContentResult point = queryControlContent(q, c);
  EXPECT_EQ(point.pair[0], 3.5f);
  EXPECT_EQ(point.pair[1], -1.0f);
  // The icon button's glyph origin: sub-kind 6, the frame as rectangle 1, the size and the
  // measured advance as inputs 0 and 1; the answer's pair is the origin.
  static_assert(cw::kGlyphOrigin == 6);
  // A measurer is set because the glyph origin question carries the text's measured advance as an
  // input; for this text it comes to 20.
  recipe_testing::FixedAdvanceMeasurer m;
  c.textMeasurer = &m.measurer;
  const RenderPoint origin = iconButtonGlyphOrigin({2, 3, 40, 30}, "+-", 16, c);
  ASSERT_EQ(gLast.size(), 128u);
  EXPECT_EQ(gLast[2], 6);
  EXPECT_EQ(getF(gLast.data() + 12), 2.0f);
  EXPECT_EQ(getF(gLast.data() + 16), 3.0f);
  EXPECT_EQ(getF(gLast.data() + 20), 40.0f);
  EXPECT_EQ(getF(gLast.data() + 24), 30.0f);
  EXPECT_EQ(getF(gLast.data() + 60), 16.0f);
  EXPECT_EQ(getF(gLast.data() + 64), 20.0f);
  // A glyph origin uses two of the eight inputs, so inputs 2 to 7, bytes 68 to 91, must be zero.
  for (std::size_t i = 68; i < 92; ++i) EXPECT_EQ(gLast[i], 0) << i;
  EXPECT_EQ(origin.x, 3.5f);
  EXPECT_EQ(origin.y, -1.0f);
}

// --- Broken answers end the process -------------------------------------------------------------

struct Fault {
  // A regular expression matched against the error output. The leading ^ and the closing line
  // break pin where the fixed text starts and ends its line, so a longer message with the same
  // words does not match.
  const char* text;
  bool geometry;
  // May be null for the missing-owner cases, where no answer is consulted. It runs inside the
  // death statement, so the change it makes to the shared answer stays in the child process.
  std::function<void()> breakAnswer;  // applied to a valid answer
  std::function<void()> ask;
};

// An empty item is enough, because the replaying owner ignores the question; what differs between
// the geometry cases is the prepared answer.
void askGeometry() { (void)queryControlGeometry(controlGeometryQuestion(PaintItem{}, gw::kSliderThumb), withOwner()); }
void askStroke() {
  ControlContentQuestion q{};
  q.subKind = cw::kSnapStroke;
  (void)queryControlContent(q, withOwner());
}
// A valid stroke answer: presence 21 is 1 + 4 + 16, that is rectangle 1, rectangle 3 for the radii
// and scalar 1 for the width. Rectangle 2, bytes 24 to 39, is absent and so must be zero.
void prepareStroke() {
  std::memset(gAnswer, 0, sizeof gAnswer);
  put32(gAnswer, 1), put32(gAnswer + 4, 21);
  gAnswerSize = cw::kAnswerSize;
}

TEST(ControlQueriesDeathTest, BrokenAnswersAndMissingOwnersEndTheProcess) {
  // In this style the child process runs the test again from its start up to the death statement,
  // instead of carrying on from a fork of the running test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each row breaks one rule of an otherwise valid answer. For geometry: length, version, presence
  // above 31, both reserved words, then nonzero bytes in absent shapes 1 (its height, at 20) and 3
  // (from 40), a metric presence other than 0 or 1, and a value in absent metric A. For content: a
  // presence that does not fit the sub-kind, a set flag word, and byte 30, which lies in the
  // absent rectangle 2.
  const Fault faults[] = {
      {"^invalid compiled control geometry result\n", true, [] { gAnswerSize = 95; }, askGeometry},
      {"^invalid compiled control geometry result\n", true, [] { put32(gAnswer, 2); }, askGeometry},
      {"^invalid compiled control geometry result\n", true, [] { put32(gAnswer + 4, 32); }, askGeometry},
      {"^invalid compiled control geometry result\n", true, [] { put32(gAnswer + 88, 1); }, askGeometry},
      {"^invalid compiled control geometry result\n", true, [] { gAnswer[95] = 1; }, askGeometry},
      {"^invalid compiled absent control shape\n", true, [] { putF(gAnswer + 8 + 12, 1); }, askGeometry},
      {"^invalid compiled absent control shape\n", true, [] { gAnswer[40] = 1; }, askGeometry},
      {"^invalid compiled control metric presence\n", true, [] { put32(gAnswer + 56, 2); }, askGeometry},
      {"^invalid compiled absent control metric\n", true, [] { putF(gAnswer + 56 + 12, 1); }, askGeometry},
      {"^missing control geometry owner\n", true, nullptr,
       [] { (void)queryControlGeometry(PaintItem{}, kDefaultPaintContext, gw::kCornerRadii); }},
      {"^invalid compiled control content presence\n", false, [] { put32(gAnswer + 4, 1); }, askStroke},
      {"^invalid compiled control content result\n", false, [] { put32(gAnswer + 72, 1); }, askStroke},
      {"^invalid compiled absent control content\n", false, [] { gAnswer[30] = 1; }, askStroke},
      {"^missing control content owner\n", false, nullptr,
       [] {
         ControlContentQuestion q{};
         (void)queryControlContent(q, kDefaultPaintContext);
       }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.text);
    // The answer is prepared, broken and asked for within the statement, in that order: preparing
    // last would undo the break.
    EXPECT_DEATH(
        {
          if (f.geometry)
            prepareGeometry();
          else
            prepareStroke();
          if (f.breakAnswer) f.breakAnswer();
          f.ask();
        },
        f.text);
  }
}

TEST(ControlQueries, ValidAnswersPass) {
  prepareGeometry();
  EXPECT_TRUE(validateControlGeometry({gAnswer, gw::kAnswerSize}).empty());
  // Shapes 1 and 3 are now announced while their bytes are zero, which passes: zeros are demanded
  // of absent shapes but allowed in present ones.
  put32(gAnswer + 4, 31);  // bits 3 and 4 are the owner's
  EXPECT_TRUE(validateControlGeometry({gAnswer, gw::kAnswerSize}).empty());
  prepareStroke();
  // Returning at all is the check here, since a rejected answer would end the process.
  askStroke();
  EXPECT_EQ(gLast[2], cw::kSnapStroke);
}

// Runs without an owner, so it exercises the built-in snapping. Geometry and text snapping are
// separate settings, and the scale sets the size of the pixel grid.
TEST(ControlQueries, ThePaintContextDecidesSnapping) {
  PaintContext c = kDefaultPaintContext;
  const RenderRect unsnapped = snapRectToDevicePixels({0.3f, 0, 10.2f, 5}, c);
  EXPECT_FLOAT_EQ(unsnapped.x, 0.3f);
  c.snapGeometry = 1;
  c.scale = 2;
  const RenderRect r = snapRectToDevicePixels({0.3f, 0, 10.2f, 5}, c);
  // At scale 2 the grid step is 0.5: 0.3 x 2 = 0.6 goes to 1, and 1 / 2 = 0.5.
  EXPECT_FLOAT_EQ(r.x, 0.5f);
  EXPECT_FLOAT_EQ(r.width, 10);
  EXPECT_FLOAT_EQ(r.height, 5);
  c.scale = 1;
  StrokeRectCommand s{};
  s.rect = {0, 0, 10, 10};
  s.strokeWidth = 1;
  s.radii = {4, 4, 4, 4};
  s = snapStrokeRectToDevicePixels(s, c);
  // A stroke 1 wide moves inward by half its width so that it covers whole pixels: the origin goes
  // to 0.5, each side from 10 to 9, and the radii from 4 to 3.5 to stay concentric.
  EXPECT_FLOAT_EQ(s.rect.x, 0.5f);
  EXPECT_FLOAT_EQ(s.rect.y, 0.5f);
  EXPECT_FLOAT_EQ(s.rect.width, 9);
  EXPECT_FLOAT_EQ(s.rect.height, 9);
  EXPECT_FLOAT_EQ(s.radii.topLeft, 3.5f);
  EXPECT_FLOAT_EQ(snapPointToDevicePixels({0.4f, 0.6f}, c).x, 0.4f) << "text snapping is a flag of its own";
  c.snapText = 1;
  EXPECT_FLOAT_EQ(snapPointToDevicePixels({0.4f, 0.6f}, c).y, 1);
}

TEST(ControlQueries, OutsetsAndTextBoxes) {
  PaintContext c = kDefaultPaintContext;
  const RenderRect o = outsetRectByThemeOutset({10, 10, 100, 30}, c);
  // The default ring offset is 2, taken on each side: x is 10 - 2 = 8 and the height 30 + 2 x 2 =
  // 34.
  EXPECT_FLOAT_EQ(o.x, 8);
  EXPECT_FLOAT_EQ(o.height, 34);
  c.focusRingOffset = -3;
  // A negative offset counts as 0, so the rectangle does not shrink.
  EXPECT_FLOAT_EQ(outsetRectByThemeOutset({10, 10, 100, 30}, c).x, 10);
  c.focusRingOffset = 3;
  EXPECT_FLOAT_EQ(queryControlContentExtent({1, 2, 3, 4}, c).bottomLeft, 7);
  // Alignment 5 and flag 3 are wider than their fields on purpose. Two bits of the alignment are
  // kept, 5 & 3 = 1, and one bit of the flag, 3 & 1 = 1.
  const TextBoxRecord b = textBoxMetrics({0, 0, 100, 30}, 16, 8, 5, 3, kDefaultPaintContext);
  EXPECT_FLOAT_EQ(b.maxLineWidth, 84);
  EXPECT_FLOAT_EQ(b.lineHeight, 20);
  EXPECT_EQ(b.alignment, 1);
  EXPECT_EQ(b.flag, 1);
  EXPECT_EQ(b.layoutMode, 0);
  EXPECT_EQ(b.textSource, kDefaultPaintContext.textSource);
  // 10 - 2 x 8 is -6, and the lower bound of 1 keeps the line width positive.
  EXPECT_FLOAT_EQ(textBoxMetrics({0, 0, 10, 30}, 16, 8, 0, 0, kDefaultPaintContext).maxLineWidth, 1);
  const TextLayoutOptions options = textBoxLayoutOptions(b, kDefaultPaintContext);
  EXPECT_FLOAT_EQ(options.maxWidth, 84);
  EXPECT_EQ(options.wrap, 0);
  EXPECT_EQ(options.align, 1);
}

TEST(ControlQueries, PaintItemFormsOfTheGeometry) {
  WidgetNode w{};
  w.value = 2;  // acts as 1
  w.sizeClass = 1;
  PaintContext c = kDefaultPaintContext;
  c.density = 2;
  const PaintItem p = makePaintItem(w, {0, 0, 200, 20}, false, false, false, 0);
  const RenderRect thumb = sliderThumbRect(p, c);
  // The base width of 12 is scaled by both the size class and the density: 12 x 1.125 x 0.875 =
  // 11.8125.
  EXPECT_FLOAT_EQ(thumb.width, 12 * 1.125f * 0.875f);
  // A value of 2 is held to 1, so the thumb's right edge meets the frame's and does not pass it.
  EXPECT_FLOAT_EQ(thumb.x + thumb.width, 200);
  const IndicatorLayout centred = layoutIndicatorAndLabel(p, 16, 8, 40, 4, false);
  // Without a label the indicator is centred, (200 - 16) / 2 = 92, and the label width of 40
  // passed in is ignored.
  EXPECT_FLOAT_EQ(centred.indicator.x, 92);
  EXPECT_FLOAT_EQ(centred.label.width, 0);
  w.trailingIndicator = 1;
  const PaintItem t = makePaintItem(w, {0, 0, 200, 20}, false, false, false, 0);
  const IndicatorLayout trailing = layoutIndicatorAndLabel(t, 16, 8, 40, 4, true);
  EXPECT_GT(trailing.indicator.x, trailing.label.x);
  EXPECT_FLOAT_EQ(densityFactor(0), 0.875f);
  // Codes outside the known range give a factor of 0, not 1, so a size scaled by one collapses to
  // nothing.
  EXPECT_FLOAT_EQ(densityFactor(3), 0);
  EXPECT_FLOAT_EQ(sizeFactor(2), 1.125f);
  EXPECT_FLOAT_EQ(sizeFactor(7), 0);
}

// --- The built-in-rule owner paints as without an owner ------------------------------------------

using testing_programs::builtinControlQueryProgram;

// The control gallery laid out and painted with the given paint settings, the control query
// owner set in them when one is given.
struct PaintedGallery : painted::PaintedGallery {
  // The callback holds the settings by reference, so they must outlive its last call.
  PaintedGallery(ExtensionHook owner, const PaintContext& settings)
      : painted::PaintedGallery(gallery::controls(), [owner, &settings](ViewRecord& view) {
          view.paintSettings = settings;
          // Set after the settings are copied in; the other way round, the copy would overwrite
          // the hook.
          view.paintSettings.controlQueryHook = owner != nullptr ? paintHookSlot(owner) : nullptr;
        }) {}
};

// Counts the owner's calls. It is reset just before the owned gallery is built, because the
// questions are asked during construction.
std::uint64_t gAsked = 0;
std::size_t countingProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  ++gAsked;
  return builtinControlQueryProgram(question, length, answer, capacity);
}

TEST(ControlQueries, ABuiltInRuleOwnerPaintsTheGalleryAsWithout) {
  PaintContext snapped = kDefaultPaintContext;
  snapped.snapGeometry = snapped.snapText = 1;
  snapped.scale = 1.5f;
  snapped.density = 2;
  for (const PaintContext& settings : {kDefaultPaintContext, snapped}) {
    SCOPED_TRACE(testing::Message() << "scale " << settings.scale);
    PaintedGallery plain(nullptr, settings);
    gAsked = 0;
    PaintedGallery owned(countingProgram, settings);
    // Guards against an empty comparison: if the hook were not reached, the two galleries would
    // match without proving anything.
    EXPECT_GT(gAsked, 100u) << "the owner is asked";
    const CanvasRenderState &a = plain.render(), &b = owned.render();
    ASSERT_GT(a.commandCount, 100u);
    ASSERT_NO_FATAL_FAILURE(painted::expectSameList(a, b));
  }
}

// A display list with room for eight commands. The buffer points into the struct's own array and
// side data, so those are declared before it, and a moved Bars would keep pointing at the old
// array.
struct Bars {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[8]{};
  DisplayListBuffer buffer{commands, 0, 8, side.get()};
};

TEST(ControlQueries, ABuiltInRuleOwnerPlacesScrollBarsAsWithout) {
  // Fields are offset, viewport, content and presence. In flat the content just fits its viewport;
  // in past the offset of 900 exceeds the largest scroll, 800 - 200 = 600. The cases below also
  // use a negative offset and an absent bar.
  const ScrollObservation none{}, scrolls{100, 200, 800, 1}, flat{0, 200, 200, 1}, past{900, 200, 800, 1};
  const struct {
    ScrollObservation vertical, horizontal;
  } cases[] = {{scrolls, none}, {scrolls, scrolls}, {flat, scrolls}, {past, {-5, 300, 900, 1}}, {none, none}};
  PaintContext snapped = kDefaultPaintContext;
  snapped.snapGeometry = 1;
  snapped.scale = 1.5f;
  snapped.density = 0;
  for (const PaintContext& settings : {kDefaultPaintContext, snapped})
    for (const auto& c : cases) {
      Bars plain, owned;
      PaintContext withProgram = settings;
      withProgram.controlQueryHook = paintHookSlot(builtinControlQueryProgram);
      ASSERT_EQ(drawScrollBars(plain.buffer, {10, 20, 300, 200}, c.vertical, c.horizontal, settings, 7),
                PlatformError::Success);
      ASSERT_EQ(drawScrollBars(owned.buffer, {10, 20, 300, 200}, c.vertical, c.horizontal, withProgram, 7),
                PlatformError::Success);
      ASSERT_EQ(plain.buffer.count, owned.buffer.count);
      for (std::uint64_t i = 0; i < plain.buffer.count; ++i)
        EXPECT_TRUE(commandsEqual(plain.commands[i], owned.commands[i])) << i;
    }
  // Both bars show: each stops short of the corner by the other's margin and thickness.
  Bars both;
  PaintContext withProgram = kDefaultPaintContext;
  withProgram.controlQueryHook = paintHookSlot(builtinControlQueryProgram);
  ASSERT_EQ(drawScrollBars(both.buffer, {0, 0, 300, 200}, scrolls, scrolls, withProgram, 7), PlatformError::Success);
  ASSERT_EQ(both.buffer.count, 4u);
  // The margin of 3 is taken at both ends, then the corner inset of 3 + 3: 200 - 6 - 6 = 188.
  EXPECT_FLOAT_EQ(both.commands[0].fillRoundedRect.rect.height, 200 - 2 * 3 - (3 + 3));
}

TEST(ControlQueries, ABuiltInRuleOwnerScrollsTextAsWithout) {
  const LayoutContext layout = defaultLayoutContext();
  PaintContext owned = kDefaultPaintContext;
  owned.controlQueryHook = paintHookSlot(builtinControlQueryProgram);
  const std::string_view longText = "a line far too long for the narrow field it sits in";
  const std::string_view lines = "one\ntwo\nthree\nfour\nfive\nsix\nseven";
  // The cases cover a scroll position within the text, far beyond its end and below zero, a second
  // scroll offset, both layout modes, and text short enough not to need scrolling.
  const struct {
    std::uint8_t kind;
    std::string_view text;
    float value, scrollX;
    std::uint8_t secondStyle, mode, sizeClass;
  } cases[] = {
      {35, longText, 30, 0, 0, 0, 0},  {35, longText, 1e6f, 0, 0, 0, 1}, {35, longText, -4, 0, 0, 0, 0},
      {35, longText, 0, 25, 1, 0, 0},  {35, longText, 0, 25, 1, 1, 2},  {39, lines, 12, 0, 0, 1, 1},
      {39, lines, 1e6f, 9, 1, 0, 0},   {36, "short", 5, 0, 0, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " value " << c.value << " mode " << int(c.mode));
    WidgetNode w{};
    w.kind = c.kind;
    w.label = c.text.data();
    w.labelLength = c.text.size();
    w.value = c.value;
    w.scrollX = c.scrollX;
    w.secondStyle = c.secondStyle;
    w.sizeClass = c.sizeClass;
    w.frame = {4, 6, 60, 40};
    const PaintItem item = makePaintItem(w, {4, 6, 60, 40}, false, false, false, 0);
    const RenderPoint plain = scrolledTextOrigin(item, kDefaultPaintContext, layout, c.mode, 14, 8);
    const RenderPoint asked = scrolledTextOrigin(item, owned, layout, c.mode, 14, 8);
    // Compared exactly, not within a tolerance: the owner's path has to give the same floats as
    // the built-in one.
    EXPECT_EQ(plain.x, asked.x);
    EXPECT_EQ(plain.y, asked.y);
  }
}

// --- The owner's answers are what is drawn ------------------------------------------------------

float gTrailingIconFontSize = 0;  // the font size the last trailing-icon question carried

// Answers the way a theme with its own geometry would: fixed shapes and content, whatever the
// question.
std::size_t ownGeometryProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  // The built-in program writes a complete, valid answer first. The code below changes values and
  // mostly leaves the presence bits alone, so the answer still passes the checks.
  const std::size_t n = builtinControlQueryProgram(question, length, answer, capacity);
  const std::uint16_t op = static_cast<std::uint16_t>(r[0] | r[1] << 8);
  // Metric questions reach the same hook with a packet layout of their own, so they are handled
  // and returned before byte 2 is read as a sub-kind.
  if (op == layout::widget_metric::kOperation) {
    if (r[layout::widget_metric::kCodeAt] == control_metric::kBodyFont)
      putF(a + layout::widget_metric::kValueAt, 20);
    return n;
  }
  const auto rect = [&](std::size_t at, RenderRect v) {
    putF(a + at, v.x), putF(a + at + 4, v.y), putF(a + at + 8, v.width), putF(a + at + 12, v.height);
  };
  if (op == 285) {
    switch (r[2]) {
      case gw::kSliderThumb: rect(24, {1, 2, 3, 4}); break;
      case gw::kCornerRadii: rect(8, {5, 6, 7, 8}); break;
      case gw::kScrollBarCorner: putF(a + 76, 11); break;
      case gw::kScrollBarParts:
        // Clears bytes 4 to 55, the presence word and the three shapes together. Clearing the
        // presence alone would leave nonzero bytes in absent shapes and end the process.
        std::memset(a + 4, 0, 52);  // no bar
        break;
      default: break;
    }
    return n;
  }
  switch (r[2]) {
    case cw::kSnapRect: rect(8, {0.5f, 0.5f, 1, 1}); break;
    case cw::kSnapPoint: putF(a + 56, 9), putF(a + 60, 10); break;
    case cw::kTextBox: putF(a + 64, 123), putF(a + 68, 7); break;
    case cw::kOutsetRadii: rect(40, {1, 1, 1, 1}); break;
    // For a stroke, scalar 1 is the width; the rectangle and radii stay as the built-in rules gave
    // them.
    case cw::kSnapStroke: putF(a + 64, 0.25f); break;
    case cw::kTrailingIcon:
      gTrailingIconFontSize = getF(r + cw::kInputsAt);
      rect(8, {2, 3, 4, 5});
      break;
    case cw::kBaselineOrigin: putF(a + 56, -1), putF(a + 60, -2); break;
    default: break;
  }
  return n;
}

// Each expected value is one the built-in rules would not give for the same input, so a match
// shows that the owner's answer was used.
TEST(ControlQueries, TheOwnersAnswersAreWhatIsDrawn) {
  PaintContext c = kDefaultPaintContext;
  c.controlQueryHook = paintHookSlot(ownGeometryProgram);
  WidgetNode w{};
  w.kind = 37;
  w.label = "query";
  w.labelLength = 5;
  w.value = 0.5f;
  const PaintItem item = makePaintItem(w, {0, 0, 200, 32}, false, false, false, 2);
  const RenderRect thumb = sliderThumbRect(item, c);
  EXPECT_EQ(thumb.x, 1.0f);
  EXPECT_EQ(thumb.height, 4.0f);
  const CornerRadii radii = queryCornerRadii(item, c);
  EXPECT_EQ(radii.topLeft, 5.0f) << "a middle member has square corners without the owner";
  EXPECT_EQ(radii.bottomLeft, 8.0f);
  EXPECT_EQ(snapRectToDevicePixels({3, 3, 30, 30}, c).width, 1.0f);
  EXPECT_EQ(snapPointToDevicePixels({0, 0}, c).y, 10.0f);
  EXPECT_EQ(textBoxMetrics({0, 0, 10, 10}, 14, 0, 0, 0, c).maxLineWidth, 123.0f);
  EXPECT_EQ(outsetCornerRadii({4, 4, 4, 4}, c).topRight, 1.0f);
  StrokeRectCommand stroke{};
  stroke.rect = {0, 0, 10, 10};
  stroke.strokeWidth = 1;
  EXPECT_EQ(snapStrokeRectToDevicePixels(stroke, c).strokeWidth, 0.25f);
  EXPECT_EQ(textBaselineOrigin({0, 0, 10, 10}, 0, 14, c).x, -1.0f);
  const std::optional<RenderRect> icon = trailingIconRect(item, c);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 4.0f);
  // Two questions are chained here: the body-font metric is asked first, and its answer of 20
  // becomes input 0 of the trailing-icon question.
  EXPECT_EQ(gTrailingIconFontSize, 20.0f) << "the icon is sized from the owner's body-font metric";
  const ScrollObservation scrolls{100, 200, 800, 1};
  EXPECT_EQ(queryControlShape({0, 0, 300, 200}, scrolls, scrolls, c, true), 11.0f);
  Bars bars;
  // An absent track is a valid answer, so drawing still reports success; it just adds no commands.
  ASSERT_EQ(drawScrollBars(bars.buffer, {0, 0, 300, 200}, scrolls, scrolls, c, 7), PlatformError::Success);
  EXPECT_EQ(bars.buffer.count, 0u) << "an answer without a track draws no bar";
}

// A painted gallery whose owner breaks one answer ends the process.
std::size_t brokenStrokeProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  const std::size_t n = builtinControlQueryProgram(question, length, answer, capacity);
  // The length is tested first because byte 2 means something else in packets of other operations.
  // Presence 1 drops the radii and the width that a stroke answer must carry.
  if (length == cw::kRequestSize && r[2] == cw::kSnapStroke) put32(static_cast<std::uint8_t*>(answer) + 4, 1);
  return n;
}

TEST(ControlQueriesDeathTest, AGalleryPaintedWithABrokenOwnerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Building the gallery is enough to paint it, so the process ends inside the constructor, at the
  // first stroke that is snapped.
  EXPECT_DEATH(PaintedGallery(brokenStrokeProgram, kDefaultPaintContext), "^invalid compiled control content presence\n");
}

}  // namespace
}  // namespace ui::paint
