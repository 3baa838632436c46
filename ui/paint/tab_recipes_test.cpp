/*
 * Draws single tabs of kind 46 into a recording list and checks the commands, their order,
 * identities, rectangles and colours, first in the pill look and then with underlineTabs set.
 * Where the label's width matters, the context gets a fixed-advance measurer, so that bar and icon
 * positions come out as exact numbers. One test routes the control queries through barOwner and
 * shares two globals with it: gBarMetric chooses the answer and gBarAsked collects the questions.
 * Both are set before each tabIndicatorRect call that goes through that hook.
 */
#include "ui/paint/tab_recipes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/layout/widget_metric_hook.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_queries.h"
#include "tests/support/ui_paint/builtin_control_query_program.h"
#include "tests/support/ui_paint/recipe_test_list.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

using recipe_testing::FixedAdvanceMeasurer;
using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;
using K = RenderCommandKind;

void expectRect(const RenderRect& r, float x, float y, float w, float h) {
  EXPECT_FLOAT_EQ(r.x, x);
  EXPECT_FLOAT_EQ(r.y, y);
  EXPECT_FLOAT_EQ(r.width, w);
  EXPECT_FLOAT_EQ(r.height, h);
}

// The default context leaves underlineTabs off, which gives the pill look. Selection comes from
// expanded here, whereas the first underline test sets value.
TEST(PillTab, SelectedIsAWhitePillWithABorderAndOthersOnlyTheirLabel) {
  RecipeWidget w(46, {0, 0, 100, 32}, 3);
  w.label("General");
  w.node.expanded = 1;
  RecipeList l;
  ASSERT_EQ(drawTab(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRoundedRect, K::StrokeRect, K::DrawText}));
  // Widget id 3 gives 3 * 16 = 48, and the fill, border and label add parts 1, 2 and 3.
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{49, 50, 51}));
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, 7);
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.paint.color.r, 1);
  EXPECT_FLOAT_EQ(l[1].strokeRect.strokeWidth, 1);
  EXPECT_FLOAT_EQ(l[1].strokeRect.paint.color.r, kDefaultPaintContext.borderColor.r);
  const TextSource& s = l[2].text.source;
  EXPECT_FLOAT_EQ(s.size, 13);
  EXPECT_EQ(s.layout.align, 1);
  // The label may use the 100-unit frame less 24 units.
  EXPECT_FLOAT_EQ(s.layout.maxWidth, 76);
  EXPECT_FLOAT_EQ(l[2].text.color.r, kDefaultPaintContext.foregroundColor.r);

  // Not selected, hovered or not, with an icon or not: only the muted label, even when empty.
  RecipeWidget other(46, {0, 0, 100, 32}, 3);
  other.hovered = true;
  other.icon("settings");
  RecipeList o;
  ASSERT_EQ(drawTab(o.buffer, other.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(o.kinds(), (std::vector<K>{K::DrawText}));
  EXPECT_EQ(o.text(0), "");
  EXPECT_FLOAT_EQ(o[0].text.color.r, kDefaultPaintContext.mutedForegroundColor.r);
}

TEST(UnderlineTab, TheBarCentresUnderTheLabelAtTheBottomEdge) {
  FixedAdvanceMeasurer m;
  PaintContext c = kDefaultPaintContext;
  c.underlineTabs = 1;
  c.textMeasurer = &m.measurer;
  RecipeWidget w(46, {10, 5, 100, 32}, 3);
  w.label("Home");
  w.node.value = 1;
  RecipeList l;
  ASSERT_EQ(drawTab(l.buffer, w.item(), c), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRect, K::DrawText}));
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{50, 51}));
  // "Home" measures 40 and the bar adds 2 on each side, so it is 44 wide. Centred on the frame's
  // middle at 10 + 50 = 60 it starts at 38, and its 2 units of height end at the bottom edge, 5 +
  // 32 = 37.
  expectRect(l[0].fillRect.rect, 38, 35, 44, 2);
  EXPECT_FLOAT_EQ(l[0].fillRect.paint.color.r, c.foregroundColor.r);
  EXPECT_FLOAT_EQ(l[1].text.source.size, 14);
  EXPECT_FLOAT_EQ(l[1].text.color.r, c.foregroundColor.r);
  // Size class 1: font 13, padding 0.
  w.node.sizeClass = 1;
  const auto bar = tabIndicatorRect(w.item(), c);
  ASSERT_TRUE(bar.has_value());
  EXPECT_FLOAT_EQ(bar->width, 40);
  RecipeList s;
  ASSERT_EQ(drawTab(s.buffer, w.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(s[1].text.source.size, 13);
  // With no padding the text box starts at the frame's own left edge.
  EXPECT_FLOAT_EQ(s[1].text.source.originX, 10);
  // Without underlineTabs there is no indicator rectangle at all, even for the same widget.
  EXPECT_FALSE(tabIndicatorRect(w.item(), kDefaultPaintContext).has_value());
}

// A control query owner answering the scaled metric (27) with gBarMetric (the built-in rule when
// negative) and placing the tab bar as (0, 0, 1, the thickness input); every other question by
// the built-in rules. The arguments of the metric-27 questions are recorded.
float gBarMetric = -1;
std::vector<float> gBarAsked;

// Each branch tests the length before it reads fields past the operation code, and returns the
// number of answer bytes written. Questions that match neither branch go on to the built-in
// program with their arguments unchanged.
std::size_t barOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  namespace wm = layout::widget_metric;
  namespace gw = control_geometry_wire;
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::uint16_t op = 0;
  std::memcpy(&op, r, 2);
  if (op == wm::kOperation && length == wm::kRequest && r[wm::kCodeAt] == layout::kMetricScaled) {
    // Recorded before gBarMetric is looked at, so a question that falls through to the built-in
    // rule is counted too.
    gBarAsked.push_back(getF(r + wm::kArgumentAt));
    if (gBarMetric >= 0) {
      std::memset(a, 0, wm::kResult);
      put32(a + wm::kVersionAt, 1);
      put32(a + wm::kPresenceAt, wm::kValue);
      putF(a + wm::kValueAt, gBarMetric);
      return wm::kResult;
    }
  }
  if (op == gw::kOperation && length == gw::kRequestSize && r[gw::kSubKindAt] == 7) {
    // Clearing the answer leaves the shape's x and y at 0; the two floats written at offsets 8 and
    // 12 are its width and height.
    std::memset(a, 0, gw::kAnswerSize);
    put32(a + gw::kVersionAt, 1);
    put32(a + gw::kPresenceAt, 1);
    putF(a + gw::kShapesAt + 8, 1);
    putF(a + gw::kShapesAt + 12, getF(r + gw::kInputsAt + 12));
    return gw::kAnswerSize;
  }
  return testing_programs::builtinControlQueryProgram(question, length, answer, capacity);
}

