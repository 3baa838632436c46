/*
 * Turns vector paths into anti-aliased coverage and composites it onto a pixel target. walkPath
 * maps elements to device space and splits curves into straight pieces; FillSink stores those as
 * edges, while StrokeSink collects polylines and emits quads, joins and caps as polygons.
 * fillEdges then scans the finished edge buffer with four sample rows per pixel row and passes
 * each coverage row to compositeRow. Edge and crossing storage has fixed capacity, and running out
 * ends in false or VectorPathTooComplex. Filling reorders the edges in place, and the coverage row
 * is shared by all fills of a thread.
 */
#include "ui/frame/path_raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ui::frame {

namespace {

// Measured in device units for paths, because points are mapped before the deviation is taken.
constexpr float kTolerance = 0.25f;
constexpr std::uint32_t kMaxSegments = 48;

struct P {
  float x, y;
};

P mapPoint(const RenderTransform& t, RenderPoint p) noexcept {
  return {t.a * p.x + t.c * p.y + t.e, t.b * p.x + t.d * p.y + t.f};
}

// Splitting a curve n times divides its deviation by n squared, so n is the root of deviation over
// tolerance. A deviation of 4 gives sqrt(16) = 4 pieces. NaN fails the first test and gives 1, and
// the cap is compared in double so a huge value is not cast.
std::uint32_t segmentsFor(float deviation, std::uint32_t cap = kMaxSegments) noexcept {
  if (!(deviation > kTolerance)) return 1;
  const double n = std::ceil(std::sqrt(4.0 * deviation));
  return n >= cap ? cap : std::max(1u, static_cast<std::uint32_t>(n));
}

// The largest per-axis distance between the curve and its chord. For (0,0), (4,8), (8,0) the y
// term is 16 / 4 = 4, which is the height of the curve at its middle.
float quadDeviation(P a, P b, P c) noexcept {
  return 0.25f * std::max(std::fabs(a.x - 2 * b.x + c.x), std::fabs(a.y - 2 * b.y + c.y));
}

// An upper bound from the second differences of the control points, not the exact distance, so a
// cubic may get more pieces than it needs.
float cubicDeviation(P a, P b, P c, P d) noexcept {
  const float m = std::max({std::fabs(a.x - 2 * b.x + c.x), std::fabs(b.x - 2 * c.x + d.x),
                            std::fabs(a.y - 2 * b.y + c.y), std::fabs(b.y - 2 * c.y + d.y)});
  return 0.75f * m;
}

P quadAt(P a, P b, P c, double t) noexcept {
  const double u = 1 - t;
  return {static_cast<float>(u * u * a.x + 2 * t * u * b.x + t * t * c.x),
          static_cast<float>(u * u * a.y + 2 * t * u * b.y + t * t * c.y)};
}

P cubicAt(P a, P b, P c, P d, double t) noexcept {
  const double u = 1 - t;
  return {static_cast<float>(u * u * u * a.x + 3 * t * u * u * b.x + 3 * t * t * u * c.x + t * t * t * d.x),
          static_cast<float>(u * u * u * a.y + 3 * t * u * u * b.y + 3 * t * t * u * c.y + t * t * t * d.y)};
}

// Stores one edge; horizontal and non-finite edges are skipped. False when the list is full.
bool addEdge(EdgeBuffer& list, P a, P b) noexcept {
  // A horizontal edge crosses no sample row, and a non-finite one would spoil the bounds. Both
  // count as success, since false is kept for a full list.
  if (a.y == b.y || !std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y))
    return true;
  if (list.count == list.capacity) return false;
  // The winding is 1 for an edge running towards larger y and -1 for the other way.
  list.edges[list.count] = {a.x, a.y, b.x, b.y, b.y > a.y ? 1.0f : -1.0f};
  // The first edge sets the bounds instead of widening them, so the buffer's earlier bounds are
  // not read.
  if (list.count == 0) {
    list.minX = std::min(a.x, b.x), list.maxX = std::max(a.x, b.x);
    list.minY = std::min(a.y, b.y), list.maxY = std::max(a.y, b.y);
  } else {
    list.minX = std::min({list.minX, a.x, b.x}), list.maxX = std::max({list.maxX, a.x, b.x});
    list.minY = std::min({list.minY, a.y, b.y}), list.maxY = std::max({list.maxY, a.y, b.y});
  }
  ++list.count;
  return true;
}

