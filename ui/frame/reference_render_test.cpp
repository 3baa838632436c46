/*
 * Checks the software renderer by drawing one command at a time into a small canvas and reading
 * the red channel back. A test fills in a RenderCommand, turns it into a plan entry with planned,
 * and passes that entry to drawReferenceCommand together with the context a Canvas builds over its
 * own buffers. The earlier tests compare pixels with coverage worked out by hand or recomputed
 * with hypot. The later ones set rasterProgram as the edge list's hook and expect the same bytes
 * as a canvas without a hook. That program reads gRasterFault to misbehave on purpose, so a test
 * that sets the fault has to put it back to None before it ends.
 */
#include "ui/frame/reference_render.h"

#include <gtest/gtest.h>

#include "ui/runtime/packet_fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace ui::frame {
namespace {

// Owns the surface and the edge working area. The context it hands out holds raw pointers into
// both, so the Canvas has to outlive every draw that uses that context.
struct Canvas {
  std::uint64_t w, h;
  std::vector<std::uint8_t> px;
  std::unique_ptr<EdgeList> edges = std::make_unique<EdgeList>();
  Canvas(std::uint64_t width, std::uint64_t height) : w(width), h(height), px(width * height * 4, 0) {
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;  // opaque black
  }
  // There is no snapshot buffer, image table, font table or raster cache here, so text falls back
  // to the embedded fonts and no drawn picture is carried from one draw to the next.
  ReferenceRenderContext context() { return {w, h, px.data(), px.size(), nullptr, 0, edges.get()}; }
  std::uint8_t r(std::uint64_t x, std::uint64_t y) const { return px[(y * w + x) * 4]; }
  // Counts pixels with any red in them. The background is black, so this works only for paints
  // that have a red component.
  int painted() const {
    int n = 0;
    for (std::uint64_t i = 0; i < w * h; ++i) n += px[i * 4] != 0;
    return n;
  }
};

// Opaque white makes a fully covered pixel read exactly 255 in the channel that r() returns.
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
  // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions returning void.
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
  // The rectangle spans 10.2 to 15.2 on both axes. Rounded outward that is pixels 10 to 15, six a
  // side and 36 in all, with the partly covered edge pixels painted in full.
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
  // Half the width is 1. Rows 4 and 5 have centres at 4.5 and 5.5, both 0.5 from the line; rows 3
  // and 6 have centres 1.5 away. The loop stops at x = 9, the last centre that projects onto the
  // segment itself, so the end cap is not examined.
  for (std::uint64_t x = 0; x < 10; ++x) {
    EXPECT_EQ(cv.r(x, 4), 255) << x;
    EXPECT_EQ(cv.r(x, 5), 255) << x;
    EXPECT_EQ(cv.r(x, 3), 0) << x;
    EXPECT_EQ(cv.r(x, 6), 0) << x;
  }
}

