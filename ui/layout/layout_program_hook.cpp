/*
 * Carries one child-placement program to a compiled hook and back. The constructor sizes both
 * packets and encodes the inputs once; run then calls the hook until it answers with placements,
 * rewriting just the tail of the request header with the runtime's answer after each continuation.
 * Each answer passes a check for its kind before it is acted on, so placementCount and placement
 * read the result buffer without checking again and have meaning only after run has returned.
 */
#include "ui/layout/layout_program_hook.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

namespace lp = layout_program;

std::string_view allocationText(LayoutProgramKind kind) noexcept {
  switch (kind) {
    case LayoutProgramKind::stack: return "stack layout program allocation failed";
    case LayoutProgramKind::modal: return "modal layout program allocation failed";
    case LayoutProgramKind::anchor: return "anchor layout program allocation failed";
    case LayoutProgramKind::split: return "split layout program allocation failed";
    case LayoutProgramKind::span: break;
  }
  return "span child program allocation failed";
}

// The sizes of a program's packets; a size that does not fit ends the program with its
// allocation text.
std::size_t requestSize(const LayoutProgramInputs& in) noexcept {
  // The constructor's casts narrow both counts to u32, so they are bounded here, before the
  // request is sized.
  if (in.childCount > UINT32_MAX) frameworkPanic("layout child count exceeds wire range");
  if (in.spanCount > UINT32_MAX) frameworkPanic("layout span count exceeds wire range");
  std::size_t size = 0;
  // Two children and one run need 64 + 2 * 64 + 24 = 216 bytes.
  if (__builtin_mul_overflow(in.childCount, lp::kChildEntry, &size) ||
      __builtin_add_overflow(size, lp::kHeader, &size)) {
    frameworkPanic(allocationText(in.kind));
  }
  std::size_t spans = 0;
  if (__builtin_mul_overflow(in.spanCount, lp::kSpanEntry, &spans) || __builtin_add_overflow(size, spans, &size)) {
    frameworkPanic(allocationText(in.kind));
  }
  return size;
}

// Sized for the largest answer, one placement per child, since checkPlacements refuses repeated
// children: three children need 32 + 3 * 32 = 128 bytes.
std::size_t resultSize(const LayoutProgramInputs& in) noexcept {
  std::size_t size = 0;
  if (__builtin_mul_overflow(in.childCount, lp::kPlacement, &size) ||
      __builtin_add_overflow(size, lp::kResultHeader, &size)) {
    frameworkPanic(allocationText(in.kind));
  }
  return size;
}

void putRect(std::uint8_t* at, WidgetRect r) noexcept {
  const float v[4] = {r.x, r.y, r.width, r.height};
  std::memcpy(at, v, sizeof v);
}

// Placements name each child once; the identity set lives on the stack for up to 2,048 children.
std::string_view checkPlacements(CompiledAnswerView a, std::uint64_t children) noexcept {
  const std::uint32_t count = a.u32(lp::kPlacementCountAt);
  // Bounding the count first keeps the entries read by the loop inside a packet sized for the
  // children.
  if (count > children || !a.zero(12, lp::kResultHeader)) return "invalid layout child program";
  const std::size_t setBytes = (children + 7) / 8;
  internal::PacketBuffer<256> set(setBytes, "layout identity validation allocation failed");
  std::uint8_t* seen = set.data();
  std::memset(seen, 0, setBytes);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::size_t at = lp::kResultHeader + std::size_t{k} * lp::kPlacement;
    const std::uint32_t child = a.u32(at + lp::kPlacedChildAt);
    const std::uint32_t mode = a.u32(at + lp::kModeAt);
    // Odd modes, 1 and 3, carry a replacement value; for 2 and 4 the value field has to be zero
    // bits, so even -0.0 is refused there.
    if (child >= children || mode < 1 || mode > 4 || a.u32(at + lp::kPlacedReservedAt) != 0 ||
        ((mode & 1u) == 0 && a.u32(at + lp::kPlacedValueAt) != 0)) {
      return "invalid layout child program";
    }
    // Child 10 is bit 2 of byte 1. The index was bounded above, so the byte exists.
    const auto bit = static_cast<std::uint8_t>(1u << (child % 8));
    if ((seen[child / 8] & bit) != 0) return "duplicate layout child identity";
    seen[child / 8] = static_cast<std::uint8_t>(seen[child / 8] | bit);
  }
  const std::size_t end = lp::kResultHeader + std::size_t{count} * lp::kPlacement;
  // A hook may place fewer children than it was given; the slots left over at the end must be
  // zero.
  return a.zero(end, a.size) ? "" : "invalid absent layout fields";
}

