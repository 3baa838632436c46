// The frame the control recipes share: how they read a widget's value, label and icon, the
// corner radius and line width rules, the state fill and the disabled colour rules, the label a
// toggle draws beside its indicator, path points on device pixels, and the metrics (font sizes
// by size class, insets and gaps by size class and density, icon sizes) of the row, badge and
// field recipes. Pure apart from the appends; nothing allocates.
//
// A colour chain reads the item's family first and the theme last; where a rule ends in an
// override query (fill, accent, border, content) the item's matching colour override replaces
// the chosen colour.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/paint/appearance.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/display_list.h"

namespace ui::paint {

// The widget's value (0 without a node), label, icon name and text flag (bit 0: the text may
// overflow its box).
[[nodiscard]] float itemValue(const PaintItem& item) noexcept;
[[nodiscard]] std::string_view itemLabel(const PaintItem& item) noexcept;
[[nodiscard]] std::string_view itemIconName(const PaintItem& item) noexcept;
[[nodiscard]] std::uint8_t itemTextFlag(const PaintItem& item) noexcept;
// Switched on, chosen, checked or selected: the selected flag, or a value of at least 0.5.
[[nodiscard]] bool isControlOn(const PaintItem& item) noexcept;
// Hovered and not hover-ignored.
[[nodiscard]] bool isHoverShown(const PaintItem& item) noexcept;
// The value limited to 0..1; NaN reads as 1.
[[nodiscard]] float clampedFraction(float value) noexcept;

// The corner radius override floored at 0; else the family's radius (or d) stepped by size class
// (small - 2, large + 2), floored at 0.
[[nodiscard]] float cornerRadiusRule(const PaintItem& item, const AppearanceFamily& family, float d) noexcept;
// As a recipe asks it: with an appearance owner its answer to the surface radius question (op 19,
// default d, asked with the built-in default paint context as the theme), else the rule above.
[[nodiscard]] float cornerRadiusRule(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context,
                                     float d) noexcept;
[[nodiscard]] constexpr CornerRadii uniformRadii(float r) noexcept { return {r, r, r, r}; }

// The appearance owner's questions of the control frame's rules: a radius stepped by size class
// (the default the value before the step), the line width (default d), the state fill (a copy of
// the item with the rule's selected and hovered flags, pressed, focused and disabled clear), and
// the disabled fill, content and border colours (default the colour to resolve).
inline constexpr std::uint8_t kAppearanceSizeStep = 22, kAppearanceLineWidth = 24, kAppearanceStateFill = 32,
                              kAppearanceDisabledFill = 34, kAppearanceDisabledContent = 35,
                              kAppearanceDimmedBorder = 36;

// Each rule comes twice: the built-in rule alone, and as a recipe asks it, which is the item's
// appearance owner's answer when the item has one and the built-in rule otherwise.

// v stepped by size class (small - 2 at least 0, large + 2).
[[nodiscard]] float sizeStepRule(const PaintItem& item, float v) noexcept;
[[nodiscard]] float sizeStepRadius(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context,
                                   float v) noexcept;
// The border width override, else the family's width, else d; floored at 0.
[[nodiscard]] float lineWidthRule(const PaintItem& item, const AppearanceFamily& family, float d) noexcept;
[[nodiscard]] float lineWidthRule(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context,
                                  float d) noexcept;

// Selected: selected > hovered > rest fill > fallback; hovered: hovered > rest > fallback;
// otherwise rest > fallback.
[[nodiscard]] RenderColor pickControlStateFill(const AppearanceFamily& family, bool selected, bool hovered,
                                               RenderColor fallback) noexcept;
[[nodiscard]] RenderColor pickControlStateFill(const PaintItem& item, const AppearanceFamily& family,
                                               const PaintContext& context, bool selected, bool hovered,
                                               RenderColor fallback) noexcept;
// A disabled item's fill takes the family's disabled fill, else its alpha x disabledOpacity
// unless the family has a disabled content colour. The content rule swaps the two roles.
[[nodiscard]] RenderColor disabledFillRule(const PaintItem& item, const AppearanceFamily& family,
                                           const PaintContext& context, RenderColor c) noexcept;
[[nodiscard]] RenderColor disabledContentRule(const PaintItem& item, const AppearanceFamily& family,
                                              const PaintContext& context, RenderColor c) noexcept;
[[nodiscard]] RenderColor resolveDisabledFillColor(const PaintItem& item, const AppearanceFamily& family,
                                                   const PaintContext& context, RenderColor c) noexcept;
[[nodiscard]] RenderColor resolveDisabledContentColor(const PaintItem& item, const AppearanceFamily& family,
                                                      const PaintContext& context, RenderColor c) noexcept;
// A disabled item's border at alpha x disabledOpacity unless the family has either disabled slot.
[[nodiscard]] RenderColor dimmedBorderRule(const PaintItem& item, const AppearanceFamily& family,
                                           const PaintContext& context, RenderColor c) noexcept;
[[nodiscard]] RenderColor dimmedBorderColor(const PaintItem& item, const AppearanceFamily& family,
                                            const PaintContext& context, RenderColor c) noexcept;
// Slot of the family when present, else the theme colour.
[[nodiscard]] RenderColor familyColorOr(const AppearanceFamily& family, int slot, const PaintColor& theme) noexcept;
[[nodiscard]] RenderColor optionalColorOf(const OptionalColor& c) noexcept;

// Each coordinate on device pixels under geometry snapping (halves away from zero); with a
// control query owner, its content answer (sub-kind 1: inputs the point, answer the pair).
[[nodiscard]] RenderPoint snapPathPointToDevicePixels(RenderPoint p, const PaintContext& context) noexcept;

// (x, frame y, max(frame right - x, 1), frame height).
[[nodiscard]] RenderRect controlLabelRect(const PaintItem& item, float x) noexcept;
// The label from x to the frame's right edge at controlFontSize by size class, one start-aligned
// line; nothing for an empty label. With a control query owner the label rectangle is its
// content answer (sub-kind 5: rectangle 1 the frame, input 0 x; answer rectangle 1); with a
// control extension the identity is its op 47 answer.
[[nodiscard]] PlatformError drawControlLabel(DisplayListBuffer& list, const PaintItem& item,
                                             const PaintContext& context, std::uint64_t part, RenderColor color,
                                             float x) noexcept;

// Metrics by size class (0 regular, 1 small, 2 large; other classes as regular).
// baseFontSize; small - 1 (at least 8), large + 1; kind 26 at classes 4 and 5 to 7 the title and
// display sizes.
[[nodiscard]] float bodyFontSize(const PaintItem& item, const PaintContext& context) noexcept;
// controlFontSize stepped alike; the badge starts one lower (at least 8).
[[nodiscard]] float controlFontSizeFor(const PaintItem& item, const PaintContext& context) noexcept;
[[nodiscard]] float badgeFontSize(const PaintItem& item, const PaintContext& context) noexcept;
// A metric rule's value: with the control query hook, the owner's answer to the widget metric
// request of the code (asked with the built-in value as its argument, the default the owner may
// keep); without it the built-in value.
// The rich widgets ask the same exchange with their node: a text widget's font size (kBodyFont)
// and wrap width, an icon glyph's size without a frame height, its preferred size and its
// minimum (asked with the base length 12, which the owner scales by density and size class).
namespace control_metric {
inline constexpr std::uint8_t kBodyFont = 1, kControlFont = 2, kBadgeFont = 3, kBadgeIconSize = 13, kBadgeIconGap = 14,
                              kRowIconSize = 15, kRowIconGap = 16, kInset = 19;
inline constexpr std::uint8_t kGlyphSize = 0, kGlyphPreferredSize = 4, kWrapWidth = 6, kGlyphMinimumSize = 27;
inline constexpr float kGlyphMinimumBase = 12;
}  // namespace control_metric
[[nodiscard]] float controlMetric(std::uint8_t code, const PaintItem& item, const PaintContext& context,
                                  float builtin) noexcept;
[[nodiscard]] float controlMetric(std::uint8_t code, const WidgetNode& node, const PaintContext& context,
                                  float builtin) noexcept;
// base stepped by spacingSizeStep (small: minus, at least 0; large: plus), times the density factor.
[[nodiscard]] float sizedInset(float base, const PaintItem& item, const PaintContext& context) noexcept;
// A font size plus iconSizeExtra.
[[nodiscard]] float iconSizeFor(float fontSize, const PaintContext& context) noexcept;

// An icon is one part that yields many commands (a transform, a stroke per path, the inverse
// transform), so its commands are named from primitiveIdentity(kIconIdentitySeed, drawing id,
// part) rather than from drawing id x 16, which would run into the next drawing id's parts.
inline constexpr std::uint64_t kIconIdentitySeed = 0x5eed59a200000011ULL;
[[nodiscard]] std::uint64_t iconOwnerIdentity(std::uint64_t drawingId, std::uint64_t part) noexcept;
// The drawing fitted and centred in rect, in colour, under the item's icon identities.
[[nodiscard]] PlatformError drawItemIcon(DisplayListBuffer& list, const PaintItem& item, std::uint64_t part,
                                         RenderRect rect, RenderColor color, const VectorDrawing& drawing) noexcept;

// The drawing of an icon name: the set's entry, else the placeholder (unknown and "app:" names).
[[nodiscard]] const VectorDrawing& iconOrPlaceholder(std::string_view name) noexcept;

// One line of text in the first text style (the second with the widget's second-style flag)
// placed in r as the metrics rules say: the baseline of textBaselineOrigin(r, inset) snapped as a
// text origin, a line width of max(r width - 2 x inset, 1), 1.25 sizes high.
struct TextLine {
  std::uint64_t identity;
  std::string_view text;
  RenderRect rect;
  float inset;
  float fontSize;
  std::uint8_t alignment;  // 0 start, 1 centre, 2 end
  RenderColor color;
  std::uint64_t face;  // 0: the item's text style
};
[[nodiscard]] PlatformError appendTextLine(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                           const TextLine& line) noexcept;

// A control's label line (line.text in line.color) with an optional leading icon of `iconSize`
// units drawn as part 5 in the same colour: icon and label side by side with `gap` between them
// inside `padding`, nothing more when the label is empty; without an icon the label is centred in
// the frame, inset by `padding`.
[[nodiscard]] PlatformError drawIconAndLabel(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                             TextLine line, std::string_view icon, float iconSize, float gap,
                                             float padding) noexcept;

// The width of text at a font size in the item's text style (the context's measurer, else the
// estimate).
[[nodiscard]] float measureItemText(const PaintItem& item, const PaintContext& context, std::string_view text,
                                    float fontSize) noexcept;

}  // namespace ui::paint
