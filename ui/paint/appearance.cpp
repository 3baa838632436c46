/*
 * Works out the colours, border widths and corner radii of a paint item from its tone, kind and
 * state flags, the view's PaintContext and the item's own overrides. A caller first resolves an
 * AppearanceFamily, a set of optional colours and scalars, and then queries it; the short
 * overloads do both steps through resolveAppearanceFamily. When an item carries an appearanceHook,
 * the family and colour queries hand the question to the hook before a built-in rule applies.
 * Otherwise overrides and family slots are consulted, with the context's colours as the usual last
 * resort.
 */
#include "ui/paint/appearance.h"

#include <algorithm>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_queries.h"

namespace ui::paint {

namespace {

constexpr RenderColor kTransparent{0, 0, 0, 0};

float clamp01(float v) noexcept { return std::clamp(v, 0.0f, 1.0f); }

// Replaces the alpha; it does not multiply. Callers that want a fade pass c.a times a factor, as
// applyDisabledAlpha does.
RenderColor withAlpha(RenderColor c, float a) noexcept { return {c.r, c.g, c.b, clamp01(a)}; }

RenderColor fromOptional(const OptionalColor& c) noexcept { return {c.r, c.g, c.b, c.a}; }

// The first present slot of the list, else the fallback.
RenderColor pick(const AppearanceFamily& f, std::initializer_list<int> slots, RenderColor fallback) noexcept {
  // List order is priority order: {3, 2} takes the pressed colour and settles for the selected
  // one. The fill queries use slots 0 to 3 for rest, hover, selected and pressed; content uses 6
  // and 7, borders 8.
  for (const int s : slots)
    if (f.colors[s].present != 0) return fromOptional(f.colors[s]);
  return fallback;
}

bool present(const AppearanceFamily& f, int slot) noexcept { return f.colors[slot].present != 0; }

bool hoveredState(const PaintItem& item) noexcept { return item.hovered && !item.hoverIgnored; }

// These two kinds get the overlay family on top of their tone's family, and in tones 3 and 4 they
// are the ones that show a selected fill.
bool isOverlaidKind(std::uint8_t kind) noexcept { return kind == 32 || kind == 50; }

// The item with its hovered, pressed, focused and disabled flags cleared; selected kept.
PaintItem stateCleared(const PaintItem& item) noexcept {
  // Works on a copy, so the caller's item keeps its flags. Clearing disabled is what ends the
  // recursion in queryFillColor and queryContentColor after one step.
  PaintItem copy = item;
  copy.hovered = copy.pressed = copy.focused = copy.disabled = false;
  return copy;
}

// Returns a reference into the item, so the item must outlive it.
const OptionalColor& override(const PaintItem& item, WidgetColorOverride which) noexcept {
  return item.overrides[which];
}

RenderColor tinted(const PaintContext& c, float alpha) noexcept {
  return withAlpha(toRenderColor(c.tintColor), alpha);
}

// The low three bits hold the size class: 1 takes 2 off the radius, 2 adds 2, others leave it. A
// radius of 1 in class 1 gives 0, not -1; a radius of 6 in class 2 gives 8.
float sizeAdjustedRadius(float r, std::uint8_t sizeClass) noexcept {
  if ((sizeClass & 7) == 1) r = std::max(r - 2, 0.0f);
  else if ((sizeClass & 7) == 2) r += 2;
  return std::max(r, 0.0f);
}

}  // namespace

// Merges slot by slot: a colour or scalar present in the overlay wins, an absent one lets the base
// show through.
AppearanceFamily overlayAppearanceFamily(const AppearanceFamily& base, const AppearanceFamily& overlay) noexcept {
  AppearanceFamily f = base;
  for (int i = 0; i < 9; ++i)
    if (overlay.colors[i].present != 0) f.colors[i] = overlay.colors[i];
  for (int i = 0; i < 2; ++i)
    if (overlay.scalars[i].present != 0) f.scalars[i] = overlay.scalars[i];
  // Dropped whichever side supplied it, so a merged family has no selected-content colour and a
  // lookup of that slot gets its fallback.
  f.colors[kSelectedContent] = OptionalColor{};
  return f;
}

// Without a hook, two things must hold: the item has a non-zero group position in its low two
// bits, and bit 0 of the context's attachedGroups is set.
bool isAttachedGroupMember(const PaintItem& item, const PaintContext& context) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceGroup(item, context);
  return (item.groupPosition & 3) != 0 && (context.attachedGroups & 1) != 0;
}

