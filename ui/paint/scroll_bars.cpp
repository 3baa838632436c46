/*
 * Turns scroll observations into rounded rectangles appended to a display list. Geometry comes
 * first: scrollBarRects, or the context's query owner when it has one, gives the track and thumb,
 * and an absent answer ends the draw with Success and nothing appended. appendBar then picks the
 * colours and radius and writes the track before the thumb. drawScrollBars does this for the
 * vertical bar, then the horizontal one, and stops at the first error. No state is kept here
 * between calls.
 */
#include "ui/paint/scroll_bars.h"

#include <algorithm>
#include <cmath>

#include "ui/paint/control_queries.h"

namespace ui::paint {

namespace {

// Rounds position and size separately to whole device pixels: at scale 2 a width of 3.75 becomes
// round(7.5) / 2 = 4. Without the snap bit, or with a scale that is not finite and positive, the
// rectangle comes back unchanged, which also keeps the division away from zero.
RenderRect roundToPixels(RenderRect r, const ControlGeometrySettings& s) noexcept {
  if ((s.snapGeometry & 1) == 0 || !std::isfinite(s.scale) || !(s.scale > 0)) return r;
  auto px = [k = s.scale](float v) { return std::round(v * k) / k; };
  return {px(r.x), px(r.y), px(r.width), px(r.height)};
}

PlatformError appendRounded(DisplayListBuffer& list, std::uint64_t id, RenderRect r, float radius,
                            RenderColor color) noexcept {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRoundedRect);
  c.fillRoundedRect.elementId = id;
  c.fillRoundedRect.rect = r;
  c.fillRoundedRect.radii = {radius, radius, radius, radius};
  c.fillRoundedRect.paint.tag = 0;
  c.fillRoundedRect.paint.color = color;
  return copyDisplayListCommand(list, c);
}

// The track and thumb, rounded with the track's half cross size.
PlatformError appendBar(DisplayListBuffer& list, RenderRect t, RenderRect h, bool vertical, const ScrollBarColors& colors,
                        std::uint64_t drawingId, std::uint64_t basePart) noexcept {
  const AppearanceFamily& f = colors.family;
  const OptionalScalar& corner = f.scalars[kCornerRadius];
  // A family radius has no upper limit here: 4 stays 4 even on a track 3.75 wide. Without one,
  // that track gives 3.75 / 2 = 1.875, and the thumb shares it.
  const float radius = corner.present != 0 ? std::max(corner.value, 0.0f) : (vertical ? t.width : t.height) / 2;
  const auto colorOf = [](const OptionalColor& c) { return RenderColor{c.r, c.g, c.b, c.a}; };
  const OptionalColor& rest = f.colors[kRestFill];
  const OptionalColor& content = f.colors[kContent];
  const OptionalColor& selected = f.colors[kSelectedFill];
  // The 0 to 0.22 alpha limits apply to the border fallback alone; a family fill keeps its own
  // alpha.
  const RenderColor trackColor =
      rest.present != 0 ? colorOf(rest)
                        : RenderColor{colors.border.r, colors.border.g, colors.border.b,
                                      std::max(std::min(colors.border.a, 0.22f), 0.0f)};
  const RenderColor thumbColor =
      content.present != 0    ? colorOf(content)
      : selected.present != 0 ? colorOf(selected)
                              : RenderColor{colors.mutedForeground.r, colors.mutedForeground.g,
                                            colors.mutedForeground.b, 0.55f};
  // Multiplying by 16 leaves room for part numbers: drawing 7 with basePart 2 gives 114 for the
  // track and 115 for the thumb. Drawing 0 gives both rectangles identity 0, so the thumb adds
  // nothing there.
  const std::uint64_t id = drawingId == 0 ? 0 : drawingId * 16 + basePart;
  if (PlatformError e = appendRounded(list, id, t, radius, trackColor); e != PlatformError::Success) return e;
  return appendRounded(list, drawingId == 0 ? 0 : id + 1, h, radius, thumbColor);
}

// Filled by position, so the order here must match the fields of ScrollBarColors.
ScrollBarColors colorsOf(const PaintContext& c) noexcept {
  return {{c.borderColor.r, c.borderColor.g, c.borderColor.b, c.borderColor.a},
          {c.mutedForegroundColor.r, c.mutedForegroundColor.g, c.mutedForegroundColor.b, c.mutedForegroundColor.a},
          c.scrollBarFamily};
}

}  // namespace