// Walks a path in device space and hands every straight piece to the sink: the sink's
// start(p), to(p) and close() calls, and end() after the last element.
template <typename Sink>
bool walkPath(const PathElement* elements, std::uint64_t count, const RenderTransform& t, Sink& sink,
              std::uint32_t cap = kMaxSegments) noexcept {
  // A sink's finish(false) ends an open subpath and finish(true) closes it. When a sink call
  // returns false the walk stops at once and passes the failure on.
  bool hasCurrent = false;
  P current{0, 0};
  for (std::uint64_t i = 0; i < count; ++i) {
    const PathElement& e = elements[i];
    // Verb 0 moves, 1 draws a line, 2 a quadratic and 3 a cubic; the remaining values of the three
    // bits close the subpath.
    const unsigned verb = e.verb & 7u;
    if (verb == 0) {
      if (!sink.finish(false)) return false;
      current = mapPoint(t, e.points[0]);
      hasCurrent = true;
      if (!sink.start(current)) return false;
    } else if (verb == 1) {
      const P p = mapPoint(t, e.points[0]);
      // A line with no current point acts as a move to its end point. A curve in the same place is
      // ignored, as it would have no start.
      if (!hasCurrent) {
        hasCurrent = true;
        current = p;
        if (!sink.start(p)) return false;
      } else {
        if (!sink.to(p)) return false;
        current = p;
      }
    } else if (verb == 2 || verb == 3) {
      if (!hasCurrent) continue;
      const P a = current, b = mapPoint(t, e.points[0]), c = mapPoint(t, e.points[1]);
      const P d = verb == 3 ? mapPoint(t, e.points[2]) : c;
      const std::uint32_t n =
          verb == 2 ? segmentsFor(quadDeviation(a, b, c), cap) : segmentsFor(cubicDeviation(a, b, c, d), cap);
      for (std::uint32_t k = 1; k <= n; ++k) {
        // The last step has k equal to n and so a parameter of exactly 1, which lands on the
        // curve's end point and leaves no gap before the next piece.
        const double tt = static_cast<double>(k) / n;
        if (!sink.to(verb == 2 ? quadAt(a, b, c, tt) : cubicAt(a, b, c, d, tt))) return false;
      }
      current = verb == 2 ? c : d;
    } else {
      if (!sink.finish(true)) return false;
      // After a close the walker goes back to the subpath's start, so a following line or curve
      // continues from there without a new move.
      hasCurrent = hasCurrent && sink.restart(current);
    }
  }
  return sink.finish(false);
}

// Writes each piece straight into the edge buffer. A filled contour has to be closed for the
// winding to return to zero, so finish ignores its flag and always adds the edge back to the
// start.
struct FillSink {
  EdgeBuffer& list;
  P start_{0, 0}, current{0, 0};
  bool open = false;
  bool begin(P p) noexcept { return start_ = current = p, open = true; }
  bool to(P p) noexcept {
    // Reached after a close: finish left current at the old start, and the new contour begins
    // there.
    if (!open) begin(current);
    const bool ok = addEdge(list, current, p);
    current = p;
    return ok;
  }
  bool finish(bool) noexcept {
    if (!open) return true;
    open = false;
    const bool ok = addEdge(list, current, start_);
    current = start_;
    return ok;
  }
  bool restart(P& walker) noexcept {
    walker = start_;
    return true;
  }
  bool start(P p) noexcept { return begin(p); }
};

// Adds a polygon with a fixed orientation, so overlapping stroke pieces add up under nonzero.
PlatformError addPolygonEdges(EdgeBuffer& list, const P* pts, std::uint32_t n) noexcept {
  if (n < 3) return PlatformError::Success;
  double area = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const P a = pts[i], b = pts[(i + 1) % n];
    // The shoelace sum, twice the signed area. Its sign gives the direction in which the points
    // run.
    area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  // A polygon without area covers nothing and has no usable direction, so it adds no edges.
  if (std::fabs(area) <= 1e-9) return PlatformError::Success;
  for (std::uint32_t i = 0; i < n; ++i) {
    // A negative area walks the points backwards: four points give 0 to 3, 3 to 2, 2 to 1, 1 to 0.
    // If directions were mixed, overlapping pieces could cancel to winding 0 and leave holes.
    const bool ok = area >= 0 ? addEdge(list, pts[i], pts[(i + 1) % n]) : addEdge(list, pts[(n - i) % n], pts[n - 1 - i]);
    if (!ok) return PlatformError::VectorPathTooComplex;
  }
  return PlatformError::Success;
}

