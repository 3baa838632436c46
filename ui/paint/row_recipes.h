// Row-like widgets sharing the row family: the list item (kind 42), the menu item (kind 41) and
// the grid cell (kind 44). A row draws its state fill, a focus ring (list items and grid cells),
// a border (grid cells that ask for one), an optional leading icon, its text and, for a checked
// menu item, a check mark in the trailing check column. Each returns 0 or DisplayListFull.
//
// Identities (drawing id x 16 + part): list item 1 fill, 2 focus ring, 3 text, 4 icon; menu item
// 1 fill, 3 text, 4 icon, 12 check; grid cell 1 fill, 2 border, 3 focus ring, 4 text.
//
// A grid cell with styled spans draws its chrome, then its spans through the installed text
// content recipe (clipped to its frame); its plain text is not drawn in their place.
#pragma once

#include "ui/paint/appearance.h"
#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

[[nodiscard]] PlatformError drawListItem(DisplayListBuffer& list, const PaintItem& item,
                                         const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawMenuItem(DisplayListBuffer& list, const PaintItem& item,
                                         const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawGridCell(DisplayListBuffer& list, const PaintItem& item,
                                         const PaintContext& context) noexcept;

// The fill, border and focus ring of a grid cell.
[[nodiscard]] PlatformError drawGridCellChrome(DisplayListBuffer& list, const PaintItem& item,
                                               const PaintContext& context) noexcept;

// The appearance owner's question for a pressed menu item's fill.
inline constexpr std::uint8_t kAppearanceMenuPressed = 33;
// A pressed menu item's fill by the built-in rule: pressed > selected > hovered > rest fill >
// controlActiveColor.
[[nodiscard]] RenderColor menuPressedColor(const AppearanceFamily& family, const PaintContext& context) noexcept;
// A menu item's fill: pressed, the pressed chain over controlActiveColor; focused or hovered, the
// hovered state fill over controlHoverColor; else transparent; the fill override replaces it.
[[nodiscard]] RenderColor menuItemFillColor(const PaintItem& item, const AppearanceFamily& family,
                                            const PaintContext& context) noexcept;

// The focus ring over the row's frame: the radius override, else smallCornerRadius by size class.
[[nodiscard]] PlatformError drawRowFocusRing(DisplayListBuffer& list, const PaintItem& item,
                                             const PaintContext& context, std::uint64_t part) noexcept;

}  // namespace ui::paint
