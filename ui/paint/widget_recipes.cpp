#include "ui/paint/widget_recipes.h"

#include <atomic>

#include "ui/paint/widget_layers.h"

namespace ui::paint {
namespace {

std::atomic<const WidgetRecipeTable*> installed{nullptr};

}  // namespace

void installWidgetRecipes(const WidgetRecipeTable* table) noexcept { installed.store(table, std::memory_order_release); }

const WidgetRecipeTable* installedWidgetRecipes() noexcept { return installed.load(std::memory_order_acquire); }

PlatformError drawInstalledWidgetRecipe(DisplayListBuffer& list, const WidgetNode* nodes, std::uint64_t count,
                                        std::uint64_t index, const PaintItem& item,
                                        const PaintContext& context) noexcept {
  const WidgetRecipeTable* t = installedWidgetRecipes();
  if (t == nullptr || index >= count) return PlatformError::Success;
  switch (nodes[index].kind & 63u) {
    case 26:
      if (t->text == nullptr) return PlatformError::Success;
      return t->text(list, item, context, clipRectToAncestors(nodes, count, index, nodes[index].layoutFrame));
    case 27: return t->icon != nullptr ? t->icon(list, item, context) : PlatformError::Success;
    case 28: return t->image != nullptr ? t->image(list, item, context) : PlatformError::Success;
    case 55: return t->indicator != nullptr ? t->indicator(list, item, context) : PlatformError::Success;
    case 56: return t->chart != nullptr ? t->chart(list, item, context) : PlatformError::Success;
    case 61: return t->mediaFrame != nullptr ? t->mediaFrame(list, item) : PlatformError::Success;
    case 62: return t->terminal != nullptr ? t->terminal(list, item, context, item.focused) : PlatformError::Success;
    default: return PlatformError::Success;
  }
}

}  // namespace ui::paint