// Builds the circle from four cubic quarter arcs and flattens them into one polygon. With radius
// 10 and tolerance 0.25 the deviation is about 3.36, so each quarter gets ceil(sqrt(13.4)) = 4
// pieces and the circle 16 edges.
PlatformError addCircleEdges(EdgeBuffer& list, P c, float r, float tolerance) noexcept {
  if (!(r > 0)) return PlatformError::Success;
  // The floor keeps the division by the tolerance below from blowing up at zero.
  tolerance = std::max(tolerance, 0.01f);
  const float k = r * 0.5522848f;
  const P arcs[4][4] = {
      {{c.x + r, c.y}, {c.x + r, c.y + k}, {c.x + k, c.y + r}, {c.x, c.y + r}},
      {{c.x, c.y + r}, {c.x - k, c.y + r}, {c.x - r, c.y + k}, {c.x - r, c.y}},
      {{c.x - r, c.y}, {c.x - r, c.y - k}, {c.x - k, c.y - r}, {c.x, c.y - r}},
      {{c.x, c.y - r}, {c.x + k, c.y - r}, {c.x + r, c.y - k}, {c.x + r, c.y}},
  };
  // Four arcs of at most 48 pieces and the first point make 193, so the array has room for the
  // largest circle.
  P pts[196];
  std::uint32_t n = 0;
  pts[n++] = arcs[0][0];
  for (const auto& a : arcs) {
    const float dev = cubicDeviation(a[0], a[1], a[2], a[3]);
    std::uint32_t segs = 1;
    if (dev > tolerance) segs = std::min<std::uint32_t>(kMaxSegments, static_cast<std::uint32_t>(std::ceil(std::sqrt(dev / tolerance))));
    for (std::uint32_t s = 1; s <= segs; ++s) {
      if (n == 196) return PlatformError::VectorPathTooComplex;
      pts[n++] = cubicAt(a[0], a[1], a[2], a[3], static_cast<double>(s) / segs);
    }
  }
  return addPolygonEdges(list, pts, n - 1);  // the last point repeats the first
}

// One stroke join at v between the segment from p and the one to q.
PlatformError addJoin(EdgeBuffer& list, P v, P p, P q, bool round, float hw, float miterLimit,
                      float tolerance) noexcept {
  // A segment of almost no length has no direction to join, and dividing by its length would give
  // useless normals.
  const float lin = std::hypot(v.x - p.x, v.y - p.y), lout = std::hypot(q.x - v.x, q.y - v.y);
  if (lin <= 1e-6f || lout <= 1e-6f) return PlatformError::Success;
  const P din{(v.x - p.x) / lin, (v.y - p.y) / lin}, dout{(q.x - v.x) / lout, (q.y - v.y) / lout};
  const float dot = din.x * dout.x + din.y * dout.y;
  // The dot test keeps sharp turns out, since a thin line that doubles back would also pass the
  // second test. With hw 1 and tolerance 0.25, turns below about 20 degrees get no join.
  if (dot > 0 && hw * (1 - dot) < tolerance * 0.25f) return PlatformError::Success;  // nearly straight
  // A full circle around the vertex does for every angle; what overlaps the segments only raises
  // the winding there.
  if (round) return addCircleEdges(list, v, hw, tolerance);
  const float cross = din.x * dout.y - din.y * dout.x;
  // With no cross product the line goes straight on or straight back, and there is no outer side
  // to fill.
  if (std::fabs(cross) <= 1e-6f) return PlatformError::Success;
  // The outer side of the corner: both offsets point away from the turn.
  const float side = cross > 0 ? 1.0f : -1.0f;
  // For a path going right and then down (y grows downwards), cross is 1 and the offsets are (0,
  // -hw) and (hw, 0), the upper and right sides of the corner.
  const P nin{hw * side * din.y, -hw * side * din.x}, nout{hw * side * dout.y, -hw * side * dout.x};
  const P b{nin.x + nout.x, nin.y + nout.y};
  const float lb = std::hypot(b.x, b.y);
  if (lb <= 1e-6f) return PlatformError::Success;
  const float cosHalf = ((nin.x * b.x + nin.y * b.y) / lb) / hw;
  if (cosHalf <= 1e-6f) return PlatformError::Success;
  // One over cosHalf is the miter length relative to hw. A right angle gives about 1.41, so a
  // limit of 2 keeps the point and a limit of 1 falls through to the bevel.
  if (1 / cosHalf <= std::max(miterLimit, 1.0f)) {
    const float reach = hw / cosHalf / lb;
    const P miter[4] = {v, {v.x + nin.x, v.y + nin.y}, {v.x + b.x * reach, v.y + b.y * reach}, {v.x + nout.x, v.y + nout.y}};
    return addPolygonEdges(list, miter, 4);
  }
  const P bevel[3] = {v, {v.x + nin.x, v.y + nin.y}, {v.x + nout.x, v.y + nout.y}};
  return addPolygonEdges(list, bevel, 3);
}

