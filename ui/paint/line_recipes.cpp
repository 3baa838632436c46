/*
 * Draws three leaf widgets, each by one of two routes. Without a control extension hook a recipe
 * appends its commands straight from the item's frame; with one it runs the extension's program
 * and appends one command per step, with the identity taken from the step and the rectangle from
 * the extension's geometry answer. The same helpers choose colours on both routes. No state is
 * kept between calls, and the first append that fails ends the recipe, with earlier commands left
 * in the list.
 */
#include "ui/paint/line_recipes.h"

#include <algorithm>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/control_recipe_wire.h"
#include "ui/runtime/compiled_hook.h"

namespace ui::paint {

namespace {

namespace rw = recipe_wire;

// The origin moves by the still negative size before the sign is turned: x 100 with width -20
// becomes x 80 with width 20.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

// The theme's hover colour is only the fallback for the family's rest fill, and that result is in
// turn the fallback for the item's fill override.
RenderColor skeletonColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  return queryFillOverrideColor(item, familyColorOr(family, kRestFill, c.controlHoverColor));
}

// The family's rest fill wins over its border colour, and the theme's border colour serves when
// neither is present. The fill override is applied last, over whichever was found.
RenderColor separatorColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  RenderColor color = toRenderColor(c.borderColor);
  if (family.colors[kRestFill].present != 0)
    color = optionalColorOf(family.colors[kRestFill]);
  else if (family.colors[kBorder].present != 0)
    color = optionalColorOf(family.colors[kBorder]);
  return queryFillOverrideColor(item, color);
}

// The emphasised colour passes over the family: only the accent override can replace the theme's
// primary colour. The plain line goes through the border override, then the family's border, then
// the theme's.
RenderColor dividerColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c,
                         bool emphasised) noexcept {
  return emphasised ? queryAccentOverrideColor(item, toRenderColor(c.primaryColor))
                    : queryBorderOverrideColor(item, familyColorOr(family, kBorder, c.borderColor));
}

// The divider's own ring hugs its frame: no theme outset.
PlatformError strokeDividerRing(DisplayListBuffer& list, std::uint64_t id, RenderRect r, const PaintItem& item,
                                const PaintContext& c) noexcept {
  // The ring's colour as every focus ring takes it: the appearance owner's, else the override, else the theme's.
  const OptionalColor& ring = item.overrides[kFocusRingOverride];
  // With an appearance hook the item's own ring override is not read here; the theme's colour goes
  // along as the fallback.
  const RenderColor color =
      item.appearanceHook != nullptr
          ? askAppearanceColor(item, c, kAppearanceFocusRing, kAbsentFamily, toRenderColor(c.focusRingColor))
      : ring.present != 0 ? optionalColorOf(ring)
                          : toRenderColor(c.focusRingColor);
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  cmd.strokeRect = {id, r, uniformRadii(c.focusRingRadius), c.focusRingWidth, solidPaint(color)};
  cmd.strokeRect = snapStrokeRectToDevicePixels(cmd.strokeRect, c);
  return appendCommand(list, cmd);
}

// The leaf program's request: the item's interaction flags and whether it has label text.
std::uint8_t leafState(const PaintItem& item) noexcept {
  namespace lw = leaf_wire;
  // The label bit comes from the recipe's constants and shares this byte with the interaction
  // flags, so the two sets must not overlap.
  std::uint8_t s = 0;
  if (item.hovered) s |= lw::kHovered;
  if (item.pressed) s |= lw::kPressed;
  if (item.focused) s |= lw::kFocused;
  if (item.disabled) s |= lw::kDisabled;
  if (item.selected) s |= lw::kSelected;
  if (!itemLabel(item).empty()) s |= rw::kLeafHasLabel;
  return s;
}

ControlProgram leafProgramOf(const PaintItem& item, const PaintContext& c, std::uint8_t leaf) noexcept {
  return runLeafDrawingProgram(c, leaf, 0, item, leafState(item), itemValue(item));
}

// The rectangle a line recipe's step draws, as the extension places it.
RenderRect lineGeometry(const PaintItem& item, const PaintContext& c, std::uint8_t variant, float thickness,
                        float subVariant) noexcept {
  // The frame goes out as laid out, negative sizes included, and just the first rectangle of the
  // answer is used.
  return queryLeafGeometry(c, rw::kLineGeometry, item.frame, {thickness, subVariant, 0, 0}, {}, variant, false)
      .rects[0];
}

}  // namespace

