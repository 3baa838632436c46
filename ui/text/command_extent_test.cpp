/*
 * Checks the extents against boxes worked out by hand. Commands and text sources are built in
 * place, and the stub measurers give 5 units a byte, so widths follow from text lengths. Ink stubs
 * answer fixed boxes, which shows where ink is united with the advance box and where it is left
 * out. Most checks go through renderCommandExtent or measureTextBounds; the last two tests call
 * the line and union functions directly.
 */
#include "ui/text/command_extent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ui::frame {
namespace {

// Also demands the present flag, so tests of a plain TextBox pass 1 for it by hand.
void expectExtent(const CommandExtent& e, float x, float y, float w, float h) {
  EXPECT_EQ(e.present, 1);
  EXPECT_FLOAT_EQ(e.x, x);
  EXPECT_FLOAT_EQ(e.y, y);
  EXPECT_FLOAT_EQ(e.width, w);
  EXPECT_FLOAT_EQ(e.height, h);
}

// Everything but the kind is zero, so a test sets only the fields it is about.
RenderCommand make(std::uint8_t kind) {
  RenderCommand c{};
  c.kind = kind;
  return c;
}

TEST(CommandExtent, ShapesAreNormalisedAndGrownByTheirStrokes) {
  struct Case {
    const char* name;
    RenderCommand command;
    float x, y, w, h;
  };
  RenderCommand strokeRect = make(6);
  // Normalised this is {6, 10, 4, 6}; half of stroke 2 then adds 1 on each side, giving {5, 9, 6,
  // 8}.
  strokeRect.strokeRect.rect = {10, 10, -4, 6};
  strokeRect.strokeRect.strokeWidth = 2;
  RenderCommand line = make(8);
  // The ends run right to left and the width is negative, so the points must be ordered and the
  // growth must be 0.
  line.line = {0, {5, 5}, {1, 9}, -3, {}};
  RenderCommand shadow = make(13);
  shadow.shadow.rect = {0, 0, 10, 10};
  // The offset moves the box to (2, 3), then 4 + 1 grows each side, giving {-3, -2, 20, 20}.
  shadow.shadow.dx = 2, shadow.shadow.dy = 3, shadow.shadow.blur = 4, shadow.shadow.spread = -1;
  RenderCommand fill = make(5);
  fill.fillRect.rect = {20, 0, -10, 5};
  RenderCommand rounded = make(7);
  rounded.fillRoundedRect.rect = {1, 2, 3, 4};
  rounded.fillRoundedRect.radii = {50, 50, 50, 50};
  RenderCommand blur = make(14);
  blur.blur = {0, {10, 10, 5, 5}, 3};
  RenderCommand negativeBlur = make(14);
  negativeBlur.blur = {0, {10, 10, 5, 5}, -3};
  RenderCommand image = make(11);
  image.image.destination = {5, 5, 10, -10};
  RenderCommand clip = make(0);
  clip.clip.rect = {1, 1, -2, 2};
  // Only the kind differs from the clip command, so equal answers show that both read the same
  // payload.
  RenderCommand kind15 = clip;
  kind15.kind = 15;
  RenderCommand empty = make(5);  // an empty rectangle is still present
  const Case cases[] = {
      {"stroke_rect", strokeRect, 5, 9, 6, 8},
      {"draw_line with a negative width", line, 1, 5, 4, 4},
      {"shadow", shadow, -3, -2, 20, 20},
      {"fill_rect with a negative width", fill, 10, 0, 10, 5},
      {"rounded radii do not grow", rounded, 1, 2, 3, 4},
      {"blur grows by its radius", blur, 7, 7, 11, 11},
      {"a negative blur radius counts as 0", negativeBlur, 10, 10, 5, 5},
      {"draw_image destination", image, 5, -5, 10, 10},
      {"push_clip", clip, -1, 1, 2, 2},
      {"kind 15 as push_clip", kind15, -1, 1, 2, 2},
      {"empty rectangle", empty, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectExtent(renderCommandExtent(c.command), c.x, c.y, c.w, c.h);
  }
  for (std::uint8_t kind : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{4}}) EXPECT_EQ(renderCommandExtent(make(kind)).present, 0) << int(kind);
}

// The 99s and the close element's 50s lie outside the expected box, so reading a point that its
// verb does not use would fail the test.
TEST(CommandExtent, PathsBoxTheirPointsAndCloseElementsAddNothing) {
  const PathElement elements[] = {
      {{{0, 0}, {99, 99}, {99, 99}}, 0},      // move: first point only
      {{{4, 2}, {99, 99}, {99, 99}}, 1},      // line
      {{{-2, 1}, {6, 3}, {99, 99}}, 2},       // quad: two points
      {{{1, -3}, {2, 2}, {3, 7}}, 3},         // cubic: three points
      {{{-50, -50}, {50, 50}, {50, 50}}, 4},  // close: nothing
  };
  RenderCommand fill = make(9);
  fill.fillPath.path = {elements, 5};
  // The used points span x -2 to 6 and y -3 to 7. The stroked path below adds 1 on each side.
  expectExtent(renderCommandExtent(fill), -2, -3, 8, 10);
  RenderCommand stroke = make(10);
  stroke.strokePath.path = {elements, 5};
  stroke.strokePath.strokeWidth = 2;
  expectExtent(renderCommandExtent(stroke), -3, -4, 10, 12);
  RenderCommand onlyClose = make(9);
  onlyClose.fillPath.path = {elements + 4, 1};
  EXPECT_EQ(renderCommandExtent(onlyClose).present, 0);
}

// The font size is ignored, so a change of size moves only the parts of a box that depend on it
// directly.
float fivePerByte(void*, std::uint64_t, const char*, std::uint64_t length, float) {
  return 5.0f * static_cast<float>(length);
}

// The source points at the text and the measurer without owning them, so both must outlive it. The
// baseline is at y 20 and the size is 10.
TextSource plainText(const char* text, const TextMeasurer* measurer) {
  TextSource s{};
  s.face = 1;
  s.text = text;
  s.textLength = std::strlen(text);
  s.measurer = measurer;
  s.size = 10;
  s.originX = 0;
  s.originY = 20;
  return s;
}

TEST(CommandExtent, OneLineOfTextIsGrownByFractionsOfItsSize) {
  const TextMeasurer measurer{nullptr, fivePerByte, nullptr, nullptr};
  const CommandExtent e = measureTextBounds(plainText("0123456789", &measurer));
  // The advances give 50 units. Left and bottom grow by 1, top and right by 3.5.
  expectExtent(e, -1, 6.5, 54.5, 17);
  RenderCommand c = make(12);
  c.text.source = plainText("0123456789", &measurer);
  expectExtent(renderCommandExtent(c), -1, 6.5, 54.5, 17);
}

bool wideInk(void*, std::uint64_t, const char*, std::uint64_t, float* ink, float) {
  ink[0] = -5, ink[1] = 80, ink[2] = -4, ink[3] = 12;  // minX, maxX, minY, maxY from the baseline
  return true;
}
// The vertical pair stays at the caller's values; the reversed horizontal pair alone must cause
// the refusal.
bool refusedInk(void*, std::uint64_t, const char*, std::uint64_t, float* ink, float) {
  ink[0] = 10, ink[1] = 0;  // min above max
  return true;
}

TEST(CommandExtent, AcceptedInkWidensTextAndRefusedInkIsIgnored) {
  const TextMeasurer ink{nullptr, fivePerByte, nullptr, wideInk};
  // The grown box spans -1 to 53.5 by 6.5 to 23.5, and the ink -5 to 80 by 8 to 24. The top
  // therefore still comes from the grown box and the other three edges from the ink.
  expectExtent(measureTextBounds(plainText("0123456789", &ink)), -5, 6.5, 85, 17.5);  // ink reaches y 24
  const TextMeasurer refused{nullptr, fivePerByte, nullptr, refusedInk};
  expectExtent(measureTextBounds(plainText("0123456789", &refused)), -1, 6.5, 54.5, 17);
}

TEST(CommandExtent, EmptyTextIsAbsentWithoutLayoutAndOneEmptyLineWithIt) {
  const TextMeasurer measurer{nullptr, fivePerByte, nullptr, nullptr};
  TextSource s = plainText("", &measurer);
  EXPECT_EQ(measureTextBounds(s).present, 0);
  // Only this flag changes, which takes the same empty text from the early absent answer to the
  // layout branch.
  s.hasLayout = 1;
  const CommandExtent e = measureTextBounds(s);
  EXPECT_EQ(e.present, 1);
  EXPECT_FLOAT_EQ(e.width, 0.1f * 10 + 0.35f * 10);  // a zero-width line, grown
}

TEST(CommandExtent, TextOfMoreLinesThanLocalRoomIsStillBounded) {
  std::string text;
  // The first line has no newline before it, so the text has exactly 65 lines, one more than local
  // storage holds.
  for (int i = 0; i < 65; ++i) text += i == 0 ? "line" : "\nline";
  const TextMeasurer measurer{nullptr, fivePerByte, nullptr, nullptr};
  TextSource s = plainText(text.c_str(), &measurer);
  s.hasLayout = 1;
  const CommandExtent e = measureTextBounds(s);
  ASSERT_EQ(e.present, 1);
  // 65 lines of 12.5 units, grown 3.5 on top and 1 at the bottom.
  EXPECT_FLOAT_EQ(e.height, 65 * 12.5f + 4.5f);
  // Each line is 4 bytes, or 20 units, and the growth adds 1 on the left and 3.5 on the right.
  EXPECT_FLOAT_EQ(e.width, 20 + 1 + 3.5f);
}

TEST(CommandExtent, GlyphRunsBoxEveryGlyph) {
  const PositionedGlyph glyphs[] = {{0, 0, 1, 3, 0, 0, 6}, {0, 1, 1, 4, 30, 5, 1}};
  // With glyphs set, the string is not measured, so no measurer is needed.
  TextSource s = plainText("ab", nullptr);
  s.glyphs = glyphs;
  s.glyphCount = 2;
  // left 0, right max(6, 30 + max(2.5, 1)) = 32.5, top 10, bottom 25 + 2.5
  expectExtent(measureTextBounds(s), -1, 6.5, 32.5 + 4.5f, 17.5f + 4.5f);
}

// Ink of a line's visible bytes and of its ellipsis, told apart by the text they are asked for.
std::uint64_t gVisibleInkLength = 0;
bool lineInk(void*, std::uint64_t, const char* text, std::uint64_t length, float* ink, float) {
  // The length is compared first, so memcmp never reads past a shorter text.
  if (length == 3 && std::memcmp(text, "\xE2\x80\xA6", 3) == 0) {
    ink[0] = 0, ink[1] = 12, ink[2] = -2, ink[3] = 15;  // wider than its advance, 15 above the baseline
  } else {
    // Keeps the length of the latest request that was not for the ellipsis; the test clears it
    // before its first call.
    gVisibleInkLength = length;
    ink[0] = -3, ink[1] = 20, ink[2] = -4, ink[3] = 11;
  }
  return true;
}

TEST(CommandExtent, ALineIsWidenedByTheInkOfItsVisibleBytesAndOfItsEllipsis) {
  const TextMeasurer ink{nullptr, fivePerByte, nullptr, lineInk};
  const TextSource s = plainText("0123456789", &ink);
  TextLine line{};
  line.byteLength = 10;
  line.visibleBytes = 4;
  line.bytesTruncated = 1;
  line.top = 10;
  line.width = 30;
  line.height = 12.5f;
  line.baseline = 20;
  line.ellipsisWidth = 8;
  // Line box 0..30 x 10..22.5; visible ink at (0, 20): -3..20 x 9..24; ellipsis ink at (22, 20): 22..34 x 5..22.
  gVisibleInkLength = 0;
  const TextBox cut = measureTextLineBounds(s, line);
  EXPECT_EQ(gVisibleInkLength, 4u) << "only the visible bytes are inked";
  // The left edge comes from the visible ink, the top and right from the ellipsis and the bottom
  // from the visible ink: -3 to 34 by 5 to 24.
  expectExtent({cut.x, cut.y, cut.width, cut.height, 1}, -3, 5, 37, 19);
  // Not truncated: all bytes are inked and no ellipsis is.
  line.bytesTruncated = 0;
  // The line still has an ellipsis width of 8, so this shows that the truncation flag decides, not
  // the width.
  const TextBox whole = measureTextLineBounds(s, line);
  EXPECT_EQ(gVisibleInkLength, 10u);
  expectExtent({whole.x, whole.y, whole.width, whole.height, 1}, -3, 9, 33, 15);
  // A glyph run keeps the line's own box.
  const PositionedGlyph glyphs[] = {{0, 0, 1, 3, 0, 0, 6}};
  TextSource shaped = s;
  shaped.glyphs = glyphs;
  shaped.glyphCount = 1;
  // The measurer still offers ink, but a run of glyphs must not ask for it.
  const TextBox own = measureTextLineBounds(shaped, line);
  expectExtent({own.x, own.y, own.width, own.height, 1}, 0, 10, 30, 12.5f);
}

TEST(CommandExtent, UnionOfOptionalRectangles) {
  // Normalised, b is {15, 15, 5, 5}. The empty one has no width, so its corner at (3, 3) must not
  // pull a union towards it.
  const CommandExtent a{0, 0, 10, 10, 1}, b{20, 20, -5, -5, 1}, empty{3, 3, 0, 4, 1}, absent{};
  const CommandExtent ab = unionOptionalRects(a, b);
  expectExtent(ab, 0, 0, 20, 20);
  expectExtent(unionOptionalRects(empty, b), 15, 15, 5, 5);
  expectExtent(unionOptionalRects(empty, empty), 0, 0, 0, 0);
  expectExtent(unionOptionalRects(absent, b), 15, 15, 5, 5);
  EXPECT_EQ(unionOptionalRects(absent, absent).present, 0);
}

}  // namespace
}  // namespace ui::frame
