/*
 * Draws the status bar, the badge and the avatar, either by fixed built-in steps or, when a
 * control extension is installed, by playing the leaf program it returns. Both ways use the same
 * colour, width and text helpers; they differ in who chooses the steps, the identities and part of
 * the geometry. Badge and avatar also ask the item's appearance hook, if it has one, for the
 * radius and the border width, and the badge for its colours; the functions ending in Rule hold
 * the answers used without a hook. In the built-in drawing a part's identity comes from the
 * drawing id and a fixed part number, in a program it is the step's value. An append that fails
 * stops the drawing and its error is returned.
 */
#include "ui/paint/status_recipes.h"

#include <algorithm>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/surfaces.h"
#include "ui/runtime/panic.h"

namespace ui::paint {

namespace {

// A frame dragged backwards covers the same area: x 10 with width -4 becomes x 6 with width 4. The
// origin has to move before the sign of the size is turned.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

// Only alpha changes, so a transparent colour stays transparent; the clamp guards against a factor
// outside 0..1.
RenderColor withAlphaTimes(RenderColor c, float k) noexcept {
  c.a = std::clamp(c.a * k, 0.0f, 1.0f);
  return c;
}

bool has(const AppearanceFamily& f, int slot) noexcept { return f.colors[slot].present != 0; }

// The first present slot wins, so callers list the slots from the most specific state to the
// resting one.
RenderColor slotOr(const AppearanceFamily& f, std::initializer_list<int> slots, RenderColor fallback) noexcept {
  for (const int s : slots)
    if (has(f, s)) return optionalColorOf(f.colors[s]);
  return fallback;
}

// Three bits leave 0..7. The values 6 and 7 have no case of their own and end in the default
// branches of the tone switches, which differ from one switch to the next.
std::uint8_t toneOf(const PaintItem& item) noexcept { return item.tone & 7; }

// The badge's icon (the control font size by size class plus iconSizeExtra) and its inset.
float badgeIconSize(const PaintItem& item, const PaintContext& c) noexcept {
  return controlMetric(control_metric::kBadgeIconSize, item, c, iconSizeFor(controlFontSizeFor(item, c), c));
}
float badgeInset(const PaintItem& item, const PaintContext& c) noexcept {
  return controlMetric(control_metric::kInset, item, c, sizedInset(c.labelGap, item, c));
}

// The fill as the enabled badge would have it.
RenderColor enabledBadgeFill(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  const std::uint8_t tone = toneOf(item);
  const bool hovered = isHoverShown(item);
  RenderColor fallback{};
  // The fallback is what the theme gives when the family has no fitting slot, so it is worked out
  // before the slots are looked at.
  switch (tone) {
    case 0:
    case 1:
      fallback = toRenderColor(c.primaryColor);
      break;
    case 2:
      fallback = toRenderColor(c.controlHoverColor);
      break;
    case 3:
    case 4:
      // Tones 3 and 4 have no fill at rest; the hover colour appears while the badge is hovered or
      // pressed.
      fallback = item.pressed || hovered ? toRenderColor(c.controlHoverColor) : RenderColor{0, 0, 0, 0};
      break;
    default:
      // The tint keeps its red, green and blue, but its own alpha is replaced by badgeTintAlpha.
      fallback = {c.tintColor.r, c.tintColor.g, c.tintColor.b, std::clamp(c.badgeTintAlpha, 0.0f, 1.0f)};
      break;
  }
  RenderColor color{};
  // A pressed badge without a pressed slot falls through to the selected chain, so it looks
  // selected before it looks hovered.
  if (item.pressed && has(f, kPressedFill))
    color = optionalColorOf(f.colors[kPressedFill]);
  else if (item.pressed || item.selected)
    color = slotOr(f, {kSelectedFill, kHoveredFill, kRestFill}, fallback);
  else if (hovered)
    color = slotOr(f, {kHoveredFill, kRestFill}, fallback);
  else
    color = slotOr(f, {kRestFill}, fallback);
  // An override beats every state colour above, so a badge that has one shows the same fill at
  // rest, hovered and pressed. Tones 3 and 4 listen to the fill override, the others to the accent
  // override.
  const OptionalColor& o = item.overrides[tone == 3 || tone == 4 ? kFillOverride : kAccentOverride];
  return o.present != 0 ? optionalColorOf(o) : color;
}

RenderColor enabledBadgeContent(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  // The queries get a copy with the disabled flag cleared because badgeContentColor applies the
  // disabled step itself, on top of this result.
  PaintItem enabled = item;
  enabled.disabled = false;
  switch (toneOf(item)) {
    case 0:
    case 1:
      return queryAccentContentColor(enabled, c, familyColorOr(f, kContent, c.primaryContentColor));
    case 5:
      return queryAccentContentColor(enabled, c, familyColorOr(f, kContent, c.tintColor));
    default:
      return queryAppearanceColor(enabled, c, familyColorOr(f, kContent, c.foregroundColor));
  }
}

// The hook is handed the finished rule value as its starting point, so item and family widths
// already count in it. Its answer is limited to 0 or more, as the rule's is.
float badgeBorderWidth(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  const float w = badgeBorderWidthRule(item, c, f);
  if (item.appearanceHook == nullptr) return w;
  return std::max(askAppearanceScalar(item, c, kAppearanceBadgeBorderWidth, f, w), 0.0f);
}

// Half the height makes round ends: a frame 20 high gives 10. Unlike the badge border, the hook is
// given this plain default, and the item's and family's radii are looked at only when there is no
// hook.
float pillRadius(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  const float d = item.frame.height * 0.5f;
  if (item.appearanceHook != nullptr) return askAppearanceScalar(item, c, kAppearancePillRadius, f, d);
  return pillRadiusRule(item, f, d);
}

// With a hook the starting value is the theme's width alone; the item's and family's widths enter
// through lineWidthRule on the other path.
float avatarBorderWidth(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  if (item.appearanceHook != nullptr)
    return std::max(askAppearanceScalar(item, c, kAppearanceSurfaceBorderWidth, f, c.surfaceBorderWidth), 0.0f);
  return lineWidthRule(item, f, c.surfaceBorderWidth);
}

// Takes a finished identity because program steps bring their own; strokeFrame is the form for the
// built-in parts and builds one from a part number.
PlatformError strokeFrameAs(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                            std::uint64_t identity, CornerRadii radii, float width, RenderColor color) noexcept {
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  cmd.strokeRect = {identity, item.frame, radii, width, solidPaint(color)};
  cmd.strokeRect = snapStrokeRectToDevicePixels(cmd.strokeRect, c);
  return appendCommand(list, cmd);
}

PlatformError strokeFrame(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c, std::uint64_t part,
                          CornerRadii radii, float width, RenderColor color) noexcept {
  return strokeFrameAs(list, item, c, commandIdentity(item.drawingId, part), radii, width, color);
}

namespace lw = leaf_wire;
namespace gw = leaf_geometry_wire;

// The leaf program's state bits of the item.
std::uint8_t leafState(const PaintItem& item) noexcept {
  return static_cast<std::uint8_t>((item.hovered ? lw::kHovered : 0) | (item.pressed ? lw::kPressed : 0) |
                                   (item.focused ? lw::kFocused : 0) | (item.disabled ? lw::kDisabled : 0) |
                                   (item.selected ? lw::kSelected : 0));
}

WidgetInsets statusPadding(const PaintItem& item) noexcept {
  if (item.widget != nullptr) {
    const WidgetInsets& p = item.widget->padding;
    // Four zeros count as not set, so a widget cannot ask for no padding at all. One non-zero side
    // is enough for the widget's values to be used whole, zeros included.
    if (p.top != 0 || p.right != 0 || p.bottom != 0 || p.left != 0) return p;
  }
  return {7, 14, 7, 14};
}

// The status text at its origin (snapped as a text origin), one line of at most maxWidth.
PlatformError appendStatusText(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                               std::uint64_t identity, RenderRect frame, RenderPoint origin, float size,
                               float maxWidth) noexcept {
  const std::string_view text = itemLabel(item);
  // Snapped before the origin goes into the command, so the text starts on the device pixel grid
  // like the snapped rectangles around it.
  origin = snapPointToDevicePixels(origin, c);
  TextBoxRecord box = textBoxMetrics(
      frame, size, 0, static_cast<std::uint8_t>(item.widget != nullptr ? item.widget->textAlignment & 3 : 0),
      itemTextFlag(item), c);
  // Has to be set before textBoxLayoutOptions reads the box below, or the width limit would not
  // reach the layout.
  box.maxLineWidth = maxWidth;
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  TextSource& s = cmd.text.source;
  s.id = identity;
  s.face = c.textStyles[0];
  // Pointer and length belong together: a string view need not end in a zero byte.
  s.text = text.data();
  s.textLength = text.size();
  s.measurer = c.textMeasurer;
  s.layout = textBoxLayoutOptions(box, c);
  s.hasLayout = 1;
  s.size = size;
  s.originX = origin.x;
  s.originY = origin.y;
  cmd.text.color = queryAppearanceColor(item, c, toRenderColor(c.foregroundColor));
  return appendCommand(list, cmd);
}

float statusRuleHeight(const PaintItem& item, const PaintContext& c) noexcept {
  // An item can thicken the rule but not thin it: with a theme width of 1, an item width of 3
  // gives 3 and an item width of 0 still gives 1.
  if (item.borderWidth.present != 0) return std::max(c.surfaceBorderWidth, item.borderWidth.value);
  return c.surfaceBorderWidth;
}

// The status bar drawn by the control extension's leaf program: each step's identity is its
// value, its place the leaf geometry the step asks.
PlatformError playStatusProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  // The normalised frame is the base of every geometry question below, so the extension does not
  // see negative sizes.
  const RenderRect f = normalised(item.frame);
  // Runs once per drawing; the steps are then played in the order the program lists them.
  const ControlProgram program = runLeafDrawingProgram(c, lw::kStatusKind, 0, item, leafState(item), 0);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0: {
        const LeafGeometry g = queryLeafGeometry(c, gw::kStatusBackground, f, {}, {}, 0, false);
        e = appendFillRect(list, step.value, snapRectToDevicePixels(g.rects[0], c),
                           queryFillOverrideColor(item, toRenderColor(c.controlColor)));
        break;
      }
      case 10: {
        // Carries plain numbers, not a place: the theme's width, the item's width and a 1 or 0 for
        // its presence. The flag lets the extension tell an item width of 0 from none.
        const RenderRect widths{c.surfaceBorderWidth, item.borderWidth.value,
                                item.borderWidth.present != 0 ? 1.0f : 0.0f, 0};
        const LeafGeometry g = queryLeafGeometry(c, gw::kStatusRule, f, widths, {}, 0, false);
        e = appendFillRect(list, step.value, snapRectToDevicePixels(g.rects[0], c),
                           queryBorderOverrideColor(item, toRenderColor(c.borderColor)));
        break;
      }
      case 11: {
        // Leaves the switch, not the loop, so the steps after an empty label are still played.
        if (itemLabel(item).empty()) break;
        const WidgetInsets p = statusPadding(item);
        const LeafGeometry g = queryLeafGeometry(c, gw::kStatusText, f, {p.top, p.right, p.bottom, p.left},
                                                 {bodyFontSize(item, c), 0, 0, 0}, 0, false);
        // For text the extension may answer that there is no room or no place, and the step then
        // draws nothing. The background and rule steps do not look at this flag.
        if (!g.present) break;
        // The answer supplies the origin and the width limit through its rectangle and the font
        // size through its scalar.
        e = appendStatusText(list, item, c, step.value, f, {g.rects[0].x, g.rects[0].y}, g.scalar, g.rects[0].width);
        break;
      }
      default: frameworkPanic("unsupported status drawing capability");
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

// Only tone 3 has a border by default. The item's width goes before the family's, and a present 0
// counts, so an item can remove the border of tone 3. Negative widths become 0.
float badgeBorderWidthRule(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  float w = toneOf(item) == 3 ? c.surfaceBorderWidth : 0;
  if (item.borderWidth.present != 0)
    w = item.borderWidth.value;
  else if (f.scalars[kBorderWidth].present != 0)
    w = f.scalars[kBorderWidth].value;
  return std::max(w, 0.0f);
}

// Item first, then family, then the default d. The given radii are kept from going below 0 but
// have no upper limit here.
float pillRadiusRule(const PaintItem& item, const AppearanceFamily& f, float d) noexcept {
  if (item.cornerRadius.present != 0) return std::max(item.cornerRadius.value, 0.0f);
  if (f.scalars[kCornerRadius].present != 0) return std::max(f.scalars[kCornerRadius].value, 0.0f);
  return d;
}

// A hook decides alone, the disabled state included. Without one, a disabled badge takes the
// family's disabled fill or else the enabled fill with less alpha: 0.8 at an opacity of 0.5 gives
// 0.4.
RenderColor badgeFillColor(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, c, kAppearanceBadgeFill, f, {});
  if (!item.disabled) return enabledBadgeFill(item, c, f);
  if (has(f, kDisabledFill)) return optionalColorOf(f.colors[kDisabledFill]);
  return withAlphaTimes(enabledBadgeFill(item, c, f), c.disabledOpacity);
}

RenderColor badgeBorderColor(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, c, kAppearanceBadgeBorder, f, {});
  RenderColor color{};
  const OptionalColor& border = item.overrides[kBorderOverride];
  const OptionalColor& accent = item.overrides[kAccentOverride];
  // The border override goes before the accent override, which goes before the family and then the
  // theme. The default branch, tones 3, 4, 6 and 7, passes over the accent override.
  if (border.present != 0) {
    color = optionalColorOf(border);
  } else {
    switch (toneOf(item)) {
      case 0:
      case 1:
        color = accent.present != 0 ? optionalColorOf(accent) : familyColorOr(f, kBorder, c.primaryColor);
        break;
      case 2:
        color = accent.present != 0 ? optionalColorOf(accent) : familyColorOr(f, kBorder, c.borderColor);
        break;
      case 5:
        color = accent.present != 0 ? optionalColorOf(accent) : familyColorOr(f, kBorder, c.tintColor);
        break;
      default:
        color = familyColorOr(f, kBorder, c.borderColor);
        break;
    }
  }
  // Disabled dims whatever was chosen, an override included. The slider's thumb border differs, as
  // its override stays undimmed.
  return item.disabled ? withAlphaTimes(color, c.disabledOpacity) : color;
}