// There is no test for an empty frame, so a skeleton of zero width still appends its block.
PlatformError drawSkeleton(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const AppearanceFamily family = leafKindFamily(item, context);
  const RenderColor color = skeletonColor(item, family, context);
  const CornerRadii radii = querySurfaceCornerRadius(item, family, context, context.smallCornerRadius);
  if (context.controlExtensionHook == nullptr)
    return appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii, color);
  const ControlProgram program = leafProgramOf(item, context, rw::kSkeletonLeaf);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    // The capability is checked before the step's rectangle is queried or anything is appended for
    // it.
    requireCompiled(step.capability == rw::kLineStep, "unsupported skeleton drawing capability");
    const RenderRect r = lineGeometry(item, context, rw::kSkeletonVariant, 0, 0);
    if (PlatformError e = appendFillRoundedRect(list, step.value, r, radii, color); e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

PlatformError drawSeparator(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const AppearanceFamily family = leafKindFamily(item, context);
  // The thickness is worked out ahead of the branch because both routes need it: the extension
  // gets it as a geometry input, the built-in rule draws with it.
  const float t = lineWidthRule(item, family, context, context.surfaceBorderWidth);
  if (context.controlExtensionHook != nullptr) {
    const ControlProgram program = leafProgramOf(item, context, rw::kSeparatorLeaf);
    for (std::uint32_t i = 0; i < program.count; ++i) {
      const ControlStep& step = program.steps[i];
      requireCompiled(step.capability == rw::kLineStep, "unsupported separator drawing capability");
      if (PlatformError e = appendFillRect(list, step.value, lineGeometry(item, context, rw::kSeparatorVariant, t, 0),
                                           separatorColor(item, family, context));
          e != PlatformError::Success)
        return e;
    }
    return PlatformError::Success;
  }
  const RenderRect f = normalised(item.frame);
  // This test belongs to the built-in route alone. On the extension's route the program decides
  // which steps are drawn, whatever the frame's size.
  if (f.width == 0 || f.height == 0) return PlatformError::Success;
  return appendFillRect(list, commandIdentity(item.drawingId, 1), separatorLineRect(f, t, context),
                        separatorColor(item, family, context));
}

PlatformError drawDivider(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const AppearanceFamily family = leafKindFamily(item, context);
  const float base = lineWidthRule(item, family, context, context.surfaceBorderWidth);
  if (context.controlExtensionHook != nullptr) {
    const ControlProgram program = leafProgramOf(item, context, rw::kDividerLeaf);
    // Here the step's capability, not the hover or press flag, selects the emphasised colour. The
    // thickness is passed on without the built-in minimum of 2, so any thickening is up to the
    // extension's geometry.
    for (std::uint32_t i = 0; i < program.count; ++i) {
      const ControlStep& step = program.steps[i];
      PlatformError e = PlatformError::Success;
      switch (step.capability) {
        case rw::kLineStep:
          e = appendFillRect(list, step.value, lineGeometry(item, context, rw::kDividerVariant, base, rw::kDividerLine),
                             dividerColor(item, family, context, false));
          break;
        case rw::kEmphasisedStep:
          e = appendFillRect(list, step.value,
                             lineGeometry(item, context, rw::kDividerVariant, base, rw::kDividerEmphasised),
                             dividerColor(item, family, context, true));
          break;
        case rw::kRingStep:
          e = strokeDividerRing(list, step.value,
                                lineGeometry(item, context, rw::kDividerVariant, base, rw::kDividerRing), item,
                                context);
          break;
        default: frameworkPanic("unsupported divider drawing capability");
      }
      if (e != PlatformError::Success) return e;
    }
    return PlatformError::Success;
  }
  const RenderRect f = normalised(item.frame);
  if (f.width == 0 || f.height == 0) return PlatformError::Success;
  const bool emphasised = item.hovered || item.pressed;
  // Emphasis raises the thickness to at least 2 but does not add to it: a base of 1 or 0.5 becomes
  // 2, while a base of 4 stays 4.
  if (PlatformError e = appendFillRect(list, commandIdentity(item.drawingId, 1),
                                       dividerLineRect(f, emphasised ? std::max(base, 2.0f) : base, context),
                                       dividerColor(item, family, context, emphasised));
      e != PlatformError::Success)
    return e;
  // The ring is appended after the line, so it comes later in drawing order, and a full list can
  // hold the line without the ring.
  if (!item.focused) return PlatformError::Success;
  // The ring's rectangle is snapped like the line, by the built-in rule alone.
  return strokeDividerRing(list, commandIdentity(item.drawingId, 2),
                           snapRectToDevicePixels(f, controlGeometrySettings(context)), item, context);
}

// Centres the line across the shorter side before snapping. For a frame at 5, 10 of 20 by 20 and
// thickness 1, y is 10 + 19 / 2 = 19.5. The frame must be normalised already, since a negative
// size would upset the comparison of the sides.
RenderRect separatorLineRect(RenderRect f, float t, const ControlGeometrySettings& settings) noexcept {
  const RenderRect line = f.width >= f.height ? RenderRect{f.x, f.y + (f.height - t) / 2, f.width, t}
                                              : RenderRect{f.x + (f.width - t) / 2, f.y, t, f.height};
  return snapRectToDevicePixels(line, settings);
}

// Vertical whatever the frame's proportions: a frame 8 wide at x 0 puts a line of thickness 1 at x
// 3.5.
RenderRect dividerLineRect(RenderRect f, float t, const ControlGeometrySettings& settings) noexcept {
  return snapRectToDevicePixels(RenderRect{f.x + (f.width - t) / 2, f.y, t, f.height}, settings);
}

// The overloads for a paint context only extract its geometry settings, so both forms share one
// rule.
RenderRect separatorLineRect(RenderRect f, float t, const PaintContext& context) noexcept {
  return separatorLineRect(f, t, controlGeometrySettings(context));
}

RenderRect dividerLineRect(RenderRect f, float t, const PaintContext& context) noexcept {
  return dividerLineRect(f, t, controlGeometrySettings(context));
}

}  // namespace ui::paint
