#include "ui/frame/text_draw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace ui::frame {
namespace {

TEST(TextDraw, PixelBoundsOfRectangles) {
  struct Case {
    float x, y, w, h;
    PixelRect want;
  };
  const Case cases[] = {{0.5f, 0.5f, 1, 1, {0, 0, 2, 2, 1}},
                        {-5, -5, 3, 3, {0, 0, 0, 0, 0}},
                        {9.5f, 0, 5, 1, {9, 0, 1, 1, 1}},
                        {2, 2, -1, 1, {1, 2, 1, 1, 1}},
                        {2, 2, 0, 1, {0, 0, 0, 0, 0}}};
  for (const Case& c : cases) {
    const PixelRect r = pixelBoundsOfRect(c.x, c.y, c.w, c.h, 10, 10);
    EXPECT_EQ(r.present, c.want.present) << c.x;
    EXPECT_EQ(r.x, c.want.x) << c.x;
    EXPECT_EQ(r.width, c.want.width) << c.x;
    EXPECT_EQ(r.height, c.want.height) << c.x;
  }
}

TEST(TextDraw, Utf8DecodingRefusesMalformedSequences) {
  struct Case {
    const char* bytes;
    std::uint32_t cp, length;
    bool valid;
  };
  const Case cases[] = {{"A", 'A', 1, true},           {"\xC3\xA9", 0xE9, 2, true},
                        {"\xF0\x9F\x98\x80", 0x1F600, 4, true}, {"\xE2\x80\xA6", 0x2026, 3, true},
                        {"\xFF", 0, 1, false},         {"\xC0\x80", 0, 1, false},  // overlong
                        {"\xED\xA0\x80", 0, 1, false},  // a surrogate
                        {"\xE2\x80", 0, 1, false}};     // cut short
  for (const Case& c : cases) {
    const DecodedCharacter d = decodeUtf8Character(c.bytes, std::strlen(c.bytes));
    EXPECT_EQ(d.valid, c.valid) << c.bytes;
    EXPECT_EQ(d.length, c.length) << c.bytes;
    if (c.valid) {
      EXPECT_EQ(d.codePoint, c.cp) << c.bytes;
    }
  }
}

struct Canvas {
  std::uint64_t w = 60, h = 30;
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(60 * 30 * 4, 0);
  std::unique_ptr<EdgeList> edges = std::make_unique<EdgeList>();
  Canvas() {
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  }
  ReferenceRenderContext context() { return {w, h, px.data(), px.size(), nullptr, 0, edges.get()}; }
};

RenderPlanEntry textEntry(const char* text, float opacity) {
  RenderCommand c{};
  c.kind = 12;
  c.text.source.face = 1;
  c.text.source.text = text;
  c.text.source.textLength = std::strlen(text);
  c.text.source.size = 20;
  c.text.source.originX = 2;
  c.text.source.originY = 22;
  c.text.color = {1, 1, 1, 1};
  RenderPlanEntry plan[1];
  EXPECT_EQ(planRenderCommands(&c, 1, plan, 1).count, 1u);
  plan[0].opacity = opacity;
  return plan[0];
}

TEST(TextDraw, EmojiAreBoxesAndGlyphEdgesBlendInSrgb) {
  Canvas box;
  ASSERT_EQ(drawReferenceCommand(box.context(), textEntry("\xF0\x9F\x98\x80", 1), {}), PlatformError::Success);
  EXPECT_EQ(box.px[(10 * 60 + 6) * 4], 255);  // inside the box of the emoji's cell

  Canvas faded;
  ASSERT_EQ(drawReferenceCommand(faded.context(), textEntry("o", 0.5f), {}), PlatformError::Success);
  // At opacity 0.5 over black every drawn value is at most half of 255 in stored sRGB: no
  // linear-light lift of edge pixels.
  int drawn = 0;
  for (std::size_t i = 0; i < faded.px.size(); i += 4) {
    EXPECT_LE(faded.px[i], 128);
    drawn += faded.px[i] > 0;
  }
  EXPECT_GT(drawn, 20);
}

TEST(TextDraw, ASpaceDrawsNothingAndMonoTextUsesItsFont) {
  Canvas space;
  ASSERT_EQ(drawReferenceCommand(space.context(), textEntry(" ", 1), {}), PlatformError::Success);
  for (std::size_t i = 0; i < space.px.size(); i += 4) ASSERT_EQ(space.px[i], 0);
  // The two fonts draw "i" differently.
  Canvas sans, mono;
  RenderPlanEntry e = textEntry("i", 1);
  ASSERT_EQ(drawReferenceCommand(sans.context(), e, {}), PlatformError::Success);
  e.command.text.source.face = 2;
  ASSERT_EQ(drawReferenceCommand(mono.context(), e, {}), PlatformError::Success);
  EXPECT_NE(sans.px, mono.px);
}

TEST(TextDraw, CompositeGlyphsLoadTheirComponents) {
  const FontRecord& font = builtInFontRecord(1);
  const std::uint16_t glyph = lookupGlyphIndex(font.tables, 0xE9);  // é: e and an accent
  ASSERT_NE(glyph, 0);
  const std::uint16_t plain = lookupGlyphIndex(font.tables, 'e');
  auto outline = std::make_unique<GlyphOutline>();
  outline->count = 0;
  ASSERT_EQ(loadGlyphOutline(font, plain, {1, 0, 0, 1, 0, 0}, *outline, 0), PlatformError::Success);
  const std::uint64_t eCount = outline->count;
  outline->count = 0;
  ASSERT_EQ(loadGlyphOutline(font, glyph, {1, 0, 0, 1, 0, 0}, *outline, 0), PlatformError::Success);
  EXPECT_GT(outline->count, eCount);
  outline->count = 0;
  EXPECT_EQ(loadGlyphOutline(font, glyph, {1, 0, 0, 1, 0, 0}, *outline, 5), PlatformError::FontGlyphTooComplex);
  EXPECT_EQ(loadGlyphOutline(font, 0xFFFF, {1, 0, 0, 1, 0, 0}, *outline, 0), PlatformError::FontParseFailed);
}

}  // namespace
}  // namespace ui::frame