// Follows the same order as badgeFillColor, with the content slot in place of the fill slot. The
// icon and the text share this one colour.
RenderColor badgeContentColor(const PaintItem& item, const PaintContext& c, const AppearanceFamily& f) noexcept {
  if (item.appearanceHook != nullptr) return askAppearanceColor(item, c, kAppearanceBadgeContent, f, {});
  if (!item.disabled) return enabledBadgeContent(item, c, f);
  if (has(f, kDisabledContent)) return optionalColorOf(f.colors[kDisabledContent]);
  return withAlphaTimes(enabledBadgeContent(item, c, f), c.disabledOpacity);
}

PlatformError drawStatusBar(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playStatusProgram(list, item, c);
  const RenderRect f = normalised(item.frame);
  // Written as a negated comparison so that a NaN size is turned away along with 0. Negative sizes
  // were already turned round and are drawn.
  if (!(f.width > 0) || !(f.height > 0)) return PlatformError::Success;
  const RenderColor background = queryFillOverrideColor(item, toRenderColor(c.controlColor));
  if (PlatformError e =
          appendFillRect(list, commandIdentity(item.drawingId, 1), snapRectToDevicePixels(f, c), background);
      e != PlatformError::Success)
    return e;
  // The rule lies along the top edge and is appended after the background, which would otherwise
  // cover it.
  const RenderRect top{f.x, f.y, f.width, statusRuleHeight(item, c)};
  if (PlatformError e = appendFillRect(list, commandIdentity(item.drawingId, 2), snapRectToDevicePixels(top, c),
                                       queryBorderOverrideColor(item, toRenderColor(c.borderColor)));
      e != PlatformError::Success)
    return e;
  if (itemLabel(item).empty()) return PlatformError::Success;
  const float size = bodyFontSize(item, c);
  const WidgetInsets pad = statusPadding(item);
  const float width = std::max(f.width - pad.left - pad.right, 0.0f);
  const float height = std::max(f.height - pad.top - pad.bottom, 0.0f);
  // The padding decides whether there is room for text: with the default 7 above and 7 below, a
  // bar 14 high has none left and stays without a label.
  if (!(width > 0) || !(height > 0)) return PlatformError::Success;
  // The y is a baseline: a line of 1.25 x size is centred in the full height, then one font size
  // is added. For height 30 and size 12 that is (30 - 15) / 2 + 12 = 19.5 below the top. The
  // vertical padding does not move it.
  const RenderPoint origin{f.x + std::min(pad.left, f.width),
                           f.y + std::max((f.height - 1.25f * size) * 0.5f, 0.0f) + size};
  return appendStatusText(list, item, c, commandIdentity(item.drawingId, 3), f, origin, size, width);
}

