/*
 * Appends the drawing commands for buttons, icon buttons, select boxes and the search and combo
 * inputs to a display list. Each public draw function has two paths. With a controlExtensionHook
 * it hands over to its play function, which describes the control as state bits, asks
 * controlCommandProgram for steps and runs them in the order given; without one it appends a fixed
 * sequence that starts with fill, border and focus ring. Both paths use the same size, inset and
 * text helpers, so a change to a helper reaches both. The first append that does not return
 * Success ends the drawing and its error goes back to the caller.
 */
#include "ui/paint/button_recipes.h"

#include <algorithm>
#include <cmath>

#include "ui/text/text_measure.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/control_recipe_programs.h"
#include "ui/paint/focus_group_recipes.h"
#include "ui/paint/icons.h"
#include "ui/paint/text_input_recipes.h"
#include "ui/paint/text_support.h"
#include "ui/runtime/compiled_hook.h"

namespace ui::paint {

namespace {

// The low three bits of sizeClass pick the padding, so a class of 9 counts as 1, small. Classes 3,
// 6 and 7 get no padding. The density factor is applied before controlMetric sees the value: a
// padding of 12 at a factor of 0.5 is passed on as 6.
float buttonPaddingFor(const PaintItem& item, const PaintContext& c) noexcept {
  float p = 0;
  switch (item.sizeClass & 7) {
    case 0:
    case 4:
    case 5:
      p = c.buttonPadding;
      break;
    case 1:
      p = c.buttonPaddingSmall;
      break;
    case 2:
      p = c.buttonPaddingLarge;
      break;
    default:
      p = 0;
      break;
  }
  return controlMetric(control_metric::kButtonPadding, item, c, p * densityFactor(c.density));
}

// The leading icon's size (the font size plus iconSizeExtra) and its gap to the label.
float buttonIconSizeFor(const PaintItem& item, const PaintContext& c, float fontSize) noexcept {
  // The density factor is not applied here, while the gap below does apply it. The size follows
  // the label's font size, so a larger button class also gets a larger icon.
  return controlMetric(control_metric::kButtonIconSize, item, c, c.iconSizeExtra + fontSize);
}
float buttonIconGapFor(const PaintItem& item, const PaintContext& c) noexcept {
  return controlMetric(control_metric::kButtonIconGap, item, c, c.buttonIconGap * densityFactor(c.density));
}

// The inset of a search or combo input's icons.
float inputIconInset(const PaintItem& item, const PaintContext& c) noexcept {
  return controlMetric(control_metric::kInset, item, c, sizedInset(c.iconTextGap, item, c));
}

// Button labels draw in their own style; the built-in first style (1) reads as style 3.
std::uint64_t buttonFace(const PaintContext& c) noexcept {
  // The presence flag decides, not the value, so a context can set style 0 on purpose. A style set
  // this way is returned as it is; the change from 1 to 3 applies only to the fallback.
  if (c.buttonTextStylePresent != 0) return c.buttonTextStyle;
  return c.textStyles[0] == 1 ? 3 : c.textStyles[0];
}

// Byte length of a UTF-8 character, read from the top bits of its first byte: 0xC3 >> 5 is 6, so 2
// bytes; 0xE2 >> 4 is 0xE, so 3 bytes. A continuation byte or an invalid lead counts as 1, which
// keeps the loop in glyphAdvance moving forward on malformed text.
std::size_t utf8Length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Measures one character at a time and adds the widths, so spacing that depends on neighbouring
// characters is not included. The whole run is estimated instead when there is no measurer or its
// total is unusable.
float glyphAdvance(std::string_view text, float size, const PaintContext& c) noexcept {
  const std::uint64_t face = c.textStyles[0];
  const auto estimate = [&] { return frame::estimateTextRun(face, text.data(), text.size(), size); };
  if (c.textMeasurer == nullptr || c.textMeasurer->measureWidth == nullptr) return estimate();
  float total = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The length is cut to the bytes that remain, so a character broken off at the end stays
    // inside the text: a 3-byte lead with 2 bytes left is measured as 2 bytes.
    const std::size_t n = std::min(utf8Length(static_cast<unsigned char>(text[i])), text.size() - i);
    total += c.textMeasurer->measureWidth(c.textMeasurer->context, face, text.data() + i, n, size);
    i += n;
  }
  // One NaN or infinite width makes the whole total non-finite, so a single check after the loop
  // covers each character. A total of 0 is accepted, as for empty text.
  return std::isfinite(total) && total >= 0 ? total : estimate();
}

// A square larger than the frame is not shrunk; it overhangs equally on both sides. In a frame 40
// wide, a side of 16 starts 12 from the left edge, and a side of 48 starts 4 before it.
RenderRect centredSquare(RenderRect f, float s) noexcept {
  return {f.x + (f.width - s) / 2, f.y + (f.height - s) / 2, s, s};
}

// --- The control extension's command programs --------------------------------------------------

namespace cw = command_wire;

// Ends the default branch of each program switch. The players accept different capability sets: 12
// and 13, for example, are clip steps for a button but stop the program in an icon button, a
// select box or an input.
[[noreturn]] void unsupportedStep() noexcept { frameworkPanic("unsupported control drawing capability"); }

// Plays the button's command program. Sizes, label width and layout are worked out before the
// loop, so a step gives the same result wherever the program places it.
PlatformError playButtonProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = resolveAppearanceFamily(item, c);
  const CornerRadii radii = queryCornerRadii(item, family, c);
  const float f = buttonFontSizeFor(item, c);
  const float p = buttonPaddingFor(item, c);
  const std::string_view label = itemLabel(item);
  const std::string_view icon = itemIconName(item);
  // This one width goes to both controlCommandProgram and the layout, so the program is chosen for
  // the same label size that is then drawn. An empty label is not measured and counts as 0.
  const float labelWidth = label.empty() ? 0 : measureItemText(item, c, label, f);
  std::uint32_t state = controlProgramState(item, c);
  // The content bits must be added before the program is requested, because the state is an
  // argument of that request.
  if (!icon.empty()) state |= cw::kHasIcon;
  if (!label.empty()) state |= cw::kHasText;
  const ControlProgram program = controlCommandProgram(c, cw::kButtonProgram, state, labelWidth, item.frame, f);
  const float iconSize = buttonIconSizeFor(item, c, f), gap = buttonIconGapFor(item, c);
  const IndicatorLayout layout = layoutIndicatorAndLabel(item, iconSize, gap, labelWidth, p, !label.empty(), c);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0:
        e = appendFillRoundedRect(list, controlPartIdentity(c, item.drawingId, step.operand), item.frame, radii,
                                  controlPayloadColor(c, item, cw::kButtonProgram, cw::kFillVariant));
        break;
      case 1:
        e = drawControlBorderAs(list, item, family, c, radii, controlPartIdentity(c, item.drawingId, step.operand),
                                controlPayloadColor(c, item, cw::kButtonProgram, cw::kBorderVariant));
        break;
      // item.focused is not tested in this function, unlike in drawButton; the step reaches
      // drawFocusRing whenever the program lists it.
      case 2: e = drawFocusRing(list, item, c, step.operand, item.frame, radii); break;
      case 3:
        // This break leaves the switch with e still Success, so a button without an icon skips the
        // step and the program goes on.
        if (icon.empty()) break;
        e = emitControlPrimitive(list, iconOwnerIdentity(item.drawingId, step.operand), step.operand,
                                 layout.indicator, controlPayloadColor(c, item, cw::kButtonProgram, cw::kContentVariant),
                                 iconOrPlaceholder(icon), c.controlExtensionHook);
        break;
      case 4: {
        TextLine line{};
        line.identity = controlPartIdentity(c, item.drawingId, step.operand);
        line.text = label;
        line.fontSize = f;
        line.color = controlPayloadColor(c, item, cw::kButtonProgram, cw::kContentVariant);
        line.face = buttonFace(c);
        // Beside an icon the label gets the rectangle worked out by the layout. Otherwise the line
        // spans the whole frame, and the padding becomes its inset instead of being part of the
        // rectangle.
        if (step.value == cw::kLabelBesideIcon) {
          if (label.empty()) break;
          line.rect = layout.label;
        } else {
          line.rect = item.frame;
          line.inset = p;
          line.alignment = 1;
        }
        e = appendTextLine(list, item, c, line);
        break;
      }
      // The operand serves twice: cut to 8 bits it names the part whose geometry is asked for, and
      // in full it forms the command's identity. The clip is the first answered rectangle, and the
      // button's own radii are not passed with it.
      case 12: {
        const RenderRect in[3] = {item.frame, {}, {}};
        RenderRect out[3];
        controlPayloadGeometry(c, static_cast<std::uint8_t>(step.operand), in, out);
        e = appendPushClip(list, controlPartIdentity(c, item.drawingId, step.operand), out[0], {});
        break;
      }
      // Pops have to match earlier pushes within the program itself, since this loop keeps no
      // count of open clips.
      case 13: e = appendPopClip(list); break;
      default: unsupportedStep();
    }
    // Checked after each step, so no later step runs once the list has refused a command.
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

