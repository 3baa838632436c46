/*
 * Turns a widget's overrides and a theme record into a final style scalar, and packs the same
 * inputs into a flat byte request when a compiled function is to decide instead.
 * resolveAppearanceScalar takes one path or the other by whether the node carries an owner. The
 * request is built over a cleared buffer with presence masks beside the values, so its reader can
 * tell an absent field from a zero one. No mutable state is kept here; themeVisual hands out a
 * reference into the caller's context or to a static empty record.
 */
#include "ui/layout/appearance.h"

#include <array>
#include <cstring>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/paint_context.h"
#include "ui/runtime/panic.h"

namespace ui::layout {
namespace {

// Storage slot of each family: the records lie as 21, 14, 2, 3, 4, 5, 6 to 13, 22, 15 to 20, 1,
// 0, 35, 24, 42, 25, 41, 26 to 34, 23, 36 to 40.
constexpr std::array<std::uint8_t, 43> kFamilySlot = [] {
  constexpr std::uint8_t order[43] = {21, 14, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 22,
                                      15, 16, 17, 18, 19, 20, 1,  0,  35, 24, 42, 25, 41, 26, 27,
                                      28, 29, 30, 31, 32, 33, 34, 23, 36, 37, 38, 39, 40};
  std::array<std::uint8_t, 43> slot{};
  // Inverts the list: order[1] is 14, so slot[14] becomes 1. Each code from 0 to 42 must stand in
  // the list exactly once, since a code left out would keep slot 0 and read family 21's record.
  for (std::uint8_t i = 0; i < 43; ++i) slot[order[i]] = i;
  return slot;
}();

constexpr VisualStyle kEmptyVisual{};

}  // namespace

const VisualStyle& themeVisual(const LayoutContext& context, std::uint8_t family) noexcept {
  // The empty code is tested first because 255 would also fail the range check below.
  if (family == kEmptyAppearanceFamily) return kEmptyVisual;
  if (family > 42) frameworkPanic("invalid compiled appearance table");
  return context.visuals[kFamilySlot[family]];
}

namespace {

// An absent colour leaves its bytes alone, so the caller must have zeroed them. The bytes are
// copied because the destination is a plain byte pointer with no promised float alignment.
void putColor(std::uint8_t* at, const OptionalColor& c) noexcept {
  if (c.present == 0) return;
  const float v[4] = {c.r, c.g, c.b, c.a};
  std::memcpy(at, v, sizeof v);
}

// The theme's colours and values at 272 to 451. A layout context holds no palette of its own:
// every view's theme is the built-in one, whose colours and values paint reads. They go in the
// order paint's own appearance requests carry them at the same offsets (surface, control, control
// hover, control active, foreground, border, primary, primary content and tint; then disabled
// opacity, the hover, press and secondary hover alpha factors, the three tint alphas, the
// default border width and the corner radius), so one appearance function reads the theme alike
// whichever side asks.
void putTheme(std::uint8_t* request) noexcept {
  const PaintContext& theme = kDefaultPaintContext;
  const PaintColor* colors[appearance_request::kThemeColorCount] = {
      &theme.surfaceColor,    &theme.controlColor,  &theme.controlHoverColor,
      &theme.controlActiveColor, &theme.foregroundColor, &theme.borderColor,
      &theme.primaryColor,    &theme.primaryContentColor, &theme.tintColor};
  for (std::size_t i = 0; i < appearance_request::kThemeColorCount; ++i) {
    const float v[4] = {colors[i]->r, colors[i]->g, colors[i]->b, colors[i]->a};
    // Colour i starts at 272 + 16 * i, so the tint (i = 8) fills 400 to 415 and the values follow
    // at 416.
    std::memcpy(request + appearance_request::kThemeAt + 16 * i, v, sizeof v);
  }
  const float values[appearance_request::kThemeValueCount] = {
      theme.disabledOpacity, theme.hoverAlphaFactor, theme.pressAlphaFactor, theme.secondaryHoverAlphaFactor,
      theme.tintAlpha,       theme.tintHoverAlpha,   theme.tintPressAlpha,   theme.defaultBorderWidth,
      theme.cornerRadius};
  std::memcpy(request + appearance_request::kThemeValuesAt, values, sizeof values);
}

}  // namespace

float fillAppearanceRequest(std::uint8_t* request, const WidgetNode& widget, const LayoutContext& context,
                            std::uint8_t query, const VisualStyle& style, const OptionalColor& defaultColor,
                            float defaultValue) noexcept {
  namespace r = appearance_request;
  // Must come before any field is written: absent colours, integers and scalars, byte 2 and the
  // last four bytes are zero only because of this.
  std::memset(request, 0, r::kSize);
  request[r::kTagAt] = r::kTag;
  request[r::kQueryAt] = query;
  request[r::kKindAt] = static_cast<std::uint8_t>(widget.kind & 63u);
  request[r::kSizingModeAt] = widget.sizingMode;
  request[r::kSizeClassAt] = widget.sizeClass;
  std::uint8_t state = 0;
  if ((widget.disabled & 1u) != 0) state |= r::kStateDisabled;
  if ((widget.stateFlag1 & 1u) != 0) state |= r::kStateFlag1;
  if ((widget.expanded & 1u) != 0) state |= r::kStateExpanded;
  if ((widget.stateFlag3 & 1u) != 0) state |= r::kStateFlag3;
  if ((widget.overrideState & 1u) != 0) state |= r::kStateOverride;
  request[r::kStateAt] = state;
  // Any non-zero presentation sets bit 0, while only the low bit of stackGapTheme counts:
  // presentation 2 with stackGapTheme 1 gives 3.
  request[r::kFlagsAt] = static_cast<std::uint8_t>((widget.presentation != 0 ? 1u : 0u) |
                                                   ((context.stackGapTheme & 1u) != 0 ? 2u : 0u));
  std::uint32_t mask = 0;
  for (int i = 0; i < 9; ++i)
    if (style.colors[i].present != 0) {
      mask |= 1u << i;
      putColor(request + r::kStyleColorsAt + 16 * static_cast<std::size_t>(i), style.colors[i]);
    }
  // The comma keeps the mask bit and the copy under one condition; splitting them into two
  // statements without braces would copy the value even when absent.
  if (style.integerPresent != 0) mask |= 1u << 9, std::memcpy(request + r::kStyleIntegerAt, &style.integer, 4);
  if (style.scalarPresent != 0) mask |= 1u << 10, std::memcpy(request + r::kStyleScalarAt, &style.scalar, 4);
  std::memcpy(request + r::kStyleMaskAt, &mask, 4);
  // The override mask has its own numbering: six colours, then the integer at bit 6 and the scalar
  // at bit 7, against bits 9 and 10 in the style mask.
  std::uint32_t own = 0;
  for (int i = 0; i < 6; ++i)
    if (widget.overrideColors[i].present != 0) {
      own |= 1u << i;
      putColor(request + r::kOverrideColorsAt + 16 * static_cast<std::size_t>(i), widget.overrideColors[i]);
    }
  if (widget.overrideIntegerPresent != 0)
    own |= 1u << 6, std::memcpy(request + r::kOverrideIntegerAt, &widget.overrideInteger, 4);
  if (widget.overrideScalarPresent != 0)
    own |= 1u << 7, std::memcpy(request + r::kOverrideScalarAt, &widget.overrideScalar, 4);
  std::memcpy(request + r::kOverrideMaskAt, &own, 4);
  putTheme(request);
  if (context.visualExtraColor.present != 0) {
    request[r::kExtraColorPresentAt] = 1;
    putColor(request + r::kExtraColorAt, context.visualExtraColor);
  }
  // The flag is forced on in a copy, as putColor would otherwise skip a default colour marked
  // absent and leave zeros.
  OptionalColor shown = defaultColor;
  shown.present = 1;
  putColor(request + r::kDefaultColorAt, shown);
  std::memcpy(request + r::kDefaultValueAt, &defaultValue, 4);
  return defaultValue;
}

float resolveAppearanceScalar(const WidgetNode& widget, const VisualStyle& style, float fallback) noexcept {
  if (widget.appearanceOwner != nullptr) {
    namespace r = appearance_request;
    // The caller's context does not reach this function, so the stack gap flag and the extra
    // colour in the request are those of the default context.
    static constexpr LayoutContext kTheme = defaultLayoutContext();
    std::uint8_t request[r::kSize];
    fillAppearanceRequest(request, widget, kTheme, r::kScalarQuery, style, OptionalColor{0, 0, 0, 1, 1}, fallback);
    std::uint8_t answer[r::kScalarAnswer];
    const auto hook = reinterpret_cast<ExtensionHook>(const_cast<void*>(widget.appearanceOwner));
    const std::size_t n =
        callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid compiled appearance scalar"));
    // The function's answer is returned without the clamp to zero that ends the built-in path.
    return CompiledAnswerView{answer, n}.f32(0);
  }
  float v = fallback;
  if (widget.overrideScalarPresent != 0) v = widget.overrideScalar;
  else if (style.scalarPresent != 0) v = style.scalar;
  // The clamp comes after the choice, so a negative override still wins: an override of -3 over a
  // style scalar of 3 gives 0, not 3.
  return v < 0.0f ? 0.0f : v;
}

}  // namespace ui::layout