namespace {

// The badge's icon square: centred without text, else at the inset.
RenderRect badgeIconSquare(const PaintItem& item, const PaintContext& c, bool withText) noexcept {
  const RenderRect& f = item.frame;
  // Vertically centred in both cases: in a frame 100 by 20 a size of 12 gives y 4, and without
  // text x 44.
  const float s = badgeIconSize(item, c);
  const float top = f.y + (f.height - s) * 0.5f;
  return {withText ? f.x + badgeInset(item, c) : f.x + (f.width - s) * 0.5f, top, s, s};
}

// The badge's text, centred in the frame, or past the icon and its gap when it has one.
PlatformError appendBadgeText(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                              std::uint64_t identity, RenderColor color, bool afterIcon) noexcept {
  const RenderRect& f = item.frame;
  TextLine line{};
  line.identity = identity;
  line.text = itemLabel(item);
  line.fontSize = badgeFontSize(item, c);
  line.alignment = 1;
  line.color = color;
  line.inset = badgeInset(item, c);
  line.rect = f;
  if (afterIcon) {
    const float s = badgeIconSize(item, c);
    // The gap starts from the same labelGap size as the inset but is a metric of its own, so it
    // can be changed separately. At size 12 and gap 4 the text box of a frame 100 wide begins 16
    // in and is 84 wide, and it never gets narrower than 1.
    const float gap = controlMetric(control_metric::kBadgeIconGap, item, c, sizedInset(c.labelGap, item, c));
    // The text box starts after the icon; its width keeps the inset on both sides.
    line.rect = {f.x + s + gap, f.y, std::max(f.width - (s + gap), 1.0f), f.height};
  }
  return appendTextLine(list, item, c, line);
}

// The badge through its leaf programs: its steps, then the border and content sub-programs.
PlatformError playBadgeProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                               const AppearanceFamily& family, CornerRadii radii) noexcept {
  // State, text and icon are read once and passed on, so the main program and its two sub-programs
  // decide on the same facts.
  const std::uint8_t state = leafState(item);
  const std::string_view text = itemLabel(item);
  const std::string_view icon = itemIconName(item);
  const ControlProgram program = runLeafDrawingProgram(c, lw::kBadgeKind, lw::kBadgeSteps, item, state, 0);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    switch (step.capability) {
      case 0:
        if (PlatformError e =
                appendFillRoundedRect(list, step.value, item.frame, radii, badgeFillColor(item, c, family));
            e != PlatformError::Success)
          return e;
        break;
      case 6: {
        const float width = badgeBorderWidth(item, c, family);
        // The width goes to the sub-program even when it is 0, since leaving the border out is the
        // program's decision here. In the built-in drawing a test of the width does that.
        const ControlProgram border = runLeafDrawingProgram(c, lw::kBadgeKind, lw::kBadgeBorder, item, state, width);
        for (std::uint32_t j = 0; j < border.count; ++j) {
          if (border.steps[j].capability != 1) frameworkPanic("unsupported badge border capability");
          if (PlatformError e = strokeFrameAs(list, item, c, border.steps[j].value, radii, width,
                                              badgeBorderColor(item, c, family));
              e != PlatformError::Success)
            return e;
        }
        break;
      }
      case 7: {
        // The two flags are added into one number that tells the content program whether it has an
        // icon, a text, both or neither.
        const float has = (icon.empty() ? 0 : lw::kWithIcon) + (text.empty() ? 0 : lw::kWithText);
        const ControlProgram content = runLeafDrawingProgram(c, lw::kBadgeKind, lw::kBadgeContent, item, state, has);
        const RenderColor color = badgeContentColor(item, c, family);
        // Step order matters: text that comes after a drawn icon is placed beside it, while text
        // that comes first is centred in the whole frame.
        bool iconDrawn = false;
        for (std::uint32_t j = 0; j < content.count; ++j) {
          const ControlStep& entry = content.steps[j];
          PlatformError e = PlatformError::Success;
          if (entry.capability == 5) {
            if (!text.empty()) e = appendBadgeText(list, item, c, entry.value, color, iconDrawn);
          } else if (entry.capability == 8) {
            // Goes on without setting iconDrawn, so a text step that follows keeps the full frame.
            if (icon.empty()) continue;
            // The square depends on whether there is a text, not on whether a text step was
            // played, so the icon moves to the inset even when it is drawn first.
            e = emitControlPrimitive(list, entry.value, entry.operand, badgeIconSquare(item, c, !text.empty()),
                                     color, iconOrPlaceholder(icon), c.controlExtensionHook);
            iconDrawn = true;
          } else {
            frameworkPanic("unsupported badge content capability");
          }
          if (e != PlatformError::Success) return e;
        }
        break;
      }
      default: frameworkPanic("unsupported badge drawing capability");
    }
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError drawBadge(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = leafKindFamily(item, c);
  const RenderRect& f = item.frame;
  // Worked out before the branch because the program path uses the same radii for its fill and
  // border.
  const CornerRadii radii = uniformRadii(pillRadius(item, c, family));
  if (c.controlExtensionHook != nullptr) return playBadgeProgram(list, item, c, family, radii);
  if (PlatformError e =
          appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), f, radii, badgeFillColor(item, c, family));
      e != PlatformError::Success)
    return e;
  const float width = badgeBorderWidth(item, c, family);
  // A width of 0 appends no command at all. That is the usual case, as only tone 3 has a border by
  // default.
  if (width > 0)
    if (PlatformError e = strokeFrame(list, item, c, 2, radii, width, badgeBorderColor(item, c, family));
        e != PlatformError::Success)
      return e;
  const RenderColor content = badgeContentColor(item, c, family);
  const std::string_view text = itemLabel(item);
  const std::string_view icon = itemIconName(item);
  // The icon is part 4 but is drawn before the text, part 3; the part numbers name the parts and
  // do not give their order.
  if (!icon.empty()) {
    if (PlatformError e =
            drawItemIcon(list, item, 4, badgeIconSquare(item, c, !text.empty()), content, iconOrPlaceholder(icon));
        e != PlatformError::Success)
      return e;
  }
  if (text.empty()) return PlatformError::Success;
  // Text beside an icon is centred in what the icon and gap leave over, otherwise in the whole
  // frame.
  return appendBadgeText(list, item, c, commandIdentity(item.drawingId, 3), content, !icon.empty());
}

