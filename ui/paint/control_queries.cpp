/*
 * Answers geometry questions about controls, either through a compiled hook held in the paint
 * context or with local arithmetic. A question struct is packed into a fixed-size byte request,
 * the hook fills an answer, and the answer is unpacked into rectangles, metrics and scalars. Two
 * request formats exist: control geometry, validated and decoded here, and control content,
 * resolved by the layout code. Most public helpers test hasControlQueryOwner first and otherwise
 * call an overload that takes plain settings; scroll bar parts and corner radii have no such
 * fallback and need the hook. The context is read and never changed.
 */
#include "ui/paint/control_queries.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>

#include "ui/layout/control_content_hook.h"
#include "ui/layout/layout_records.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_hooks.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {

namespace {

// Four consecutive floats, 16 bytes in all, in the order that rectAt reads them back; the two have
// to change together.
void putRect(std::uint8_t* at, RenderRect r) noexcept {
  putF(at, r.x);
  putF(at + 4, r.y);
  putF(at + 8, r.width);
  putF(at + 12, r.height);
}

RenderRect rectAt(const std::uint8_t* at) noexcept { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }

}  // namespace

// Flags and inputs stay zero for the caller to fill in. An item without a widget asks with value 0
// and zero padding.
ControlGeometryQuestion controlGeometryQuestion(const PaintItem& item, std::uint8_t subKind) noexcept {
  ControlGeometryQuestion q{};
  q.subKind = subKind;
  q.frame = item.frame;
  q.sizeClass = item.sizeClass;
  q.kind = item.kind;
  if (item.widget != nullptr) {
    q.value = item.widget->value;
    q.padding = item.widget->padding;
  }
  return q;
}

// The buffer behind r must hold kRequestSize bytes. Scale, density, snapping and thumb size come
// from the context, the rest from the question.
void fillControlGeometryRequest(std::uint8_t* r, const ControlGeometryQuestion& q, const PaintContext& c) noexcept {
  namespace w = control_geometry_wire;
  // Clearing first gives every byte that no field covers a fixed value, so equal questions produce
  // equal requests.
  std::memset(r, 0, w::kRequestSize);
  const NumericBehaviour nb = numericBehaviour();
  put16(r + w::kOpAt, w::kOperation);
  r[w::kSubKindAt] = q.subKind;
  r[w::kSignedZerosAt] = nb.signedZeros;
  // The context decides the snap flag: the question's own copy is masked out, and its other flags
  // pass through.
  put32(r + w::kFlagsAt, (q.flags & ~w::kFlagSnap) | (c.snapGeometry & 1u));
  r[w::kDensityAt] = static_cast<std::uint8_t>(c.density & 3u);
  r[w::kSizeClassAt] = static_cast<std::uint8_t>(q.sizeClass & 7u);
  r[w::kNanAt] = nb.nan;
  // The kind code is narrowed to one byte here, while the content request stores it in 16 bits.
  r[w::kKindAt] = static_cast<std::uint8_t>(layout::widgetKindWireCode(q.kind));
  putRect(r + w::kFrameAt, q.frame);
  putF(r + w::kScaleAt, c.scale);
  putF(r + w::kThumbAt, c.thumbWidth);
  putF(r + w::kThumbAt + 4, c.thumbHeight);
  putF(r + w::kValueAt, q.value);
  putF(r + w::kPaddingAt, q.padding.top);
  putF(r + w::kPaddingAt + 4, q.padding.right);
  putF(r + w::kPaddingAt + 8, q.padding.bottom);
  putF(r + w::kPaddingAt + 12, q.padding.left);
  for (int i = 0; i < w::kInputCount; ++i) putF(r + w::kInputsAt + 4 * static_cast<std::size_t>(i), q.inputs[i]);
}

