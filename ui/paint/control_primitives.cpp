/*
 * Builds display list commands for the shared pieces of a control and appends them one at a time.
 * Each emitter fills a RenderCommand and passes it through appendCommand, handing back the first
 * error it meets. Borders and focus rings are computed in control coordinates, snapped to device
 * pixels through control_queries, and then appended. Icons go between a transform and its inverse,
 * so what follows is drawn in the old coordinates again. No state is kept between calls; the order
 * of appends in the caller's list is what pairs a clip push with its pop and a transform with its
 * undo.
 */
#include "ui/paint/control_primitives.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/hash/wyhash.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_queries.h"

namespace ui::paint {

Paint solidPaint(RenderColor c) noexcept {
  Paint p{};
  p.tag = 0;
  p.color = c;
  return p;
}

PlatformError appendCommand(DisplayListBuffer& list, const RenderCommand& c) noexcept {
  return copyDisplayListCommand(list, c);
}

PlatformError appendFillRect(DisplayListBuffer& list, std::uint64_t id, RenderRect r, RenderColor color) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
  c.fillRect = {id, r, solidPaint(color)};
  return appendCommand(list, c);
}

PlatformError appendFillRoundedRect(DisplayListBuffer& list, std::uint64_t id, RenderRect r, CornerRadii radii,
                                    RenderColor color) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRoundedRect);
  c.fillRoundedRect = {id, r, radii, solidPaint(color)};
  return appendCommand(list, c);
}

PlatformError appendLine(DisplayListBuffer& list, std::uint64_t id, RenderPoint a, RenderPoint b, float width,
                         RenderColor color) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawLine);
  c.line = {id, a, b, width, solidPaint(color)};
  return appendCommand(list, c);
}

PlatformError appendPushClip(DisplayListBuffer& list, std::uint64_t id, RenderRect r, CornerRadii radii) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::PushClip);
  c.clip = {id, r, radii};
  return appendCommand(list, c);
}

// Carries no identity or rectangle: it ends a clip purely by its place in the list, so it has to
// follow the matching appendPushClip.
PlatformError appendPopClip(DisplayListBuffer& list) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::PopClip);
  return appendCommand(list, c);
}

PlatformError appendTransform(DisplayListBuffer& list, const RenderTransform& t) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::Transform);
  c.transform = t;
  return appendCommand(list, c);
}

PlatformError drawControlBorder(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                CornerRadii radii) noexcept {
  return drawControlBorder(list, item, resolveAppearanceFamily(item, context), context, radii);
}

namespace {

// Both border entry points end here once they know the width is above 0. The frame is stroked
// whole for positions 0 and 1 and for attached members; positions 2 and 3 otherwise get a push,
// stroke, pop triple.
PlatformError strokeControlBorder(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                  CornerRadii radii, float width, std::uint64_t identity, RenderColor color) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  c.strokeRect = {identity, item.frame, radii, width, solidPaint(color)};
  // Snapping comes before the clip is worked out, because the clip's left edge is taken from the
  // snapped rectangle and stroke width.
  c.strokeRect = snapStrokeRectToDevicePixels(c.strokeRect, context);
  const std::uint8_t position = item.groupPosition & 3;
  if ((position != 2 && position != 3) || isAttachedGroupMember(item, context)) return appendCommand(list, c);
  // A later member's leading edge is the previous member's trailing edge: drawn once, by it.
  const RenderRect& f = item.frame;
  // The multiplication wraps at 64 bits, so a nonzero drawing id such as 2^60 would give 0; the
  // plain id is used then. Drawing id 7 gives 112.
  const std::uint64_t clipId = item.drawingId * 16 == 0 ? item.drawingId : item.drawingId * 16;
  RenderRect clip{};
  // Half a stroke width past the rectangle's left edge is where the leading stroke ends, so that
  // stroke falls outside the clip. The other three sides get a full width of slack. With a frame
  // of {20, 0, 10, 10}, stroke x 20 and width 1, the clip is x 20.5, y -1, width 31 - 20.5 = 10.5
  // and height 12.
  clip.x = c.strokeRect.rect.x + c.strokeRect.strokeWidth / 2;
  clip.y = f.y - width;
  clip.width = std::max(f.x + f.width + width - clip.x, 0.0f);
  clip.height = f.height + 2 * width;
  if (const PlatformError e = appendPushClip(list, clipId, clip, {}); e != PlatformError::Success) return e;
  if (const PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
  return appendPopClip(list);
}

}  // namespace

PlatformError drawControlBorder(DisplayListBuffer& list, const PaintItem& item, const AppearanceFamily& family,
                                const PaintContext& context, CornerRadii radii) noexcept {
  const float width = queryBorderWidth(item, family, context);
  // Written as a negated comparison so that a NaN width is skipped as well; drawing nothing counts
  // as success.
  if (!(width > 0)) return PlatformError::Success;
  return strokeControlBorder(list, item, context, radii, width, commandIdentity(item.drawingId, 2),
                             queryControlBorderColor(item, family, context));
}

// The width still comes from queryBorderWidth; the border colour query is bypassed, and a caller's
// identity of 0 is passed on unchanged.
PlatformError drawControlBorderAs(DisplayListBuffer& list, const PaintItem& item, const AppearanceFamily& family,
                                  const PaintContext& context, CornerRadii radii, std::uint64_t identity,
                                  RenderColor color) noexcept {
  const float width = queryBorderWidth(item, family, context);
  if (!(width > 0)) return PlatformError::Success;
  return strokeControlBorder(list, item, context, radii, width, identity, color);
}