// Collects one subpath as a polyline and outlines it only in finish, because joins need both
// neighbours and the ends depend on whether the path closes. status holds the reason when a call
// returns false.
struct StrokeSink {
  StrokeSink(EdgeBuffer& edges, float halfWidth, bool caps) noexcept : list(edges), hw(halfWidth), roundCaps(caps) {}
  EdgeBuffer& list;
  float hw;
  bool roundCaps;
  bool roundJoins = true;  // every stroke of a canvas frame joins round
  P pts[kMaxStrokePoints];
  std::uint32_t n = 0;
  bool active = false;
  PlatformError status = PlatformError::Success;

  bool fail(PlatformError e) noexcept { return status = e, false; }
  bool append(P p) noexcept {
    if (n > 0) {
      const float dx = p.x - pts[n - 1].x, dy = p.y - pts[n - 1].y;
      // Drops a point that sits on the previous one, so segments have a direction. The negated
      // comparison also drops a point whose distance is NaN.
      if (!(dx * dx + dy * dy > 1e-12f)) return true;
    }
    if (n == kMaxStrokePoints) return fail(PlatformError::VectorPathTooComplex);
    pts[n++] = p;
    return true;
  }
  // Kept apart from pts because finish empties the polyline, while a piece after a close still
  // needs the start.
  P first{0, 0};

  bool start(P p) noexcept {
    n = 0;
    active = true;
    first = p;
    return append(p);
  }
  // After a close the next piece starts a new polyline at the closed one's start.
  bool to(P p) noexcept {
    if (!active && !start(first)) return false;
    return append(p);
  }
  bool restart(P& walker) noexcept {
    walker = first;
    return true;
  }
  bool finish(bool closed) noexcept {
    // walkPath calls finish before every move, so the first call arrives with nothing open.
    if (!active) return true;
    active = false;
    const PlatformError e = strokePolyline(closed);
    n = 0;
    return e == PlatformError::Success || fail(e);
  }

  PlatformError join(P v, P p, P q) noexcept {
    return addJoin(list, v, p, q, roundJoins, hw, kStrokeMiterLimit, kTolerance);
  }

  PlatformError strokePolyline(bool closed) noexcept {
    // A closed path that already returned to its start would get a closing segment of no length,
    // so the repeated point is left out: a square given as five points is stroked as four.
    std::uint32_t m = n;
    if (closed && m > 1) {
      const float dx = pts[m - 1].x - pts[0].x, dy = pts[m - 1].y - pts[0].y;
      if (dx * dx + dy * dy <= 1e-12f) --m;
    }
    if (m == 0) return PlatformError::Success;
    // A lone point has no direction; it becomes a dot with round caps and nothing otherwise.
    if (m == 1) return roundCaps ? addCircleEdges(list, pts[0], hw, kTolerance) : PlatformError::Success;
    // A closed polyline has one segment more, from the last point back to the first by way of the
    // modulo.
    const std::uint32_t segments = closed ? m : m - 1;
    for (std::uint32_t i = 0; i < segments; ++i) {
      const P g = pts[i], l = pts[(i + 1) % m];
      const float len = std::hypot(l.x - g.x, l.y - g.y);
      if (len <= 1e-6f) continue;
      // The segment's normal scaled to half the width; the quad spans both sides of the line.
      const float nx = (l.y - g.y) / len * hw, ny = -(l.x - g.x) / len * hw;
      const P quad[4] = {{g.x + nx, g.y + ny}, {l.x + nx, l.y + ny}, {l.x - nx, l.y - ny}, {g.x - nx, g.y - ny}};
      if (PlatformError e = addPolygonEdges(list, quad, 4); e != PlatformError::Success) return e;
    }
    // Closed paths join at every point, open ones only at the inner points. Adding m before
    // subtracting 1 keeps the unsigned index from wrapping below zero.
    for (std::uint32_t i = closed ? 0 : 1; i < (closed ? m : m - 1); ++i) {
      if (PlatformError e = join(pts[i], pts[(i + m - 1) % m], pts[(i + 1) % m]); e != PlatformError::Success) return e;
    }
    // Each cap is a whole circle whose inner half overlaps the segment, which the nonzero rule
    // treats as one area.
    if (!closed && roundCaps) {
      if (PlatformError e = addCircleEdges(list, pts[0], hw, kTolerance); e != PlatformError::Success) return e;
      if (PlatformError e = addCircleEdges(list, pts[m - 1], hw, kTolerance); e != PlatformError::Success) return e;
    }
    return PlatformError::Success;
  }
};

