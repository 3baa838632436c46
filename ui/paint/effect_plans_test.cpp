/*
 * Checks the container effect functions by drawing single widgets into a small display list and
 * reading the commands back. Each test builds a WidgetNode with container(), turns it into a
 * PaintItem with itemOf(), and hands that to a draw or query function. The default paint context
 * is used throughout, except where the row colour checks alter a copy of it. A List keeps its
 * commands across draws, so a count that stays the same shows that the last draw added nothing.
 */
#include "ui/paint/effect_plans.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ui/paint/control_primitives.h"

namespace ui::paint {
namespace {

// buffer points into commands and side, so both must be declared before it, and a moved List would
// leave its buffer pointing at the old array. The 16 passed to buffer repeats the array length and
// has to change with it.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[16]{};
  DisplayListBuffer buffer{commands, 0, 16, side.get()};
};

// Only the low four bits of kind name the command, so the others are masked off before the
// comparison.
RenderCommandKind kindOf(const RenderCommand& c) { return static_cast<RenderCommandKind>(c.kind & 15); }

PaintItem itemOf(const WidgetNode& w, bool hovered = false, bool pressed = false) {
  return makePaintItem(w, {w.layoutFrame.x, w.layoutFrame.y, w.layoutFrame.width, w.layoutFrame.height}, hovered,
                       pressed, false, 0);
}

// With the default id 3, an identity of id x 16 + part comes out as 48 + part: 49 for the
// background, 57 for the effect clip, 60 for the blur.
WidgetNode container(std::uint8_t kind, std::uint64_t id = 3) {
  WidgetNode w{};
  w.id = id;
  w.kind = kind;
  w.layoutFrame = {0, 0, 100, 50};
  return w;
}

// Id 0 is the exception to the identity rule: the fill carries identity 0, not 0 x 16 + 1.
TEST(EffectPlans, PlainBackgroundsFillOnlyVisibleColours) {
  WidgetNode w = container(0, 0);
  w.overrideColors[kFillOverride] = {0, 0, 1, 0.5f, 1};
  w.cornerRadiusOverride = 6;
  w.cornerRadiusOverridePresent = 1;
  List l;
  ASSERT_EQ(drawContainerBackground(l.buffer, itemOf(w), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 1u);
  EXPECT_EQ(kindOf(l.commands[0]), RenderCommandKind::FillRoundedRect);
  EXPECT_EQ(l.commands[0].fillRoundedRect.elementId, 0u);
  EXPECT_FLOAT_EQ(l.commands[0].fillRoundedRect.paint.color.a, 0.5f);
  EXPECT_FLOAT_EQ(l.commands[0].fillRoundedRect.radii.bottomRight, 6);
  // The override stays in place and only its alpha drops to 0; the count of 1 left by the first
  // draw must not grow.
  w.overrideColors[kFillOverride].a = 0;
  ASSERT_EQ(drawContainerBackground(l.buffer, itemOf(w), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.buffer.count, 1u);
  WidgetNode none = container(2);
  ASSERT_EQ(drawContainerBackground(l.buffer, itemOf(none, true), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.buffer.count, 1u) << "not interactive: hovering shows nothing";
}

TEST(EffectPlans, InteractiveBackgroundsTakeTheRowStateColour) {
  WidgetNode w = container(1);
  w.actions = 1u << 1;  // press
  List l;
  // At rest an interactive container without a fill override has a transparent state colour, so no
  // command is added.
  ASSERT_EQ(drawContainerBackground(l.buffer, itemOf(w), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.buffer.count, 0u);
  ASSERT_EQ(drawContainerBackground(l.buffer, itemOf(w, true), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 1u);
  EXPECT_EQ(l.commands[0].fillRoundedRect.elementId, 3u * 16 + 1);
  EXPECT_FLOAT_EQ(l.commands[0].fillRoundedRect.paint.color.r, 0.9608f);
  // An ignored hover falls through to the widget's own background, which is unset here, so the
  // count stays at 1.
  w.hoverIgnored = 1;
  ASSERT_EQ(drawContainerBackground(l.buffer, itemOf(w, true), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.buffer.count, 1u);
  w.hoverIgnored = 0;
  w.expanded = 1;  // selected
  ASSERT_EQ(drawContainerBackground(l.buffer, itemOf(w, true, true), kDefaultPaintContext), PlatformError::Success);
  EXPECT_FLOAT_EQ(l.commands[1].fillRoundedRect.paint.color.r, 0.898f);
  // Pressed and selected resolve as pressed: with a family, its pressed fill.
  PaintContext c = kDefaultPaintContext;
  c.listFamily.colors[kPressedFill] = {0.1f, 0.1f, 0.1f, 1, 1};
  c.listFamily.colors[kSelectedFill] = {0.2f, 0.2f, 0.2f, 1, 1};
  // Kind 42 takes its colours from listFamily, which is why changing that family in the copied
  // context is enough to tell the pressed fill 0.1 from the selected fill 0.2.
  WidgetNode row = container(42);
  row.expanded = 1;
  EXPECT_FLOAT_EQ(rowStateColor(itemOf(row, false, true), c).r, 0.1f);
  EXPECT_FLOAT_EQ(rowStateColor(itemOf(row), c).r, 0.2f);
  row.expanded = 0;
  EXPECT_FLOAT_EQ(rowStateColor(itemOf(row), c).a, 0);
  w.disabled = 1;
  // The widget is still selected, and is drawn hovered and pressed as well; being disabled
  // outweighs all three.
  const std::uint64_t before = l.buffer.count;
  ASSERT_EQ(drawContainerBackground(l.buffer, itemOf(w, true, true), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.buffer.count, before);
}

// The 22 of kind 15 is the theme's cornerRadius 10 + 12. Kind 6 gets radius 0 even though it clips
// its children.
TEST(EffectPlans, ClipRadiiByKind) {
  struct Case {
    std::uint8_t kind;
    float radius;
  } cases[] = {{15, 22}, {16, 10}, {24, 10}, {17, 10}, {19, 14}, {23, 14}, {40, 8}, {6, 0}};
  for (const Case& k : cases) {
    WidgetNode w = container(k.kind);
    w.clipsContent = 1;
    const ClipCommand clip = effectClip(itemOf(w), kDefaultPaintContext);
    EXPECT_EQ(clip.elementId, 3u * 16 + 9) << int(k.kind);
    EXPECT_FLOAT_EQ(clip.radii.topLeft, k.radius) << int(k.kind);
    EXPECT_FLOAT_EQ(clip.radii.bottomRight, k.radius) << int(k.kind);
    w.clipsContent = 0;
    EXPECT_FLOAT_EQ(effectClip(itemOf(w), kDefaultPaintContext).radii.topLeft, 0) << int(k.kind);
  }
  WidgetNode small = container(19);
  small.clipsContent = 1;
  small.sizeClass = 1;
  EXPECT_FLOAT_EQ(effectClip(itemOf(small), kDefaultPaintContext).radii.topLeft, 12);
  small.kind = 15;
  // An explicit radius is clamped, not discarded: -3 gives 0, where falling back to the theme
  // would give 22.
  small.cornerRadiusOverride = -3;
  small.cornerRadiusOverridePresent = 1;
  EXPECT_FLOAT_EQ(surfaceClipRadius(itemOf(small), kDefaultPaintContext).topLeft, 0);
}

// Bit 0 of the flags asks for the theme's blur and the next two bits hold the level: 1 | 4 is
// level 2 and gives 16, while 4 alone asks for nothing. A widget radius above 0 wins over the
// theme, so 3 with the same flags stays 3.
TEST(EffectPlans, BlurFromTheWidgetOrTheTheme) {
  struct Case {
    float radius;
    std::uint8_t flags;
    float expected;
  } cases[] = {{5, 0, 5}, {0, 0, 0}, {0, 1, 0}, {0, 1 | 2, 8}, {0, 1 | 4, 16}, {0, 1 | 6, 8}, {0, 4, 0}, {3, 1 | 4, 3}};
  for (const Case& k : cases) {
    WidgetNode w = container(0);
    w.blurRadius = k.radius;
    w.blurFlags = k.flags;
    List l;
    ASSERT_EQ(drawWidgetBlur(l.buffer, itemOf(w), kDefaultPaintContext), PlatformError::Success);
    if (k.expected == 0) {
      EXPECT_EQ(l.buffer.count, 0u) << int(k.flags);
      continue;
    }
    ASSERT_EQ(l.buffer.count, 1u) << int(k.flags);
    EXPECT_EQ(kindOf(l.commands[0]), RenderCommandKind::Blur);
    EXPECT_EQ(l.commands[0].blur.elementId, 3u * 16 + 12);
    EXPECT_FLOAT_EQ(l.commands[0].blur.radius, k.expected);
  }
  WidgetNode flat = container(0);
  flat.blurRadius = 4;
  flat.layoutFrame.height = 0;
  List l;
  ASSERT_EQ(drawWidgetBlur(l.buffer, itemOf(flat), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(l.buffer.count, 0u);
}

// Stands in for the painted children: one fill with the recognisable identity 77, which shows
// where the callback ran between the clip's push and pop.
struct Children {
  static PlatformError draw(void*, DisplayListBuffer& list) { return appendFillRect(list, 77, {0, 0, 5, 5}, {}); }
};

TEST(EffectPlans, VirtualContainersClipTheirChildrenAndShowTheirBar) {
  // A list 100 high over 400 of rows.
  std::vector<WidgetNode> nodes(2);
  nodes[0] = container(3);
  nodes[0].layoutFrame = {0, 0, 200, 100};
  nodes[0].virtualized = 1;
  // 20 rows of 20 units make 400 units of content in a frame 100 high, so there is something to
  // scroll and a bar to show.
  nodes[0].itemCount = 20;
  nodes[0].rowExtent = 20;
  nodes[0].scrollAxes = 0;
  nodes[1] = container(43, 4);
  nodes[1].hasParent = 1;
  nodes[1].depth = 1;
  nodes[1].layoutFrame = {0, 0, 200, 400};
  const LayoutContext lc = defaultLayoutContext();
  List l;
  ASSERT_EQ(drawVirtualContainer(l.buffer, itemOf(nodes[0]), kDefaultPaintContext, nodes.data(), nodes.size(), 0, lc,
                                 &Children::draw, nullptr),
            PlatformError::Success);
  ASSERT_GE(l.buffer.count, 3u);
  EXPECT_EQ(kindOf(l.commands[0]), RenderCommandKind::PushClip);
  // This clip is part 1 of the widget, not the part 9 that effectClip uses.
  EXPECT_EQ(l.commands[0].clip.elementId, 3u * 16 + 1);
  EXPECT_FLOAT_EQ(l.commands[0].clip.radii.topLeft, 0);
  EXPECT_EQ(l.commands[1].fillRect.elementId, 77u);
  EXPECT_EQ(kindOf(l.commands[2]), RenderCommandKind::PopClip);
  // The vertical bar's track and thumb follow (parts 2 and 3).
  ASSERT_EQ(l.buffer.count, 5u);
  EXPECT_EQ(l.commands[3].fillRoundedRect.elementId, 3u * 16 + 2);
  EXPECT_EQ(l.commands[4].fillRoundedRect.elementId, 3u * 16 + 3);
  EXPECT_GT(l.commands[3].fillRoundedRect.rect.x, 190);
  // Padding larger than the frame: no bar.
  nodes[0].padding = {60, 0, 60, 0};
  List padded;
  ASSERT_EQ(drawVirtualContainer(padded.buffer, itemOf(nodes[0]), kDefaultPaintContext, nodes.data(), nodes.size(), 0,
                                 lc, &Children::draw, nullptr),
            PlatformError::Success);
  EXPECT_EQ(padded.buffer.count, 3u);
  nodes[0].padding = {};
  // This presentation value is how the widget asks for no bar; the content still overflows as
  // before.
  nodes[0].presentation = 2;
  List plain;
  ASSERT_EQ(drawVirtualContainer(plain.buffer, itemOf(nodes[0]), kDefaultPaintContext, nodes.data(), nodes.size(), 0,
                                 lc, &Children::draw, nullptr),
            PlatformError::Success);
  EXPECT_EQ(plain.buffer.count, 3u);
}

}  // namespace
}  // namespace ui::paint