PlatformError drawFocusRing(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                            std::uint64_t partIndex, RenderRect rect, CornerRadii radii) noexcept {
  std::uint64_t id = 0;
  // The extension hook decides the identity even for a drawing id of 0. Without a hook, drawing id
  // 7 and part 5 give 117, a sum that wraps to 0 falls back to the drawing id, and an item without
  // an id keeps 0.
  if (context.controlExtensionHook != nullptr) {
    id = controlPartIdentity(context, item.drawingId, partIndex);
  } else if (item.drawingId != 0) {
    id = partIndex + item.drawingId * 16;
    if (id == 0) id = item.drawingId;
  }
  const OptionalColor& o = item.overrides[kFocusRingOverride];
  // Precedence is the item's appearance hook, then its override, then the theme colour. The
  // override is not consulted here once a hook exists.
  const RenderColor color =
      item.appearanceHook != nullptr
          ? askAppearanceColor(item, context, kAppearanceFocusRing, kAbsentFamily, toRenderColor(context.focusRingColor))
      : o.present != 0 ? RenderColor{o.r, o.g, o.b, o.a}
                       : toRenderColor(context.focusRingColor);
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  // Rectangle and radii are grown first and snapped afterwards, so it is the final outline that
  // lands on device pixels.
  c.strokeRect = {id, outsetRectByThemeOutset(rect, context), outsetCornerRadii(radii, context),
                  context.focusRingWidth, solidPaint(color)};
  c.strokeRect = snapStrokeRectToDevicePixels(c.strokeRect, context);
  return appendCommand(list, c);
}

PlatformError emitControlPrimitive(DisplayListBuffer& list, std::uint64_t ownerIdentity, std::uint64_t partNumber,
                                   RenderRect rect, RenderColor currentColor, const VectorDrawing& drawing,
                                   PaintHook owner) noexcept {
  // The hook takes over before any normalising, so it receives the rectangle exactly as the caller
  // gave it, negative or empty sizes included.
  if (owner != nullptr)
    return emitHookedPrimitive(list, ownerIdentity, partNumber, rect, currentColor, drawing, paintHookFunction(owner));
  // A negative size means the rectangle extends backwards from its origin. {10, 20, 12, -12}
  // becomes {10, 8, 12, 12}.
  if (rect.width < 0) rect.x += rect.width, rect.width = -rect.width;
  if (rect.height < 0) rect.y += rect.height, rect.height = -rect.height;
  if (!(rect.width > 0) || !(rect.height > 0)) return PlatformError::Success;
  const RenderRect& vb = drawing.viewBox;
  // The smaller ratio keeps the whole view box inside the rectangle, and the spare space is split
  // evenly. A 24 x 24 view box in {0, 0, 48, 24} gives min(2, 1) = 1 and tx = (48 - 24) / 2 = 12.
  const float scale = std::min(rect.width / vb.width, rect.height / vb.height);
  // The closing transform divides by scale, so near-zero scales are dropped before anything is
  // appended. The limit is a scale of about 0.001.
  if (!(scale > 0) || !(scale * scale > 0.000001f)) return PlatformError::Success;
  const float tx = rect.x + (rect.width - vb.width * scale) / 2 - vb.x * scale;
  const float ty = rect.y + (rect.height - vb.height * scale) / 2 - vb.y * scale;
  if (const PlatformError e = appendTransform(list, {scale, 0, 0, scale, tx, ty}); e != PlatformError::Success)
    return e;
  for (std::uint64_t i = 0; i < drawing.pathCount; ++i) {
    const VectorPath& p = drawing.paths[i];
    std::uint64_t id = 0;
    if (ownerIdentity != 0) {
      // The step of 2 leaves room for a fill and a stroke per path: owner 3, part 5 gives 53 and
      // 54 for path 0, 55 and 56 for path 1. Identities stay within the owner's block of 16 while
      // partNumber + 2i + 1 is below 16.
      id = ownerIdentity * 16 + partNumber + 2 * i;
      if (id == 0) id = ownerIdentity;
    }
    const RenderPath path{drawing.elements + p.firstElement, p.elementCount};
    if ((p.fillMode & 3) != 0) {
      RenderCommand c{};
      c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillPath);
      c.fillPath = {id, path, solidPaint((p.fillMode & 3) == 1 ? currentColor : p.fillColor)};
      if (const PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
    }
    if (p.strokeWidth > 0 && (p.strokeMode & 3) != 0) {
      RenderCommand c{};
      c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
      // An id of 0 stays 0 instead of becoming 1, so the strokes of an unidentified owner remain
      // unidentified.
      c.strokePath = {id == 0 ? 0 : id + 1, path, p.strokeWidth,
                      solidPaint((p.strokeMode & 3) == 1 ? currentColor : p.strokeColor),
                      static_cast<std::uint8_t>(p.strokeFlag & 1)};
      if (const PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
    }
  }
  // Solving x' = scale * x + tx for x gives these terms: scale 0.5 with ty 8 is undone by scale 2
  // and offset -16. It is appended even if no path painted anything, since the first transform is
  // already in the list.
  return appendTransform(list, {1 / scale, 0, 0, 1 / scale, -tx / scale, -ty / scale});
}

std::uint64_t primitiveIdentity(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  unsigned char bytes[16];
  // Shifting the bytes out makes the hashed input the same on hosts of either byte order.
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(b >> (8 * i));
    bytes[8 + i] = static_cast<unsigned char>(c >> (8 * i));
  }
  const std::uint64_t h = platform::hash::wyhash(std::string_view(reinterpret_cast<const char*>(bytes), 16), a);
  return h <= 1 ? 1 : h;
}

}  // namespace ui::paint
