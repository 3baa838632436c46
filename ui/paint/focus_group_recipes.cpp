/*
 * Paints a container as a background, a border and sometimes a focus ring, and answers whether
 * focus or a given id lies within a node's subtree. Drawing first settles the appearance family
 * and corner radii, from the item's appearance hook when it is set and otherwise from the text
 * field rules. It then either appends a fixed sequence or plays the steps that the control
 * extension answers with. Both routes share the border helper and stop at the first error, leaving
 * earlier commands in the list. The subtree tests read only the flat node array and its parent
 * indices.
 */
#include "ui/paint/focus_group_recipes.h"

#include <algorithm>

#include "ui/paint/appearance.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/control_recipe_programs.h"
#include "ui/paint/text_input_recipes.h"
#include "ui/paint/text_support.h"
#include "ui/runtime/panic.h"

namespace ui::paint {

namespace {

// Whether index is an ancestor of node at (walking parent links, at most count steps).
bool hasAncestor(const WidgetNode* nodes, std::uint64_t count, std::uint64_t at, std::uint64_t index) noexcept {
  // The step limit ends the walk even when parent links form a loop: with count 3 and nodes 1 and
  // 2 naming each other, it gives up after three moves. Checking parentIndex against count before
  // moving keeps nodes[at] in range, provided the starting at is.
  for (std::uint64_t steps = 0; steps < count && nodes[at].hasParent != 0 && nodes[at].parentIndex < count; ++steps) {
    at = nodes[at].parentIndex;
    // Compared after the move, so the starting node itself is not tested; containsWidget checks
    // that case on its own.
    if (at == index) return true;
  }
  return false;
}

namespace cw = command_wire;

// The frame's border as the item's appearance owner gives its colour and width.
PlatformError strokeOwnedBorder(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                const AppearanceFamily& family, CornerRadii radii, std::uint64_t identity) noexcept {
  const RenderColor color = askAppearanceColor(item, context, kAppearanceTextFieldBorder, family,
                                               textFieldBorderColor(item, context, family));
  // A negative width is raised to zero, so -3 gives a stroke of width 0.
  const float width =
      std::max(askAppearanceScalar(item, context, kAppearanceTextFieldBorderWidth, family, context.defaultBorderWidth),
               0.0f);
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokeRect);
  c.strokeRect =
      snapStrokeRectToDevicePixels(StrokeRectCommand{identity, item.frame, radii, width, solidPaint(color)}, context);
  return appendCommand(list, c);
}

PlatformError strokeBorder(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                           const AppearanceFamily& family, CornerRadii radii, std::uint64_t identity) noexcept {
  // This is the same test drawFocusGroup uses for the family and radii, so border, fill and
  // corners follow one source.
  if (item.appearanceHook != nullptr) return strokeOwnedBorder(list, item, context, family, radii, identity);
  return drawTextFieldBorderAs(list, item, context, family, radii, identity, textFieldBorderColor(item, context, family));
}

PlatformError playFocusGroupProgram(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                    const AppearanceFamily& family, CornerRadii radii) noexcept {
  std::uint32_t state = interactionProgramState(item);
  // Only the top-left radius goes into the request; the steps below still draw with the full
  // radii.
  const ControlProgram program =
      controlCommandProgram(context, kFocusGroupProgram, state, 0, item.frame, radii.topLeft);
  for (std::uint32_t i = 0; i < program.count; ++i) {
    const ControlStep& step = program.steps[i];
    PlatformError e = PlatformError::Success;
    switch (step.capability) {
      case 0:
        e = appendFillRoundedRect(list, controlPartIdentity(context, item.drawingId, step.operand), item.frame, radii,
                                  queryTextInputFillColor(item, family, context));
        break;
      case 1:
        e = strokeBorder(list, item, context, family, radii, controlPartIdentity(context, item.drawingId, step.operand));
        break;
      // The item's focused flag is not consulted here: a program that lists this step gets a ring
      // call for an unfocused item too.
      case 2: e = drawFocusRing(list, item, context, step.operand, item.frame, radii); break;
      default: frameworkPanic("unsupported control drawing capability");
    }
    if (e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

}  // namespace

bool hasFocusedDescendantByState(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept {
  // Also covers count 0, where no index is valid and nodes is never read.
  if (index >= count) return false;
  // Only bit 0 of focusedState counts, so 3 is focused and 2 is not. The node at index is skipped,
  // so its own focus does not make the answer true.
  for (std::uint64_t i = 0; i < count; ++i)
    if (i != index && (nodes[i].focusedState & 1u) != 0 && nodes[i].hasParent != 0 &&
        hasAncestor(nodes, count, i, index))
      return true;
  return false;
}

bool containsWidget(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index, std::uint64_t id,
                    bool present) noexcept {
  if (!present || id == 0 || index >= count) return false;
  // The first match decides. If nodes 2 and 5 share the id and only 5 lies under index, the answer
  // is false.
  for (std::uint64_t i = 0; i < count; ++i)
    if (nodes[i].id == id) return i == index || hasAncestor(nodes, count, i, index);
  return false;
}

PlatformError drawFocusGroup(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const bool owned = item.appearanceHook != nullptr;
  const AppearanceFamily family =
      owned ? resolveAppearance(item, context, appearance_wire::kSelectorTextInput) : textFieldFamily(item, context);
  const CornerRadii radii = owned ? querySurfaceCornerRadius(item, family, context, context.smallCornerRadius)
                                  : uniformRadii(cornerRadiusRule(item, family, context.smallCornerRadius));
  // The program replaces the whole sequence below, including the focused check before the ring.
  if (context.controlExtensionHook != nullptr) return playFocusGroupProgram(list, item, context, family, radii);
  // The background goes first so that the border, appended after it, lies on top.
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii,
                                              queryTextInputFillColor(item, family, context));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = strokeBorder(list, item, context, family, radii, commandIdentity(item.drawingId, 2));
      e != PlatformError::Success)
    return e;
  if (!item.focused) return PlatformError::Success;
  return drawFocusRing(list, item, context, 3, item.frame, radii);
}

}  // namespace ui::paint
