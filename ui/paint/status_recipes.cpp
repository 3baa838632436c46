#include "ui/paint/status_recipes.h"

#include <algorithm>

#include "ui/paint/control_frame.h"
#include "ui/paint/control_queries.h"

namespace ui::paint {

namespace {

RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

RenderColor withAlphaTimes(RenderColor c, float k) noexcept {
  c.a = std::clamp(c.a * k, 0.0f, 1.0f);
  return c;
}

bool has(const AppearanceFamily& f, int slot) noexcept { return f.colors[slot].present != 0; }

RenderColor slotOr(const AppearanceFamily& f, std::initializer_list<int> slots, RenderColor fallback) noexcept {
  for (const int s : slots)
    if (has(f, s)) return optionalColorOf(f.colors[s]);
  return fallback;
}

std::uint8_t toneOf(const PaintItem& item) noexcept { return item.tone & 7; }

// The fill as the enabled badge would have it.
RenderColor enabledBadgeFill(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  const std::uint8_t tone = toneOf(item);
  const bool hovered = isHoverShown(item);
  RenderColor fallback{};
  switch (tone) {
    case 0:
    case 1:
      fallback = toRenderColor(c.primaryColor);
      break;
    case 2:
      fallback = toRenderColor(c.controlHoverColor);
      break;
    case 3:
    case 4:
      fallback = item.pressed || hovered ? toRenderColor(c.controlHoverColor) : RenderColor{0, 0, 0, 0};
      break;
    default:
      fallback = {c.tintColor.r, c.tintColor.g, c.tintColor.b, std::clamp(c.badgeTintAlpha, 0.0f, 1.0f)};
      break;
  }
  RenderColor color{};
  if (item.pressed && has(f, kPressedFill))
    color = optionalColorOf(f.colors[kPressedFill]);
  else if (item.pressed || item.selected)
    color = slotOr(f, {kSelectedFill, kHoveredFill, kRestFill}, fallback);
  else if (hovered)
    color = slotOr(f, {kHoveredFill, kRestFill}, fallback);
  else
    color = slotOr(f, {kRestFill}, fallback);
  const OptionalColor& o = item.overrides[tone == 3 || tone == 4 ? kFillOverride : kAccentOverride];
  return o.present != 0 ? optionalColorOf(o) : color;
}

RenderColor enabledBadgeContent(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  PaintItem enabled = item;
  enabled.disabled = false;
  switch (toneOf(item)) {
    case 0:
    case 1:
      return queryAccentContentColor(enabled, c, familyColorOr(f, kContent, c.primaryContentColor));
    case 5:
      return queryAccentContentColor(enabled, c, familyColorOr(f, kContent, c.tintColor));
    default:
      return queryAppearanceColor(enabled, c, familyColorOr(f, kContent, c.foregroundColor));
  }
}

float badgeBorderWidth(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  float w = toneOf(item) == 3 ? c.surfaceBorderWidth : 0;
  if (item.borderWidth.present != 0)
    w = item.borderWidth.value;
  else if (f.scalars[kBorderWidth].present != 0)
    w = f.scalars[kBorderWidth].value;
  return std::max(w, 0.0f);
}

float pillRadius(const PaintItem& item, const AppearanceFamily& f) noexcept {
  if (item.cornerRadius.present != 0) return std::max(item.cornerRadius.value, 0.0f);
  if (f.scalars[kCornerRadius].present != 0) return std::max(f.scalars[kCornerRadius].value, 0.0f);
  return item.frame.height * 0.5f;
}

PlatformError strokeFrame(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c, std::uint64_t part,
                          CornerRadii radii, float width, RenderColor color) noexcept {
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  cmd.strokeRect = {commandIdentity(item.drawingId, part), item.frame, radii, width, solidPaint(color)};
  cmd.strokeRect = snapStrokeRectToDevicePixels(cmd.strokeRect, c);
  return appendCommand(list, cmd);
}

}  // namespace

RenderColor badgeFillColor(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  if (!item.disabled) return enabledBadgeFill(item, c, f);
  if (has(f, kDisabledFill)) return optionalColorOf(f.colors[kDisabledFill]);
  return withAlphaTimes(enabledBadgeFill(item, c, f), c.disabledOpacity);
}

RenderColor badgeBorderColor(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  RenderColor color{};
  const OptionalColor& border = item.overrides[kBorderOverride];
  const OptionalColor& accent = item.overrides[kAccentOverride];
  if (border.present != 0) {
    color = optionalColorOf(border);
  } else {
    switch (toneOf(item)) {
      case 0:
      case 1:
        color = accent.present != 0 ? optionalColorOf(accent) : familyColorOr(f, kBorder, c.primaryColor);
        break;
      case 2:
        color = accent.present != 0 ? optionalColorOf(accent) : familyColorOr(f, kBorder, c.borderColor);
        break;
      case 5:
        color = accent.present != 0 ? optionalColorOf(accent) : familyColorOr(f, kBorder, c.tintColor);
        break;
      default:
        color = familyColorOr(f, kBorder, c.borderColor);
        break;
    }
  }
  return item.disabled ? withAlphaTimes(color, c.disabledOpacity) : color;
}

RenderColor badgeContentColor(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  if (!item.disabled) return enabledBadgeContent(item, c, f);
  if (has(f, kDisabledContent)) return optionalColorOf(f.colors[kDisabledContent]);
  return withAlphaTimes(enabledBadgeContent(item, c, f), c.disabledOpacity);
}

PlatformError drawStatusBar(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const RenderRect f = normalised(item.frame);
  if (!(f.width > 0) || !(f.height > 0)) return PlatformError::Success;
  const RenderColor background = queryFillOverrideColor(item, toRenderColor(c.controlColor));
  if (PlatformError e =
          appendFillRect(list, commandIdentity(item.drawingId, 1), snapRectToDevicePixels(f, c), background);
      e != PlatformError::Success)
    return e;
  float rule = c.surfaceBorderWidth;
  if (item.borderWidth.present != 0) rule = std::max(c.surfaceBorderWidth, item.borderWidth.value);
  RenderRect top{f.x, f.y, f.width, rule};
  if (PlatformError e = appendFillRect(list, commandIdentity(item.drawingId, 2), snapRectToDevicePixels(top, c),
                                       queryBorderOverrideColor(item, toRenderColor(c.borderColor)));
      e != PlatformError::Success)
    return e;
  const std::string_view text = itemLabel(item);
  if (text.empty()) return PlatformError::Success;
  const float size = bodyFontSize(item, c);
  WidgetInsets pad{7, 14, 7, 14};
  if (item.widget != nullptr) {
    const WidgetInsets& p = item.widget->padding;
    if (p.top != 0 || p.right != 0 || p.bottom != 0 || p.left != 0) pad = p;
  }
  const float width = std::max(f.width - pad.left - pad.right, 0.0f);
  const float height = std::max(f.height - pad.top - pad.bottom, 0.0f);
  if (!(width > 0) || !(height > 0)) return PlatformError::Success;
  const RenderPoint origin = snapPointToDevicePixels(
      RenderPoint{f.x + std::min(pad.left, f.width), f.y + std::max((f.height - 1.25f * size) * 0.5f, 0.0f) + size}, c);
  TextBoxRecord box =
      textBoxMetrics(f, size, 0, static_cast<std::uint8_t>(item.widget != nullptr ? item.widget->textAlignment & 3 : 0),
                     itemTextFlag(item), c);
  box.maxLineWidth = width;
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  TextSource& s = cmd.text.source;
  s.id = commandIdentity(item.drawingId, 3);
  s.face = c.textStyles[0];
  s.text = text.data();
  s.textLength = text.size();
  s.measurer = c.textMeasurer;
  s.layout = textBoxLayoutOptions(box, c);
  s.hasLayout = 1;
  s.size = size;
  s.originX = origin.x;
  s.originY = origin.y;
  cmd.text.color = queryAppearanceColor(item, c, toRenderColor(c.foregroundColor));
  return appendCommand(list, cmd);
}

PlatformError drawBadge(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = leafKindFamily(item, c);
  const RenderRect& f = item.frame;
  const CornerRadii radii = uniformRadii(pillRadius(item, family));
  const float size = badgeFontSize(item, c);
  const float inset = sizedInset(c.labelGap, item, c);
  if (PlatformError e =
          appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), f, radii, badgeFillColor(item, c, family));
      e != PlatformError::Success)
    return e;
  const float width = badgeBorderWidth(item, c, family);
  if (width > 0)
    if (PlatformError e = strokeFrame(list, item, c, 2, radii, width, badgeBorderColor(item, c, family));
        e != PlatformError::Success)
      return e;
  const RenderColor content = badgeContentColor(item, c, family);
  const std::string_view text = itemLabel(item);
  const std::string_view icon = itemIconName(item);
  TextLine line{};
  line.identity = commandIdentity(item.drawingId, 3);
  line.text = text;
  line.fontSize = size;
  line.alignment = 1;
  line.color = content;
  if (!icon.empty()) {
    const float s = iconSizeFor(controlFontSizeFor(item, c), c);
    const float top = f.y + (f.height - s) * 0.5f;
    const float left = text.empty() ? f.x + (f.width - s) * 0.5f : f.x + inset;
    if (PlatformError e = drawItemIcon(list, item, 4, RenderRect{left, top, s, s}, content, iconOrPlaceholder(icon));
        e != PlatformError::Success)
      return e;
    if (text.empty()) return PlatformError::Success;
    const float gap = sizedInset(c.labelGap, item, c);
    // The text box starts after the icon; its width keeps the inset on both sides.
    line.rect = {f.x + s + gap, f.y, std::max(f.width - (s + gap), 1.0f), f.height};
    line.inset = inset;
    return appendTextLine(list, item, c, line);
  }
  if (text.empty()) return PlatformError::Success;
  line.rect = f;
  line.inset = inset;
  return appendTextLine(list, item, c, line);
}

