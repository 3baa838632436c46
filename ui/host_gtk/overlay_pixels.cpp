#include "ui/host_gtk/overlay_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ui::host_gtk {
namespace {

std::uint32_t clampTo(double v, std::uint32_t limit) {
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
}

// (c × a + 127) div 255 without a division: for t below 65,536, t div 255 = (t + 1 + (t >> 8)) >> 8.
template <typename W>
W scaleByAlpha(W c, W a) {
  const W t = c * a + 127;
  return (t + 1 + (t >> 8)) >> 8;
}

// Pixels as little-endian words: R | G << 8 | B << 16 | A << 24 in, B, G, R, A out.
template <typename W>
W opaqueWord(W p) {
  return (p & 0x0000FF00u) | (p & 0xFFu) << 16 | (p >> 16 & 0xFFu) | 0xFF000000u;
}
template <typename W>
W premultipliedWord(W p) {
  const W a = p >> 24;
  return a << 24 | scaleByAlpha<W>(p & 0xFFu, a) << 16 | scaleByAlpha<W>(p >> 8 & 0xFFu, a) << 8 |
         scaleByAlpha<W>(p >> 16 & 0xFFu, a);
}

// Four pixels at a time in one vector register, as eight 16-bit lanes: lane 2k holds R | G << 8
// and lane 2k + 1 holds B | A << 8 of pixel k. Products of
// two bytes fit in a lane, so SSE2's 16-bit multiply does the premultiplication.
using Words4 = std::uint32_t __attribute__((vector_size(16)));
using Lanes8 = std::uint16_t __attribute__((vector_size(16)));

// Low bytes (R, B) and high bytes (G, A) of each lane, with R and B swapped to B, R.
void splitSwapped(Words4 p, Lanes8* low, Lanes8* high) {
  Lanes8 v;
  std::memcpy(&v, &p, sizeof v);
  const Lanes8 swap{1, 0, 3, 2, 5, 4, 7, 6};
  *low = __builtin_shuffle(static_cast<Lanes8>(v & 0xFF), swap);
  *high = v >> 8;
}
Words4 joinLanes(Lanes8 low, Lanes8 high) {
  const Lanes8 v = low | static_cast<Lanes8>(high << 8);
  Words4 q;
  std::memcpy(&q, &v, sizeof q);
  return q;
}
Words4 opaqueWords(Words4 p) {
  Lanes8 low, high;
  splitSwapped(p, &low, &high);
  const Lanes8 opaqueAlpha{0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF};
  return joinLanes(low, high | opaqueAlpha);
}
Words4 premultipliedWords(Words4 p) {
  Lanes8 low, high;
  splitSwapped(p, &low, &high);
  const Lanes8 alpha = __builtin_shuffle(high, Lanes8{1, 1, 3, 3, 5, 5, 7, 7});
  const Lanes8 alphaLanes{0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF};
  const Lanes8 scaledHigh = scaleByAlpha<Lanes8>(high, alpha);
  return joinLanes(scaleByAlpha<Lanes8>(low, alpha), (scaledHigh & ~alphaLanes) | (high & alphaLanes));
}

template <typename Convert4, typename Convert1>
void convertRow(const std::uint8_t* in, std::uint8_t* out, std::uint32_t n, Convert4 four, Convert1 one) {
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Words4 p;
    std::memcpy(&p, in + i * 4, sizeof p);
    const Words4 q = four(p);
    std::memcpy(out + i * 4, &q, sizeof q);
  }
  for (; i < n; ++i) {
    std::uint32_t p;
    std::memcpy(&p, in + i * 4, 4);
    const std::uint32_t q = one(p);
    std::memcpy(out + i * 4, &q, 4);
  }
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
      convertRow(in, out, n, premultipliedWords, premultipliedWord<std::uint32_t>);
    } else {
      convertRow(in, out, n, opaqueWords, opaqueWord<std::uint32_t>);
    }
  }
  if (copied != nullptr) *copied = r;
  return true;
}

}  // namespace ui::host_gtk
