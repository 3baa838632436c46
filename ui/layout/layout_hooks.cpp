/*
 * Puts layout questions to a compiled hook as byte packets and turns the answers back into frames,
 * grid plans and admission verdicts. Each function fills a request at the offsets named in its
 * packet namespace, passes it to callCompiledHook with a checker for the answer, then decodes the
 * answer buffer. A checker returns an empty string to accept and a message to reject. Decoding
 * follows the call directly with no status test, so it relies on the checker's conditions holding
 * by then. No state is kept between calls.
 */
#include "ui/layout/layout_hooks.h"

#include <cstring>

#include "ui/layout/internal/packet_buffer.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

// Writes 16 bytes in the order x, y, width, height, which getRect reads back. Both go through
// memcpy because a rectangle may start at an unaligned byte, as in the answers that begin with a
// one-byte verdict.
void putRect(std::uint8_t* at, WidgetRect r) noexcept {
  const float v[4] = {r.x, r.y, r.width, r.height};
  std::memcpy(at, v, sizeof v);
}

// Writes 32 bytes as width and height pairs: explicit, intrinsic, minimum, maximum. The grid cell
// and stack packets group their limits by axis instead, so this helper can't serve them.
void putSizes(std::uint8_t* at, const SurfaceSizes& z) noexcept {
  const float v[8] = {z.explicitWidth, z.explicitHeight, z.intrinsicWidth, z.intrinsicHeight,
                      z.minWidth,      z.minHeight,      z.maxWidth,       z.maxHeight};
  std::memcpy(at, v, sizeof v);
}

WidgetRect getRect(const std::uint8_t* at) noexcept {
  float r[4];
  std::memcpy(r, at, sizeof r);
  return WidgetRect{r[0], r[1], r[2], r[3]};
}

}  // namespace

// Asks whether one more widget may enter the layout list and which capability handles it. A depth
// refusal is tested first, so it wins when the list is full as well. Every error carries
// LayoutCapability::none.
LayoutAdmission admitCompiledLayout(ExtensionHook hook, const WidgetNode& w, std::uint64_t depth,
                                    std::uint64_t count, std::uint64_t capacity) noexcept {
  namespace la = layout_admission;
  alignas(8) std::uint8_t q[la::kRequest] = {};
  const std::uint16_t op = la::kOperation;
  std::memcpy(q, &op, 2);
  q[la::kKindAt] = w.kind;
  // Bit 0 says virtualized, bit 1 says the widget has spans, so a virtualized widget with spans
  // sends 3.
  q[la::kFlagsAt] = static_cast<std::uint8_t>(((w.virtualized & 1u) != 0 ? 1u : 0u) | (w.spanCount != 0 ? 2u : 0u));
  std::memcpy(q + la::kDepthAt, &depth, 8);
  std::memcpy(q + la::kCountAt, &count, 8);
  std::memcpy(q + la::kCapacityAt, &capacity, 8);
  std::uint8_t a[la::kResult];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid layout admission result"),
                   [](CompiledAnswerView v) -> std::string_view {
                     // Bounds the verdict and the capability number before they are used: the cast
                     // at the end of the function has no range check of its own and depends on the
                     // limit of 13.
                     if (v.u8(0) > la::kRefuseFull || v.u8(1) > 13) return "invalid layout admission result";
                     // A refusal must not name a capability, and the bytes after the two used ones
                     // must be zero.
                     if (!v.zero(2, 4) || (v.u8(0) != la::kAdmit && v.u8(1) != 0)) return "invalid absent layout fields";
                     return "";
                   });
  if (a[0] == la::kRefuseDepth) return {PlatformError::WidgetDepthExceeded, LayoutCapability::none};
  // The capacity is tested here too, whatever the hook answered: with count 64 and capacity 64 the
  // result is WidgetLayoutListFull even after an admit.
  if (a[0] == la::kRefuseFull || count >= capacity) return {PlatformError::WidgetLayoutListFull, LayoutCapability::none};
  return {PlatformError::Success, static_cast<LayoutCapability>(a[1])};
}

