// The vector path rasteriser of the software renderer: outlines are transformed to device space,
// flattened into straight edges (curves into at most 48 segments each), strokes turned into
// closed polygons with round joins, and the edge list scan-converted on four sub-scanlines per
// pixel row with exact horizontal coverage.
//
// Everything works in the caller's fixed EdgeList (4,096 edges and one sub-scanline's 256
// crossings) and a per-thread coverage row of 8,192 floats; nothing is allocated.
#pragma once

#include <cstdint>

#include "ui/frame/pixel_blend.h"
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

// Scan-converts the list into the target: Success, VectorPathTooComplex (a 257th crossing; rows
// already drawn stay) or VectorRasterTooWide (nothing drawn).
[[nodiscard]] PlatformError fillEdgeList(EdgeList& list, bool evenOdd, const PixelSpan& span,
                                         const FillTarget& target) noexcept;

// The same operations over an EdgeBuffer.
[[nodiscard]] bool flattenPathToBuffer(const PathElement* elements, std::uint64_t count, const RenderTransform& t,
                                       EdgeBuffer& buffer) noexcept;
[[nodiscard]] PlatformError fillEdgeBuffer(EdgeBuffer& buffer, bool evenOdd, const PixelSpan& span,
                                           const FillTarget& target) noexcept;

// Number of segments a quadratic of the given control points becomes.
[[nodiscard]] std::uint32_t quadSegmentCount(RenderPoint p0, RenderPoint p1, RenderPoint p2) noexcept;

}  // namespace ui::frame