// Every pixel a line paints, and only those, has its centre within half the width of the
// segment by hypot: lines of many slopes, offsets and widths, so some centres lie a hair inside
// or outside the edge.
TEST(ReferenceRender, LinesPaintExactlyThePixelsWithinHalfTheirWidthByHypot) {
  std::uint32_t seed = 2024;
  // A fixed-seed generator, so every run draws the same lines. The multiplication wraps modulo
  // 2^32, and the shift leaves 24 bits, which a float holds exactly; dividing by 2^24 gives a
  // value from 0 up to but not including scale.
  auto next = [&](float scale) { return static_cast<float>((seed = seed * 1103515245u + 12345u) >> 8) / 16777216.0f * scale; };
  int inside = 0, differing = 0;
  for (int i = 0; i < 60; ++i) {
    // Every tenth line is exactly vertical. Each variable's initialiser finishes before the next
    // one starts, so the random values are drawn in a fixed order.
    const float x0 = next(64), y0 = next(48), x1 = i % 10 == 0 ? x0 : next(64), y1 = next(48), width = 0.5f + next(20);
    Canvas cv(64, 48);
    RenderCommand c{};
    c.kind = 8;
    c.line = {0, {x0, y0}, {x1, y1}, width, white()};
    ASSERT_EQ(drawReferenceCommand(cv.context(), planned(c), {}), PlatformError::Success);
    const float dx = x1 - x0, dy = y1 - y0, ll = dx * dx + dy * dy;
    for (std::uint64_t y = 0; y < cv.h; ++y)
      for (std::uint64_t x = 0; x < cv.w; ++x) {
        const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
        float qx = x0, qy = y0;
        // A segment of almost no length is treated as the point (x0, y0), which avoids dividing by
        // a length near zero.
        if (ll > 1e-6f) {
          const float t = std::clamp(((px - x0) * dx + (py - y0) * dy) / ll, 0.0f, 1.0f);
          qx = x0 + t * dx, qy = y0 + t * dy;
        }
        const bool within = std::hypot(px - qx, py - qy) <= width / 2;
        inside += within;
        // Mismatches are summed and checked once at the end, which keeps a failure from printing a
        // message for each of thousands of pixels.
        differing += within != (cv.r(x, y) == 255);
      }
  }
  // Shows that the lines really covered many pixels; otherwise blank canvases and an empty
  // expectation could agree.
  EXPECT_GT(inside, 10000);
  EXPECT_EQ(differing, 0);
}

TEST(ReferenceRender, SquareStrokesRoundTheirOuterCornersAndRadiiAntiAlias) {
  Canvas cv(20, 20);
  RenderCommand c{};
  c.kind = 6;
  c.strokeRect.rect = {4, 4, 10, 10};
  c.strokeRect.strokeWidth = 4;
  c.strokeRect.paint = white();
  ASSERT_EQ(drawReferenceCommand(cv.context(), planned(c), {}), PlatformError::Success);
  // The stroke reaches 2 beyond the rectangle's corner at (4, 4). The centre (2.5, 2.5) is about
  // 2.12 from that corner, so it stays black, while (3.5, 2.5) is about 1.58 away and is painted.
  EXPECT_EQ(cv.r(2, 2), 0);  // the outermost pixel of the corner
  EXPECT_EQ(cv.r(3, 2), 255);
  EXPECT_EQ(cv.r(8, 2), 255);
  // The centre (8.5, 8.5) is 4.5 from the nearest side, more than the half width of 2.
  EXPECT_EQ(cv.r(8, 8), 0);  // inside the stroke

  Canvas hard(20, 20), soft(20, 20);
  RenderCommand r{};
  r.kind = 7;
  r.fillRoundedRect.rect = {2.5f, 2.5f, 10, 10};
  r.fillRoundedRect.paint = white();
  // The radii are still zero from the value initialisation, which is what selects hard edges for
  // this draw.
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
  // The clip covers 5 to 10 and the rectangle 0 to 4, so they do not meet. Drawing nothing still
  // counts as success.
  EXPECT_EQ(drawReferenceCommand(cv.context(), e, {5, 5, 5, 5, 1}), PlatformError::Success);
  EXPECT_EQ(cv.painted(), 0);
  // The kind is changed after planning, so it is the drawing call that meets the unsupported
  // value; 15 is the first one past the supported range.
  e.command.kind = 15;
  EXPECT_EQ(drawReferenceCommand(cv.context(), e, {}), PlatformError::ReferenceRenderUnsupportedCommand);
}

