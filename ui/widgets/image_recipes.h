// The drawing recipes of images (kind 28), media frames (kind 61, a surface a media source such
// as video feeds) and icons (kind 27). Each appends a few commands for one widget and answers
// Success or DisplayListFull (commands appended before a full list stay). Identities are the
// drawing id x 16 + a tag (0 without an id). They keep no state and allocate nothing.
#pragma once

#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"
#include "ui/runtime/paint_context.h"

namespace ui::widgets {

// The image's handle drawn into its frame as it stands (a negative size is handed on), inside a
// clip of the frame with fit mode 2; nothing for handle 0 or a width or height of exactly 0. A
// plan owner in the context (its control extension hook) draws it by a leaf program instead.
[[nodiscard]] PlatformError drawImage(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                      const PaintContext& context) noexcept;

// A placeholder fill coloured by the handle and the surface image (the handle with its highest
// bit set) in the normalised frame; with fit mode 1 and an intrinsic size, a black letterbox
// fill and the content centred at the intrinsic aspect. Nothing for handle 0 or an empty frame.
[[nodiscard]] PlatformError drawMediaFrame(paint::DisplayListBuffer& list, const paint::PaintItem& item) noexcept;

// The placeholder colour of a media handle: each channel ((hash >> 8k) & 63 | 64) / 255 of the
// seed-0 Wyhash of the handle's eight bytes, alpha 1.
[[nodiscard]] RenderColor mediaPlaceholderColor(std::uint64_t handle) noexcept;

// The widget's built-in icon by name ("app:" names and unknown names draw the placeholder icon),
// else its text when that names a built-in icon, else its text as one centred glyph.
[[nodiscard]] PlatformError drawIcon(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                     const PaintContext& context) noexcept;

// The glyph size of an icon drawn as text in a frame of the given height.
[[nodiscard]] float iconGlyphSize(const WidgetNode& node, const PaintContext& context, float frameHeight) noexcept;

}  // namespace ui::widgets