// The order matters: the hook outranks group membership, and a group member takes the group's
// family whatever its tone or kind.
AppearanceFamily resolveAppearanceFamily(const PaintItem& item, const PaintContext& context) noexcept {
  if (item.appearanceHook != nullptr) return resolveAppearance(item, context, appearance_wire::kSelectorTone);
  if (isAttachedGroupMember(item, context)) return context.groupFamily;
  // The tone field can hold 0 to 7 but there are six families, so 6 and 7 share entry 5. This
  // matches the default branches of the tone switches below.
  const AppearanceFamily& tone = context.toneFamilies[std::min<int>(item.tone & 7, 5)];
  if (isOverlaidKind(item.kind)) return overlayAppearanceFamily(tone, context.overlayFamily);
  return tone;
}

// Kind 50 has no entry between 49 and 51; its overlay is handled by resolveAppearanceFamily.
AppearanceFamily controlKindFamily(const PaintItem& item, const PaintContext& context) noexcept {
  if (item.appearanceHook != nullptr) return resolveAppearance(item, context, appearance_wire::kSelectorControl);
  switch (item.kind) {
    case 46: return context.controlFamilies[0];
    case 47: return context.controlFamilies[1];
    case 48: return context.controlFamilies[2];
    case 49: return context.controlFamilies[3];
    case 51: return context.controlFamilies[4];
    case 52: return context.controlFamilies[5];
    default: return kAbsentFamily;
  }
}

// Same scheme as controlKindFamily for another set of kinds: 29 and 30 map to entries 0 and 1, 53
// to 55 to entries 2 to 4.
AppearanceFamily leafKindFamily(const PaintItem& item, const PaintContext& context) noexcept {
  if (item.appearanceHook != nullptr) return resolveAppearance(item, context, appearance_wire::kSelectorLeaf);
  switch (item.kind) {
    case 29: return context.leafFamilies[0];
    case 30: return context.leafFamilies[1];
    case 53: return context.leafFamilies[2];
    case 54: return context.leafFamilies[3];
    case 55: return context.leafFamilies[4];
    default: return kAbsentFamily;
  }
}

// Kinds 35 and 38 are built from a base plus an overlay. Unlike the neighbouring lookups, an
// unlisted kind gets the plain text input family and not kAbsentFamily.
AppearanceFamily textInputKindFamily(const PaintItem& item, const PaintContext& context) noexcept {
  if (item.appearanceHook != nullptr) return resolveAppearance(item, context, appearance_wire::kSelectorTextInput);
  switch (item.kind) {
    case 35: return overlayAppearanceFamily(context.textInputFamily, context.textInputOverlayFamily);
    case 37: return context.searchInputFamily;
    case 38: return overlayAppearanceFamily(context.searchInputFamily, context.comboInputOverlayFamily);
    case 39:
    case 60: return context.textAreaFamily;
    default: return context.textInputFamily;
  }
}

AppearanceFamily selectFamily(const PaintItem& item, const PaintContext& context) noexcept {
  if (item.appearanceHook != nullptr) return resolveAppearance(item, context, appearance_wire::kSelectorSelect);
  // Built on the family of tone 3, whatever tone the item itself has.
  return overlayAppearanceFamily(context.toneFamilies[3], context.selectOverlayFamily);
}

AppearanceFamily rowAppearanceFamily(const PaintItem& item, const PaintContext& context) noexcept {
  if (item.appearanceHook != nullptr) return resolveAppearance(item, context, appearance_wire::kSelectorRow);
  switch (item.kind) {
    case 42: return context.listFamily;
    case 41: return overlayAppearanceFamily(context.listFamily, context.menuItemOverlayFamily);
    case 44: return overlayAppearanceFamily(context.listFamily, context.gridCellOverlayFamily);
    default: return kAbsentFamily;
  }
}

