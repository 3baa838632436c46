// The pixel buffer a drawing surface keeps from its last pixel present: the runtime's RGBA frame
// converted to the B, G, R, A rows of a little-endian CAIRO_FORMAT_ARGB32 surface. In a
// transparent window the colours are premultiplied by alpha (as cairo wants them); elsewhere the
// window is opaque, so alpha becomes 255 and the colours are copied.
//
// A partial present copies only its rectangle, and only when the buffer already holds a frame of
// the same size; anything else copies the whole frame. No display needed.
#pragma once

#include <cstdint>
#include <vector>

namespace ui::host_gtk {

struct PixelCopyRect {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // pixels, end exclusive
};

struct OverlayPixels {
  std::vector<std::uint8_t> bgra;
  std::uint32_t width = 0, height = 0;
};

struct OverlayUpdate {
  std::uint32_t width = 0, height = 0;
  const std::uint8_t* rgba = nullptr;
  std::uint64_t byteLength = 0;  // must be width x height x 4
  bool partial = false;
  double scale = 1;
  double dirtyX = 0, dirtyY = 0, dirtyWidth = 0, dirtyHeight = 0;  // DIPs
  bool transparent = false;
};

// The rectangle a present copies: the dirty rectangle times the scale, outward to whole pixels and
// clamped, when the partial copy applies; else the whole frame.
[[nodiscard]] PixelCopyRect overlayCopyRect(const OverlayPixels& kept, const OverlayUpdate& update) noexcept;

// Copies the update into the kept buffer; false (nothing changed) for a size of 0 or of 2^31 and
// more, missing pixels or a byte length other than width x height x 4. `copied` gets the
// rectangle that changed.
bool applyOverlayUpdate(OverlayPixels& kept, const OverlayUpdate& update, PixelCopyRect* copied);

}  // namespace ui::host_gtk