TEST(ReferenceRender, PathsFillInLinearLight) {
  Canvas cv(4, 4);
  // The outline runs from 0.5 to 1.5 on both axes, covering a quarter of each of four pixels. Its
  // last side is not listed, so the fill has to close it.
  const PathElement square[] = {{{{0.5f, 0.5f}, {}, {}}, 0}, {{{1.5f, 0.5f}, {}, {}}, 1}, {{{1.5f, 1.5f}, {}, {}}, 1},
                                {{{0.5f, 1.5f}, {}, {}}, 1}};
  RenderCommand c{};
  c.kind = 9;
  c.fillPath.path = {square, 4};
  c.fillPath.paint = white();
  ASSERT_EQ(drawReferenceCommand(cv.context(), planned(c), {}), PlatformError::Success);
  // A quarter of white in linear light encodes to about 0.537 in sRGB, and 0.537 x 255 rounds to
  // 137. Blending the encoded values directly would give about 64.
  EXPECT_EQ(cv.r(0, 0), 137);
  EXPECT_EQ(cv.r(1, 1), 137);
  EXPECT_EQ(cv.r(2, 2), 0);
}

namespace xw = raster_wire;

// Status makes the extent answer carry status 3, MovedExtent shifts the reported left bound by one
// pixel in mode 3, and TooComplex makes a fill flattening report failure even when it succeeded.
enum class RasterFault { None, Status, MovedExtent, TooComplex };
// The hook is a plain function with no argument for test state, so the fault to simulate and the
// limits it saw travel through globals.
RasterFault gRasterFault = RasterFault::None;
// The limits the last fill flattening was asked for: edge capacity and segments per curve.
std::uint32_t gFlattenCapacity = 0, gFlattenSegments = 0;