AppearanceFamily resolveSurfaceFamily(const PaintItem& item, const PaintContext& context) noexcept {
  if (item.appearanceHook != nullptr) return resolveAppearance(item, context, appearance_wire::kSelectorSurface);
  const std::uint8_t k = item.kind;
  // One array serves both ranges with the same offset: kinds 14 to 18 use entries 0 to 4 over the
  // panel family, and kinds 19 to 21 use entries 5 to 7 over the overlay base.
  if (k >= 14 && k <= 18) return overlayAppearanceFamily(context.panelFamily, context.surfaceFamilies[k - 14]);
  if (k >= 19 && k <= 21) return overlayAppearanceFamily(context.overlayBaseFamily, context.surfaceFamilies[k - 14]);
  switch (k) {
    case 22: return context.panelFamily;
    case 23: return context.overlayBaseFamily;
    case 24: return context.menuFamily;
    case 25: return overlayAppearanceFamily(context.menuFamily, context.submenuFamily);
    case 40: return context.tooltipFamily;
    default: return kAbsentFamily;
  }
}

// Multiplies the existing alpha: 0.8 at an opacity of 0.5 gives 0.4. Apply it once per colour,
// since a second pass would give 0.2.
RenderColor applyDisabledAlpha(RenderColor c, const PaintItem& item, const PaintContext& context) noexcept {
  if (!item.disabled) return c;
  return withAlpha(c, c.a * context.disabledOpacity);
}

// The fallback is normally the family's colour, already picked by the caller. The item's override
// replaces it, and the disabled fade then applies to whichever was chosen.
RenderColor queryAppearanceColor(const PaintItem& item, const PaintContext& context, RenderColor fallback) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, context, kAppearanceColor, kAbsentFamily, fallback);
  const OptionalColor& o = override(item, kContentOverride);
  return applyDisabledAlpha(o.present != 0 ? fromOptional(o) : fallback, item, context);
}

RenderColor queryAccentContentColor(const PaintItem& item, const PaintContext& context, RenderColor fallback) noexcept {
  if (item.appearanceHook != nullptr)
    return askAppearanceColor(item, context, kAppearanceAccentContent, kAbsentFamily, fallback);
  const OptionalColor& o = override(item, kAccentContentOverride);
  return applyDisabledAlpha(o.present != 0 ? fromOptional(o) : fallback, item, context);
}

// Unlike queryAppearanceColor, this applies no disabled fade, so callers have to add it themselves
// where they want one. The accent and border versions below work the same way.
RenderColor queryFillOverrideColor(const PaintItem& item, RenderColor fallback) noexcept {
  // The hook sees the built-in settings here, not the view's.
  if (item.appearanceHook != nullptr)
    return askAppearanceColor(item, kDefaultPaintContext, kAppearanceFillOverride, kAbsentFamily, fallback);
  const OptionalColor& o = override(item, kFillOverride);
  return o.present != 0 ? fromOptional(o) : fallback;
}

RenderColor queryAccentOverrideColor(const PaintItem& item, RenderColor fallback) noexcept {
  // The hook sees the built-in settings here, not the view's.
  if (item.appearanceHook != nullptr)
    return askAppearanceColor(item, kDefaultPaintContext, kAppearanceAccentOverride, kAbsentFamily, fallback);
  const OptionalColor& o = override(item, kAccentOverride);
  return o.present != 0 ? fromOptional(o) : fallback;
}

RenderColor queryBorderOverrideColor(const PaintItem& item, RenderColor fallback) noexcept {
  // The hook sees the built-in settings here, not the view's.
  if (item.appearanceHook != nullptr)
    return askAppearanceColor(item, kDefaultPaintContext, kAppearanceBorderOverride, kAbsentFamily, fallback);
  const OptionalColor& o = override(item, kBorderOverride);
  return o.present != 0 ? fromOptional(o) : fallback;
}