ControlPartRects scrollBarRects(RenderRect frame, const ScrollObservation& o, const ControlGeometrySettings& s,
                                bool vertical, float cornerInset) noexcept {
  // These tables are indexed by the low two bits of density. The last entry's zero thickness means
  // no bar at that density.
  static constexpr float kMargin[4] = {2.625f, 3.0f, 3.375f, 0.0f};
  static constexpr float kThickness[4] = {5.25f, 6.0f, 6.75f, 0.0f};
  static constexpr float kMinThumb[4] = {15.75f, 18.0f, 20.25f, 0.0f};
  // Conditions written as !(x > 0) turn away NaN as well as zero and negative sizes.
  if (o.present == 0 || !(frame.width > 0) || !(frame.height > 0)) return {};
  const float v = std::max(o.viewport, 0.0f), c = std::max(o.content, 0.0f);
  const float range = std::max(c - v, 0.0f);
  if (!(v > 0) || !(c > v) || !(range > 0)) return {};
  const unsigned d = s.density & 3u;
  const float m = kMargin[d];
  const float along = vertical ? frame.height : frame.width, across = vertical ? frame.width : frame.height;
  // The margin is taken off both ends, the corner inset only off the far end, since the track
  // still starts one margin in.
  const float length = along - 2 * m - std::max(cornerInset, 0.0f);
  if (!(length > 0)) return {};
  // 1.25% of the cross size, held between the margin and the table's thickness: at density 1, a
  // cross size of 300 gives 3.75, 200 gives 2.5 raised to 3, and 480 or more gives 6.
  const float thickness = std::min(std::max(0.0125f * across, m), kThickness[d]);
  if (!(thickness > 0)) return {};
  const RenderRect track = vertical ? RenderRect{frame.x + frame.width - m - thickness, frame.y + m, thickness, length}
                                    : RenderRect{frame.x + m, frame.y + frame.height - m - thickness, length, thickness};
  const float ratio = std::clamp(v / c, 0.0f, 1.0f);
  const float progress = std::clamp(std::max(o.offset, 0.0f) / range, 0.0f, 1.0f);
  // The minimum is itself limited to the track, so a track shorter than it is filled by the thumb,
  // which then has no travel. The thumb moves over the track less its own length: 194 - 48.5 =
  // 145.5 at progress 1/6 puts it 24.25 in.
  const float thumbLength = std::min(length, std::max(std::min(length, kMinThumb[d]), ratio * length));
  const float position = progress * std::max(length - thumbLength, 0.0f);
  const RenderRect thumb = vertical ? RenderRect{track.x, track.y + position, thickness, thumbLength}
                                    : RenderRect{track.x + position, track.y, thumbLength, thickness};
  return {roundToPixels(track, s), roundToPixels(thumb, s), true};
}

PlatformError drawScrollBar(DisplayListBuffer& list, RenderRect frame, const ScrollObservation& o,
                            const ControlGeometrySettings& s, const ScrollBarColors& colors, std::uint64_t drawingId,
                            bool vertical, std::uint64_t basePart, float cornerInset) noexcept {
  const ControlPartRects bar = scrollBarRects(frame, o, s, vertical, cornerInset);
  if (!bar.present) return PlatformError::Success;
  return appendBar(list, bar.track, bar.thumb, vertical, colors, drawingId, basePart);
}

PlatformError drawScrollBar(DisplayListBuffer& list, RenderRect frame, const ScrollObservation& o,
                            const PaintContext& context, std::uint64_t drawingId, bool vertical, std::uint64_t basePart,
                            float cornerInset) noexcept {
  if (!hasControlQueryOwner(context))
    return drawScrollBar(list, frame, o, controlGeometrySettings(context), colorsOf(context), drawingId, vertical,
                         basePart, cornerInset);
  // The owner's rectangles are drawn as answered, without the pixel rounding of scrollBarRects;
  // the colours still come from the context.
  const ControlPartRects parts = queryControlPartRects(frame, o, context, vertical, cornerInset);
  if (!parts.present) return PlatformError::Success;
  return appendBar(list, parts.track, parts.thumb, vertical, colorsOf(context), drawingId, basePart);
}

// Base parts 2 and 4 leave 3 and 5 for the thumbs. If the horizontal bar fails, the vertical bar's
// commands are not taken back here.
PlatformError drawScrollBars(DisplayListBuffer& list, RenderRect frame, const ScrollObservation& vertical,
                             const ScrollObservation& horizontal, const PaintContext& context,
                             std::uint64_t drawingId) noexcept {
  if (PlatformError e = drawScrollBar(list, frame, vertical, context, drawingId, true, 2,
                                      queryControlShape(frame, vertical, horizontal, context, true));
      e != PlatformError::Success)
    return e;
  return drawScrollBar(list, frame, horizontal, context, drawingId, false, 4,
                       queryControlShape(frame, vertical, horizontal, context, false));
}

PlatformError drawScrollBars(DisplayListBuffer& list, RenderRect frame, const ScrollObservation& vertical,
                             const ScrollObservation& horizontal, const ControlGeometrySettings& s,
                             const ScrollBarColors& colors, std::uint64_t drawingId) noexcept {
  if (PlatformError e = drawScrollBar(list, frame, vertical, s, colors, drawingId, true, 2,
                                      scrollBarCornerInset(frame, vertical, horizontal, true, s));
      e != PlatformError::Success)
    return e;
  return drawScrollBar(list, frame, horizontal, s, colors, drawingId, false, 4,
                       scrollBarCornerInset(frame, vertical, horizontal, false, s));
}

}  // namespace ui::paint
