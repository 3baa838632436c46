/*
 * Runs the surface recipes into small in-memory command lists and checks the commands they leave
 * there. The first tests build a PaintItem by hand and pin counts, order, identities, geometry and
 * colours under the default context. The appearance-owner tests start from a WidgetNode, attach an
 * owner callback, turn the node into an item with makePaintItem and draw it. One owner gives the
 * built-in answers and must change nothing, while fixedOwner gives distinctive values that must
 * turn up in the commands. The death test shares gShortWidth with fixedOwner to make one answer a
 * byte too short.
 */
#include "ui/paint/surfaces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/container_recipes.h"
#include "ui/paint/disclosure_group_recipes.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "ui/paint/surface_recipes.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

// The buffer points into the same object, at its commands and side data, so those two members must
// stay declared before it. A List has to be used where it was created, because a moved one would
// still point at the old array.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[16]{};
  DisplayListBuffer buffer{commands, 0, 16, side.get()};
};

// Just the low four bits of the kind field name the command, so the bits above them are masked off
// before comparing.
RenderCommandKind kindOf(const RenderCommand& c) { return static_cast<RenderCommandKind>(c.kind & 15); }

PaintItem surface(std::uint8_t kind, RenderRect frame = {0, 0, 200, 100}) {
  PaintItem p{};
  p.drawingId = 4;
  p.kind = kind;
  p.frame = frame;
  return p;
}