// For an enabled item, pressed outranks selected and selected outranks hovered. Each branch picks
// from the family first and then lets the item's override replace the result, so an override gives
// the same colour in the states that consult it.
RenderColor queryFillColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& c) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, c, kAppearanceFill, f, kTransparent);
  if (item.disabled) {
    // A disabled fill from the family is used as it stands, with no fade and ahead of the item's
    // overrides.
    if (present(f, kDisabledFill)) return fromOptional(f.colors[kDisabledFill]);
    // Asks again as if the item were enabled and at rest. Selected survives, so a disabled
    // selected item is a faded version of its selected look.
    const RenderColor rest = queryFillColor(stateCleared(item), f, c);
    return withAlpha(rest, rest.a * c.disabledOpacity);
  }
  const RenderColor control = toRenderColor(c.controlColor);
  const RenderColor hover = toRenderColor(c.controlHoverColor);
  const RenderColor active = toRenderColor(c.controlActiveColor);
  const bool hovered = hoveredState(item);
  // Checked before the tone, so members of an attached group share one set of rules. Pressed and
  // selected members consult the accent override, the others the fill override.
  if (isAttachedGroupMember(item, c)) {
    if (item.pressed) return queryAccentOverrideColor(item, pick(f, {3, 2}, active));
    if (item.selected) return queryAccentOverrideColor(item, pick(f, {2}, active));
    if (hovered) return queryFillOverrideColor(item, pick(f, {1, 0}, hover));
    return queryFillOverrideColor(item, pick(f, {0}, hover));
  }
  switch (item.tone & 7) {
    case 0:
      // Pressed and selected look alike here: both take slot 2 or the primary colour, and slot 3
      // is not consulted. queryContentColor switches to the accent content colour in the same two
      // states.
      if (item.pressed || item.selected) return queryAccentOverrideColor(item, pick(f, {2}, toRenderColor(c.primaryColor)));
      if (hovered) return queryFillOverrideColor(item, pick(f, {1}, hover));
      return queryFillOverrideColor(item, pick(f, {0}, control));
    case 1: {
      const RenderColor base = toRenderColor(c.primaryColor);
      RenderColor r;
      // The pick runs down to slot 0 before primary is faded, so a family that sets slot 0 alone
      // keeps one colour at rest, hovered, selected and pressed. Without family colours, a press
      // scales primary's alpha by pressAlphaFactor.
      if (item.pressed) r = pick(f, {3, 2, 1, 0}, withAlpha(base, base.a * c.pressAlphaFactor));
      else if (item.selected) r = pick(f, {2, 1, 0}, base);
      else if (hovered) r = pick(f, {1, 0}, withAlpha(base, base.a * c.hoverAlphaFactor));
      else r = pick(f, {0}, base);
      return queryAccentOverrideColor(item, r);
    }
    case 2: {
      RenderColor r;
      // The resting fallback is already the hover colour, so hovering shows as a change of its
      // alpha.
      if (item.pressed || item.selected) r = pick(f, {2, 1, 0}, active);
      else if (hovered) r = pick(f, {1, 0}, withAlpha(hover, hover.a * c.secondaryHoverAlphaFactor));
      else r = pick(f, {0}, hover);
      return queryAccentOverrideColor(item, r);
    }
    case 3:
    case 4: {
      RenderColor r;
      // A selected item of a kind other than 32 or 50 falls through to the hover and rest
      // branches, where the last resort is fully transparent.
      if (item.pressed) r = pick(f, {3, 2, 1}, active);
      else if (item.selected && isOverlaidKind(item.kind)) r = pick(f, {2, 1}, hover);
      else if (hovered) r = pick(f, {1}, hover);
      else r = pick(f, {0}, kTransparent);
      return queryFillOverrideColor(item, r);
    }
    default: {
      RenderColor r;
      // Covers tones 5 to 7. Selected uses the same slot and alpha as rest, but standing ahead of
      // the hover test it keeps a selected item from changing when hovered.
      if (item.pressed) r = pick(f, {3, 2, 1}, tinted(c, c.tintPressAlpha));
      else if (item.selected) r = pick(f, {0}, tinted(c, c.tintAlpha));
      else if (hovered) r = pick(f, {1}, tinted(c, c.tintHoverAlpha));
      else r = pick(f, {0}, tinted(c, c.tintAlpha));
      return queryAccentOverrideColor(item, r);
    }
  }
}

