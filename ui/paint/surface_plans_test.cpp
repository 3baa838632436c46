/*
 * Tests how surface plans are asked for, checked and played into a display list, with a scripted
 * hook in the place of a real one. A test fills answer bytes through Plan, loads them into a
 * Script and points gScript at it; hooked() supplies a context whose query hook is scriptedHook,
 * so drawSurfacePlan and querySurfacePlan end up at that script. The hook also records the request
 * bytes, so a test can check both what was asked and what was appended. gScript has to be set
 * before the first draw that uses hooked(). The death tests feed malformed plans and expect the
 * process to end with a given message.
 */
#include "ui/paint/surface_plans.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/text/text_measure.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/display_list_diff.h"
#include "ui/paint/icons.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace w = surface_wire;

// A display list with room for 64 commands in its own storage. Members are initialised in
// declaration order and buffer takes pointers to side and commands, so it must stay last. Moving a
// List would leave its buffer pointing at the old object's commands.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[64]{};
  DisplayListBuffer buffer{commands, 0, 64, side.get()};
};

// The hook of these tests: each call records its request and answers with the next of the
// scripted answers (the last repeats).
struct Script {
  explicit Script(std::vector<std::vector<std::uint8_t>> a) : answers(std::move(a)) {}
  // Needs at least one entry, because the hook always reads an element and computes size() - 1.
  std::vector<std::vector<std::uint8_t>> answers;
  std::vector<std::vector<std::uint8_t>> requests;
  std::size_t cut = 0;  // bytes the last scripted answer falls short of the answer size
};
// The hook is a plain function without a context argument, so it finds its script here. Tests that
// need a second script assign it to the same local object, which keeps this pointer good and drops
// the recorded requests.
Script* gScript = nullptr;

std::size_t scriptedHook(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  // Recorded before the index is worked out, so that requests.size() - 1 is the number of this
  // call, counted from 0. The bytes are copied because the tests read them after the call has
  // returned.
  gScript->requests.emplace_back(q, q + length);
  // With two answers, the first three calls use indices 0, 1 and 1.
  const std::size_t i = std::min(gScript->requests.size() - 1, gScript->answers.size() - 1);
  std::memcpy(answer, gScript->answers[i].data(), std::min(capacity, gScript->answers[i].size()));
  // The return value is the length the hook claims to have written. It is 1088 until the last
  // answer, from which cut is taken: a cut of 1 reports 1087 even though the bytes themselves were
  // copied.
  return w::kAnswerSize - (i + 1 == gScript->answers.size() ? gScript->cut : 0);
}

PaintContext hooked() {
  PaintContext c = kDefaultPaintContext;
  c.controlQueryHook = paintHookSlot(scriptedHook);
  return c;
}

// A plan under construction: zero bytes, version 1.
struct Plan {
  // Zero is the required value of fields a plan doesn't use, so a test sets just the fields it is
  // about.
  std::vector<std::uint8_t> b = std::vector<std::uint8_t>(w::kAnswerSize, 0);
  Plan() { put32(b.data(), 1); }
  // Writes the type and part of command i and returns its first byte for further fields. The count
  // is raised to i + 1 if it is lower and is not reduced, so the order of calls doesn't matter.
  // The index must be below kMaxCommands, and the pointer is good only as long as b keeps its
  // storage.
  std::uint8_t* command(std::uint32_t i, std::uint32_t type, std::uint32_t part) {
    if (get32(b.data() + w::kCountAt) <= i) put32(b.data() + w::kCountAt, i + 1);
    // Command 4 starts at 64 + 128 x 4 = 576.
    std::uint8_t* at = b.data() + w::kCommandsAt + w::kCommandSize * i;
    put32(at + w::kCommandTypeAt, type);
    put32(at + w::kPartAt, part);
    return at;
  }
  // Replaces the whole flag word, so flags that belong together go into one call.
  void flags(std::uint32_t f) { put32(b.data() + w::kFlagsAt, f); }
};

// Writes floats four bytes apart, which lets one list run on through neighbouring fields. Starting
// at the rectangle (8), the values fill the rectangle, the radii (24), the colour (40), the stroke
// width (56), then the fields at 60, 64 and 68.
void putFs(std::uint8_t* at, std::initializer_list<float> values) {
  for (float v : values) putF(at, v), at += 4;
}

// The node keeps the pointer to text, so the characters must outlive it; the callers pass
// literals. The id 7 is the base of the element ids expected further down.
WidgetNode labelled(const char* text) {
  WidgetNode n{};
  n.id = 7;
  n.kind = 15;
  n.label = text;
  n.labelLength = std::strlen(text);
  return n;
}

PaintItem itemOf(const WidgetNode& n, RenderRect frame) { return makePaintItem(n, frame, false, false, false, 0); }

