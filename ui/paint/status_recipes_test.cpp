/*
 * Draws single status bars, badges and avatars into a recording list and checks the commands that
 * come out: their kinds in paint order, their identities and the numbers they carry. A
 * RecipeWidget holds the node and its interaction state, its item() goes to the recipe under test,
 * and a RecipeList lends the buffer and gives the commands back by index. The badge tests change
 * one widget between draws but take a new list for each, so a state left set would carry into the
 * next draw.
 */
#include "ui/paint/status_recipes.h"

#include <gtest/gtest.h>

#include "tests/support/ui_paint/recipe_test_list.h"

namespace ui::paint {
namespace {

using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;
using K = RenderCommandKind;

TEST(StatusBar, BackgroundRuleAndTextInsideThePadding) {
  struct Case {
    WidgetInsets padding;
    // Insets run top, right, bottom, left. All zero gives the default 14 on both sides, so 300 -
    // 28 = 272 is left for text; a left inset of 1 alone switches the defaults off and gives 1 and
    // 299.
    float originX, maxWidth;
  };
  for (const Case& c : {Case{{0, 0, 0, 0}, 14, 272}, Case{{0, 0, 0, 1}, 1, 299}}) {
    RecipeWidget w(45, {0, 100, 300, 28}, 6);
    w.label("Ready");
    w.node.padding = c.padding;
    RecipeList l;
    ASSERT_EQ(drawStatusBar(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRect, K::FillRect, K::DrawText}));
    EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{97, 98, 99}));
    EXPECT_FLOAT_EQ(l[1].fillRect.rect.height, 1);
    EXPECT_FLOAT_EQ(l[1].fillRect.rect.y, 100);
    EXPECT_FLOAT_EQ(l[0].fillRect.paint.color.r, kDefaultPaintContext.controlColor.r);
    EXPECT_FLOAT_EQ(l[2].text.source.originX, c.originX);
    EXPECT_FLOAT_EQ(l[2].text.source.originY, 100 + (28 - 17.5f) / 2 + 14);
    EXPECT_FLOAT_EQ(l[2].text.source.layout.maxWidth, c.maxWidth);
  }
  // The default side insets need 28 units and the bar has 20, so the text is dropped while
  // background and rule stay.
  RecipeWidget narrow(45, {0, 0, 20, 28});
  narrow.label("Ready");
  RecipeList l;
  ASSERT_EQ(drawStatusBar(l.buffer, narrow.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRect, K::FillRect}));
  RecipeWidget empty(45, {0, 0, 0, 28});
  ASSERT_EQ(drawStatusBar(l.buffer, empty.item(), kDefaultPaintContext), PlatformError::Success);
  // The list is the one used for the narrow bar, so 2 means that the zero-width bar added nothing.
  EXPECT_EQ(l.size(), 2u);
}

