/*
 * Turns a surface's resolved inputs into a fixed-layout byte request, has the control query hook
 * answer it with a plan, and converts that plan into display list commands. Asking and playing are
 * separate halves, which drawSurfacePlan joins for callers that need no auxiliary answer.
 * Validation runs while an answer is being taken in: first the header, then the measurement rule
 * or the plan as a whole, then its commands one by one. Playing rereads the same bytes without
 * checking them again, so a plan has to come out of querySurfacePlan before it is played or its
 * accessors are used. The plan's bytes belong to the caller, and nothing here is kept between
 * calls.
 */
#include "ui/paint/surface_plans.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "ui/text/text_measure.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/icons.h"
#include "ui/paint/widget_wrappers.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {

namespace w = surface_wire;

namespace {

void putRect(std::uint8_t* at, RenderRect r) noexcept {
  putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
}
void putColor(std::uint8_t* at, RenderColor c) noexcept {
  putF(at, c.r), putF(at + 4, c.g), putF(at + 8, c.b), putF(at + 12, c.a);
}
RenderRect rectAt(const std::uint8_t* at) noexcept { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }
RenderColor colorAt(const std::uint8_t* at) noexcept { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }

// The fields a command type reads, as [from, to) byte ranges after the type and part; the
// colour (all types) and the closing bytes (checked with the identity) are left out.
struct Range {
  std::size_t from, to;
};
// Only the first count entries of ranges mean anything; the rest are zero-initialised. The icon
// needs the most, with three.
struct UsedFields {
  Range ranges[4];
  int count;
};
// Offsets are shared between types: byte 60 is a shadow's vertical offset but a text's font size,
// and byte 80 is a text's layout mode but an icon's transform selector. The ranges therefore
// depend on the type and must follow what playSurfacePlan reads. A shadow, for example, owns 8 to
// 40 (rectangle and radii) and 60 to 72 (offset, blur, spread), so its stroke width at 56 has to
// be zero.
UsedFields usedFields(std::uint32_t type) noexcept {
  switch (type) {
    case w::kRoundedFill: return {{{w::kRectAt, w::kColorAt}}, 1};
    case w::kStrokedRect: return {{{w::kRectAt, w::kColorAt}, {w::kStrokeWidthAt, w::kOffsetYAt}}, 2};
    case w::kShadow: return {{{w::kRectAt, w::kColorAt}, {w::kOffsetYAt, w::kOriginAt}}, 2};
    case w::kText: return {{{w::kFontSizeAt, w::kIconAt}}, 1};
    case w::kLine: return {{{w::kRectAt, w::kRadiiAt}, {w::kStrokeWidthAt, w::kOffsetYAt}}, 2};
    case w::kIcon:
      return {{{w::kRectAt, w::kRadiiAt}, {w::kTransformSelectorAt, w::kAlignAt}, {w::kIconAt, w::kClosingAt}}, 3};
    default: return {{{w::kRectAt, w::kColorAt}}, 1};  // filled rectangle: its radii are ignored
  }
}

// Marks the bytes that the type may set, then requires zero in all the others before the closing
// bytes. A line owns 8 to 24, 40 to 56 and 56 to 60, so a nonzero byte at 24, where radii would
// start, rejects it. A field newly read while playing must also be added to usedFields, or plans
// that set it are refused.
bool unusedFieldsZero(CompiledAnswerView a, std::size_t at, std::uint32_t type) noexcept {
  bool used[w::kClosingAt] = {};
  for (std::size_t i = 0; i < w::kRectAt; ++i) used[i] = true;
  for (std::size_t i = w::kColorAt; i < w::kColorAt + 16; ++i) used[i] = true;
  const UsedFields fields = usedFields(type);
  for (int r = 0; r < fields.count; ++r)
    for (std::size_t i = fields.ranges[r].from; i < fields.ranges[r].to; ++i) used[i] = true;
  for (std::size_t i = 0; i < w::kClosingAt; ++i)
    if (!used[i] && a.u8(at + i) != 0) return false;
  return true;
}

// Returns the text of the first rule the command breaks. The type is checked before the unused
// fields because usedFields treats an unknown type as a filled rectangle. Limiting part to 10 also
// keeps it within the four low bits that identityOf leaves for it.
std::string_view checkCommand(CompiledAnswerView a, std::size_t at) noexcept {
  const std::uint32_t type = a.u32(at + w::kCommandTypeAt), part = a.u32(at + w::kPartAt);
  if (type >= w::kCommandTypeCount || part < 1 || part > 10 || !a.zero(at + w::kClosingAt, at + w::kCommandSize))
    return "invalid surface command identity";
  if (!unusedFieldsZero(a, at, type)) return "invalid unused surface command fields";
  // These limits let playText narrow the three values to bytes without loss.
  if (type == w::kText &&
      (a.u32(at + w::kLayoutModeAt) > 1 || a.u32(at + w::kAlignAt) > 2 || a.u32(at + w::kCommandTextFlagAt) > 1))
    return "invalid surface text layout";
  if (type == w::kIcon) {
    if (a.u32(at + w::kTransformSelectorAt) > 1 || a.u32(at + w::kIconAt) > 2)
      return "invalid surface registry descriptor";
    // With selector 0 the 24 transform bytes are not read, yet usedFields counts them as used for
    // every icon, so their being zero is checked here.
    if (a.u32(at + w::kTransformSelectorAt) == 0 && !a.zero(at + w::kTransformAt, at + w::kClosingAt))
      return "invalid absent surface transform";
  }
  return "";
}

// Everything but the continuation rules (which the caller applies first).
std::string_view checkPlan(CompiledAnswerView a, std::uint8_t type) noexcept {
  // count must already have passed checkHeader: its limit of eight keeps the command loop and the
  // unused tail inside the answer.
  const std::uint32_t flags = a.u32(w::kFlagsAt), count = a.u32(w::kCountAt);
  switch (type) {
    // A clip radius answer has to carry the geometry flag and nothing else, whereas the ink and
    // the caption box below may be absent, with flags of 0.
    case w::kClipRadius:
      if ((flags & w::kGeometry) == 0) return "missing surface radius";
      if (flags != w::kGeometry || count != 0) return "invalid surface radius result";
      break;
    case w::kGroupInk:
      if ((flags != 0 && flags != w::kInk) || count != 0) return "invalid surface ink result";
      break;
    case w::kCaptionLayout:
    case w::kCaption:
      if (flags != 0 && flags != w::kPill) return "invalid surface pill result";
      break;
    default:
      if (flags != 0) return "unexpected surface auxiliary result";
      break;
  }
  // The caption box travels in the geometry field.
  if ((flags & (w::kGeometry | w::kPill)) == 0 && !a.zero(w::kGeometryAt, w::kInkAt))
    return "invalid absent surface geometry";
  if ((flags & w::kInk) == 0 && !a.zero(w::kInkAt, w::kCommandsAt)) return "invalid absent surface ink";
  // With two commands, everything from byte 64 + 2 x 128 = 320 on must be zero. With eight the
  // range starts at 1088, the answer's end, and is empty.
  if (!a.zero(w::kCommandsAt + w::kCommandSize * count, w::kAnswerSize)) return "invalid unused surface commands";
  for (std::uint32_t i = 0; i < count; ++i)
    if (const std::string_view e = checkCommand(a, w::kCommandsAt + w::kCommandSize * i); !e.empty()) return e;
  return "";
}

// Comes before any other check, since those rely on its bounds. 15 is the four auxiliary flags
// together, so a higher flag bit is refused.
std::string_view checkHeader(CompiledAnswerView a) noexcept {
  const bool ok = a.u32(w::kVersionAt) == 1 && a.u32(w::kCountAt) <= w::kMaxCommands && a.u32(w::kFlagsAt) <= 15 &&
                  a.u32(w::kReservedAt) == 0;
  return ok ? "" : "invalid compiled surface copied";
}

bool asksMeasurement(const SurfacePlan& plan) noexcept { return (plan.flags() & w::kMeasure) != 0; }

// Asks once; continued tells whether this is the continuation request.
void ask(ExtensionHook hook, const std::uint8_t* request, SurfacePlan& plan, std::uint8_t type,
         bool continued) noexcept {
  callCompiledHook(hook, request, w::kRequestSize, plan.bytes, exactAnswer("invalid compiled surface copied"),
                   [&](CompiledAnswerView a) -> std::string_view {
                     if (const std::string_view e = checkHeader(a); !e.empty()) return e;
                     if ((a.u32(w::kFlagsAt) & w::kMeasure) != 0) {
                       // A measurement request must stand alone: just its own flag, no commands,
                       // zero from byte 16 on, and only from the two caption types. Refusing it
                       // when continued is set limits a plan to two calls of the hook.
                       const bool ok = !continued && a.u32(w::kFlagsAt) == w::kMeasure && a.u32(w::kCountAt) == 0 &&
                                       (type == w::kCaptionLayout || type == w::kCaption) &&
                                       a.zero(16, w::kAnswerSize);
                       return ok ? "" : "invalid surface measurement continuation";
                     }
                     return checkPlan(a, type);
                   });
}

// Gives each part of a drawing its own id by placing the part in the low four bits: drawing 5,
// part 3 becomes 5 x 16 + 3 = 83. A drawing id of 0 stays 0 for all its parts.
std::uint64_t identityOf(std::uint64_t drawingId, std::uint32_t part) noexcept {
  if (drawingId == 0) return 0;
  const std::uint64_t id = drawingId * 16 + part;
  return id == 0 ? drawingId : id;
}

const VectorDrawing* planIcon(std::uint32_t index) noexcept {
  switch (index) {
    case w::kInfoIcon: return lookupIcon("info");
    case w::kAlertIcon: return lookupIcon("alert");
    default: return lookupIcon("chevron-down");
  }
}

// The plan supplies only size, placement, layout and colour. The string comes from the item, and
// the face, measurer and text source come from the paint context.
PlatformError playText(DisplayListBuffer& list, const std::uint8_t* at, std::uint64_t id, const PaintItem& item,
                       const PaintContext& c) noexcept {
  const std::string_view text = textOf(item);
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  TextSource& s = cmd.text.source;
  s.id = id;
  s.face = c.textStyles[0];
  s.text = text.data();
  s.textLength = text.size();
  s.measurer = c.textMeasurer;
  TextBoxRecord box{};
  box.textSource = c.textSource;
  box.maxLineWidth = getF(at + w::kMaxLineWidthAt);
  box.lineHeight = getF(at + w::kLineHeightAt);
  box.layoutMode = static_cast<std::uint8_t>(get32(at + w::kLayoutModeAt));
  box.alignment = static_cast<std::uint8_t>(get32(at + w::kAlignAt));
  box.flag = static_cast<std::uint8_t>(get32(at + w::kCommandTextFlagAt));
  // The box record exists only to derive the layout options. hasLayout is set alongside, so the
  // source is marked as carrying them.
  s.layout = textBoxLayoutOptions(box, c);
  s.hasLayout = 1;
  s.size = getF(at + w::kFontSizeAt);
  s.originX = getF(at + w::kOriginAt);
  s.originY = getF(at + w::kOriginAt + 4);
  cmd.text.color = colorAt(at + w::kColorAt);
  return appendCommand(list, cmd);
}

PlatformError playIcon(DisplayListBuffer& list, const std::uint8_t* at, std::uint32_t part,
                       const PaintItem& item) noexcept {
  const VectorDrawing* drawing = planIcon(get32(at + w::kIconAt));
  // An icon that the lookup does not find is skipped as a success, so the rest of the plan is
  // still drawn.
  if (drawing == nullptr) return PlatformError::Success;
  const RenderRect rect = rectAt(at + w::kRectAt);
  const RenderColor color = colorAt(at + w::kColorAt);
  // The icon's commands are named as the recipes name their icons' (iconOwnerIdentity): drawing
  // id x 16 + part + 2i would meet the plan's other parts (an icon of part 3 and text of part 4).
  const std::uint64_t owner = iconOwnerIdentity(item.drawingId, part);
  if (get32(at + w::kTransformSelectorAt) == 0) return emitControlPrimitive(list, owner, part, rect, color, *drawing);
  const std::uint8_t* t = at + w::kTransformAt;
  const RenderTransform forward{getF(t), getF(t + 4), getF(t + 8), getF(t + 12), getF(t + 16), getF(t + 20)};
  // A transform without an inverse could not be undone after the icon: the icon is left out.
  const std::optional<RenderTransform> inverse = invertAffineTransform(forward);
  if (!inverse) return PlatformError::Success;
  // The forward transform applies to what follows it in the list, so the icon goes between it and
  // its inverse; otherwise later commands would be drawn transformed too.
  if (PlatformError e = appendTransform(list, forward); e != PlatformError::Success) return e;
  if (PlatformError e = emitControlPrimitive(list, owner, part, rect, color, *drawing);
      e != PlatformError::Success)
    return e;
  return appendTransform(list, *inverse);
}

}  // namespace

