// The vector raster exchange of path_raster.h: flattening, the coverage extent and coverage rows
// through an edge list's hook. Hook buffers (internal/hook_buffer.h) serve one exchange.
#include <cmath>
#include <cstring>
#include <span>

#include "ui/frame/internal/hook_buffer.h"
#include "ui/frame/path_raster.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::frame {
namespace {

namespace xw = raster_wire;

constexpr std::string_view kDecision = "invalid vector raster decision";

// The request's fields are 32 bits wide; a larger count stops here instead of being cut to its low
// bits.
std::uint32_t wire(std::uint64_t v) noexcept {
  if (v > 0xFFFFFFFFu) frameworkPanic("glyph atlas integer overflow");
  return static_cast<std::uint32_t>(v);
}

// Each product is held to a quarter of SIZE_MAX, so the two products and the header add up without
// wrapping. The element sizes are divisors and must not be 0: a caller without a first group
// passes a count of 0 and a size of 1.
std::size_t sized(std::uint64_t a, std::size_t each, std::uint64_t b, std::size_t eachB) noexcept {
  if (a > (SIZE_MAX / 4) / each || b > (SIZE_MAX / 4) / eachB) frameworkPanic("vector raster request too large");
  return xw::kHeader + each * a + eachB * b;
}

void putHeader(std::uint8_t* q, std::uint8_t mode) noexcept {
  q[0] = 0x42, q[1] = 1, q[2] = mode, q[3] = 3;
}

void putEdges(std::uint8_t* at, const EdgeBuffer& list) noexcept {
  for (std::uint64_t k = 0; k < list.count; ++k, at += xw::kEdgeSize) {
    const Edge& e = list.edges[k];
    putF(at, e.x0), putF(at + 4, e.y0), putF(at + 8, e.x1), putF(at + 12, e.y1), putF(at + 16, e.winding);
  }
}

void putBounds(std::uint8_t* q, const EdgeBuffer& list) noexcept {
  putF(q + 48, list.minX), putF(q + 52, list.minY), putF(q + 56, list.maxX), putF(q + 60, list.maxY);
}

std::uint32_t statusOf(const std::uint8_t* answer) noexcept {
  const std::uint32_t status = get32(answer);
  if (status > 2) frameworkPanic("invalid vector raster status");
  return status;
}

PlatformError statusError(std::uint32_t status) noexcept {
  return status == 1 ? PlatformError::VectorPathTooComplex
         : status == 2 ? PlatformError::VectorRasterTooWide
                       : PlatformError::Success;
}

// Modes 0 and 1: the program's edges replace the list, the current ones first and unchanged.
std::uint32_t flatten(ExtensionHook hook, EdgeBuffer& list, const PathElement* elements, std::uint64_t count,
                      const RenderTransform& t, bool stroke, float width, bool roundCaps) noexcept {
  // The request is the header, then the path elements, then the edges already in the list. The
  // answer buffer has room for list.capacity edges, the most the program may return.
  const std::size_t length = sized(count, xw::kElementSize, list.count, xw::kEdgeSize);
  HookBuffer request(length, "vector raster allocation failed");
  const std::size_t capacity = xw::kAnswerHeader + xw::kEdgeSize * list.capacity;
  HookBuffer answer(capacity, "vector raster allocation failed");
  std::uint8_t* q = request.data();
  putHeader(q, stroke ? xw::kFlattenStroke : xw::kFlattenFill);
  put32(q + 4, wire(count));
  put32(q + 8, wire(list.capacity));
  put32(q + 12, wire(list.count));
  put32(q + 16, list.maxSegments);
  putF(q + 20, 0.25f);
  putF(q + 24, t.a), putF(q + 28, t.b), putF(q + 32, t.c), putF(q + 36, t.d), putF(q + 40, t.e), putF(q + 44, t.f);
  putBounds(q, list);
  if (stroke) putF(q + 64, width), putF(q + 68, 4.0f), put32(q + 72, roundCaps ? 1 : 0), put32(q + 76, 1);
  std::uint8_t* at = q + xw::kHeader;
  for (std::uint64_t k = 0; k < count; ++k, at += xw::kElementSize) {
    put32(at, elements[k].verb & 7u);
    for (int v = 0; v < 3; ++v) putF(at + 4 + 8 * v, elements[k].points[v].x), putF(at + 8 + 8 * v, elements[k].points[v].y);
  }
  putEdges(at, list);
  const std::uint8_t* current = at;
  const std::uint64_t kept = list.count;
  const std::size_t written =
      callCompiledHook(hook, q, length, std::span<std::uint8_t>(answer.data(), capacity),
                       CompiledAnswerSize{xw::kAnswerHeader, capacity, kDecision});
  const std::uint8_t* a = answer.data();
  const std::uint32_t status = statusOf(a);
  const std::uint64_t n = get32(a + 4);
  // An answer passes if its count lies between the kept edges and the capacity, its length is
  // exactly what that count needs, the words at bytes 24 and 28 are 0 and the kept edges come back
  // byte for byte. With 5 edges kept and room for 8, counts 5 to 8 can pass. Status 1 is let
  // through together with its edges.
  bool ok = status != 2 && n <= list.capacity && n >= kept && written == xw::kAnswerHeader + xw::kEdgeSize * n &&
            get32(a + 24) == 0 && get32(a + 28) == 0 &&
            std::memcmp(a + xw::kAnswerHeader, current, xw::kEdgeSize * kept) == 0;
  // Coordinates must be finite and the winding exactly 1 or -1, since these edges go back out in
  // the coverage requests.
  for (std::uint64_t k = 0; k < n && ok; ++k) {
    const std::uint8_t* e = a + xw::kAnswerHeader + xw::kEdgeSize * k;
    for (int v = 0; v < 4; ++v) ok = ok && std::isfinite(getF(e + 4 * v));
    ok = ok && (getF(e + 16) == 1.0f || getF(e + 16) == -1.0f);
  }
  requireCompiled(ok, kDecision);
  // The list is overwritten only after the whole answer was checked. list.edges belongs to the
  // caller and has to hold list.capacity edges.
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint8_t* e = a + xw::kAnswerHeader + xw::kEdgeSize * k;
    list.edges[k] = {getF(e), getF(e + 4), getF(e + 8), getF(e + 12), getF(e + 16)};
  }
  list.count = n;
  list.minX = getF(a + 8), list.minY = getF(a + 12), list.maxX = getF(a + 16), list.maxY = getF(a + 20);
  return status;
}

