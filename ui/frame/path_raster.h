// The vector path rasteriser of the software renderer: outlines are transformed to device space,
// flattened into straight edges (curves into at most 48 segments each), strokes turned into
// closed polygons (a canvas frame's strokes join round; miter and bevel joins through
// addStrokeJoin), and the edge list scan-converted on four sub-scanlines per
// pixel row with exact horizontal coverage.
//
// Everything works in the caller's fixed EdgeList (4,096 edges and one sub-scanline's 256
// crossings) and a per-thread coverage row of 8,192 floats; nothing is allocated.
#pragma once

#include <cstdint>

#include "ui/frame/pixel_blend.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/render_records.h"

namespace ui::frame {

inline constexpr std::uint64_t kMaxRasterEdges = 4096;
inline constexpr std::uint64_t kMaxRasterCrossings = 256;
inline constexpr std::uint64_t kMaxRasterWidth = 8192;
inline constexpr std::uint64_t kMaxStrokePoints = 512;

struct Edge {
  float x0, y0, x1, y1;
  float winding;  // +1 running down, -1 up
};

struct EdgeCrossing {
  float x, winding;
};

struct EdgeList {
  std::uint64_t count;
  ExtensionHook hook = nullptr;  // a vector raster program: flattening and coverage through it
  Edge edges[kMaxRasterEdges];
  float minX, minY, maxX, maxY;
  EdgeCrossing crossings[kMaxRasterCrossings];

