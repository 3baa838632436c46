/*
 * Turns a painted item, its appearance family and the paint context into the radii, line widths,
 * colours, font sizes and draw commands that controls are built from. Many values come as a plain
 * rule plus a variant with a context, which asks the item's appearance hook when one is set and
 * otherwise falls back to the rule. Metrics work alike through the context's control query owner,
 * with the built-in value computed first and passed along. The disabled-state functions adjust a
 * colour the caller has already chosen. Text ends in appendTextLine and icons in drawItemIcon,
 * which append to the caller's list and return a PlatformError.
 */
#include "ui/paint/control_frame.h"

#include <algorithm>
#include <cmath>

#include "ui/text/text_measure.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/layout/widget_metrics.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/icons.h"
#include "ui/paint/text_rects.h"

namespace ui::paint {

namespace {

float clamp01(float v) noexcept { return std::clamp(v, 0.0f, 1.0f); }

RenderColor dimmed(RenderColor c, const PaintContext& context) noexcept {
  c.a = clamp01(c.a * context.disabledOpacity);
  return c;
}

// Tests the presence flag, not the alpha, so a fully transparent family colour still counts as set
// and wins over fallbacks.
bool has(const AppearanceFamily& f, int slot) noexcept { return f.colors[slot].present != 0; }

// Size class lives in the low three bits: 1 steps down, 2 steps up, anything else keeps v. The
// floor applies only when stepping down, so 8.5 with step 1 and floor 8 gives 8, while a v already
// below the floor passes through unchanged for the other classes.
float stepped(float v, std::uint8_t sizeClass, float step, float floor) noexcept {
  switch (sizeClass & 7) {
    case 1:
      return std::max(v - step, floor);
    case 2:
      return v + step;
    default:
      return v;
  }
}

}  // namespace

float itemValue(const PaintItem& item) noexcept { return item.widget != nullptr ? item.widget->value : 0.0f; }

std::string_view itemLabel(const PaintItem& item) noexcept {
  const WidgetNode* w = item.widget;
  if (w == nullptr || w->label == nullptr) return {};
  return {w->label, static_cast<std::size_t>(w->labelLength)};
}

std::string_view itemIconName(const PaintItem& item) noexcept {
  const WidgetNode* w = item.widget;
  if (w == nullptr || w->iconName == nullptr) return {};
  return {w->iconName, static_cast<std::size_t>(w->iconNameLength)};
}

// Only the low bit of noWrap is passed on, so the result is 0 or 1 whatever else the field holds.
std::uint8_t itemTextFlag(const PaintItem& item) noexcept {
  return item.widget != nullptr ? static_cast<std::uint8_t>(item.widget->noWrap & 1u) : 0;
}

// A control counts as on through its selection or through its value, with exactly 0.5 already on.
// Without a widget the value reads as 0, leaving selection alone to decide.
bool isControlOn(const PaintItem& item) noexcept { return item.selected || itemValue(item) >= 0.5f; }

bool isHoverShown(const PaintItem& item) noexcept { return item.hovered && !item.hoverIgnored; }

float clampedFraction(float value) noexcept {
  // NaN has to be caught before the clamp, whose comparisons are all false for it and would hand
  // it back. It is shown as a full fraction.
  if (std::isnan(value)) return 1;
  return clamp01(value);
}

// A radius set on the item wins and is not stepped by size class. Otherwise the family's radius,
// or d, is stepped by 2: a d of 6 gives 4 for class 1 and 8 for class 2. Negative results become 0
// on both paths.
float cornerRadiusRule(const PaintItem& item, const AppearanceFamily& family, float d) noexcept {
  if (item.cornerRadius.present != 0) return std::max(item.cornerRadius.value, 0.0f);
  const float r0 = family.scalars[kCornerRadius].present != 0 ? family.scalars[kCornerRadius].value : d;
  return std::max(stepped(r0, item.sizeClass, 2, 0), 0.0f);
}

float cornerRadiusRule(const PaintItem& item, const AppearanceFamily& family, const PaintContext&, float d) noexcept {
  // The radius question carries the built-in theme, not the view's.
  if (item.appearanceHook != nullptr)
    return askAppearanceScalar(item, kDefaultPaintContext, kAppearanceSurfaceRadius, family, d);
  return cornerRadiusRule(item, family, d);
}

float sizeStepRule(const PaintItem& item, float v) noexcept { return stepped(v, item.sizeClass, 2, 0); }

float sizeStepRadius(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context,
                     float v) noexcept {
  // v goes along as the value the hook is asked about; without a hook it takes the built-in step
  // of 2, floored at 0.
  if (item.appearanceHook != nullptr) return askAppearanceScalar(item, context, kAppearanceSizeStep, family, v);
  return sizeStepRule(item, v);
}

// Precedence is the item's own width, then the family's, then d. Unlike the corner radius, the
// width does not change with the size class.
float lineWidthRule(const PaintItem& item, const AppearanceFamily& family, float d) noexcept {
  float w = d;
  if (item.borderWidth.present != 0)
    w = item.borderWidth.value;
  else if (family.scalars[kBorderWidth].present != 0)
    w = family.scalars[kBorderWidth].value;
  return std::max(w, 0.0f);
}

float lineWidthRule(const PaintItem& item, const AppearanceFamily& family, const PaintContext& context,
                    float d) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceScalar(item, context, kAppearanceLineWidth, family, d);
  return lineWidthRule(item, family, d);
}