// A test stand-in for a vector raster program answering the built-in rules: it flattens with the
// built-in flattening and covers rows on four sub-scanlines with the exact horizontal overlap.
std::size_t rasterProgram(const void* request, std::size_t, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Header fields that a branch does not write read as zero, including a status of 0 for success.
  std::memset(a, 0, xw::kAnswerHeader);
  auto edge = [&](const std::uint8_t* at) {
    return Edge{getF(at), getF(at + 4), getF(at + 8), getF(at + 12), getF(at + 16)};
  };
  // The list is kept between calls, so it must be emptied before each request.
  static EdgeList list;
  list.clear();
  const std::uint32_t mode = q[2];
  if (mode == xw::kFlattenFill || mode == xw::kFlattenStroke) {
    const std::uint32_t elements = get32(q + 4), current = get32(q + 12);
    std::vector<PathElement> path(elements);
    const std::uint8_t* at = q + xw::kHeader;
    for (std::uint32_t k = 0; k < elements; ++k, at += xw::kElementSize) {
      path[k].verb = static_cast<std::uint8_t>(get32(at));
      for (int v = 0; v < 3; ++v) path[k].points[v] = {getF(at + 4 + 8 * v), getF(at + 8 + 8 * v)};
    }
    // The request also carries the edges collected so far. They go first, new edges are appended
    // after them, and the answer returns the whole list.
    for (std::uint32_t k = 0; k < current; ++k, at += xw::kEdgeSize) list.edges[list.count++] = edge(at);
    // The bounds continue from the caller's values, so they have to be set after clear() and
    // before flattening extends them.
    list.minX = getF(q + 48), list.minY = getF(q + 52), list.maxX = getF(q + 56), list.maxY = getF(q + 60);
    const RenderTransform t{getF(q + 24), getF(q + 28), getF(q + 32), getF(q + 36), getF(q + 40), getF(q + 44)};
    std::uint32_t status = 0;
    if (mode == xw::kFlattenFill) {
      // The flattening the request's limits ask for (a glyph's are not a path's).
      static std::vector<Edge> room(18'560);
      gFlattenCapacity = get32(q + 8), gFlattenSegments = get32(q + 16);
      // The buffer starts with a count of list.count, so the copy below must put those edges into
      // room before flattening appends behind them.
      EdgeBuffer buffer{room.data(), std::min<std::uint64_t>(gFlattenCapacity, room.size()), list.count,
                        list.minX, list.minY, list.maxX, list.maxY, list.crossings, kMaxRasterCrossings,
                        gFlattenSegments};
      std::copy(list.edges, list.edges + list.count, room.data());
      // The flattening runs in either case; the simulated fault only changes the reported status.
      status = flattenPathToBuffer(path.data(), elements, t, buffer) && gRasterFault != RasterFault::TooComplex ? 0 : 1;
      put32(a, status);
      put32(a + 4, static_cast<std::uint32_t>(buffer.count));
      putF(a + 8, buffer.minX), putF(a + 12, buffer.minY), putF(a + 16, buffer.maxX), putF(a + 20, buffer.maxY);
      std::uint8_t* out = a + xw::kAnswerHeader;
      for (std::uint64_t k = 0; k < buffer.count; ++k, out += xw::kEdgeSize) {
        const Edge& e = room[k];
        putF(out, e.x0), putF(out + 4, e.y0), putF(out + 8, e.x1), putF(out + 12, e.y1), putF(out + 16, e.winding);
      }
      return xw::kAnswerHeader + xw::kEdgeSize * buffer.count;
    } else {
      status = strokePathToEdges(path.data(), elements, t, getF(q + 64), get32(q + 72) == 1, list) ==
                       PlatformError::Success
                   ? 0
                   : 1;
    }
    put32(a, status);
    put32(a + 4, static_cast<std::uint32_t>(list.count));
    putF(a + 8, list.minX), putF(a + 12, list.minY), putF(a + 16, list.maxX), putF(a + 20, list.maxY);
    std::uint8_t* out = a + xw::kAnswerHeader;
    for (std::uint64_t k = 0; k < list.count; ++k, out += xw::kEdgeSize) {
      const Edge& e = list.edges[k];
      putF(out, e.x0), putF(out + 4, e.y0), putF(out + 8, e.x1), putF(out + 12, e.y1), putF(out + 16, e.winding);
    }
    return xw::kAnswerHeader + xw::kEdgeSize * list.count;
  }
  // Header words change meaning with the mode. Offset 16 is the segment limit when flattening a
  // fill but the even-odd flag here, and offset 72 is a stroke flag there but the row count here.
  const std::uint32_t edges = get32(q + 12);
  std::vector<Edge> all;
  for (std::uint32_t k = 0; k < edges; ++k) all.push_back(edge(q + xw::kHeader + xw::kEdgeSize * k));
  // Converting an infinity or NaN to an integer is undefined, so such bounds become 0.
  auto bound = [](double v) { return std::isfinite(v) ? static_cast<std::int64_t>(v) : 0; };
  // Going through int32 keeps the sign, since the spans may start at negative coordinates.
  auto span = [&](int k) { return static_cast<std::int64_t>(static_cast<std::int32_t>(get32(q + 80 + 4 * k))); };
  // The extent is the edge bounds rounded outward and cut to the requested span: bounds of 2 to
  // 20.5 give pixels 2 up to but not including 21.
  const std::int64_t x0 = std::max(span(0), bound(std::floor(getF(q + 48)))),
                     y0 = std::max(span(1), bound(std::floor(getF(q + 52)))),
                     x1 = std::min(span(2), bound(std::ceil(getF(q + 56)))),
                     y1 = std::min(span(3), bound(std::ceil(getF(q + 60))));
  const bool empty = x0 >= x1 || y0 >= y1;
  put32(a + 8, static_cast<std::uint32_t>(x0 + (gRasterFault == RasterFault::MovedExtent && mode == 3 ? 1 : 0)));
  put32(a + 12, static_cast<std::uint32_t>(y0)), put32(a + 16, static_cast<std::uint32_t>(x1));
  put32(a + 20, static_cast<std::uint32_t>(y1));
  if (mode == xw::kExtent) {
    // An empty extent is answered as four zeros, whatever the crossed bounds were.
    if (empty) put32(a + 8, 0), put32(a + 12, 0), put32(a + 16, 0), put32(a + 20, 0);
    put32(a, gRasterFault == RasterFault::Status ? 3 : !empty && x1 - x0 > 8192 ? 2 : 0);
    return xw::kAnswerHeader;
  }
  const bool evenOdd = get32(q + 16) == 1;
  // first is an absolute row, so a request can ask for a band of the extent. The answer holds w
  // floats for each of its rows.
  const std::int64_t first = get32(q + 20), rows = get32(q + 72), w = x1 - x0;
  std::vector<float> cover(static_cast<std::size_t>(w * rows), 0.0f);
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = cover.data() + r * w;
    for (int j = 0; j < 4; ++j) {
      // The four sample lines lie at 0.125, 0.375, 0.625 and 0.875 of the pixel row.
      const float sy = static_cast<float>(first + r) + (static_cast<float>(j) + 0.5f) * 0.25f;
      std::vector<std::pair<float, float>> crossings;
      for (const Edge& e : all) {
        // The range includes the upper end of an edge and excludes the lower, so a vertex shared
        // by two stacked edges is crossed once. Horizontal edges drop out too, which keeps the
        // division below from dividing by zero.
        if (!(std::min(e.y0, e.y1) <= sy) || !(sy < std::max(e.y0, e.y1))) continue;
        crossings.push_back({e.x0 + (sy - e.y0) * (e.x1 - e.x0) / (e.y1 - e.y0), e.winding});
      }
      // Crossings at the same x keep the order of their edges.
      std::stable_sort(crossings.begin(), crossings.end(), [](auto& l, auto& rr) { return l.first < rr.first; });
      float winding = 0, enter = 0;
      bool inside = false;
      for (const auto& c : crossings) {
        const bool was = inside;
        // With windings +1, +1, -1, -1 the sum runs 1, 2, 1, 0 and gives one span from the first
        // crossing to the last. Even-odd toggles at each crossing and gives two spans with a gap
        // between.
        if (evenOdd) inside = !inside;
        else winding += c.second, inside = winding != 0;
        if (!was && inside) enter = c.first;
        if (was && !inside) {
          // Clamping to the extent keeps px - x0 inside the row. The inside state is already
          // updated, so skipping an empty span loses nothing.
          const float lo0 = std::max(enter, static_cast<float>(x0)), hi0 = std::min(c.first, static_cast<float>(x1));
          if (!(lo0 < hi0)) continue;
          const auto px0 = static_cast<std::int64_t>(std::floor(lo0));
          const auto last = std::min(static_cast<std::int64_t>(std::ceil(hi0)), x1) - 1;
          for (std::int64_t px = px0; px <= last; ++px) {
            const auto f = static_cast<float>(px);
            const float lo = std::max(lo0, f), hi = std::min(hi0, f + 1);
            // Each sample line adds up to a quarter. A span from 2.25 to 4.5 adds 0.1875 to pixel
            // 2, 0.25 to pixel 3 and 0.125 to pixel 4.
            if (hi > lo) row[px - x0] += 0.25f * (hi - lo);
          }
        }
      }
    }
  }
  put32(a + 4, static_cast<std::uint32_t>(rows));
  std::memcpy(a + xw::kAnswerHeader, cover.data(), cover.size() * 4);
  return xw::kAnswerHeader + cover.size() * 4;
}

