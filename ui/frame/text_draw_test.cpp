#include "ui/frame/text_draw.h"

#include "ui/frame/glyph_render.h"
#include "ui/frame/path_raster.h"
#include "ui/frame/render_planning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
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

// Each drawn glyph covers the pixels of its outline read anew under the transform it is drawn
// with, filled with the glyph rules (16 segments a curve, nonzero): the same glyphs drawn again
// and again under other transforms, in an order that also draws glyphs whose ids share a slot of
// what a thread keeps of read outlines, composites and the monospaced font among them.
TEST(TextDraw, AGlyphDrawnAgainCoversWhatItsOutlineReadAnewCovers) {
  const FontRecord& sans = builtInFontRecord(1);
  // Two letters of the proportional font whose glyph ids are 128 apart.
  std::uint32_t first = 0, second = 0;
  for (std::uint32_t a = 0x41; a < 0x250 && second == 0; ++a)
    for (std::uint32_t b = a + 1; b < 0x250 && second == 0; ++b) {
      const std::uint16_t ga = lookupGlyphIndex(sans.tables, a), gb = lookupGlyphIndex(sans.tables, b);
      if (ga != 0 && gb != 0 && ga != gb && ga % 128 == gb % 128) first = a, second = b;
    }
  ASSERT_NE(second, 0u);
  struct Glyph {
    std::uint64_t face;
    std::uint32_t codePoint;
  };
  const Glyph glyphs[] = {{1, 'W'}, {1, '8'}, {1, first}, {1, second}, {1, 0xE9}, {2, 'W'}, {2, 'g'}, {1, 'W'}};
  const RenderTransform transforms[] = {
      {1, 0, 0, 1, 0, 0}, {1, 0, 0, 1, 0.37f, 0.61f}, {1.5f, 0, 0, 1.25f, -3.3f, 1.7f}, {0.96f, 0.28f, -0.28f, 0.96f, 6, -2}};
  const std::uint64_t w = 60, h = 30;  // the canvas
  auto edgeStore = std::make_unique<std::array<Edge, 18560>>();
  auto crossingStore = std::make_unique<std::array<EdgeCrossing, 18560>>();
  auto outline = std::make_unique<GlyphOutline>();
  int compared = 0;
  for (int round = 0; round < 3; ++round) {
    for (const RenderTransform& t : transforms) {
      for (const Glyph& g : glyphs) {
        const float size = 17.0f + static_cast<float>(round) * 3.5f;
        const float penX = 4.25f + static_cast<float>(round) * 0.3f, baseline = 22.4f;
        const RenderColor colour{0.9f, 0.2f, 0.1f, 1};
        Canvas drawn;
        RenderPlanEntry e{};
        e.transform = t;
        e.opacity = 1;
        TextSource source{};
        source.face = g.face;
        source.size = size;
        drawGlyph(drawn.context(), e, source, colour, {0, 0, static_cast<float>(w), static_cast<float>(h)}, g.codePoint,
                  true, GlyphBox{0, 0, 0, 0}, penX, baseline);
        // The same glyph read afresh: a box of width 0 leaves the glyph at the pen.
        const FontRecord& font = builtInFontRecord(g.face);
        const std::uint16_t glyph = lookupGlyphIndex(font.tables, g.codePoint);
        ASSERT_NE(glyph, 0);
        const float k = size / static_cast<float>(font.tables.unitsPerEm);
        const RenderTransform m = composeTransforms(t, {k, 0, 0, -k, penX, baseline});
        outline->count = 0;
        ASSERT_EQ(loadGlyphOutline(font, glyph, m, *outline, 0), PlatformError::Success);
        Canvas read;
        EdgeBuffer edges{edgeStore->data(), edgeStore->size(), 0, 0, 0, 0, 0, crossingStore->data(),
                         crossingStore->size(), 16};
        ASSERT_TRUE(flattenPathToBuffer(outline->elements, outline->count, {1, 0, 0, 1, 0, 0}, edges));
        Paint paint{};
        paint.color = colour;
        const FillTarget target{w, h, read.px.data(), &paint, t, 1.0f, true};
        ASSERT_EQ(fillEdgeBuffer(edges, false, {0, 0, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)}, target),
                  PlatformError::Success);
        int covered = 0;
        for (std::size_t i = 0; i < read.px.size(); i += 4) covered += read.px[i] != 0;
        EXPECT_GT(covered, 10) << "glyph " << g.codePoint;
        ASSERT_EQ(drawn.px, read.px) << "face " << g.face << ", glyph " << g.codePoint << ", round " << round;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 96);
}


// A glyph drawn again composites the coverage kept of its first drawing only when its outline,
// transform (translation included) and pixel span are the same bit for bit: every drawing below,
// each on a canvas of its own and all of them over one another, gives the bytes it gives with
// the reuse turned off, the glyphs that differ from an earlier one by a float ulp, a size, a
// face, a letter, a clip or a whole pixel are rasterised anew, and those that differ only in
// colour or opacity, or repeat one, are composited from what was kept.
TEST(TextDraw, KeptGlyphCoverageIsReusedOnlyForTheSameRaster) {
  struct Draw {
    const char* what;
    std::uint64_t face;
    std::uint32_t codePoint;
    float size, penX, baseline;
    RenderColor colour;
    float opacity;
    RenderRect clip;
    RenderTransform t;
    bool reused;  // on the first pass
  };
  const RenderColor red{0.9f, 0.2f, 0.1f, 1}, blue{0.1f, 0.3f, 0.9f, 0.8f};
  const RenderRect all{0, 0, 60, 30};
  const RenderTransform id{1, 0, 0, 1, 0, 0};
  const Draw draws[] = {
      {"base", 1, 'W', 17, 4.25f, 22.4f, red, 1, all, id, false},
      {"pen one ulp on", 1, 'W', 17, std::nextafter(4.25f, 5.0f), 22.4f, red, 1, all, id, false},
      {"baseline one ulp on", 1, 'W', 17, 4.25f, std::nextafter(22.4f, 23.0f), red, 1, all, id, false},
      {"size one ulp on", 1, 'W', std::nextafter(17.0f, 18.0f), 4.25f, 22.4f, red, 1, all, id, false},
      {"another size", 1, 'W', 17.5f, 4.25f, 22.4f, red, 1, all, id, false},
      {"another face", 2, 'W', 17, 4.25f, 22.4f, red, 1, all, id, false},
      {"another letter", 1, 'V', 17, 4.25f, 22.4f, red, 1, all, id, false},
      {"a whole pixel on", 1, 'W', 17, 5.25f, 22.4f, red, 1, all, id, false},
      {"a whole pixel down", 1, 'W', 17, 4.25f, 23.4f, red, 1, all, id, false},
      {"translated by the entry", 1, 'W', 17, 4.25f, 22.4f, red, 1, all, {1, 0, 0, 1, 2, 0}, false},
      {"turned", 1, 'W', 17, 4.25f, 22.4f, red, 1, all, {0.96f, 0.28f, -0.28f, 0.96f, 6, -2}, false},
      {"clipped at the left", 1, 'W', 17, 4.25f, 22.4f, red, 1, {9.5f, 0, 50.5f, 30}, id, false},
      {"clipped at the top", 1, 'W', 17, 4.25f, 22.4f, red, 1, {0, 0, 60, 16}, id, false},
      {"clipped at the right", 1, 'W', 17, 4.25f, 22.4f, red, 1, {0, 0, 14.5f, 30}, id, false},
      {"clipped from above", 1, 'W', 17, 4.25f, 22.4f, red, 1, {0, 13.5f, 60, 16.5f}, id, false},
      {"another colour", 1, 'W', 17, 4.25f, 22.4f, blue, 1, all, id, true},
      {"half opacity", 1, 'W', 17, 4.25f, 22.4f, red, 0.5f, all, id, true},
      {"base again", 1, 'W', 17, 4.25f, 22.4f, red, 1, all, id, true},
  };
  constexpr std::size_t n = sizeof draws / sizeof draws[0];
  auto draw = [](Canvas& canvas, const Draw& d) {
    RenderPlanEntry e{};
    e.transform = d.t;
    e.opacity = d.opacity;
    TextSource source{};
    source.face = d.face;
    source.size = d.size;
    drawGlyph(canvas.context(), e, source, d.colour, d.clip, d.codePoint, true, GlyphBox{0, 0, 0, 0}, d.penX,
              d.baseline);
  };
  // Without reuse: the bytes each drawing must give.
  setGlyphCoverageReuse(false);
  std::vector<Canvas> alone(n);
  Canvas together;
  for (std::size_t i = 0; i < n; ++i) draw(alone[i], draws[i]), draw(together, draws[i]);
  // A float ulp may well leave the bytes as they were; every other change shows.
  for (std::size_t i = 4; i < n; ++i) {
    if (!draws[i].reused) {
      EXPECT_NE(alone[i].px, alone[0].px) << draws[i].what;
    }
  }
  setGlyphCoverageReuse(true);
  for (int pass = 0; pass < 2; ++pass) {
    Canvas overlaid;
    for (std::size_t i = 0; i < n; ++i) {
      const Draw& d = draws[i];
      Canvas single;
      const std::uint64_t before = glyphCoverageReuses();
      draw(single, d);
      draw(overlaid, d);
      EXPECT_EQ(glyphCoverageReuses() - before, pass == 1 || d.reused ? 2u : 1u) << d.what << ", pass " << pass;
      EXPECT_EQ(single.px, alone[i].px) << d.what << ", pass " << pass;
    }
    EXPECT_EQ(overlaid.px, together.px) << "pass " << pass;
  }
}

// Many equal glyphs: lines of text drawn again and again in other colours and opacities over one
// another, each glyph after its first drawing composited from what was kept, give the bytes the
// same commands give rasterised every time.
TEST(TextDraw, TextDrawnAgainGivesTheBytesOfTextRasterisedAnew) {
  struct Big {
    std::uint64_t w = 240, h = 120;
    std::vector<std::uint8_t> px = std::vector<std::uint8_t>(240 * 120 * 4, 0);
    std::unique_ptr<EdgeList> edges = std::make_unique<EdgeList>();
    ReferenceRenderContext context() { return {w, h, px.data(), px.size(), nullptr, 0, edges.get()}; }
  };
  const char* const lines[] = {"WWWW 8888", "W8W8W8W8", "gggg éé"};
  auto render = [&](Big& canvas) {
    for (int round = 0; round < 12; ++round) {
      for (int l = 0; l < 3; ++l) {
        RenderPlanEntry e = textEntry(lines[l], 0.4f + 0.05f * static_cast<float>(round));
        e.command.text.source.face = l == 2 ? 2 : 1;
        e.command.text.source.size = 14.5f;
        e.command.text.source.originX = 3.3f + 30.0f * static_cast<float>(l);
        e.command.text.source.originY = 20.7f + 31.3f * static_cast<float>(l);
        e.command.text.color = {0.08f * static_cast<float>(round), 0.5f, 1 - 0.07f * static_cast<float>(round), 1};
        ASSERT_EQ(drawReferenceCommand(canvas.context(), e, {}), PlatformError::Success);
      }
    }
  };
  setGlyphCoverageReuse(false);
  Big fresh;
  render(fresh);
  setGlyphCoverageReuse(true);
  Big reused;
  const std::uint64_t before = glyphCoverageReuses();
  render(reused);
  EXPECT_GE(glyphCoverageReuses() - before, 11u * 20u);
  EXPECT_EQ(reused.px, fresh.px);
}

// A store that fills forgets everything it kept and fills again: glyphs drawn until its entries
// run out (small glyphs) or its coverage runs out (large ones) give the bytes of glyphs
// rasterised anew, those kept since the last forgetting are composited from it, exactly the last
// 7,000 - 6,144 of the small ones, and the glyphs from before it are rasterised anew. A glyph of
// more coverage than one entry may keep is never kept.
TEST(TextDraw, AFullGlyphCoverageStoreForgetsWhatItKeptAndFillsAgain) {
  struct Surface {
    std::uint64_t w, h;
    std::vector<std::uint8_t> px;
    std::unique_ptr<EdgeList> edges = std::make_unique<EdgeList>();
    Surface(std::uint64_t width, std::uint64_t height) : w(width), h(height), px(width * height * 4, 0) {}
    ReferenceRenderContext context() { return {w, h, px.data(), px.size(), nullptr, 0, edges.get()}; }
  };
  auto hash = [](const std::vector<std::uint8_t>& px) {
    std::uint64_t h = 1469598103934665603ull;
    for (const std::uint8_t b : px) h = (h ^ b) * 1099511628211ull;
    return h;
  };
  struct Case {
    const char* what;
    float size;
    int count;
    std::uint64_t w, h;
    int keptAtTheEnd;  // 0: some, fewer than all
  };
  const Case cases[] = {
      {"entries run out", 4, 7000, 12, 8, 7000 - 6144},
      {"coverage runs out", 40, 1500, 60, 40, 0},
  };
  for (const Case& k : cases) {
    // Each drawing a glyph at a pen position of its own, on a surface of its own.
    auto draw = [&](int i) {
      Surface s(k.w, k.h);
      RenderPlanEntry e{};
      e.transform = {1, 0, 0, 1, 0, 0};
      e.opacity = 1;
      TextSource source{};
      source.face = 1;
      source.size = k.size;
      drawGlyph(s.context(), e, source, {0.9f, 0.2f, 0.1f, 1}, {0, 0, static_cast<float>(k.w), static_cast<float>(k.h)},
                'W', true, GlyphBox{0, 0, 0, 0}, 1.0f + static_cast<float>(i) / 8192.0f, 0.8f * k.size);
      return hash(s.px);
    };
    setGlyphCoverageReuse(false);
    std::vector<std::uint64_t> fresh(static_cast<std::size_t>(k.count));
    for (int i = 0; i < k.count; ++i) fresh[static_cast<std::size_t>(i)] = draw(i);
    setGlyphCoverageReuse(true);
    const std::uint64_t start = glyphCoverageReuses();
    for (int i = 0; i < k.count; ++i) ASSERT_EQ(draw(i), fresh[static_cast<std::size_t>(i)]) << k.what << ", " << i;
    ASSERT_EQ(glyphCoverageReuses(), start) << k.what;
    // Back from the last: composited from the store until the first forgotten one.
    int kept = 0;
    for (int i = k.count - 1; i >= 0; --i) {
      const std::uint64_t before = glyphCoverageReuses();
      ASSERT_EQ(draw(i), fresh[static_cast<std::size_t>(i)]) << k.what << ", again " << i;
      if (glyphCoverageReuses() == before) break;
      ++kept;
    }
    if (k.keptAtTheEnd != 0) {
      EXPECT_EQ(kept, k.keptAtTheEnd) << k.what;
    } else {
      EXPECT_GT(kept, 0) << k.what;
      EXPECT_LT(kept, k.count / 2) << k.what;
    }
  }
  // A glyph of more than 16,384 coverage values is drawn anew each time, with the same bytes.
  setGlyphCoverageReuse(false);
  setGlyphCoverageReuse(true);
  auto large = [&](float size) {
    Surface s(220, 180);
    RenderPlanEntry e{};
    e.transform = {1, 0, 0, 1, 0, 0};
    e.opacity = 1;
    TextSource source{};
    source.face = 1;
    source.size = size;
    drawGlyph(s.context(), e, source, {0.1f, 0.3f, 0.9f, 1}, {0, 0, 220, 180}, 'W', true, GlyphBox{0, 0, 0, 0}, 2.5f,
              0.8f * size);
    return s.px;
  };
  const std::uint64_t before = glyphCoverageReuses();
  const std::vector<std::uint8_t> first = large(200), second = large(200);
  EXPECT_EQ(glyphCoverageReuses(), before);
  EXPECT_EQ(first, second);
  // The pixels it covers span more than 16,384 (one coverage value each).
  std::uint64_t x0 = 220, y0 = 180, x1 = 0, y1 = 0;
  for (std::uint64_t y = 0; y < 180; ++y)
    for (std::uint64_t x = 0; x < 220; ++x)
      if (first[(y * 220 + x) * 4 + 3] != 0) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
  ASSERT_LT(x0, x1);
  EXPECT_GT((x1 - x0) * (y1 - y0), 16384u);
  // The store still keeps a glyph after one it could not.
  (void)large(20), (void)large(20);
  EXPECT_EQ(glyphCoverageReuses(), before + 1);
}

// One glyph under thousands of clips, each a pixel span of its own: the keys differ in the span
// alone, so many meet in the store's table, and each drawing, rasterised or composited from what
// was kept, gives the bytes of its own clip.
TEST(TextDraw, AGlyphUnderManyClipsGivesTheBytesOfEachClip) {
  auto hash = [](const std::vector<std::uint8_t>& px) {
    std::uint64_t h = 1469598103934665603ull;
    for (const std::uint8_t b : px) h = (h ^ b) * 1099511628211ull;
    return h;
  };
  std::vector<RenderRect> clips;
  for (int x0 = 0; x0 < 20; ++x0)
    for (int x1 = x0 + 1; x1 <= 60; x1 += 1)
      for (const float y0 : {0.0f, 6.0f})
        for (const float y1 : {14.0f, 30.0f})
          clips.push_back({static_cast<float>(x0), y0, static_cast<float>(x1 - x0), y1 - y0});
  auto draw = [&](const RenderRect& clip) {
    Canvas canvas;
    RenderPlanEntry e{};
    e.transform = {1, 0, 0, 1, 0, 0};
    e.opacity = 1;
    TextSource source{};
    source.face = 1;
    source.size = 19;
    drawGlyph(canvas.context(), e, source, {0.9f, 0.2f, 0.1f, 1}, clip, 'W', true, GlyphBox{0, 0, 0, 0}, 3.25f, 21.4f);
    return hash(canvas.px);
  };
  setGlyphCoverageReuse(false);
  std::vector<std::uint64_t> fresh;
  for (const RenderRect& clip : clips) fresh.push_back(draw(clip));
  setGlyphCoverageReuse(true);
  const std::uint64_t before = glyphCoverageReuses();
  for (std::size_t i = 0; i < clips.size(); ++i) ASSERT_EQ(draw(clips[i]), fresh[i]) << "first drawing " << i;
  for (std::size_t i = 0; i < clips.size(); ++i) ASSERT_EQ(draw(clips[i]), fresh[i]) << "drawn again " << i;
  EXPECT_GT(glyphCoverageReuses() - before, 0u);
}

// The process's mapped bytes, from its status file.
std::uint64_t mappedKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
  return 0;
}

