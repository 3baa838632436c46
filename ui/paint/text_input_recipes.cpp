#include "ui/paint/text_input_recipes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/layout/text_field.h"
#include "ui/paint/appearance.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_queries.h"

namespace ui::paint {

namespace {

bool isContinuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

std::uint64_t characterStart(const char* text, std::uint64_t length, std::uint64_t at) noexcept {
  while (at > 0 && at < length && isContinuation(text[at])) --at;
  return at;
}


RenderRect rectOf(const WidgetRect& r) noexcept { return {r.x, r.y, r.width, r.height}; }

}  // namespace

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

std::uint64_t fieldClipIdentity(std::uint64_t drawingId) noexcept {
  if (drawingId == 0) return 0;
  const std::uint64_t id = drawingId * 16 + 16;
  return id == 0 ? drawingId : id;
}

AppearanceFamily textFieldFamily(const PaintItem& item, const PaintContext& context) noexcept {
  switch (item.kind) {
    case 35: return overlayAppearanceFamily(context.textInputFamily, context.textInputOverlayFamily);
    case 37: return context.searchInputFamily;
    case 38: return overlayAppearanceFamily(context.searchInputFamily, context.comboInputOverlayFamily);
    case 39:
    case 60: return context.textAreaFamily;
    default: return context.textInputFamily;
  }
}

TextInputPreparation prepareTextInput(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                      const AppearanceFamily& family) noexcept {
  TextInputPreparation p{};
  p.family = family;
  const float radius = item.cornerRadius.present != 0 ? std::max(item.cornerRadius.value, 0.0f)
                                                      : sizedRadius(family.scalars[kCornerRadius].present != 0
                                                                        ? family.scalars[kCornerRadius].value
                                                                        : context.smallCornerRadius,
                                                                    item.sizeClass);
  p.radii = {radius, radius, radius, radius};
  p.fontSize = bodyFontSize(item, context);

  // The layout engine measures the node in the frame the walk draws it in.
  static const WidgetNode kEmpty{};
  WidgetNode node = item.widget != nullptr ? *item.widget : kEmpty;
  node.frame = {item.frame.x, item.frame.y, item.frame.width, item.frame.height};
  PaintItem framed = item;
  framed.widget = &node;
  const LayoutContext& layout = paintLayoutContext(context);
  const float leading = layout::textFieldLeadingInset(node, layout);
  const layout::TextFieldLayout tl = layout::textFieldLayout(node, layout, p.fontSize, leading);
  p.contentBox = rectOf(layout::computeWidgetContentSize(node, layout, tl, p.fontSize, leading));
  const std::uint8_t mode = tl.wrapMode;
  const RenderPoint origin = scrolledTextOrigin(framed, context, layout, mode, p.fontSize, leading);
  p.textColor = queryAppearanceColor(item, context, family.colors[kContent].present != 0
                                                        ? colorOf(family.colors[kContent])
                                                        : toRenderColor(context.foregroundColor));
  TextBoxRecord box = textBoxMetrics(item.frame, p.fontSize, 0, 0, 1, context);
  box.maxLineWidth = std::max(p.contentBox.width, 1.0f);
  box.layoutMode = mode;
  p.run = layoutTextFieldText(framed, context, origin, p.textColor, box, p.fontSize);
  const char* own = node.label;
  const std::uint64_t length = own != nullptr ? node.labelLength : 0;
  DisplayListSideData* side = list.side;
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
  p.layout = {p.run.source, p.run.source.layout};
  if (node.selection.present != 0)
    p.selection = normaliseTextRange(own, length, node.selection.anchor, node.selection.focus);
  if (node.composition.present != 0)
    p.composition = normaliseTextRange(own, length, node.composition.start, node.composition.end);
  p.clip = textFieldOverflows(framed, context, layout, mode, p.fontSize, p.contentBox.width);
  return p;
}

PlatformError drawTextFieldBorder(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                  const AppearanceFamily& family, CornerRadii radii) noexcept {
  return drawTextFieldBorderAs(list, item, context, family, radii, commandIdentity(item.drawingId, 2),
                               textFieldBorderColor(item, context, family));
}

RenderColor textFieldBorderColor(const PaintItem& item, const PaintContext& context,
                                 const AppearanceFamily& family) noexcept {
  const OptionalColor& o = item.overrides[kBorderOverride];
  return o.present != 0                          ? colorOf(o)
         : family.colors[kBorder].present != 0 ? colorOf(family.colors[kBorder])
                                                 : toRenderColor(context.borderColor);
}

PlatformError drawTextFieldBorderAs(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                    const AppearanceFamily& family, CornerRadii radii, std::uint64_t identity,
                                    RenderColor color) noexcept {
  const float width = std::max(item.borderWidth.present != 0                 ? item.borderWidth.value
                               : family.scalars[kBorderWidth].present != 0 ? family.scalars[kBorderWidth].value
                                                                             : context.defaultBorderWidth,
                               0.0f);
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  c.strokeRect =
      snapStrokeRectToDevicePixels(StrokeRectCommand{identity, item.frame, radii, width, solidPaint(color)}, context);
  return appendCommand(list, c);
}

PlatformError drawTextInput(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const TextInputPreparation p = prepareTextInput(list, item, context, textFieldFamily(item, context));
  const WidgetNode* w = item.widget;
  const std::uint64_t id = item.drawingId;
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(id, 1), item.frame, p.radii,
                                              queryTextInputFillColor(item, p.family, context));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = drawTextFieldBorder(list, item, context, p.family, p.radii); e != PlatformError::Success)
    return e;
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
  const std::uint64_t textPart = p.selection.present || p.composition.present ? 4 : 3;
  const bool hasText = w != nullptr && w->label != nullptr && w->labelLength > 0;
  if (hasText || (w != nullptr && w->placeholder != nullptr && w->placeholderLength > 0)) {
    RenderCommand c{};
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
    c.text = p.run;
    c.text.source.id = commandIdentity(id, textPart);
    if (!hasText) {
      c.text.source.text = w->placeholder;
      c.text.source.textLength = w->placeholderLength;
      c.text.color = queryAppearanceColor(item, context, toRenderColor(context.mutedForegroundColor));
    }
    if (PlatformError e = appendCommand(list, c); e != PlatformError::Success) return e;
  }
  if (selected)
    if (PlatformError e = drawSelectedText(list, item, p.run, p.layout, p.selection.low, p.selection.high, 4, context);
        e != PlatformError::Success)
      return e;
  if (p.composition.present && !p.composition.empty())
    if (PlatformError e = drawCompositionUnderline(list, item, p.layout, p.composition.low, p.composition.high, 5, 10,
                                                   4, context);
        e != PlatformError::Success)
      return e;
  if (p.selection.present && item.focused && p.selection.empty())
    if (PlatformError e = drawTextCaret(list, item, p.layout, p.selection.low, 6, context); e != PlatformError::Success)
      return e;
  if (p.clip) return appendPopClip(list);
  return PlatformError::Success;
}

}  // namespace ui::paint