RenderColor queryFillColor(const PaintItem& item, const PaintContext& context) noexcept {
  return queryFillColor(item, resolveAppearanceFamily(item, context), context);
}

// Picks the colour of what is drawn on the fill, and its branches follow those of queryFillColor.
// Change the two together, or content may end up on a fill it was not chosen for.
RenderColor queryContentColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& c) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, c, kAppearanceContent, f, kTransparent);
  if (item.disabled) {
    if (present(f, kDisabledContent)) return fromOptional(f.colors[kDisabledContent]);
    const RenderColor content = queryContentColor(stateCleared(item), f, c);
    // Tone 1 goes on to the blend below; the other tones have their alpha scaled.
    if ((item.tone & 7) != 1) return withAlpha(content, content.a * c.disabledOpacity);
    // Laid over the surface colour rather than faded, so that it stays legible on any fill.
    const float a = clamp01(c.disabledOpacity) * clamp01(content.a);
    // Source-over blending. With content alpha 1, opacity 0.4 and an opaque surface, a is 0.4, b
    // is 0.6 and total is 1, so a red of 1 over a surface red of 0 comes out as 0.4.
    const float b = clamp01(c.surfaceColor.a) * (1 - a);
    const float total = a + b;
    // Keeps the division below away from zero, which happens when both layers are fully
    // transparent. Written as a negation, it also catches a total that is not a number.
    if (!(total > 0)) return kTransparent;
    return {(content.r * a + c.surfaceColor.r * b) / total, (content.g * a + c.surfaceColor.g * b) / total,
            (content.b * a + c.surfaceColor.b * b) / total, total};
  }
  const RenderColor foreground = toRenderColor(c.foregroundColor);
  const RenderColor primaryContent = toRenderColor(c.primaryContentColor);
  if (isAttachedGroupMember(item, c)) {
    // Pressed and selected members use slot 7, the others slot 6, so a group can give its active
    // segment a separate content colour.
    if (item.pressed || item.selected) return queryAccentContentColor(item, c, pick(f, {7}, primaryContent));
    return queryAppearanceColor(item, c, pick(f, {6}, foreground));
  }
  switch (item.tone & 7) {
    case 0:
      if (item.pressed || item.selected) return queryAccentContentColor(item, c, pick(f, {6}, primaryContent));
      return queryAppearanceColor(item, c, pick(f, {6}, foreground));
    case 1: return queryAccentContentColor(item, c, pick(f, {6}, primaryContent));
    case 2:
    case 3:
    case 4: return queryAppearanceColor(item, c, pick(f, {6}, foreground));
    default: return queryAccentContentColor(item, c, pick(f, {6}, toRenderColor(c.tintColor)));
  }
}

RenderColor queryContentColor(const PaintItem& item, const PaintContext& context) noexcept {
  return queryContentColor(item, resolveAppearanceFamily(item, context), context);
}