WidgetRect compiledCaptionFrame(ExtensionHook hook, WidgetRect frame, WidgetRect caption) noexcept {
  namespace cf = caption_frame;
  // The listed values fill the first four bytes and the rest of the array starts at zero.
  alignas(4) std::uint8_t q[cf::kRequest] = {3, 2, 1, 1};
  putRect(q + cf::kFrameAt, frame);
  putRect(q + cf::kCaptionAt, caption);
  std::uint8_t a[cf::kResult];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid compiled surface frame"),
                   [](CompiledAnswerView v) -> std::string_view {
                     // Verdict 0 is an error here and gets its own message, unlike in
                     // compiledOverlayFrame, where it is a valid answer.
                     if (v.u8(0) == 0) return "invalid compiled caption frame";
                     return v.u8(0) == 1 ? "" : "invalid compiled surface frame";
                   });
  float r[4];
  // The floats start at byte 1, right after the verdict, so they are copied out rather than read
  // through a float pointer.
  std::memcpy(r, a + 1, sizeof r);
  return WidgetRect{r[0], r[1], r[2], r[3]};
}

WidgetRect compiledOverlayFrame(ExtensionHook hook, std::uint8_t placement, WidgetRect surface,
                                const SurfaceSizes& sizes, WidgetRect offered) noexcept {
  namespace of = overlay_frame;
  alignas(4) std::uint8_t q[of::kRequest] = {};
  put16(q, of::kOperation);
  q[of::kPlacementAt] = placement;
  q[of::kOneAt] = 1;
  putRect(q + of::kSurfaceAt, surface);
  putSizes(q + of::kSizesAt, sizes);
  // The margin is a constant 24, the same for every placement and surface size.
  putF(q + of::kMarginAt, 24.0f);
  std::uint8_t a[of::kResult];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid compiled surface frame"),
                   [](CompiledAnswerView v) -> std::string_view {
                     return v.u8(0) <= 1 ? "" : "invalid compiled surface frame";
                   });
  // Verdict 0 means the hook has no frame of its own to give, so the caller's offered frame comes
  // back unchanged; the rectangle bytes are read only for verdict 1.
  return a[0] == 0 ? offered : getRect(a + 1);
}

WidgetRect compiledAnchorFrame(ExtensionHook hook, const WidgetAnchor& anchor, WidgetRect bounds, WidgetRect target,
                               const SurfaceSizes& sizes) noexcept {
  namespace af = anchor_frame;
  alignas(4) std::uint8_t q[af::kRequest] = {};
  put16(q, af::kOperation);
  q[af::kAboveAt] = static_cast<std::uint8_t>(anchor.placement & 1u);
  // The low two bits carry the horizontal alignment and bit 2 says a point is present: alignment 2
  // with a point sends 6. Masking keeps a larger alignment value from spilling into the point bit.
  q[af::kFlagsAt] = static_cast<std::uint8_t>((anchor.xAlignment & 3u) | (anchor.hasPoint != 0 ? 4u : 0u));
  putRect(q + af::kBoundsAt, bounds);
  putRect(q + af::kTargetAt, target);
  putSizes(q + af::kSizesAt, sizes);
  putF(q + af::kGapAt, anchor.gap);
  // Without a point both coordinates go out as zero, so whatever pointX and pointY hold then
  // cannot influence the answer.
  putF(q + af::kPointAt, anchor.hasPoint != 0 ? anchor.pointX : 0.0f);
  putF(q + af::kPointAt + 4, anchor.hasPoint != 0 ? anchor.pointY : 0.0f);
  std::uint8_t a[af::kResult];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid compiled surface frame"),
                   [](CompiledAnswerView v) -> std::string_view {
                     if (v.u8(0) == 0) return "invalid compiled anchor frame";
                     return v.u8(0) == 1 ? "" : "invalid compiled surface frame";
                   });
  return getRect(a + 1);
}

