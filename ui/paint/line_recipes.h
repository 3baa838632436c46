// Placeholder and line widgets: the skeleton (kind 54), a rounded placeholder block; the
// separator (kind 53), a thin line along the longer side of its frame; and the divider (kind
// 58), the draggable vertical line between two panes, thicker and in the primary colour while
// hovered or pressed, with a focus ring around its frame when focused. They read the leaf
// family of their kind (the divider has none). Each returns 0 or DisplayListFull.
//
// Identities (drawing id x 16 + part): skeleton 1 block; separator 1 line; divider 1 line,
// 2 focus ring.
#pragma once

#include "ui/paint/control_geometry.h"
#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

[[nodiscard]] PlatformError drawSkeleton(DisplayListBuffer& list, const PaintItem& item,
                                         const PaintContext& context) noexcept;
// Nothing for a frame with no width or no height; a square frame draws a horizontal line.
[[nodiscard]] PlatformError drawSeparator(DisplayListBuffer& list, const PaintItem& item,
                                          const PaintContext& context) noexcept;
[[nodiscard]] PlatformError drawDivider(DisplayListBuffer& list, const PaintItem& item,
                                        const PaintContext& context) noexcept;


// With the paint settings' control extension each recipe plays the extension's leaf drawing
// program instead (skeleton 6, separator 3, divider 4; records in control_recipe_wire.h): the
// steps' values are the identities, the leaf geometry places each step, colours and radii are
// the built-in ones. A step a recipe does not draw ends the process with "unsupported skeleton
// drawing capability", "unsupported separator drawing capability" or "unsupported divider
// drawing capability".

// The separator's line of thickness t across the normalised frame f (horizontal when f is at
// least as wide as high) and the divider's vertical line, centred; both snapped as the settings
// say.
[[nodiscard]] RenderRect separatorLineRect(RenderRect f, float t, const ControlGeometrySettings& settings) noexcept;
[[nodiscard]] RenderRect dividerLineRect(RenderRect f, float t, const ControlGeometrySettings& settings) noexcept;
[[nodiscard]] RenderRect separatorLineRect(RenderRect f, float t, const PaintContext& context) noexcept;
[[nodiscard]] RenderRect dividerLineRect(RenderRect f, float t, const PaintContext& context) noexcept;

}  // namespace ui::paint
