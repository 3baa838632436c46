/*
 * Puts drawing questions to a compiled extension hook: each function packs a zeroed byte packet
 * with an operation number and its fields, makes the call, and unpacks the answer into plain
 * structures or display list commands. Answers that carry counts, flags or reserved bytes are
 * checked by a lambda given to the call, and the unpacking relies on those checks for its bounds.
 * Table drawing ties the parts together: a leaf program gives the steps, a row plan picks the
 * rows, and each row runs a leaf program of its own. The result of the numeric probe is shared by
 * the requests that send it.
 */
#include "ui/paint/control_hooks.h"

#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ui/paint/control_primitives.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {

namespace {

// Four consecutive floats, 16 bytes in all. rectAt reads them in the same order, so the two must
// change together.
void putRect(std::uint8_t* at, RenderRect r) noexcept {
  putF(at, r.x);
  putF(at + 4, r.y);
  putF(at + 8, r.width);
  putF(at + 12, r.height);
}
// Uses the order r, g, b, a, which colorAt mirrors.
void putColor(std::uint8_t* at, RenderColor c) noexcept {
  putF(at, c.r);
  putF(at + 4, c.g);
  putF(at + 8, c.b);
  putF(at + 12, c.a);
}
RenderRect rectAt(CompiledAnswerView a, std::size_t at) noexcept {
  return {a.f32(at), a.f32(at + 4), a.f32(at + 8), a.f32(at + 12)};
}
RenderColor colorAt(CompiledAnswerView a, std::size_t at) noexcept {
  return {a.f32(at), a.f32(at + 4), a.f32(at + 8), a.f32(at + 12)};
}

// The text passed in tells which caller found no hook in its context.
ExtensionHook controlOwner(const PaintContext& context, std::string_view missing) noexcept {
  const ExtensionHook hook = paintHookFunction(context.controlExtensionHook);
  requireCompiled(hook != nullptr, missing);
  return hook;
}

// fmin may return either zero when given -0 and +0, as they compare equal, so the sign bit of the
// result shows which one this processor picks. The second probe tells whether fmax prefers the
// number over NaN.
NumericBehaviour probeNumericBehaviour() noexcept {
  // volatile keeps the probes at run time, where the processor's own min and max answer.
  volatile float negativeZero = -0.0f, positiveZero = 0.0f, nan = std::numeric_limits<float>::quiet_NaN(),
                 one = 1.0f;
  NumericBehaviour b{};
  b.signedZeros = std::signbit(std::fmin(negativeZero, positiveZero)) ? 1 : 0;
  b.nan = std::fmax(nan, one) == 1.0f ? 1 : 0;
  return b;
}

// The operation number alone separates the questions that share this packet: three 64-bit values
// go out and the first eight bytes of the answer come back. No content check is added here, so a
// result of 0 reaches the caller like any other.
std::uint64_t identityCall(ExtensionHook hook, std::uint16_t op, std::uint64_t a, std::uint64_t b,
                           std::uint64_t c) noexcept {
  namespace w = identity_wire;
  std::uint8_t request[w::kRequestSize] = {};
  put16(request + w::kOpAt, op);
  request[w::kVersionAt] = 1;
  put64(request + w::kFirstAt, a);
  put64(request + w::kSecondAt, b);
  put64(request + w::kThirdAt, c);
  std::uint8_t answer[w::kAnswerSize];
  const std::size_t n =
      callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid control primitive result"));
  return CompiledAnswerView{answer, n}.u64(0);
}

}  // namespace

// A size of zero and a failed mapping both return early, so a caller has to test bytes() for null
// before writing. Anonymous pages arrive zero-filled, which lets askRowPlan skip the bytes it has
// no value for.
PagePacket::PagePacket(std::size_t size) noexcept {
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  bytes_ = static_cast<std::uint8_t*>(p);
  size_ = size;
}

// munmap needs the length that was mapped, which is why size_ is kept beside the pointer.
PagePacket::~PagePacket() {
  if (bytes_ != nullptr) ::munmap(bytes_, size_);
}

// The static local runs the probe on the first call only; later calls return the stored answer,
// and C++ makes that first initialisation thread-safe.
NumericBehaviour numericBehaviour() noexcept {
  static const NumericBehaviour probed = probeNumericBehaviour();
  return probed;
}

