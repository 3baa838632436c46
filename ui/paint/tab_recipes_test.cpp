#include "ui/paint/tab_recipes.h"

#include <gtest/gtest.h>

#include "ui/paint/control_frame.h"
#include "ui/paint/internal/recipe_test_list.h"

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

TEST(PillTab, SelectedIsAWhitePillWithABorderAndOthersOnlyTheirLabel) {
  RecipeWidget w(46, {0, 0, 100, 32}, 3);
  w.label("General");
  w.node.expanded = 1;
  RecipeList l;
  ASSERT_EQ(drawTab(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRoundedRect, K::StrokeRect, K::DrawText}));
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{49, 50, 51}));
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, 7);
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.paint.color.r, 1);
  EXPECT_FLOAT_EQ(l[1].strokeRect.strokeWidth, 1);
  EXPECT_FLOAT_EQ(l[1].strokeRect.paint.color.r, kDefaultPaintContext.borderColor.r);
  const TextSource& s = l[2].text.source;
  EXPECT_FLOAT_EQ(s.size, 13);
  EXPECT_EQ(s.layout.align, 1);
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
  EXPECT_FLOAT_EQ(s[1].text.source.originX, 10);
  EXPECT_FALSE(tabIndicatorRect(w.item(), kDefaultPaintContext).has_value());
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
    const float start = 2 + (96 - 62) / 2.0f;
    EXPECT_FLOAT_EQ(l[0].transform.e, start);
    const std::uint64_t text = l.find(K::DrawText);
    ASSERT_LT(text, l.size());
    EXPECT_FLOAT_EQ(l[text].text.source.originX, start + 22);
    EXPECT_EQ(l.identity(1), iconOwnerIdentity(3, 5) * 16 + 5 + 1);
  }
}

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
  ASSERT_EQ(drawTab(l.buffer, w.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(l[1].text.color.r, c.mutedForegroundColor.r);
  EXPECT_FLOAT_EQ(l[1].text.color.a, 0.5f);
}

}  // namespace
}  // namespace ui::paint