TEST(Badge, ColoursByToneAndState) {
  const PaintContext& c = kDefaultPaintContext;
  RecipeWidget w(30, {0, 0, 60, 20}, 2);
  w.label("New");
  w.node.tone = 4;
  RecipeList rest;
  ASSERT_EQ(drawBadge(rest.buffer, w.item(), c), PlatformError::Success);
  EXPECT_EQ(rest.kinds(), (std::vector<K>{K::FillRoundedRect, K::DrawText}));
  // A fully transparent fill is still appended, which keeps the text at index 1 in a badge without
  // a border.
  EXPECT_FLOAT_EQ(rest[0].fillRoundedRect.paint.color.a, 0);
  EXPECT_FLOAT_EQ(rest[0].fillRoundedRect.radii.topLeft, 10);
  w.hovered = true;
  RecipeList hovered;
  ASSERT_EQ(drawBadge(hovered.buffer, w.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(hovered[0].fillRoundedRect.paint.color.r, c.controlHoverColor.r);
  EXPECT_FLOAT_EQ(hovered[0].fillRoundedRect.paint.color.a, 1);
  // Tone 3 has a border without overrides; tone 5 is a tint.
  w.hovered = false;
  w.node.tone = 3;
  RecipeList outlined;
  ASSERT_EQ(drawBadge(outlined.buffer, w.item(), c), PlatformError::Success);
  EXPECT_EQ(outlined.kinds(), (std::vector<K>{K::FillRoundedRect, K::StrokeRect, K::DrawText}));
  EXPECT_FLOAT_EQ(outlined[1].strokeRect.strokeWidth, 1);
  w.node.tone = 5;
  RecipeList tinted;
  ASSERT_EQ(drawBadge(tinted.buffer, w.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(tinted[0].fillRoundedRect.paint.color.r, c.tintColor.r);
  EXPECT_FLOAT_EQ(tinted[0].fillRoundedRect.paint.color.a, 0.12f);
  EXPECT_FLOAT_EQ(tinted[1].text.color.r, c.tintColor.r);
  w.node.tone = 0;
  w.node.disabled = 1;
  RecipeList disabled;
  ASSERT_EQ(drawBadge(disabled.buffer, w.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(disabled[0].fillRoundedRect.paint.color.r, c.primaryColor.r);
  // Disabling keeps the colours of tone 0 and shows in the alpha, 0.5 for fill and text alike.
  EXPECT_FLOAT_EQ(disabled[0].fillRoundedRect.paint.color.a, 0.5f);
  EXPECT_FLOAT_EQ(disabled[1].text.color.r, c.primaryContentColor.r);
  EXPECT_FLOAT_EQ(disabled[1].text.color.a, 0.5f);
}

TEST(Badge, TextPlacementWithAndWithoutAnIcon) {
  RecipeWidget w(30, {0, 0, 80, 20}, 2);
  w.icon("check");
  RecipeList only;
  ASSERT_EQ(drawBadge(only.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  // find() gives size() when the list has no command of that kind.
  EXPECT_EQ(only.find(K::DrawText), only.size());
  ASSERT_EQ(only.kind(1), K::Transform);
  EXPECT_FLOAT_EQ(only[1].transform.e, 32.5f);  // a 15-unit icon centred
  w.label("Done");
  w.node.sizeClass = 1;
  RecipeList both;
  ASSERT_EQ(drawBadge(both.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  const std::uint64_t t = both.find(K::DrawText);
  ASSERT_LT(t, both.size());
  const TextSource& s = both[t].text.source;
  EXPECT_FLOAT_EQ(s.size, 11);
  // Small: icon 12 + 2, inset and gap 6.
  EXPECT_FLOAT_EQ(both[1].transform.e, 6);
  EXPECT_FLOAT_EQ(s.originX, 6 + 14 + 6);
  // The icon box and its gap take 14 + 6 = 20 and the inset on both sides takes 12, which leaves
  // 48.
  EXPECT_FLOAT_EQ(s.layout.maxWidth, 80 - 20 - 12);
  EXPECT_EQ(s.layout.align, 1);
  EXPECT_EQ(s.id, 2u * 16 + 3);
}

TEST(Avatar, InitialsInsideACircleWithAlwaysABorder) {
  RecipeWidget w(29, {0, 0, 32, 32}, 3);
  w.label("AB");
  RecipeList l;
  ASSERT_EQ(drawAvatar(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.kinds(), (std::vector<K>{K::FillRoundedRect, K::DrawText, K::StrokeRect}));
  // Identity 50, the clip, is left out because initials are drawn without one.
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{49, 51, 52}));
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, 16);
  EXPECT_FLOAT_EQ(l[1].text.source.size, 13);
  EXPECT_EQ(l[1].text.source.layout.align, 1);
  EXPECT_FLOAT_EQ(l[1].text.color.r, kDefaultPaintContext.mutedForegroundColor.r);
  EXPECT_FLOAT_EQ(l[2].strokeRect.paint.color.r, kDefaultPaintContext.borderColor.r);
}

TEST(Avatar, AnImageReplacesTheInitialsInsideTheClip) {
  RecipeWidget w(29, {0, 0, 32, 32}, 3);
  w.label("AB");
  w.node.imageHandle = 77;
  w.node.imageScalar = 1;
  RecipeList l;
  ASSERT_EQ(drawAvatar(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.kinds(),
            (std::vector<K>{K::FillRoundedRect, K::PushClip, K::DrawImage, K::PopClip, K::StrokeRect}));
  // The label is still set, yet the image takes part 3 in its place. PopClip carries identity 0.
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{49, 50, 51, 0, 52}));
  EXPECT_EQ(l[2].image.imageId, 77u);
  EXPECT_FLOAT_EQ(l[2].image.radii.topLeft, 16);
  EXPECT_FLOAT_EQ(l[1].clip.radii.bottomRight, 16);
}

}  // namespace
}  // namespace ui::paint
