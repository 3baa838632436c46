// A compiled appearance owner that answers every exchange with the built-in rules, decoding the
// widget, family and theme from the request alone: a gallery drawn through it must come out as
// without it. Test code only, standing in for an application's compiled appearance function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ui/paint/appearance.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/effect_plans.h"
#include "ui/paint/focus_group_recipes.h"
#include "ui/paint/row_recipes.h"
#include "ui/paint/status_recipes.h"
#include "ui/paint/surfaces.h"
#include "ui/paint/text_input_recipes.h"
#include "ui/paint/text_support.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint::testing_programs {

namespace aw = appearance_wire;

// Reads 16 bytes: red, green, blue and alpha as consecutive floats. The loops that step through
// color tables by 16 * i rely on this size.
inline RenderColor colorAt(const std::uint8_t* at) { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }
// The same 16-byte layout, read into the type that the theme's fields use.
inline PaintColor paintColorAt(const std::uint8_t* at) { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }

// The widget and theme a query request describes (the item carries no hook).
inline PaintItem decodedItem(const std::uint8_t* r) {
  // Value-initialized, so whatever the request does not carry stays zero and each override starts
  // absent.
  PaintItem item{};
  item.kind = r[aw::kKindAt];
  item.tone = r[aw::kToneAt];
  item.sizeClass = r[aw::kSizeClassAt];
  // One byte packs six independent state flags, so several can be set at once, such as selected
  // and hovered.
  const std::uint8_t s = r[aw::kStateAt];
  item.disabled = (s & aw::kStateDisabled) != 0;
  item.pressed = (s & aw::kStatePressed) != 0;
  item.selected = (s & aw::kStateSelected) != 0;
  item.hovered = (s & aw::kStateHovered) != 0;
  item.hoverIgnored = (s & aw::kStateHoverIgnored) != 0;
  item.focused = (s & aw::kStateFocused) != 0;
  // The position is a two-bit field, 0 to 3. The mask drops the other bits of this byte, which
  // decodedContext reads for the attached and disabled-border flags.
  item.groupPosition = static_cast<std::uint8_t>((r[aw::kGroupAt] >> aw::kGroupPositionShift) & 3u);
  // Bits 0 to 5 mark color overrides, bit 6 the corner radius and bit 7 the border width. A mask
  // of 0x41, for example, carries color 0 and a radius.
  const std::uint32_t mask = get32(r + aw::kOverrideMaskAt);
  for (int i = 0; i < 6; ++i)
    if ((mask & (1u << i)) != 0) {
      // Color slots sit at fixed places and are not packed: with only bit 2 set, the color is
      // still read 32 bytes into the table.
      const RenderColor c = colorAt(r + aw::kOverrideColorsAt + 16 * i);
      // The trailing 1 is the presence flag. Readers test it rather than the color, so a fully
      // transparent override still counts.
      item.overrides[i] = {c.r, c.g, c.b, c.a, 1};
    }
  if ((mask & (1u << 6)) != 0) item.cornerRadius = {getF(r + aw::kOverrideRadiusAt), 1};
  if ((mask & (1u << 7)) != 0) item.borderWidth = {getF(r + aw::kOverrideBorderWidthAt), 1};
  return item;
}

inline PaintContext decodedContext(const std::uint8_t* r) {
  // Starts from the default theme, so fields the request has no room for keep their default
  // values.
  PaintContext c = kDefaultPaintContext;
  // The order of these pointers is the order of the colors in the request: entry 6, the primary
  // color, is read at byte 96 of the table. Reordering them would swap colors silently, and a
  // count above nine would leave null pointers for the loop to write through.
  PaintColor* colors[aw::kThemeColorCount] = {&c.surfaceColor,       &c.controlColor,    &c.controlHoverColor,
                                              &c.controlActiveColor, &c.foregroundColor, &c.borderColor,
                                              &c.primaryColor,       &c.primaryContentColor, &c.tintColor};
  for (int i = 0; i < aw::kThemeColorCount; ++i) *colors[i] = paintColorAt(r + aw::kThemeColorsAt + 16 * i);
  // The same scheme for the scalars, four bytes each: entry 8, the corner radius, is read at byte
  // 32 of its table. This order too must match the request.
  float* values[aw::kThemeValueCount] = {&c.disabledOpacity,  &c.hoverAlphaFactor, &c.pressAlphaFactor,
                                         &c.secondaryHoverAlphaFactor, &c.tintAlpha, &c.tintHoverAlpha,
                                         &c.tintPressAlpha,   &c.defaultBorderWidth, &c.cornerRadius,
                                         &c.smallCornerRadius};
  for (int i = 0; i < aw::kThemeValueCount; ++i) *values[i] = getF(r + aw::kThemeValuesAt + 4 * i);
  c.attachedGroups = (r[aw::kGroupAt] & aw::kGroupAttached) != 0 ? 1 : 0;
  // Cleared first so that a request without the flag means no disabled border color, whatever the
  // default theme holds.
  c.disabledBorderColor = {};
  if ((r[aw::kGroupAt] & aw::kGroupDisabledBorder) != 0) {
    const RenderColor d = colorAt(r + aw::kDisabledBorderAt);
    c.disabledBorderColor = {d.r, d.g, d.b, d.a, 1};
  }
  return c;
}

