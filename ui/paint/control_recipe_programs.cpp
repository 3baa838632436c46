/*
 * Turns a widget's paint state into request bits and asks the control extension for the corner
 * radius of a control part. The three state functions build on each other: interaction and size
 * bits, then group membership, then icon and label. The radius query settles which override to
 * send, writes it with the family's radius and the default into a fixed-size record, and returns
 * the answered float once it has been checked.
 */
#include "ui/paint/control_recipe_programs.h"

#include <cmath>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_recipe_wire.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {

std::uint32_t interactionProgramState(const PaintItem& item) noexcept {
  namespace cw = command_wire;
  std::uint32_t s = 0;
  if (item.focused) s |= cw::kFocused;
  if (item.hovered) s |= cw::kHovered;
  if (item.pressed) s |= cw::kPressed;
  if (item.disabled) s |= cw::kDisabled;
  if (item.selected) s |= cw::kSelected;
  if (item.hoverIgnored) s |= cw::kHoverIgnored;
  // Only the low three bits count as the size class: 1 gives small, 2 gives large and other values
  // set neither bit, so 9 reads as small because 9 & 7 is 1.
  if ((item.sizeClass & 7) == 1) s |= cw::kSmall;
  if ((item.sizeClass & 7) == 2) s |= cw::kLarge;
  return s;
}

std::uint32_t controlProgramState(const PaintItem& item, const PaintContext& c) noexcept {
  namespace cw = command_wire;
  std::uint32_t s = interactionProgramState(item);
  if ((item.groupPosition & 3) != 0) s |= cw::kGroupMember;
  if ((c.attachedGroups & 1) != 0) s |= cw::kAttachedGroups;
  return s;
}

std::uint32_t recipeProgramState(const PaintItem& item, const PaintContext& c) noexcept {
  namespace cw = command_wire;
  std::uint32_t s = controlProgramState(item, c);
  if (!itemIconName(item).empty()) s |= cw::kHasIcon;
  if (!itemLabel(item).empty()) s |= cw::kHasText;
  return s;
}

float queryControlPartRadius(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context,
                             std::uint8_t rule, float defaultRadius, bool sizeStepOnly) noexcept {
  namespace w = recipe_wire::part_radius;
  const ExtensionHook hook = paintHookFunction(context.controlExtensionHook);
  requireCompiled(hook != nullptr, "missing control primitive owner");
  std::uint8_t request[w::kRequestSize] = {};
  put16(request + w::kOpAt, 559);
  request[w::kVersionAt] = 1;
  request[w::kSizeClassAt] = static_cast<std::uint8_t>(item.sizeClass & 7u);
  request[w::kRuleAt] = rule;
  const OptionalScalar& radius = family.scalars[kCornerRadius];
  OptionalScalar override = item.cornerRadius;
  // Where the item or its family sets a radius, the appearance owner's radius (op 19, stepped by
  // size class as it decides) stands in for the override.
  const bool set = item.cornerRadius.present != 0 || radius.present != 0;
  // An item radius with sizeStepOnly set matches neither branch and goes out unchanged. In the
  // second branch the item has no radius, so set can only hold through the family and radius.value
  // is a real value: a family radius of 6 is sent as the owner's step of 6.
  if (set && item.appearanceHook != nullptr && !sizeStepOnly)
    override = {askAppearanceScalar(item, kDefaultPaintContext, kAppearanceSurfaceRadius, family, defaultRadius), 1};
  else if (set && item.appearanceHook != nullptr && item.cornerRadius.present == 0)
    override = {sizeStepRadius(item, family, context, radius.value), 1};
  request[w::kPresenceAt] = static_cast<std::uint8_t>((override.present != 0 ? w::kOverridePresent : 0) |
                                                      (radius.present != 0 ? w::kFamilyPresent : 0));
  // An absent value is written as 0, so only the presence bits tell it from a radius that really
  // is 0.
  putF(request + w::kOverrideAt, override.present != 0 ? override.value : 0);
  putF(request + w::kFamilyAt, radius.present != 0 ? radius.value : 0);
  putF(request + w::kDefaultAt, defaultRadius);
  std::uint8_t answer[w::kAnswerSize];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid control primitive result"),
                   [](CompiledAnswerView a) -> std::string_view {
                     const float r = a.f32(0);
                     // Zero passes, while NaN, the infinities and negative values are refused.
                     return std::isfinite(r) && r >= 0 ? "" : "invalid control primitive result";
                   });
  return getF(answer);
}

void unsupportedControlStep() noexcept { frameworkPanic("unsupported control drawing capability"); }

}  // namespace ui::paint