// Operation 47 uses two of the three values, so the last one is sent as 0.
std::uint64_t controlPartIdentity(const PaintContext& context, std::uint64_t drawingId, std::uint64_t part) noexcept {
  return identityCall(controlOwner(context, "missing control primitive owner"), 47, drawingId, part, 0);
}

// The caller supplies the hook, so no paint context is needed here.
std::uint64_t hookedPrimitiveIdentity(ExtensionHook hook, std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  return identityCall(hook, 303, a, b, c);
}

// Sends one control's state and geometry as operation 301 and gets back a short list of steps. The
// lambda vets the whole answer first, so the copying loop at the end can use the count and offsets
// without further tests.
ControlProgram controlCommandProgram(const PaintContext& context, std::uint8_t capability, std::uint32_t state,
                                     float width, RenderRect rect, float scalar) noexcept {
  namespace w = command_wire;
  const ExtensionHook hook = controlOwner(context, "missing control payload owner");
  std::uint8_t request[w::kRequestSize] = {};
  put16(request + w::kOpAt, 301);
  request[w::kCapabilityAt] = capability;
  put32(request + w::kStateAt, state);
  putF(request + w::kWidthAt, width);
  putRect(request + w::kRectAt, rect);
  putF(request + w::kScalarAt, scalar);
  std::uint8_t answer[w::kAnswerSize];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid control command result"),
                   [](CompiledAnswerView a) -> std::string_view {
                     // The count is bounded before anything else because the loops and the tail
                     // check below compute offsets from it; a larger count would lead them past
                     // the end of the answer.
                     if (a.u32(0) != 1 || a.u32(w::kCountAt) > w::kMaxSteps) return "invalid control command result";
                     const std::uint32_t count = a.u32(w::kCountAt);
                     for (std::uint32_t i = 0; i < count; ++i) {
                       const std::size_t at = w::kStepsAt + w::kStepSize * i;
                       if (a.u32(at) > w::kMaxCapability || a.u32(at + 4) > w::kMaxOperand)
                         return "invalid control command capability";
                     }
                     // A second loop, so that capabilities and operand limits are settled for the
                     // whole program first. A bad capability in a late step is therefore reported
                     // ahead of a bad value in an early one.
                     for (std::uint32_t i = 0; i < count; ++i) {
                       const std::size_t at = w::kStepsAt + w::kStepSize * i;
                       const std::uint32_t v = a.u32(at + 8);
                       bool ok;
                       // The permitted third word depends on the capability. Capability 6 accepts
                       // 1 or 4, so a value of 2 is refused; capability 3 accepts 0 to 6; a
                       // capability without a case of its own must carry 0.
                       switch (a.u32(at)) {
                         case 0: ok = v < 6; break;
                         case 1:
                         case 2:
                         case 4:
                         case 11: ok = v < 3; break;
                         case 3: ok = v < 7; break;
                         case 5:
                         case 7: ok = v == 256 || v == 1034 || v == 1037; break;
                         case 6: ok = v == 1 || v == 4; break;
                         default: ok = v == 0; break;
                       }
                       if (!ok) return "invalid control command operands";
                     }
                     // Everything after the last counted step has to be zero. With two steps the
                     // tail begins at kStepsAt + 2 * kStepSize.
                     return a.zero(w::kStepsAt + w::kStepSize * count, w::kAnswerSize) ? ""
                                                                                     : "invalid control command tail";
                   });
  const CompiledAnswerView a{answer, sizeof answer};
  ControlProgram program{};
  program.count = a.u32(w::kCountAt);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const std::size_t at = w::kStepsAt + w::kStepSize * i;
    program.steps[i] = {a.u32(at), a.u32(at + 4), a.u32(at + 8)};
  }
  return program;
}