PlatformError drawAvatar(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = leafKindFamily(item, c);
  const CornerRadii radii = uniformRadii(pillRadius(item, family));
  const RenderColor fill = queryFillOverrideColor(item, familyColorOr(family, kRestFill, c.controlHoverColor));
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii, fill);
      e != PlatformError::Success)
    return e;
  const std::string_view initials = itemLabel(item);
  const WidgetNode* w = item.widget;
  if (w != nullptr && w->imageHandle != 0) {
    // The picture alone fills the shape, presented as the image widget presents it.
    if (PlatformError e = appendPushClip(list, commandIdentity(item.drawingId, 2), item.frame, radii);
        e != PlatformError::Success)
      return e;
    RenderCommand image{};
    image.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawImage);
    DrawImageCommand& d = image.image;
    d.elementId = commandIdentity(item.drawingId, 3);
    d.imageId = w->imageHandle;
    d.source = {w->imageSource.x, w->imageSource.y, w->imageSource.width, w->imageSource.height};
    d.hasSource = w->imageSource.width > 0 && w->imageSource.height > 0 ? 1 : 0;
    d.fit = static_cast<std::uint8_t>(w->fitMode & 3u);
    d.smoothing = w->imageOptions[0] == 0 ? static_cast<std::uint8_t>(w->imageFlag & 1u) : 0;
    d.destination = item.frame;
    d.opacity = w->imageScalar;
    d.radii = radii;
    if (PlatformError e = appendCommand(list, image); e != PlatformError::Success) return e;
    if (PlatformError e = appendPopClip(list); e != PlatformError::Success) return e;
  } else if (!initials.empty()) {
    TextLine line{};
    line.identity = commandIdentity(item.drawingId, 3);
    line.text = initials;
    line.rect = item.frame;
    line.fontSize = controlFontSizeFor(item, c);
    line.alignment = 1;
    line.color = queryAppearanceColor(item, c, familyColorOr(family, kContent, c.mutedForegroundColor));
    if (PlatformError e = appendTextLine(list, item, c, line); e != PlatformError::Success) return e;
  }
  const OptionalColor& o = item.overrides[kBorderOverride];
  const RenderColor border = o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kBorder, c.borderColor);
  return strokeFrame(list, item, c, 4, radii, lineWidthRule(item, family, c.surfaceBorderWidth), border);
}

}  // namespace ui::paint