// Settles the enabled colour first and then decides what disabling does to it, which differs by
// tone.
RenderColor queryControlBorderColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& c) noexcept {
  if (item.appearanceHook != nullptr)
    return askAppearanceColor(item, c, kAppearanceControlBorder, f, toRenderColor(c.borderColor));
  const OptionalColor& o = override(item, kBorderOverride);
  // The item's own border colour ends the search: when disabled it is faded, and the context's
  // disabledBorderColor is not consulted.
  if (o.present != 0) return applyDisabledAlpha(fromOptional(o), item, c);
  const RenderColor border = toRenderColor(c.borderColor);
  const std::uint8_t tone = item.tone & 7;
  RenderColor r;
  // The border override is known to be absent by now, so queryBorderOverrideColor just returns the
  // picked colour. The accent override used for tones 1, 2 and 5 can still change the result.
  if (isAttachedGroupMember(item, c)) r = queryBorderOverrideColor(item, pick(f, {8}, kTransparent));
  else if (tone == 1) r = queryAccentOverrideColor(item, pick(f, {8}, toRenderColor(c.primaryColor)));
  else if (tone == 2) r = queryAccentOverrideColor(item, pick(f, {8}, border));
  else if (tone == 4) r = queryBorderOverrideColor(item, pick(f, {8}, kTransparent));
  else if (tone == 5) r = queryAccentOverrideColor(item, pick(f, {8}, kTransparent));
  else r = queryBorderOverrideColor(item, pick(f, {8}, border));
  if (!item.disabled) return r;
  switch (tone) {
    case 0:
    case 2:
    case 3:
      // Replaces the colour outright, including one the family supplied, and is not faded further.
      if (c.disabledBorderColor.present != 0) return fromOptional(c.disabledBorderColor);
      return applyDisabledAlpha(r, item, c);
    case 4:
    case 5: return applyDisabledAlpha(r, item, c);
    // Tone 1 and the two unused tone values lose their border when disabled, unless the family
    // defines one. An accent override on its own does not keep it.
    default: return present(f, kBorder) ? applyDisabledAlpha(r, item, c) : kTransparent;
  }
}

RenderColor queryControlBorderColor(const PaintItem& item, const PaintContext& context) noexcept {
  return queryControlBorderColor(item, resolveAppearanceFamily(item, context), context);
}

// Goes by the family's state slots and ignores the tone. The fill override is returned for each
// state alike, and the disabled flag is not looked at.
RenderColor queryFamilyStateColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& c) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, c, kAppearanceFamilyState, f, kTransparent);
  const OptionalColor& o = override(item, kFillOverride);
  if (o.present != 0) return fromOptional(o);
  if (item.pressed) return pick(f, {3, 2, 1}, toRenderColor(c.controlActiveColor));
  if (item.selected) return pick(f, {2, 1}, toRenderColor(c.controlActiveColor));
  if (hoveredState(item)) return pick(f, {1}, toRenderColor(c.controlHoverColor));
  return pick(f, {0}, toRenderColor(c.controlColor));
}

RenderColor queryFamilyFillColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& c) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, c, kAppearanceFamilyFill, f, kTransparent);
  // Tones other than 5 take the plain state colour; the disabled fade below belongs to the tinted
  // path.
  if ((item.tone & 7) != 5) return queryFamilyStateColor(item, f, c);
  const OptionalColor& o = override(item, kFillOverride);
  if (o.present != 0) return applyDisabledAlpha(fromOptional(o), item, c);
  const RenderColor accent = queryAccentOverrideColor(item, toRenderColor(c.tintColor));
  // Selected has no alpha of its own here: pressed wins over hovered, and the rest share
  // tintAlpha.
  const float alpha = item.pressed ? c.tintPressAlpha : hoveredState(item) ? c.tintHoverAlpha : c.tintAlpha;
  // The accent's own alpha is replaced, not scaled. With tintAlpha 0.1 and a disabled opacity of
  // 0.5 the result has alpha 0.05.
  return applyDisabledAlpha(withAlpha(accent, alpha), item, c);
}

RenderColor queryFamilyBorderColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& c) noexcept {
  if (item.appearanceHook != nullptr)
    return askAppearanceColor(item, c, kAppearanceFamilyBorder, f, toRenderColor(c.borderColor));
  RenderColor r;
  const OptionalColor& o = override(item, kBorderOverride);
  // The item's override comes first, then tone 5 uses the accent at half alpha, then slot 8 or the
  // context's border colour. The disabled fade is applied once, after the choice.
  if (o.present != 0) r = fromOptional(o);
  else if ((item.tone & 7) == 5) r = withAlpha(queryAccentOverrideColor(item, toRenderColor(c.tintColor)), 0.5f);
  else r = pick(f, {8}, toRenderColor(c.borderColor));
  return applyDisabledAlpha(r, item, c);
}

