/*
 * Draws list items, menu items and grid cells as display list commands, from back to front: fill,
 * border or focus ring, icon, text, check mark. The draw functions branch on the context's
 * controlExtensionHook: with it, playRowProgram plays the steps of a program; without it, the
 * built-in code appends the commands itself. Both ways share one text rectangle that starts as the
 * frame and is narrowed by the icon and the check column before the text is placed, so the order
 * of those steps matters. The first append that fails ends the drawing and its error is returned;
 * commands already in the list stay there.
 */
#include "ui/paint/row_recipes.h"

#include <algorithm>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/control_recipe_programs.h"
#include "ui/paint/effect_plans.h"
#include "ui/paint/icons.h"
#include "ui/paint/surfaces.h"
#include "ui/paint/widget_recipes.h"
#include "ui/runtime/panic.h"

namespace ui::paint {

namespace {

bool has(const AppearanceFamily& f, int slot) noexcept { return f.colors[slot].present != 0; }

// A list or menu item's icon: the body font size plus iconSizeExtra.
float rowIconSize(const PaintItem& item, const PaintContext& c) noexcept {
  // playRowProgram evaluates the same expression from its own font size, so a change here needs
  // the same change there.
  return controlMetric(control_metric::kRowIconSize, item, c, iconSizeFor(bodyFontSize(item, c), c));
}

RenderColor textColor(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c) noexcept {
  // The family's content colour comes first and the context's foreground colour stands in when
  // there is none; queryAppearanceColor then gets that result and returns the final colour.
  return queryAppearanceColor(item, c, familyColorOr(family, kContent, c.foregroundColor));
}

// The leading icon square, and the text rectangle moved past it.
PlatformError drawLeadingIcon(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c, float inset,
                              float iconSize, RenderColor color, RenderRect& textRect) noexcept {
  const std::string_view icon = itemIconName(item);
  // Without an icon textRect is left alone, so the label starts at the plain inset.
  if (icon.empty()) return PlatformError::Success;
  const RenderRect& f = item.frame;
  // Centred vertically: a 16 high icon in a 32 high row starts 8 below the top.
  const RenderRect square{f.x + inset, f.y + (f.height - iconSize) * 0.5f, iconSize, iconSize};
  if (PlatformError e = drawItemIcon(list, item, 4, square, color, iconOrPlaceholder(icon));
      e != PlatformError::Success)
    return e;
  const float g = controlMetric(control_metric::kRowIconGap, item, c, sizedInset(c.labelGap, item, c));
  // The inset is not added here because drawRowText applies it later. With icon 16 and gap 8, a
  // rectangle 200 wide at x 0 becomes 176 wide at x 24.
  textRect.x += iconSize + g;
  // A row narrower than its icon still leaves a width of 1, never zero or negative.
  textRect.width = std::max(textRect.width - (iconSize + g), 1.0f);
  return PlatformError::Success;
}

PlatformError drawRowText(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c, RenderRect rect,
                          float inset, std::uint64_t part, std::uint8_t alignment, RenderColor color) noexcept {
  TextLine line{};
  line.identity = commandIdentity(item.drawingId, part);
  line.text = itemLabel(item);
  line.rect = rect;
  // The inset travels beside the rectangle instead of being taken off it; subtracting it from rect
  // as well would indent the text twice.
  line.inset = inset;
  line.fontSize = bodyFontSize(item, c);
  line.alignment = alignment;
  line.color = color;
  return appendTextLine(list, item, c, line);
}

}  // namespace

RenderColor menuPressedColor(const AppearanceFamily& f, const PaintContext& c) noexcept {
  // Presence decides, not visibility: a fully transparent colour that is present ends the search
  // and is returned.
  for (const int s : {kPressedFill, kSelectedFill, kHoveredFill, kRestFill})
    if (has(f, s)) return optionalColorOf(f.colors[s]);
  return toRenderColor(c.controlActiveColor);
}

RenderColor menuItemFillColor(const PaintItem& item, const AppearanceFamily& f, const PaintContext& c) noexcept {
  RenderColor color{0, 0, 0, 0};
  // Pressed is tested first, so an item that is both pressed and focused takes the pressed colour.
  if (item.pressed) {
    // With an appearance hook the question replaces the whole chain of menuPressedColor; the
    // family and the last fallback colour are passed along with it.
    color = item.appearanceHook != nullptr
                ? askAppearanceColor(item, c, kAppearanceMenuPressed, f, toRenderColor(c.controlActiveColor))
                : menuPressedColor(f, c);
  } else if (item.focused || isHoverShown(item)) {
    color = pickControlStateFill(item, f, c, false, true, toRenderColor(c.controlHoverColor));
  }
  // Runs even when no state applied, so an override can fill an item that would otherwise stay
  // transparent.
  return queryFillOverrideColor(item, color);
}

namespace {

namespace cw = command_wire;

// One source is enough, and only presence counts: a border width of 0 that is present still makes
// the cell bordered. A cell with a width but no colour takes its colour from the caller's
// fallback.
bool gridCellBordered(const PaintItem& item, const AppearanceFamily& family) noexcept {
  return item.overrides[kBorderOverride].present != 0 || item.borderWidth.present != 0 || has(family, kBorder) ||
         family.scalars[kBorderWidth].present != 0;
}

PlatformError appendGridCellBorder(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                                   const AppearanceFamily& family, std::uint64_t identity, RenderColor color) noexcept {
  RenderCommand cmd{};
  cmd.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  // An answer from the appearance hook is clamped so that a negative width cannot reach the
  // stroke; without a hook lineWidthRule picks the width.
  const float width =
      item.appearanceHook != nullptr
          ? std::max(askAppearanceScalar(item, c, kAppearanceSurfaceBorderWidth, family, c.surfaceBorderWidth), 0.0f)
          : lineWidthRule(item, family, c.surfaceBorderWidth);
  cmd.strokeRect = {identity, item.frame, {}, width, solidPaint(color)};
  // Snapping takes the finished stroke, rectangle and width together, so it has to follow the
  // assignment above.
  cmd.strokeRect = snapStrokeRectToDevicePixels(cmd.strokeRect, c);
  return appendCommand(list, cmd);
}

// A row drawn by the control extension's program (menu item 7, list item 8, grid cell chrome 9,
// grid cell 10): identities through the extension, colours from the payload colour exchange. A
// fill step draws only a visible colour and a grid border only where the item or its family
// defines one, as the built-in drawing does.
PlatformError playRowProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                             std::uint8_t program) noexcept {
  const AppearanceFamily family = rowAppearanceFamily(item, c);
  // Grid covers both the chrome program and the full cell program; whatever is neither menu nor
  // list counts as grid.
  const bool menu = program == cw::kMenuItemProgram, grid = !menu && program != cw::kListItemProgram;
  const CornerRadii radii =
      uniformRadii(cornerRadiusRule(item, family, c, menu ? c.focusRingRadius : c.smallCornerRadius));
  const float f = bodyFontSize(item, c);
  // Grid cells are inset by labelGap and the other rows by iconTextGap, as in the built-in
  // functions; with the default context these are 8 and 12.
  const float inset =
      controlMetric(control_metric::kInset, item, c, sizedInset(grid ? c.labelGap : c.iconTextGap, item, c));
  const float s = controlMetric(control_metric::kRowIconSize, item, c, iconSizeFor(f, c));
  const std::string_view icon = itemIconName(item);
  const RenderRect& frame = item.frame;
  std::uint32_t state = interactionProgramState(item);
  // A grid cell with an icon name does not report it, because the icon step below is refused for
  // grids.
  if (!icon.empty() && !grid) state |= cw::kHasIcon;
  if (!itemLabel(item).empty()) state |= cw::kHasText;
  // The program is fetched once, before anything is drawn, so the state bits must be complete by
  // this point.
  const ControlProgram steps = controlCommandProgram(c, program, state, inset, frame, f);
  // Asked for inside the steps, so a program without a fill step never requests the fill colour.
  const auto color = [&](std::uint8_t variant) { return controlPayloadColor(c, item, program, variant, family); };
  // The text rectangle; a menu item keeps its trailing check column.
  RenderRect rect = frame;
  // With a 200 wide frame, icon size 16 and gap 8, the text rectangle keeps 176, whether or not a
  // mark is drawn.
  if (menu) rect.width = std::max(frame.width - s - sizedInset(c.labelGap, item, c), 1.0f);
  for (std::uint32_t i = 0; i < steps.count; ++i) {
    const ControlStep& step = steps.steps[i];
    // The identity comes from the step's operand, not from its place in the program, so reordering
    // steps does not by itself change it.
    const std::uint64_t identity = controlPartIdentity(c, item.drawingId, step.operand);
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0: {
        const RenderColor fill = color(cw::kFillVariant);
        // Written as a negated comparison, so a NaN alpha is skipped too. The break leaves only
        // the switch, and the next step still runs.
        if (!(fill.a > 0)) break;
        e = grid ? appendFillRect(list, identity, frame, fill)
                 : appendFillRoundedRect(list, identity, frame, radii, fill);
        break;
      }
      case 1:
        // Only grid cells have a border; a program that asks for one on another row is refused
        // instead of being ignored.
        if (!grid) frameworkPanic("unsupported control drawing capability");
        // Tested before the colour is requested, so an unbordered cell sends no border colour
        // question.
        if (!gridCellBordered(item, family)) break;
        e = appendGridCellBorder(list, item, c, family, identity, color(cw::kBorderVariant));
        break;
      case 2:
        // A menu item shows focus through its fill and has no ring to draw.
        if (menu) frameworkPanic("unsupported control drawing capability");
        e = drawRowFocusRing(list, item, c, step.operand);
        break;
      case 3: {
        if (grid) frameworkPanic("unsupported control drawing capability");
        const RenderColor content = color(cw::kContentVariant);
        // The step's value tells the check mark from the leading icon. item.selected is not read
        // here: the mark is drawn because the program contains the step.
        if (menu && step.value == cw::kCheckIcon) {
          const VectorDrawing* check = lookupIcon("check");
          if (check == nullptr) break;
          // Placed from the right edge of the full frame, not of the narrowed rect: 200 - 12 - 16
          // puts it at 172.
          const RenderRect square{frame.x + frame.width - inset - s, frame.y + (frame.height - s) * 0.5f, s, s};
          e = emitControlPrimitive(list, iconOwnerIdentity(item.drawingId, step.operand), step.operand, square,
                                   content, *check, c.controlExtensionHook);
          break;
        }
        // Also skips the move of the text rectangle, as drawLeadingIcon does for an empty name.
        if (icon.empty()) break;
        const RenderRect square{frame.x + inset, frame.y + (frame.height - s) * 0.5f, s, s};
        e = emitControlPrimitive(list, iconOwnerIdentity(item.drawingId, step.operand), step.operand, square,
                                 content, iconOrPlaceholder(icon), c.controlExtensionHook);
        const float g = controlMetric(control_metric::kRowIconGap, item, c, sizedInset(c.labelGap, item, c));
        // This changes the rectangle that a later text step reads, so the icon step has to come
        // before the text step or the label would start under the icon. A menu item gets the new
        // rectangle from the extension; a list item uses the arithmetic of drawLeadingIcon.
        if (menu) {
          const RenderRect in[3] = {rect, {s, g, 0, 0}, {}};
          RenderRect out[3];
          controlPayloadGeometry(c, cw::kMenuTextPart, in, out);
          rect = out[0];
        } else {
          rect.x += s + g;
          rect.width = std::max(rect.width - (s + g), 1.0f);
        }
        break;
      }
      case 4: {
        // The chrome program must stay free of text, because drawGridCell draws the spans right
        // after it.
        if (program == cw::kGridChromeProgram) frameworkPanic("unsupported control drawing capability");
        // Only grid cells drop an empty label here; list and menu rows still pass theirs to
        // appendTextLine.
        if (grid && itemLabel(item).empty()) break;
        // The mask keeps the two low bits, so the value stays within 0 to 3. Other rows, and cells
        // without a widget, use 0.
        const auto alignment =
            static_cast<std::uint8_t>(grid && item.widget != nullptr ? item.widget->textAlignment & 3 : 0);
        TextLine line{};
        line.identity = identity;
        line.text = itemLabel(item);
        line.rect = rect;
        line.inset = inset;
        line.fontSize = f;
        line.alignment = alignment;
        line.color = color(cw::kContentVariant);
        e = appendTextLine(list, item, c, line);
        break;
      }
      default: frameworkPanic("unsupported control drawing capability");
    }
    // Checked after each step, so nothing more is appended once one has failed.
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

// An appearance hook decides first, then the item's own radius, then the size class. Only the
// context's radius is adjusted by size: from 8, class 1 gives 6 and class 2 gives 10, while an
// explicit radius is used as given, with negatives raised to 0.
PlatformError drawRowFocusRing(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                               std::uint64_t part) noexcept {
  float r = c.smallCornerRadius;
  if (item.appearanceHook != nullptr)
    r = askAppearanceScalar(item, c, kAppearanceFocusRingRadius, rowAppearanceFamily(item, c), c.smallCornerRadius);
  else if (item.cornerRadius.present != 0)
    r = std::max(item.cornerRadius.value, 0.0f);
  else if ((item.sizeClass & 7) == 1)
    r = std::max(r - 2, 0.0f);
  else if ((item.sizeClass & 7) == 2)
    r += 2;
  return drawFocusRing(list, item, c, part, item.frame, uniformRadii(r));
}

PlatformError drawListItem(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playRowProgram(list, item, c, cw::kListItemProgram);
  const AppearanceFamily family = rowAppearanceFamily(item, c);
  const CornerRadii radii = uniformRadii(cornerRadiusRule(item, family, c, c.smallCornerRadius));
  const RenderColor fill = rowStateColor(item, family, c);
  // A transparent state adds no command, so a resting row without a state colour is its text
  // alone.
  if (fill.a > 0)
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii, fill);
        e != PlatformError::Success)
      return e;
  // Appended before the icon and the text, so that both are painted over the ring.
  if (item.focused)
    if (PlatformError e = drawRowFocusRing(list, item, c, 2); e != PlatformError::Success) return e;
  const float inset = controlMetric(control_metric::kInset, item, c, sizedInset(c.iconTextGap, item, c));
  const RenderColor color = textColor(item, family, c);
  // A copy, because drawLeadingIcon moves and narrows it; the fill and the ring keep the whole
  // frame.
  RenderRect rect = item.frame;
  if (PlatformError e = drawLeadingIcon(list, item, c, inset, rowIconSize(item, c), color, rect);
      e != PlatformError::Success)
    return e;
  return drawRowText(list, item, c, rect, inset, 3, 0, color);
}