// The coverage row of one pixel row, per thread.
thread_local float tCoverage[kMaxRasterWidth];

float edgeTop(const Edge& e) noexcept { return std::min(e.y0, e.y1); }
float edgeBottom(const Edge& e) noexcept { return std::max(e.y0, e.y1); }

// Converting a non-finite value to an integer is undefined, so it becomes 0 first.
std::int64_t boundOr0(double v) noexcept { return std::isfinite(v) ? static_cast<std::int64_t>(v) : 0; }

// floor and ceil, as integers, of a finite value of a pixel row (well inside the range in which
// every integer is a float): the truncation moved by one where it passed the value. The same
// answers as std::floor and std::ceil, without their bit sequences (the build targets no
// instruction that rounds).
std::int64_t floorToInt(float v) noexcept {
  // For -1.5 the cast gives -1, which is above the value, so the result is -2.
  const auto t = static_cast<std::int64_t>(v);
  return static_cast<float>(t) > v ? t - 1 : t;
}
std::int64_t ceilToInt(float v) noexcept {
  const auto t = static_cast<std::int64_t>(v);
  return static_cast<float>(t) < v ? t + 1 : t;
}

// The arrays are shared with the list but the count and bounds are copied, so code that adds edges
// through the view must call writeBack or the list will not know of them.
EdgeBuffer viewOf(EdgeList& list) noexcept {
  return {list.edges, kMaxRasterEdges, list.count, list.minX, list.minY, list.maxX, list.maxY,
          list.crossings, kMaxRasterCrossings, kMaxSegments};
}

void writeBack(EdgeList& list, const EdgeBuffer& b) noexcept {
  list.count = b.count, list.minX = b.minX, list.minY = b.minY, list.maxX = b.maxX, list.maxY = b.maxY;
}

}  // namespace

// Measures the points as given, with no transform, and uses the default cap of 48.
std::uint32_t quadSegmentCount(RenderPoint p0, RenderPoint p1, RenderPoint p2) noexcept {
  return segmentsFor(quadDeviation({p0.x, p0.y}, {p1.x, p1.y}, {p2.x, p2.y}));
}

// Appends to the edges already in the buffer, so several paths can be gathered for one fill. A
// false result leaves the edges added so far.
bool flattenPathToBuffer(const PathElement* elements, std::uint64_t count, const RenderTransform& t,
                         EdgeBuffer& buffer) noexcept {
  FillSink sink{buffer};
  return walkPath(elements, count, t, sink, buffer.maxSegments);
}

bool flattenPathToEdges(const PathElement* elements, std::uint64_t count, const RenderTransform& t,
                        EdgeList& list) noexcept {
  EdgeBuffer b = viewOf(list);
  const bool ok = flattenPathToBuffer(elements, count, t, b);
  // Done on failure too, so the list's count matches the edges that were stored.
  writeBack(list, b);
  return ok;
}

PlatformError addStrokeJoin(EdgeList& list, RenderPoint vertex, RenderPoint previous, RenderPoint next, bool round,
                            float halfWidth, float miterLimit, float tolerance) noexcept {
  EdgeBuffer b = viewOf(list);
  const PlatformError e = addJoin(b, {vertex.x, vertex.y}, {previous.x, previous.y}, {next.x, next.y}, round, halfWidth,
                                  miterLimit, tolerance);
  writeBack(list, b);
  return e;
}

// The points are transformed before the outline is built, so deviceWidth is already in device
// units and t does not scale it. The result consists of overlapping pieces and has to be filled
// with the nonzero rule; even-odd would cut out the overlaps.
PlatformError strokePathToEdges(const PathElement* elements, std::uint64_t count, const RenderTransform& t,
                                float deviceWidth, bool roundCaps, EdgeList& list) noexcept {
  EdgeBuffer b = viewOf(list);
  StrokeSink sink{b, deviceWidth / 2, roundCaps};
  const bool ok = walkPath(elements, count, t, sink);
  writeBack(list, b);
  if (!ok) return sink.status == PlatformError::Success ? PlatformError::VectorPathTooComplex : sink.status;
  return PlatformError::Success;
}

