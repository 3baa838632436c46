/*
 * Draws an editable text field as a series of display list commands. A preparation step first
 * resolves the radii, font size, text run, byte ranges and clip decision into one record, and the
 * drawing code then reads that record instead of measuring again. Drawing takes one of two paths:
 * a fixed sequence of parts, or, when a control extension is installed, a program of steps that
 * the extension supplies. Both paths share the preparation and the border stroke, append in paint
 * order, and stop at the first error.
 */
#include "ui/paint/text_input_recipes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/layout/text_field.h"
#include "ui/paint/appearance.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/focus_group_recipes.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"
#include "ui/runtime/compiled_hook.h"

namespace ui::paint {

namespace {

// UTF-8 continuation bytes have 10 as their top two bits: 0xA9 matches, while the lead byte 0xC3
// and the letter a (0x61) do not.
bool isContinuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// Steps back to the first byte of the character that holds the offset. An offset equal to length
// is already a boundary and is returned without reading text[length].
std::uint64_t characterStart(const char* text, std::uint64_t length, std::uint64_t at) noexcept {
  while (at > 0 && at < length && isContinuation(text[at])) --at;
  return at;
}


RenderRect rectOf(const WidgetRect& r) noexcept { return {r.x, r.y, r.width, r.height}; }

}  // namespace

// Accepts the ends in either order and past the end of the text, and clamps them before any byte
// is read. For the four bytes 61 C3 A9 62, the ends 9 and 2 clamp to 4 and 2, sort to 2 and 4, and
// the low end moves back to 1, so the two-byte character is covered whole. Null text skips only
// the move to character starts.
TextByteRange normaliseTextRange(const char* text, std::uint64_t length, std::uint64_t a, std::uint64_t b) noexcept {
  a = std::min(a, length);
  b = std::min(b, length);
  std::uint64_t low = std::min(a, b), high = std::max(a, b);
  if (text != nullptr) {
    low = characterStart(text, length, low);
    high = characterStart(text, length, high);
  }
  return {std::min(low, high), std::max(low, high), true};
}

// An id of 0 stays 0, and 3 gives 3 x 16 + 16 = 64. The unsigned sum can wrap to 0, as it does for
// 2^60 - 1; the drawing id is returned then, so a nonzero item never gets identity 0.
std::uint64_t fieldClipIdentity(std::uint64_t drawingId) noexcept {
  if (drawingId == 0) return 0;
  const std::uint64_t id = drawingId * 16 + 16;
  return id == 0 ? drawingId : id;
}

AppearanceFamily textFieldFamily(const PaintItem& item, const PaintContext& context) noexcept {
  return textInputKindFamily(item, context);
}

// Resolves what both drawing paths need. It appends no command itself, but it may store text bytes
// in the list's side data, so it must run with the list that the commands will go to.
TextInputPreparation prepareTextInput(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                      const AppearanceFamily& family) noexcept {
  TextInputPreparation p{};
  p.family = family;
  // A hook's answer comes first, then the item's own radius, then the family's or the context's.
  // Only that last choice is scaled by size class; an explicit radius is used as given, with
  // negatives raised to 0.
  const float radius =
      item.appearanceHook != nullptr
          ? askAppearanceScalar(item, context, kAppearanceSurfaceRadius, family, context.smallCornerRadius)
      : item.cornerRadius.present != 0 ? std::max(item.cornerRadius.value, 0.0f)
                                       : sizedRadius(family.scalars[kCornerRadius].present != 0
                                                         ? family.scalars[kCornerRadius].value
                                                         : context.smallCornerRadius,
                                                     item.sizeClass);
  p.radii = {radius, radius, radius, radius};
  p.fontSize = bodyFontSize(item, context);

  // The layout engine measures the node in the frame the walk draws it in.
  static const WidgetNode kEmpty{};
  // Working on a copy lets the frame be replaced without writing to the shared widget. The framed
  // item points at this local node, so it must not be kept after the function returns.
  WidgetNode node = item.widget != nullptr ? *item.widget : kEmpty;
  node.frame = {item.frame.x, item.frame.y, item.frame.width, item.frame.height};
  PaintItem framed = item;
  framed.widget = &node;
  const LayoutContext& layout = paintLayoutContext(context);
  // The same leading inset and font size feed the layout, the content box and the scrolled origin;
  // changing one call alone would shift the text against its box.
  const float leading = layout::textFieldLeadingInset(node, layout);
  const layout::TextFieldLayout tl = layout::textFieldLayout(node, layout, p.fontSize, leading);
  p.contentBox = rectOf(layout::computeWidgetContentSize(node, layout, tl, p.fontSize, leading));
  const std::uint8_t mode = tl.wrapMode;
  const RenderPoint origin = scrolledTextOrigin(framed, context, layout, mode, p.fontSize, leading);
  p.textColor = queryAppearanceColor(item, context, family.colors[kContent].present != 0
                                                        ? colorOf(family.colors[kContent])
                                                        : toRenderColor(context.foregroundColor));
  TextBoxRecord box = textBoxMetrics(item.frame, p.fontSize, 0, 0, 1, context);
  // Keeps the line width at 1 or more when the content box has shrunk to nothing.
  box.maxLineWidth = std::max(p.contentBox.width, 1.0f);
  box.layoutMode = mode;
  p.run = layoutTextFieldText(framed, context, origin, p.textColor, box, p.fontSize);
  const char* own = node.label;
  const std::uint64_t length = own != nullptr ? node.labelLength : 0;
  DisplayListSideData* side = list.side;
  // A pointer other than the label means the run draws substitute text. Those bytes are copied
  // into the list's side data so that the command refers to storage kept with the list. The copy
  // reads as many bytes as the label has, so the substitute must be at least that long.
  if (p.run.source.text != own && side != nullptr) {
    if (side->textByteCount + length <= kMaxRenderTextBytes) {
      char* copy = side->textBytes + side->textByteCount;
      if (length > 0) std::memcpy(copy, p.run.source.text, length);
      side->textByteCount += length;
      p.run.source.text = copy;
    } else {
      p.run.source.text = own;
    }
  }
  // Taken only after the text pointer is settled, so the layout used for selection, underline and
  // caret refers to the same bytes as the run.
  p.layout = {p.run.source, p.run.source.layout};
  if (node.selection.present != 0)
    p.selection = normaliseTextRange(own, length, node.selection.anchor, node.selection.focus);
  if (node.composition.present != 0)
    p.composition = normaliseTextRange(own, length, node.composition.start, node.composition.end);
  p.clip = textFieldOverflows(framed, context, layout, mode, p.fontSize, p.contentBox.width);
  return p;
}

// Border for the fixed sequence, always part 2 of the item's identity. The program path calls
// drawTextFieldBorderAs directly with its own identity and colour.
PlatformError drawTextFieldBorder(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                  const AppearanceFamily& family, CornerRadii radii) noexcept {
  return drawTextFieldBorderAs(list, item, context, family, radii, commandIdentity(item.drawingId, 2),
                               textFieldBorderColor(item, context, family));
}

// With an appearance hook the border override is not consulted here. Without one, the item's
// override beats the family colour, which beats the context's.
RenderColor textFieldBorderColor(const PaintItem& item, const PaintContext& context,
                                 const AppearanceFamily& family) noexcept {
  if (item.appearanceHook != nullptr)
    return askAppearanceColor(item, context, kAppearanceTextFieldBorder, family, toRenderColor(context.borderColor));
  const OptionalColor& o = item.overrides[kBorderOverride];
  return o.present != 0                          ? colorOf(o)
         : family.colors[kBorder].present != 0 ? colorOf(family.colors[kBorder])
                                                 : toRenderColor(context.borderColor);
}

PlatformError drawTextFieldBorderAs(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                    const AppearanceFamily& family, CornerRadii radii, std::uint64_t identity,
                                    RenderColor color) noexcept {
  // The lower bound applies to every source, the hook's answer included, so -2 becomes 0. A width
  // of 0 still appends a stroke command.
  const float width = std::max(
      item.appearanceHook != nullptr
          ? askAppearanceScalar(item, context, kAppearanceTextFieldBorderWidth, family, context.defaultBorderWidth)
      : item.borderWidth.present != 0             ? item.borderWidth.value
      : family.scalars[kBorderWidth].present != 0 ? family.scalars[kBorderWidth].value
                                                  : context.defaultBorderWidth,
      0.0f);
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  c.strokeRect =
      snapStrokeRectToDevicePixels(StrokeRectCommand{identity, item.frame, radii, width, solidPaint(color)}, context);
  return appendCommand(list, c);
}

namespace {

namespace cw = command_wire;
// A text input's placeholder takes colour variant 3.
constexpr std::uint8_t kFieldPlaceholderVariant = 3;

// Folds a missing widget, a null pointer and a zero length into one empty view, so callers need a
// single empty() test.
std::string_view fieldPlaceholder(const WidgetNode* w) noexcept {
  if (w == nullptr || w->placeholder == nullptr || w->placeholderLength == 0) return {};
  return {w->placeholder, static_cast<std::size_t>(w->placeholderLength)};
}

// The field drawn by the control extension's program: each step's identity through the
// extension, its colours from the payload colour exchange.
PlatformError playTextInputProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  const TextInputPreparation p = prepareTextInput(list, item, c, textFieldFamily(item, c));
  const WidgetNode* w = item.widget;
  const std::uint64_t id = item.drawingId;
  const bool hasText = w != nullptr && w->label != nullptr && w->labelLength > 0;
  const std::string_view hint = fieldPlaceholder(w);
  // A bare caret sets only kSelectionPresent, while a selected range sets kSelectionRange as well.
  // Composition bits pair up in the same way.
  std::uint32_t state = 0;
  if (hasText) state |= cw::kHasText;
  if (!hint.empty()) state |= cw::kHasPlaceholder;
  if (item.focused) state |= cw::kFocused;
  if (item.selected) state |= cw::kSelected;
  if (p.clip) state |= cw::kClipped;
  if (p.selection.present) state |= cw::kSelectionPresent;
  if (p.selection.present && !p.selection.empty()) state |= cw::kSelectionRange;
  if (p.composition.present) state |= cw::kCompositionPresent;
  if (p.composition.present && !p.composition.empty()) state |= cw::kComposing;
  const ControlProgram program = controlCommandProgram(c, cw::kTextInputProgram, state, p.contentBox.width,
                                                       item.frame, p.fontSize);
  const auto color = [&](std::uint8_t variant) {
    return controlPayloadColor(c, item, cw::kTextInputProgram, variant, p.family);
  };
  // Steps run in the order given and mostly without rechecking the state: whether a caret, ring or
  // highlight is wanted is the program's decision, and it must also supply a pop for each clip it
  // pushes.
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    // Two numbers share one value: the low 8 bits and the rest. For example 1037 = 4 x 256 + 13
    // unpacks to further 13 and limit 4, the pair the fixed sequence passes for its selection
    // background.
    const std::uint64_t further = step.value & 255u, limit = step.value >> 8;
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0:
        e = appendFillRoundedRect(list, controlPartIdentity(c, id, step.operand), item.frame, p.radii,
                                  color(cw::kFillVariant));
        break;
      case 1:
        e = drawTextFieldBorderAs(list, item, c, p.family, p.radii, controlPartIdentity(c, id, step.operand),
                                  color(cw::kBorderVariant));
        break;
      case 2: e = drawFocusRing(list, item, c, step.operand, item.frame, p.radii); break;
      case 4: {
        RenderCommand cmd{};
        cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
        // Changes below are made on this copy, because a later selected-text step still needs the
        // run as prepared.
        cmd.text = p.run;
        cmd.text.source.id = controlPartIdentity(c, id, step.operand);
        if (step.value == cw::kPlaceholderText) {
          // Leaves the switch with e still Success, so a placeholder step without a placeholder
          // draws nothing and the program goes on.
          if (hint.empty()) break;
          cmd.text.source.text = hint.data();
          cmd.text.source.textLength = hint.size();
          cmd.text.color = color(kFieldPlaceholderVariant);
        }
        e = appendCommand(list, cmd);
        break;
      }
      case 5:
        e = drawSelectionBackground(list, item, p.layout, p.selection.low, p.selection.high, step.operand, further,
                                    limit, c);
        break;
      case 6:
        e = drawSelectedText(list, item, p.run, p.layout, p.selection.low, p.selection.high, step.value, c);
        break;
      case 7:
        e = drawCompositionUnderline(list, item, p.layout, p.composition.low, p.composition.high, step.operand,
                                     further, limit, c);
        break;
      case 8: e = drawTextCaret(list, item, p.layout, p.selection.low, step.operand, c); break;
      case 9: e = appendPushClip(list, controlPartIdentity(c, id, step.operand), p.contentBox, p.radii); break;
      case 10: e = appendPopClip(list); break;
      // Capability 3 has no case either, so it ends here like any unknown number.
      default: frameworkPanic("unsupported control drawing capability");
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

// The order of calls is the paint order: fill, border and ring lie beneath, then the highlight,
// the text, the selected text, the underline and the caret.
PlatformError drawTextInput(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  // An installed extension takes over the whole field; none of the fixed parts below are drawn as
  // well.
  if (context.controlExtensionHook != nullptr) return playTextInputProgram(list, item, context);
  const TextInputPreparation p = prepareTextInput(list, item, context, textFieldFamily(item, context));
  const WidgetNode* w = item.widget;
  const std::uint64_t id = item.drawingId;
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 1), item.frame, p.radii,
                                              queryTextInputFillColor(item, p.family, context));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = drawTextFieldBorder(list, item, context, p.family, p.radii); e != PlatformError::Success)
    return e;
  // The ring goes in before the clip is pushed, because it follows the full frame and the clip is
  // the content box.
  if (item.focused)
    if (PlatformError e = drawFocusRing(list, item, context, 7, item.frame, p.radii); e != PlatformError::Success)
      return e;
  if (p.clip)
    if (PlatformError e = appendPushClip(list, fieldClipIdentity(id), p.contentBox, p.radii);
        e != PlatformError::Success)
      return e;
  const bool selected = p.selection.present && !p.selection.empty();
  if (selected)
    if (PlatformError e = drawSelectionBackground(list, item, p.layout, p.selection.low, p.selection.high, 3, 13, 4,
                                                  context);
        e != PlatformError::Success)
      return e;
  // The selection background is given 3, so the text moves to 4 when a selection or composition is
  // present. An empty selection counts too, which keeps the text's part unchanged when a caret
  // grows into a range.
  const std::uint64_t textPart = p.selection.present || p.composition.present ? 4 : 3;
  const bool hasText = w != nullptr && w->label != nullptr && w->labelLength > 0;
  if (hasText || (w != nullptr && w->placeholder != nullptr && w->placeholderLength > 0)) {
    RenderCommand c{};
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
    c.text = p.run;
    c.text.source.id = commandIdentity(id, textPart);
    // The placeholder borrows the prepared run's origin, size and layout; only the text, length
    // and colour are replaced.
    if (!hasText) {
      c.text.source.text = w->placeholder;
      c.text.source.textLength = w->placeholderLength;
      c.text.color = queryAppearanceColor(item, context, toRenderColor(context.mutedForegroundColor));
    }
    if (PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
  }
  // Must follow the full text, so that the selected characters are painted over their ordinary
  // version.
  if (selected)
    if (PlatformError e = drawSelectedText(list, item, p.run, p.layout, p.selection.low, p.selection.high, 4, context);
        e != PlatformError::Success)
      return e;
  if (p.composition.present && !p.composition.empty())
    if (PlatformError e = drawCompositionUnderline(list, item, p.layout, p.composition.low, p.composition.high, 5, 10,
                                                   4, context);
        e != PlatformError::Success)
      return e;
  // Caret and highlight exclude each other: with focus, a selection of 3 to 3 puts a caret at byte
  // 3, while 3 to 5 draws a highlight and no caret.
  if (p.selection.present && item.focused && p.selection.empty())
    if (PlatformError e = drawTextCaret(list, item, p.layout, p.selection.low, 6, context); e != PlatformError::Success)
      return e;
  // Tests the same flag as the push above, so the clip stack stays balanced, and comes last so
  // that the text, highlight and caret are all clipped.
  if (p.clip) return appendPopClip(list);
  return PlatformError::Success;
}

}  // namespace ui::paint
