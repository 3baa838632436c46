// The appearance queries every drawing recipe asks for the widget it draws: which fill, content
// and border colour, which border width and corner radii, and which appearance family the
// widget belongs to. Answers follow from the paint item's overrides, its interaction state,
// tone, size class and group position, and the theme values of the paint context. Pure; they
// allocate nothing.
//
// A widget's compiled appearance owner, when the paint item carries one, answers every query
// (and picks every family) instead of the built-in rules, through appearance_hooks.h.
#pragma once

#include "ui/paint/paint_item.h"

namespace ui::paint {

inline constexpr AppearanceFamily kAbsentFamily{};

// Every entry present in overlay replaces base's; the selected content slot is always absent.
[[nodiscard]] AppearanceFamily overlayAppearanceFamily(const AppearanceFamily& base,
                                                       const AppearanceFamily& overlay) noexcept;

// The group family for members of attached groups, else the tone's family (kinds 32 and 50
// with overlayFamily laid over it).
[[nodiscard]] AppearanceFamily resolveAppearanceFamily(const PaintItem& item, const PaintContext& context) noexcept;
// Family group selectors of the other recipes.
[[nodiscard]] AppearanceFamily controlKindFamily(const PaintItem& item, const PaintContext& context) noexcept;
[[nodiscard]] AppearanceFamily leafKindFamily(const PaintItem& item, const PaintContext& context) noexcept;
[[nodiscard]] AppearanceFamily textInputKindFamily(const PaintItem& item, const PaintContext& context) noexcept;
[[nodiscard]] AppearanceFamily selectFamily(const PaintItem& item, const PaintContext& context) noexcept;
[[nodiscard]] AppearanceFamily rowAppearanceFamily(const PaintItem& item, const PaintContext& context) noexcept;
[[nodiscard]] AppearanceFamily resolveSurfaceFamily(const PaintItem& item, const PaintContext& context) noexcept;

// Group position not 0 while the context's attached-group flag is set.
[[nodiscard]] bool isAttachedGroupMember(const PaintItem& item, const PaintContext& context) noexcept;

// Alpha times disabledOpacity, limited to 0..1, when the item is disabled.
[[nodiscard]] RenderColor applyDisabledAlpha(RenderColor c, const PaintItem& item, const PaintContext& context) noexcept;

// The override queries: the item's override when present, else the caller's default. The
// content and accent content ones then apply the disabled alpha.
[[nodiscard]] RenderColor queryAppearanceColor(const PaintItem& item, const PaintContext& context,
                                               RenderColor fallback) noexcept;
[[nodiscard]] RenderColor queryAccentContentColor(const PaintItem& item, const PaintContext& context,
                                                  RenderColor fallback) noexcept;
[[nodiscard]] RenderColor queryFillOverrideColor(const PaintItem& item, RenderColor fallback) noexcept;
[[nodiscard]] RenderColor queryAccentOverrideColor(const PaintItem& item, RenderColor fallback) noexcept;
[[nodiscard]] RenderColor queryBorderOverrideColor(const PaintItem& item, RenderColor fallback) noexcept;

// Fill, content and border colours by tone and state. The forms without a family use
// resolveAppearanceFamily's.
[[nodiscard]] RenderColor queryFillColor(const PaintItem& item, const AppearanceFamily& family,
                                         const PaintContext& context) noexcept;
[[nodiscard]] RenderColor queryFillColor(const PaintItem& item, const PaintContext& context) noexcept;
[[nodiscard]] RenderColor queryContentColor(const PaintItem& item, const AppearanceFamily& family,
                                            const PaintContext& context) noexcept;
[[nodiscard]] RenderColor queryContentColor(const PaintItem& item, const PaintContext& context) noexcept;
// The colour drawControlBorder strokes with.
[[nodiscard]] RenderColor queryControlBorderColor(const PaintItem& item, const AppearanceFamily& family,
                                                  const PaintContext& context) noexcept;
[[nodiscard]] RenderColor queryControlBorderColor(const PaintItem& item, const PaintContext& context) noexcept;

// The state colour of a caller's family (no disabled alpha), its fill (tone 5 tinted) and its
// border.
[[nodiscard]] RenderColor queryFamilyStateColor(const PaintItem& item, const AppearanceFamily& family,
                                                const PaintContext& context) noexcept;
[[nodiscard]] RenderColor queryFamilyFillColor(const PaintItem& item, const AppearanceFamily& family,
                                               const PaintContext& context) noexcept;
[[nodiscard]] RenderColor queryFamilyBorderColor(const PaintItem& item, const AppearanceFamily& family,
                                                 const PaintContext& context) noexcept;

// The border width: override, family, then 0 for attached members and tones 4 and 5, else
// defaultBorderWidth; never negative.
[[nodiscard]] float queryBorderWidth(const PaintItem& item, const AppearanceFamily& family,
                                     const PaintContext& context) noexcept;
[[nodiscard]] float queryBorderWidth(const PaintItem& item, const PaintContext& context) noexcept;

// The corner radius before the group position spreads it: override, family, then the size
// class's theme radius; never negative.
[[nodiscard]] float queryCornerRadius(const PaintItem& item, const AppearanceFamily& family,
                                      const PaintContext& context) noexcept;
// The four radii (top-left, top-right, bottom-right, bottom-left) by group position.
[[nodiscard]] CornerRadii queryCornerRadii(const PaintItem& item, const AppearanceFamily& family,
                                           const PaintContext& context) noexcept;
[[nodiscard]] CornerRadii queryCornerRadii(const PaintItem& item, const PaintContext& context) noexcept;

// A surface's radius on all four corners: the override, else the family's or the caller's
// default adjusted by size class (small - 2, large + 2), never negative.
[[nodiscard]] CornerRadii querySurfaceCornerRadius(const PaintItem& item, const AppearanceFamily& family,
                                                   const PaintContext& context, float defaultRadius) noexcept;

// A paint context colour as a render colour.
[[nodiscard]] constexpr RenderColor toRenderColor(const PaintColor& c) noexcept { return {c.r, c.g, c.b, c.a}; }

}  // namespace ui::paint