RenderColor optionalColorOf(const OptionalColor& c) noexcept { return {c.r, c.g, c.b, c.a}; }

RenderColor familyColorOr(const AppearanceFamily& family, int slot, const PaintColor& theme) noexcept {
  return has(family, slot) ? optionalColorOf(family.colors[slot]) : toRenderColor(theme);
}

// Selection is tested before hover, and each state falls back through weaker ones before using
// fallback. A family with only a rest fill shows it in all three states; one with only a selected
// fill gives fallback when hovered or at rest.
RenderColor pickControlStateFill(const AppearanceFamily& f, bool selected, bool hovered,
                                 RenderColor fallback) noexcept {
  if (selected) {
    for (const int s : {kSelectedFill, kHoveredFill, kRestFill})
      if (has(f, s)) return optionalColorOf(f.colors[s]);
    return fallback;
  }
  if (hovered) {
    for (const int s : {kHoveredFill, kRestFill})
      if (has(f, s)) return optionalColorOf(f.colors[s]);
    return fallback;
  }
  return has(f, kRestFill) ? optionalColorOf(f.colors[kRestFill]) : fallback;
}

RenderColor pickControlStateFill(const PaintItem& item, const AppearanceFamily& f, const PaintContext& context,
                                 bool selected, bool hovered, RenderColor fallback) noexcept {
  if (item.appearanceHook == nullptr) return pickControlStateFill(f, selected, hovered, fallback);
  // The owner sees the state the rule asks about, not the item's live one.
  PaintItem asked = item;
  asked.selected = selected;
  asked.hovered = hovered;
  // Cleared so the answer covers only the selected and hovered pair passed in; the disabled look
  // is applied separately by resolveDisabledFillColor.
  asked.pressed = asked.focused = asked.disabled = false;
  return askAppearanceColor(asked, context, kAppearanceStateFill, f, fallback);
}

// An explicit disabled fill replaces c. If the family sets only disabled content, c stays at full
// strength, because the content colour already marks the state. Only a family with neither gets c
// dimmed, so an alpha of 1 at opacity 0.4 becomes 0.4.
RenderColor disabledFillRule(const PaintItem& item, const AppearanceFamily& f, const PaintContext& context,
                             RenderColor c) noexcept {
  if (!item.disabled) return c;
  if (has(f, kDisabledFill)) return optionalColorOf(f.colors[kDisabledFill]);
  return has(f, kDisabledContent) ? c : dimmed(c, context);
}

// Mirror of disabledFillRule with the two slots swapped: a family that sets only a disabled fill
// keeps its content colour undimmed.
RenderColor disabledContentRule(const PaintItem& item, const AppearanceFamily& f, const PaintContext& context,
                                RenderColor c) noexcept {
  if (!item.disabled) return c;
  if (has(f, kDisabledContent)) return optionalColorOf(f.colors[kDisabledContent]);
  return has(f, kDisabledFill) ? c : dimmed(c, context);
}

// The border has no disabled slot of its own here, so it is dimmed only when the family sets
// neither disabled colour.
RenderColor dimmedBorderRule(const PaintItem& item, const AppearanceFamily& f, const PaintContext& context,
                             RenderColor c) noexcept {
  if (!item.disabled || has(f, kDisabledFill) || has(f, kDisabledContent)) return c;
  return dimmed(c, context);
}

RenderColor resolveDisabledFillColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& context,
                                     RenderColor c) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, context, kAppearanceDisabledFill, f, c);
  return disabledFillRule(item, f, context, c);
}

RenderColor resolveDisabledContentColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& context,
                                        RenderColor c) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, context, kAppearanceDisabledContent, f, c);
  return disabledContentRule(item, f, context, c);
}

RenderColor dimmedBorderColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& context,
                              RenderColor c) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, context, kAppearanceDimmedBorder, f, c);
  return dimmedBorderRule(item, f, context, c);
}

