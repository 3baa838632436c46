/*
 * Checks how many bytes each tested command kind adds and where some fields land. The commands go
 * one after another into one buffer, so a check of single bytes first notes the length before its
 * append and counts from there.
 */
#include "ui/frame/commands/resource_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace ui::frame {
namespace {

// The size returned is the growth from one append, not the total, so the expected numbers do not
// depend on the order of the checks.
struct Facts {
  FactBuffer b;
  ~Facts() { std::free(b.data); }
  std::size_t of(const RenderCommand& c) {
    const std::size_t before = b.length;
    appendResourceFacts(b, c);
    return b.length - before;
  }
};

TEST(ResourceFacts, PackedSizesPerKind) {
  Facts f;
  RenderCommand rect{};
  rect.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
  rect.fillRect.paint.tag = 0;
  rect.fillRect.paint.color = {1, 0, 0, 1};
  // 16 for the rectangle, 4 for the tag and 16 for the colour.
  EXPECT_EQ(f.of(rect), 36u);
  GradientStop stops[2] = {{0, 1, 0, 0, 1}, {1, 0, 0, 1, 1}};
  rect.fillRect.paint.tag = 1;
  rect.fillRect.paint.gradient = {stops, 2, {0, 0}, {1, 0}};
  EXPECT_EQ(f.of(rect), 80u);

  RenderCommand image{};
  image.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawImage);
  image.image.imageId = 5;
  image.image.source = {1, 2, 3, 4};  // no presence: written as zeros
  const std::size_t at = f.b.length;
  EXPECT_EQ(f.of(image), 72u);
  std::uint32_t presence;
  std::memcpy(&presence, f.b.data + at + 8, 4);
  EXPECT_EQ(presence, 0u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f.b.data[at + 12 + i], 0) << i;

  RenderCommand text{};
  text.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  text.text.source.text = "abc";
  text.text.source.textLength = 3;
  const std::size_t textAt = f.b.length;
  // 24 bytes up to the text, 3 of text, 4 for the glyph count, 4 for the layout flag and 16 for
  // the colour.
  EXPECT_EQ(f.of(text), 51u);
  EXPECT_EQ(std::memcmp(f.b.data + textAt + 24, "abc", 3), 0) << "the text bytes follow their length, unpadded";

  for (RenderCommandKind k : {RenderCommandKind::PopClip, RenderCommandKind::PushOpacity, RenderCommandKind::PopOpacity,
                              RenderCommandKind::Transform}) {
    RenderCommand s{};
    s.kind = static_cast<std::uint8_t>(k);
    EXPECT_EQ(f.of(s), 0u);
  }
  RenderCommand path{};
  path.kind = static_cast<std::uint8_t>(RenderCommandKind::FillPath);
  path.fillPath.paint.tag = 0;
  path.fillPath.path = {nullptr, 0};
  EXPECT_EQ(f.of(path), 4u + 20u) << "a count of 0, then the paint";
  RenderCommand blur{};
  blur.kind = static_cast<std::uint8_t>(RenderCommandKind::Blur);
  EXPECT_EQ(f.of(blur), 20u);
  RenderCommand shadow{};
  shadow.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
  EXPECT_EQ(f.of(shadow), 64u);
}

}  // namespace
}  // namespace ui::frame
