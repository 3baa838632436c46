// What the paint walk, the dispatch and render change detection read of a view's paint
// settings in the shapes the shared geometry takes, and the test that refuses a view carrying a
// compiled extension whose exchange is not served.
#pragma once

#include <cstdint>

#include "ui/paint/control_geometry.h"
#include "ui/paint/scroll_bars.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/paint_context.h"
#include "ui/runtime/runtime_state.h"
#include "ui/runtime/widget_records.h"

namespace ui::paint {

[[nodiscard]] ScrollBarColors scrollBarColorsOf(const PaintContext& context) noexcept;
[[nodiscard]] LayerSettings layerSettingsOf(const PaintContext& context) noexcept;

// Whether the paint settings carry a hook slot whose exchange is not served: such a view is not
// painted (UnsupportedService). A widget's appearance owner (appearance_hooks.h), the control
// extension and query hooks (control_hooks.h, control_geometry.h), the widget motion hook
// (motion_tracks.h), the presentation hook (presentation.h) and the render-change and
// paint-bounds hooks (render_change_hooks.h) are served, and so is the routing program while
// input routing fills the service that asks it.
[[nodiscard]] bool carriesPaintHook(const PaintContext& context, const LayerServices& services) noexcept;

// Whether a text (kind 26) is made only of plain code spans, which draw as one rich text block:
// it has spans, and every one is monospace, coloured by a theme slot 6 to 12 (the low 5 bits of
// its slot byte), undecorated (no background, underline or strikethrough) and links nowhere.
[[nodiscard]] bool hasOnlyPlainSpans(const WidgetNode& node) noexcept;

}  // namespace ui::paint
