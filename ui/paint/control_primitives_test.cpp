/*
 * Checks the shared emitters by appending into a small fixed list and reading the commands back by
 * index. The border, focus ring and icon tests compare kinds, identities and geometry with values
 * worked out by hand, and further cases cover clipped group members, empty targets and a full
 * list. The identity test calls the hash directly and needs no list.
 */
#include "ui/paint/control_primitives.h"

#include <gtest/gtest.h>

#include <memory>

namespace ui::paint {
namespace {

// Owns the storage that its buffer points into, so an instance has to stay where it was built. The
// side data is declared before buffer because members are initialised in declaration order and
// buffer takes side.get(). A capacity above 16 would overrun commands.
struct List {
  explicit List(std::uint64_t capacity = 16) : buffer{commands, 0, capacity, side.get()} {}
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[16]{};
  DisplayListBuffer buffer;
};

// The low four bits of kind are compared; anything above them is ignored.
RenderCommandKind kindOf(const RenderCommand& c) { return static_cast<RenderCommandKind>(c.kind & 15); }

// The default id 7 puts the item's command identities at 7 x 16 = 112 and up.
PaintItem item(std::uint8_t tone, std::uint64_t id = 7) {
  PaintItem p{};
  p.drawingId = id;
  p.frame = {0, 0, 10, 10};
  p.kind = 10;
  p.tone = tone;
  return p;
}

TEST(ControlPrimitives, BorderStrokesTheSnappedFrameOrNothing) {
  PaintContext c = kDefaultPaintContext;
  // With snapping on, the 1 wide stroke moves half its width inward: the frame from 0 to 10
  // becomes 0.5 with size 9, and the radius 2 becomes 1.5.
  c.snapGeometry = 1;
  List l;
  ASSERT_EQ(drawControlBorder(l.buffer, item(0), c, {2, 2, 2, 2}), PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 1u);
  const StrokeRectCommand& s = l.commands[0].strokeRect;
  EXPECT_EQ(kindOf(l.commands[0]), RenderCommandKind::StrokeRect);
  EXPECT_EQ(s.elementId, 7u * 16 + 2);
  EXPECT_FLOAT_EQ(s.rect.x, 0.5f);
  EXPECT_FLOAT_EQ(s.rect.y, 0.5f);
  EXPECT_FLOAT_EQ(s.rect.width, 9);
  EXPECT_FLOAT_EQ(s.rect.height, 9);
  EXPECT_FLOAT_EQ(s.strokeWidth, 1);
  EXPECT_FLOAT_EQ(s.radii.topLeft, 1.5f);
  EXPECT_FLOAT_EQ(s.paint.color.r, 0.898f);
  // Tones 4 and 5 have no border by default; a drawing id of 0 gives identity 0.
  ASSERT_EQ(drawControlBorder(l.buffer, item(4), c, {}), PlatformError::Success);
  ASSERT_EQ(drawControlBorder(l.buffer, item(5), c, {}), PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 1u);
  ASSERT_EQ(drawControlBorder(l.buffer, item(0, 0), c, {}), PlatformError::Success);
  EXPECT_EQ(l.commands[1].strokeRect.elementId, 0u);
}

TEST(ControlPrimitives, LaterGroupMembersClipTheirLeadingEdge) {
  const PaintContext& c = kDefaultPaintContext;
  // A fresh list per position keeps the counts independent: positions 0 and 1 append one command,
  // 2 and 3 append three.
  for (int position : {0, 1, 2, 3}) {
    List l;
    PaintItem p = item(0);
    p.frame = {20, 0, 10, 10};
    p.groupPosition = static_cast<std::uint8_t>(position);
    ASSERT_EQ(drawControlBorder(l.buffer, p, c, {}), PlatformError::Success);
    if (position < 2) {
      ASSERT_EQ(l.buffer.count, 1u) << int(position);
      continue;
    }
    ASSERT_EQ(l.buffer.count, 3u) << int(position);
    EXPECT_EQ(kindOf(l.commands[0]), RenderCommandKind::PushClip);
    EXPECT_EQ(kindOf(l.commands[1]), RenderCommandKind::StrokeRect);
    EXPECT_EQ(kindOf(l.commands[2]), RenderCommandKind::PopClip);
    const ClipCommand& clip = l.commands[0].clip;
    EXPECT_EQ(clip.elementId, 7u * 16);
    EXPECT_FLOAT_EQ(clip.rect.x, 20.5f);
    EXPECT_FLOAT_EQ(clip.rect.y, -1);
    // The clip runs from 20.5 to one stroke width past the frame's right edge, 20 + 10 + 1 = 31.
    EXPECT_FLOAT_EQ(clip.rect.width, 10.5f);
    EXPECT_FLOAT_EQ(clip.rect.height, 12);
  }
}

TEST(ControlPrimitives, FocusRingGrowsByTheThemeOffset) {
  List l;
  PaintItem p = item(0);
  // The ring grows by 2 on each side, so x goes from 10 to 8, the width from 100 to 104 and the
  // radius from 4 to 6.
  ASSERT_EQ(drawFocusRing(l.buffer, p, kDefaultPaintContext, 5, {10, 10, 100, 30}, {4, 4, 4, 4}),
            PlatformError::Success);
  const StrokeRectCommand& s = l.commands[0].strokeRect;
  EXPECT_EQ(s.elementId, 7u * 16 + 5);
  EXPECT_FLOAT_EQ(s.rect.x, 8);
  EXPECT_FLOAT_EQ(s.rect.width, 104);
  EXPECT_FLOAT_EQ(s.radii.bottomLeft, 6);
  EXPECT_FLOAT_EQ(s.strokeWidth, 2);
  EXPECT_FLOAT_EQ(s.paint.color.g, 0.6314f);
  // The override's green of 0 differs from the theme's 0.6314, which shows which colour was taken.
  // Clearing the drawing id checks in the same call that the part index alone makes no identity.
  p.overrides[kFocusRingOverride] = {1, 0, 0, 1, 1};
  p.drawingId = 0;
  ASSERT_EQ(drawFocusRing(l.buffer, p, kDefaultPaintContext, 5, {10, 10, 100, 30}, {}), PlatformError::Success);
  EXPECT_EQ(l.commands[1].strokeRect.elementId, 0u);
  EXPECT_FLOAT_EQ(l.commands[1].strokeRect.paint.color.g, 0);
}

const PathElement kElements[] = {{{{0, 0}}, 0}, {{{24, 24}}, 1}};
// Both paths cover the same two elements and differ in paint alone, so each one yields a single
// command: path 0 has no fill mode, and path 1 has a stroke mode but no width.
const VectorPath kPaths[] = {
    {0, 2, {0, 0, 0, 0}, kPaintNone, {0, 0, 0, 0}, kPaintCurrent, 2, 1},
    {0, 2, {0, 1, 0, 1}, kPaintOwn, {0, 0, 0, 0}, kPaintCurrent, 0, 1},
};
const VectorDrawing kDrawing{kElements, 2, kPaths, 2, {0, 0, 24, 24}};

TEST(ControlPrimitives, AnIconIsFittedCentredAndUndone) {
  List l;
  ASSERT_EQ(emitControlPrimitive(l.buffer, 3, 5, {0, 0, 48, 24}, {1, 0, 0, 1}, kDrawing), PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 4u);
  const RenderTransform& t = l.commands[0].transform;
  EXPECT_EQ(kindOf(l.commands[0]), RenderCommandKind::Transform);
  EXPECT_FLOAT_EQ(t.a, 1);
  EXPECT_FLOAT_EQ(t.e, 12);
  EXPECT_FLOAT_EQ(t.f, 0);
  // Path 0: stroke only (identity 3 x 16 + 5 + 1); path 1: fill only, its stroke width is 0.
  EXPECT_EQ(kindOf(l.commands[1]), RenderCommandKind::StrokePath);
  EXPECT_EQ(l.commands[1].strokePath.elementId, 3u * 16 + 5 + 1);
  EXPECT_FLOAT_EQ(l.commands[1].strokePath.paint.color.r, 1);
  EXPECT_EQ(l.commands[1].strokePath.roundCap, 1);
  EXPECT_EQ(kindOf(l.commands[2]), RenderCommandKind::FillPath);
  EXPECT_EQ(l.commands[2].fillPath.elementId, 3u * 16 + 5 + 2);
  EXPECT_FLOAT_EQ(l.commands[2].fillPath.paint.color.g, 1);
  EXPECT_EQ(l.commands[2].fillPath.path.count, 2u);
  EXPECT_FLOAT_EQ(l.commands[3].transform.e, -12);
  EXPECT_FLOAT_EQ(l.commands[3].transform.a, 1);

  List scaled;
  // The height of -12 is flipped to the range 8 to 20, so the scale is 12 / 24 = 0.5 and the
  // vertical offset 8. The inverse is then 2 and -16, and owner 0 leaves the stroke without an
  // identity.
  ASSERT_EQ(emitControlPrimitive(scaled.buffer, 0, 5, {10, 20, 12, -12}, {}, kDrawing), PlatformError::Success);
  EXPECT_FLOAT_EQ(scaled.commands[0].transform.a, 0.5f);
  EXPECT_FLOAT_EQ(scaled.commands[0].transform.f, 8);
  EXPECT_EQ(scaled.commands[1].strokePath.elementId, 0u);
  EXPECT_FLOAT_EQ(scaled.commands[3].transform.a, 2);
  EXPECT_FLOAT_EQ(scaled.commands[3].transform.f, -16);
}

TEST(ControlPrimitives, DegenerateTargetsAndFullLists) {
  List l;
  ASSERT_EQ(emitControlPrimitive(l.buffer, 3, 5, {0, 0, 0, 24}, {}, kDrawing), PlatformError::Success);
  // 0.02 / 24 is about 0.00083, whose square is below the 1e-6 limit, although the rectangle
  // itself is not empty.
  ASSERT_EQ(emitControlPrimitive(l.buffer, 3, 5, {0, 0, 0.02f, 0.02f}, {}, kDrawing), PlatformError::Success);
  EXPECT_EQ(l.buffer.count, 0u);
  // The single slot goes to the opening transform, so the first path's stroke is the append that
  // fails.
  List one(1);
  EXPECT_EQ(emitControlPrimitive(one.buffer, 3, 5, {0, 0, 24, 24}, {}, kDrawing), PlatformError::DisplayListFull);
  EXPECT_EQ(one.buffer.count, 1u);
  EXPECT_EQ(kindOf(one.commands[0]), RenderCommandKind::Transform);
}

TEST(ControlPrimitives, PrimitiveIdentitiesAreStableAndNeverZero) {
  const std::uint64_t a = primitiveIdentity(0x5eed59a200000005u, 7, 0);
  // Equal inputs must agree, while changing just the last value or just the seed must change the
  // result.
  EXPECT_EQ(a, primitiveIdentity(0x5eed59a200000005u, 7, 0));
  EXPECT_NE(a, primitiveIdentity(0x5eed59a200000005u, 7, 1));
  EXPECT_NE(a, primitiveIdentity(0x5eed59a200000006u, 7, 0));
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_GT(primitiveIdentity(i, i, i), 0u);
}

}  // namespace
}  // namespace ui::paint