// --- Layout ---------------------------------------------------------------------------------------

TEST(SurfacePlans, TheRequestAndPlanLayoutsArePinned) {
  // The numbers are spelled out because a hook reads the request and writes the answer by these
  // byte offsets. All checks run at compile time, so a shifted field breaks the build rather than
  // a test run.
  static_assert(w::kRequestSize == 560 && w::kAnswerSize == 1088);
  static_assert(w::kOpAt == 0 && w::kTypeAt == 2 && w::kNumericAt == 3 && w::kStateAt == 4);
  static_assert(w::kKindAt == 8 && w::kSizeClassAt == 9 && w::kToneAt == 10 && w::kDensityAt == 11 &&
                w::kAlignmentAt == 12 && w::kTextFlagAt == 13);
  static_assert(w::kDrawingIdAt == 16 && w::kFrameAt == 24 && w::kColorsAt == 40 && w::kScalarsAt == 168);
  // The tables follow each other without a gap: 40 + 16 x 8 = 168 for the colours and 168 + 4 x 24
  // = 264 for the scalars. Scalars 0 to 20 are pinned by name below.
  static_assert(w::kColorsAt + 16 * w::kColorCount == w::kScalarsAt);
  static_assert(w::kScalarsAt + 4 * w::kScalarCount == w::kTextStylesAt);
  static_assert(w::kTextStylesAt == 264 && w::kTextSourceAt == 280 && w::kTextAt == 288 && w::kTextLengthAt == 296 &&
                w::kRequestTailAt == 304);
  static_assert(w::kHovered == 1 && w::kPressed == 2 && w::kFocused == 4 && w::kDisabled == 8 && w::kOpen == 16 &&
                w::kHasText == 32 && w::kSnapGeometry == 64 && w::kContinuation == 128 && w::kSnapText == 256 &&
                w::kSecondStyle == 512 && w::kFlatPanel == 1024 && w::kFirstColorPresent == 2048 &&
                w::kSecondColorPresent == 4096);
  static_assert(w::kFillColor == 0 && w::kBorderColor == 1 && w::kContentColor == 2 && w::kSecondaryColor == 3 &&
                w::kShadowColor == 4 && w::kFocusRingColor == 5 && w::kHaloColor == 6 && w::kPillColor == 7);
  static_assert(w::kRadius == 0 && w::kBorderWidth == 1 && w::kShadowOffsetY == 2 && w::kShadowBlur == 3 &&
                w::kShadowSpread == 4 && w::kFontSize == 5 && w::kPadding == 6 && w::kIconSize == 7 && w::kGap == 8 &&
                w::kScale == 9 && w::kFocusRingWidth == 10 && w::kFocusRingOffset == 11 &&
                w::kFocusRingRadius == 12 && w::kRowHeight == 13 && w::kGripWidth == 14 && w::kSizeFactor == 15 &&
                w::kPaddingTop == 16 && w::kPaddingRight == 17 && w::kPaddingBottom == 18 &&
                w::kPaddingLeft == 19 && w::kTextWidth == 20);
  // 64 + 128 x 8 = 1088, so a plan holds at most eight commands.
  static_assert(w::kVersionAt == 0 && w::kCountAt == 4 && w::kFlagsAt == 8 && w::kReservedAt == 12 &&
                w::kGeometryAt == 16 && w::kInkAt == 32 && w::kCommandsAt == 64 && w::kCommandSize == 128 &&
                w::kCommandsAt + w::kCommandSize * w::kMaxCommands == w::kAnswerSize);
  // Some offsets carry two names because their meaning depends on the command type: 60 is a
  // shadow's y offset or a text's font size, 64 its blur or the line width limit, 68 its spread or
  // the line height, and 80 the text layout mode or an icon's transform selector.
  static_assert(w::kCommandTypeAt == 0 && w::kPartAt == 4 && w::kRectAt == 8 && w::kRadiiAt == 24 &&
                w::kColorAt == 40 && w::kStrokeWidthAt == 56 && w::kOffsetYAt == 60 && w::kFontSizeAt == 60 &&
                w::kBlurAt == 64 && w::kMaxLineWidthAt == 64 && w::kSpreadAt == 68 && w::kLineHeightAt == 68 &&
                w::kOriginAt == 72 && w::kLayoutModeAt == 80 && w::kTransformSelectorAt == 80 && w::kAlignAt == 84 &&
                w::kCommandTextFlagAt == 88 && w::kIconAt == 92 && w::kTransformAt == 96 && w::kClosingAt == 120);
  // The four flags take bits 1 to 8, which makes 16 the first unknown one; a broken plan below
  // uses it.
  static_assert(w::kGeometry == 1 && w::kInk == 2 && w::kPill == 4 && w::kMeasure == 8);
  static_assert(w::kRoundedFill == 0 && w::kStrokedRect == 1 && w::kShadow == 2 && w::kText == 3 && w::kLine == 4 &&
                w::kIcon == 5 && w::kFilledRect == 6);
}