namespace {

// Opaque solid paint: a whole pixel takes one colour, the one blendCoverageAt would store.
bool opaqueSolidPaint(const FillTarget& target, std::uint8_t* solidBytes) noexcept {
  const Paint& paint = *target.paint;
  const float opacity01 = std::max(std::min(target.opacity, 1.0f), 0.0f);
  // Alpha and opacity are clamped and their product must be exactly 1. An alpha of 0.999 takes the
  // blending path, and so does a gradient, marked by bit 0 of the tag.
  const bool opaqueSolid =
      (paint.tag & 1) == 0 && std::max(std::min(std::max(std::min(paint.color.a, 1.0f), 0.0f) * opacity01, 1.0f), 0.0f) == 1.0f;
  const PixelRgba solid = opaqueSolid ? blendOverSrgb({0, 0, 0, 0}, paint.color, 1) : PixelRgba{0, 0, 0, 0};
  solidBytes[0] = solid.r, solidBytes[1] = solid.g, solidBytes[2] = solid.b, solidBytes[3] = solid.a;
  return opaqueSolid;
}

// Only the pixels inside the target; a run of whole pixels of opaque solid paint is one fill of
// the colour blendCoverageAt would store for each of them.
void compositeRow(const FillTarget& target, std::int64_t y, std::int64_t x0, std::int64_t x1, const float* coverage,
                  bool opaqueSolid, const std::uint8_t* solidBytes, CoverageBlender& blender) noexcept {
  if (y < 0 || static_cast<std::uint64_t>(y) >= target.height) return;
  // Limits the pixels to the target while coverage stays indexed from x0: with x0 = -3, pixel 0
  // reads coverage[3].
  const std::int64_t from = std::max<std::int64_t>(x0, 0);
  const std::int64_t to = std::min<std::int64_t>(x1, static_cast<std::int64_t>(target.width));
  std::uint8_t* rowPixels = target.pixels + static_cast<std::uint64_t>(y) * target.width * 4;
  const bool solidPaint = (target.paint->tag & 1) == 0;  // paint.color at every pixel
  for (std::int64_t px = from; px < to; ++px) {
    const float cover = coverage[px - x0];
    // Skips pixels with next to no coverage, and NaN as well, because the comparison is negated.
    if (!(cover > 0.0009f)) continue;
    if (opaqueSolid && cover >= 1) {
      std::int64_t end = px + 1;
      while (end < to && coverage[end - x0] >= 1) ++end;
      std::uint8_t* out = rowPixels + static_cast<std::uint64_t>(px) * 4;
      for (std::int64_t k = px; k < end; ++k, out += 4) std::memcpy(out, solidBytes, 4);
      // The loop's increment then moves to end, the first pixel after the run.
      px = end - 1;
      continue;
    }
    if (solidPaint) {
      blender.blend(target.width, target.pixels, static_cast<std::uint64_t>(px), static_cast<std::uint64_t>(y),
                    std::min(cover, 1.0f));
      continue;
    }
    // A gradient changes from pixel to pixel, so it is sampled at the pixel's centre.
    const RenderColor c =
        samplePaint(*target.paint, target.transform, static_cast<float>(px) + 0.5f, static_cast<float>(y) + 0.5f);
    blendCoverageAt(target.width, target.pixels, static_cast<std::uint64_t>(px), static_cast<std::uint64_t>(y), c,
                    target.srgbOnly, std::min(cover, 1.0f), target.opacity);
  }
}

}  // namespace

// The view's count is not written back, as a fill adds no edges, but the list's edges do come back
// in a different order.
PlatformError fillEdgeList(EdgeList& list, bool evenOdd, const PixelSpan& span, const FillTarget& target) noexcept {
  EdgeBuffer b = viewOf(list);
  return fillEdgeBuffer(b, evenOdd, span, target);
}