// Just two pairs pass: span bounds for a span program and a split fraction for a split one. Stack,
// modal and anchor programs have to answer with placements at once.
std::string_view checkContinuation(CompiledAnswerView a, LayoutProgramKind kind, std::uint64_t spans) noexcept {
  const std::uint32_t what = a.u32(lp::kResultKindAt);
  if (a.size != lp::kResultHeader) return "invalid layout continuation length";
  if (what == lp::kSpanBounds) {
    if (kind == LayoutProgramKind::split) return "unexpected split layout capability";
    if (kind != LayoutProgramKind::span) return "unexpected child layout capability";
    if (a.u32(lp::kRunAt) >= spans || !a.zero(12, lp::kResultHeader)) return "invalid span bound continuation";
    return "";
  }
  if (kind == LayoutProgramKind::span) return "unexpected span child capability";
  if (kind != LayoutProgramKind::split) return "unexpected child layout capability";
  // Stored position, extent and both minimums fill bytes 8 to 23; a NaN or infinity in one of them
  // never reaches splitFraction.
  for (std::size_t k = 0; k < 4; ++k) {
    const float v = a.f32(lp::kStoredAt + 4 * k);
    if (!std::isfinite(v)) return "invalid split fraction continuation";
  }
  return a.zero(24, lp::kResultHeader) ? "" : "invalid split fraction continuation";
}

}  // namespace

std::uint8_t layoutProgramFloatFlags() noexcept {
  static const std::uint8_t flags = [] {
    // The zeros are volatile so that fmin and fmax are evaluated at run time rather than folded to
    // a constant, which could differ in the sign of zero.
    volatile float negative = -0.0f, positive = 0.0f;
    const bool minNegative = std::signbit(std::fmin(negative, positive));
    const bool maxNegative = std::signbit(std::fmax(negative, positive));
    return static_cast<std::uint8_t>((minNegative ? 3u : 0u) | (maxNegative ? 12u : 0u));
  }();
  return flags;
}

LayoutProgram::LayoutProgram(ExtensionHook hook, const LayoutProgramInputs& in) noexcept
    : hook_(hook),
      kind_(in.kind),
      children_(in.childCount),
      spans_(in.spanCount),
      request_(requestSize(in), allocationText(in.kind)),
      result_(resultSize(in), allocationText(in.kind)) {
  std::uint8_t* q = request_.data();
  std::memset(q, 0, request_.size());
  put16(q, lp::kOperation);
  q[lp::kKindAt] = static_cast<std::uint8_t>(in.kind);
  q[lp::kFloatFlagsAt] = layoutProgramFloatFlags();
  put32(q + lp::kChildCountAt, static_cast<std::uint32_t>(in.childCount));
  put32(q + lp::kSpanCountAt, static_cast<std::uint32_t>(in.spanCount));
  putRect(q + lp::kRectAt, in.rect);
  putF(q + lp::kValueAt, in.value);
  putF(q + lp::kSecondValueAt, in.secondValue);
  putRect(q + lp::kSecondRectAt, in.secondRect);
  for (std::uint64_t i = 0; i < in.childCount; ++i) {
    const WidgetNode& child = in.children[i];
    std::uint8_t* e = q + lp::kHeader + i * lp::kChildEntry;
    std::uint32_t flags = child.anchored != 0 ? 1u : 0u;
    // Bit 1 needs all four: a stack, the fill theme, kind 12 in the low six bits, and bits 1 and 2
    // of sizingMode clear.
    if (in.kind == LayoutProgramKind::stack && in.fills && (child.kind & 0x3Fu) == 12 && (child.sizingMode & 6u) == 0) {
      flags |= 2u;
    }
    put32(e + lp::kChildKindAt, child.kind & 0x3Fu);
    put32(e + lp::kChildFlagsAt, flags);
    putRect(e + lp::kChildFrameAt, child.frame);
    const float limits[4] = {child.minWidth, child.minHeight, child.maxWidth, child.maxHeight};
    std::memcpy(e + lp::kChildLimitsAt, limits, sizeof limits);
  }
  std::uint8_t* spans = q + lp::kHeader + in.childCount * lp::kChildEntry;
  for (std::uint64_t r = 0; r < in.spanCount; ++r) {
    std::uint8_t* e = spans + r * lp::kSpanEntry;
    put64(e + lp::kSpanChildAt, in.spans[r].childReference);
    put64(e + lp::kSpanLengthAt, in.spans[r].length);
    std::uint32_t items = 0;
    // Scans the whole item list for each run, so items need not be grouped by run; a run without
    // line items reports 0.
    for (std::uint64_t k = 0; k < in.itemCount; ++k) items += in.items[k].run == r ? 1u : 0u;
    put32(e + lp::kSpanItemsAt, items);
    putF(e + lp::kSpanScaleAt, in.spans[r].scale);
  }
}