PlatformError drawMenuItem(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playRowProgram(list, item, c, cw::kMenuItemProgram);
  const AppearanceFamily family = rowAppearanceFamily(item, c);
  const CornerRadii radii = uniformRadii(cornerRadiusRule(item, family, c, c.focusRingRadius));
  // The fill alone shows focus here, which is why no ring follows as it does in drawListItem.
  const RenderColor fill = menuItemFillColor(item, family, c);
  if (fill.a > 0)
    if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii, fill);
        e != PlatformError::Success)
      return e;
  const float inset = controlMetric(control_metric::kInset, item, c, sizedInset(c.iconTextGap, item, c));
  const float s = rowIconSize(item, c);
  const RenderColor color = textColor(item, family, c);
  const RenderRect& f = item.frame;
  // The trailing check column stays free whether or not the item is checked.
  RenderRect rect{f.x, f.y, std::max(f.width - s - sizedInset(c.labelGap, item, c), 1.0f), f.height};
  // Starts from the rectangle already shortened by the check column: 200 becomes 176, and the icon
  // with its gap takes it to 152.
  if (PlatformError e = drawLeadingIcon(list, item, c, inset, s, color, rect); e != PlatformError::Success) return e;
  if (PlatformError e = drawRowText(list, item, c, rect, inset, 3, 0, color); e != PlatformError::Success) return e;
  if (!item.selected) return PlatformError::Success;
  const VectorDrawing* check = lookupIcon("check");
  if (check == nullptr) return PlatformError::Success;
  // Uses the frame's right edge, so the mark lands in the reserved column however much the icon
  // has moved the text. Part 12 keeps its identity apart from the leading icon's part 4.
  return drawItemIcon(list, item, 12, RenderRect{f.x + f.width - inset - s, f.y + (f.height - s) * 0.5f, s, s}, color,
                      *check);
}