namespace {

// The scan conversion for one fill rule, with the list's arrays and limits in locals.
template <bool EvenOdd>
PlatformError fillEdges(EdgeBuffer& list, const PixelSpan& span, const FillTarget& target,
                        CoverageCapture* capture) noexcept {
  // The area is the overlap of the caller's span and the edge bounds, with the bounds widened to
  // whole pixels.
  const std::int64_t x0 = std::max(span.x0, boundOr0(std::floor(list.minX)));
  const std::int64_t y0 = std::max(span.y0, boundOr0(std::floor(list.minY)));
  const std::int64_t x1 = std::min(span.x1, boundOr0(std::ceil(list.maxX)));
  const std::int64_t y1 = std::min(span.y1, boundOr0(std::ceil(list.maxY)));
  if (x0 >= x1 || y0 >= y1) {
    // An empty result is a complete capture with no rows, so it is marked as kept.
    if (capture != nullptr) capture->x0 = capture->y0 = capture->x1 = capture->y1 = 0, capture->kept = true;
    return PlatformError::Success;
  }
  // The per-thread row holds kMaxRasterWidth values. The test comes after clipping, so a very wide
  // path still passes when the span is narrow.
  if (x1 - x0 > static_cast<std::int64_t>(kMaxRasterWidth)) return PlatformError::VectorRasterTooWide;
  const auto w = static_cast<std::size_t>(x1 - x0);
  float* kept = nullptr;
  if (capture != nullptr) {
    capture->x0 = x0, capture->y0 = y0, capture->x1 = x1, capture->y1 = y1;
    // A capture that does not fit is marked as not kept, and the fill itself goes on as usual.
    capture->kept = w * static_cast<std::uint64_t>(y1 - y0) <= capture->capacity;
    if (capture->kept) kept = capture->rows;
  }
  std::uint8_t solidBytes[4];
  const bool opaqueSolid = opaqueSolidPaint(target, solidBytes);
  const float fx0 = static_cast<float>(x0), fx1 = static_cast<float>(x1);
  CoverageBlender blender{target.paint->color, target.srgbOnly, target.opacity};  // for solid paint, across rows
  // The sample rows only move down: with the edges in order of their tops, the edges a row may
  // cross are those in [first, nextEdge): each row moves the edges that have begun above it into
  // that window and swaps those that ended above it out of its front, so a row looks at the few
  // edges near it rather than at all of them. The crossings, and so the coverage, are the same
  // in any edge order (equal crossings give empty spans either way).
  Edge* const edges = list.edges;
  EdgeCrossing* const crossings = list.crossings;
  const std::uint64_t count = list.count, crossingCapacity = list.crossingCapacity;
  // Only edges not yet in the window need this order; the swaps below may mix those inside it.
  std::sort(edges, edges + count, [](const Edge& a, const Edge& b) { return edgeTop(a) < edgeTop(b); });
  std::uint64_t first = 0;
  std::uint64_t nextEdge = 0;
  for (std::int64_t y = y0; y < y1; ++y) {
    std::fill(tCoverage, tCoverage + w, 0.0f);
    for (int j = 0; j < 4; ++j) {
      // Sample rows lie at 0.125, 0.375, 0.625 and 0.875 of the pixel. Each adds at most 0.25, so
      // a fully covered pixel reaches exactly 1 and qualifies for the opaque run.
      const float sy = static_cast<float>(y) + (static_cast<float>(j) + 0.5f) * 0.25f;
      while (nextEdge < count && edgeTop(edges[nextEdge]) <= sy) ++nextEdge;
      std::uint64_t n = 0;
      for (std::uint64_t a = first; a < nextEdge; ++a) {
        // An edge counts from its top up to, but not including, its bottom. Where two edges meet
        // exactly on a sample row, just one of them is crossed.
        if (!(sy < edgeBottom(edges[a]))) {
          // The edge swapped into slot a was already handled in this row, so none is missed or
          // counted twice. With A, B, C and B ended, the window becomes A, C.
          std::swap(edges[a], edges[first]);
          ++first;
          continue;
        }
        const Edge& e = edges[a];
        // By this point the rows above have already been composited, so an error can leave the
        // shape partly drawn.
        if (n == crossingCapacity) return PlatformError::VectorPathTooComplex;
        // The divisor is not zero: an edge that passes both row tests has its top at or above sy
        // and its bottom below it.
        const float x = e.x0 + (sy - e.y0) * (e.x1 - e.x0) / (e.y1 - e.y0);
        // An insertion sort by x, done as each crossing is found, since the spans below are read
        // from left to right.
        std::uint64_t k = n++;
        while (k > 0 && crossings[k - 1].x > x) crossings[k] = crossings[k - 1], --k;
        crossings[k] = {x, e.winding};
      }
      float winding = 0;
      bool inside = false;
      float enter = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        const bool was = inside;
        if constexpr (EvenOdd) {
          inside = !inside;
        } else {
          winding += crossings[i].winding;
          // Two overlapping pieces of the same direction take the sum through 1, 2, 1, 0, so they
          // form one span from the first crossing to the last.
          inside = winding != 0;
        }
        if (!was && inside) enter = crossings[i].x;
        if (was && !inside) {
          const float a = std::max(enter, fx0), b = std::min(crossings[i].x, fx1);
          if (!(a < b)) continue;
          // The partly covered end pixels take their overlap; the whole pixels between them take
          // exactly a quarter each (the same value the overlap rule gives them).
          const std::int64_t firstPx = floorToInt(a);
          // A span from 2.25 to 5.5 covers pixels 2 to 5: pixel 2 gets 0.25 * 0.75, pixels 3 and 4
          // get 0.25 each, and pixel 5 gets 0.25 * 0.5.
          const std::int64_t last = std::min(ceilToInt(b), x1) - 1;
          for (std::int64_t px = firstPx; px <= last; ++px) {
            const auto fpx = static_cast<float>(px);
            if (px > firstPx && px < last && fpx + 1 <= b) {
              const std::int64_t stopAt = std::min(last, floorToInt(b));
              float* row = tCoverage + (px - x0);
              const std::int64_t whole = stopAt - px;
              for (std::int64_t k = 0; k < whole; ++k) row[k] += 0.25f;
              // The loop's increment brings px to stopAt, the first pixel not yet filled.
              px = stopAt - 1;
              continue;
            }
            const float lo = std::max(a, fpx), hi = std::min(b, fpx + 1);
            if (hi > lo) tCoverage[px - x0] += 0.25f * (hi - lo);
          }
        }
      }
    }
    // Stores bare coverage, free of paint and opacity, in rows of w values. compositeCoverageRows
    // can draw them again in another paint without scanning the edges.
    if (kept != nullptr) std::memcpy(kept + static_cast<std::size_t>(y - y0) * w, tCoverage, w * sizeof(float));
    compositeRow(target, y, x0, x1, tCoverage, opaqueSolid, solidBytes, blender);
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError fillEdgeBuffer(EdgeBuffer& list, bool evenOdd, const PixelSpan& span, const FillTarget& target,
                             CoverageCapture* capture) noexcept {
  // Without edges the bounds hold nothing meaningful, so they must not be read.
  if (list.count == 0) {
    if (capture != nullptr) capture->x0 = capture->y0 = capture->x1 = capture->y1 = 0, capture->kept = true;
    return PlatformError::Success;
  }
  // The fill rule is a template argument, so it is settled here once and not tested at every
  // crossing.
  return evenOdd ? fillEdges<true>(list, span, target, capture) : fillEdges<false>(list, span, target, capture);
}

// Expects rows of x1 - x0 values with no gaps, the layout a kept capture has. For x 10 to 14 and y
// 3 to 5 that is 8 values, and row 4 starts at index 4. Pixels outside the target are dropped row
// by row.
void compositeCoverageRows(const FillTarget& target, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                           std::int64_t y1, const float* rows) noexcept {
  if (x0 >= x1 || y0 >= y1) return;
  std::uint8_t solidBytes[4];
  const bool opaqueSolid = opaqueSolidPaint(target, solidBytes);
  CoverageBlender blender{target.paint->color, target.srgbOnly, target.opacity};
  const auto w = static_cast<std::size_t>(x1 - x0);
  for (std::int64_t y = y0; y < y1; ++y)
    compositeRow(target, y, x0, x1, rows + static_cast<std::size_t>(y - y0) * w, opaqueSolid, solidBytes, blender);
}

// coverage[0] belongs to x0. The paint is prepared again on each call, so a block of rows with one
// paint costs less through compositeCoverageRows.
void compositeCoverageRow(const FillTarget& target, std::int64_t y, std::int64_t x0, std::int64_t x1,
                          const float* coverage) noexcept {
  std::uint8_t solidBytes[4];
  const bool opaqueSolid = opaqueSolidPaint(target, solidBytes);
  CoverageBlender blender{target.paint->color, target.srgbOnly, target.opacity};
  compositeRow(target, y, x0, x1, coverage, opaqueSolid, solidBytes, blender);
}

}  // namespace ui::frame