TEST(SurfacePlans, TheRequestCarriesTheItemTheInputsAndTheText) {
  // A plan without commands is valid and draws nothing, so this test can look at the request
  // alone.
  Script s({Plan().b});
  gScript = &s;
  WidgetNode n = labelled("Caption");
  n.tone = 5;
  n.sizeClass = 2;
  n.textAlignment = 1;
  n.hoveredState = 1;
  n.secondStyle = 1;
  PaintItem item = makePaintItem(n, {1, 2, 30, 40}, true, false, true, 0);
  PaintContext c = hooked();
  c.snapGeometry = 1;
  c.scale = 2;
  c.textStyles[0] = 0x1111;
  // Differs from the first style, so a request that swapped the two would be caught.
  c.textStyles[1] = 0x2222;
  c.textSource = 0x3333;
  SurfaceInputs in;
  in.state = w::kFirstColorPresent;
  in.colors[w::kHaloColor] = {0.25f, 0.5f, 0.75f, 1};
  in.scalars[w::kGripWidth] = 3.5f;
  List l;
  ASSERT_EQ(drawSurfacePlan(w::kDisclosureHeader, l.buffer, item, c, in), PlatformError::Success);
  // An ASSERT, because the lines below read the first request.
  ASSERT_EQ(s.requests.size(), 1u);
  const std::uint8_t* r = s.requests[0].data();
  ASSERT_EQ(s.requests[0].size(), w::kRequestSize);
  std::uint16_t op;
  std::memcpy(&op, r, 2);
  EXPECT_EQ(op, 287);
  EXPECT_EQ(r[w::kTypeAt], w::kDisclosureHeader);
  // Compared as a whole, so a stray bit fails too. The bits come from several places: kHasText
  // from the label, kSnapGeometry from the context, kSecondStyle from the node and
  // kFirstColorPresent from the caller's inputs.
  EXPECT_EQ(get32(r + w::kStateAt),
            w::kHovered | w::kFocused | w::kHasText | w::kSnapGeometry | w::kSecondStyle | w::kFirstColorPresent);
  EXPECT_EQ(r[w::kKindAt], 15);
  EXPECT_EQ(r[w::kSizeClassAt], 2);
  EXPECT_EQ(r[w::kToneAt], 5);
  EXPECT_EQ(r[w::kDensityAt], 1);
  EXPECT_EQ(r[w::kAlignmentAt], 1);
  std::uint64_t v;
  std::memcpy(&v, r + w::kDrawingIdAt, 8);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(getF(r + w::kFrameAt + 8), 30);
  // Byte 40 + 16 x 6 + 4 = 140, the second channel of the halo colour.
  EXPECT_EQ(getF(r + w::kColorsAt + 16 * w::kHaloColor + 4), 0.5f);
  EXPECT_EQ(getF(r + w::kScalarsAt + 4 * w::kGripWidth), 3.5f);
  // The inputs leave this slot alone; the 2 comes from the context's scale.
  EXPECT_EQ(getF(r + w::kScalarsAt + 4 * w::kScale), 2);
  std::memcpy(&v, r + w::kTextStylesAt + 8, 8);
  EXPECT_EQ(v, 0x2222u);
  std::memcpy(&v, r + w::kTextSourceAt, 8);
  EXPECT_EQ(v, 0x3333u);
  std::memcpy(&v, r + w::kTextAt, 8);
  // The request holds the address of the label and not its characters, so the label must be alive
  // while the hook runs.
  EXPECT_EQ(v, reinterpret_cast<std::uintptr_t>(n.label));
  std::memcpy(&v, r + w::kTextLengthAt, 8);
  EXPECT_EQ(v, 7u);
  // The 256 bytes from 304 to the end belong to no field and have to be zero.
  for (std::size_t i = w::kRequestTailAt; i < w::kRequestSize; ++i) ASSERT_EQ(r[i], 0) << i;
  EXPECT_EQ(l.buffer.count, 0u);
}

// --- Playing ----------------------------------------------------------------------------------------