namespace {

PlatformError appendAvatarImage(DisplayListBuffer& list, const PaintItem& item, std::uint64_t identity,
                                CornerRadii radii) noexcept {
  // The widget is not tested here, so callers must have checked hasPicture first. Both of them do.
  const WidgetNode& w = *item.widget;
  RenderCommand image{};
  image.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawImage);
  DrawImageCommand& d = image.image;
  d.elementId = identity;
  d.imageId = w.imageHandle;
  d.source = {w.imageSource.x, w.imageSource.y, w.imageSource.width, w.imageSource.height};
  // The source rectangle counts only when both its sides are above 0; otherwise the flag tells the
  // reader of the command to pass over it.
  d.hasSource = w.imageSource.width > 0 && w.imageSource.height > 0 ? 1 : 0;
  d.fit = static_cast<std::uint8_t>(w.fitMode & 3u);
  // The smoothing flag is honoured only while the first image option is 0; any other option turns
  // it off here.
  d.smoothing = w.imageOptions[0] == 0 ? static_cast<std::uint8_t>(w.imageFlag & 1u) : 0;
  d.destination = item.frame;
  d.opacity = w.imageScalar;
  // The image carries the radii itself, in addition to the rounded clip that the built-in drawing
  // puts around it.
  d.radii = radii;
  return appendCommand(list, image);
}

