// Three leaf controls: the status bar (kind 45), a filled strip with a rule along its top and one
// line of text; the badge (kind 30), a pill with an optional icon and a label, coloured by tone
// and state; and the avatar (kind 29), a circle with a picture (its image handle, clipped to the
// circle) or else its initials, and a border. Each appends to the
// display list and returns 0 or DisplayListFull.
//
// Identities (drawing id x 16 + part): status bar 1 background, 2 top rule, 3 text; badge
// 1 fill, 2 border, 3 text, 4 icon; avatar 1 fill, 2 image clip, 3 image or initials, 4 border.
#pragma once

#include "ui/paint/appearance.h"
#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

// Nothing for an empty frame; no text when the padding leaves no room. Padding all zero reads as
// 7, 14, 7, 14.
[[nodiscard]] PlatformError drawStatusBar(DisplayListBuffer& list, const PaintItem& item,
                                          const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawBadge(DisplayListBuffer& list, const PaintItem& item,
                                      const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawAvatar(DisplayListBuffer& list, const PaintItem& item,
                                       const PaintContext& context) noexcept;

// The appearance owner's questions of the badge and avatar: the badge's fill, border and content
// colours, the pill radius of both (asked with height x 0.5) and the badge's border width.
inline constexpr std::uint8_t kAppearanceBadgeFill = 5, kAppearanceBadgeBorder = 6, kAppearanceBadgeContent = 7,
                              kAppearancePillRadius = 21, kAppearanceBadgeBorderWidth = 25;
// The built-in rules behind them: the radius override, else the family's, else d (at least 0);
// the border width override, else the family's, else surfaceBorderWidth for tone 3 and 0.
[[nodiscard]] float pillRadiusRule(const PaintItem& item, const AppearanceFamily& family, float d) noexcept;
[[nodiscard]] float badgeBorderWidthRule(const PaintItem& item, const PaintContext& context,
                                         const AppearanceFamily& family) noexcept;

// The badge's colours by tone and state in its family (disabled rules applied; the appearance
// owner's answers when the item has one).
[[nodiscard]] RenderColor badgeFillColor(const PaintItem& item, const PaintContext& context,
                                         const AppearanceFamily& family) noexcept;
[[nodiscard]] RenderColor badgeBorderColor(const PaintItem& item, const PaintContext& context,
                                           const AppearanceFamily& family) noexcept;
[[nodiscard]] RenderColor badgeContentColor(const PaintItem& item, const PaintContext& context,
                                            const AppearanceFamily& family) noexcept;

}  // namespace ui::paint