TEST(ReferenceRender, AVectorRasterProgramDrawsThePathsTheBuiltInRasteriserDraws) {
  // In this style the death test's child process runs the test again from its start instead of
  // continuing from a fork, so the fault set before each EXPECT_DEATH is set in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two overlapping outlines with half-pixel edges and a curve exercise winding, partial coverage
  // and curve flattening together. The stroke below uses only the first five elements, the closed
  // square.
  static const PathElement kSquares[] = {{{{2, 2}, {}, {}}, 0},   {{{14, 2}, {}, {}}, 1},  {{{14, 14}, {}, {}}, 1},
                                         {{{2, 14}, {}, {}}, 1},  {{{}, {}, {}}, 4},       {{{8, 8}, {}, {}}, 0},
                                         {{{20.5f, 8}, {}, {}}, 1}, {{{20.5f, 20.5f}, {}, {}}, 1}, {{{8, 20.5f}, {}, {}}, 1},
                                         {{{12, 3}, {22, 3}, {}}, 2}};
  RenderCommand fill{};
  fill.kind = 9;
  fill.fillPath.path = {kSquares, std::size(kSquares)};
  fill.fillPath.paint = white();
  RenderCommand stroke{};
  stroke.kind = 10;
  stroke.strokePath.path = {kSquares, 5};
  stroke.strokePath.strokeWidth = 2.5f;
  stroke.strokePath.roundCap = 1;
  stroke.strokePath.paint.color = {0.2f, 0.8f, 0.4f, 0.7f};
  for (const RenderCommand& c : {fill, stroke}) {
    Canvas plain(28, 28), hooked(28, 28);
    ASSERT_EQ(drawReferenceCommand(plain.context(), planned(c), {}), PlatformError::Success);
    hooked.edges->hook = rasterProgram;
    ASSERT_EQ(drawReferenceCommand(hooked.context(), planned(c), {}), PlatformError::Success);
    // Makes sure the equality below does not compare two blank canvases.
    EXPECT_GT(plain.painted(), 100);
    EXPECT_EQ(plain.px, hooked.px);
  }
  Canvas broken(28, 28);
  broken.edges->hook = rasterProgram;
  gRasterFault = RasterFault::Status;
  // Here the program answers with a status the renderer does not accept, and the process is
  // expected to stop with this message rather than return an error.
  EXPECT_DEATH((void)drawReferenceCommand(broken.context(), planned(fill), {}), "invalid vector raster status");
  gRasterFault = RasterFault::MovedExtent;
  EXPECT_DEATH((void)drawReferenceCommand(broken.context(), planned(fill), {}), "vector raster coverage extent changed");
  gRasterFault = RasterFault::None;
}

