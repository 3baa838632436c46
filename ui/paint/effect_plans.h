// The effect decisions behind containers: the background of container kinds 0 to 2 (a plain
// fill, or the row state colour of an interactive container), the backdrop blur every widget may
// ask for, the clip shape of clipping containers and the clip-and-scroll-bar frame of the
// virtualised containers (kinds 3, 4, 5 and 7).
#pragma once

#include "ui/paint/appearance.h"
#include "ui/paint/display_list.h"
#include "ui/paint/scroll_observations.h"

namespace ui::paint {

// The colour of a row-like background by state: pressed, selected, hovered (unless hover is
// ignored), else the widget's own background (fill override), in rowAppearanceFamily.
[[nodiscard]] RenderColor rowStateColor(const PaintItem& item, const PaintContext& context) noexcept;
// The same in a row family the caller already resolved.
[[nodiscard]] RenderColor rowStateColor(const PaintItem& item, const AppearanceFamily& family,
                                        const PaintContext& context) noexcept;

// The explicit radius (never negative), else cornerRadius + 12, on all corners.
[[nodiscard]] CornerRadii surfaceClipRadius(const PaintItem& item, const PaintContext& context) noexcept;

// The push_clip of a clipping container: identity drawing id x 16 + 9, the frame, and the
// radius its kind clips with (0 unless the widget clips its children).
[[nodiscard]] ClipCommand effectClip(const PaintItem& item, const PaintContext& context) noexcept;

// One blur over the frame (identity x 16 + 12) with the widget's blur radius, else the theme's
// radius for its blur level when it asks for one; nothing for a radius not above 0 or an empty
// frame.
[[nodiscard]] PlatformError drawWidgetBlur(DisplayListBuffer& list, const PaintItem& item,
                                           const PaintContext& context) noexcept;

// Kinds 0 to 2: the background (identity x 16 + 1) at the widget's explicit radius.
[[nodiscard]] PlatformError drawContainerBackground(DisplayListBuffer& list, const PaintItem& item,
                                                    const PaintContext& context) noexcept;

// Kinds 3, 4, 5 and 7: a clip around children(childContext, list), then the vertical scroll bar of
// the virtualised content (parts 2 and 3) unless the widget asks for none. nodes and index name
// the widget in the view's laid-out tree.
[[nodiscard]] PlatformError drawVirtualContainer(DisplayListBuffer& list, const PaintItem& item,
                                                 const PaintContext& context, const WidgetNode* nodes,
                                                 std::uint64_t count, std::uint64_t index,
                                                 const LayoutContext& layoutContext,
                                                 PlatformError (*children)(void* childContext, DisplayListBuffer& list),
                                                 void* childContext) noexcept;

}  // namespace ui::paint
