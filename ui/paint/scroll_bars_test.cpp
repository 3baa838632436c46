/*
 * Checks the bars through the commands they append: rectangles, identities, colours and radii.
 * Each test draws into a fresh List and reads the commands back in order, track then thumb,
 * vertical bar then horizontal. The expected numbers follow from the default geometry settings,
 * whose margin is 3, greatest thickness 6 and shortest thumb 18.
 */
#include "ui/paint/scroll_bars.h"

#include <gtest/gtest.h>

#include <memory>

namespace ui::paint {
namespace {

// The buffer points into this object's own array and side data, so those members must be declared
// before it, and a List must stay where it was made.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[8]{};
  DisplayListBuffer buffer{commands, 0, 8, side.get()};
};

void expectRect(const RenderRect& r, float x, float y, float w, float h) {
  EXPECT_FLOAT_EQ(r.x, x);
  EXPECT_FLOAT_EQ(r.y, y);
  EXPECT_FLOAT_EQ(r.width, w);
  EXPECT_FLOAT_EQ(r.height, h);
}

TEST(ScrollBars, AVerticalBarFollowsItsObservation) {
  List l;
  const ScrollObservation v{100, 200, 800, 1};
  ASSERT_EQ(drawScrollBars(l.buffer, {0, 0, 300, 200}, v, {}, {}, {}, 7), PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 2u);
  // Thickness is 0.0125 x 300 = 3.75, so x = 300 - 3 - 3.75, and the length is 200 less two
  // margins.
  expectRect(l.commands[0].fillRoundedRect.rect, 293.25f, 3, 3.75f, 194);
  // The thumb takes 200 / 800 of 194 = 48.5. Offset 100 of a range of 600 moves it 145.5 / 6 =
  // 24.25 below the track's top at 3.
  expectRect(l.commands[1].fillRoundedRect.rect, 293.25f, 27.25f, 3.75f, 48.5f);
  EXPECT_EQ(l.commands[0].fillRoundedRect.elementId, 7u * 16 + 2);
  EXPECT_EQ(l.commands[1].fillRoundedRect.elementId, 7u * 16 + 3);
  EXPECT_FLOAT_EQ(l.commands[0].fillRoundedRect.radii.topLeft, 1.875f);
  EXPECT_FLOAT_EQ(l.commands[0].fillRoundedRect.paint.color.a, 0.22f);
  EXPECT_FLOAT_EQ(l.commands[1].fillRoundedRect.paint.color.a, 0.55f);

  // Offsets past either end pin the thumb; a tiny ratio keeps the minimum length.
  List far;
  // Offset 900 is past the range of 600, so the thumb ends with the track at 3 + 194. Drawing
  // identity 0 also shows that the thumb's identity stays 0.
  ASSERT_EQ(drawScrollBar(far.buffer, {0, 0, 300, 200}, {900, 200, 800, 1}, {}, {}, 0, true, 2, 0), PlatformError::Success);
  EXPECT_FLOAT_EQ(far.commands[1].fillRoundedRect.rect.y + far.commands[1].fillRoundedRect.rect.height, 197);
  EXPECT_EQ(far.commands[1].fillRoundedRect.elementId, 0u);
  List tiny;
  ASSERT_EQ(drawScrollBar(tiny.buffer, {0, 0, 300, 200}, {-5, 1, 100000, 1}, {}, {}, 1, true, 2, 0), PlatformError::Success);
  EXPECT_FLOAT_EQ(tiny.commands[1].fillRoundedRect.rect.y, 3);
  EXPECT_FLOAT_EQ(tiny.commands[1].fillRoundedRect.rect.height, 18);
}

TEST(ScrollBars, BarsLeaveTheCornerAndDrawOnlyWhileThereIsSomethingToScroll) {
  List l;
  const ScrollObservation v{0, 200, 800, 1}, h{0, 300, 900, 1};
  ASSERT_EQ(drawScrollBars(l.buffer, {0, 0, 300, 200}, v, h, {}, {}, 1), PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 4u);
  EXPECT_FLOAT_EQ(l.commands[0].fillRoundedRect.rect.height, 194 - (3 + 3));  // inset by 2.5 clamped to 3
  EXPECT_FLOAT_EQ(l.commands[2].fillRoundedRect.rect.width, 294 - (3 + 3.75f));
  // Drawing 1 with the horizontal bar's base part: 1 x 16 + 4.
  EXPECT_EQ(l.commands[2].fillRoundedRect.elementId, 20u);

  List none;
  ControlGeometrySettings dense;
  // Density 3 has zero thickness, so even axes that scroll draw nothing.
  dense.density = 3;
  ASSERT_EQ(drawScrollBars(none.buffer, {0, 0, 300, 200}, {0, 200, 200, 1}, {}, {}, {}, 1), PlatformError::Success);
  ASSERT_EQ(drawScrollBars(none.buffer, {0, 0, 300, 200}, v, h, dense, {}, 1), PlatformError::Success);
  EXPECT_EQ(none.buffer.count, 0u);

  List full;
  // Room for the first track only; its thumb is the command that reports the full list.
  full.buffer.capacity = 1;
  EXPECT_EQ(drawScrollBars(full.buffer, {0, 0, 300, 200}, v, h, {}, {}, 1), PlatformError::DisplayListFull);
}

TEST(ScrollBars, TheScrollBarFamilyGivesTheColoursAndTheRadius) {
  // The fifth value marks the entry present. Blue's alpha of 0.5 shows that a family colour is not
  // given the built-in 0.55.
  const OptionalColor red{1, 0, 0, 1, 1}, green{0, 1, 0, 1, 1}, blue{0, 0, 1, 0.5f, 1};
  struct Case {
    const char* name;
    OptionalColor rest, selected, content;
    OptionalScalar radius;
    RenderColor track, thumb;
    float wantRadius;
  };
  const RenderColor builtInTrack{0.898f, 0.898f, 0.898f, 0.22f}, builtInThumb{0.451f, 0.451f, 0.451f, 0.55f};
  // The second case sets content and selected fill together to show that content wins; the third
  // has a radius of -2, which is raised to 0.
  const Case cases[] = {
      {"all absent", {}, {}, {}, {}, builtInTrack, builtInThumb, 1.875f},
      {"rest fill and content", red, green, blue, {4, 1}, {1, 0, 0, 1}, {0, 0, 1, 0.5f}, 4},
      {"selected fill without content", {}, green, {}, {-2, 1}, builtInTrack, {0, 1, 0, 1}, 0},
      {"radius only", {}, {}, {}, {0.5f, 1}, builtInTrack, builtInThumb, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaintContext context = kDefaultPaintContext;
    context.scrollBarFamily.colors[kRestFill] = c.rest;
    context.scrollBarFamily.colors[kSelectedFill] = c.selected;
    context.scrollBarFamily.colors[kContent] = c.content;
    context.scrollBarFamily.scalars[kCornerRadius] = c.radius;
    List l;
    ASSERT_EQ(drawScrollBars(l.buffer, {0, 0, 300, 200}, {100, 200, 800, 1}, {}, context, 7), PlatformError::Success);
    ASSERT_EQ(l.buffer.count, 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const RenderColor want = i == 0 ? c.track : c.thumb;
      const RenderColor got = l.commands[i].fillRoundedRect.paint.color;
      EXPECT_FLOAT_EQ(got.r, want.r) << i;
      EXPECT_FLOAT_EQ(got.g, want.g) << i;
      EXPECT_FLOAT_EQ(got.b, want.b) << i;
      EXPECT_FLOAT_EQ(got.a, want.a) << i;
      EXPECT_FLOAT_EQ(l.commands[i].fillRoundedRect.radii.topLeft, c.wantRadius) << i;
      EXPECT_FLOAT_EQ(l.commands[i].fillRoundedRect.radii.bottomRight, c.wantRadius) << i;
    }
  }
}

}  // namespace
}  // namespace ui::paint