// An empty result means the answer is accepted; otherwise the text names the first rule broken.
// What is marked absent must be all zero, so stray data cannot pass unnoticed.
std::string_view validateControlGeometry(CompiledAnswerView a) noexcept {
  namespace w = control_geometry_wire;
  constexpr std::string_view result = "invalid compiled control geometry result";
  // The size is tested first and the chain stops at the first failure, so the field reads after it
  // work on an answer of the expected length. A presence of at most 31 leaves five usable bits.
  if (a.size != w::kAnswerSize || a.u32(w::kVersionAt) != 1 || a.u32(w::kPresenceAt) > 31 ||
      !a.zero(w::kReservedAt, w::kAnswerSize))
    return result;
  const std::uint32_t presence = a.u32(w::kPresenceAt);
  // Bits 0 to 2 stand for the three 16-byte shapes. Presence 5 marks shapes 0 and 2, so the 16
  // bytes of shape 1 must be zero.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t at = w::kShapesAt + 16 * i;
    if ((presence & (1u << i)) == 0 && !a.zero(at, at + 16)) return "invalid compiled absent control shape";
  }
  // Each metric is a 16-byte group: a presence word of 0 or 1, then three floats that must be zero
  // when the word is 0.
  for (const std::size_t at : {w::kMetricAAt, w::kMetricBAt}) {
    const std::uint32_t present = a.u32(at);
    if (present > 1) return "invalid compiled control metric presence";
    if (present == 0 && !a.zero(at + 4, at + 16)) return "invalid compiled absent control metric";
  }
  return {};
}

// There is no local fallback, so a context without the hook fails the requirement below; callers
// that can do without one check hasControlQueryOwner beforehand.
ControlGeometryAnswer queryControlGeometry(const ControlGeometryQuestion& q, const PaintContext& c) noexcept {
  namespace w = control_geometry_wire;
  const ExtensionHook owner = paintHookFunction(c.controlQueryHook);
  requireCompiled(owner != nullptr, "missing control geometry owner");
  std::uint8_t request[w::kRequestSize];
  fillControlGeometryRequest(request, q, c);
  alignas(8) std::uint8_t a[w::kAnswerSize];
  callCompiledHook(owner, request, sizeof request, a, exactAnswer("invalid compiled control geometry result"),
                   validateControlGeometry);
  ControlGeometryAnswer out{};
  out.presence = get32(a + w::kPresenceAt);
  // All three shapes are copied whatever the presence bits say. In an accepted answer an absent
  // shape is a zero rectangle, so a caller that must tell absent from empty has to look at
  // presence.
  for (std::size_t i = 0; i < 3; ++i) out.shapes[i] = rectAt(a + w::kShapesAt + 16 * i);
  const std::size_t metrics[2] = {w::kMetricAAt, w::kMetricBAt};
  for (std::size_t m = 0; m < 2; ++m) {
    out.metrics[m].present = get32(a + metrics[m]) == 1;
    for (std::size_t i = 0; i < 3; ++i) out.metrics[m].values[i] = getF(a + metrics[m] + 4 + 4 * i);
  }
  return out;
}

ControlGeometryAnswer queryControlGeometry(const PaintItem& item, const PaintContext& c, std::uint8_t subKind) noexcept {
  return queryControlGeometry(controlGeometryQuestion(item, subKind), c);
}

// Same scheme as the geometry request, with three rectangles, and with the border width and ring
// offset in place of the thumb size. The buffer needs control_content_wire::kRequestSize bytes.
void fillControlContentRequest(std::uint8_t* r, const ControlContentQuestion& q, const PaintContext& c) noexcept {
  namespace w = control_content_wire;
  std::memset(r, 0, w::kRequestSize);
  const NumericBehaviour nb = numericBehaviour();
  put16(r + w::kOpAt, w::kOperation);
  r[w::kSubKindAt] = q.subKind;
  r[w::kSignedZerosAt] = nb.signedZeros;
  // Geometry snapping goes to bit 0 and text snapping to bit 1, so both on gives 3. The question's
  // own values for these two flags are discarded.
  const std::uint32_t snapping = (c.snapGeometry & 1u) | ((c.snapText & 1u) << 1);
  put32(r + w::kFlagsAt, (q.flags & ~(w::kFlagSnapGeometry | w::kFlagSnapText)) | snapping);
  r[w::kNanAt] = nb.nan;
  r[w::kSizeClassAt] = static_cast<std::uint8_t>(q.sizeClass & 7u);
  r[w::kDensityAt] = static_cast<std::uint8_t>(c.density & 3u);
  for (std::size_t i = 0; i < 3; ++i) putRect(r + w::kRectsAt + 16 * i, q.rects[i]);
  for (int i = 0; i < w::kInputCount; ++i) putF(r + w::kInputsAt + 4 * static_cast<std::size_t>(i), q.inputs[i]);
  put16(r + w::kKindAt, layout::widgetKindWireCode(q.kind));
  putF(r + w::kScaleAt, c.scale);
  putF(r + w::kBorderWidthAt, c.defaultBorderWidth);
  putF(r + w::kRingOffsetAt, c.focusRingOffset);
}

