#include "ui/paint/effect_plans.h"

#include <algorithm>

#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/scroll_bars.h"

namespace ui::paint {

namespace {

RenderColor fromOptional(const OptionalColor& c) noexcept { return {c.r, c.g, c.b, c.a}; }

RenderColor firstOf(const AppearanceFamily& f, std::initializer_list<int> slots, RenderColor fallback) noexcept {
  for (const int s : slots)
    if (f.colors[s].present != 0) return fromOptional(f.colors[s]);
  return fallback;
}

bool clipsChildren(const PaintItem& item) noexcept { return item.widget != nullptr && item.widget->clipsContent != 0; }

// The press, toggle and drag action flags.
constexpr std::uint16_t kInteractiveActions = (1u << 1) | (1u << 2) | (1u << 8);

bool interactive(const PaintItem& item) noexcept {
  return item.widget != nullptr && (item.widget->actions & kInteractiveActions) != 0;
}

float explicitRadius(const PaintItem& item) noexcept {
  return item.cornerRadius.present != 0 ? std::max(item.cornerRadius.value, 0.0f) : 0.0f;
}

float uniform(const CornerRadii& r) noexcept { return r.topLeft; }

}  // namespace

RenderColor rowStateColor(const PaintItem& item, const PaintContext& context) noexcept {
  return rowStateColor(item, rowAppearanceFamily(item, context), context);
}

RenderColor rowStateColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& context) noexcept {
  const RenderColor active = toRenderColor(context.controlActiveColor);
  if (item.pressed) return firstOf(f, {kPressedFill, kSelectedFill, kHoveredFill, kRestFill}, active);
  if (item.selected) return firstOf(f, {kSelectedFill, kHoveredFill, kRestFill}, active);
  if (item.hovered && !item.hoverIgnored)
    return firstOf(f, {kHoveredFill, kRestFill}, toRenderColor(context.controlHoverColor));
  if (item.overrides[kFillOverride].present != 0) return fromOptional(item.overrides[kFillOverride]);
  return firstOf(f, {kRestFill}, {0, 0, 0, 0});
}

CornerRadii surfaceClipRadius(const PaintItem& item, const PaintContext& context) noexcept {
  const float r = item.cornerRadius.present != 0 ? std::max(item.cornerRadius.value, 0.0f)
                                                 : std::max(context.cornerRadius, 0.0f) + 12;
  return {r, r, r, r};
}

ClipCommand effectClip(const PaintItem& item, const PaintContext& context) noexcept {
  ClipCommand clip{commandIdentity(item.drawingId, 9), item.frame, {0, 0, 0, 0}};
  if (!clipsChildren(item)) return clip;
  float r = 0;
  switch (item.kind) {
    case 15: r = uniform(surfaceClipRadius(item, context)); break;
    case 16:
    case 17:
    case 18:
    case 21:
    case 22:
    case 24:
    case 25:
      r = uniform(querySurfaceCornerRadius(item, resolveSurfaceFamily(item, context), context, context.cornerRadius));
      break;
    case 19:
    case 20:
    case 23:
      r = uniform(
          querySurfaceCornerRadius(item, resolveSurfaceFamily(item, context), context, context.overlayCornerRadius));
      break;
    case 40:
      r = uniform(
          querySurfaceCornerRadius(item, resolveSurfaceFamily(item, context), context, context.smallCornerRadius));
      break;
    default: break;
  }
  clip.radii = {r, r, r, r};
  return clip;
}

PlatformError drawWidgetBlur(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  if (item.widget == nullptr) return PlatformError::Success;
  const WidgetNode& w = *item.widget;
  float radius = w.blurRadius;
  if (!(radius > 0)) {
    radius = 0;
    if ((w.blurFlags & 1) != 0) {
      const unsigned level = (w.blurFlags >> 1) & 3u;
      radius = std::max(context.blurRadii[level == 3 ? 1 : level], 0.0f);
    }
  }
  if (!(radius > 0) || item.frame.width == 0 || item.frame.height == 0) return PlatformError::Success;
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::Blur);
  c.blur = {commandIdentity(item.drawingId, 12), item.frame, radius};
  return appendCommand(list, c);
}

PlatformError drawContainerBackground(DisplayListBuffer& list, const PaintItem& item,
                                      const PaintContext& context) noexcept {
  const float r = explicitRadius(item);
  const OptionalColor& background = item.overrides[kFillOverride];
  RenderColor color;
  if (item.drawingId == 0 || item.disabled || !interactive(item)) {
    if (background.present == 0 || !(background.a > 0)) return PlatformError::Success;
    color = fromOptional(background);
  } else {
    const bool hovered = item.hovered && !item.hoverIgnored;
    if (background.present == 0 && !item.selected && !item.pressed && !hovered) return PlatformError::Success;
    color = rowStateColor(item, context);
    if (!(color.a > 0)) return PlatformError::Success;
  }
  return appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, {r, r, r, r}, color);
}

PlatformError drawVirtualContainer(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                   const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                   const LayoutContext& layoutContext,
                                   PlatformError (*children)(void* childContext, DisplayListBuffer& list),
                                   void* childContext) noexcept {
  const ClipCommand clip =
      clipsChildren(item) ? effectClip(item, context) : ClipCommand{commandIdentity(item.drawingId, 1), item.frame, {}};
  if (const PlatformError e = appendPushClip(list, clip.elementId, clip.rect, clip.radii); e != PlatformError::Success)
    return e;
  if (children != nullptr) {
    if (const PlatformError e = children(childContext, list); e != PlatformError::Success) return e;
  }
  if (const PlatformError e = appendPopClip(list); e != PlatformError::Success) return e;
  if (item.widget == nullptr || (item.widget->presentation & 2) != 0 || index >= count) return PlatformError::Success;
  const WidgetNode& w = *item.widget;
  RenderRect f = item.frame;
  if (f.width < 0) f.x += f.width, f.width = -f.width;
  if (f.height < 0) f.y += f.height, f.height = -f.height;
  const float left = std::min(std::max(w.padding.left, 0.0f), f.width);
  const float top = std::min(std::max(w.padding.top, 0.0f), f.height);
  const float width = std::max(f.width - left - std::max(w.padding.right, 0.0f), 0.0f);
  const float height = std::max(f.height - top - std::max(w.padding.bottom, 0.0f), 0.0f);
  if (!(width > 0) || !(height > 0)) return PlatformError::Success;
  const ScrollObservation vertical =
      collectVerticalScrollObservation(nodes, count, index, WidgetRect{f.x + left, f.y + top, width, height}, layoutContext);
  const ScrollObservation horizontal{};
  const ControlGeometrySettings s = controlGeometrySettings(context);
  const ScrollBarColors colors{toRenderColor(context.borderColor), toRenderColor(context.mutedForegroundColor)};
  const float inset = queryControlShape(f, vertical, horizontal, context, true);
  if (const PlatformError e = drawScrollBar(list, f, vertical, s, colors, item.drawingId, true, 2, inset);
      e != PlatformError::Success)
    return e;
  return drawScrollBar(list, f, horizontal, s, colors, item.drawingId, false, 4, 0);
}

}  // namespace ui::paint