namespace {

// Takes the family as an argument so that drawGridCell can look it up once and use it again for
// the text colour.
PlatformError gridCellChrome(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c,
                             const AppearanceFamily& family) noexcept {
  const RenderColor fill = rowStateColor(item, family, c);
  if (fill.a > 0)
    if (PlatformError e = appendFillRect(list, commandIdentity(item.drawingId, 1), item.frame, fill);
        e != PlatformError::Success)
      return e;
  if (gridCellBordered(item, family)) {
    const OptionalColor& o = item.overrides[kBorderOverride];
    // The item's override wins over the family's border colour, which wins over the context's. A
    // cell bordered only by its width therefore gets c.borderColor.
    if (PlatformError e = appendGridCellBorder(
            list, item, c, family, commandIdentity(item.drawingId, 2),
            o.present != 0 ? optionalColorOf(o) : familyColorOr(family, kBorder, c.borderColor));
        e != PlatformError::Success)
      return e;
  }
  // The ring comes last, so it is painted over the cell's own border.
  if (!item.focused) return PlatformError::Success;
  return drawRowFocusRing(list, item, c, 3);
}

}  // namespace

PlatformError drawGridCellChrome(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  if (c.controlExtensionHook != nullptr) return playRowProgram(list, item, c, cw::kGridChromeProgram);
  return gridCellChrome(list, item, c, rowAppearanceFamily(item, c));
}