// Sends three rectangles as operation 302 and receives three. Both arrays need room for three
// entries. The input is fully copied into the request before out is written, so the same array may
// serve as both.
void controlPayloadGeometry(const PaintContext& context, std::uint8_t part, const RenderRect in[3],
                            RenderRect out[3]) noexcept {
  namespace w = payload_geometry_wire;
  const ExtensionHook hook = controlOwner(context, "missing control payload owner");
  std::uint8_t request[w::kRequestSize] = {};
  put16(request + w::kOpAt, 302);
  request[w::kPartAt] = part;
  const NumericBehaviour nb = numericBehaviour();
  request[w::kSignedZerosAt] = nb.signedZeros;
  request[w::kNanAt] = nb.nan;
  for (int i = 0; i < 3; ++i) putRect(request + w::kRectsAt + 16 * i, in[i]);
  std::uint8_t answer[w::kAnswerSize];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid control payload geometry result"),
                   [](CompiledAnswerView a) -> std::string_view {
                     // The first word must be 1, the second 0, and the reserved bytes zero before
                     // any rectangle is read.
                     const bool ok = a.u32(0) == 1 && a.u32(4) == 0 && a.zero(w::kAnswerReservedAt, w::kAnswerSize);
                     return ok ? "" : "invalid control payload geometry result";
                   });
  for (int i = 0; i < 3; ++i) out[i] = rectAt({answer, sizeof answer}, w::kAnswerRectsAt + 16 * std::size_t(i));
}

// Resolves the appearance family and passes it on; a caller that already holds the family can use
// the other overload and skip that step.
RenderColor controlPayloadColor(const PaintContext& context, const PaintItem& item, std::uint8_t capability,
                                std::uint8_t variant) noexcept {
  return controlPayloadColor(context, item, capability, variant, resolveAppearanceFamily(item, context));
}

RenderColor controlPayloadColor(const PaintContext& context, const PaintItem& item, std::uint8_t capability,
                                std::uint8_t variant, const AppearanceFamily& family) noexcept {
  namespace w = payload_color_wire;
  const ExtensionHook hook = controlOwner(context, "missing control payload owner");
  std::uint8_t request[w::kRequestSize] = {};
  put16(request + w::kOpAt, 46);
  request[w::kCapabilityAt] = capability;
  request[w::kVariantAt] = variant;
  // The tab's colours (program 11) depend on the tab style rather than on attached groups.
  const std::uint8_t settingsFlag = capability == 11 ? context.underlineTabs : context.attachedGroups;
  // Bit 0 is the setting chosen above, bit 1 focus and bit 2 hover. A focused item with the
  // setting on and no hover sends 3.
  request[w::kStateAt] = static_cast<std::uint8_t>(((settingsFlag & 1u) != 0 ? 1 : 0) | (item.focused ? 2 : 0) |
                                                   (item.hovered ? 4 : 0));
  fillAppearanceRequest(request + w::kAppearanceAt, item, context, kAppearanceFill, family, {0, 0, 0, 0}, 0);
  putColor(request + w::kBorderColorAt, toRenderColor(context.borderColor));
  putColor(request + w::kFocusRingColorAt, toRenderColor(context.focusRingColor));
  // An item without a widget has no value to read and sends 0.
  putF(request + w::kValueAt, item.widget != nullptr ? item.widget->value : 0);
  std::uint8_t answer[w::kAnswerSize];
  const std::size_t n =
      callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid control payload color result"));
  return colorAt({answer, n}, 0);
}

// Sends the item's frame, identity and state as operation 49 and unpacks the steps. The capability
// and operand limits are checked here but not which capabilities make sense for the leaf;
// drawRowLine and drawHookedLeafRows decide that as they run the steps.
ControlProgram runLeafDrawingProgram(const PaintContext& context, std::uint8_t leafKind, std::uint8_t variant,
                                     const PaintItem& item, std::uint8_t state, float value) noexcept {
  namespace w = leaf_wire;
  const ExtensionHook hook = controlOwner(context, "missing leaf plan owner");
  std::uint8_t request[w::kRequestSize] = {};
  put16(request + w::kOpAt, 49);
  request[w::kVersionAt] = 1;
  request[w::kLeafKindAt] = leafKind;
  request[w::kVariantAt] = variant;
  // Only the low seven bits are sent: 0x81 goes out as 0x01.
  request[w::kStateAt] = static_cast<std::uint8_t>(state & 0x7Fu);
  putRect(request + w::kFrameAt, item.frame);
  putF(request + w::kValueAt, value);
  put64(request + w::kDrawingIdAt, item.drawingId);
  std::uint8_t answer[w::kAnswerSize];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid leaf plan result length"),
                   [](CompiledAnswerView a) -> std::string_view {
                     // As in the control program, the count must be within its limit before it is
                     // used to form offsets.
                     if (a.u32(0) != 1 || a.u32(w::kCountAt) > w::kMaxSteps) return "invalid leaf program header";
                     const std::uint32_t count = a.u32(w::kCountAt);
                     for (std::uint32_t i = 0; i < count; ++i) {
                       const std::size_t at = w::kStepsAt + w::kStepSize * i;
                       if (a.u32(at) > w::kMaxCapability || a.u32(at + 4) > w::kMaxOperand)
                         return "invalid leaf drawing capability";
                     }
                     return a.zero(w::kStepsAt + w::kStepSize * count, w::kAnswerSize) ? "" : "invalid leaf program tail";
                   });
  const CompiledAnswerView a{answer, sizeof answer};
  ControlProgram program{};
  program.count = a.u32(w::kCountAt);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const std::size_t at = w::kStepsAt + w::kStepSize * i;
    // The third field is read as 64 bits here, whereas controlCommandProgram reads 32, so the two
    // step layouts are not interchangeable.
    program.steps[i] = {a.u32(at), a.u32(at + 4), a.u64(at + 8)};
  }
  return program;
}