TEST(SurfacePlans, EachCommandTypePlaysAsItsDisplayCommand) {
  Plan p;
  // The sixteen floats are the rectangle, the radii, the colour with alpha 0.1, an unused zero at
  // the stroke width, then y offset 8, blur 24 and spread -12.
  putFs(p.command(0, w::kShadow, 1) + w::kRectAt, {1, 2, 30, 40, 4, 4, 5, 5, 0, 0, 0, 0.1f, 0, 8, 24, -12});
  // Only the fourth radius differs, which pins it to bottomLeft.
  putFs(p.command(1, w::kRoundedFill, 2) + w::kRectAt, {1, 2, 30, 40, 6, 6, 6, 7, 1, 1, 1, 1});
  putFs(p.command(2, w::kStrokedRect, 3) + w::kRectAt, {1.5f, 2.5f, 29, 39, 6, 6, 6, 6, 0.9f, 0.9f, 0.9f, 1, 1});
  std::uint8_t* text = p.command(3, w::kText, 10);
  // From the colour at 40 on: four channels, an unused zero, font size 15, width limit 120, line
  // height 18.75 and the origin (9, 30).
  putFs(text + w::kColorAt, {0, 0, 0, 1, 0, 15, 120, 18.75f, 9, 30});
  put32(text + w::kLayoutModeAt, 1);
  put32(text + w::kAlignAt, 2);
  put32(text + w::kCommandTextFlagAt, 1);
  // A line reads the four rectangle floats as two points and not as a point and a size: here from
  // (5, 10) to (5, 30).
  putFs(p.command(4, w::kLine, 4) + w::kRectAt, {5, 10, 5, 30});
  putF(p.b.data() + w::kCommandsAt + 4 * w::kCommandSize + w::kColorAt + 12, 1);
  putF(p.b.data() + w::kCommandsAt + 4 * w::kCommandSize + w::kStrokeWidthAt, 2);
  std::uint8_t* filled = p.command(5, w::kFilledRect, 6);
  putFs(filled + w::kRectAt, {0, 38, 30, 2, 9, 9, 9, 9, 0.5f, 0.5f, 0.5f, 1});  // its radii are ignored
  Script s({p.b});
  gScript = &s;
  WidgetNode n = labelled("Title");
  const PaintItem item = itemOf(n, {1, 2, 30, 40});
  PaintContext c = hooked();
  c.textStyles[0] = 0x77;
  c.textSource = 0x99;
  List l;
  ASSERT_EQ(drawSurfacePlan(w::kCard, l.buffer, item, c, {}), PlatformError::Success);
  ASSERT_EQ(l.buffer.count, 6u);
  const RenderCommand* k = l.commands;
  EXPECT_EQ(k[0].kind, static_cast<std::uint8_t>(RenderCommandKind::Shadow));
  // An element id is the drawing id x 16 + the part, here 7 x 16 + 1 = 113.
  EXPECT_EQ(k[0].shadow.elementId, 7u * 16 + 1);
  EXPECT_EQ(k[0].shadow.radii.bottomLeft, 5);
  // The command layout has no field for a horizontal shift, so a shadow from a plan gets 0.
  EXPECT_EQ(k[0].shadow.dx, 0);
  EXPECT_EQ(k[0].shadow.dy, 8);
  EXPECT_EQ(k[0].shadow.blur, 24);
  EXPECT_EQ(k[0].shadow.spread, -12);
  EXPECT_EQ(k[0].shadow.color.a, 0.1f);
  EXPECT_EQ(k[1].kind, static_cast<std::uint8_t>(RenderCommandKind::FillRoundedRect));
  EXPECT_EQ(k[1].fillRoundedRect.elementId, 7u * 16 + 2);
  EXPECT_EQ(k[1].fillRoundedRect.radii.bottomLeft, 7);
  EXPECT_EQ(k[1].fillRoundedRect.rect.height, 40);
  EXPECT_EQ(k[2].kind, static_cast<std::uint8_t>(RenderCommandKind::StrokeRect));
  EXPECT_EQ(k[2].strokeRect.strokeWidth, 1);
  EXPECT_EQ(k[2].strokeRect.rect.x, 1.5f);
  EXPECT_EQ(k[2].strokeRect.paint.color.r, 0.9f);
  ASSERT_EQ(k[3].kind, static_cast<std::uint8_t>(RenderCommandKind::DrawText));
  const TextSource& t = k[3].text.source;
  EXPECT_EQ(t.id, 7u * 16 + 10);
  // The face comes from the context and the characters from the item's label; the plan decides
  // size, layout, origin and colour.
  EXPECT_EQ(t.face, 0x77u);
  EXPECT_EQ(std::string(t.text, t.textLength), "Title");
  EXPECT_EQ(t.size, 15);
  EXPECT_EQ(t.layout.maxWidth, 120);
  EXPECT_EQ(t.layout.lineHeight, 18.75f);
  EXPECT_EQ(t.layout.wrap, 1);
  EXPECT_EQ(t.layout.align, 2);
  EXPECT_EQ(t.layout.overflow, 1);
  EXPECT_EQ(t.originX, 9);
  EXPECT_EQ(t.originY, 30);
  EXPECT_EQ(k[3].text.color.a, 1);
  EXPECT_EQ(k[4].kind, static_cast<std::uint8_t>(RenderCommandKind::DrawLine));
  EXPECT_EQ(k[4].line.start.x, 5);
  EXPECT_EQ(k[4].line.start.y, 10);
  EXPECT_EQ(k[4].line.end.y, 30);
  EXPECT_EQ(k[4].line.strokeWidth, 2);
  EXPECT_EQ(k[5].kind, static_cast<std::uint8_t>(RenderCommandKind::FillRect));
  EXPECT_EQ(k[5].fillRect.elementId, 7u * 16 + 6);
  EXPECT_EQ(k[5].fillRect.rect.y, 38);
}