// The hook goes to resolveControlContent as it is, without the owner requirement that
// queryControlGeometry makes.
ControlContentResult queryControlContent(const ControlContentQuestion& q, const PaintContext& c) noexcept {
  std::uint8_t request[control_content_wire::kRequestSize];
  fillControlContentRequest(request, q, c);
  const layout::ControlContentAnswer a = layout::resolveControlContent(request, paintHookFunction(c.controlQueryHook));
  ControlContentResult out{};
  for (std::size_t i = 0; i < 3; ++i) out.rects[i] = {a.groups[i][0], a.groups[i][1], a.groups[i][2], a.groups[i][3]};
  // The pair and the two scalars arrive as raw bits, so they are reinterpreted rather than
  // converted; a numeric cast would turn a bit pattern into a huge number.
  std::memcpy(out.pair, &a.wide, sizeof out.pair);
  out.scalars[0] = std::bit_cast<float>(a.first);
  out.scalars[1] = std::bit_cast<float>(a.second);
  out.flag = a.wrap;
  return out;
}

// Copies the fields that the hook-free overloads need, so those can work without a PaintContext.
ControlGeometrySettings controlGeometrySettings(const PaintContext& c) noexcept {
  ControlGeometrySettings s;
  s.scale = c.scale;
  s.snapGeometry = c.snapGeometry;
  s.snapText = c.snapText;
  s.density = c.density;
  s.defaultBorderWidth = c.defaultBorderWidth;
  s.focusRingWidth = c.focusRingWidth;
  s.focusRingOffset = c.focusRingOffset;
  s.thumbWidth = c.thumbWidth;
  s.thumbHeight = c.thumbHeight;
  return s;
}

namespace {

namespace cw = control_content_wire;

// Short form for questions that need no size class, kind or second rectangle; those stay zero. The
// loop does not check the number of inputs, so a caller must not pass more than the question's
// array holds.
ControlContentResult askContent(const PaintContext& c, std::uint8_t subKind, RenderRect first, std::uint32_t flags = 0,
                                std::initializer_list<float> inputs = {}, RenderRect third = {}) noexcept {
  ControlContentQuestion q{};
  q.subKind = subKind;
  q.flags = flags;
  q.rects[0] = first;
  q.rects[2] = third;
  int i = 0;
  for (const float v : inputs) q.inputs[i++] = v;
  return queryControlContent(q, c);
}

// Radii travel in a rectangle's four floats, clockwise from the top left: {1, 2, 3, 4} becomes x
// 1, y 2, width 3, height 4. rectRadii is the exact reverse, and the hook's answers rely on the
// same order.
RenderRect radiiRect(CornerRadii r) noexcept { return {r.topLeft, r.topRight, r.bottomRight, r.bottomLeft}; }
CornerRadii rectRadii(RenderRect r) noexcept { return {r.x, r.y, r.width, r.height}; }

}  // namespace

RenderRect snapRectToDevicePixels(RenderRect r, const PaintContext& c) noexcept {
  if (hasControlQueryOwner(c)) return askContent(c, cw::kSnapRect, r).rects[0];
  // The settings argument selects the other overload, so this does not call itself.
  return snapRectToDevicePixels(r, controlGeometrySettings(c));
}

RenderPoint snapPointToDevicePixels(RenderPoint p, const PaintContext& c) noexcept {
  if (hasControlQueryOwner(c)) {
    const ControlContentResult a = askContent(c, cw::kSnapPoint, {}, 0, {p.x, p.y});
    return {a.pair[0], a.pair[1]};
  }
  return snapPointToDevicePixels(p, controlGeometrySettings(c));
}

StrokeRectCommand snapStrokeRectToDevicePixels(StrokeRectCommand s, const PaintContext& c) noexcept {
  if (hasControlQueryOwner(c)) {
    // The radii go out and come back in the third rectangle, and the width goes out as the first
    // input and returns as the first scalar. All three are replaced together, so the stroke stays
    // consistent.
    const ControlContentResult a = askContent(c, cw::kSnapStroke, s.rect, 0, {s.strokeWidth}, radiiRect(s.radii));
    s.rect = a.rects[0];
    s.radii = rectRadii(a.rects[2]);
    s.strokeWidth = a.scalars[0];
    return s;
  }
  return snapStrokeRectToDevicePixels(s, controlGeometrySettings(c));
}

