/*
 * Checks the content hashes by taking a base record, changing a copy and comparing the two
 * results. Some changes have to move the hash and others must leave it alone, so the tests fix
 * which fields and which bits count as content. Further checks compare hashes with values built
 * byte by byte or with known constants, which catches a change to the folding order.
 */
#include "ui/frame/commands/content_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

namespace ui::frame {
namespace {

std::uint64_t fnv(std::string_view text) { return fnvText(kFnvOffsetBasis, text); }

// Value initialisation zeroes the fields not set here, so copies of one entry start equal. The
// extent and device bounds both repeat the rectangle, with a last field of 1 that marks them as
// present.
RenderPlanEntry fillRectEntry(float x, float y, float w, float h) {
  RenderPlanEntry e{};
  e.command.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
  e.command.fillRect.elementId = 17;
  e.command.fillRect.rect = {x, y, w, h};
  e.command.fillRect.paint.tag = 0;
  e.command.fillRect.paint.color = {1, 0, 0, 1};
  e.elementId = 17;
  e.hasElementId = 1;
  e.opacity = 1;
  e.transform = {1, 0, 0, 1, 0, 0};
  e.extent = {x, y, w, h, 1};
  e.deviceBounds = {x, y, w, h, 1};
  return e;
}

TEST(ContentHash, FixedSeedsAreTheHashesOfTheirTags) {
  EXPECT_EQ(kLayerKeySeed, fnv("layer"));
  EXPECT_EQ(kImagePartHashSeed, fnv("image"));
  EXPECT_EQ(kBlurPartHashSeed, fnv("blur"));
  EXPECT_EQ(kShadowHashSeed, fnv("shadow"));
  EXPECT_EQ(kLinearGradientHashSeed, fnv("linear_gradient"));
  EXPECT_EQ(kPathFillKeySeed, fnv("path_geometryfill"));
  EXPECT_EQ(kPathStrokeKeySeed, fnv("path_geometrystroke"));
}

TEST(ContentHash, FoldsAreTheFixedByteSequences) {
  // An empty path still feeds "path" and its zero count.
  std::uint64_t expected = fnvText(kFnvOffsetBasis, "path");
  // The count is folded as eight separate zero bytes, the width of a 64-bit integer, even when
  // there are no elements.
  for (int i = 0; i < 8; ++i) expected = fnvByte(expected, 0);
  EXPECT_EQ(hashPathElements(kFnvOffsetBasis, nullptr, 0), expected);
  // An absent rectangle is one byte 0 whatever its fields hold.
  EXPECT_EQ(hashOptionalRect(kFnvOffsetBasis, CommandExtent{1, 2, 3, 4, 0}), fnvByte(kFnvOffsetBasis, 0));
  EXPECT_NE(hashOptionalRect(kFnvOffsetBasis, CommandExtent{0, 0, 0, 0, 1}), fnvByte(kFnvOffsetBasis, 0));
  // The path verb is masked to its low three bits.
  PathElement a{{{1, 2}, {0, 0}, {0, 0}}, 1};
  PathElement b = a;
  // 1 | 8 is 9, and 9 & 7 gives 1 again, the verb of a.
  b.verb = 1 | 8;
  EXPECT_EQ(hashPathElements(0, &a, 1), hashPathElements(0, &b, 1));
  // The third point is folded for verb 1 too, so elements meant to match need equal values there.
  b.points[2].y = 0.5f;
  EXPECT_NE(hashPathElements(0, &a, 1), hashPathElements(0, &b, 1));
}

TEST(ContentHash, PlanEntryHashSeesContentAndBoundsButNotDrawingState) {
  const RenderPlanEntry base = fillRectEntry(10, 10, 20, 20);
  const std::uint64_t h = hashRenderPlanEntry(kLayerKeySeed, base);
  RenderPlanEntry e = base;
  // The device bounds stay as they were while these three fields change, because a moved bound
  // alone changes the hash, as the next case shows.
  e.opacity = 0.5f;
  e.transform = {2, 0, 0, 2, 5, 5};
  e.clip = {0, 0, 5, 5, 1};
  EXPECT_EQ(hashRenderPlanEntry(kLayerKeySeed, e), h);
  e = base;
  e.deviceBounds.x = 11;
  EXPECT_NE(hashRenderPlanEntry(kLayerKeySeed, e), h);
  e = base;
  e.command.fillRect.paint.color.a = 0.99f;
  EXPECT_NE(hashRenderPlanEntry(kLayerKeySeed, e), h);
  e = base;
  e.extent.x = -0.0f;  // raw bits: -0.0 is not +0.0
  // The base holds 10 here, so a second copy with +0.0 is needed. A float comparison would call
  // the two zeros equal, but their sign bits differ.
  RenderPlanEntry f = base;
  f.extent.x = 0.0f;
  EXPECT_NE(hashRenderPlanEntry(0, e), hashRenderPlanEntry(0, f));
  // The running value is folded, not replaced.
  EXPECT_NE(hashRenderPlanEntry(1, base), hashRenderPlanEntry(2, base));

  // A solid colour and a one-stop gradient of the same colour differ.
  GradientStop stop{0, 1, 0, 0, 1};
  // The stop holds the same opaque red as the base, so only the form of the paint sets the entries
  // apart.
  e = base;
  e.command.fillRect.paint.tag = 1;
  e.command.fillRect.paint.gradient = {&stop, 1, {0, 0}, {1, 0}};
  EXPECT_NE(hashRenderPlanEntry(0, e), hashRenderPlanEntry(0, base));

  // Round and butt caps of a stroked path differ.
  PathElement a{{{1, 2}, {0, 0}, {0, 0}}, 1};
  RenderPlanEntry s = base;
  s.command.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
  // Clears the rectangle payload, which shares these bytes, before the path fields are set.
  s.command.strokePath = {};
  s.command.strokePath.elementId = 17;
  s.command.strokePath.path = {&a, 1};
  s.command.strokePath.strokeWidth = 2;
  RenderPlanEntry t = s;
  t.command.strokePath.roundCap = 1;
  EXPECT_NE(hashRenderPlanEntry(0, s), hashRenderPlanEntry(0, t));
}

TEST(ContentHash, TextRunHash) {
  PositionedGlyph g0{0, 0, 1, 36, 0, 0, 7};
  PositionedGlyph g1 = g0;
  // The glyph g0 keeps face 0, which resolves to the run's face 2, so both glyphs name the same
  // face once hashed.
  g1.face = 2;
  TextSource s{};
  s.face = 2;
  s.text = "hi";
  s.textLength = 2;
  s.size = 12;
  s.glyphs = &g0;
  s.glyphCount = 1;
  TextSource t = s;
  t.glyphs = &g1;
  EXPECT_EQ(hashTextRun(s), hashTextRun(t)) << "a glyph face of 0 is the run's face";
  t = s;
  t.hasLayout = 1;
  EXPECT_NE(hashTextRun(s), hashTextRun(t)) << "has-layout with zero options still differs";
  TextSource u = t;
  u.layout.maxWidth = -5;  // clamped to 0
  EXPECT_EQ(hashTextRun(t), hashTextRun(u));
  u.layout.overflow = 1;
  EXPECT_NE(hashTextRun(t), hashTextRun(u));
  u = t;
  // 1 | 4 is 5, and 5 & 3 gives 1, the value v gets.
  u.layout.wrap = 1 | 4;  // only the low two bits
  TextSource v = t;
  v.layout.wrap = 1;
  EXPECT_EQ(hashTextRun(u), hashTextRun(v));
  // The length and glyphs stay the same, so the text bytes themselves must enter the hash.
  v.text = "ho";
  EXPECT_NE(hashTextRun(u), hashTextRun(v));
}

TEST(ContentHash, SplitMixFinaliser) {
  // Zero maps to itself, since shifts, exclusive-ors and multiplications all keep it at zero.
  EXPECT_EQ(splitMix64(0), 0u);
  // The published finaliser of SplitMix64 applied to the first state increment.
  EXPECT_EQ(splitMix64(0x9e3779b97f4a7c15ULL), 0xe220a8397b1dcdafULL);
}

}  // namespace
}  // namespace ui::frame