// Writes the color in the layout colorAt reads and returns the bytes written, which becomes the
// program's answer length. The answer buffer needs room for 16 bytes.
inline std::size_t putAnswerColor(void* answer, RenderColor c) {
  auto* a = static_cast<std::uint8_t*>(answer);
  putF(a, c.r);
  putF(a + 4, c.g);
  putF(a + 8, c.b);
  putF(a + 12, c.a);
  return 16;
}
// The four-byte counterpart for radii, widths and other single numbers.
inline std::size_t putAnswerScalar(void* answer, float v) {
  putF(static_cast<std::uint8_t*>(answer), v);
  return 4;
}

// The built-in family choice: (family, fallback, mode).
struct FamilyChoice {
  // With mode 1, family is the overlay and fallback the base beneath it; with mode 0, family
  // stands alone. builtinAppearanceProgram writes the three in this order.
  std::uint8_t family, fallback, mode;
};
inline FamilyChoice single(std::uint8_t f) { return {f, 0, 0}; }
// The overlay comes first here, while overlayAppearanceFamily takes the base first.
inline FamilyChoice over(std::uint8_t overlay, std::uint8_t base) { return {overlay, base, 1}; }

// The selector byte says which question is asked and the widget kind refines it, so one kind can
// get different families under different selectors. In the control, surface, leaf and row cases a
// kind without a rule gets the empty family; text input falls back to the plain text input family.
inline FamilyChoice builtinFamilyChoice(const std::uint8_t* r) {
  const std::uint8_t kind = r[aw::kFamilyKindAt];
  switch (r[aw::kSelectorAt]) {
    case aw::kSelectorTone: {
      const std::uint8_t g = r[aw::kFamilyGroupAt];
      // Tested before the tone, so a member of an attached group takes the group family whatever
      // its tone or kind. Both flags are needed; a member of a group that is not attached goes on
      // to the tone rules.
      if ((g & aw::kGroupMember) != 0 && (g & aw::kGroupAttached) != 0) return single(aw::kFamilyGroup);
      // Tones serve directly as family numbers, and anything above 5 becomes 5, so a tone of 9
      // cannot run into the numbers of other families.
      const std::uint8_t tone = static_cast<std::uint8_t>(r[aw::kFamilyToneAt] < 5 ? r[aw::kFamilyToneAt] : 5);
      if (kind == 32 || kind == 50) return over(aw::kFamilyOverlay, tone);
      return single(tone);
    }
    case aw::kSelectorTextInput:
      switch (kind) {
        case 35: return over(aw::kFamilyTextInputOverlay, aw::kFamilyTextInput);
        case 37: return single(aw::kFamilySearchInput);
        case 38: return over(aw::kFamilyComboInputOverlay, aw::kFamilySearchInput);
        case 39:
        case 60: return single(aw::kFamilyTextArea);
        default: return single(aw::kFamilyTextInput);
      }
    case aw::kSelectorControl:
      // Kinds 46 to 49 take control families 0 to 3. Kind 50 is skipped because the tone selector
      // handles it, so the next line subtracts one more and 51 and 52 take 4 and 5 without a gap.
      if (kind >= 46 && kind <= 49) return single(static_cast<std::uint8_t>(aw::kFamilyControls + kind - 46));
      if (kind == 51 || kind == 52) return single(static_cast<std::uint8_t>(aw::kFamilyControls + kind - 47));
      return single(aw::kEmptyFamily);
    case aw::kSelectorSurface:
      // Surface overlays are numbered from kind 14 in both ranges: 14 to 18 give 0 to 4 over the
      // panel, and 19 to 21 give 5 to 7 over the overlay base. Only the base differs.
      if (kind >= 14 && kind <= 18) return over(static_cast<std::uint8_t>(aw::kFamilySurfaces + kind - 14), aw::kFamilyPanel);
      if (kind >= 19 && kind <= 21)
        return over(static_cast<std::uint8_t>(aw::kFamilySurfaces + kind - 14), aw::kFamilyOverlayBase);
      switch (kind) {
        case 22: return single(aw::kFamilyPanel);
        case 23: return single(aw::kFamilyOverlayBase);
        case 24: return single(aw::kFamilyMenu);
        case 25: return over(aw::kFamilySubmenu, aw::kFamilyMenu);
        case 40: return single(aw::kFamilyTooltip);
        default: return single(aw::kEmptyFamily);
      }
    case aw::kSelectorLeaf:
      switch (kind) {
        // The leaf families are consecutive although the kinds jump from 30 to 53, so each kind is
        // listed instead of computed.
        case 29: return single(aw::kFamilyLeaves);
        case 30: return single(aw::kFamilyLeaves + 1);
        case 53: return single(aw::kFamilyLeaves + 2);
        case 54: return single(aw::kFamilyLeaves + 3);
        case 55: return single(aw::kFamilyLeaves + 4);
        default: return single(aw::kEmptyFamily);
      }
    case aw::kSelectorRow:
      switch (kind) {
        case 42: return single(aw::kFamilyList);
        case 41: return over(aw::kFamilyMenuItemOverlay, aw::kFamilyList);
        case 44: return over(aw::kFamilyGridCellOverlay, aw::kFamilyList);
        default: return single(aw::kEmptyFamily);
      }
    // Every selector not listed above lands here. The base, 3, is the same family number the tone
    // case gives for tone 3.
    default: return over(aw::kFamilySelectOverlay, 3);
  }
}