// A thread keeps its own store and gives its pages back when it ends: threads that each draw a
// glyph twice (the second from what it kept) and end leave the process's mapping as it was,
// give or take far less than one store per thread.
TEST(TextDraw, EachThreadKeepsItsOwnGlyphCoverageAndGivesItBackWhenItEnds) {
  auto drawTwice = [] {
    std::uint64_t reused = 0;
    for (int i = 0; i < 2; ++i) {
      Canvas canvas;
      RenderPlanEntry e{};
      e.transform = {1, 0, 0, 1, 0, 0};
      e.opacity = 1;
      TextSource source{};
      source.face = 1;
      source.size = 17;
      const std::uint64_t before = glyphCoverageReuses();
      drawGlyph(canvas.context(), e, source, {0.9f, 0.2f, 0.1f, 1}, {0, 0, 60, 30}, 'W', true, GlyphBox{0, 0, 0, 0},
                4.25f, 22.4f);
      reused += glyphCoverageReuses() - before;
    }
    return reused;
  };
  // A warm-up thread, so that what a thread's first run leaves for good is not counted.
  std::thread([&] { (void)drawTwice(); }).join();
  const std::uint64_t before = mappedKilobytes();
  ASSERT_GT(before, 0u);
  constexpr int kThreads = 48;
  for (int i = 0; i < kThreads; ++i) {
    std::uint64_t reused = 0;
    std::thread([&] { reused = drawTwice(); }).join();
    EXPECT_EQ(reused, 1u) << "thread " << i;
  }
  // One store is over 5 MiB; 48 left mapped would be over 240 MiB.
  EXPECT_LT(mappedKilobytes(), before + 48 * 1024) << "from " << before << " KiB";
}

}  // namespace
}  // namespace ui::frame
