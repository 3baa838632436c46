#include "ui/frame/reference_render.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ui::frame {
namespace {

struct Canvas {
  std::uint64_t w, h;
  std::vector<std::uint8_t> px;
  std::unique_ptr<EdgeList> edges = std::make_unique<EdgeList>();
  Canvas(std::uint64_t width, std::uint64_t height) : w(width), h(height), px(width * height * 4, 0) {
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;  // opaque black
  }
  ReferenceRenderContext context() { return {w, h, px.data(), px.size(), nullptr, 0, edges.get()}; }
  std::uint8_t r(std::uint64_t x, std::uint64_t y) const { return px[(y * w + x) * 4]; }
  int painted() const {
    int n = 0;
    for (std::uint64_t i = 0; i < w * h; ++i) n += px[i * 4] != 0;
    return n;
  }
};

Paint white() {
  Paint p{};
  p.tag = 0;
  p.color = {1, 1, 1, 1};
  return p;
}

// A plan entry as planning makes it: identity transform, opacity 1, bounds from the extent.
RenderPlanEntry planned(const RenderCommand& c) {
  RenderPlanEntry plan[1];
  const RenderPlanResult r = planRenderCommands(&c, 1, plan, 1);
  EXPECT_EQ(r.count, 1u);
  return plan[0];
}

TEST(ReferenceRender, AFillRectCoversWholePixelsOfItsBounds) {
  Canvas cv(30, 30);
  RenderCommand c{};
  c.kind = 5;
  c.fillRect.rect = {10.2f, 10.2f, 5, 5};
  c.fillRect.paint = white();
  ASSERT_EQ(drawReferenceCommand(cv.context(), planned(c), {}), PlatformError::Success);
  EXPECT_EQ(cv.painted(), 36);
  EXPECT_EQ(cv.r(10, 10), 255);
  EXPECT_EQ(cv.r(15, 15), 255);
  EXPECT_EQ(cv.r(16, 16), 0);
}

TEST(ReferenceRender, LinesPaintPixelsWithinHalfTheirWidth) {
  Canvas cv(12, 10);
  RenderCommand c{};
  c.kind = 8;
  c.line = {0, {0, 5}, {10, 5}, 2, white()};
  ASSERT_EQ(drawReferenceCommand(cv.context(), planned(c), {}), PlatformError::Success);
  for (std::uint64_t x = 0; x < 10; ++x) {
    EXPECT_EQ(cv.r(x, 4), 255) << x;
    EXPECT_EQ(cv.r(x, 5), 255) << x;
    EXPECT_EQ(cv.r(x, 3), 0) << x;
    EXPECT_EQ(cv.r(x, 6), 0) << x;
  }
}

TEST(ReferenceRender, SquareStrokesRoundTheirOuterCornersAndRadiiAntiAlias) {
  Canvas cv(20, 20);
  RenderCommand c{};
  c.kind = 6;
  c.strokeRect.rect = {4, 4, 10, 10};
  c.strokeRect.strokeWidth = 4;
  c.strokeRect.paint = white();
  ASSERT_EQ(drawReferenceCommand(cv.context(), planned(c), {}), PlatformError::Success);
  EXPECT_EQ(cv.r(2, 2), 0);  // the outermost pixel of the corner
  EXPECT_EQ(cv.r(3, 2), 255);
  EXPECT_EQ(cv.r(8, 2), 255);
  EXPECT_EQ(cv.r(8, 8), 0);  // inside the stroke

  Canvas hard(20, 20), soft(20, 20);
  RenderCommand r{};
  r.kind = 7;
  r.fillRoundedRect.rect = {2.5f, 2.5f, 10, 10};
  r.fillRoundedRect.paint = white();
  ASSERT_EQ(drawReferenceCommand(hard.context(), planned(r), {}), PlatformError::Success);
  r.fillRoundedRect.radii = {0.01f, 0.01f, 0.01f, 0.01f};
  ASSERT_EQ(drawReferenceCommand(soft.context(), planned(r), {}), PlatformError::Success);
  // Pixel centres 2.5 and 12.5 lie on the edges: hard edges take the left one whole and leave the
  // right one, a tiny radius covers both by half.
  EXPECT_EQ(hard.r(2, 7), 255);
  EXPECT_EQ(hard.r(12, 7), 0);
  for (std::uint64_t x : {2u, 12u}) {
    EXPECT_GT(soft.r(x, 7), 0) << x;
    EXPECT_LT(soft.r(x, 7), 255) << x;
  }
}

TEST(ReferenceRender, FramesClipsAndUnsupportedKinds) {
  Canvas cv(10, 10);
  RenderCommand c{};
  c.kind = 5;
  c.fillRect.rect = {0, 0, 4, 4};
  c.fillRect.paint = white();
  RenderPlanEntry e = planned(c);
  EXPECT_EQ(drawReferenceCommand(cv.context(), e, {5, 5, 5, 5, 1}), PlatformError::Success);
  EXPECT_EQ(cv.painted(), 0);
  e.command.kind = 15;
  EXPECT_EQ(drawReferenceCommand(cv.context(), e, {}), PlatformError::ReferenceRenderUnsupportedCommand);
}

TEST(ReferenceRender, PathsFillInLinearLight) {
  Canvas cv(4, 4);
  const PathElement square[] = {{{{0.5f, 0.5f}, {}, {}}, 0}, {{{1.5f, 0.5f}, {}, {}}, 1}, {{{1.5f, 1.5f}, {}, {}}, 1},
                                {{{0.5f, 1.5f}, {}, {}}, 1}};
  RenderCommand c{};
  c.kind = 9;
  c.fillPath.path = {square, 4};
  c.fillPath.paint = white();
  ASSERT_EQ(drawReferenceCommand(cv.context(), planned(c), {}), PlatformError::Success);
  EXPECT_EQ(cv.r(0, 0), 137);
  EXPECT_EQ(cv.r(1, 1), 137);
  EXPECT_EQ(cv.r(2, 2), 0);
}

}  // namespace
}  // namespace ui::frame
