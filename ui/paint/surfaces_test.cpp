#include "ui/paint/surfaces.h"

#include <gtest/gtest.h>

#include <memory>

namespace ui::paint {
namespace {

struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[16]{};
  DisplayListBuffer buffer{commands, 0, 16, side.get()};
};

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
  ASSERT_EQ(l.buffer.count, 5u);
  EXPECT_FLOAT_EQ(l.commands[0].shadow.dy, 2);
  EXPECT_FLOAT_EQ(l.commands[0].shadow.blur, 8);
  const DrawLineCommand& left = l.commands[3].line;
  const DrawLineCommand& right = l.commands[4].line;
  EXPECT_EQ(left.elementId, 4u * 16 + 4);
  EXPECT_EQ(right.elementId, 4u * 16 + 5);
  EXPECT_FLOAT_EQ(right.start.x, 194);
  EXPECT_FLOAT_EQ(left.start.x, 190);
  EXPECT_FLOAT_EQ(left.start.y, 26);  // 48 long, centred
  EXPECT_FLOAT_EQ(left.end.y, 74);
  EXPECT_FLOAT_EQ(left.paint.color.r, 0.451f);

  PaintItem translucent = surface(22);
  translucent.overrides[kFillOverride] = {1, 1, 1, 0.5f, 1};
  List t;
  ASSERT_EQ(drawPanelSurface(t.buffer, translucent, kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(t.buffer.count, 2u);
  EXPECT_EQ(kindOf(t.commands[0]), RenderCommandKind::FillRoundedRect);

  List low;
  ASSERT_EQ(drawPanelSurface(low.buffer, surface(16, {0, 0, 200, 8}), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(low.buffer.count, 3u);
}

TEST(Surfaces, AFullListStopsWithEarlierCommandsKept) {
  auto side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[2]{};
  DisplayListBuffer list{commands, 0, 2, side.get()};
  EXPECT_EQ(drawMenuSurface(list, surface(24), kDefaultPaintContext), PlatformError::DisplayListFull);
  EXPECT_EQ(list.count, 2u);
}

}  // namespace
}  // namespace ui::paint