std::uint32_t SurfacePlan::flags() const noexcept { return get32(bytes + w::kFlagsAt); }
std::uint32_t SurfacePlan::count() const noexcept { return get32(bytes + w::kCountAt); }
RenderRect SurfacePlan::geometry() const noexcept { return rectAt(bytes + w::kGeometryAt); }
// i must be 0 or 1 and is not checked. Ink 1 is at 32 + 16 = 48; an index of 2 would read the
// first command's bytes at 64.
RenderColor SurfacePlan::ink(int i) const noexcept { return colorAt(bytes + w::kInkAt + 16 * std::size_t(i)); }

void fillSurfaceRequest(std::uint8_t* r, std::uint8_t type, const PaintItem& item, const PaintContext& c,
                        const SurfaceInputs& inputs) noexcept {
  // Clearing first keeps the bytes that nothing below writes at zero, such as 14, 15 and the tail
  // from 304.
  std::memset(r, 0, w::kRequestSize);
  put16(r + w::kOpAt, w::kOp);
  r[w::kTypeAt] = type;
  const NumericBehaviour nb = numericBehaviour();
  r[w::kNumericAt] = static_cast<std::uint8_t>((nb.signedZeros & 1u) | (nb.nan & 1u) << 1);
  const WidgetNode* n = item.widget;
  const std::string_view text = textOf(item);
  // The caller's bits are kept except the continuation bit, which only querySurfacePlan may set,
  // after measuring. The tests below only add bits, so a caller can switch a state on but the item
  // cannot switch it off. A hovered, pressed item with text adds 1 + 2 + 32 = 35.
  std::uint32_t state = inputs.state & ~w::kContinuation;
  if (item.hovered) state |= w::kHovered;
  if (item.pressed) state |= w::kPressed;
  if (item.focused) state |= w::kFocused;
  if (item.disabled) state |= w::kDisabled;
  // A widget value of 0.5 or more counts as open even if the item is not selected; an item without
  // a widget relies on selected or the caller's bits.
  if (item.selected || (n != nullptr && n->value >= 0.5f)) state |= w::kOpen;
  if (!text.empty()) state |= w::kHasText;
  if ((c.snapGeometry & 1u) != 0) state |= w::kSnapGeometry;
  if ((c.snapText & 1u) != 0) state |= w::kSnapText;
  if (n != nullptr && (n->secondStyle & 1u) != 0) state |= w::kSecondStyle;
  if ((c.flatPanels & 1u) != 0) state |= w::kFlatPanel;
  put32(r + w::kStateAt, state);
  r[w::kKindAt] = item.kind;
  r[w::kSizeClassAt] = item.sizeClass;
  r[w::kToneAt] = item.tone;
  r[w::kDensityAt] = static_cast<std::uint8_t>(c.density & 3u);
  r[w::kAlignmentAt] = n != nullptr ? static_cast<std::uint8_t>(n->textAlignment & 3u) : 0;
  r[w::kTextFlagAt] = itemTextFlag(item);
  put64(r + w::kDrawingIdAt, item.drawingId);
  putRect(r + w::kFrameAt, item.frame);
  for (int i = 0; i < w::kColorCount; ++i) putColor(r + w::kColorsAt + 16 * std::size_t(i), inputs.colors[i]);
  for (int i = 0; i < w::kScalarCount; ++i) putF(r + w::kScalarsAt + 4 * std::size_t(i), inputs.scalars[i]);
  // Must follow the loop, which copies all 24 slots: the scale is taken from the context whatever
  // the inputs hold, and the text width starts at 0 because nothing has been measured yet.
  putF(r + w::kScalarsAt + 4 * std::size_t(w::kScale), c.scale);
  putF(r + w::kScalarsAt + 4 * std::size_t(w::kTextWidth), 0);
  put64(r + w::kTextStylesAt, c.textStyles[0]);
  put64(r + w::kTextStylesAt + 8, c.textStyles[1]);
  put64(r + w::kTextSourceAt, c.textSource);
  // The request holds the text's address, not its characters, so the item's text must stay alive
  // and unchanged until the hook has returned, including the second call.
  put64(r + w::kTextAt, reinterpret_cast<std::uintptr_t>(text.data()));
  put64(r + w::kTextLengthAt, text.size());
}

