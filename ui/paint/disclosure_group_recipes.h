// Two containers that draw more than a surface. The disclosure (kind 14) draws a header row: an
// optional fill, a divider along its bottom, its label and a chevron turned half a circle while
// open, and its focus ring; its children follow by the disclosure child policy. The group
// container (kind 15) draws a tone-coloured rounded background, has its children paint with
// foreground colours suited to it, then draws a caption chip straddling its bottom edge. With a
// control query hook the drawings are the hook's surface plans (header type 9, background 4,
// caption 8) and the children's ink (type 6) and the caption box (type 7) are its answers.
#pragma once

#include <optional>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

[[nodiscard]] PlatformError drawDisclosureHeader(DisplayListBuffer& list, const PaintItem& item,
                                                 const PaintContext& context) noexcept;

// Fill (part 2) by tone and, for tone 3 or a border override, a border (part 3). Radius: the
// override, else cornerRadius + 12.
[[nodiscard]] PlatformError drawGroupBackground(DisplayListBuffer& list, const PaintItem& item,
                                                const PaintContext& context) noexcept;

// The paint settings a group's children draw with: foregroundColor and mutedForegroundColor
// suited to the group's fill.
[[nodiscard]] PaintContext groupContentPaintContext(const PaintItem& item, const PaintContext& context) noexcept;

// The caption chip of a kind-15 widget with text: controlFontSize by size class, 1.25 sizes + 4
// high, placed by the text alignment, three quarters of it below the frame's bottom edge.
[[nodiscard]] std::optional<RenderRect> layoutGroupCaption(const PaintItem& item, const PaintContext& context) noexcept;

// Halo (part 4, 3 larger on every side), pill (part 5) and caption text (part 6).
[[nodiscard]] PlatformError drawGroupCaption(DisplayListBuffer& list, const PaintItem& item,
                                             const PaintContext& context) noexcept;

}  // namespace ui::paint