struct Extent {
  std::int32_t x0, y0, x1, y1;
};

// Modes 2 and 3 share a request: the header and the edges.
std::size_t coverageRequest(HookBuffer& buffer, const EdgeBuffer& list, std::uint8_t mode, bool evenOdd,
                            const PixelSpan& span) noexcept {
  std::uint8_t* q = buffer.data();
  // Only some header fields are written for these modes, so the rest are set to 0 first. The first
  // row and the row count are filled in later, for each coverage call.
  std::memset(q, 0, xw::kHeader);
  putHeader(q, mode);
  put32(q + 8, wire(list.crossingCapacity));
  put32(q + 12, wire(list.count));
  put32(q + 16, evenOdd ? 1 : 0);
  putBounds(q, list);
  const std::int64_t s[4] = {span.x0, span.y0, span.x1, span.y1};
  for (int k = 0; k < 4; ++k) {
    // Span edges are 64 bits wide and the fields 32, so 3000000000 goes out as 2147483647.
    const std::int64_t v = s[k] < INT32_MIN ? INT32_MIN : s[k] > INT32_MAX ? INT32_MAX : s[k];
    put32(q + 80 + 4 * k, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
  }
  putEdges(q + xw::kHeader, list);
  return xw::kHeader + xw::kEdgeSize * list.count;
}

Extent readExtent(const std::uint8_t* a) noexcept {
  return {static_cast<std::int32_t>(get32(a + 8)), static_cast<std::int32_t>(get32(a + 12)),
          static_cast<std::int32_t>(get32(a + 16)), static_cast<std::int32_t>(get32(a + 20))};
}

}  // namespace