// Fills plan with a checked answer. When the first answer asks for a measurement, the second
// overwrites it in the same bytes, so the caller never sees the intermediate one.
void querySurfacePlan(SurfacePlan& plan, std::uint8_t type, const PaintItem& item, const PaintContext& c,
                      const SurfaceInputs& inputs) noexcept {
  const ExtensionHook hook = paintHookFunction(c.controlQueryHook);
  requireCompiled(hook != nullptr, "missing surface recipe owner");
  std::uint8_t request[w::kRequestSize];
  fillSurfaceRequest(request, type, item, c, inputs);
  ask(hook, request, plan, type, false);
  if (!asksMeasurement(plan)) return;
  const std::string_view text = textOf(item);
  const bool second = item.widget != nullptr && (item.widget->secondStyle & 1u) != 0;
  // Measures with the size the hook was given in the font size slot, and with the second text
  // style if the widget selects it, matching the style bit in the request.
  const float width = frame::measureTextWidth(c.textMeasurer, nullptr, c.textStyles[second ? 1 : 0], text.data(),
                                              text.size(), inputs.scalars[w::kFontSize]);
  // The same request is sent again with two changes: the width in slot 20, at byte 168 + 80 = 248,
  // and the continuation bit. All other bytes stay as the hook first saw them.
  putF(request + w::kScalarsAt + 4 * std::size_t(w::kTextWidth), width);
  put32(request + w::kStateAt, get32(request + w::kStateAt) | w::kContinuation);
  ask(hook, request, plan, type, true);
}