RenderRect outsetRectByThemeOutset(RenderRect r, const PaintContext& c) noexcept {
  if (hasControlQueryOwner(c)) return askContent(c, cw::kOutsetRect, r).rects[0];
  return outsetRectByThemeOutset(r, controlGeometrySettings(c));
}

CornerRadii outsetCornerRadii(CornerRadii r, const PaintContext& c) noexcept {
  // The radii occupy the third rectangle here too; the first one is sent empty.
  if (hasControlQueryOwner(c)) return rectRadii(askContent(c, cw::kOutsetRadii, {}, 0, {}, radiiRect(r)).rects[2]);
  return outsetCornerRadii(r, controlGeometrySettings(c));
}

TextBoxRecord textBoxMetrics(RenderRect r, float fontSize, float padding, std::uint8_t alignment, std::uint8_t flag,
                             const PaintContext& context) noexcept {
  TextBoxRecord b{};
  b.textSource = context.textSource;
  b.alignment = static_cast<std::uint8_t>(alignment & 3);
  b.flag = static_cast<std::uint8_t>(flag & 1);
  b.layoutMode = 0;
  if (hasControlQueryOwner(context)) {
    // Alignment takes bits 8 and 9 and the flag bit 10: alignment 2 with the flag set gives 512 +
    // 1024 = 1536. Both were masked above, so neither can spill into a neighbouring bit.
    const std::uint32_t flags = (std::uint32_t{b.alignment} << 8) | (std::uint32_t{b.flag} << 10);
    const ControlContentResult a = askContent(context, cw::kTextBox, r, flags, {fontSize, padding});
    b.maxLineWidth = a.scalars[0];
    b.lineHeight = a.scalars[1];
    return b;
  }
  // Padding is taken off both sides: width 100 with padding 8 leaves 84. The floor of 1 keeps a
  // box narrower than its padding from getting a zero or negative line width. A font size of 16
  // gives a line height of 20.
  b.maxLineWidth = std::max(r.width - 2 * padding, 1.0f);
  b.lineHeight = fontSize * 1.25f;
  return b;
}

RenderPoint textBaselineOrigin(RenderRect r, float inset, float fontSize, const PaintContext& context) noexcept {
  if (hasControlQueryOwner(context)) {
    // The hook expects the inset before the font size, the same order as the local overload.
    const ControlContentResult a = askContent(context, cw::kBaselineOrigin, r, 0, {inset, fontSize});
    return {a.pair[0], a.pair[1]};
  }
  return textBaselineOrigin(r, inset, fontSize);
}

TextLayoutOptions textBoxLayoutOptions(const TextBoxRecord& box, const PaintContext& context) noexcept {
  TextLayoutOptions o{};
  o.measurer = context.textMeasurer;
  o.hook = box.hook;
  o.maxWidth = box.maxLineWidth;
  o.lineHeight = box.lineHeight;
  // Any nonzero layout mode turns wrapping on; textBoxMetrics sets mode 0, so its boxes do not
  // wrap unless the caller changes that.
  o.wrap = box.layoutMode == 0 ? 0 : 1;
  o.align = box.alignment;
  o.overflow = box.flag;
  return o;
}

// The result is the radii grown by the theme's outset, the same values that the focus ring uses.
CornerRadii queryControlContentExtent(CornerRadii radii, const PaintContext& context) noexcept {
  return outsetCornerRadii(radii, context);
}

IndicatorLayout layoutIndicatorAndLabel(const PaintItem& item, float indicatorSize, float gap, float labelWidth,
                                        float padding, bool hasLabel) noexcept {
  // An item without a widget is laid out with a leading indicator.
  const bool trailing = item.widget != nullptr && (item.widget->trailingIndicator & 1) != 0;
  return layoutIndicatorAndLabel(item.frame, hasLabel, trailing, indicatorSize, gap, labelWidth, padding);
}