// The most specific width wins: item, then family, then a rule by group and tone, then the
// context's default. Negative widths from the item or family count as 0.
float queryBorderWidth(const PaintItem& item, const AppearanceFamily& f, const PaintContext& c) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceScalar(item, c, kAppearanceBorderWidth, f, 0);
  if (item.borderWidth.present != 0) return std::max(item.borderWidth.value, 0.0f);
  if (f.scalars[kBorderWidth].present != 0) return std::max(f.scalars[kBorderWidth].value, 0.0f);
  // Group members and tones 4 and 5 have no border by default. This comes after the explicit
  // widths, so an item or family can still give them one.
  if (isAttachedGroupMember(item, c) || (item.tone & 7) == 4 || (item.tone & 7) == 5) return 0;
  return c.defaultBorderWidth;
}

float queryBorderWidth(const PaintItem& item, const PaintContext& context) noexcept {
  return queryBorderWidth(item, resolveAppearanceFamily(item, context), context);
}

// Does not consult the hook; queryCornerRadii asks it before coming here. The small default
// applies to size class 1 alone, and a radius set by the item or family is not adjusted for size.
float queryCornerRadius(const PaintItem& item, const AppearanceFamily& f, const PaintContext& c) noexcept {
  float r;
  if (item.cornerRadius.present != 0) r = item.cornerRadius.value;
  else if (f.scalars[kCornerRadius].present != 0) r = f.scalars[kCornerRadius].value;
  else r = (item.sizeClass & 7) == 1 ? c.smallCornerRadius : c.cornerRadius;
  return std::max(r, 0.0f);
}

CornerRadii queryCornerRadii(const PaintItem& item, const AppearanceFamily& f, const PaintContext& c) noexcept {
  const float r = item.appearanceHook != nullptr ? askAppearanceScalar(item, c, kAppearanceCornerRadii, f, 0)
                                                 : queryCornerRadius(item, f, c);
  // An owner for control queries has the last word on the shape. It receives the radius and the
  // group membership worked out here, and the rules below are then skipped.
  if (hasControlQueryOwner(c)) return queryControlCornerRadii(item, r, isAttachedGroupMember(item, c), c);
  // A member of an attached group keeps the full radius on its four corners.
  if (isAttachedGroupMember(item, c)) return {r, r, r, r};
  // Outside attached groups the position squares off the joined sides. With a radius of 6,
  // position 1 gives {6, 0, 0, 6}, position 2 four zeros and position 3 {0, 6, 6, 0}, so
  // neighbours meet with straight edges.
  switch (item.groupPosition & 3) {
    case 0: return {r, r, r, r};
    case 1: return {r, 0, 0, r};
    case 2: return {0, 0, 0, 0};
    default: return {0, r, r, 0};
  }
}

CornerRadii queryCornerRadii(const PaintItem& item, const PaintContext& context) noexcept {
  return queryCornerRadii(item, resolveAppearanceFamily(item, context), context);
}

// The context parameter is unnamed because it is not used: the hook is asked with
// kDefaultPaintContext, and the built-in path needs just the item, the family and defaultRadius.
CornerRadii querySurfaceCornerRadius(const PaintItem& item, const AppearanceFamily& f, const PaintContext&,
                                     float defaultRadius) noexcept {
  if (item.appearanceHook != nullptr) {
    const float hooked =
        std::max(askAppearanceScalar(item, kDefaultPaintContext, kAppearanceSurfaceRadius, f, defaultRadius), 0.0f);
    return {hooked, hooked, hooked, hooked};
  }
  float r;
  // A radius set on the item is taken as given. One from the family or the default is adjusted for
  // size, so a default of 8 becomes 6 in class 1 and 10 in class 2.
  if (item.cornerRadius.present != 0) r = std::max(item.cornerRadius.value, 0.0f);
  else r = sizeAdjustedRadius(f.scalars[kCornerRadius].present != 0 ? f.scalars[kCornerRadius].value : defaultRadius,
                              item.sizeClass);
  return {r, r, r, r};
}

}  // namespace ui::paint
