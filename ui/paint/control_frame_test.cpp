#include "ui/paint/control_frame.h"

#include <gtest/gtest.h>

#include "ui/paint/internal/recipe_test_list.h"

namespace ui::paint {
namespace {

using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;

TEST(ControlFrame, LabelsDrawFromTheEdgeAtTheControlFontSize) {
  RecipeWidget w(47, {10, 0, 200, 20}, 3);
  RecipeList l;
  ASSERT_EQ(drawControlLabel(l.buffer, w.item(), kDefaultPaintContext, 6, {0, 0, 0, 1}, 40), PlatformError::Success);
  EXPECT_EQ(l.size(), 0u);
  w.label("Remember");
  w.node.sizeClass = 1;
  ASSERT_EQ(drawControlLabel(l.buffer, w.item(), kDefaultPaintContext, 6, {0, 0, 0, 1}, 40), PlatformError::Success);
  ASSERT_EQ(l.size(), 1u);
  const TextSource& s = l[0].text.source;
  EXPECT_EQ(s.id, 3u * 16 + 6);
  EXPECT_EQ(l.text(0), "Remember");
  EXPECT_FLOAT_EQ(s.size, 12);
  EXPECT_FLOAT_EQ(s.originX, 40);
  EXPECT_FLOAT_EQ(s.layout.maxWidth, 170);
  EXPECT_EQ(s.layout.align, 0);
  PaintContext tiny = kDefaultPaintContext;
  tiny.controlFontSize = 8;
  ASSERT_EQ(drawControlLabel(l.buffer, w.item(), tiny, 6, {0, 0, 0, 1}, 40), PlatformError::Success);
  EXPECT_FLOAT_EQ(l[1].text.source.size, 8);
}

TEST(ControlFrame, DisabledRulesKeepAlphaWhenTheOtherSlotIsSet) {
  RecipeWidget w(47);
  w.node.disabled = 1;
  const PaintItem item = w.item();
  const RenderColor c{0.2f, 0.3f, 0.4f, 0.8f};
  AppearanceFamily none{};
  EXPECT_FLOAT_EQ(resolveDisabledFillColor(item, none, kDefaultPaintContext, c).a, 0.4f);
  EXPECT_FLOAT_EQ(resolveDisabledContentColor(item, none, kDefaultPaintContext, c).a, 0.4f);
  EXPECT_FLOAT_EQ(dimmedBorderColor(item, none, kDefaultPaintContext, c).a, 0.4f);
  AppearanceFamily content{};
  content.colors[kDisabledContent] = {1, 0, 0, 1, 1};
  EXPECT_FLOAT_EQ(resolveDisabledFillColor(item, content, kDefaultPaintContext, c).a, 0.8f);
  EXPECT_FLOAT_EQ(resolveDisabledContentColor(item, content, kDefaultPaintContext, c).r, 1);
  EXPECT_FLOAT_EQ(dimmedBorderColor(item, content, kDefaultPaintContext, c).a, 0.8f);
  AppearanceFamily fill{};
  fill.colors[kDisabledFill] = {0, 1, 0, 1, 1};
  EXPECT_FLOAT_EQ(resolveDisabledFillColor(item, fill, kDefaultPaintContext, c).g, 1);
  EXPECT_FLOAT_EQ(resolveDisabledContentColor(item, fill, kDefaultPaintContext, c).a, 0.8f);
  w.node.disabled = 0;
  EXPECT_FLOAT_EQ(resolveDisabledFillColor(w.item(), fill, kDefaultPaintContext, c).g, 0.3f);
}

TEST(ControlFrame, RadiusAndWidthRules) {
  RecipeWidget w(54);
  AppearanceFamily f{};
  EXPECT_FLOAT_EQ(cornerRadiusRule(w.item(), f, 8), 8);
  w.node.sizeClass = 1;
  EXPECT_FLOAT_EQ(cornerRadiusRule(w.item(), f, 1), 0);
  w.node.sizeClass = 2;
  f.scalars[kCornerRadius] = {5, 1};
  EXPECT_FLOAT_EQ(cornerRadiusRule(w.item(), f, 8), 7);
  w.node.cornerRadiusOverride = 3;
  w.node.cornerRadiusOverridePresent = 1;
  EXPECT_FLOAT_EQ(cornerRadiusRule(w.item(), f, 8), 3);
  w.node.cornerRadiusOverride = -3;
  EXPECT_FLOAT_EQ(cornerRadiusRule(w.item(), f, 8), 0);
  EXPECT_FLOAT_EQ(lineWidthRule(w.item(), f, 1), 1);
  f.scalars[kBorderWidth] = {-2, 1};
  EXPECT_FLOAT_EQ(lineWidthRule(w.item(), f, 1), 0);
  w.node.overrideScalar = 3;
  w.node.overrideScalarPresent = 1;
  EXPECT_FLOAT_EQ(lineWidthRule(w.item(), f, 1), 3);
}

TEST(ControlMetrics, FontSizesInsetsAndIconsBySizeClassAndDensity) {
  struct Case {
    std::uint8_t kind, sizeClass;
    float body, control, badge, inset;
  };
  const Case cases[] = {{42, 0, 14, 13, 12, 12}, {42, 1, 13, 12, 11, 10}, {42, 2, 15, 14, 13, 14},
                        {42, 3, 14, 13, 12, 12}, {42, 7, 14, 13, 12, 12}, {26, 4, 28, 13, 12, 12},
                        {26, 5, 48, 13, 12, 12}, {26, 7, 48, 13, 12, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(int(c.kind)) + "/" + ::testing::PrintToString(int(c.sizeClass)));
    RecipeWidget w(c.kind);
    w.node.sizeClass = c.sizeClass;
    EXPECT_FLOAT_EQ(bodyFontSize(w.item(), kDefaultPaintContext), c.body);
    EXPECT_FLOAT_EQ(controlFontSizeFor(w.item(), kDefaultPaintContext), c.control);
    EXPECT_FLOAT_EQ(badgeFontSize(w.item(), kDefaultPaintContext), c.badge);
    EXPECT_FLOAT_EQ(sizedInset(kDefaultPaintContext.iconTextGap, w.item(), kDefaultPaintContext), c.inset);
  }
  RecipeWidget small(42);
  small.node.sizeClass = 1;
  PaintContext c = kDefaultPaintContext;
  c.baseFontSize = 8;
  EXPECT_FLOAT_EQ(bodyFontSize(small.item(), c), 8);
  c.density = 3;
  EXPECT_FLOAT_EQ(sizedInset(c.labelGap, small.item(), c), 0);
  c.density = 0;
  EXPECT_FLOAT_EQ(sizedInset(c.labelGap, small.item(), c), 5.25f);
  EXPECT_FLOAT_EQ(iconSizeFor(14, c), 16);
}

TEST(ControlMetrics, ALineLowerThanItsBoxKeepsTheBaselineOneSizeBelowTheTop) {
  RecipeWidget w(42, {0, 100, 80, 10});
  TextLine line{};
  line.text = "Row";
  line.rect = w.frame;
  line.inset = 12;
  line.fontSize = 14;
  RecipeList l;
  ASSERT_EQ(appendTextLine(l.buffer, w.item(), kDefaultPaintContext, line), PlatformError::Success);
  EXPECT_FLOAT_EQ(l[0].text.source.originY, 114);
  EXPECT_FLOAT_EQ(l[0].text.source.originX, 12);
  EXPECT_FLOAT_EQ(l[0].text.source.layout.maxWidth, 56);
  line.rect = {0, 100, 80, 40};
  line.inset = 50;
  ASSERT_EQ(appendTextLine(l.buffer, w.item(), kDefaultPaintContext, line), PlatformError::Success);
  EXPECT_FLOAT_EQ(l[1].text.source.originY, 100 + 14 + (40 - 17.5f) / 2);
  EXPECT_FLOAT_EQ(l[1].text.source.layout.maxWidth, 1);
}

}  // namespace
}  // namespace ui::paint