TEST(UnderlineTab, TheBarThicknessIsTheQueryOwnersScaledMetricUpToTheFrameHeight) {
  FixedAdvanceMeasurer m;
  PaintContext c = kDefaultPaintContext;
  c.underlineTabs = 1;
  c.textMeasurer = &m.measurer;
  c.tabIndicatorThickness = 3;
  c.density = 2;
  c.controlQueryHook = paintHookSlot(barOwner);
  RecipeWidget w(46, {10, 5, 100, 32}, 3);
  w.label("Home");
  w.node.sizeClass = 2;
  // A copy of the context without the hook gives the built-in thickness as the expected value of
  // the first case. The tab is neither selected nor hovered, so the rectangle does not depend on
  // the tab being active.
  PaintContext plain = c;
  plain.controlQueryHook = nullptr;
  const auto builtin = tabIndicatorRect(w.item(), plain);
  ASSERT_TRUE(builtin.has_value());
  // An answer of 5 fits the 32-unit frame and is kept, while 50 is cut to 32. For a frame height
  // of -20 the limit is its magnitude, 20.
  struct Case {
    float answer, height, thickness;
  };
  // The built-in rule's answer (the base times the density and size scales), the owner's own,
  // and an owner's answer taller than the frame.
  for (const Case& k : {Case{-1, 32, builtin->height}, Case{5, 32, 5}, Case{50, 32, 32}, Case{50, -20, 20}}) {
    SCOPED_TRACE(k.answer);
    gBarMetric = k.answer;
    gBarAsked.clear();
    w.frame.height = k.height;
    const auto bar = tabIndicatorRect(w.item(), c);
    ASSERT_TRUE(bar.has_value());
    EXPECT_FLOAT_EQ(bar->height, k.thickness);
    // The owner is asked exactly once, with the base thickness 3 and not a value already
    // multiplied by the density of 2.
    EXPECT_EQ(gBarAsked, std::vector<float>{3});
  }
}

TEST(UnderlineTab, IconsLeadTheLabelAndUnknownOnesDrawThePlaceholder) {
  FixedAdvanceMeasurer m;
  PaintContext c = kDefaultPaintContext;
  c.underlineTabs = 1;
  c.textMeasurer = &m.measurer;
  for (const std::string_view icon : {"settings", "app:logo"}) {
    SCOPED_TRACE(icon);
    RecipeWidget w(46, {0, 0, 100, 32}, 3);
    w.label("Home").icon(icon);
    RecipeList l;
    ASSERT_EQ(drawTab(l.buffer, w.item(), c), PlatformError::Success);
    ASSERT_EQ(l.kind(0), K::Transform);
    // 16 x 16 icon, gap 6, the 40-unit label after it, the whole centred in the padded frame.
    EXPECT_FLOAT_EQ(l[0].transform.a, 16.0f / 24);
    // The icon, gap and label take 16 + 6 + 40 = 62 of the 96 units left inside the 2-unit
    // padding, so the row starts at 2 + 17 = 19 and the label at 41.
    const float start = 2 + (96 - 62) / 2.0f;
    EXPECT_FLOAT_EQ(l[0].transform.e, start);
    const std::uint64_t text = l.find(K::DrawText);
    ASSERT_LT(text, l.size());
    EXPECT_FLOAT_EQ(l[text].text.source.originX, start + 22);
    EXPECT_EQ(l.identity(1), iconOwnerIdentity(3, 5) * 16 + 5 + 1);
  }
}

// Hover gives the label the foreground colour but adds no bar: each draw appends a single text
// command.
TEST(UnderlineTab, HoveredIsActiveUnlessDisabled) {
  PaintContext c = kDefaultPaintContext;
  c.underlineTabs = 1;
  RecipeWidget w(46, {0, 0, 100, 32}, 3);
  w.label("Home");
  w.hovered = true;
  RecipeList l;
  ASSERT_EQ(drawTab(l.buffer, w.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(l[0].text.color.r, c.foregroundColor.r);
  w.node.disabled = 1;
  // The second draw appends to the same list, so its label is command 1 and command 0 still holds
  // the hovered one.
  ASSERT_EQ(drawTab(l.buffer, w.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(l[1].text.color.r, c.mutedForegroundColor.r);
  EXPECT_FLOAT_EQ(l[1].text.color.a, 0.5f);
}

}  // namespace
}  // namespace ui::paint