GridPlan queryGridPlan(ExtensionHook hook, const GridPlanRequest& in) noexcept {
  namespace gp = grid_plan;
  // Packet counts are 32 bits wide. A larger value is held at UINT32_MAX, since a plain cast would
  // wrap it: 2^32 + 5 items would be sent as 5.
  auto saturated = [](std::uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v); };
  alignas(4) std::uint8_t q[gp::kRequest] = {};
  put16(q, gp::kOperation);
  q[gp::kModeAt] = in.mode;
  put32(q + gp::kCountAt, saturated(in.count));
  put32(q + gp::kColumnsAt, saturated(in.columns));
  put32(q + gp::kOverscanAt, saturated(in.overscan));
  putRect(q + gp::kContentAt, in.content);
  putF(q + gp::kGapAt, in.gap);
  putF(q + gp::kRowExtentAt, in.rowExtent);
  putF(q + gp::kOffsetAt, in.offset);
  alignas(4) std::uint8_t a[gp::kResult];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid compiled grid plan length"),
                   [&](CompiledAnswerView v) -> std::string_view {
                     const std::uint32_t columns = v.u32(gp::kPlanColumnsAt), rows = v.u32(gp::kRowsAt);
                     // Callers may rely on these rules: at least one column, no more rows than
                     // items, no more columns than items unless there are no rows, and start <=
                     // end <= rows. Ten items in 3 columns and 4 rows with range 1 to 3 pass; an
                     // end of 5 fails. An empty grid must answer zero rows, which forces start and
                     // end to zero.
                     const bool counts = columns >= 1 && rows <= in.count && (rows == 0 || columns <= in.count) &&
                                         v.u32(gp::kStartAt) <= v.u32(gp::kEndAt) && v.u32(gp::kEndAt) <= rows;
                     if (v.u32(gp::kVersionAt) == 0 || !counts) return "invalid compiled grid indices";
                     return v.zero(40, gp::kResult) ? "" : "invalid compiled grid plan length";
                   });
  // Positional initialization: the order here has to follow the member order of GridPlan, and
  // neighbours of the same type could be swapped without a compile error.
  return GridPlan{get32(a + gp::kPlanColumnsAt),  get32(a + gp::kRowsAt),         get32(a + gp::kStartAt),
                  get32(a + gp::kEndAt),          getF(a + gp::kCellWidthAt),     getF(a + gp::kCellHeightAt),
                  getF(a + gp::kRowSpacingAt),    getF(a + gp::kElasticAt),       getF(a + gp::kContentExtentAt)};
}

WidgetRect compiledGridCell(ExtensionHook hook, const GridCellRequest& in, const WidgetNode& child) noexcept {
  namespace gc = grid_cell;
  alignas(4) std::uint8_t q[gc::kRequest] = {};
  put16(q, gc::kOperation);
  q[gc::kModeAt] = in.mode;
  q[gc::kStretchAt] = in.stretches ? 1 : 0;
  put32(q + gc::kOrdinalAt, in.ordinal);
  // Only the origin of the content area is sent; the cell size, steps, column and row supply the
  // rest of the geometry.
  putF(q + gc::kOriginAt, in.content.x);
  putF(q + gc::kOriginAt + 4, in.content.y);
  putF(q + gc::kCellAt, in.cellWidth);
  putF(q + gc::kCellAt + 4, in.cellHeight);
  putF(q + gc::kOffsetAt, child.frame.x);
  putF(q + gc::kOffsetAt + 4, child.frame.y);
  putF(q + gc::kExplicitAt, child.frame.width);
  putF(q + gc::kExplicitAt + 4, child.frame.height);
  // Grouped by axis, minimum then maximum, width before height. This differs from the order in
  // putSizes.
  const float limits[4] = {child.minWidth, child.maxWidth, child.minHeight, child.maxHeight};
  std::memcpy(q + gc::kLimitsAt, limits, sizeof limits);
  put32(q + gc::kColumnAt, in.column);
  put32(q + gc::kRowAt, in.row);
  putF(q + gc::kStepAt, in.columnStep);
  putF(q + gc::kStepAt + 4, in.rowStep);
  putF(q + gc::kElasticAt, in.elasticOffset);
  std::uint8_t a[gc::kResult];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid compiled grid frame"),
                   [](CompiledAnswerView v) -> std::string_view {
                     return v.u8(0) == 1 ? "" : "invalid compiled grid frame";
                   });
  return getRect(a + 1);
}

