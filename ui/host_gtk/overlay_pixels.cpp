#include "ui/host_gtk/overlay_pixels.h"

#include <algorithm>
#include <cmath>

namespace ui::host_gtk {
namespace {

std::uint32_t clampTo(double v, std::uint32_t limit) {
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
}

}  // namespace

PixelCopyRect overlayCopyRect(const OverlayPixels& kept, const OverlayUpdate& u) noexcept {
  const PixelCopyRect whole{0, 0, u.width, u.height};
  const bool finite = std::isfinite(u.dirtyX) && std::isfinite(u.dirtyY) && std::isfinite(u.dirtyWidth) &&
                      std::isfinite(u.dirtyHeight);
  if (!u.partial || kept.width != u.width || kept.height != u.height || kept.bgra.size() != u.byteLength ||
      !std::isnormal(u.scale) || u.scale < 0 || !finite)
    return whole;
  const double s = u.scale;
  return {clampTo(std::floor(s * std::min(u.dirtyX, u.dirtyX + u.dirtyWidth)), u.width),
          clampTo(std::floor(s * std::min(u.dirtyY, u.dirtyY + u.dirtyHeight)), u.height),
          clampTo(std::ceil(s * std::max(u.dirtyX, u.dirtyX + u.dirtyWidth)), u.width),
          clampTo(std::ceil(s * std::max(u.dirtyY, u.dirtyY + u.dirtyHeight)), u.height)};
}

bool applyOverlayUpdate(OverlayPixels& kept, const OverlayUpdate& u, PixelCopyRect* copied) {
  if (u.width == 0 || u.height == 0 || u.width >= (1u << 31) || u.height >= (1u << 31) || u.rgba == nullptr ||
      u.byteLength != static_cast<std::uint64_t>(u.width) * u.height * 4)
    return false;
  const PixelCopyRect r = overlayCopyRect(kept, u);
  kept.bgra.resize(u.byteLength);
  kept.width = u.width, kept.height = u.height;
  const std::size_t stride = static_cast<std::size_t>(u.width) * 4;
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    const std::uint8_t* in = u.rgba + y * stride + static_cast<std::size_t>(r.x0) * 4;
    std::uint8_t* out = kept.bgra.data() + y * stride + static_cast<std::size_t>(r.x0) * 4;
    const std::uint32_t n = r.x1 - r.x0;
    if (u.transparent) {
      for (std::uint32_t i = 0; i < n; ++i, in += 4, out += 4) {
        const unsigned a = in[3];
        out[0] = static_cast<std::uint8_t>((in[2] * a + 127) / 255);
        out[1] = static_cast<std::uint8_t>((in[1] * a + 127) / 255);
        out[2] = static_cast<std::uint8_t>((in[0] * a + 127) / 255);
        out[3] = static_cast<std::uint8_t>(a);
      }
    } else {
      for (std::uint32_t i = 0; i < n; ++i, in += 4, out += 4) {
        out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = 255;
      }
    }
  }
  if (copied != nullptr) *copied = r;
  return true;
}

}  // namespace ui::host_gtk
