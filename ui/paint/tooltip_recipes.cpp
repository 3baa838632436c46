/*
 * Draws a tooltip as up to three commands over the item's frame: a shadow, a filled bubble and a
 * line of text. drawTooltip resolves the family and corner radii first, then either hands them to
 * playTooltipProgram when an extension hook is set or appends the parts itself. Both paths use the
 * same shadow and text helpers, which return Success without a command when there is nothing to
 * draw.
 */
#include "ui/paint/tooltip_recipes.h"

#include "ui/paint/appearance.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_recipe_programs.h"
#include "ui/runtime/panic.h"

namespace ui::paint {

namespace {

namespace cw = command_wire;

// The same value is used as the text line's inset and given to the extension's program, so the two
// agree on the padding.
float tooltipInset(const PaintItem& item, const PaintContext& c) noexcept {
  return controlMetric(control_metric::kInset, item, c, sizedInset(c.labelGap, item, c));
}

// One nonzero measure is enough, negative ones included. The shadow's colour plays no part, so a
// transparent shadow is still appended.
bool hasShadow(const PaintContext& c) noexcept {
  return c.smallShadowOffsetY != 0 || c.smallShadowBlur != 0 || c.smallShadowSpread != 0;
}

// The shadow takes the bubble's own frame and radii, so its outline follows the bubble before
// offset, blur and spread apply.
PlatformError appendTooltipShadow(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                  std::uint64_t identity, CornerRadii radii) noexcept {
  if (!hasShadow(c)) return PlatformError::Success;
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
  cmd.shadow = {identity, item.frame, radii, 0, c.smallShadowOffsetY, c.smallShadowBlur, c.smallShadowSpread,
                toRenderColor(c.shadowColor)};
  return appendCommand(list, cmd);
}

PlatformError appendTooltipText(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                std::uint64_t identity, RenderColor color) noexcept {
  const std::string_view text = itemLabel(item);
  // An empty label is not an error: the bubble is still drawn, without text.
  if (text.empty()) return PlatformError::Success;
  TextLine line{};
  line.identity = identity;
  line.text = text;
  line.rect = item.frame;
  line.inset = tooltipInset(item, c);
  line.fontSize = controlFontSizeFor(item, c);
  line.alignment = 0;
  line.color = color;
  line.face = c.textStyles[0];
  return appendTextLine(list, item, c, line);
}

PlatformError playTooltipProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                 const AppearanceFamily& family, CornerRadii radii) noexcept {
  std::uint32_t state = interactionProgramState(item);
  // Tells the program whether there is text. A text step played without any is still harmless, as
  // appendTooltipText then appends nothing.
  if (!itemLabel(item).empty()) state |= cw::kHasText;
  const ControlProgram program =
      controlCommandProgram(c, cw::kTooltipProgram, state, tooltipInset(item, c), item.frame,
                            controlFontSizeFor(item, c));
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    const std::uint64_t identity = controlPartIdentity(c, item.drawingId, step.operand);
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0:
        e = appendFillRoundedRect(list, identity, item.frame, radii,
                                  controlPayloadColor(c, item, cw::kTooltipProgram, cw::kFillVariant, family));
        break;
      case 4:
        e = appendTooltipText(list, item, c, identity,
                              controlPayloadColor(c, item, cw::kTooltipProgram, cw::kContentVariant, family));
        break;
      // The step asks for a shadow, but the context's measures still decide whether one is
      // appended.
      case 14: e = appendTooltipShadow(list, item, c, identity, radii); break;
      // Only fill, text and shadow steps are known here; a program with any other capability ends
      // in a panic instead of a partly drawn tooltip.
      default: frameworkPanic("unsupported control drawing capability");
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

// An accent override is returned before the state is looked at, so such a bubble keeps one colour
// when pressed, selected or hovered. Otherwise pressed and selected count as one state, and hover
// counts only when the item does not ignore it.
RenderColor tooltipBubbleColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  const OptionalColor& accent = item.overrides[kAccentOverride];
  if (accent.present != 0) return RenderColor{accent.r, accent.g, accent.b, accent.a};
  return pickControlStateFill(family, item.pressed || item.selected, item.hovered && !item.hoverIgnored,
                              toRenderColor(c.primaryColor));
}

RenderColor tooltipTextColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  const OptionalColor& content = family.colors[kContent];
  // The family's content colour, or the context's primary content colour without one, is only the
  // fallback handed to the query.
  return queryAccentContentColor(item, c,
                                 content.present != 0 ? RenderColor{content.r, content.g, content.b, content.a}
                                                      : toRenderColor(c.primaryContentColor));
}

PlatformError drawTooltip(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = resolveSurfaceFamily(item, c);
  const CornerRadii radii = uniformRadii(cornerRadiusRule(item, family, c, c.smallCornerRadius));
  if (c.controlExtensionHook != nullptr) return playTooltipProgram(list, item, c, family, radii);
  const std::uint64_t id = item.drawingId;
  // The shadow goes in first so that the bubble covers it, and the text last. Part numbers stay 1,
  // 2 and 3 even when the shadow is left out, so the bubble's identity does not change with the
  // shadow settings.
  if (PlatformError e = appendTooltipShadow(list, item, c, commandIdentity(id, 1), radii); e != PlatformError::Success)
    return e;
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 2), item.frame, radii,
                                              tooltipBubbleColor(item, family, c));
      e != PlatformError::Success)
    return e;
  return appendTooltipText(list, item, c, commandIdentity(id, 3), tooltipTextColor(item, family, c));
}

}  // namespace ui::paint