// Asks for geometry of one kind from up to three rectangles, with callers passing empty ones for
// those they don't need. askRowPlan sends the same operation number, 305, with a packet layout of
// its own.
LeafGeometry queryLeafGeometry(const PaintContext& context, std::uint8_t kind, RenderRect rect, RenderRect second,
                               RenderRect third, std::uint8_t variant, bool flag) noexcept {
  namespace w = leaf_geometry_wire;
  const ExtensionHook hook = controlOwner(context, "missing leaf plan owner");
  std::uint8_t request[w::kRequestSize] = {};
  put16(request + w::kOpAt, 305);
  request[w::kVersionAt] = 1;
  request[w::kKindAt] = kind;
  const NumericBehaviour nb = numericBehaviour();
  request[w::kSignedZerosAt] = nb.signedZeros;
  request[w::kNanAt] = nb.nan;
  request[w::kVariantAt] = variant;
  // Bit 0 carries geometry snapping and bit 1 text snapping, so both together send 3.
  request[w::kSnappingAt] =
      static_cast<std::uint8_t>(((context.snapGeometry & 1u) != 0 ? 1 : 0) | ((context.snapText & 1u) != 0 ? 2 : 0));
  putRect(request + w::kRectAt, rect);
  putRect(request + w::kSecondAt, second);
  putRect(request + w::kThirdAt, third);
  putF(request + w::kScaleAt, context.scale);
  put32(request + w::kFlagAt, flag ? 1 : 0);
  std::uint8_t answer[w::kAnswerSize];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid leaf plan result length"),
                   [](CompiledAnswerView a) -> std::string_view {
                     // Presence and flag may only be 0 or 1, so the comparisons with 1 further
                     // down lose no information.
                     const bool ok = a.u32(0) == 1 && a.u32(w::kPresenceAt) <= 1 && a.u32(w::kAnswerFlagAt) <= 1 &&
                                     a.zero(w::kReservedAt, w::kAnswerSize);
                     return ok ? "" : "invalid leaf geometry result";
                   });
  const CompiledAnswerView a{answer, sizeof answer};
  LeafGeometry g{};
  for (int i = 0; i < 3; ++i) g.rects[i] = rectAt(a, w::kRectsAt + 16 * std::size_t(i));
  g.pair[0] = a.f32(w::kPairAt);
  g.pair[1] = a.f32(w::kPairAt + 4);
  g.scalar = a.f32(w::kScalarAt);
  g.present = a.u32(w::kPresenceAt) == 1;
  g.flag = a.u32(w::kAnswerFlagAt) == 1;
  return g;
}