// A focus ring's radius around a surface (op 18): the corner radius override (at least 0), else
// the default by size class.
inline float focusRingRadius(const PaintItem& item, float radius) {
  // An override is final: the size class adjustment below does not apply to it.
  if (item.cornerRadius.present != 0) return std::max(item.cornerRadius.value, 0.0f);
  // Only the low three bits hold the size step. A radius of 6 becomes 4 for class 1 and 8 for
  // class 2, and a radius of 1 in class 1 stops at 0.
  if ((item.sizeClass & 7u) == 1) radius = std::max(radius - 2, 0.0f);
  else if ((item.sizeClass & 7u) == 2) radius += 2;
  return std::max(radius, 0.0f);
}

// The badge's, avatar's and menu item's questions; 0 for another op.
inline std::size_t leafRowAppearance(std::uint8_t op, const PaintItem& item, const PaintContext& c,
                                     const AppearanceFamily& f, float scalar, void* answer) {
  // Reached from answerQuery's default case, so the 0 for an unknown op passes straight out as an
  // empty answer.
  switch (op) {
    case kAppearanceBadgeFill: return putAnswerColor(answer, badgeFillColor(item, c, f));
    case kAppearanceBadgeBorder: return putAnswerColor(answer, badgeBorderColor(item, c, f));
    case kAppearanceBadgeContent: return putAnswerColor(answer, badgeContentColor(item, c, f));
    case kAppearancePillRadius: return putAnswerScalar(answer, pillRadiusRule(item, f, scalar));
    case kAppearanceBadgeBorderWidth: return putAnswerScalar(answer, badgeBorderWidthRule(item, c, f));
    case kAppearanceMenuPressed: return putAnswerColor(answer, menuPressedColor(f, c));
    default: return 0;
  }
}