namespace {

// Flattening, the extent and the coverage rows of one outline through the hook, over any edge
// storage: the buffer's capacities and segment cap are what the program is told.
PlatformError rasterizeThroughHook(ExtensionHook hook, EdgeBuffer& list, const PathElement* elements,
                                   std::uint64_t count, const RenderTransform& t, bool stroke, float deviceWidth,
                                   bool roundCaps, bool evenOdd, const PixelSpan& span,
                                   const FillTarget& target) noexcept {
  if (const std::uint32_t status = flatten(hook, list, elements, count, t, stroke, deviceWidth, roundCaps); status != 0)
    return statusError(status);
  if (list.count == 0) return PlatformError::Success;
  // This buffer serves the extent call and every coverage call: the edges stay as they are, and
  // only the mode and row fields change.
  HookBuffer request(sized(0, 1, list.count, xw::kEdgeSize), "vector raster allocation failed");
  const std::size_t length = coverageRequest(request, list, xw::kExtent, evenOdd, span);
  std::uint8_t header[xw::kAnswerHeader];
  callCompiledHook(hook, request.data(), length, header, exactAnswer(kDecision));
  const std::uint32_t status = statusOf(header);
  const Extent x = readExtent(header);
  const bool empty = x.x0 >= x.x1 || x.y0 >= x.y1;
  // The difference is taken in 64 bits, as two 32-bit corners can lie further apart than an int32
  // holds.
  const bool wide = !empty && static_cast<std::int64_t>(x.x1) - x.x0 > static_cast<std::int64_t>(kMaxRasterWidth);
  // The extent must lie inside the span, since its corners become pixel positions when rows are
  // composited. Status 2 has to agree with the width worked out here, and status 1 is not accepted
  // for this mode.
  requireCompiled(get32(header + 4) == 0 && get32(header + 24) == 0 && get32(header + 28) == 0 && status != 1 &&
                      (status == 2) == wide &&
                      (empty || (x.x0 >= span.x0 && x.y0 >= span.y0 && x.x1 <= span.x1 && x.y1 <= span.y1)),
                  kDecision);
  if (status == 2) return PlatformError::VectorRasterTooWide;
  if (empty) return PlatformError::Success;
  const auto width = static_cast<std::size_t>(x.x1 - x.x0);
  const std::size_t capacity = xw::kAnswerHeader + 4 * width * xw::kRowsPerCall;
  HookBuffer answer(capacity, "vector raster allocation failed");
  std::uint8_t* q = request.data();
  q[2] = xw::kCoverage;
  // With R rows per call, an extent of 2R + 1 rows takes batches of R, R and 1.
  for (std::int64_t y = x.y0; y < x.y1;) {
    const auto rows = static_cast<std::uint32_t>(std::min<std::int64_t>(xw::kRowsPerCall, x.y1 - y));
    put32(q + 20, static_cast<std::uint32_t>(y));
    put32(q + 72, rows);
    const std::size_t written = callCompiledHook(hook, q, length, std::span<std::uint8_t>(answer.data(), capacity),
                                                 CompiledAnswerSize{xw::kAnswerHeader, capacity, kDecision});
    const std::uint8_t* a = answer.data();
    const std::uint32_t rowStatus = statusOf(a);
    const Extent same = readExtent(a);
    // The row length and the answer size come from the first extent; with another one the floats
    // would land in the wrong columns.
    if (same.x0 != x.x0 || same.y0 != x.y0 || same.x1 != x.x1 || same.y1 != x.y1)
      frameworkPanic("vector raster coverage extent changed");
    const std::uint32_t got = get32(a + 4);
    // A full batch is required unless the status is 1, which may cut it short; the length has to
    // match the rows delivered.
    bool ok = rowStatus != 2 && got <= rows && (rowStatus == 1 || got == rows) &&
              written == xw::kAnswerHeader + 4 * width * got && get32(a + 24) == 0 && get32(a + 28) == 0;
    const auto* coverage = reinterpret_cast<const float*>(a + xw::kAnswerHeader);
    for (std::size_t k = 0; k < width * got && ok; ++k) {
      const float v = getF(a + xw::kAnswerHeader + 4 * k);
      ok = std::isfinite(v) && v >= 0 && v <= 1;
    }
    // Nothing of a batch is drawn until all its coverage values are known to be finite and between
    // 0 and 1.
    requireCompiled(ok, kDecision);
    for (std::uint32_t r = 0; r < got; ++r) compositeCoverageRow(target, y + r, x.x0, x.x1, coverage + width * r);
    // The rows delivered before the program gave up are already on the surface, so this error can
    // follow a partly drawn path.
    if (rowStatus == 1) return PlatformError::VectorPathTooComplex;
    y += rows;
  }
  return PlatformError::Success;
}

}  // namespace

// The view borrows the list's edge and crossing arrays, so the edges need no copying back; count
// and bounds live in the view and are returned to the list even after an error. list.hook has to
// be set.
PlatformError rasterizePathWithHook(EdgeList& list, const PathElement* elements, std::uint64_t count,
                                    const RenderTransform& t, bool stroke, float deviceWidth, bool roundCaps,
                                    bool evenOdd, const PixelSpan& span, const FillTarget& target) noexcept {
  EdgeBuffer view{list.edges, kMaxRasterEdges, list.count, list.minX, list.minY, list.maxX, list.maxY,
                  list.crossings, kMaxRasterCrossings, 48};
  const PlatformError e =
      rasterizeThroughHook(list.hook, view, elements, count, t, stroke, deviceWidth, roundCaps, evenOdd, span, target);
  list.count = view.count;
  list.minX = view.minX, list.minY = view.minY, list.maxX = view.maxX, list.maxY = view.maxY;
  return e;
}

// The identity transform means that the outline already has to be in surface pixels. It is filled,
// not stroked, and not by the even-odd rule, so the width of 0 and the cap flag play no part. The
// buffer keeps the flattened edges afterwards.
PlatformError rasterizeGlyphWithHook(ExtensionHook hook, EdgeBuffer& buffer, const PathElement* elements,
                                     std::uint64_t count, const PixelSpan& span, const FillTarget& target) noexcept {
  return rasterizeThroughHook(hook, buffer, elements, count, {1, 0, 0, 1, 0, 0}, false, 0, false, false, span, target);
}

}  // namespace ui::frame