float buttonFontSizeFor(const PaintItem& item, const PaintContext& c) noexcept {
  float f = c.buttonFontSize;
  switch (item.sizeClass & 7) {
    case 1: f -= c.buttonFontSmallStep; break;
    case 2: f += c.buttonFontLargeStep; break;
    default: break;
  }
  // The floor of 8 is applied before controlMetric, so it bounds the value handed over: 9 less a
  // small step of 2 gives 7, which is passed as 8. What controlMetric returns is not clamped again
  // here.
  return controlMetric(control_metric::kButtonFont, item, c, std::max(f, 8.0f));
}

float iconButtonGlyphSize(const PaintItem& item, const PaintContext& c) noexcept {
  const float h = item.frame.height;
  // Written as a negated comparison so that a NaN height also takes this branch; h <= 0 would let
  // NaN through.
  if (!(h > 0)) return buttonFontSizeFor(item, c);
  namespace cm = control_metric;
  // With a control query owner the minimum is its answer for the base length it scales, and the
  // preferred size its answer for the heading size.
  const float d = hasControlQueryOwner(c) ? controlMetric(cm::kGlyphMinimumSize, item, c, cm::kGlyphMinimumBase)
                                          : 12 * densityFactor(c.density) * sizeFactor(item.sizeClass);
  const std::uint8_t size = item.sizeClass & 7;
  const float k = size == 1 ? 0.44f : size == 2 ? 0.52f : 0.48f;
  // The share of the height acts as a ceiling, but d overrides it in a low frame. At normal size
  // with both factors 1, d is 12: a height of 40 gives max(12, 19.2) = 19.2, and a height of 20
  // gives max(12, 9.6) = 12.
  const float e = std::max(d, h * k);
  const float f = controlMetric(cm::kGlyphPreferredSize, item, c,
                                size == 1   ? std::max(c.headingFontSize - 1, 8.0f)
                                : size == 2 ? c.headingFontSize + 1
                                            : c.headingFontSize);
  // Both operands are at least d, so the minimum size holds even when the heading size is smaller.
  // With d 12 and e 19.2, a heading size of 16 gives 16, one of 30 is capped at 19.2 and one of 10
  // is raised to 12.
  return std::min(e, std::max(d, f));
}