// Takes rectangle and size as arguments because they come from different places: the frame and the
// control font size in the built-in drawing, the extension's leaf geometry in a program.
PlatformError appendAvatarInitials(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                   const AppearanceFamily& family, std::uint64_t identity, RenderRect rect,
                                   float size) noexcept {
  TextLine line{};
  line.identity = identity;
  line.text = itemLabel(item);
  line.rect = rect;
  line.fontSize = size;
  line.alignment = 1;
  line.color = queryAppearanceColor(item, c, familyColorOr(family, kContent, c.mutedForegroundColor));
  return appendTextLine(list, item, c, line);
}

RenderColor avatarBorderColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  const OptionalColor& o = item.overrides[kBorderOverride];
  return o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kBorder, c.borderColor);
}

// A handle of 0 means no picture. The null test comes first, which makes this the guard for
// appendAvatarImage.
bool hasPicture(const PaintItem& item) noexcept { return item.widget != nullptr && item.widget->imageHandle != 0; }

// The initials step: the text's rectangle and size from the leaf geometry, then one draw_text.
PlatformError drawAvatarInitials(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                 const AppearanceFamily& family, std::uint64_t identity) noexcept {
  if (itemLabel(item).empty()) return PlatformError::Success;
  // The font size goes in as a plain number in the first rectangle, and the size to draw with
  // comes back in the scalar.
  const LeafGeometry g = queryLeafGeometry(c, gw::kAvatarInitials, item.frame, {controlFontSizeFor(item, c), 0, 0, 0},
                                           {}, 0, false);
  return appendAvatarInitials(list, item, c, family, identity, g.rects[0], g.scalar);
}

