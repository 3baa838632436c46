#include "ui/paint/tooltip_recipes.h"

#include "ui/paint/appearance.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_primitives.h"

namespace ui::paint {

PlatformError drawTooltip(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = resolveSurfaceFamily(item, c);
  const CornerRadii radii = uniformRadii(cornerRadiusRule(item, family, c.smallCornerRadius));
  const std::uint64_t id = item.drawingId;
  if (c.smallShadowOffsetY != 0 || c.smallShadowBlur != 0 || c.smallShadowSpread != 0) {
    RenderCommand cmd{};
    cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
    cmd.shadow = {commandIdentity(id, 1), item.frame, radii, 0, c.smallShadowOffsetY, c.smallShadowBlur,
                  c.smallShadowSpread, toRenderColor(c.shadowColor)};
    if (PlatformError e = appendCommand(list, cmd); e != PlatformError::Success) return e;
  }
  const OptionalColor& accent = item.overrides[kAccentOverride];
  const RenderColor bubble =
      accent.present != 0 ? RenderColor{accent.r, accent.g, accent.b, accent.a}
                          : pickControlStateFill(family, item.pressed || item.selected,
                                                 item.hovered && !item.hoverIgnored, toRenderColor(c.primaryColor));
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 2), item.frame, radii, bubble);
      e != PlatformError::Success)
    return e;
  const std::string_view text = itemLabel(item);
  if (text.empty()) return PlatformError::Success;
  const OptionalColor& content = family.colors[kContent];
  const RenderColor color = queryAccentContentColor(
      item, c, content.present != 0 ? RenderColor{content.r, content.g, content.b, content.a}
                                    : toRenderColor(c.primaryContentColor));
  TextLine line{};
  line.identity = commandIdentity(id, 3);
  line.text = text;
  line.rect = item.frame;
  line.inset = sizedInset(c.labelGap, item, c);
  line.fontSize = controlFontSizeFor(item, c);
  line.alignment = 0;
  line.color = color;
  line.face = c.textStyles[0];
  return appendTextLine(list, item, c, line);
}

}  // namespace ui::paint