RenderPoint iconButtonGlyphOrigin(RenderRect r, std::string_view text, float size, const PaintContext& c) noexcept {
  // The advance is needed on both paths: it is an input to the owner's question and the width that
  // the built-in formula centres.
  const float w = glyphAdvance(text, size, c);
  if (hasControlQueryOwner(c)) {
    ControlContentQuestion q{};
    q.subKind = control_content_wire::kGlyphOrigin;
    q.rects[0] = r;
    q.inputs[0] = size, q.inputs[1] = w;
    const ControlContentResult a = queryControlContent(q, c);
    return {a.pair[0], a.pair[1]};
  }
  // Text wider than the rectangle starts at its left edge instead of moving out to the left: 10
  // wide in 40 starts at 15, 50 wide starts at 0. The baseline is at least one size below the top:
  // size 16 in height 40 gives 16 + (40 - 20) / 2 = 26, and in height 10 the formula's 11 is
  // raised to 16.
  return {r.x + std::max((std::max(r.width, 0.0f) - w) * 0.5f, 0.0f),
          r.y + std::max(size, size + (r.height - 1.25f * size) * 0.5f)};
}

// Without the hook, the fill and border come first, then the ring if focused, and the content
// last. The numbers 1 to 4 are the identity parts listed in the header and have to stay distinct
// within one drawing id.
PlatformError drawButton(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playButtonProgram(list, item, c);
  const AppearanceFamily family = resolveAppearanceFamily(item, c);
  const CornerRadii radii = queryCornerRadii(item, family, c);
  const float f = buttonFontSizeFor(item, c);
  const float p = buttonPaddingFor(item, c);
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii,
                                              queryFillColor(item, family, c));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = drawControlBorder(list, item, family, c, radii); e != PlatformError::Success) return e;
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 3, item.frame, radii); e != PlatformError::Success) return e;
  const RenderColor content = queryContentColor(item, family, c);
  const std::string_view label = itemLabel(item);
  const std::string_view icon = itemIconName(item);
  // No rectangle is set on the line here, unlike in playButtonProgram. drawIconAndLabel receives
  // the icon size, gap and padding together with the line.
  TextLine line{};
  line.identity = commandIdentity(item.drawingId, 4);
  line.text = label;
  line.fontSize = f;
  line.color = content;
  line.face = buttonFace(c);
  const float iconSize = buttonIconSizeFor(item, c, f), gap = buttonIconGapFor(item, c);
  return drawIconAndLabel(list, item, c, line, icon, iconSize, gap, p);
}