IndicatorLayout layoutIndicatorAndLabel(const PaintItem& item, float indicatorSize, float gap, float labelWidth,
                                        float padding, bool hasLabel, const PaintContext& context) noexcept {
  // Without a hook the overload above does the work, and the context plays no further part.
  if (!hasControlQueryOwner(context)) return layoutIndicatorAndLabel(item, indicatorSize, gap, labelWidth, padding, hasLabel);
  ControlContentQuestion q{};
  q.subKind = cw::kIndicatorLayout;
  q.flags = (hasLabel ? cw::kFlagLabel : 0u) |
            (item.widget != nullptr && (item.widget->trailingIndicator & 1) != 0 ? cw::kFlagTrailing : 0u);
  q.rects[0] = item.frame;
  q.inputs[0] = indicatorSize, q.inputs[1] = gap, q.inputs[2] = labelWidth, q.inputs[3] = padding;
  q.sizeClass = item.sizeClass;
  q.kind = item.kind;
  const ControlContentResult a = queryControlContent(q, context);
  // The label rectangle is dropped when there is no label, whatever the hook put there.
  return {a.rects[0], hasLabel ? a.rects[1] : RenderRect{}};
}

RenderRect sliderThumbRect(const PaintItem& item, const PaintContext& context) noexcept {
  // The hook's second shape is the thumb. Its presence bit is not examined, so an absent shape
  // comes out as a zero rectangle.
  if (hasControlQueryOwner(context)) return queryControlGeometry(item, context, control_geometry_wire::kSliderThumb).shapes[1];
  const float value = item.widget != nullptr ? item.widget->value : 0.0f;
  return sliderThumbRect(item.frame, value, item.sizeClass, controlGeometrySettings(context));
}

// Returns the corner inset, a single length, which callers can hand to queryControlPartRects as
// cornerInset.
float queryControlShape(RenderRect r, const ScrollObservation& a, const ScrollObservation& b,
                        const PaintContext& context, bool vertical) noexcept {
  namespace gw = control_geometry_wire;
  if (hasControlQueryOwner(context)) {
    ControlGeometryQuestion q{};
    q.subKind = gw::kScrollBarCorner;
    q.flags = vertical ? gw::kFlagVerticalAxis : 0u;
    q.frame = r;
    // Four inputs per observation, a before b, with presence sent as 1 or 0 because the inputs are
    // all floats. The array length is kInputCount, so the copy below fills exactly that many
    // inputs.
    const float in[gw::kInputCount] = {a.offset, a.viewport, a.content, a.present != 0 ? 1.0f : 0.0f,
                                       b.offset, b.viewport, b.content, b.present != 0 ? 1.0f : 0.0f};
    std::memcpy(q.inputs, in, sizeof in);
    const ControlGeometryAnswer answer = queryControlGeometry(q, context);
    // The inset is the first value of the second metric; an absent metric means no inset.
    return answer.metrics[1].present ? answer.metrics[1].values[0] : 0.0f;
  }
  return scrollBarCornerInset(r, a, b, vertical, controlGeometrySettings(context));
}

// Goes straight to the geometry query, so the context must carry the hook.
ControlPartRects queryControlPartRects(RenderRect r, const ScrollObservation& o, const PaintContext& context,
                                       bool vertical, float cornerInset) noexcept {
  namespace gw = control_geometry_wire;
  ControlGeometryQuestion q{};
  q.subKind = gw::kScrollBarParts;
  // The flag here marks the horizontal axis, the opposite sense to the corner question, which
  // flags the vertical one. The observation's numbers are sent even when it is not present; the
  // flag tells the two cases apart.
  q.flags = (vertical ? 0u : gw::kFlagHorizontal) | (o.present != 0 ? gw::kFlagObservation : 0u);
  q.frame = r;
  q.inputs[0] = o.offset, q.inputs[1] = o.viewport, q.inputs[2] = o.content, q.inputs[3] = cornerInset;
  const ControlGeometryAnswer a = queryControlGeometry(q, context);
  // Bit 0 covers the first shape. Without it the result is value-initialised and its last member
  // is false, so callers can tell a missing scroll bar from a zero-sized one.
  if ((a.presence & 1u) == 0) return {};
  return {a.shapes[0], a.shapes[1], true};
}

// Also needs the hook. The radius, the two-bit group position and the attached state take the
// first three inputs, and the answer's first shape is read as four radii in rectRadii order, not
// as a rectangle.
CornerRadii queryControlCornerRadii(const PaintItem& item, float radius, bool attachedMember,
                                    const PaintContext& context) noexcept {
  ControlGeometryQuestion q = controlGeometryQuestion(item, control_geometry_wire::kCornerRadii);
  q.inputs[0] = radius;
  q.inputs[1] = static_cast<float>(item.groupPosition & 3);
  q.inputs[2] = attachedMember ? 1.0f : 0.0f;
  return rectRadii(queryControlGeometry(q, context).shapes[0]);
}

}  // namespace ui::paint