// Decodes the whole request once, then lets the op pick a rule. The fallback color and scalar are
// the asker's own defaults, and only some ops use them.
inline std::size_t answerQuery(const std::uint8_t* r, void* answer) {
  const PaintItem item = decodedItem(r);
  const PaintContext c = decodedContext(r);
  const AppearanceFamily f = readAppearanceRecord(r + aw::kFamilyMaskAt);
  const RenderColor fallback = colorAt(r + aw::kDefaultColorAt);
  const float scalar = getF(r + aw::kDefaultScalarAt);
  switch (r[aw::kOpAt]) {
    case kAppearanceFill: return putAnswerColor(answer, queryFillColor(item, f, c));
    case kAppearanceContent: return putAnswerColor(answer, queryContentColor(item, f, c));
    case kAppearanceControlBorder: return putAnswerColor(answer, queryControlBorderColor(item, f, c));
    case kAppearanceFamilyState: return putAnswerColor(answer, queryFamilyStateColor(item, f, c));
    case kAppearanceRowState: return putAnswerColor(answer, rowStateColor(item, f, c));
    case kAppearanceTextInputFill: return putAnswerColor(answer, queryTextInputFillColor(item, f, c));
    case kAppearanceColor: return putAnswerColor(answer, queryAppearanceColor(item, c, fallback));
    case kAppearanceAccentContent: return putAnswerColor(answer, queryAccentContentColor(item, c, fallback));
    // The rule yields a radius per corner, but the answer has room for one number, so the top left
    // stands for the surface.
    case kAppearanceSurfaceRadius: return putAnswerScalar(answer, querySurfaceCornerRadius(item, f, c, scalar).topLeft);
    case kAppearanceCornerRadii: return putAnswerScalar(answer, queryCornerRadius(item, f, c));
    case kAppearanceBorderWidth: return putAnswerScalar(answer, queryBorderWidth(item, f, c));
    case kAppearanceFocusRing: {
      // Neither the family nor the theme is consulted: the override wins, otherwise the asker's
      // color comes back unchanged.
      const OptionalColor& o = item.overrides[kFocusRingOverride];
      return putAnswerColor(answer, o.present != 0 ? RenderColor{o.r, o.g, o.b, o.a} : fallback);
    }
    case kAppearanceFillOverride: return putAnswerColor(answer, queryFillOverrideColor(item, fallback));
    case kAppearanceAccentOverride: return putAnswerColor(answer, queryAccentOverrideColor(item, fallback));
    case kAppearanceBorderOverride: return putAnswerColor(answer, queryBorderOverrideColor(item, fallback));
    // The one query answered with a single byte, 1 or 0, instead of floats.
    case kAppearanceGroup: *static_cast<std::uint8_t*>(answer) = isAttachedGroupMember(item, c) ? 1 : 0; return 1;
    case kAppearanceFamilyFill: return putAnswerColor(answer, queryFamilyFillColor(item, f, c));
    case kAppearanceFamilyBorder: return putAnswerColor(answer, queryFamilyBorderColor(item, f, c));
    case kAppearanceCaret:
      // The default handed to the rule is the family's content color when present, else the
      // theme's foreground; the request's fallback color is not used.
      return putAnswerColor(answer, queryAppearanceColor(item, c, f.colors[kContent].present != 0
                                                                      ? RenderColor{f.colors[kContent].r, f.colors[kContent].g,
                                                                                    f.colors[kContent].b, f.colors[kContent].a}
                                                                      : toRenderColor(c.foregroundColor)));
    case kAppearanceSelection:
      // The default is the theme's primary color, not the fallback the request carries.
      return putAnswerColor(answer, queryAccentOverrideColor(item, toRenderColor(c.primaryColor)));
    case kAppearanceSelectedText: {
      const OptionalColor& o = item.overrides[kAccentContentOverride];
      return putAnswerColor(answer, o.present != 0 ? RenderColor{o.r, o.g, o.b, o.a} : toRenderColor(c.primaryContentColor));
    }
    case kAppearanceTextFieldBorder: return putAnswerColor(answer, textFieldBorderColor(item, c, f));
    // The line width every asker of op 24 means: the override, the family's width, its default.
    case kAppearanceLineWidth: return putAnswerScalar(answer, lineWidthRule(item, f, scalar));
    case kAppearanceSizeStep: return putAnswerScalar(answer, sizeStepRule(item, scalar));
    case kAppearanceStateFill:
      // Only selected and hovered are passed on, so pressed and disabled have no effect on this
      // answer.
      return putAnswerColor(answer, pickControlStateFill(f, item.selected, item.hovered, fallback));
    case kAppearanceDisabledFill: return putAnswerColor(answer, disabledFillRule(item, f, c, fallback));
    case kAppearanceDisabledContent: return putAnswerColor(answer, disabledContentRule(item, f, c, fallback));
    case kAppearanceDimmedBorder: return putAnswerColor(answer, dimmedBorderRule(item, f, c, fallback));
    case kAppearanceFocusRingRadius: return putAnswerScalar(answer, focusRingRadius(item, scalar));
    default: return leafRowAppearance(r[aw::kOpAt], item, c, f, scalar, answer);
  }
}

// The request's length alone tells the three exchanges apart, so their sizes must stay distinct.
// The result is the number of answer bytes written, or 0 when the length matches none of them.
inline std::size_t builtinAppearanceProgram(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  if (length == aw::kFamilyRequestSize) {
    const FamilyChoice choice = builtinFamilyChoice(r);
    auto* a = static_cast<std::uint8_t*>(answer);
    a[0] = choice.family;
    a[1] = choice.fallback;
    a[2] = choice.mode;
    // The byte after the mode is written as zero so the answer does not carry leftover buffer
    // contents.
    a[3] = 0;
    return aw::kFamilyAnswerSize;
  }
  if (length == aw::kFallbackRequestSize) {
    // The overlay record comes from the family offset and the base from its own; exchanging them
    // would let the base's values win over the overlay's.
    const AppearanceFamily overlay = readAppearanceRecord(r + aw::kFallbackFamilyAt);
    const AppearanceFamily base = readAppearanceRecord(r + aw::kFallbackBaseAt);
    writeAppearanceRecord(static_cast<std::uint8_t*>(answer), overlayAppearanceFamily(base, overlay));
    return aw::kFallbackAnswerSize;
  }
  if (length == aw::kRequestSize) return answerQuery(r, answer);
  return 0;
}

}  // namespace ui::paint::testing_programs