  void clear() noexcept { count = 0, minX = minY = maxX = maxY = 0; }
};

// A view of any edge storage with its own limits: glyphs rasterise with more edges and crossings
// and fewer curve segments than paths.
struct EdgeBuffer {
  Edge* edges;
  std::uint64_t capacity;
  std::uint64_t count;
  float minX, minY, maxX, maxY;
  EdgeCrossing* crossings;
  std::uint64_t crossingCapacity;
  std::uint32_t maxSegments;  // per curve
};

// The end-exclusive pixel rectangle a fill may touch.
struct PixelSpan {
  std::int64_t x0, y0, x1, y1;
};

struct FillTarget {
  std::uint64_t width, height;
  std::uint8_t* pixels;
  const Paint* paint;
  RenderTransform transform;
  float opacity;
  bool srgbOnly;
};

// False when a 4,097th edge is needed.
[[nodiscard]] bool flattenPathToEdges(const PathElement* elements, std::uint64_t count, const RenderTransform& t,
                                      EdgeList& list) noexcept;

// Round joins; round or butt caps. VectorPathTooComplex when the polygons or points do not fit.
[[nodiscard]] PlatformError strokePathToEdges(const PathElement* elements, std::uint64_t count,
                                              const RenderTransform& t, float deviceWidth, bool roundCaps,
                                              EdgeList& list) noexcept;

inline constexpr float kStrokeMiterLimit = 4.0f;

// Adds the join at vertex between the segment from previous and the one to next, for a stroke of
// the half width: a circle of that radius when round; otherwise, on the outer side of the corner,
// the miter quadrilateral while the miter reaches at most max(miterLimit, 1) half widths, else
// the bevel triangle. Degenerate, nearly straight (within tolerance) and reversing corners add
// nothing. VectorPathTooComplex when the list is full.
[[nodiscard]] PlatformError addStrokeJoin(EdgeList& list, RenderPoint vertex, RenderPoint previous, RenderPoint next,
                                          bool round, float halfWidth, float miterLimit, float tolerance) noexcept;

// Scan-converts the list into the target: Success, VectorPathTooComplex (a 257th crossing; rows
// already drawn stay) or VectorRasterTooWide (nothing drawn).
[[nodiscard]] PlatformError fillEdgeList(EdgeList& list, bool evenOdd, const PixelSpan& span,
                                         const FillTarget& target) noexcept;

// Where a fill keeps a copy of the coverage it composites: the extent it covered and, when its
// rows fit in capacity floats, each row of the extent's width in order.
struct CoverageCapture {
  float* rows;
  std::uint64_t capacity;
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // end-exclusive; empty when nothing was covered
  bool kept = false;                             // every row of the extent is in rows
};

// The same operations over an EdgeBuffer; a capture, when given, receives the coverage of a fill
// that returns Success.
[[nodiscard]] bool flattenPathToBuffer(const PathElement* elements, std::uint64_t count, const RenderTransform& t,
                                       EdgeBuffer& buffer) noexcept;
[[nodiscard]] PlatformError fillEdgeBuffer(EdgeBuffer& buffer, bool evenOdd, const PixelSpan& span,
                                           const FillTarget& target, CoverageCapture* capture = nullptr) noexcept;

// Composites one row of coverage (one value per pixel from x0 to x1) into the target: pixels
// above 0.0009 that lie on the surface, with the target's paint, opacity and sRGB rule.
void compositeCoverageRow(const FillTarget& target, std::int64_t y, std::int64_t x0, std::int64_t x1,
                          const float* coverage) noexcept;

// Composites the rows y0 to y1 of a captured coverage (each x1 - x0 values) as the fill that
// captured them composited them: the same bytes for the same coverage over the same pixels.
void compositeCoverageRows(const FillTarget& target, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                           std::int64_t y1, const float* rows) noexcept;

// The vector raster exchange (operation 322, the bytes 0x42 and 1). Request: a 96-byte header
// {u8 0x42, u8 1, u8 mode, u8 3, u32 element count at 4, u32 edge capacity 4,096 at 8, u32 edge
// count at 12, u32 segment cap 48 at 16, f32 tolerance 0.25 at 20, transform at 24, bounds (min x,
// min y, max x, max y) at 48, f32 stroke width at 64, f32 miter limit 4 at 68, u32 round caps at
// 72, u32 round joins at 76 (mode 1); modes 2 and 3: u32 crossing capacity 256 at 8, u32 fill rule
// (1 even-odd) at 16, the pixel span as four i32 at 80, u32 first row at 20, u32 rows wanted at 72}
// then 28-byte elements (modes 0 and 1) and 20-byte edges. Answer: {u32 status, u32 count, four
// i32 extent, two zero words}, then the edges (modes 0 and 1: count of them, the current ones
// first) or the coverage (mode 3: count rows of the extent's width).
namespace raster_wire {
inline constexpr std::uint8_t kFlattenFill = 0, kFlattenStroke = 1, kExtent = 2, kCoverage = 3;
inline constexpr std::size_t kHeader = 96, kAnswerHeader = 32, kElementSize = 28, kEdgeSize = 20;
inline constexpr std::uint32_t kRowsPerCall = 16;
}  // namespace raster_wire

// A fill_path (stroke false) or stroke_path drawn through list.hook (not null): the edges come
// from the program, then the extent and the coverage rows; Success, VectorPathTooComplex or
// VectorRasterTooWide.
[[nodiscard]] PlatformError rasterizePathWithHook(EdgeList& list, const PathElement* elements, std::uint64_t count,
                                                  const RenderTransform& t, bool stroke, float deviceWidth,
                                                  bool roundCaps, bool evenOdd, const PixelSpan& span,
                                                  const FillTarget& target) noexcept;

// A glyph outline (already in device space) drawn through a vector raster program with the
// buffer's limits (mode 0, the nonzero rule): Success, VectorPathTooComplex or VectorRasterTooWide.
[[nodiscard]] PlatformError rasterizeGlyphWithHook(ExtensionHook hook, EdgeBuffer& buffer, const PathElement* elements,
                                                   std::uint64_t count, const PixelSpan& span,
                                                   const FillTarget& target) noexcept;

// Number of segments a quadratic of the given control points becomes.
[[nodiscard]] std::uint32_t quadSegmentCount(RenderPoint p0, RenderPoint p1, RenderPoint p2) noexcept;

}  // namespace ui::frame