namespace {

// The icon button's content: its icon name's drawing, else the icon its text names (never an
// "app:" name); null when it shows its text as a glyph or nothing.
const VectorDrawing* iconButtonDrawing(const PaintItem& item) noexcept {
  const std::string_view icon = itemIconName(item);
  // A set icon name yields a drawing in every case, so an unknown name does not fall back to the
  // text. The pointer refers to the object iconOrPlaceholder returns and is not owned by the
  // caller.
  if (!icon.empty()) return &iconOrPlaceholder(icon);
  const std::string_view text = itemLabel(item);
  return text.empty() ? nullptr : lookupIcon(text);
}

// The text as one glyph centred in the frame at the glyph size.
PlatformError appendIconButtonGlyph(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                    std::uint64_t identity, std::string_view text, float size,
                                    RenderColor color) noexcept {
  // The origin is snapped after centring, so the glyph may sit slightly off the exact centre but
  // starts on the device pixel grid.
  const RenderPoint origin = snapPointToDevicePixels(iconButtonGlyphOrigin(item.frame, text, size, c), c);
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  TextSource& s = cmd.text.source;
  s.id = identity;
  // This must be the face glyphAdvance measures with, textStyles[0] and not buttonFace; with
  // another face the centring would rest on the wrong width.
  s.face = c.textStyles[0];
  s.text = text.data();
  // The length has to go along with the pointer, because a string_view need not end in a null
  // character.
  s.textLength = text.size();
  s.measurer = c.textMeasurer;
  s.size = size;
  s.originX = origin.x;
  s.originY = origin.y;
  cmd.text.color = color;
  return appendCommand(list, cmd);
}

// Plays the icon button's program. Drawing and text are both resolved before the loop, since their
// presence shapes the state bits and the icon and text steps use them again.
PlatformError playIconButtonProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = resolveAppearanceFamily(item, c);
  const CornerRadii radii = queryCornerRadii(item, family, c);
  const float size = iconButtonGlyphSize(item, c);
  const VectorDrawing* drawing = iconButtonDrawing(item);
  const std::string_view text = itemLabel(item);
  std::uint32_t state = controlProgramState(item, c);
  // Both bits can be set at once: a text that is itself an icon name sets kHasIcon through the
  // lookup and kHasText through the label. Which of them is drawn then depends on the steps
  // returned; drawIconButton lets the drawing win.
  if (drawing != nullptr) state |= cw::kHasIcon;
  if (!text.empty()) state |= cw::kHasText;
  // The glyph size is passed twice, in the place where a button passes its label width and again
  // as the font size.
  const ControlProgram program = controlCommandProgram(c, cw::kIconButtonProgram, state, size, item.frame, size);
  const auto color = [&](std::uint8_t variant) {
    return controlPayloadColor(c, item, cw::kIconButtonProgram, variant, family);
  };
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    const std::uint64_t id = item.drawingId;
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0:
        e = appendFillRoundedRect(list, controlPartIdentity(c, id, step.operand), item.frame, radii,
                                  color(cw::kFillVariant));
        break;
      case 1:
        e = drawControlBorderAs(list, item, family, c, radii, controlPartIdentity(c, id, step.operand),
                                color(cw::kBorderVariant));
        break;
      case 2: e = drawFocusRing(list, item, c, step.operand, item.frame, radii); break;
      case 3: {
        if (drawing == nullptr) break;
        // The frame goes in as the first rectangle and the glyph size as the x of the second; the
        // icon's place comes back as the first answer. The fixed path uses centredSquare for the
        // same purpose.
        const RenderRect in[3] = {item.frame, {size, 0, 0, 0}, {}};
        RenderRect out[3];
        controlPayloadGeometry(c, cw::kIconButtonIconPart, in, out);
        e = emitControlPrimitive(list, iconOwnerIdentity(id, step.operand), step.operand, out[0],
                                 color(cw::kContentVariant), *drawing, c.controlExtensionHook);
        break;
      }
      case 4:
        // A program may list a text step for a button without text; it is skipped and the
        // remaining steps still run.
        if (text.empty()) break;
        e = appendIconButtonGlyph(list, item, c, controlPartIdentity(c, id, step.operand), text, size,
                                  color(cw::kContentVariant));
        break;
      default: unsupportedStep();
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError drawIconButton(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playIconButtonProgram(list, item, c);
  const AppearanceFamily family = resolveAppearanceFamily(item, c);
  const CornerRadii radii = queryCornerRadii(item, family, c);
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii,
                                              queryFillColor(item, family, c));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = drawControlBorder(list, item, family, c, radii); e != PlatformError::Success) return e;
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 15, item.frame, radii); e != PlatformError::Success) return e;
  const RenderColor content = queryContentColor(item, family, c);
  const float size = iconButtonGlyphSize(item, c);
  const std::string_view text = itemLabel(item);
  // The drawing is tried first, so a text that names an icon appears as that icon and not as
  // letters. Both forms use identity part 3, which works because exactly one of them is drawn.
  if (const VectorDrawing* drawing = iconButtonDrawing(item))
    return drawItemIcon(list, item, 3, centredSquare(item.frame, size), content, *drawing);
  // With neither icon nor text the button is still complete: its fill, border and any ring are
  // already in the list.
  if (text.empty()) return PlatformError::Success;
  return appendIconButtonGlyph(list, item, c, commandIdentity(item.drawingId, 3), text, size, content);
}