RenderPoint snapPathPointToDevicePixels(RenderPoint p, const PaintContext& context) noexcept {
  // A query owner replaces the whole computation, including the check of the snap flag and the
  // scale below.
  if (hasControlQueryOwner(context)) {
    ControlContentQuestion q{};
    q.subKind = control_content_wire::kSnapPathPoint;
    q.inputs[0] = p.x, q.inputs[1] = p.y;
    const ControlContentResult a = queryControlContent(q, context);
    return {a.pair[0], a.pair[1]};
  }
  const float s = context.scale;
  // The scale is a divisor below, so zero, negative, infinite and NaN scales leave the point
  // unsnapped.
  if ((context.snapGeometry & 1) == 0 || !std::isfinite(s) || !(s > 0)) return p;
  // Rounds in device pixels, then returns to layout units: at scale 1.5 an x of 10.2 is 15.3
  // pixels, rounds to 15 and comes back as 10.
  return {std::round(p.x * s) / s, std::round(p.y * s) / s};
}

// The label runs from x to the frame's right edge: a frame at 10 that is 100 wide with x at 30
// leaves 80. When x reaches or passes that edge the width stays at 1 rather than becoming zero or
// negative.
RenderRect controlLabelRect(const PaintItem& item, float x) noexcept {
  const RenderRect& f = item.frame;
  return {x, f.y, std::max(f.x + f.width - x, 1.0f), f.height};
}

PlatformError drawControlLabel(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                               std::uint64_t part, RenderColor color, float x) noexcept {
  const std::string_view label = itemLabel(item);
  // An unlabelled control is a success that appends no command.
  if (label.empty()) return PlatformError::Success;
  TextLine line{};
  // The identity depends on the extension hook, while the rect below depends on the query owner;
  // the two are checked independently.
  line.identity = context.controlExtensionHook != nullptr ? controlPartIdentity(context, item.drawingId, part)
                                                          : commandIdentity(item.drawingId, part);
  line.text = label;
  line.rect = controlLabelRect(item, x);
  if (hasControlQueryOwner(context)) {
    ControlContentQuestion q{};
    q.subKind = control_content_wire::kLabelRect;
    q.rects[0] = item.frame;
    q.inputs[0] = x;
    q.sizeClass = item.sizeClass;
    q.kind = item.kind;
    // Only the rect is taken from the owner; size, colour and text are still decided here.
    line.rect = queryControlContent(q, context).rects[0];
  }
  line.fontSize = controlFontSizeFor(item, context);
  line.color = color;
  return appendTextLine(list, item, context, line);
}

// Builds a node for the query from a copy of the widget, or from an empty one when the item has
// none. Kind, size class and frame are then overwritten with the item's, so the owner measures
// what is being painted.
float controlMetric(std::uint8_t code, const PaintItem& item, const PaintContext& context, float builtin) noexcept {
  if (!hasControlQueryOwner(context)) return builtin;
  static const WidgetNode kNoWidget{};
  WidgetNode node = item.widget != nullptr ? *item.widget : kNoWidget;
  node.kind = item.kind;
  node.sizeClass = item.sizeClass;
  node.frame = {item.frame.x, item.frame.y, item.frame.width, item.frame.height};
  return controlMetric(code, node, context, builtin);
}

float controlMetric(std::uint8_t code, const WidgetNode& node, const PaintContext& context, float builtin) noexcept {
  if (!hasControlQueryOwner(context)) return builtin;
  // The layout context made from the paint context is a local copy; the query hook is installed as
  // its metric owner so that measureWidget can reach it. builtin travels along as the default.
  LayoutContext layout = paintLayoutContext(context);
  layout.widgetMetricOwner = context.controlQueryHook;
  return layout::measureWidget(code, node, layout, builtin);
}

float bodyFontSize(const PaintItem& item, const PaintContext& context) noexcept {
  const std::uint8_t size = item.sizeClass & 7;
  const float builtin =
      layout::textSizeForClass(context.baseFontSize, context.titleFontSize, context.displayFontSize, item.kind, size);
  return controlMetric(control_metric::kBodyFont, item, context, builtin);
}

// The built-in size moves by 1 per size class and does not shrink below 8 for class 1: a base of
// 13 gives 12, 13 or 14.
float controlFontSizeFor(const PaintItem& item, const PaintContext& context) noexcept {
  return controlMetric(control_metric::kControlFont, item, context,
                       stepped(context.controlFontSize, item.sizeClass, 1, 8));
}

