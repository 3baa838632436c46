// The emitters every control recipe shares: the control border, the focus ring, vector icons
// fitted into a rectangle (a transform, a fill and a stroke per path, the inverse transform),
// and stable identities of the commands they append. They write straight into the display list
// and allocate nothing; a full list gives DisplayListFull with earlier appends left in place.
#pragma once

#include <cstdint>

#include "ui/paint/appearance.h"
#include "ui/paint/display_list.h"

namespace ui::paint {

// How a path's fill or stroke takes its colour: 0 none, 1 the caller's current colour, 2 and 3
// the path's own.
enum VectorPaintMode : std::uint8_t { kPaintNone = 0, kPaintCurrent = 1, kPaintOwn = 2 };

struct VectorPath {
  std::uint64_t firstElement;
  std::uint64_t elementCount;
  RenderColor fillColor;
  std::uint8_t fillMode;  // 2 bits
  RenderColor strokeColor;
  std::uint8_t strokeMode;  // 2 bits
  float strokeWidth;
  std::uint8_t strokeFlag;  // bit 0: round ends
};

// An icon: its path elements, its paths and the view box they are drawn in.
struct VectorDrawing {
  const PathElement* elements;
  std::uint64_t elementCount;
  const VectorPath* paths;
  std::uint64_t pathCount;
  RenderRect viewBox;
};

// drawingId x 16 + part, or 0 without a drawing id.
[[nodiscard]] constexpr std::uint64_t commandIdentity(std::uint64_t drawingId, std::uint64_t part) noexcept {
  return drawingId == 0 ? 0 : drawingId * 16 + part;
}

// A solid paint of c.
[[nodiscard]] Paint solidPaint(RenderColor c) noexcept;

// Appends one command (copyDisplayListCommand).
[[nodiscard]] PlatformError appendCommand(DisplayListBuffer& list, const RenderCommand& c) noexcept;
[[nodiscard]] PlatformError appendFillRect(DisplayListBuffer& list, std::uint64_t id, RenderRect r,
                                           RenderColor color) noexcept;
[[nodiscard]] PlatformError appendFillRoundedRect(DisplayListBuffer& list, std::uint64_t id, RenderRect r,
                                                  CornerRadii radii, RenderColor color) noexcept;
[[nodiscard]] PlatformError appendLine(DisplayListBuffer& list, std::uint64_t id, RenderPoint a, RenderPoint b,
                                       float width, RenderColor color) noexcept;
[[nodiscard]] PlatformError appendPushClip(DisplayListBuffer& list, std::uint64_t id, RenderRect r,
                                           CornerRadii radii) noexcept;
[[nodiscard]] PlatformError appendPopClip(DisplayListBuffer& list) noexcept;
[[nodiscard]] PlatformError appendTransform(DisplayListBuffer& list, const RenderTransform& t) noexcept;

// Strokes the paint item's frame with queryBorderWidth and the border colour (identity part 2),
// snapped to device pixels; nothing when the width is not above 0. The middle and last members
// of a group not drawn as one attached control clip their leading edge away.
[[nodiscard]] PlatformError drawControlBorder(DisplayListBuffer& list, const PaintItem& item,
                                              const PaintContext& context, CornerRadii radii) noexcept;
[[nodiscard]] PlatformError drawControlBorder(DisplayListBuffer& list, const PaintItem& item,
                                              const AppearanceFamily& family, const PaintContext& context,
                                              CornerRadii radii) noexcept;
// The same stroke under the given identity and colour (a control command program's border).
[[nodiscard]] PlatformError drawControlBorderAs(DisplayListBuffer& list, const PaintItem& item,
                                                const AppearanceFamily& family, const PaintContext& context,
                                                CornerRadii radii, std::uint64_t identity, RenderColor color) noexcept;

// Strokes rect grown by the theme's ring offset (radii grown alike) at focusRingWidth in the
// item's focus ring override or focusRingColor (the appearance owner's colour when it has one;
// the control extension's identity when the paint settings carry one).
[[nodiscard]] PlatformError drawFocusRing(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                          std::uint64_t partIndex, RenderRect rect, CornerRadii radii) noexcept;

// Draws drawing fitted and centred in rect: transform, per path i a fill_path (identity
// ownerIdentity x 16 + part + 2i) when its fill mode is set and a stroke_path (one greater) when
// its stroke mode is set and its width above 0, then the inverse transform. Nothing for an empty
// rectangle or a scale whose square is not above 1e-6. A vector owner (an extension's hook)
// places and paints the paths instead (control_hooks.h).
[[nodiscard]] PlatformError emitControlPrimitive(DisplayListBuffer& list, std::uint64_t ownerIdentity,
                                                 std::uint64_t partNumber, RenderRect rect, RenderColor currentColor,
                                                 const VectorDrawing& drawing, PaintHook owner = nullptr) noexcept;

// A stable identity from three values: the 64-bit Wyhash of b then c (little-endian) with seed
// a; never 0 (0 and 1 both become 1).
[[nodiscard]] std::uint64_t primitiveIdentity(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept;

}  // namespace ui::paint
