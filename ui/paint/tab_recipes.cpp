/*
 * Draws one tab, either as an underline tab or as a pill, by appending commands to a display list.
 * drawTab is the entry: with a control extension hook it hands over to playTabProgram, which turns
 * the tab's state into bits, fetches a list of steps and draws them in order; without one it draws
 * the built-in sequence itself. Both ways share the font, padding and icon metrics and get the
 * underline bar from tabIndicatorRect. The built-in way takes its radius from tabRadius and its
 * colours from tabPartColor. Drawing stops at the first append that fails and returns its error.
 */
#include "ui/paint/tab_recipes.h"

#include <algorithm>
#include <cmath>

#include "ui/layout/widget_metric_hook.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/control_recipe_programs.h"
#include "ui/paint/control_recipe_wire.h"

namespace ui::paint {

namespace {

namespace rw = recipe_wire;

// The control geometry query's sub-kind for the underline bar.
constexpr std::uint8_t kTabIndicatorGeometry = 7;

// Only the lowest bit counts: a value of 2 still means pill tabs, 3 means underline tabs.
bool underline(const PaintContext& c) noexcept { return (c.underlineTabs & 1) != 0; }

// The low three bits choose the step: 1 shrinks, 2 grows, the rest leave the value alone. The
// floor guards the shrinking case only, so with step 1 and floor 8 a value of 14 becomes 13 and 8
// stays 8, but 5 in size class 0 stays 5.
float stepBySize(float v, std::uint8_t sizeClass, float step, float floor) noexcept {
  switch (sizeClass & 7) {
    case 1: return std::max(v - step, floor);
    case 2: return v + step;
    default: return v;
  }
}

// The widget metric codes of the tab's metrics, asked of a control query owner.
constexpr std::uint8_t kTabFontMetric = 21, kTabPaddingMetric = 23, kTabIconSizeMetric = 24, kTabIconGapMetric = 25,
                        kTabBarThicknessMetric = layout::kMetricScaled;

// The underline adjustment comes before the size class and has its own lower limit of 8. With a
// font of 14 and a tabFontSizeStep of -1, an underline tab gets 13, or 12 in size class 1. The
// result is what controlMetric is given as the built-in value.
float tabFontSize(const PaintItem& item, const PaintContext& c) noexcept {
  float f = c.controlFontSize;
  if (underline(c)) f = std::max(f + c.tabFontSizeStep, 8.0f);
  return controlMetric(kTabFontMetric, item, c, stepBySize(f, item.sizeClass, 1, 8));
}

// The size step is taken before density scales the sum: padding 12 with step 2, size class 1 and a
// density factor of 0.5 gives (12 - 2) x 0.5 = 5, not 4.
float tabPaddingFor(const PaintItem& item, const PaintContext& c) noexcept {
  const float p = underline(c) ? std::max(c.underlineTabPadding, 0.0f) : c.tabPadding;
  return controlMetric(kTabPaddingMetric, item, c,
                       stepBySize(p, item.sizeClass, c.spacingSizeStep, 0) * densityFactor(c.density));
}

// The icon size (font size plus tabIconSizeExtra) and the gap after it.
float tabIconSize(const PaintItem& item, const PaintContext& c, float fontSize) noexcept {
  // The font size passed in has already been stepped by size class, so the icon follows the class
  // without a step of its own.
  return controlMetric(kTabIconSizeMetric, item, c, c.tabIconSizeExtra + fontSize);
}
// Density scales the gap, but the size class does not.
float tabIconGap(const PaintItem& item, const PaintContext& c) noexcept {
  return controlMetric(kTabIconGapMetric, item, c, c.tabIconGap * densityFactor(c.density));
}

// The first source present wins: the item's own radius, used without size step or reduction, then
// the family's, then 0 for underline tabs, then the container's radius less 3. If the size step
// leaves the base at 10 the pill gets 7, and a base of 2 ends at 0 instead of -1.
float tabRadius(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  if (item.cornerRadius.present != 0) return std::max(item.cornerRadius.value, 0.0f);
  // The family's and the pill's radius take the size-class step, which the appearance owner
  // answers when the item has one; the pill then loses 3.
  if (family.scalars[kCornerRadius].present != 0)
    return std::max(sizeStepRadius(item, family, c, family.scalars[kCornerRadius].value), 0.0f);
  // This test stands after the family's radius, so a family that sets one rounds underline tabs
  // too.
  if (underline(c)) return 0;
  const OptionalScalar& container = c.panelFamily.scalars[kCornerRadius];
  const float base = container.present != 0 ? container.value : c.cornerRadius;
  return std::max(sizeStepRadius(item, family, c, base) - 3, 0.0f);
}

bool isSelectedTab(const PaintItem& item) noexcept { return isControlOn(item); }

// The one test for whether a tab has a background. drawTab, the program's state bits and
// tabPartColor share it, so they agree on when a fill exists.
bool hasPlainFill(const PaintItem& item, const AppearanceFamily& family) noexcept {
  return item.overrides[kFillOverride].present != 0 || family.colors[kRestFill].present != 0;
}

// Snapping comes last because it works on the finished stroke, with frame and line width both
// filled in. The caller passes the radii it used for the fill so the two outlines match.
PlatformError strokeBorder(DisplayListBuffer& list, std::uint64_t id, const PaintItem& item,
                           const AppearanceFamily& family, const PaintContext& c, CornerRadii radii,
                           RenderColor color) noexcept {
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  cmd.strokeRect = {id, item.frame, radii, lineWidthRule(item, family, c, c.defaultBorderWidth), solidPaint(color)};
  cmd.strokeRect = snapStrokeRectToDevicePixels(cmd.strokeRect, c);
  return appendCommand(list, cmd);
}

// The tab's corner radius asked of the control extension: the round rule with default 0 for
// underline tabs, the pill rule over the container's radius (or cornerRadius) for pill tabs.
float programRadius(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  // The base radius goes out as it is: neither the size step nor the 3 that tabRadius takes off is
  // applied on this side.
  if (underline(c)) return queryControlPartRadius(item, family, c, rw::part_radius::kRoundRule, 0, true);
  const OptionalScalar& container = c.panelFamily.scalars[kCornerRadius];
  return queryControlPartRadius(item, family, c, rw::part_radius::kPillTabRule,
                                container.present != 0 ? container.value : c.cornerRadius, true);
}

// Everything the steps may need is worked out before the program is requested, since the state
// bits and the label width are part of that request. The steps then choose what is drawn, in which
// order and under which part number.
PlatformError playTabProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = controlKindFamily(item, c);
  const bool selected = isSelectedTab(item);
  const float f = tabFontSize(item, c);
  const float p = tabPaddingFor(item, c);
  const std::string_view label = itemLabel(item);
  const std::string_view icon = itemIconName(item);
  const float labelWidth = measureItemText(item, c, label, f);
  // The bar is looked up for unselected tabs as well. The indicator bit therefore says that a bar
  // has a place, and the on bit separately says that the tab is selected.
  const std::optional<RenderRect> bar = tabIndicatorRect(item, c);
  std::uint32_t state = recipeProgramState(item, c);
  if (selected) state |= rw::kOn;
  if (underline(c)) state |= rw::kUnderline;
  if (hasPlainFill(item, family)) state |= rw::kHasFill;
  if (bar) state |= rw::kIndicator;
  const auto color = [&](std::uint8_t variant) {
    return controlPayloadColor(c, item, rw::kTabProgram, variant, family);
  };
  // Asked once, ahead of the radius and the program, and used for both the icon and the label. The
  // other colours are asked only when a step draws them.
  const RenderColor labelColor = color(rw::kLabelVariant);
  const CornerRadii radii = uniformRadii(programRadius(item, family, c));
  const ControlProgram program = controlCommandProgram(c, rw::kTabProgram, state, labelWidth, item.frame, f);
  const IndicatorLayout layout =
      layoutIndicatorAndLabel(item, tabIconSize(item, c, f), tabIconGap(item, c), labelWidth, p, !label.empty(), c);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    const auto id = [&] { return controlPartIdentity(c, item.drawingId, step.operand); };
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0:
        // The step's value tells the fills apart: pill, plain background, and anything else the
        // bar. A bar step for a tab without a bar draws nothing and still counts as success.
        if (step.value == rw::kTabPill)
          e = appendFillRoundedRect(list, id(), item.frame, radii, color(rw::kValueVariant));
        else if (step.value == rw::kTabBackground)
          e = appendFillRoundedRect(list, id(), item.frame, radii, color(rw::kFillVariant));
        else if (bar)
          e = appendFillRect(list, id(), *bar, color(rw::kThumbVariant));
        break;
      case 1: e = strokeBorder(list, id(), item, family, c, radii, color(rw::kBorderVariant)); break;
      case 2: e = drawFocusRing(list, item, c, step.operand, item.frame, radii); break;
      case 3:
        // A tab without an icon name skips the step, so no placeholder is drawn for it.
        if (icon.empty()) break;
        e = emitControlPrimitive(list, iconOwnerIdentity(item.drawingId, step.operand), step.operand, layout.indicator,
                                 labelColor, iconOrPlaceholder(icon), c.controlExtensionHook);
        break;
      case 4: {
        TextLine line{};
        line.identity = id();
        line.text = label;
        line.fontSize = f;
        line.color = labelColor;
        // Beside an icon the label gets the rectangle of the layout. Otherwise it has the whole
        // frame, with the padding as inset.
        if (step.value == rw::kTabLabelBesideIcon) {
          line.rect = layout.label;
        } else {
          line.rect = item.frame;
          line.inset = p;
          line.alignment = 1;
        }
        e = appendTextLine(list, item, c, line);
        break;
      }
      default: unsupportedControlStep();
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

namespace {

// Geometry sub-kind 7; zero inputs for a tab that has no bar.
std::optional<RenderRect> askTabIndicator(const PaintItem& item, const PaintContext& c, const float* inputs) noexcept {
  ControlGeometryQuestion q = controlGeometryQuestion(item, kTabIndicatorGeometry);
  // A non-null pointer must lead to five floats. Null leaves the inputs as controlGeometryQuestion
  // set them.
  if (inputs != nullptr)
    for (int i = 0; i < 5; ++i) q.inputs[i] = inputs[i];
  const ControlGeometryAnswer a = queryControlGeometry(q, c);
  // The lowest presence bit says whether the first shape was answered; without it the shape is not
  // read.
  if ((a.presence & 1u) == 0) return std::nullopt;
  return a.shapes[0];
}

}  // namespace

// The frame is used here as the item holds it, so its height may be negative and is compared by
// size. A height of -30 and an answer of 2 give 2; a height of 1 gives 1.
std::optional<RenderRect> queryTabIndicatorGeometry(const PaintItem& item, const PaintContext& c, float labelWidth,
                                                    float iconWidth, float padding) noexcept {
  // The bar thickness is the owner's scaled metric of tabIndicatorThickness, held to the frame's height.
  const float thickness = std::min(std::fabs(item.frame.height),
                                   controlMetric(kTabBarThicknessMetric, item, c, c.tabIndicatorThickness));
  // The order is the one the geometry question expects. The closing 1 keeps this question distinct
  // from the all-zero one even when text, icon and padding measure 0.
  const float inputs[5] = {labelWidth, iconWidth, padding, thickness, 1};
  return askTabIndicator(item, c, inputs);
}

// Selection plays no part here; the caller decides whether the bar is drawn. With a query owner,
// pill tabs and empty frames are still asked about, so the owner can answer with a bar for them.
std::optional<RenderRect> tabIndicatorRect(const PaintItem& item, const PaintContext& c) noexcept {
  RenderRect f = item.frame;
  if (!underline(c) || f.width == 0 || f.height == 0) {
    if (hasControlQueryOwner(c)) return askTabIndicator(item, c, nullptr);
    return std::nullopt;
  }
  // A frame with negative extents is turned round so that x and y name the left and top edges: x
  // 100 with width -40 becomes x 60 with width 40.
  if (f.width < 0) f.x += f.width, f.width = -f.width;
  if (f.height < 0) f.y += f.height, f.height = -f.height;
  const float m = std::min(f.height, c.tabIndicatorThickness * densityFactor(c.density) * sizeFactor(item.sizeClass));
  const float size = tabFontSize(item, c);
  const std::string_view label = itemLabel(item);
  const float t = measureItemText(item, c, label, size);
  float u = 0;
  // The gap counts only when a label follows: an icon of 16 and a gap of 6 add 22 beside a label
  // and 16 alone.
  if (!itemIconName(item).empty()) u = tabIconSize(item, c, size) + (label.empty() ? 0 : tabIconGap(item, c));
  const float p = tabPaddingFor(item, c);
  // The owner needs the three measurements, so this comes after them. The thickness worked out
  // above is left aside on this path, as the owner is asked for its own.
  if (hasControlQueryOwner(c)) return queryTabIndicatorGeometry(item, c, t, u, p);
  // In a frame at 0, 0 of 100 x 30, a label of 40 with padding 8 and thickness 2 gives a bar 56
  // wide at x 22, y 28. With neither label nor icon the bar spans the frame. Snapping comes last,
  // after centring.
  const float b = t + u > 0 ? std::min(f.width, t + u + 2 * p) : f.width;
  return snapRectToDevicePixels(RenderRect{f.x + (f.width - b) / 2, f.y + f.height - m, b, m}, c);
}

// The choice of colour is the same pattern throughout, an override or family colour before the
// context's, but the variants differ in which query the result passes through, if any.
RenderColor tabPartColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c, bool selected,
                         bool underlineStyle, std::uint8_t variant) noexcept {
  switch (variant) {
    case rw::kValueVariant:  // the selected pill
      return queryAccentOverrideColor(item, familyColorOr(family, kSelectedFill, c.controlColor));
    case rw::kThumbVariant:  // the underline bar
      return queryAccentOverrideColor(item, familyColorOr(family, kSelectedFill, c.foregroundColor));
    case rw::kBorderVariant: {  // the pill's border: no query, no dimming
      const OptionalColor& o = item.overrides[kBorderOverride];
      return o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kBorder, c.borderColor);
    }
    case rw::kLabelVariant:
      if (!underlineStyle)
        return queryAppearanceColor(
            item, c, familyColorOr(family, kContent, selected ? c.foregroundColor : c.mutedForegroundColor));
      // A selected tab keeps the strong colour even when disabled, while hover counts only when
      // enabled. The override is returned directly here; the muted colour below goes through the
      // appearance query instead.
      if (selected || (item.hovered && !item.disabled)) {
        const OptionalColor& o = item.overrides[kContentOverride];
        return o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kContent, c.foregroundColor);
      }
      return queryAppearanceColor(item, c, familyColorOr(family, kContent, c.mutedForegroundColor));
    default: {  // the plain background
      // Without a fill the answer is a value-initialised colour. drawTab makes the same test
      // before appending a background, so it does not draw that colour.
      if (!hasPlainFill(item, family)) return {};
      // The test above guarantees that one of the two is present, which is why the family's colour
      // can be read without a second check.
      const RenderColor fallback = item.overrides[kFillOverride].present != 0
                                       ? optionalColorOf(item.overrides[kFillOverride])
                                       : optionalColorOf(family.colors[kRestFill]);
      return queryFillOverrideColor(item, pickControlStateFill(item, family, c, false, isHoverShown(item), fallback));
    }
  }
}