// Face 1 is not listed in any font table the canvases supply, so the embedded fonts draw it.
RenderPlanEntry textEntry(const char* text) {
  RenderCommand c{};
  c.kind = 12;
  c.text.source.face = 1;
  c.text.source.text = text;
  c.text.source.textLength = std::strlen(text);
  c.text.source.size = 20;
  c.text.source.originX = 2;
  c.text.source.originY = 22;
  c.text.color = {1, 1, 1, 1};
  return planned(c);
}

TEST(ReferenceRender, AVectorRasterProgramDrawsGlyphsWithTheGlyphLimits) {
  Canvas plain(60, 30), hooked(60, 30);
  ASSERT_EQ(drawReferenceCommand(plain.context(), textEntry("Ag"), {}), PlatformError::Success);
  hooked.edges->hook = rasterProgram;
  // Cleared so that limits left by an earlier test cannot satisfy the checks below.
  gFlattenCapacity = gFlattenSegments = 0;
  ASSERT_EQ(drawReferenceCommand(hooked.context(), textEntry("Ag"), {}), PlatformError::Success);
  EXPECT_EQ(gFlattenCapacity, 18'560u);
  EXPECT_EQ(gFlattenSegments, 16u);
  EXPECT_GT(plain.painted(), 60);
  EXPECT_EQ(plain.px, hooked.px);
  // A program that finds an outline too complex: the glyph is drawn as its box.
  Canvas boxed(60, 30);
  boxed.edges->hook = rasterProgram;
  // Set only around the boxed draw, because the same letter is drawn normally afterwards to
  // compare the painted areas.
  gRasterFault = RasterFault::TooComplex;
  ASSERT_EQ(drawReferenceCommand(boxed.context(), textEntry("A"), {}), PlatformError::Success);
  gRasterFault = RasterFault::None;
  Canvas glyph(60, 30);
  ASSERT_EQ(drawReferenceCommand(glyph.context(), textEntry("A"), {}), PlatformError::Success);
  EXPECT_GT(boxed.painted(), glyph.painted());
  EXPECT_EQ(boxed.r(3, 10), 255);  // inside the box, outside the letter's ink
  EXPECT_EQ(glyph.r(3, 10), 0);
}

}  // namespace
}  // namespace ui::frame
