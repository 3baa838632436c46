#include "ui/frame/path_raster.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ui::frame {
namespace {

constexpr RenderTransform kId{1, 0, 0, 1, 0, 0};

PathElement el(std::uint8_t verb, float x0, float y0, float x1 = 0, float y1 = 0, float x2 = 0, float y2 = 0) {
  return {{{x0, y0}, {x1, y1}, {x2, y2}}, verb};
}

struct Surface {
  std::uint64_t w, h;
  std::vector<std::uint8_t> px;
  Paint white{};
  Surface(std::uint64_t width, std::uint64_t height, std::uint8_t fill = 0) : w(width), h(height), px(width * height * 4, fill) {
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    white.tag = 0;
    white.color = {1, 1, 1, 1};
  }
  FillTarget target() { return {w, h, px.data(), &white, kId, 1, false}; }
  std::uint8_t r(std::uint64_t x, std::uint64_t y) const { return px[(y * w + x) * 4]; }
  PixelSpan all() const { return {0, 0, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)}; }
};

class PathRaster : public ::testing::Test {
 protected:
  std::unique_ptr<EdgeList> list_ = std::make_unique<EdgeList>();
};

TEST_F(PathRaster, AUnitSquareOffTheGridCoversFourPixelsByAQuarter) {
  const PathElement square[] = {el(0, 0.5f, 0.5f), el(1, 1.5f, 0.5f), el(1, 1.5f, 1.5f), el(1, 0.5f, 1.5f), el(4, 0, 0)};
  list_->clear();
  ASSERT_TRUE(flattenPathToEdges(square, 5, kId, *list_));
  Surface s(3, 3);
  ASSERT_EQ(fillEdgeList(*list_, true, s.all(), s.target()), PlatformError::Success);
  for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) EXPECT_EQ(s.r(x, y), 137) << x << "," << y;
  EXPECT_EQ(s.r(2, 2), 0);
}

TEST_F(PathRaster, OpenSubpathsCloseAndHorizontalOnlyPathsDrawNothing) {
  const PathElement open[] = {el(0, 0, 0), el(1, 4, 0), el(1, 0, 4)};
  list_->clear();
  ASSERT_TRUE(flattenPathToEdges(open, 3, kId, *list_));
  EXPECT_EQ(list_->count, 2u);  // the closing edge runs back up; the top edge is horizontal
  const PathElement flat[] = {el(0, 0, 1), el(1, 9, 1), el(1, 3, 1)};
  list_->clear();
  ASSERT_TRUE(flattenPathToEdges(flat, 3, kId, *list_));
  EXPECT_EQ(list_->count, 0u);
  Surface s(4, 4);
  EXPECT_EQ(fillEdgeList(*list_, true, s.all(), s.target()), PlatformError::Success);
  EXPECT_EQ(s.r(1, 1), 0);
}

TEST_F(PathRaster, EvenOddLeavesOverlapsEmptyAndStrokesOverlapWithoutGaps) {
  const PathElement squares[] = {el(0, 0, 0), el(1, 6, 0), el(1, 6, 6), el(1, 0, 6), el(4, 0, 0),
                                 el(0, 3, 3), el(1, 9, 3), el(1, 9, 9), el(1, 3, 9), el(4, 0, 0)};
  list_->clear();
  ASSERT_TRUE(flattenPathToEdges(squares, 10, kId, *list_));
  Surface s(10, 10);
  ASSERT_EQ(fillEdgeList(*list_, true, s.all(), s.target()), PlatformError::Success);
  EXPECT_EQ(s.r(1, 1), 255);
  EXPECT_EQ(s.r(4, 4), 0);
  EXPECT_EQ(s.r(7, 7), 255);
  // A stroke whose pieces overlap at its corner stays solid under nonzero.
  const PathElement corner[] = {el(0, 2, 2), el(1, 8, 2), el(1, 8, 8)};
  list_->clear();
  ASSERT_EQ(strokePathToEdges(corner, 3, kId, 2, false, *list_), PlatformError::Success);
  Surface t(10, 10);
  ASSERT_EQ(fillEdgeList(*list_, false, t.all(), t.target()), PlatformError::Success);
  EXPECT_EQ(t.r(7, 2), 255);
  EXPECT_EQ(t.r(8, 2), 255);
  // Round join: the outer corner pixel is rounded away.
  EXPECT_LT(t.r(8, 1), 255);
}

