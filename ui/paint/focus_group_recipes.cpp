#include "ui/paint/focus_group_recipes.h"

#include <algorithm>

#include "ui/paint/appearance.h"
#include "ui/paint/control_frame.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/text_input_recipes.h"
#include "ui/paint/text_support.h"

namespace ui::paint {

namespace {

// Whether index is an ancestor of node at (walking parent links, at most count steps).
bool hasAncestor(const WidgetNode* nodes, std::uint64_t count, std::uint64_t at, std::uint64_t index) noexcept {
  for (std::uint64_t steps = 0; steps < count && nodes[at].hasParent != 0 && nodes[at].parentIndex < count; ++steps) {
    at = nodes[at].parentIndex;
    if (at == index) return true;
  }
  return false;
}

}  // namespace

bool hasFocusedDescendantByState(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept {
  if (index >= count) return false;
  for (std::uint64_t i = 0; i < count; ++i)
    if (i != index && (nodes[i].focusedState & 1u) != 0 && nodes[i].hasParent != 0 &&
        hasAncestor(nodes, count, i, index))
      return true;
  return false;
}

bool containsWidget(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index, std::uint64_t id,
                    bool present) noexcept {
  if (!present || id == 0 || index >= count) return false;
  for (std::uint64_t i = 0; i < count; ++i)
    if (nodes[i].id == id) return i == index || hasAncestor(nodes, count, i, index);
  return false;
}

PlatformError drawFocusGroup(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept {
  const AppearanceFamily family = textFieldFamily(item, context);
  const CornerRadii radii = uniformRadii(cornerRadiusRule(item, family, context.smallCornerRadius));
  if (PlatformError e = appendFillRoundedRect(list, commandIdentity(item.drawingId, 1), item.frame, radii,
                                              queryTextInputFillColor(item, family, context));
      e != PlatformError::Success)
    return e;
  if (PlatformError e = drawTextFieldBorder(list, item, context, family, radii); e != PlatformError::Success) return e;
  if (!item.focused) return PlatformError::Success;
  return drawFocusRing(list, item, context, 3, item.frame, radii);
}

}  // namespace ui::paint