namespace {

// The select box's text: its value, else its placeholder (the item's, else its second one).
std::string_view selectBoxText(const PaintItem& item, bool& placeholder) noexcept {
  std::string_view text = itemLabel(item);
  placeholder = false;
  // The flag becomes true for any empty value with a widget, even if no placeholder or hint is
  // found. Callers therefore also test the returned text for being empty. Without a widget the
  // text is empty and the flag stays false.
  if (text.empty() && item.widget != nullptr) {
    placeholder = true;
    const WidgetNode& w = *item.widget;
    // The placeholder needs a positive length, so a present but zero-length one gives way to the
    // hint.
    if (w.placeholder != nullptr && w.placeholderLength > 0)
      text = {w.placeholder, static_cast<std::size_t>(w.placeholderLength)};
    else if (w.hint != nullptr)
      text = {w.hint, static_cast<std::size_t>(w.hintLength)};
  }
  return text;
}

// Shared by both select box paths, which differ in the identity and colour they pass in; width and
// snapping are therefore the same for both.
PlatformError appendSelectBoxBorder(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                    const AppearanceFamily& family, CornerRadii radii, std::uint64_t identity,
                                    RenderColor color) noexcept {
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  // An item with an appearance hook is asked for its width, and a negative answer is raised to 0.
  // Other items follow lineWidthRule. Both start from defaultBorderWidth.
  const float width =
      item.appearanceHook != nullptr
          ? std::max(askAppearanceScalar(item, c, kAppearanceTextFieldBorderWidth, family, c.defaultBorderWidth), 0.0f)
          : lineWidthRule(item, family, c.defaultBorderWidth);
  cmd.strokeRect = {identity, item.frame, radii, width, solidPaint(color)};
  // Snapping has to come before the append, because it works on the local command.
  cmd.strokeRect = snapStrokeRectToDevicePixels(cmd.strokeRect, c);
  return appendCommand(list, cmd);
}

// Plays the select box's program with the same family, radii, inset and font size that
// drawSelectBox computes. A change to one of these formulas must be made in both functions, or the
// two paths drift apart.
PlatformError playSelectBoxProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const AppearanceFamily family = selectFamily(item, c);
  const CornerRadii radii = uniformRadii(cornerRadiusRule(item, family, c, c.smallCornerRadius));
  const float inset = controlMetric(control_metric::kInset, item, c, sizedInset(c.iconTextGap, item, c));
  const float f = bodyFontSize(item, c);
  const float s = iconSizeFor(f, c);
  const RenderRect& frame = item.frame;
  bool placeholder = false;
  const std::string_view text = selectBoxText(item, placeholder);
  std::uint32_t state = controlProgramState(item, c);
  if (!placeholder && !text.empty()) state |= cw::kHasText;
  if (placeholder && !text.empty()) state |= cw::kHasPlaceholder;
  const ControlProgram program = controlCommandProgram(c, cw::kSelectBoxProgram, state, inset, frame, f);
  const auto color = [&](std::uint8_t variant) {
    return controlPayloadColor(c, item, cw::kSelectBoxProgram, variant, family);
  };
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    const std::uint64_t identity = controlPartIdentity(c, item.drawingId, step.operand);
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0: e = appendFillRoundedRect(list, identity, frame, radii, color(cw::kFillVariant)); break;
      case 1:
        e = appendSelectBoxBorder(list, item, c, family, radii, identity, color(cw::kBorderVariant));
        break;
      case 2: e = drawFocusRing(list, item, c, step.operand, frame, radii); break;
      case 3: {
        const VectorDrawing* chevron = lookupIcon("chevron-down");
        if (chevron == nullptr) break;
        // The chevron ends one inset before the right edge. With a width of 200, an inset of 8 and
        // a side of 16 it starts at 200 - 8 - 16 = 176 and ends at 192.
        const RenderRect square{frame.x + frame.width - inset - s, frame.y + (frame.height - s) * 0.5f, s, s};
        e = emitControlPrimitive(list, iconOwnerIdentity(item.drawingId, step.operand), step.operand, square,
                                 color(cw::kIconVariant), *chevron, c.controlExtensionHook);
        break;
      }
      case 4: {
        if (text.empty()) break;
        TextLine line{};
        line.identity = identity;
        line.text = text;
        // Room is kept for three insets and the chevron: width 200, inset 8 and side 16 leave 200
        // - 16 - 24 = 160, so the text runs from 8 to 168 and stops one inset before the chevron
        // at 176. In a very narrow box the width is held at 1 so that it cannot become zero or
        // negative.
        line.rect = {frame.x + inset, frame.y, std::max(frame.width - 2 * inset - (inset + s), 1.0f), frame.height};
        line.fontSize = f;
        // The step's value picks the colour, not the placeholder flag. The flag acts earlier,
        // through the state bits the program was requested with.
        line.color = color(step.value == cw::kPlaceholderText ? cw::kPlaceholderVariant : cw::kContentVariant);
        e = appendTextLine(list, item, c, line);
        break;
      }
      default: unsupportedStep();
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError drawSelectBox(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playSelectBoxProgram(list, item, c);
  const AppearanceFamily family = selectFamily(item, c);
  const CornerRadii radii = uniformRadii(cornerRadiusRule(item, family, c, c.smallCornerRadius));
  const float inset = controlMetric(control_metric::kInset, item, c, sizedInset(c.iconTextGap, item, c));
  const float f = bodyFontSize(item, c);
  const float s = iconSizeFor(f, c);
  const RenderRect& frame = item.frame;
  // The fill for the current state is picked first, pressed and hover included, and then passed
  // through the item's fill override.
  const RenderColor fill = queryFillOverrideColor(
      item, pickControlStateFill(item, family, c, item.pressed, isHoverShown(item), toRenderColor(c.controlColor)));
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), frame, radii, fill);
      e != PlatformError::Success)
    return e;
  const OptionalColor& o = item.overrides[kBorderOverride];
  // An override on the item wins, then the family's border colour, then the context's. The
  // presence flag is tested so that an override of any colour value counts.
  const RenderColor border = o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kBorder, c.borderColor);
  if (PlatformError e = appendSelectBoxBorder(list, item, c, family, radii, commandIdentity(item.drawingId, 2), border);
      e != PlatformError::Success)
    return e;
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 6, frame, radii); e != PlatformError::Success) return e;
  bool placeholder = false;
  const std::string_view text = selectBoxText(item, placeholder);
  if (!text.empty()) {
    TextLine line{};
    line.identity = commandIdentity(item.drawingId, 3);
    line.text = text;
    line.rect = {frame.x + inset, frame.y, std::max(frame.width - 2 * inset - (inset + s), 1.0f), frame.height};
    line.fontSize = f;
    // Placeholder text takes the muted colour directly and skips the family's content colour,
    // which is used for a real value. Both then pass through queryAppearanceColor.
    line.color = queryAppearanceColor(
        item, c,
        placeholder ? toRenderColor(c.mutedForegroundColor) : familyColorOr(family, kContent, c.foregroundColor));
    if (PlatformError e = appendTextLine(list, item, c, line); e != PlatformError::Success) return e;
  }
  const VectorDrawing* chevron = lookupIcon("chevron-down");
  // A missing chevron drawing is not an error; the box simply ends without one.
  if (chevron == nullptr) return PlatformError::Success;
  const RenderRect square{frame.x + frame.width - inset - s, frame.y + (frame.height - s) * 0.5f, s, s};
  return drawItemIcon(list, item, 4, square,
                      queryAppearanceColor(item, c, familyColorOr(family, kContent, c.mutedForegroundColor)), *chevron);
}