TEST(SurfacePlans, AnIconPlaysAsTheControlPrimitiveOptionallyInsideItsTransform) {
  Plan p;
  std::uint8_t* plain = p.command(0, w::kIcon, 3);
  putFs(plain + w::kRectAt, {10, 10, 16, 16});
  putFs(plain + w::kColorAt, {1, 0, 0, 1});
  put32(plain + w::kIconAt, w::kAlertIcon);
  std::uint8_t* turned = p.command(1, w::kIcon, 4);
  putFs(turned + w::kRectAt, {40, 10, 16, 16});
  put32(turned + w::kIconAt, w::kChevronIcon);
  // Selector 1 makes the player use the matrix; the plain icon leaves it 0 and gets no Transform
  // commands.
  put32(turned + w::kTransformSelectorAt, 1);
  // A half turn about the icon's centre: x becomes 96 - x and y becomes 36 - y, which keeps (48,
  // 18), the middle of the 16 by 16 box at (40, 10), in place.
  putFs(turned + w::kTransformAt, {-1, 0, 0, -1, 96, 36});
  Script s({p.b});
  gScript = &s;
  WidgetNode n = labelled("");
  const PaintItem item = itemOf(n, {0, 0, 60, 36});
  // The second list is built by hand from the calls that the plan is expected to amount to, and
  // the two are then compared.
  List hookedList, direct;
  ASSERT_EQ(drawSurfacePlan(w::kDisclosureHeader, hookedList.buffer, item, hooked(), {}), PlatformError::Success);
  ASSERT_EQ(emitControlPrimitive(direct.buffer, iconOwnerIdentity(7, 3), 3, {10, 10, 16, 16}, {1, 0, 0, 1}, *lookupIcon("alert")),
            PlatformError::Success);
  ASSERT_EQ(appendTransform(direct.buffer, {-1, 0, 0, -1, 96, 36}), PlatformError::Success);
  ASSERT_EQ(emitControlPrimitive(direct.buffer, iconOwnerIdentity(7, 4), 4, {40, 10, 16, 16}, {}, *lookupIcon("chevron-down")),
            PlatformError::Success);
  // The closing transform has to undo the opening one. A half turn is its own inverse, 96 - (96 -
  // x) = x, so the same matrix appears twice.
  ASSERT_EQ(appendTransform(direct.buffer, {-1, 0, 0, -1, 96, 36}), PlatformError::Success);
  ASSERT_EQ(hookedList.buffer.count, direct.buffer.count);
  for (std::uint64_t i = 0; i < direct.buffer.count; ++i) {
    ASSERT_EQ(hookedList.commands[i].kind, direct.commands[i].kind) << i;
    if (direct.commands[i].kind == static_cast<std::uint8_t>(RenderCommandKind::Transform)) {
      EXPECT_EQ(hookedList.commands[i].transform.e, direct.commands[i].transform.e) << i;
      EXPECT_EQ(hookedList.commands[i].transform.a, direct.commands[i].transform.a) << i;
    }
    if (direct.commands[i].kind == static_cast<std::uint8_t>(RenderCommandKind::StrokePath)) {
      EXPECT_EQ(hookedList.commands[i].strokePath.elementId, direct.commands[i].strokePath.elementId) << i;
    }
  }
  // A transform without an inverse leaves that icon out.
  putFs(turned + w::kTransformAt, {0, 0, 0, 0, 96, 36});
  // Script holds a copy of the plan's bytes, so the edited plan must be loaded again.
  s = Script({p.b});
  List singular, alertOnly;
  ASSERT_EQ(drawSurfacePlan(w::kDisclosureHeader, singular.buffer, item, hooked(), {}), PlatformError::Success);
  ASSERT_EQ(emitControlPrimitive(alertOnly.buffer, iconOwnerIdentity(7, 3), 3, {10, 10, 16, 16}, {1, 0, 0, 1}, *lookupIcon("alert")),
            PlatformError::Success);
  // Equal counts show that the skipped icon leaves no Transform behind either.
  EXPECT_EQ(singular.buffer.count, alertOnly.buffer.count);
}