// Asks the hook for a transform, appends it, appends each path's fill and stroke as the hook
// decides, and appends the inverse to end the transform's effect. Both matrices come from the
// answer; neither is computed here. A failed append returns its error at once, and nothing here
// takes back what was appended before it.
PlatformError emitHookedPrimitive(DisplayListBuffer& list, std::uint64_t ownerIdentity, std::uint64_t partNumber,
                                  RenderRect rect, RenderColor currentColor, const VectorDrawing& drawing,
                                  ExtensionHook owner) noexcept {
  namespace t = vector_transform_wire;
  namespace p = vector_paint_wire;
  std::uint8_t request[t::kRequestSize] = {};
  put16(request + t::kOpAt, 48);
  request[t::kVersionAt] = 1;
  request[t::kNumericAt] = numericBehaviour().signedZeros;
  putRect(request + t::kRectAt, rect);
  putRect(request + t::kViewBoxAt, drawing.viewBox);
  std::uint8_t answer[t::kAnswerSize];
  callCompiledHook(owner, request, sizeof request, answer, exactAnswer("invalid control primitive result"),
                   [](CompiledAnswerView a) -> std::string_view {
                     if (a.u32(0) != 1 || a.u32(t::kPresenceAt) > 1 || !a.zero(t::kReservedAt, t::kAnswerSize))
                       return "invalid vector transform result";
                     // An answer without a transform must leave both matrices zero, so leftover
                     // numbers cannot pass as an empty result.
                     if (a.u32(t::kPresenceAt) == 0 && !a.zero(t::kForwardAt, t::kReservedAt))
                       return "invalid empty vector transform";
                     return "";
                   });
  const CompiledAnswerView a{answer, sizeof answer};
  // No transform means nothing to draw, which counts as success. The return comes before the first
  // append, so the list is untouched.
  if (a.u32(t::kPresenceAt) == 0) return PlatformError::Success;
  const RenderTransform forward{a.f32(t::kForwardAt),      a.f32(t::kForwardAt + 4),  a.f32(t::kForwardAt + 8),
                                a.f32(t::kForwardAt + 12), a.f32(t::kForwardAt + 16), a.f32(t::kForwardAt + 20)};
  const RenderTransform inverse{a.f32(t::kInverseAt),      a.f32(t::kInverseAt + 4),  a.f32(t::kInverseAt + 8),
                                a.f32(t::kInverseAt + 12), a.f32(t::kInverseAt + 16), a.f32(t::kInverseAt + 20)};
  if (const PlatformError e = appendTransform(list, forward); e != PlatformError::Success) return e;
  for (std::uint64_t i = 0; i < drawing.pathCount; ++i) {
    const VectorPath& path = drawing.paths[i];
    std::uint64_t id = 0;
    // Zero stands for no identity, so an unowned drawing keeps 0 and a sum that wraps to 0 falls
    // back to the owner's number. Paths are two apart to leave the next number for the stroke:
    // owner 5, part 1 and path 2 give 80 + 1 + 4 = 85 for the fill and 86 for the stroke.
    if (ownerIdentity != 0) {
      id = ownerIdentity * 16 + partNumber + 2 * i;
      if (id == 0) id = ownerIdentity;
    }
    const RenderPath elements{drawing.elements + path.firstElement, path.elementCount};
    // Pass 0 may add only the fill and pass 1 only the stroke, so a path's fill command comes
    // before its stroke command in the list.
    for (std::uint8_t pass = 0; pass < 2; ++pass) {
      std::uint8_t paint[p::kRequestSize] = {};
      put16(paint + p::kOpAt, 304);
      paint[p::kVersionAt] = 1;
      // Two bits can hold 3, which is sent as mode 0. The locals keep the 3, and that does no harm
      // below because the colour choice tests only for 2.
      const std::uint8_t fillMode = static_cast<std::uint8_t>(path.fillMode & 3u);
      const std::uint8_t strokeMode = static_cast<std::uint8_t>(path.strokeMode & 3u);
      paint[p::kFillModeAt] = fillMode == 3 ? 0 : fillMode;
      paint[p::kStrokeModeAt] = strokeMode == 3 ? 0 : strokeMode;
      paint[p::kStrokeFlagAt] = static_cast<std::uint8_t>(path.strokeFlag & 1u);
      paint[p::kPassAt] = pass;
      put64(paint + p::kOwnerAt, ownerIdentity);
      put64(paint + p::kPartAt, partNumber);
      put64(paint + p::kPathAt, i);
      putColor(paint + p::kCurrentColorAt, currentColor);
      // The path's own colour is sent only in mode 2; in other modes opaque black fills the field.
      putColor(paint + p::kFillColorAt, fillMode == 2 ? path.fillColor : RenderColor{0, 0, 0, 1});
      putColor(paint + p::kStrokeColorAt, strokeMode == 2 ? path.strokeColor : RenderColor{0, 0, 0, 1});
      putF(paint + p::kStrokeWidthAt, path.strokeWidth);
      std::uint8_t result[p::kAnswerSize];
      callCompiledHook(owner, paint, sizeof paint, result, exactAnswer("invalid vector paint result"),
                       [](CompiledAnswerView r) -> std::string_view {
                         // Presence is a pair of bits, 1 for a fill and 2 for a stroke, so 3 is
                         // the largest value. A colour whose bit is clear has to be all zero.
                         if (r.u32(0) != 1 || r.u32(p::kPresenceAt) > 3 || r.u8(p::kAnswerFlagAt) > 1)
                           return "invalid vector paint result";
                         if ((r.u32(p::kPresenceAt) & 1) == 0 && !r.zero(p::kAnswerFillAt, p::kAnswerFillAt + 16))
                           return "invalid absent vector fill";
                         if ((r.u32(p::kPresenceAt) & 2) == 0 && !r.zero(p::kAnswerStrokeAt, p::kAnswerStrokeAt + 16))
                           return "invalid absent vector stroke";
                         return "";
                       });
      const CompiledAnswerView r{result, sizeof result};
      const std::uint32_t presence = r.u32(p::kPresenceAt);
      // An answer may set both bits in both passes. Testing the pass as well keeps that to one
      // fill and one stroke instead of two of each.
      if (pass == 0 && (presence & 1) != 0) {
        RenderCommand c{};
        c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillPath);
        c.fillPath = {id, elements, solidPaint(colorAt(r, p::kAnswerFillAt))};
        if (const PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
      }
      if (pass == 1 && (presence & 2) != 0) {
        RenderCommand c{};
        c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
        c.strokePath = {id == 0 ? 0 : id + 1, elements, r.f32(p::kAnswerWidthAt),
                        solidPaint(colorAt(r, p::kAnswerStrokeAt)), r.u8(p::kAnswerFlagAt)};
        if (const PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
      }
    }
  }
  return appendTransform(list, inverse);
}

namespace {

// Asks the row plan of the grid's table: the rows to draw a line under, in drawing order.
// Returns the number of rows written to rows (capacity count).
std::uint64_t askRowPlan(ExtensionHook hook, const WidgetNode* nodes, std::uint64_t count, std::uint64_t gridIndex,
                         std::uint32_t* rows) noexcept {
  namespace w = leaf_geometry_wire;
  // The count and the row numbers travel as 32-bit fields, so a larger count would be cut short by
  // the casts below.
  requireCompiled(count <= 0xFFFFFFFFull, "leaf row count exceeds wire range");
  const std::size_t requestSize = w::kPlanHeader + w::kPlanEntry * count;
  // The answer has room for every node to be selected: two header words and one word per node, so
  // 20 bytes for three nodes.
  const std::size_t answerSize = 8 + 4 * count;
  PagePacket request(requestSize);
  PagePacket answer(answerSize);
  requireCompiled(request.bytes() != nullptr && answer.bytes() != nullptr, "leaf row plan allocation failed");
  std::uint8_t* r = request.bytes();
  put16(r, 305);
  r[2] = 1;
  r[3] = 1;
  put32(r + w::kPlanCountAt, static_cast<std::uint32_t>(count));
  put64(r + w::kPlanGridAt, gridIndex);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Bytes of the entry that are not written here stay zero from the fresh mapping.
    std::uint8_t* e = r + w::kPlanHeader + w::kPlanEntry * i;
    e[0] = static_cast<std::uint8_t>(nodes[i].kind & 0x3Fu);
    e[4] = static_cast<std::uint8_t>(nodes[i].hidden & 1u);
    // Index 0 is a possible parent, so all ones marks a node without one.
    put64(e + 8, (nodes[i].hasParent & 1u) != 0 ? nodes[i].parentIndex : ~std::uint64_t{0});
  }
  const std::uint32_t nodeCount = static_cast<std::uint32_t>(count);
  callCompiledHook(hook, r, requestSize, {answer.bytes(), answerSize}, exactAnswer("invalid leaf plan result length"),
                   [nodeCount](CompiledAnswerView a) -> std::string_view {
                     const std::uint32_t selected = a.u32(4);
                     // The selected count is tested before it forms an offset, since || stops at
                     // the first true condition. The unused slots after it must be zero.
                     if (a.u32(0) != 1 || selected > nodeCount || !a.zero(8 + 4 * std::size_t(selected), a.size))
                       return "invalid leaf row plan";
                     for (std::uint32_t i = 0; i < selected; ++i) {
                       const std::uint32_t row = a.u32(8 + 4 * std::size_t(i));
                       // Rows must rise strictly, which rules out duplicates as well as disorder:
                       // 2, 5, 5 fails at the third entry. The list starts at byte 8, so for i = 1
                       // the current row is at 12 and the previous one at 8.
                       if (row >= nodeCount || (i > 0 && row <= a.u32(4 + 4 * std::size_t(i))))
                         return "invalid leaf row order";
                     }
                     return "";
                   });
  const std::uint32_t selected = get32(answer.bytes() + 4);
  // The check that selected is at most the node count also keeps this loop inside rows, whose
  // capacity is that count.
  for (std::uint32_t i = 0; i < selected; ++i) rows[i] = get32(answer.bytes() + 8 + 4 * std::size_t(i));
  return selected;
}

// Wraps the row in a temporary item so that it can go through the leaf program like any other
// drawing. The item points at the node, so both are used only within this call. Capability 12 is
// the one step accepted here.
PlatformError drawRowLine(DisplayListBuffer& list, const WidgetNode& row, const PaintContext& context) noexcept {
  PaintItem item{};
  item.widget = &row;
  item.kind = 43;
  item.drawingId = row.id;
  item.frame = {row.layoutFrame.x, row.layoutFrame.y, row.layoutFrame.width, row.layoutFrame.height};
  const ControlProgram program = runLeafDrawingProgram(context, leaf_wire::kRowKind, 0, item, 0, 0);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    requireCompiled(step.capability == 12, "unsupported row line capability");
    const LeafGeometry g =
        queryLeafGeometry(context, leaf_geometry_wire::kRowLine, item.frame, {}, {}, 0, false);
    // The second rectangle holds two points, not an extent: x and y are the start, width and
    // height the end. {0, 20, 100, 20} is a line from (0, 20) to (100, 20).
    const RenderRect& ends = g.rects[1];
    if (const PlatformError e = appendLine(list, step.value, {ends.x, ends.y}, {ends.width, ends.height},
                                           context.surfaceBorderWidth, toRenderColor(context.borderColor));
        e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

}  // namespace

// Runs the table's program step by step in the order the hook gave. Pushing the clip, drawing the
// row lines and popping the clip are separate steps, so their pairing and order come from the
// program and not from this loop.
PlatformError drawHookedLeafRows(DisplayListBuffer& list, const WidgetNode* nodes, std::uint64_t count,
                                 std::uint64_t gridIndex, const PaintContext& context, const PaintItem& grid,
                                 bool clip) noexcept {
  const ExtensionHook hook = controlOwner(context, "missing leaf plan owner");
  const ControlProgram program =
      runLeafDrawingProgram(context, leaf_wire::kTableKind, 0, grid, clip ? leaf_wire::kClip : 0, 0);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    // Each case leaves its status here, and the single test after the switch ends the program at
    // the first failure.
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 2: {
        const LeafGeometry g = queryLeafGeometry(context, leaf_geometry_wire::kClipGeometry, grid.frame, {}, {}, 0,
                                                 false);
        e = appendPushClip(list, step.value, g.rects[0], {});
        break;
      }
      case 4: e = appendPopClip(list); break;
      case 13: {
        // A packet of size zero has no bytes, so an empty table still asks for one entry. A null
        // pointer on the next line then means only that the mapping failed.
        PagePacket rows(sizeof(std::uint32_t) * (count == 0 ? 1 : count));
        requireCompiled(rows.bytes() != nullptr, "leaf row plan allocation failed");
        auto* indices = reinterpret_cast<std::uint32_t*>(rows.bytes());
        const std::uint64_t selected = askRowPlan(hook, nodes, count, gridIndex, indices);
        // Stops at the first row that fails and leaves its error in e. The indices were checked
        // against the node count in askRowPlan, so they can be used directly on nodes.
        for (std::uint64_t r = 0; r < selected && e == PlatformError::Success; ++r)
          e = drawRowLine(list, nodes[indices[r]], context);
        break;
      }
      // A step that a table cannot carry out ends in a panic instead of being skipped.
      default: frameworkPanic("unsupported table drawing capability");
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace ui::paint