// Append order is paint order: background or pill first, then the bar or border, then the focus
// ring, and the label last so that nothing here covers it.
PlatformError drawTab(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playTabProgram(list, item, c);
  const AppearanceFamily family = controlKindFamily(item, c);
  const bool selected = isSelectedTab(item);
  const bool style = underline(c);
  const float f = tabFontSize(item, c);
  const float p = tabPaddingFor(item, c);
  const CornerRadii radii = uniformRadii(tabRadius(item, family, c));
  const std::uint64_t id = item.drawingId;
  // An unselected pill tab shares this branch with underline tabs, so it gets a plain background
  // if there is one and no border. Part 2 can serve both the bar and the pill's border because
  // only one branch runs per tab.
  if (style || !selected) {
    if (hasPlainFill(item, family))
      if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 1), item.frame, radii,
                                                  tabPartColor(item, family, c, selected, style, rw::kFillVariant));
          e != PlatformError::Success)
        return e;
    if (style && selected)
      if (const std::optional<RenderRect> bar = tabIndicatorRect(item, c))
        if (PlatformError e = appendFillRect(list, commandIdentity(id, 2), *bar,
                                             tabPartColor(item, family, c, selected, style, rw::kThumbVariant));
            e != PlatformError::Success)
          return e;
  } else {
    // The selected pill is filled whether or not the tab has a plain fill, since its colour always
    // has a fallback in the context.
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 1), item.frame, radii,
                                                tabPartColor(item, family, c, selected, style, rw::kValueVariant));
        e != PlatformError::Success)
      return e;
    if (PlatformError e = strokeBorder(list, commandIdentity(id, 2), item, family, c, radii,
                                       tabPartColor(item, family, c, selected, style, rw::kBorderVariant));
        e != PlatformError::Success)
      return e;
  }
  // The ring gets the same frame and radii as the background, so it follows the tab's own corners.
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 4, item.frame, radii); e != PlatformError::Success) return e;
  TextLine line{};
  line.identity = commandIdentity(id, 3);
  line.text = itemLabel(item);
  line.fontSize = f;
  line.color = tabPartColor(item, family, c, selected, style, rw::kLabelVariant);
  // Pill tabs show their label alone.
  return drawIconAndLabel(list, item, c, line, style ? itemIconName(item) : std::string_view{}, tabIconSize(item, c, f),
                          tabIconGap(item, c), p);
}

}  // namespace ui::paint