TEST(SurfacePlans, AnIconsPathsNeverMeetThePlansOtherParts) {
  // The icon takes part 3 and the text part 4: path identities from drawing id x 16 + 3 + 2i
  // would repeat the text's.
  Plan p;
  std::uint8_t* icon = p.command(0, w::kIcon, 3);
  putFs(icon + w::kRectAt, {0, 0, 16, 16});
  put32(icon + w::kIconAt, w::kInfoIcon);
  std::uint8_t* text = p.command(1, w::kText, 4);
  // From the font size at 60 on: size 14, width limit 100, line height 17.5 and the origin (20,
  // 12).
  putFs(text + w::kFontSizeAt, {14, 100, 17.5f, 20, 12});
  Script s({p.b});
  gScript = &s;
  WidgetNode n = labelled("Saved");
  List l;
  ASSERT_EQ(drawSurfacePlan(w::kBanner, l.buffer, itemOf(n, {0, 0, 120, 16}), hooked(), {}), PlatformError::Success);
  EXPECT_EQ(checkDisplayListObjectIds(l.commands, l.buffer.count, nullptr, 0), PlatformError::Success);
}

// Follows the two-step exchange: an answer with just kMeasure makes the caller measure the label
// and ask again, now with kContinuation set and the width in kTextWidth. The second answer is the
// plan that counts.
TEST(SurfacePlans, ACaptionAsksForItsTextWidthOnceAndGetsTheMeasuredWidth) {
  Plan measure;
  measure.flags(w::kMeasure);
  Plan pill;
  pill.flags(w::kPill);
  putFs(pill.b.data() + w::kGeometryAt, {12, 94, 60, 20});
  Script s({measure.b, pill.b});
  gScript = &s;
  WidgetNode n = labelled("Tone 0");
  const PaintItem item = itemOf(n, {0, 0, 200, 100});
  SurfaceInputs in;
  // The label is measured at this font size, so the expected width below is taken at 13 as well.
  in.scalars[w::kFontSize] = 13;
  SurfacePlan plan;
  querySurfacePlan(plan, w::kCaptionLayout, item, hooked(), in);
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_EQ(get32(s.requests[0].data() + w::kStateAt) & w::kContinuation, 0u);
  EXPECT_EQ(getF(s.requests[0].data() + w::kScalarsAt + 4 * w::kTextWidth), 0);
  EXPECT_NE(get32(s.requests[1].data() + w::kStateAt) & w::kContinuation, 0u);
  const float width = frame::measureTextWidth(nullptr, nullptr, 0, "Tone 0", 6, 13);
  // Rules out that the next check merely compares two zeros, since an unmeasured request carries a
  // width of 0.
  EXPECT_GT(width, 0);
  EXPECT_EQ(getF(s.requests[1].data() + w::kScalarsAt + 4 * w::kTextWidth), width);
  // The plan left in the caller's hands is the second answer; nothing of the measuring one remains
  // in its flags.
  EXPECT_EQ(plan.flags(), w::kPill);
  EXPECT_EQ(plan.geometry().y, 94);
  // Without a continuation the hook is asked once.
  s = Script({pill.b});
  querySurfacePlan(plan, w::kCaption, item, hooked(), in);
  EXPECT_EQ(s.requests.size(), 1u);
}

TEST(SurfacePlans, AFullListKeepsTheCommandsAppendedBefore) {
  Plan p;
  putFs(p.command(0, w::kFilledRect, 1) + w::kRectAt, {0, 0, 10, 10});
  putFs(p.command(1, w::kFilledRect, 2) + w::kRectAt, {0, 10, 10, 10});
  Script s({p.b});
  gScript = &s;
  WidgetNode n = labelled("");
  auto side = std::make_unique<DisplayListSideData>();
  RenderCommand one[1]{};
  // Capacity 1 against a plan of two commands: the first fits and the second fails. Nothing is
  // rolled back, so the caller sees the error together with a count of 1.
  DisplayListBuffer list{one, 0, 1, side.get()};
  EXPECT_EQ(drawSurfacePlan(w::kPanel, list, itemOf(n, {0, 0, 10, 20}), hooked(), {}), PlatformError::DisplayListFull);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(one[0].fillRect.elementId, 7u * 16 + 1);
}

// --- Broken plans ------------------------------------------------------------------------------------

struct Broken {
  // Used as a regular expression on the child's error output; the ^ asks for the message to come
  // first.
  const char* text;
  std::uint8_t type;
  // Receives a fresh plan, all zero with version 1, and spoils it in place.
  std::function<void(Plan&)> breakPlan;
  std::size_t cut = 0;
  bool measureFirst = false;  // the broken plan answers a continuation
};