PlatformError drawGridCell(DisplayListBuffer& list, const PaintItem& item, const PaintContext& c) noexcept {
  // An item without a widget has no spans and is drawn from its label.
  const bool spans = item.widget != nullptr && item.widget->spanCount > 0;
  if (c.controlExtensionHook != nullptr) {
    if (!spans) return playRowProgram(list, item, c, cw::kGridCellProgram);
    // The full cell program could also contain a text step and draw the label in addition to the
    // spans, so only the chrome program is played here.
    if (PlatformError e = playRowProgram(list, item, c, cw::kGridChromeProgram); e != PlatformError::Success) return e;
    return drawInstalledTextContent(list, item, c, item.frame);
  }
  const AppearanceFamily family = rowAppearanceFamily(item, c);
  if (PlatformError e = gridCellChrome(list, item, c, family); e != PlatformError::Success) return e;
  if (spans) return drawInstalledTextContent(list, item, c, item.frame);
  // Checked after the chrome, so an empty cell still shows its fill, border and ring.
  if (itemLabel(item).empty()) return PlatformError::Success;
  const auto alignment = static_cast<std::uint8_t>(item.widget != nullptr ? item.widget->textAlignment & 3 : 0);
  const float inset = controlMetric(control_metric::kInset, item, c, sizedInset(c.labelGap, item, c));
  return drawRowText(list, item, c, item.frame, inset, 4, alignment,
                     textColor(item, family, c));
}

}  // namespace ui::paint
