/*
 * Draws single widgets into a fixed list of commands and checks what comes out: which commands, in
 * what order, under which identity, and with what size, place and colour. The fixture builds a
 * node, turns it into a paint item and hands that with a context to one recipe, which fills the
 * List's buffer. Text is measured by a stub of 10 units per byte, so widths can be worked out by
 * hand. Two tests do without the fixture: one asks about focus over a flat array of nodes, the
 * other walks a whole canvas.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/commands/render_command_list.h"
#include "ui/paint/change_detection.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/disclosure_group_recipes.h"
#include "ui/paint/focus_group_recipes.h"
#include "ui/paint/icons.h"
#include "ui/paint/paint_walk.h"
#include "ui/paint/surface_recipes.h"
#include "ui/paint/tooltip_recipes.h"

namespace ui::paint {
namespace {

// The text and the font size are ignored, so a width depends on the byte count alone: "Recent" has
// 6 bytes and measures 60.
float tenPerByte(void*, std::uint64_t, const char*, std::uint64_t length, float) {
  return 10.0f * static_cast<float>(length);
}

// The buffer holds raw pointers into commands and side, so neither may be resized or replaced
// while a recipe draws or a test reads the result.
struct List {
  // The vector has its full size from the start, because recipes write through the buffer's
  // pointer. Its size is therefore the capacity, and buffer.count says how many commands are
  // filled.
  explicit List(std::uint64_t capacity = 256) : commands(capacity), side(std::make_unique<DisplayListSideData>()) {
    buffer = {commands.data(), 0, capacity, side.get()};
  }
  std::vector<RenderCommand> commands;
  std::unique_ptr<DisplayListSideData> side;
  DisplayListBuffer buffer;

  // Only the low four bits of the kind byte are compared, so whatever the upper bits hold does not
  // affect a test.
  RenderCommandKind kind(std::uint64_t i) const { return static_cast<RenderCommandKind>(commands[i].kind & 15u); }
  std::uint64_t id(std::uint64_t i) const { return frame::renderCommandElementId(commands[i]); }
  // Gives the first command with this identity, or null when there is none among the filled ones.
  const RenderCommand* find(std::uint64_t identity) const {
    for (std::uint64_t i = 0; i < buffer.count; ++i)
      if (id(i) == identity) return &commands[i];
    return nullptr;
  }
  std::uint64_t countKind(RenderCommandKind k) const {
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < buffer.count; ++i) n += kind(i) == k;
    return n;
  }
};

// The context is a copy of the defaults and GoogleTest makes a new fixture for each test, so a
// test may change theme values without touching the next one.
class RaisedSurfaces : public ::testing::Test {
 protected:
  void SetUp() override { context_.textMeasurer = &measurer_; }
  // Each node gets id 5, which part() relies on. The label length is in bytes without the closing
  // null, the number that tenPerByte multiplies.
  WidgetNode widget(std::uint8_t kind, const char* text = "") {
    WidgetNode n{};
    n.id = 5;
    n.kind = kind;
    n.label = text;
    n.labelLength = std::char_traits<char>::length(text);
    return n;
  }
  // The default frame starts at 0, so expected left and top coordinates can be read directly as
  // insets.
  PaintItem itemOf(const WidgetNode& n, RenderRect frame = {0, 0, 200, 100}) {
    return makePaintItem(n, frame, false, false, false, 0);
  }
  // An identity is drawing id x 16 + part, so part(3) is 83. The 5 must stay equal to the id set
  // in widget().
  std::uint64_t part(std::uint64_t p) const { return 5 * 16 + p; }
  TextMeasurer measurer_{nullptr, tenPerByte, nullptr, nullptr};
  PaintContext context_ = kDefaultPaintContext;
};

TEST_F(RaisedSurfaces, OverlayShadowsRadiiAndText) {
  List list;
  ASSERT_EQ(drawLargeOverlaySurface(list.buffer, itemOf(widget(19, "Title")), context_), PlatformError::Success);
  // Overlay parts run shadow 1, fill 2, border 3, text 4, in drawing order, so each lies over the
  // one before.
  ASSERT_EQ(list.buffer.count, 4u);
  EXPECT_EQ(list.kind(0), RenderCommandKind::Shadow);
  EXPECT_EQ(list.id(0), part(1));
  EXPECT_EQ(list.id(1), part(2));
  EXPECT_EQ(list.id(2), part(3));
  EXPECT_EQ(list.id(3), part(4));
  EXPECT_FLOAT_EQ(list.commands[3].text.source.size, 20) << "the heading size";
  // The inset is 24 across, and the baseline at 44 is 24 plus the text size of 20.
  EXPECT_FLOAT_EQ(list.commands[3].text.source.originX, 24);
  EXPECT_FLOAT_EQ(list.commands[3].text.source.originY, 44);

  // With all three shadow lengths at 0 no shadow is emitted. A spread of -1 alone brings it back,
  // so the rule asks for a value other than 0, not for a positive one.
  context_.shadowOffsetY = context_.shadowBlur = context_.shadowSpread = 0;
  List flat;
  ASSERT_EQ(drawLargeOverlaySurface(flat.buffer, itemOf(widget(19)), context_), PlatformError::Success);
  EXPECT_EQ(flat.countKind(RenderCommandKind::Shadow), 0u);
  context_.shadowSpread = -1;
  List spread;
  ASSERT_EQ(drawLargeOverlaySurface(spread.buffer, itemOf(widget(19)), context_), PlatformError::Success);
  EXPECT_EQ(spread.countKind(RenderCommandKind::Shadow), 1u);

  WidgetNode large = widget(20);
  large.sizeClass = 2;
  List l;
  ASSERT_EQ(drawLargeOverlaySurface(l.buffer, itemOf(large), context_), PlatformError::Success);
  EXPECT_FLOAT_EQ(l.find(part(2))->fillRoundedRect.radii.topLeft, 16);
  WidgetNode small = widget(21);
  small.sizeClass = 1;
  List s;
  ASSERT_EQ(drawStandardOverlaySurface(s.buffer, itemOf(small), context_), PlatformError::Success);
  EXPECT_FLOAT_EQ(s.find(part(2))->fillRoundedRect.radii.topLeft, 8);
  List elevated;
  // The node has a label, so finding no text command shows that the elevated surface ignores it,
  // not that there was nothing to draw.
  ASSERT_EQ(drawElevatedSurface(elevated.buffer, itemOf(widget(23, "no text drawn")), context_),
            PlatformError::Success);
  EXPECT_EQ(elevated.countKind(RenderCommandKind::DrawText), 0u);
  EXPECT_FLOAT_EQ(elevated.find(part(2))->fillRoundedRect.radii.topLeft, 14);
}

TEST_F(RaisedSurfaces, CardsAndTheirHeadingOrigin) {
  List empty;
  ASSERT_EQ(drawTitledCard(empty.buffer, itemOf(widget(18)), context_), PlatformError::Success);
  // A card's parts start with the fill: fill 1, border 2, text 3, unlike the overlays, whose part
  // 1 is the shadow. An empty label adds no text command.
  ASSERT_EQ(empty.buffer.count, 2u) << "fill and border only";
  EXPECT_EQ(empty.id(0), part(1));
  EXPECT_EQ(empty.id(1), part(2));
  // The frame begins off the pixel grid. Geometry snapping alone leaves the text at 0.3 + 16 =
  // 16.3; text has its own switch, which then moves it to 16.
  const RenderRect frame{0.3f, 0.3f, 200, 100};
  context_.snapGeometry = 1;
  List loose;
  ASSERT_EQ(drawTitledCard(loose.buffer, itemOf(widget(18, "Card"), frame), context_), PlatformError::Success);
  EXPECT_FLOAT_EQ(loose.find(part(3))->text.source.originX, 16.3f) << "geometry snapping leaves text alone";
  EXPECT_FLOAT_EQ(loose.find(part(3))->text.source.size, 15);
  // snapGeometry stays on from above, so both switches are set now. The baseline of 31 is the
  // inset of 16 plus the text size of 15, with the 0.3 rounded away.
  context_.snapText = 1;
  List snapped;
  ASSERT_EQ(drawTitledCard(snapped.buffer, itemOf(widget(18, "Card"), frame), context_), PlatformError::Success);
  EXPECT_FLOAT_EQ(snapped.find(part(3))->text.source.originX, 16);
  EXPECT_FLOAT_EQ(snapped.find(part(3))->text.source.originY, 31);
}

TEST_F(RaisedSurfaces, BannerIconsByTone) {
  // The icon's commands as emitted on their own, to compare with.
  const auto iconCommands = [&](const char* name, RenderColor color) {
    // An ASSERT macro would not compile in this lambda, because on failure it returns without a
    // value; EXPECT carries on and lets the list be returned.
    auto list = std::make_unique<List>();
    const PaintItem item = itemOf(widget(17));
    // The icon is 16 high in a row of 17.5, so it sits (17.5 - 16) / 2 = 0.75 below the inset, at
    // y 16.75.
    EXPECT_EQ(drawItemIcon(list->buffer, item, 3, {16, 16 + (17.5f - 16) / 2, 16, 16}, color, *lookupIcon(name)),
              PlatformError::Success);
    return list;
  };
  const auto strokeColours = [](const List& l) {
    // One red value is kept per stroke, in command order, so the lists also differ when two icons
    // have different numbers of strokes.
    std::vector<float> reds;
    for (std::uint64_t i = 0; i < l.buffer.count; ++i)
      if (l.kind(i) == RenderCommandKind::StrokePath) reds.push_back(l.commands[i].strokePath.paint.color.r);
    return reds;
  };
  WidgetNode alert = widget(17, "Careful");
  alert.tone = 5;
  List a;
  ASSERT_EQ(drawNoticeBanner(a.buffer, itemOf(alert), context_), PlatformError::Success);
  const auto expectedAlert = iconCommands("alert", toRenderColor(context_.tintColor));
  // 2 for fill and border, then the icon's own commands, then 1 for the text. The icon's share is
  // counted from a separate drawing, so a change to the icon's shape does not break the test.
  EXPECT_EQ(a.buffer.count, 2 + expectedAlert->buffer.count + 1);
  EXPECT_EQ(strokeColours(a), strokeColours(*expectedAlert));
  EXPECT_NE(a.find(part(10)), nullptr);
  // Inset 16, icon 16 and gap 12 put the start of the text at 44.
  EXPECT_FLOAT_EQ(a.find(part(10))->text.source.originX, 16 + 16 + 12);

  // The last 1 marks the override as present. The accent then replaces the tint colour that tone 5
  // gave the icon.
  alert.overrideColors[kAccentOverride] = {0, 0, 1, 1, 1};
  List accented;
  ASSERT_EQ(drawNoticeBanner(accented.buffer, itemOf(alert), context_), PlatformError::Success);
  EXPECT_EQ(strokeColours(accented), strokeColours(*iconCommands("alert", {0, 0, 1, 1})));

  // Tone 0 shows the info icon in the plain foreground colour, with the same make-up of fill,
  // border, icon and text.
  List info;
  ASSERT_EQ(drawNoticeBanner(info.buffer, itemOf(widget(17, "Note")), context_), PlatformError::Success);
  const auto expectedInfo = iconCommands("info", toRenderColor(context_.foregroundColor));
  EXPECT_EQ(info.buffer.count, 2 + expectedInfo->buffer.count + 1);
  EXPECT_EQ(strokeColours(info), strokeColours(*expectedInfo));
}

TEST_F(RaisedSurfaces, OverlayBackdrop) {
  WidgetNode n = widget(19);
  // The area differs from the item's 200 x 100 frame, so a blur 640 wide shows that the backdrop
  // covers the area passed in and not just the overlay.
  const RenderRect area{0, 0, 640, 480};
  List none;
  ASSERT_EQ(drawOverlayBackdrop(none.buffer, itemOf(n), context_, area), PlatformError::Success);
  EXPECT_EQ(none.buffer.count, 0u) << "no backdrop flag";
  n.backdrop = 1;
  List dimmed;
  ASSERT_EQ(drawOverlayBackdrop(dimmed.buffer, itemOf(n), context_, area), PlatformError::Success);
  // The blur comes before the scrim, so the scrim tints the blurred picture and is not blurred
  // with it.
  ASSERT_EQ(dimmed.buffer.count, 2u);
  EXPECT_EQ(dimmed.kind(0), RenderCommandKind::Blur);
  EXPECT_EQ(dimmed.id(0), part(13));
  EXPECT_FLOAT_EQ(dimmed.commands[0].blur.radius, context_.backdropBlurRadius);
  EXPECT_FLOAT_EQ(dimmed.commands[0].blur.rect.width, 640);
  EXPECT_EQ(dimmed.id(1), part(14));
  EXPECT_FLOAT_EQ(dimmed.commands[1].fillRect.paint.color.a, context_.scrimColor.a);
  // With a blur radius of 0 and a scrim alpha of 0 there is nothing to show: the flag is still
  // set, yet no command is emitted and the result is Success.
  context_.backdropBlurRadius = 0;
  context_.scrimColor.a = 0;
  List off;
  ASSERT_EQ(drawOverlayBackdrop(off.buffer, itemOf(n), context_, area), PlatformError::Success);
  EXPECT_EQ(off.buffer.count, 0u);
}

TEST_F(RaisedSurfaces, ADefaultThemeBackdropIsAFourUnitBlurUnderALightScrim) {
  WidgetNode n = widget(20);
  n.backdrop = 1;
  List list;
  // The expected numbers are written out here, so a change to the default theme fails this test,
  // while the one above compares with the context's own fields and would follow it. No measurer is
  // set, as a backdrop has no text.
  const PaintContext defaults = kDefaultPaintContext;
  ASSERT_EQ(drawOverlayBackdrop(list.buffer, itemOf(n), defaults, RenderRect{0, 0, 640, 480}), PlatformError::Success);
  ASSERT_EQ(list.buffer.count, 2u);
  ASSERT_EQ(list.kind(0), RenderCommandKind::Blur);
  EXPECT_FLOAT_EQ(list.commands[0].blur.radius, 4);
  ASSERT_EQ(list.kind(1), RenderCommandKind::FillRect);
  const RenderColor scrim = list.commands[1].fillRect.paint.color;
  EXPECT_FLOAT_EQ(scrim.r, 0);
  EXPECT_FLOAT_EQ(scrim.g, 0);
  EXPECT_FLOAT_EQ(scrim.b, 0);
  EXPECT_FLOAT_EQ(scrim.a, 0.102f);
}

TEST_F(RaisedSurfaces, DisclosureHeaderChevronTurnsWhenOpen) {
  List closed;
  ASSERT_EQ(drawDisclosureHeader(closed.buffer, itemOf(widget(14, "Details"), {0, 0, 200, 32}), context_),
            PlatformError::Success);
  EXPECT_EQ(closed.countKind(RenderCommandKind::Transform), 2u) << "the icon's own fit, no turn";
  EXPECT_EQ(closed.kind(0), RenderCommandKind::DrawLine) << "no fill without a fill colour";
  EXPECT_NE(closed.find(part(6)), nullptr);
  // Either state opens the header: expanded at 1, or a value of 0.5 with expanded left at 0.
  for (const bool byValue : {false, true}) {
    WidgetNode n = widget(14, "Details");
    if (byValue) n.value = 0.5f;
    else n.expanded = 1;
    List open;
    ASSERT_EQ(drawDisclosureHeader(open.buffer, itemOf(n, {0, 0, 200, 32}), context_), PlatformError::Success);
    ASSERT_EQ(open.countKind(RenderCommandKind::Transform), 4u) << byValue;
    // The turn wraps the icon: the first and last transforms are the same half turn.
    std::vector<RenderTransform> turns;
    for (std::uint64_t i = 0; i < open.buffer.count; ++i)
      if (open.kind(i) == RenderCommandKind::Transform) turns.push_back(open.commands[i].transform);
    // A half turn about a centre cx maps x to 2cx - x, so a is -1 and e is 2 x 192 = 384. Done
    // twice it gives x back, which is why the same matrix can both open and close the turn.
    EXPECT_FLOAT_EQ(turns.front().a, -1);
    EXPECT_FLOAT_EQ(turns.back().a, -1);
    EXPECT_FLOAT_EQ(turns.front().e, turns.back().e);
    EXPECT_FLOAT_EQ(turns.front().e, 2 * (200 - 8)) << "twice the chevron centre";
  }
}

TEST_F(RaisedSurfaces, TextAlignedThreeDrawsAtTheEndAsTwoDoes) {
  // Alignment 3 lies outside the 0 to 2 that appendSurfaceText names, and these four kinds go
  // through four different recipes, so each has to bring it down to 2.
  for (const std::uint8_t kind : {std::uint8_t{14}, std::uint8_t{17}, std::uint8_t{18}, std::uint8_t{21}}) {
    WidgetNode n = widget(kind, "Label");
    n.textAlignment = 3;
    List list;
    ASSERT_EQ(kind == 14   ? drawDisclosureHeader(list.buffer, itemOf(n, {0, 0, 200, 36}), context_)
              : kind == 17 ? drawNoticeBanner(list.buffer, itemOf(n), context_)
              : kind == 18 ? drawTitledCard(list.buffer, itemOf(n), context_)
                           : drawStandardOverlaySurface(list.buffer, itemOf(n), context_),
              PlatformError::Success);
    // This has to hold before the loop, which would check nothing if there were no text command.
    ASSERT_EQ(list.countKind(RenderCommandKind::DrawText), 1u) << int(kind);
    for (std::uint64_t i = 0; i < list.buffer.count; ++i) {
      if (list.kind(i) == RenderCommandKind::DrawText) {
        EXPECT_EQ(list.commands[i].text.source.layout.align, 2) << int(kind);
      }
    }
  }
}

TEST_F(RaisedSurfaces, DisclosureWithoutContentWidthAndWithFocus) {
  WidgetNode n = widget(14, "Details");
  n.overrideColors[kFillOverride] = {1, 0, 0, 1, 1};
  // The side paddings take 300 of a frame 200 wide, so no content width is left. The focus ring is
  // dropped along with the content although the item is focused, and the call still succeeds.
  n.padding = {0, 150, 0, 150};
  PaintItem item = itemOf(n, {0, 0, 200, 32});
  item.focused = true;
  List narrow;
  ASSERT_EQ(drawDisclosureHeader(narrow.buffer, item, context_), PlatformError::Success);
  ASSERT_EQ(narrow.buffer.count, 2u) << "fill and divider only";
  EXPECT_EQ(narrow.id(0), part(1));
  EXPECT_EQ(narrow.id(1), part(2));
  n.padding = {};
  // The item is built from the node, so the new padding needs a new item, and the assignment also
  // replaces the focused flag set earlier.
  item = itemOf(n, {10, 10, 200, 32});
  item.focused = true;
  List focused;
  ASSERT_EQ(drawDisclosureHeader(focused.buffer, item, context_), PlatformError::Success);
  const RenderCommand* ring = focused.find(part(7));
  ASSERT_NE(ring, nullptr);
  // With the frame at 10 the ring's outset shows as 10 minus the offset. The radius grows by the
  // same offset, which keeps the ring's corners parallel to the header's.
  EXPECT_FLOAT_EQ(ring->strokeRect.rect.x, 10 - context_.focusRingOffset);
  EXPECT_FLOAT_EQ(ring->strokeRect.radii.topLeft, context_.smallCornerRadius + context_.focusRingOffset);
  EXPECT_FLOAT_EQ(ring->strokeRect.strokeWidth, context_.focusRingWidth);
}

TEST_F(RaisedSurfaces, GroupBackgroundsByTone) {
  WidgetNode n = widget(15);
  // Tone 4 emits nothing, 3 a surface fill with a border, 5 a lone fill at alpha 0.1, and 1 a fill
  // in the primary colour.
  n.tone = 4;
  List clear;
  ASSERT_EQ(drawGroupBackground(clear.buffer, itemOf(n), context_), PlatformError::Success);
  EXPECT_EQ(clear.buffer.count, 0u);
  n.tone = 3;
  List card;
  ASSERT_EQ(drawGroupBackground(card.buffer, itemOf(n), context_), PlatformError::Success);
  ASSERT_EQ(card.buffer.count, 2u);
  EXPECT_FLOAT_EQ(card.commands[0].fillRoundedRect.radii.topLeft, 22);
  EXPECT_FLOAT_EQ(card.commands[0].fillRoundedRect.paint.color.r, context_.surfaceColor.r);
  // The border is the second command but has part 3: a part number names the role, not the
  // position in the list.
  EXPECT_EQ(card.id(1), part(3));
  EXPECT_FLOAT_EQ(card.commands[1].strokeRect.paint.color.r, context_.borderColor.r);
  n.tone = 5;
  List tinted;
  ASSERT_EQ(drawGroupBackground(tinted.buffer, itemOf(n), context_), PlatformError::Success);
  ASSERT_EQ(tinted.buffer.count, 1u);
  EXPECT_FLOAT_EQ(tinted.commands[0].fillRoundedRect.paint.color.a, 0.1f);
  n.tone = 1;
  List primary;
  ASSERT_EQ(drawGroupBackground(primary.buffer, itemOf(n), context_), PlatformError::Success);
  EXPECT_FLOAT_EQ(primary.commands[0].fillRoundedRect.paint.color.r, context_.primaryColor.r);

  // n is replaced inside the call, which puts its tone back to 0, and the braces pass an empty
  // frame instead of the 200 x 100 default.
  const PaintContext tintInk = groupContentPaintContext(itemOf(n = widget(15), {}), context_);
  EXPECT_FLOAT_EQ(tintInk.foregroundColor.r, context_.foregroundColor.r) << "tone 0 without a family colour";
  n.tone = 5;
  const PaintContext five = groupContentPaintContext(itemOf(n), context_);
  EXPECT_FLOAT_EQ(five.foregroundColor.r, context_.tintColor.r);
  EXPECT_FLOAT_EQ(five.mutedForegroundColor.a, 0.7f);
  n.tone = 3;
  EXPECT_FLOAT_EQ(groupContentPaintContext(itemOf(n), context_).foregroundColor.r, context_.foregroundColor.r);
  // On a primary fill the content switches to primaryContentColor, the ink that goes with that
  // fill, while tone 3 above keeps the ordinary foreground.
  n.tone = 1;
  EXPECT_FLOAT_EQ(groupContentPaintContext(itemOf(n), context_).foregroundColor.r, context_.primaryContentColor.r);
}

TEST_F(RaisedSurfaces, GroupCaptionChip) {
  const std::optional<RenderRect> none = layoutGroupCaption(itemOf(widget(15)), context_);
  EXPECT_FALSE(none.has_value()) << "no text, no chip";
  const std::optional<RenderRect> chip = layoutGroupCaption(itemOf(widget(15, "Recent")), context_);
  ASSERT_TRUE(chip.has_value());
  EXPECT_FLOAT_EQ(chip->height, 20.25f);
  // The chip straddles the group's lower edge at 100: a quarter of its height, 20.25 / 4 = 5.0625,
  // lies above it, which gives y 94.9375 and a bottom at 115.1875.
  EXPECT_FLOAT_EQ(chip->y, 94.9375f);
  EXPECT_FLOAT_EQ(chip->x, 12);
  EXPECT_FLOAT_EQ(chip->width, 72) << "60 of text + 12";
  WidgetNode centred = widget(15, "Recent");
  centred.textAlignment = 1;
  // Centred, x is 64. At the end the inset of 12 is kept on the right instead, so x is 116.
  EXPECT_FLOAT_EQ(layoutGroupCaption(itemOf(centred), context_)->x, (200 - 72) / 2.0f);
  centred.textAlignment = 2;
  EXPECT_FLOAT_EQ(layoutGroupCaption(itemOf(centred), context_)->x, 200 - 12 - 72);
  List list;
  ASSERT_EQ(drawGroupCaption(list.buffer, itemOf(widget(15, "Recent")), context_), PlatformError::Success);
  ASSERT_EQ(list.buffer.count, 3u);
  // The halo is emitted first so that the pill covers its middle and a rim remains. Both radii are
  // half the height, which makes the ends fully round.
  const FillRoundedRectCommand& halo = list.commands[0].fillRoundedRect;
  const FillRoundedRectCommand& pill = list.commands[1].fillRoundedRect;
  EXPECT_EQ(list.id(0), part(4));
  EXPECT_FLOAT_EQ(halo.rect.height, pill.rect.height + 6);
  EXPECT_FLOAT_EQ(halo.rect.width, pill.rect.width + 6);
  EXPECT_FLOAT_EQ(halo.radii.topLeft, halo.rect.height / 2);
  EXPECT_FLOAT_EQ(pill.radii.topLeft, pill.rect.height / 2);
  EXPECT_EQ(list.id(2), part(6));
}

TEST_F(RaisedSurfaces, AGroupsPaintedExtentTakesItsCaptionHalo) {
  const RenderTransform identity{1, 0, 0, 1, 0, 0};
  const CommandExtent bare = paintedExtent(itemOf(widget(15)), identity, context_);
  EXPECT_FLOAT_EQ(bare.y + bare.height, 100 + 2 + 8 + 4) << "the small shadow's reach";
  const CommandExtent captioned = paintedExtent(itemOf(widget(15, "Recent")), identity, context_);
  // The caption hangs lower than the shadow, 118.1875 against 114, so the extent has to take the
  // larger or the halo's bottom would fall outside it.
  EXPECT_FLOAT_EQ(captioned.y + captioned.height, 94.9375f + 20.25f + 3) << "down to the halo's bottom";
}

TEST_F(RaisedSurfaces, FocusGroupRadiusAndCapacity) {
  WidgetNode n = widget(60);
  n.cornerRadiusOverride = 4;
  n.cornerRadiusOverridePresent = 1;
  n.sizeClass = 1;
  PaintItem item = itemOf(n);
  item.focused = true;
  List list;
  ASSERT_EQ(drawFocusGroup(list.buffer, item, context_), PlatformError::Success);
  ASSERT_EQ(list.buffer.count, 3u);
  EXPECT_FLOAT_EQ(list.commands[0].fillRoundedRect.radii.topLeft, 4) << "explicit radius kept at size 1";
  EXPECT_EQ(list.id(2), part(3));
  // With room for one command the recipe reports a full list, and the command already written
  // stays. After this error the caller holds a partial drawing.
  List one(1);
  EXPECT_EQ(drawFocusGroup(one.buffer, item, context_), PlatformError::DisplayListFull);
  EXPECT_EQ(one.buffer.count, 1u);
  EXPECT_EQ(one.id(0), part(1));
}

TEST(FocusWithin, DescendantsByStateAndById) {
  // Node 0 is the root, 1 and 3 are its children, and 2 is the child of 1. Ids are index + 1, so
  // index 2 has id 3.
  std::vector<WidgetNode> nodes(4);
  for (std::uint64_t i = 0; i < 4; ++i) nodes[i].id = i + 1;
  nodes[1].hasParent = 1, nodes[1].parentIndex = 0;
  nodes[2].hasParent = 1, nodes[2].parentIndex = 1;
  nodes[3].hasParent = 1, nodes[3].parentIndex = 0;
  EXPECT_FALSE(hasFocusedDescendantByState(nodes.data(), 4, 1));
  // The chain of parents from node 2 is 1, then 0, so both report a focused descendant, while node
  // 3 on the other branch does not.
  nodes[2].focusedState = 1;
  EXPECT_TRUE(hasFocusedDescendantByState(nodes.data(), 4, 1));
  EXPECT_TRUE(hasFocusedDescendantByState(nodes.data(), 4, 0)) << "two levels down";
  EXPECT_FALSE(hasFocusedDescendantByState(nodes.data(), 4, 3));
  EXPECT_FALSE(hasFocusedDescendantByState(nodes.data(), 4, 2)) << "the node itself does not count";
  // The third argument is the container's index, the fourth the id looked for, and the flag says
  // whether there is one. Here the node itself counts, unlike in the check by state.
  EXPECT_TRUE(containsWidget(nodes.data(), 4, 0, 3, true));
  EXPECT_TRUE(containsWidget(nodes.data(), 4, 2, 3, true)) << "the widget itself";
  EXPECT_FALSE(containsWidget(nodes.data(), 4, 3, 3, true));
  // Ids 9 and 0 name no node in this array, and with the flag false even id 3 is not found.
  EXPECT_FALSE(containsWidget(nodes.data(), 4, 0, 9, true));
  EXPECT_FALSE(containsWidget(nodes.data(), 4, 0, 3, false));
  EXPECT_FALSE(containsWidget(nodes.data(), 4, 0, 0, true));
}

TEST_F(RaisedSurfaces, Tooltips) {
  List list;
  ASSERT_EQ(drawTooltip(list.buffer, itemOf(widget(40, "Copy"), {0, 0, 80, 28}), context_), PlatformError::Success);
  ASSERT_EQ(list.buffer.count, 3u);
  EXPECT_EQ(list.kind(0), RenderCommandKind::Shadow);
  EXPECT_EQ(list.id(0), part(1));
  EXPECT_FLOAT_EQ(list.commands[1].fillRoundedRect.paint.color.r, context_.primaryColor.r);
  EXPECT_EQ(list.id(2), part(3));
  EXPECT_FLOAT_EQ(list.commands[2].text.color.r, context_.primaryContentColor.r);
  EXPECT_FLOAT_EQ(list.commands[2].text.source.size, 13);
  EXPECT_FLOAT_EQ(list.commands[2].text.source.originX, 8);

  // Size class 1 takes the text from 13 to 12 and its inset from 8 to 6.
  WidgetNode small = widget(40, "Copy");
  small.sizeClass = 1;
  List s;
  ASSERT_EQ(drawTooltip(s.buffer, itemOf(small, {0, 0, 80, 28}), context_), PlatformError::Success);
  EXPECT_FLOAT_EQ(s.find(part(3))->text.source.size, 12);
  EXPECT_FLOAT_EQ(s.find(part(3))->text.source.originX, 6);

  List empty;
  ASSERT_EQ(drawTooltip(empty.buffer, itemOf(widget(40)), context_), PlatformError::Success);
  EXPECT_EQ(empty.buffer.count, 2u) << "shadow and bubble";
  // The lengths decide, not the colour: with all three at 0 an opaque shadow colour still yields
  // no command. The bubble keeps part 2 although it now comes first.
  context_.smallShadowOffsetY = context_.smallShadowBlur = context_.smallShadowSpread = 0;
  context_.shadowColor = {0, 0, 0, 1};
  List flat;
  ASSERT_EQ(drawTooltip(flat.buffer, itemOf(widget(40)), context_), PlatformError::Success);
  ASSERT_EQ(flat.buffer.count, 1u);
  EXPECT_EQ(flat.id(0), part(2));
}

// The focus group's ring through the walk: the focus-visible widget two levels down.
TEST(FocusGroupWalk, RingFollowsAFocusedDescendant) {
  testing_support::UiCanvas canvas(320, 240);
  WidgetNode root{};
  root.frame = {0, 0, 320, 240};
  WidgetNode group{};
  group.id = 6;
  group.kind = 60;
  group.frame = {0, 0, 200, 80};
  group.padding = {8, 8, 8, 8};
  // This plain node stands between group and field, so looking at the group's direct children
  // alone would not find the focus.
  WidgetNode inner{};
  inner.kind = 0;
  WidgetNode field{};
  field.id = 8;
  field.kind = 35;
  field.frame = {0, 0, 120, 32};
  inner.children = &field;
  inner.childCount = 1;
  group.children = &inner;
  group.childCount = 1;
  root.children = &group;
  root.childCount = 1;
  ASSERT_EQ(canvas.setTree(&root), PlatformError::Success);
  // Walks the canvas with the given focus and looks for part 3 of widget 6. Both calls use one
  // canvas, so the second also shows that the ring of the first walk does not stay behind.
  const auto ringed = [&](std::uint64_t visible) {
    InteractionInputs in{};
    in.focusedWidgetId = visible;
    in.hasFocusedWidget = 1;
    in.focusVisibleWidgetId = visible;
    in.windowFocused = 1;
    PaintWalkResult r{};
    paintWalkWithInputs(r, canvas.state(), 0, in);
    EXPECT_EQ(r.error, PlatformError::Success);
    const CanvasRenderState& s = *frame::canvasRenderState(canvas.state(), 0, false);
    for (std::uint64_t i = 0; i < s.commandCount; ++i)
      if (frame::renderCommandElementId(s.commands[i]) == 6 * 16 + 3) return true;
    return false;
  };
  EXPECT_TRUE(ringed(8));
  // This 99 is a widget id. It happens to equal the ring's identity 6 x 16 + 3, but the two number
  // different things.
  EXPECT_FALSE(ringed(99)) << "a focus-visible id that names no node";
}

}  // namespace
}  // namespace ui::paint