TEST(Surfaces, AMenuDrawsShadowFillAndBorderInTheDefaultTheme) {
  List l;
  ASSERT_EQ(drawMenuSurface(l.buffer, surface(24), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 3u);
  EXPECT_EQ(kindOf(l.commands[0]), RenderCommandKind::Shadow);
  EXPECT_EQ(l.commands[0].shadow.elementId, 4u * 16 + 1);
  EXPECT_FLOAT_EQ(l.commands[0].shadow.dy, 8);
  EXPECT_FLOAT_EQ(l.commands[0].shadow.blur, 24);
  EXPECT_FLOAT_EQ(l.commands[0].shadow.spread, -12);
  EXPECT_FLOAT_EQ(l.commands[0].shadow.color.a, 0.102f);
  EXPECT_EQ(kindOf(l.commands[1]), RenderCommandKind::FillRoundedRect);
  EXPECT_FLOAT_EQ(l.commands[1].fillRoundedRect.paint.color.r, 1);
  EXPECT_FLOAT_EQ(l.commands[1].fillRoundedRect.radii.topLeft, 10);
  EXPECT_EQ(kindOf(l.commands[2]), RenderCommandKind::StrokeRect);
  EXPECT_EQ(l.commands[2].strokeRect.elementId, 4u * 16 + 3);
  EXPECT_FLOAT_EQ(l.commands[2].strokeRect.paint.color.r, 0.898f);
  EXPECT_FLOAT_EQ(l.commands[2].strokeRect.strokeWidth, 1);

  // Size class 1 takes the menu's default radius from 10 to 8. With offset, blur and spread all
  // zero no shadow command is added, so the fill moves up to index 0 and the count drops from 3 to
  // 2.
  PaintItem small = surface(25);
  small.sizeClass = 1;
  PaintContext flat = kDefaultPaintContext;
  flat.shadowOffsetY = flat.shadowBlur = flat.shadowSpread = 0;
  List m;
  ASSERT_EQ(drawMenuSurface(m.buffer, small, flat), PlatformError::Success);
  ASSERT_EQ(m.buffer.count, 2u);
  EXPECT_FLOAT_EQ(m.commands[0].fillRoundedRect.radii.bottomLeft, 8);
}

TEST(Surfaces, PanelsShadowOnlyOpaqueFillsAndKind16HasAGrip) {
  List l;
  ASSERT_EQ(drawPanelSurface(l.buffer, surface(16, {0, 0, 200, 100}), kDefaultPaintContext), PlatformError::Success);
  // Shadow, fill, border and two grip lines, in that order; the indexes 3 and 4 below rely on it.
  ASSERT_EQ(l.buffer.count, 5u);
  EXPECT_FLOAT_EQ(l.commands[0].shadow.dy, 2);
  EXPECT_FLOAT_EQ(l.commands[0].shadow.blur, 8);
  const DrawLineCommand& left = l.commands[3].line;
  const DrawLineCommand& right = l.commands[4].line;
  EXPECT_EQ(left.elementId, 4u * 16 + 4);
  EXPECT_EQ(right.elementId, 4u * 16 + 5);
  // The right line stands 6 in from the frame's right edge (200 - 6) and the left one 4 further
  // in. Vertically (100 - 48) / 2 = 26 is the start and 26 + 48 = 74 the end.
  EXPECT_FLOAT_EQ(right.start.x, 194);
  EXPECT_FLOAT_EQ(left.start.x, 190);
  EXPECT_FLOAT_EQ(left.start.y, 26);  // 48 long, centred
  EXPECT_FLOAT_EQ(left.end.y, 74);
  EXPECT_FLOAT_EQ(left.paint.color.r, 0.451f);

  // The fourth number is an alpha of 0.5 and the fifth marks the override as present. A fill that
  // is not opaque drops the shadow, and kind 22 has no grip, which leaves fill and border.
  PaintItem translucent = surface(22);
  translucent.overrides[kFillOverride] = {1, 1, 1, 0.5f, 1};
  List t;
  ASSERT_EQ(drawPanelSurface(t.buffer, translucent, kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(t.buffer.count, 2u);
  EXPECT_EQ(kindOf(t.commands[0]), RenderCommandKind::FillRoundedRect);

  // A frame 8 high keeps the shadow, fill and border but gets no grip lines.
  List low;
  ASSERT_EQ(drawPanelSurface(low.buffer, surface(16, {0, 0, 200, 8}), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(low.buffer.count, 3u);
}

// The menu needs three commands and the list holds two, so the border is the one refused. The
// count stays at 2, since the recipe does not roll back what it already appended.
TEST(Surfaces, AFullListStopsWithEarlierCommandsKept) {
  auto side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[2]{};
  DisplayListBuffer list{commands, 0, 2, side.get()};
  EXPECT_EQ(drawMenuSurface(list, surface(24), kDefaultPaintContext), PlatformError::DisplayListFull);
  EXPECT_EQ(list.count, 2u);
}

// --- The surfaces' appearance owner ----------------------------------------------------------------

using SurfaceRecipe = PlatformError (*)(DisplayListBuffer&, const PaintItem&, const PaintContext&);
// The recipe is stored beside the kind because the kind alone does not select it: kind 15 is
// listed twice, for its background and its caption.
struct Owned {
  std::uint8_t kind;
  SurfaceRecipe recipe;
};
const Owned kOwnedSurfaces[] = {
    {17, drawNoticeBanner},     {18, drawTitledCard},     {19, drawLargeOverlaySurface},
    {21, drawStandardOverlaySurface}, {23, drawElevatedSurface}, {16, drawPanelSurface},
    {22, drawPanelSurface},     {24, drawMenuSurface},    {25, drawMenuSurface},
    {14, drawDisclosureHeader}, {15, drawGroupBackground}, {15, drawGroupCaption},
    {12, drawPanel},
};

// Same self-pointing layout as List, with room for 96 commands so that the recipes compared here
// do not run into DisplayListFull.
struct BigList {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[96]{};
  DisplayListBuffer buffer{commands, 0, 96, side.get()};
};

// Variant 0 takes the default branch and keeps the plain node. The label length is given
// separately from the text, so 7 must change together with "Surface".
WidgetNode ownedNode(std::uint8_t kind, int variant) {
  WidgetNode n{};
  n.id = 6;
  n.kind = kind;
  n.label = "Surface";
  n.labelLength = 7;
  n.tone = 3;
  switch (variant) {
    case 1: n.sizeClass = 1, n.focusedState = 1; break;
    case 2: n.sizeClass = 2, n.expanded = 1; break;
    case 3:
      // The two scalar overrides have separate presence flags, while a colour carries its flag as
      // the fifth number. Focus is set as well, so that the ring override has a ring to colour.
      n.cornerRadiusOverride = 4, n.cornerRadiusOverridePresent = 1;
      n.overrideScalar = 2, n.overrideScalarPresent = 1;
      n.overrideColors[kFillOverride] = {0.1f, 0.2f, 0.3f, 1, 1};
      n.overrideColors[kFocusRingOverride] = {1, 0, 1, 1, 1};
      n.focusedState = 1;
      break;
    default: break;
  }
  return n;
}

TEST(SurfaceAppearance, TheBuiltInRuleAppearanceOwnerDrawsTheSurfacesAsWithout) {
  for (const Owned& s : kOwnedSurfaces)
    for (int variant = 0; variant < 4; ++variant) {
      SCOPED_TRACE(testing::Message() << "kind " << int(s.kind) << " variant " << variant);
      // Both nodes come from the same variant and differ in the owner alone, so a differing
      // command can be put down to the owner.
      WidgetNode plain = ownedNode(s.kind, variant), owned = plain;
      owned.appearanceOwner = paintHookSlot(testing_programs::builtinAppearanceProgram);
      const RenderRect frame{10, 10, 180, 70};
      BigList a, b;
      ASSERT_EQ(s.recipe(a.buffer, makePaintItem(plain, frame, false, false, plain.focusedState != 0, 0),
                         kDefaultPaintContext),
                PlatformError::Success);
      ASSERT_EQ(s.recipe(b.buffer, makePaintItem(owned, frame, false, false, owned.focusedState != 0, 0),
                         kDefaultPaintContext),
                PlatformError::Success);
      // The count check is fatal because the loop below is bounded by the first list and indexes
      // both.
      ASSERT_EQ(a.buffer.count, b.buffer.count);
      for (std::uint64_t i = 0; i < a.buffer.count; ++i) EXPECT_TRUE(commandsEqual(a.commands[i], b.commands[i])) << i;
    }
}

// The built-in answers, except a surface radius of 7, border widths of 3, a ring radius of 5, a
// red ring and a green panel fill; gShortWidth cuts the width answer by one byte.
bool gShortWidth = false;
// The built-in program runs first, so its answer and length stand for each op the switch does not
// handle. The handled ops then overwrite the same answer buffer and return their own length.
std::size_t fixedOwner(const void* q, std::size_t length, void* answer, std::size_t capacity) {
  const std::size_t n = testing_programs::builtinAppearanceProgram(q, length, answer, capacity);
  // The op byte is read only from a request of the expected size; a query of another length keeps
  // the built-in answer.
  if (length != appearance_wire::kRequestSize) return n;
  const std::uint8_t op = static_cast<const std::uint8_t*>(q)[appearance_wire::kOpAt];
  auto* a = static_cast<std::uint8_t*>(answer);
  const auto color = [&](float r, float g, float b) {
    putF(a, r), putF(a + 4, g), putF(a + 8, b), putF(a + 12, 1);
    return std::size_t{16};
  };
  switch (op) {
    case kAppearanceSurfaceRadius: putF(a, 7); return 4;
    // All four bytes are written either way; the returned length alone makes the answer short.
    case kAppearanceSurfaceBorderWidth: putF(a, 3); return gShortWidth ? 3 : 4;
    case kAppearanceFocusRingRadius: putF(a, 5); return 4;
    case kAppearanceFocusRing: return color(1, 0, 0);
    case kAppearanceFillOverride: return color(0, 1, 0);
    default: return n;
  }
}

// The counter goes down only on commands of the wanted kind, because the kind is tested first, so
// nth = 1 finds the second match. The result points into the list and is null when there are too
// few matches.
const RenderCommand* kindAt(const BigList& l, RenderCommandKind k, int nth = 0) {
  for (std::uint64_t i = 0; i < l.buffer.count; ++i)
    if (kindOf(l.commands[i]) == k && nth-- == 0) return &l.commands[i];
  return nullptr;
}

TEST(SurfaceAppearance, TheOwnersRadiiWidthsAndColoursAreDrawn) {
  // The node is taken by value, so setting the owner leaves the caller's node alone. A failed
  // ASSERT here leaves just the lambda, not the whole test.
  const auto draw = [](SurfaceRecipe recipe, WidgetNode n, BigList& l) {
    n.appearanceOwner = paintHookSlot(fixedOwner);
    ASSERT_EQ(recipe(l.buffer, makePaintItem(n, {0, 0, 160, 60}, false, false, n.focusedState != 0, 0),
                     kDefaultPaintContext),
              PlatformError::Success);
  };
  for (const Owned& s : {Owned{24, drawMenuSurface}, Owned{16, drawPanelSurface}, Owned{18, drawTitledCard},
                         Owned{17, drawNoticeBanner}, Owned{20, drawLargeOverlaySurface}}) {
    SCOPED_TRACE(int(s.kind));
    BigList l;
    draw(s.recipe, ownedNode(s.kind, 0), l);
    ASSERT_NE(kindAt(l, RenderCommandKind::StrokeRect), nullptr);
    EXPECT_EQ(kindAt(l, RenderCommandKind::StrokeRect)->strokeRect.strokeWidth, 3);
    EXPECT_EQ(kindAt(l, RenderCommandKind::FillRoundedRect)->fillRoundedRect.radii.topLeft, 7);
  }
  BigList grip;
  draw(drawPanelSurface, ownedNode(16, 0), grip);
  ASSERT_NE(kindAt(grip, RenderCommandKind::DrawLine), nullptr);
  // The grip lines take their width from the same border width answer as the frame, hence 3 here
  // too.
  EXPECT_EQ(kindAt(grip, RenderCommandKind::DrawLine)->line.strokeWidth, 3);

  WidgetNode header = ownedNode(14, 0);
  header.overrideColors[kFillOverride] = {0.5f, 0.5f, 0.5f, 1, 1};
  header.focusedState = 1;
  BigList disclosure;
  draw(drawDisclosureHeader, header, disclosure);
  EXPECT_EQ(kindAt(disclosure, RenderCommandKind::FillRoundedRect)->fillRoundedRect.radii.topLeft, 7);
  EXPECT_EQ(kindAt(disclosure, RenderCommandKind::DrawLine)->line.strokeWidth, 3);
  const RenderCommand* ring = kindAt(disclosure, RenderCommandKind::StrokeRect);
  ASSERT_NE(ring, nullptr);
  // The ring's corner is the owner's 5 plus the ring offset of the context, so it does not reuse
  // the surface radius of 7.
  EXPECT_EQ(ring->strokeRect.radii.topLeft, 5 + kDefaultPaintContext.focusRingOffset);
  EXPECT_EQ(ring->strokeRect.paint.color.r, 1);
  EXPECT_EQ(ring->strokeRect.paint.color.g, 0);

  BigList group;
  draw(drawGroupBackground, ownedNode(15, 0), group);  // tone 3: fill and border
  EXPECT_EQ(kindAt(group, RenderCommandKind::StrokeRect)->strokeRect.strokeWidth, 3);

  BigList panel;
  WidgetNode bordered = ownedNode(12, 0);
  bordered.overrideColors[kBorderOverride] = {0, 0, 0, 1, 1};
  draw(drawPanel, bordered, panel);
  const RenderCommand* fill = kindAt(panel, RenderCommandKind::FillRoundedRect);
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->fillRoundedRect.radii.topLeft, 7);
  EXPECT_EQ(fill->fillRoundedRect.paint.color.g, 1);
  EXPECT_EQ(fill->fillRoundedRect.paint.color.r, 0);
  EXPECT_EQ(kindAt(panel, RenderCommandKind::StrokeRect)->strokeRect.strokeWidth, 3);
}

// The flag is never set back. EXPECT_DEATH runs this statement in a child process, so the parent
// still has it false for the other tests.
void drawWithAShortWidthAnswer(const Owned& s) {
  gShortWidth = true;
  WidgetNode n = ownedNode(s.kind, 0);
  n.overrideColors[kBorderOverride] = {0, 0, 0, 1, 1};  // a panel asks its width for a border only
  n.appearanceOwner = paintHookSlot(fixedOwner);
  BigList l;
  (void)s.recipe(l.buffer, makePaintItem(n, {0, 0, 160, 60}, false, false, false, 0), kDefaultPaintContext);
}

TEST(SurfaceAppearanceDeathTest, AWidthAnswerOfTheWrongSizeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Owned& s : {Owned{24, drawMenuSurface}, Owned{17, drawNoticeBanner}, Owned{14, drawDisclosureHeader},
                         Owned{12, drawPanel}}) {
    SCOPED_TRACE(int(s.kind));
    // The caret ties the message to the start of the child's error output, so other text printed
    // ahead of it fails the test.
    EXPECT_DEATH(drawWithAShortWidthAnswer(s), "^invalid compiled appearance scalar\n");
  }
}

}  // namespace
}  // namespace ui::paint