// Stops at the first command that fails and returns its error. Plan order is drawing order, so a
// later command paints over an earlier one where they overlap.
PlatformError playSurfacePlan(DisplayListBuffer& list, const SurfacePlan& plan, const PaintItem& item,
                              const PaintContext& c) noexcept {
  for (std::uint32_t i = 0; i < plan.count(); ++i) {
    const std::uint8_t* at = plan.bytes + w::kCommandsAt + w::kCommandSize * i;
    const std::uint32_t part = get32(at + w::kPartAt);
    const std::uint64_t id = identityOf(item.drawingId, part);
    // Rectangle, radii and colour sit at the same offsets in every command and are read up front.
    // Types that do not use one of the first two simply ignore it.
    const RenderRect rect = rectAt(at + w::kRectAt);
    const CornerRadii radii{getF(at + w::kRadiiAt), getF(at + w::kRadiiAt + 4), getF(at + w::kRadiiAt + 8),
                            getF(at + w::kRadiiAt + 12)};
    const RenderColor color = colorAt(at + w::kColorAt);
    PlatformError e = PlatformError::Success;
    switch (get32(at + w::kCommandTypeAt)) {
      case w::kRoundedFill: e = appendFillRoundedRect(list, id, rect, radii, color); break;
      case w::kStrokedRect: {
        RenderCommand cmd{};
        cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
        cmd.strokeRect = {id, rect, radii, getF(at + w::kStrokeWidthAt), solidPaint(color)};
        e = appendCommand(list, cmd);
        break;
      }
      case w::kShadow: {
        RenderCommand cmd{};
        cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
        // The literal 0 is the horizontal offset: a plan can move a shadow only vertically.
        cmd.shadow = {id, rect, radii, 0, getF(at + w::kOffsetYAt), getF(at + w::kBlurAt), getF(at + w::kSpreadAt),
                      color};
        e = appendCommand(list, cmd);
        break;
      }
      case w::kText: e = playText(list, at, id, item, c); break;
      case w::kLine:
        // A line uses the rectangle's four numbers as two end points, not as a position and a
        // size: 4, 10, 96, 10 runs from (4, 10) to (96, 10).
        e = appendLine(list, id, {rect.x, rect.y}, {rect.width, rect.height}, getF(at + w::kStrokeWidthAt), color);
        break;
      // Takes the part rather than id, because an icon's commands are named by a scheme of their
      // own.
      case w::kIcon: e = playIcon(list, at, part, item); break;
      // After validation only the filled rectangle can arrive here, since checkCommand refuses
      // types beyond the known ones.
      default: e = appendFillRect(list, id, rect, color); break;
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

// The plan starts uninitialised and is filled by the query. Its auxiliary fields are dropped on
// return, so a caller that needs the radius, ink or caption box has to call querySurfacePlan
// itself.
PlatformError drawSurfacePlan(std::uint8_t type, DisplayListBuffer& list, const PaintItem& item,
                              const PaintContext& context, const SurfaceInputs& inputs) noexcept {
  SurfacePlan plan;
  querySurfacePlan(plan, type, item, context, inputs);
  return playSurfacePlan(list, plan, item, context);
}

}  // namespace ui::paint