void LayoutProgram::run(LayoutProgramServices& services) noexcept {
  std::uint8_t* q = request_.data();
  std::uint8_t* a = result_.data();
  const CompiledAnswerSize sizes{lp::kResultHeader, result_.size(), "invalid layout child result"};
  for (std::uint32_t round = 0;; ++round) {
    callCompiledHook(hook_, q, request_.size(), std::span<std::uint8_t>(a, result_.size()), sizes,
                     [&](CompiledAnswerView v) -> std::string_view {
                       if (v.u32(lp::kVersionAt) != 1) return "invalid layout child result";
                       const std::uint32_t what = v.u32(lp::kResultKindAt);
                       if (what == lp::kPlacements) {
                         // Placements come back in a full-length packet even when few children are
                         // placed, while a continuation is exactly the 32-byte header. With no
                         // children both lengths are the same and the kind field alone tells them
                         // apart.
                         if (v.size != result_.size()) return "invalid layout child program length";
                         return checkPlacements(v, children_);
                       }
                       if (what == lp::kSpanBounds || what == lp::kSplitFraction) {
                         return checkContinuation(v, kind_, spans_);
                       }
                       return "invalid layout child result";
                     });
    const std::uint32_t what = get32(a + lp::kResultKindAt);
    if (what == lp::kPlacements) return;
    // The limit counts hook calls: if the 65,536th answer is still a continuation, the process
    // ends instead of looping on.
    if (round + 1 >= lp::kContinuationLimit) frameworkPanic("layout program continuation did not finish");
    // Clears bytes 40 to 63, so nothing of the previous answer is left behind. An anchor program
    // keeps its bounds there, but checkContinuation refuses its continuations, so they are not
    // lost.
    std::memset(q + lp::kSecondRectAt, 0, lp::kHeader - lp::kSecondRectAt);
    put32(q + lp::kAnsweredAt, what);
    if (what == lp::kSpanBounds) {
      const LayoutProgramServices::Bounds b = services.spanBounds(get32(a + lp::kRunAt));
      putRect(q + lp::kSecondRectAt, b.rect);
      put32(q + lp::kPresentAt, b.present ? 1 : 0);
    } else {
      putF(q + lp::kSecondRectAt, services.splitFraction(getF(a + lp::kStoredAt), getF(a + lp::kStoredAt + 4),
                                                         getF(a + lp::kStoredAt + 8), getF(a + lp::kStoredAt + 12)));
    }
  }
}

std::uint32_t LayoutProgram::placementCount() const noexcept { return get32(result_.data() + lp::kPlacementCountAt); }

// k has to be below placementCount: nothing here bounds the index, and slots past the count are
// just the zero tail.
LayoutPlacement LayoutProgram::placement(std::uint32_t k) const noexcept {
  const std::uint8_t* e = result_.data() + lp::kResultHeader + std::size_t{k} * lp::kPlacement;
  return LayoutPlacement{get32(e + lp::kPlacedChildAt), get32(e + lp::kModeAt), get32(e + lp::kPlacedValueAt),
                         WidgetRect{getF(e + lp::kPlacedRectAt), getF(e + lp::kPlacedRectAt + 4),
                                    getF(e + lp::kPlacedRectAt + 8), getF(e + lp::kPlacedRectAt + 12)}};
}

}  // namespace ui::layout