// Runs inside the child process of a death test. The result is dropped because the draw is
// expected to end the process instead of returning.
void askBroken(const Broken& b) {
  Plan plan;
  b.breakPlan(plan);
  Script s({plan.b});
  if (b.measureFirst) {
    Plan measure;
    measure.flags(w::kMeasure);
    // The measuring plan goes in front, which makes the broken plan the last answer. That matters
    // for cut as well, as it shortens only the last one.
    s.answers.insert(s.answers.begin(), measure.b);
  }
  s.cut = b.cut;
  gScript = &s;
  WidgetNode n = labelled("Caption");
  List l;
  (void)drawSurfacePlan(b.type, l.buffer, itemOf(n, {0, 0, 100, 40}), hooked(), {});
}

TEST(SurfacePlansDeathTest, BrokenPlansEndTheProcessWithTheirText) {
  // This style starts the test binary anew for each death test instead of going on from a bare
  // fork, so the child runs this body again up to its own statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto none = [](Plan&) {};
  // A well-formed command, so that the rows using it fail for the flags or bytes around it.
  const auto rounded = [](Plan& p) { putFs(p.command(0, w::kRoundedFill, 1) + w::kRectAt, {0, 0, 10, 10}); };
  // Each row names the expected message, the surface type and the damage. The type matters:
  // kMeasure is accepted for the caption types but refused for kCard, and an untouched empty plan
  // is wrong for kClipRadius, which needs a result. Limits are probed just outside their range,
  // such as count 9 of 8, and parts 0 and 11 where 1 to 10 are allowed. Fields that a command type
  // doesn't read, and slots past the count, must be zero down to the last byte.
  const Broken cases[] = {
      {"^invalid compiled surface copied\n", w::kCard, none, 1},
      {"^invalid compiled surface copied\n", w::kCard, [](Plan& p) { put32(p.b.data(), 2); }},
      {"^invalid compiled surface copied\n", w::kCard, [](Plan& p) { put32(p.b.data() + w::kCountAt, 9); }},
      {"^invalid compiled surface copied\n", w::kCard, [](Plan& p) { p.flags(16); }},
      {"^invalid compiled surface copied\n", w::kCard, [](Plan& p) { p.b[w::kReservedAt + 3] = 1; }},
      {"^invalid compiled surface copied\n", w::kCaption, none, 1, true},
      {"^invalid surface measurement continuation\n", w::kCaption,
       [](Plan& p) { p.flags(w::kMeasure), p.command(0, w::kRoundedFill, 1); }},
      {"^invalid surface measurement continuation\n", w::kCaption, [](Plan& p) { p.flags(w::kMeasure | w::kPill); }},
      {"^invalid surface measurement continuation\n", w::kCard, [](Plan& p) { p.flags(w::kMeasure); }},
      {"^invalid surface measurement continuation\n", w::kCaptionLayout,
       [](Plan& p) { p.flags(w::kMeasure), p.b[w::kAnswerSize - 1] = 1; }},
      {"^invalid surface measurement continuation\n", w::kCaption, [](Plan& p) { p.flags(w::kMeasure); }, 0, true},
      {"^missing surface radius\n", w::kClipRadius, none},
      {"^invalid surface radius result\n", w::kClipRadius, [](Plan& p) { p.flags(w::kGeometry | w::kInk); }},
      {"^invalid surface radius result\n", w::kClipRadius, [&](Plan& p) { p.flags(w::kGeometry), rounded(p); }},
      {"^invalid surface ink result\n", w::kGroupInk, [](Plan& p) { p.flags(w::kGeometry); }},
      {"^invalid surface ink result\n", w::kGroupInk, [&](Plan& p) { p.flags(w::kInk), rounded(p); }},
      {"^invalid surface pill result\n", w::kCaptionLayout, [](Plan& p) { p.flags(w::kGeometry); }},
      {"^invalid surface pill result\n", w::kCaption, [](Plan& p) { p.flags(w::kPill | w::kInk); }},
      {"^unexpected surface auxiliary result\n", w::kBanner, [](Plan& p) { p.flags(w::kPill); }},
      {"^unexpected surface auxiliary result\n", w::kMenuSurface, [](Plan& p) { p.flags(w::kGeometry); }},
      {"^invalid absent surface geometry\n", w::kCard, [](Plan& p) { p.b[w::kGeometryAt + 15] = 1; }},
      {"^invalid absent surface geometry\n", w::kGroupInk,
       [](Plan& p) { p.flags(w::kInk), p.b[w::kGeometryAt] = 1; }},
      {"^invalid absent surface ink\n", w::kCaption, [](Plan& p) { p.flags(w::kPill), p.b[w::kInkAt + 31] = 1; }},
      {"^invalid unused surface commands\n", w::kCard, [&](Plan& p) { rounded(p), p.b[w::kCommandsAt + 128] = 1; }},
      {"^invalid unused surface commands\n", w::kCard, [](Plan& p) { p.b[w::kAnswerSize - 1] = 1; }},
      {"^invalid surface command identity\n", w::kCard, [](Plan& p) { p.command(0, 7, 1); }},
      {"^invalid surface command identity\n", w::kCard, [](Plan& p) { p.command(0, w::kLine, 0); }},
      {"^invalid surface command identity\n", w::kCard, [](Plan& p) { p.command(0, w::kLine, 11); }},
      {"^invalid surface command identity\n", w::kCard,
       [](Plan& p) { p.command(0, w::kText, 1)[w::kCommandSize - 1] = 1; }},
      {"^invalid unused surface command fields\n", w::kCard,
       [](Plan& p) { putF(p.command(0, w::kRoundedFill, 1) + w::kStrokeWidthAt, 1); }},
      {"^invalid unused surface command fields\n", w::kCard,
       [](Plan& p) { putF(p.command(0, w::kText, 1) + w::kRectAt, 1); }},
      {"^invalid unused surface command fields\n", w::kCard,
       [](Plan& p) { putF(p.command(0, w::kLine, 1) + w::kRadiiAt, 1); }},
      {"^invalid unused surface command fields\n", w::kCard,
       [](Plan& p) { putF(p.command(0, w::kShadow, 1) + w::kOriginAt, 1); }},
      {"^invalid unused surface command fields\n", w::kCard,
       [](Plan& p) { put32(p.command(0, w::kStrokedRect, 1) + w::kLayoutModeAt, 1); }},
      {"^invalid unused surface command fields\n", w::kCard,
       [](Plan& p) { put32(p.command(0, w::kIcon, 1) + w::kAlignAt, 1); }},
      {"^invalid unused surface command fields\n", w::kCard,
       [](Plan& p) { put32(p.command(0, w::kFilledRect, 1) + w::kIconAt, 1); }},
      {"^invalid surface text layout\n", w::kCard,
       [](Plan& p) { put32(p.command(0, w::kText, 1) + w::kLayoutModeAt, 2); }},
      {"^invalid surface text layout\n", w::kCard, [](Plan& p) { put32(p.command(0, w::kText, 1) + w::kAlignAt, 3); }},
      {"^invalid surface text layout\n", w::kCard,
       [](Plan& p) { put32(p.command(0, w::kText, 1) + w::kCommandTextFlagAt, 2); }},
      {"^invalid surface registry descriptor\n", w::kCard,
       [](Plan& p) { put32(p.command(0, w::kIcon, 1) + w::kTransformSelectorAt, 2); }},
      {"^invalid surface registry descriptor\n", w::kCard,
       [](Plan& p) { put32(p.command(0, w::kIcon, 1) + w::kIconAt, 3); }},
      {"^invalid absent surface transform\n", w::kCard,
       [](Plan& p) { putF(p.command(0, w::kIcon, 1) + w::kTransformAt + 20, 1); }},
  };
  for (const Broken& b : cases) {
    // Several rows share a message, so the trace tells which rule failed but not which row.
    SCOPED_TRACE(b.text);
    EXPECT_DEATH(askBroken(b), b.text);
  }
  // The default context has no query hook, and a plan draw without one ends the process instead of
  // returning an error.
  EXPECT_DEATH(
      {
        List l;
        WidgetNode n = labelled("");
        (void)drawSurfacePlan(w::kCard, l.buffer, itemOf(n, {0, 0, 1, 1}), kDefaultPaintContext, {});
      },
      "^missing surface recipe owner\n");
}

TEST(SurfacePlans, FieldsATypeReadsMayBeSetAndRadiiOfAFilledRectangleAreIgnored) {
  Plan p;
  // The radii of 3 are the exception to the rule that unread fields must be zero: a filled
  // rectangle may carry them.
  putFs(p.command(0, w::kFilledRect, 1) + w::kRectAt, {0, 0, 4, 4, 3, 3, 3, 3});
  std::uint8_t* icon = p.command(1, w::kIcon, 2);
  putFs(icon + w::kRectAt, {0, 0, 4, 4});
  // Selector 1 is what permits the matrix below; with 0, non-zero matrix bytes are refused as an
  // absent transform.
  put32(icon + w::kTransformSelectorAt, 1);
  putFs(icon + w::kTransformAt, {1, 0, 0, 1, 2, 2});
  Script s({p.b});
  gScript = &s;
  WidgetNode n = labelled("");
  List l;
  EXPECT_EQ(drawSurfacePlan(w::kCard, l.buffer, itemOf(n, {0, 0, 4, 4}), hooked(), {}), PlatformError::Success);
  // One fill plus an icon between two transforms gives more than two commands.
  EXPECT_GT(l.buffer.count, 2u);
}

}  // namespace
}  // namespace ui::paint
