/*
 * Turns a scroll offset into the rows to place. The offset is clamped to the content, divided by
 * the row stride to find the visible range, and that range is widened by the overscan. The space
 * before and after the placed rows is measured last.
 */
#include "ui/layout/virtual_window.h"

#include <algorithm>
#include <cmath>

namespace ui::layout {
namespace {

// A float index, saturated into u64.
std::uint64_t toIndex(float v) noexcept {
  // Written as a negation so that NaN also gives 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

VirtualWindow computeVirtualWindow(const VirtualWindowRequest& r) noexcept {
  if (r.count == 0 || !(r.itemExtent > 0.0f) || !(r.viewportExtent > 0.0f)) return VirtualWindow{};
  const float e = r.itemExtent;
  const float s = r.spacing > 0.0f ? r.spacing : 0.0f;
  const float v = r.viewportExtent;
  const float stride = e + s;
  const float count = static_cast<float>(r.count);
  VirtualWindow w{};
  w.itemExtent = e;
  w.spacing = s;
  w.contentExtent = e * count + (r.count > 1 ? static_cast<float>(r.count - 1) : 0.0f) * s;
  const float o = std::isfinite(r.scrollOffset) ? r.scrollOffset : 0.0f;
  const float maxOffset = std::fmax(w.contentExtent - v, 0.0f);
  w.clampedOffset = std::fmax(std::fmin(std::fmax(o, 0.0f), maxOffset), 0.0f);
  w.elasticOffset = std::fmax(-v, std::fmin(o, v + maxOffset));
  const float q = w.clampedOffset / stride;
  w.firstVisible = q > 0.0f && std::isfinite(q) ? std::min(toIndex(std::floor(q)), r.count - 1) : 0;
  // Ten rows of 20, spacing 5, viewport 100, offset 30: the first visible row is 1, this is 5.4,
  // and the last visible row is 5.
  const float end = (v + w.clampedOffset + s) / stride;
  const std::uint64_t c = end > 0.0f && std::isfinite(end) ? toIndex(std::ceil(end)) : 0;
  const std::uint64_t visibleEnd = c < r.count ? c : r.count;
  w.startIndex = w.firstVisible > r.overscan ? w.firstVisible - r.overscan : 0;
  // Guards the sum, which would otherwise wrap for a huge overscan.
  const std::uint64_t widened = visibleEnd > UINT64_MAX - r.overscan ? UINT64_MAX : visibleEnd + r.overscan;
  w.endIndex = widened < r.count ? widened : r.count;
  w.lastVisible = c == 0 ? w.firstVisible : visibleEnd - 1;
  w.leadingExtent = stride * static_cast<float>(w.startIndex);
  w.trailingExtent = stride * static_cast<float>(r.count - w.endIndex);
  return w;
}

}  // namespace ui::layout