WidgetRect compiledSpanBounds(ExtensionHook hook, const LineItem* items, std::uint64_t itemCount, float lineHeight,
                              std::uint64_t run, WidgetRect text) noexcept {
  namespace sb = span_bounds;
  // The packet length depends on how many items belong to the run, so they are counted first. The
  // filling loop below must select by the same test, or it would write past the buffer or leave
  // empty pieces that the count includes.
  std::uint64_t pieces = 0;
  for (std::uint64_t k = 0; k < itemCount; ++k) pieces += items[k].run == run ? 1 : 0;
  // Checked before the count is narrowed to 32 bits for the packet.
  if (pieces > UINT32_MAX) frameworkPanic("span bounds run capacity");
  std::size_t size = 0;
  // Computes pieces x kPiece + kHeader with overflow checks, so a wrapped size can't produce a
  // buffer shorter than the loop fills.
  if (__builtin_mul_overflow(pieces, sb::kPiece, &size) || __builtin_add_overflow(size, sb::kHeader, &size)) {
    frameworkPanic("span bounds packet capacity");
  }
  internal::PacketBuffer<sb::kLocalPacket> request(size, "span bounds allocation");
  std::uint8_t* q = request.data();
  // Clears the whole packet, so bytes that no field covers are sent as zero.
  std::memset(q, 0, size);
  put16(q, sb::kOperation);
  put32(q + sb::kCountAt, static_cast<std::uint32_t>(pieces));
  put64(q + sb::kRunAt, run);
  putF(q + sb::kLineHeightAt, lineHeight);
  std::uint8_t* e = q + sb::kHeader;
  for (std::uint64_t k = 0; k < itemCount; ++k) {
    if (items[k].run != run) continue;
    put64(e + sb::kLineAt, items[k].line);
    putF(e + sb::kLeftAt, items[k].x);
    putF(e + sb::kWidthAt, items[k].width);
    // The text origin is repeated in every piece, next to a left edge taken from the item as it
    // is.
    putF(e + sb::kOriginAt, text.x);
    putF(e + sb::kOriginAt + 4, text.y);
    e += sb::kPiece;
  }
  alignas(4) std::uint8_t a[sb::kResult];
  callCompiledHook(hook, q, size, a, exactAnswer("invalid span bounds result"),
                   [](CompiledAnswerView v) -> std::string_view {
                     // The first word says whether bounds exist. When it is 0, the rest of the
                     // answer must be zero as well.
                     if (v.u32(0) > 1 || (v.u32(0) == 0 && !v.zero(4, sb::kResult))) return "invalid span bounds result";
                     return "";
                   });
  // A run without bounds yields an empty rectangle at the text origin, so the caller still gets a
  // position.
  if (get32(a) == 0) return WidgetRect{text.x, text.y, 0.0f, 0.0f};
  return getRect(a + 4);
}

// Places a single child by asking for a stack plan with a count of 1, so the answer holds one
// frame.
WidgetRect compiledStackChildFrame(ExtensionHook hook, WidgetRect content, const WidgetNode& child,
                                   bool stretches) noexcept {
  namespace sp = stack_plan;
  alignas(4) std::uint8_t q[sp::kRequest] = {5, 3};
  put32(q + sp::kCountAt, 1);
  putRect(q + sp::kContentAt, content);
  // Bit 0 is set in both cases and bit 1 adds stretching: 3 when the child stretches, 1 when not.
  put32(q + sp::kFlagsAt, stretches ? 3u : 1u);
  putF(q + sp::kExplicitAt, child.frame.width);
  putF(q + sp::kExplicitAt + 4, child.frame.height);
  putF(q + sp::kOffsetAt, child.frame.x);
  putF(q + sp::kOffsetAt + 4, child.frame.y);
  putF(q + sp::kWidthLimitsAt, child.minWidth);
  putF(q + sp::kWidthLimitsAt + 4, child.maxWidth);
  putF(q + sp::kHeightLimitsAt, child.minHeight);
  putF(q + sp::kHeightLimitsAt + 4, child.maxHeight);
  alignas(4) std::uint8_t a[sp::kResult];
  callCompiledHook(hook, q, sizeof q, a, exactAnswer("invalid compiled container plan"),
                   [](CompiledAnswerView v) -> std::string_view {
                     // The answer must report the one child that was sent, with zeros in the bytes
                     // checked after that count.
                     return v.u32(0) == 1 && v.zero(4, 12) ? "" : "invalid compiled container plan";
                   });
  return getRect(a + sp::kFrameAt);
}

}  // namespace ui::layout
