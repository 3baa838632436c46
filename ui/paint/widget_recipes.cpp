/*
 * Keeps one process-wide pointer to a table of drawing functions and forwards paint calls through
 * it. Widget drawing picks a slot by the node's kind, while text content and rich text blocks go
 * straight to their own slots. A missing table or slot counts as success, so callers can't tell
 * from the result whether anything was drawn.
 */
#include "ui/paint/widget_recipes.h"

#include <atomic>

#include "ui/paint/text_rects.h"

namespace ui::paint {
namespace {

std::atomic<const WidgetRecipeTable*> installed{nullptr};

}  // namespace

void installWidgetRecipes(const WidgetRecipeTable* table) noexcept {
  // Only the pointer is stored, so the table must outlive its use. The release store pairs with
  // the acquire load below: a thread that sees the pointer also sees the entries written before it
  // was installed.
  installed.store(table, std::memory_order_release);
}

const WidgetRecipeTable* installedWidgetRecipes() noexcept { return installed.load(std::memory_order_acquire); }

bool terminalFocus(const PaintItem& item, const InteractionTargets& targets) noexcept {
  // Bit 0 says that a planned answer exists and bit 1 holds it: 3 means focused and 1 means not,
  // even against the live window state. With bit 0 clear, the live targets decide.
  if ((item.plannedFocus & 1u) != 0) return (item.plannedFocus & 2u) != 0;
  if (targets.windowFocused == 0) return false;
  if (targets.focused.present != 0) return item.drawingId == targets.focused.value;
  return targets.focusVisible.present == 0 && item.focused;
}

PlatformError drawInstalledWidgetRecipe(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                        const InteractionTargets& targets, const PaintItem& item,
                                        const PaintContext& context) noexcept {
  const WidgetRecipeTable* t = installedWidgetRecipes();
  if (t == nullptr || index >= tree.count) return PlatformError::Success;
  switch (tree.nodes[index].kind & 63u) {
    case 26: {
      if (t->text == nullptr) return PlatformError::Success;
      // Text is the one kind here that receives its visible part. When there is none, the recipe
      // still runs, with a zeroed extent whose present is 0.
      const std::optional<RenderRect> visible = computeVisibleTextRect(tree, index, item.frame, targets);
      CommandExtent v{};
      if (visible) v = {visible->x, visible->y, visible->width, visible->height, 1};
      return t->text(list, item, context, v);
    }
    case 27: return t->icon != nullptr ? t->icon(list, item, context) : PlatformError::Success;
    case 28: return t->image != nullptr ? t->image(list, item, context) : PlatformError::Success;
    case 55: return t->indicator != nullptr ? t->indicator(list, item, context) : PlatformError::Success;
    case 56: return t->chart != nullptr ? t->chart(list, item, context) : PlatformError::Success;
    case 61: return t->mediaFrame != nullptr ? t->mediaFrame(list, item) : PlatformError::Success;
    case 62:
      return t->terminal != nullptr ? t->terminal(list, item, context, terminalFocus(item, targets))
                                    : PlatformError::Success;
    default: return PlatformError::Success;
  }
}

PlatformError drawInstalledTextContent(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                       RenderRect clip) noexcept {
  // The pointer is loaded once, so the null tests and the call use the same table even if another
  // is installed in between.
  const WidgetRecipeTable* t = installedWidgetRecipes();
  return t != nullptr && t->textContent != nullptr ? t->textContent(list, item, context, clip) : PlatformError::Success;
}

PlatformError drawInstalledRichTextBlock(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                         RenderRect clip, const TextDrawOverride& override) noexcept {
  const WidgetRecipeTable* t = installedWidgetRecipes();
  return t != nullptr && t->richTextBlock != nullptr ? t->richTextBlock(list, item, context, clip, override)
                                                     : PlatformError::Success;
}

}  // namespace ui::paint
