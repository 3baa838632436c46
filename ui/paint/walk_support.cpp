/*
 * Copies parts of a view's paint settings field by field into the small structs that scroll bar
 * and layer code take, and answers two yes-or-no questions, one about the view and one about a
 * text node.
 */
#include "ui/paint/walk_support.h"

namespace ui::paint {

ScrollBarColors scrollBarColorsOf(const PaintContext& c) noexcept {
  return {{c.borderColor.r, c.borderColor.g, c.borderColor.b, c.borderColor.a},
          {c.mutedForegroundColor.r, c.mutedForegroundColor.g, c.mutedForegroundColor.b, c.mutedForegroundColor.a},
          c.scrollBarFamily};
}

LayerSettings layerSettingsOf(const PaintContext& c) noexcept {
  return {c.baseLayer, c.tooltipLayer, c.surfaceLayer, c.overlayLayer};
}

bool carriesPaintHook(const PaintContext& c, const LayerServices& services) noexcept {
  return services.routingInteractionTarget == nullptr && c.routingProgram != nullptr;
}

bool hasOnlyPlainSpans(const WidgetNode& n) noexcept {
  if ((n.kind & 63u) != 26 || n.spanCount == 0 || n.spans == nullptr) return false;
  for (std::uint64_t i = 0; i < n.spanCount; ++i) {
    const TextRun& s = n.spans[i];
    // The mask drops the upper three bits of the slot byte, so 0x26 counts as slot 6. One failing
    // span rejects the whole text.
    const unsigned slot = s.style.colorSlot & 31u;
    if ((s.monospace & 1u) == 0 || s.style.hasColor == 0 || slot < 6 || slot > 12 || s.link != 0 ||
        s.style.hasBackground != 0 || (s.style.underline & 1u) != 0 || (s.style.strikethrough & 1u) != 0)
      return false;
  }
  return true;
}

}  // namespace ui::paint