TEST_F(PathRaster, CurvesFlattenIntoBoundedSegments) {
  EXPECT_EQ(quadSegmentCount({0, 0}, {0.5f, 0.5f}, {1, 0}), 1u);  // deviation 0.25
  EXPECT_EQ(quadSegmentCount({0, 0}, {2, 2}, {4, 0}), 2u);        // deviation 1
  EXPECT_EQ(quadSegmentCount({0, 0}, {1e6f, 1e6f}, {2e6f, 0}), 48u);
}

TEST_F(PathRaster, ListsAndSpansHaveLimits) {
  // 4,096 one-pixel-tall edges fit; the 4,097th does not.
  std::vector<PathElement> zig;
  zig.push_back(el(0, 0, 0));
  for (int i = 1; i <= 4095; ++i) zig.push_back(el(1, static_cast<float>(i), static_cast<float>(i % 2)));
  list_->clear();
  EXPECT_TRUE(flattenPathToEdges(zig.data(), zig.size(), kId, *list_));  // 4,095 edges and the closing one
  zig.push_back(el(1, 5000, 0.5f));
  list_->clear();
  EXPECT_FALSE(flattenPathToEdges(zig.data(), zig.size(), kId, *list_));

  Surface s(1, 1);
  const PathElement wide[] = {el(0, 0, 0), el(1, 8193, 0), el(1, 8193, 1), el(1, 0, 1)};
  list_->clear();
  ASSERT_TRUE(flattenPathToEdges(wide, 4, kId, *list_));
  const PixelSpan big{0, 0, 100000, 1};
  EXPECT_EQ(fillEdgeList(*list_, true, big, s.target()), PlatformError::VectorRasterTooWide);
  EXPECT_EQ(s.r(0, 0), 0);
  const PathElement fits[] = {el(0, 0, 0), el(1, 8192, 0), el(1, 8192, 1), el(1, 0, 1)};
  list_->clear();
  ASSERT_TRUE(flattenPathToEdges(fits, 4, kId, *list_));
  EXPECT_EQ(fillEdgeList(*list_, true, big, s.target()), PlatformError::Success);
  EXPECT_EQ(s.r(0, 0), 255);

  // 257 crossings on one sub-scanline, below a first row that is drawn.
  std::vector<PathElement> comb = {el(0, 0, 0), el(1, 2, 0), el(1, 2, 1)};
  for (int i = 0; i < 129; ++i) {
    comb.push_back(el(1, static_cast<float>(2 + 2 * i), 3));
    comb.push_back(el(1, static_cast<float>(3 + 2 * i), 3));
    comb.push_back(el(1, static_cast<float>(3 + 2 * i), 1));
    comb.push_back(el(1, static_cast<float>(4 + 2 * i), 1));
  }
  comb.push_back(el(1, 300, 1));
  comb.push_back(el(1, 300, 0));
  list_->clear();
  ASSERT_TRUE(flattenPathToEdges(comb.data(), comb.size(), kId, *list_));
  Surface c(400, 4);
  EXPECT_EQ(fillEdgeList(*list_, true, c.all(), c.target()), PlatformError::VectorPathTooComplex);
  EXPECT_EQ(c.r(10, 0), 255);  // the first row was composited
}

TEST_F(PathRaster, AZeroLengthStrokeIsADotOnlyWithRoundCaps) {
  const PathElement dot[] = {el(0, 5, 5), el(1, 5, 5)};
  list_->clear();
  ASSERT_EQ(strokePathToEdges(dot, 2, kId, 4, true, *list_), PlatformError::Success);
  Surface s(10, 10);
  ASSERT_EQ(fillEdgeList(*list_, false, s.all(), s.target()), PlatformError::Success);
  EXPECT_EQ(s.r(5, 5), 255);
  EXPECT_EQ(s.r(4, 4), 255);
  EXPECT_EQ(s.r(2, 2), 0);
  list_->clear();
  ASSERT_EQ(strokePathToEdges(dot, 2, kId, 4, false, *list_), PlatformError::Success);
  EXPECT_EQ(list_->count, 0u);
}