PlatformError playAvatarProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                const AppearanceFamily& family, CornerRadii radii) noexcept {
  // The icon flag stands for the picture here, added to the text flag so that the program can
  // choose between picture and initials.
  const float has = (hasPicture(item) ? lw::kWithIcon : 0) + (itemLabel(item).empty() ? 0 : lw::kWithText);
  const ControlProgram program = runLeafDrawingProgram(c, lw::kAvatarKind, 0, item, leafState(item), has);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0:
        e = appendFillRoundedRect(list, step.value, item.frame, radii,
                                  queryFillOverrideColor(item, familyColorOr(family, kRestFill, c.controlHoverColor)));
        break;
      case 1:
        e = strokeFrameAs(list, item, c, step.value, radii, avatarBorderWidth(item, c, family),
                          avatarBorderColor(item, family, c));
        break;
      // Opening and closing the clip are separate steps, so the program has to pair them. They are
      // appended even when the picture step between them has nothing to draw.
      case 2: e = appendPushClip(list, step.value, item.frame, radii); break;
      case 3:
        if (hasPicture(item)) e = appendAvatarImage(list, item, step.value, radii);
        break;
      case 4: e = appendPopClip(list); break;
      // Nothing here rules out initials together with a picture; the built-in drawing, by
      // contrast, draws one or the other.
      case 5: e = drawAvatarInitials(list, item, c, family, step.value); break;
      default: frameworkPanic("unsupported avatar drawing capability");
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError drawAvatar(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = leafKindFamily(item, c);
  const CornerRadii radii = uniformRadii(pillRadius(item, c, family));
  if (c.controlExtensionHook != nullptr) return playAvatarProgram(list, item, c, family, radii);
  const RenderColor fill = queryFillOverrideColor(item, familyColorOr(family, kRestFill, c.controlHoverColor));
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii, fill);
      e != PlatformError::Success)
    return e;
  const std::string_view initials = itemLabel(item);
  // A picture hides the initials, so part 3 can serve for either without two commands sharing an
  // identity. The clip is closed before the border is stroked, which would otherwise be cut at the
  // frame's edge.
  if (hasPicture(item)) {
    // The picture alone fills the shape, presented as the image widget presents it.
    if (PlatformError e = appendPushClip(list, commandIdentity(item.drawingId, 2), item.frame, radii);
        e != PlatformError::Success)
      return e;
    if (PlatformError e = appendAvatarImage(list, item, commandIdentity(item.drawingId, 3), radii);
        e != PlatformError::Success)
      return e;
    if (PlatformError e = appendPopClip(list); e != PlatformError::Success) return e;
  } else if (!initials.empty()) {
    if (PlatformError e = appendAvatarInitials(list, item, c, family, commandIdentity(item.drawingId, 3), item.frame,
                                               controlFontSizeFor(item, c));
        e != PlatformError::Success)
      return e;
  }
  // Appended last, so the border lies over the picture's edge, and with part 4 whether or not the
  // parts between were drawn.
  return strokeFrame(list, item, c, 4, radii, avatarBorderWidth(item, c, family),
                     avatarBorderColor(item, family, c));
}

}  // namespace ui::paint