namespace {

// Appends the field's text, or its placeholder while the field is empty. It belongs to the path
// without a hook; playInputProgram does the same work in its text step.
PlatformError drawFieldText(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                            const TextInputPreparation& p) noexcept {
  const WidgetNode* w = item.widget;
  if (w == nullptr) return PlatformError::Success;
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  // The prepared run is copied whole, and for a placeholder only text, length and colour are
  // replaced. The hint therefore keeps the font size and origin that typed text would have.
  cmd.text = p.run;
  cmd.text.source.id = commandIdentity(item.drawingId, 9);
  if (w->label == nullptr || w->labelLength == 0) {
    std::string_view hint;
    if (w->placeholder != nullptr && w->placeholderLength > 0)
      hint = {w->placeholder, static_cast<std::size_t>(w->placeholderLength)};
    else if (w->hint != nullptr)
      hint = {w->hint, static_cast<std::size_t>(w->hintLength)};
    // An empty field with no hint appends no text command at all.
    if (hint.empty()) return PlatformError::Success;
    cmd.text.source.text = hint.data();
    cmd.text.source.textLength = hint.size();
    cmd.text.color = queryAppearanceColor(item, c, toRenderColor(c.mutedForegroundColor));
  }
  return appendCommand(list, cmd);
}


// The input's icon square through the payload geometry (part 3 the search icon, 1 the chevron).
RenderRect inputIconSquare(const PaintContext& c, std::uint8_t part, RenderRect frame, float inset,
                           float fontSize) noexcept {
  // The second rectangle is not an area but a carrier for three numbers: inset, font size and
  // extra icon size. Their order is part of the exchange with controlPayloadGeometry and must not
  // change on this side alone.
  const RenderRect in[3] = {frame, {inset, fontSize, c.iconSizeExtra, 0}, {}};
  RenderRect out[3];
  controlPayloadGeometry(c, part, in, out);
  return out[0];
}

// Picks the placeholder, then the hint, and gives an empty view when there is neither or no
// widget. The view points into the widget's own storage and must not outlive it.
std::string_view placeholderText(const WidgetNode* w) noexcept {
  if (w == nullptr) return {};
  if (w->placeholder != nullptr && w->placeholderLength > 0)
    return {w->placeholder, static_cast<std::size_t>(w->placeholderLength)};
  if (w->hint != nullptr) return {w->hint, static_cast<std::size_t>(w->hintLength)};
  return {};
}

// Plays the program of a search or combo input. The text layout, selection and composition are
// prepared once at the start, and the later steps all read that one result.
PlatformError playInputProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const TextInputPreparation p = prepareTextInput(list, item, c, textFieldFamily(item, c));
  const std::uint64_t id = item.drawingId;
  const RenderRect& f = item.frame;
  const float inset = inputIconInset(item, c);
  const std::optional<RenderRect> clear = trailingIconRect(item, c);
  const WidgetNode* w = item.widget;
  const bool hasText = w != nullptr && w->label != nullptr && w->labelLength > 0;
  std::uint32_t state = controlProgramState(item, c);
  if (hasText) state |= cw::kHasText;
  // Set whenever placeholder text exists, even while the field has a value, so it can appear
  // together with kHasText. The select box sets its two bits differently, one or the other.
  if (!placeholderText(w).empty()) state |= cw::kHasPlaceholder;
  if (p.selection.present) state |= cw::kSelectionPresent;
  // A bare caret is a present but empty selection and sets kSelectionPresent alone; a selected
  // range sets both bits.
  if (p.selection.present && !p.selection.empty()) state |= cw::kSelectionRange;
  if (p.composition.present && !p.composition.empty()) state |= cw::kComposing;
  if (p.clip) state |= cw::kClipped;
  if (clear) state |= cw::kClearIcon;
  if (item.kind == 37) state |= cw::kSearchKind;
  if (item.kind == 38) state |= cw::kComboKind;
  const ControlProgram program = controlCommandProgram(c, cw::kInputProgram, state, inset, f, p.fontSize);
  const auto color = [&](std::uint8_t variant) { return controlPayloadColor(c, item, cw::kInputProgram, variant, p.family); };
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    // Two numbers are packed in one value: the low 8 bits and everything above them. A value of
    // 268 (0x10C) gives further 12 and limit 1; 256 gives 0 and 1, the pair drawSearchOrComboInput
    // passes. Just the selection and composition steps use them.
    const std::uint64_t further = step.value & 255u, limit = step.value >> 8;
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0:
        e = appendFillRoundedRect(list, controlPartIdentity(c, id, step.operand), f, p.radii, color(cw::kFillVariant));
        break;
      case 1:
        e = drawTextFieldBorderAs(list, item, c, p.family, p.radii, controlPartIdentity(c, id, step.operand),
                                  color(cw::kBorderVariant));
        break;
      case 2: e = drawFocusRing(list, item, c, step.operand, f, p.radii); break;
      case 3: {
        std::optional<RenderRect> square;
        const VectorDrawing* drawing = nullptr;
        if (step.value == cw::kSearchIcon) {
          drawing = lookupIcon("search");
          square = inputIconSquare(c, cw::kSearchIconPart, f, inset, p.fontSize);
        } else if (step.value == cw::kClearIconValue) {
          drawing = lookupIcon("x");
          square = clear;
        } else {
          // Any value other than the search and clear ones ends up here as the chevron.
          drawing = lookupIcon("chevron-down");
          square = inputIconSquare(c, cw::kChevronPart, f, inset, p.fontSize);
        }
        // The square is missing when trailingIconRect gave none, so a clear step without a clear
        // icon is skipped, as is a step whose drawing is not found.
        if (drawing == nullptr || !square) break;
        e = emitControlPrimitive(list, iconOwnerIdentity(id, step.operand), step.operand, *square,
                                 color(cw::kIconVariant), *drawing, c.controlExtensionHook);
        break;
      }
      case 4: {
        RenderCommand cmd{};
        cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
        // Without the placeholder value the prepared run goes out as it is, colour included; with
        // it, text and colour are replaced as in drawFieldText.
        cmd.text = p.run;
        cmd.text.source.id = controlPartIdentity(c, id, step.operand);
        if (step.value == cw::kPlaceholderText) {
          const std::string_view hint = placeholderText(w);
          if (hint.empty()) break;
          cmd.text.source.text = hint.data();
          cmd.text.source.textLength = hint.size();
          cmd.text.color = color(cw::kPlaceholderVariant);
        }
        e = appendCommand(list, cmd);
        break;
      }
      case 5:
        e = drawSelectionBackground(list, item, p.layout, p.selection.low, p.selection.high, step.operand, further,
                                    limit, c);
        break;
      // Here step.value is passed whole and not split into further and limit. The fixed path
      // passes 1 in its place.
      case 6: e = drawSelectedText(list, item, p.run, p.layout, p.selection.low, p.selection.high, step.value, c); break;
      case 7:
        e = drawCompositionUnderline(list, item, p.layout, p.composition.low, p.composition.high, step.operand, further,
                                     limit, c);
        break;
      // The low end of the selection is the caret's position, which is exact when the selection is
      // empty because both ends then coincide.
      case 8: e = drawTextCaret(list, item, p.layout, p.selection.low, step.operand, c); break;
      case 9: e = appendPushClip(list, controlPartIdentity(c, id, step.operand), p.contentBox, p.radii); break;
      case 10: e = appendPopClip(list); break;
      default: unsupportedStep();
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

// The order matters around the clip: the search icon comes before the push and the trailing icons
// after the pop, so text that is too long is cut at the content box while the icons are not.
PlatformError drawSearchOrComboInput(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playInputProgram(list, item, c);
  const TextInputPreparation p = prepareTextInput(list, item, c, textFieldFamily(item, c));
  const std::uint64_t id = item.drawingId;
  const RenderRect& f = item.frame;
  if (PlatformError e =
          appendFillRoundedRect(list, commandIdentity(id, 1), f, p.radii, queryTextInputFillColor(item, p.family, c));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = drawTextFieldBorder(list, item, c, p.family, p.radii); e != PlatformError::Success) return e;
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, c, 14, f, p.radii); e != PlatformError::Success) return e;
  const float inset = inputIconInset(item, c);
  const RenderColor iconColor =
      queryAppearanceColor(item, c, familyColorOr(p.family, kContent, c.mutedForegroundColor));
  if (item.kind == 37)
    if (const VectorDrawing* search = lookupIcon("search")) {
      // The search icon is 2 smaller than the text but at least 8: a font size of 14 gives 12, one
      // of 9 gives 8. The chevron further down has its own rule, font size plus iconSizeExtra.
      const float s = std::max(p.fontSize - 2, 8.0f);
      // In a field lower than the icon the offset is held at 0, so the square starts at the
      // field's top edge and not above it.
      const RenderRect square{f.x + inset, f.y + std::max((f.height - s) / 2, 0.0f), s, s};
      if (PlatformError e = drawItemIcon(list, item, 3, square, iconColor, *search); e != PlatformError::Success)
        return e;
    }
  if (p.clip)
    if (PlatformError e = appendPushClip(list, commandIdentity(id, 7), p.contentBox, p.radii);
        e != PlatformError::Success)
      return e;
  // Used twice, for the background before the text and the selected text after it. Splitting the
  // two conditions could leave a highlight without its text or the reverse.
  const bool selected = p.selection.present && !p.selection.empty();
  if (selected)
    if (PlatformError e = drawSelectionBackground(list, item, p.layout, p.selection.low, p.selection.high, 8, 0, 1, c);
        e != PlatformError::Success)
      return e;
  // The whole text is appended even when part of it is selected; the selected part follows on top
  // of it and of the highlight.
  if (PlatformError e = drawFieldText(list, item, c, p); e != PlatformError::Success) return e;
  if (selected)
    if (PlatformError e = drawSelectedText(list, item, p.run, p.layout, p.selection.low, p.selection.high, 1, c);
        e != PlatformError::Success)
      return e;
  if (p.composition.present && !p.composition.empty())
    if (PlatformError e =
            drawCompositionUnderline(list, item, p.layout, p.composition.low, p.composition.high, 10, 0, 1, c);
        e != PlatformError::Success)
      return e;
  // The caret needs focus and an empty selection, so it does not appear together with a selected
  // range.
  if (p.selection.present && p.selection.empty() && item.focused)
    if (PlatformError e = drawTextCaret(list, item, p.layout, p.selection.low, 11, c); e != PlatformError::Success)
      return e;
  // The same condition as at the push, on a constant value, so each push on this path is matched
  // by one pop once the text parts succeed.
  if (p.clip)
    if (PlatformError e = appendPopClip(list); e != PlatformError::Success) return e;
  if (item.kind == 38)
    if (const VectorDrawing* chevron = lookupIcon("chevron-down")) {
      // The built-in size passes through controlMetric, so a query owner can change it. The square
      // is then placed from the right edge with the answered size, which keeps the inset correct.
      const float s = controlMetric(control_metric::kChevronSize, item, c, p.fontSize + c.iconSizeExtra);
      const RenderRect square{f.x + f.width - inset - s, f.y + (f.height - s) / 2, s, s};
      if (PlatformError e = drawItemIcon(list, item, 12, square, iconColor, *chevron); e != PlatformError::Success)
        return e;
    }
  // trailingIconRect decides both whether the clear icon appears and where. This last step returns
  // its own result; without a rectangle or an "x" drawing the input ends with Success.
  if (const std::optional<RenderRect> clear = trailingIconRect(item, c))
    if (const VectorDrawing* x = lookupIcon("x")) return drawItemIcon(list, item, 15, *clear, iconColor, *x);
  return PlatformError::Success;
}

}  // namespace ui::paint