// Starts one unit below the control font, held at 8 before the step because stepped applies its
// floor only to class 1. A control font of 8 therefore gives 8 for class 1 and 9 for class 2.
float badgeFontSize(const PaintItem& item, const PaintContext& context) noexcept {
  return controlMetric(control_metric::kBadgeFont, item, context,
                       stepped(std::max(context.controlFontSize - 1, 8.0f), item.sizeClass, 1, 8));
}

// The size step comes first and density scales the result: base 8, step 2 and class 1 at a factor
// of 0.5 give 3.
float sizedInset(float base, const PaintItem& item, const PaintContext& context) noexcept {
  return stepped(base, item.sizeClass, context.spacingSizeStep, 0) * densityFactor(context.density);
}

float iconSizeFor(float fontSize, const PaintContext& context) noexcept { return fontSize + context.iconSizeExtra; }

std::uint64_t iconOwnerIdentity(std::uint64_t drawingId, std::uint64_t part) noexcept {
  // A zero drawing id stays zero instead of being mixed with the seed and part into a value that
  // looks like a real identity.
  return drawingId == 0 ? 0 : primitiveIdentity(kIconIdentitySeed, drawingId, part);
}

PlatformError drawItemIcon(DisplayListBuffer& list, const PaintItem& item, std::uint64_t part, RenderRect rect,
                           RenderColor color, const VectorDrawing& drawing) noexcept {
  return emitControlPrimitive(list, iconOwnerIdentity(item.drawingId, part), part, rect, color, drawing);
}

// An unknown name yields the placeholder, so callers get a usable reference and need no null
// check.
const VectorDrawing& iconOrPlaceholder(std::string_view name) noexcept {
  const VectorDrawing* d = lookupIcon(name);
  return d != nullptr ? *d : placeholderIcon();
}

// Works out the baseline origin and the text box from the same rect, inset and font size, then
// packs both into one text command. The origin is snapped to device pixels before it is stored.
PlatformError appendTextLine(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                             const TextLine& line) noexcept {
  const RenderPoint origin = snapPointToDevicePixels(textBaselineOrigin(line.rect, line.inset, line.fontSize, context), context);
  const TextBoxRecord box =
      textBoxMetrics(line.rect, line.fontSize, line.inset, line.alignment, itemTextFlag(item), context);
  const bool second = item.widget != nullptr && (item.widget->secondStyle & 1) != 0;
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  TextSource& s = c.text.source;
  s.id = line.identity;
  // A face on the line takes precedence; zero means the item's style, picked by the low bit of
  // secondStyle.
  s.face = line.face != 0 ? line.face : context.textStyles[second ? 1 : 0];
  s.text = line.text.data();
  // The text is a view that need not end in a null character, so its length must go with the
  // pointer.
  s.textLength = line.text.size();
  s.measurer = context.textMeasurer;
  s.layout = textBoxLayoutOptions(box, context);
  s.hasLayout = 1;
  s.size = line.fontSize;
  s.originX = origin.x;
  s.originY = origin.y;
  c.text.color = line.color;
  return appendCommand(list, c);
}

float measureItemText(const PaintItem& item, const PaintContext& context, std::string_view text,
                      float fontSize) noexcept {
  if (text.empty()) return 0;
  // Must pick the style as appendTextLine does for a line without its own face, or the measured
  // width would not match the drawn text.
  const bool second = item.widget != nullptr && (item.widget->secondStyle & 1) != 0;
  return frame::measureTextWidth(context.textMeasurer, nullptr, context.textStyles[second ? 1 : 0], text.data(),
                                 text.size(), fontSize);
}

// With an icon, the text is measured first because the layout places icon and label from its
// width. Without one, the text gets the whole frame with padding as its inset. The line is taken
// by value, so these changes do not reach the caller.
PlatformError drawIconAndLabel(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                               TextLine line, std::string_view icon, float iconSize, float gap,
                               float padding) noexcept {
  if (!icon.empty()) {
    const float width = measureItemText(item, context, line.text, line.fontSize);
    const IndicatorLayout layout = layoutIndicatorAndLabel(item, iconSize, gap, width, padding, !line.text.empty(), context);
    // The icon takes the text colour and is appended before the label; if it fails, the label is
    // not attempted.
    if (PlatformError e = drawItemIcon(list, item, 5, layout.indicator, line.color, iconOrPlaceholder(icon));
        e != PlatformError::Success)
      return e;
    // An icon-only control ends here, so no empty text command is appended after the icon.
    if (line.text.empty()) return PlatformError::Success;
    line.rect = layout.label;
    return appendTextLine(list, item, context, line);
  }
  line.rect = item.frame;
  line.inset = padding;
  line.alignment = 1;
  return appendTextLine(list, item, context, line);
}

}  // namespace ui::paint
