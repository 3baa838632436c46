#include "ui/paint/walk_support.h"

namespace ui::paint {

ScrollBarColors scrollBarColorsOf(const PaintContext& c) noexcept {
  return {{c.borderColor.r, c.borderColor.g, c.borderColor.b, c.borderColor.a},
          {c.mutedForegroundColor.r, c.mutedForegroundColor.g, c.mutedForegroundColor.b, c.mutedForegroundColor.a}};
}

LayerSettings layerSettingsOf(const PaintContext& c) noexcept {
  return {c.baseLayer, c.tooltipLayer, c.surfaceLayer, c.overlayLayer};
}

bool carriesPaintHook(const PaintContext& c, const LayerServices& services) noexcept {
  return services.routingInteractionTarget == nullptr && c.routingProgram != nullptr;
}

}  // namespace ui::paint