// Joins drawn alone at the vertex (10, 10) with a half width of 2: the pixels each join covers,
// as the red byte of white over black (255 full, 0 untouched).
TEST_F(PathRaster, JoinsAreRoundMiteredWithinTheLimitOrBevelled) {
  struct Pixel {
    int x, y;
    std::uint8_t red;
  };
  struct Case {
    const char* name;
    RenderPoint previous, next;
    bool round;
    float miterLimit;
    std::vector<Pixel> pixels;
  };
  const RenderPoint right{0, 10}, down{10, 20}, sharp{0, 12};
  const std::vector<Case> cases = {
      // A right angle: the miter reaches sqrt(2) half widths, the 2 x 2 square of the outer corner.
      {"right angle, miter", right, down, false, kStrokeMiterLimit,
       {{10, 8, 255}, {11, 8, 255}, {10, 9, 255}, {11, 9, 255}, {12, 8, 0}, {9, 9, 0}, {10, 10, 0}}},
      // The same corner with a limit of 1: the bevel triangle, half of that square.
      {"right angle, bevel", right, down, false, 1,
       {{10, 9, 255}, {11, 8, 0}, {12, 8, 0}, {9, 9, 0}}},
      // A sharp turn: the miter would reach about ten half widths; within 4 it is bevelled.
      {"sharp, bevel", right, sharp, false, kStrokeMiterLimit, {{11, 8, 0}, {15, 8, 0}, {20, 8, 0}}},
      {"sharp, miter", right, sharp, false, 16, {{11, 8, 255}, {15, 8, 255}, {20, 8, 255}}},
      // Round: the circle of the half width, on both sides of the corner.
      {"round", right, down, true, kStrokeMiterLimit, {{9, 9, 255}, {10, 10, 255}, {10, 9, 255}, {12, 8, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_->clear();
    ASSERT_EQ(addStrokeJoin(*list_, {10, 10}, c.previous, c.next, c.round, 2, c.miterLimit, 0.25f),
              PlatformError::Success);
    ASSERT_GT(list_->count, 0u);
    Surface s(32, 24);
    ASSERT_EQ(fillEdgeList(*list_, false, s.all(), s.target()), PlatformError::Success);
    for (const Pixel& p : c.pixels) EXPECT_EQ(s.r(p.x, p.y), p.red) << p.x << "," << p.y;
  }
  // The bevel halves the pixels its diagonal crosses: both get the same partial coverage.
  list_->clear();
  ASSERT_EQ(addStrokeJoin(*list_, {10, 10}, right, down, false, 2, 1, 0.25f), PlatformError::Success);
  Surface bevel(32, 24);
  ASSERT_EQ(fillEdgeList(*list_, false, bevel.all(), bevel.target()), PlatformError::Success);
  EXPECT_GT(bevel.r(10, 8), 0);
  EXPECT_LT(bevel.r(10, 8), 255);
  EXPECT_EQ(bevel.r(10, 8), bevel.r(11, 9));

  // No join: a straight run, a reversal without round joins, a zero-length segment.
  const struct {
    RenderPoint previous, next;
    bool round;
  } none[] = {{right, {20, 10}, false}, {right, {20, 10}, true}, {right, right, false}, {{10, 10}, down, true}};
  for (const auto& n : none) {
    list_->clear();
    ASSERT_EQ(addStrokeJoin(*list_, {10, 10}, n.previous, n.next, n.round, 2, kStrokeMiterLimit, 0.25f),
              PlatformError::Success);
    EXPECT_EQ(list_->count, 0u);
  }
  // A reversal joins only round.
  list_->clear();
  ASSERT_EQ(addStrokeJoin(*list_, {10, 10}, right, right, true, 2, kStrokeMiterLimit, 0.25f), PlatformError::Success);
  EXPECT_GT(list_->count, 0u);
  // A full list refuses the join's polygon.
  list_->clear();
  list_->count = kMaxRasterEdges;
  EXPECT_EQ(addStrokeJoin(*list_, {10, 10}, right, down, false, 2, kStrokeMiterLimit, 0.25f),
            PlatformError::VectorPathTooComplex);
}

}  // namespace
}  // namespace ui::frame
