// The built-in row allocation written as a container-plan answer, for the layout tests' stand-in
// hooks: natural widths, weighted shares of what they leave and, under the fill theme, stretching
// kind-12 children, each held to its limits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/support/ui_layout/widget_trees.h"
#include "ui/layout/layout_hooks.h"

namespace ui::layout::for_testing {

// `v` held to [minimum, maximum]; a maximum of 0 or less is no maximum, a negative minimum is 0.
inline float clampLimits(float v, float minimum, float maximum) {
  return std::max(std::max(minimum, 0.0f), maximum > 0 ? std::min(v, maximum) : v);
}

// Answers the row-plan request `q` into `a` (`capacity` bytes) and returns `capacity`.
inline std::size_t builtInRowPlan(const std::uint8_t* q, std::uint8_t* a, std::size_t capacity) {
  namespace rp = row_plan;
  std::memset(a, 0, capacity);
  const std::uint32_t n = rdu(q, rp::kCountAt);
  const bool stretchMode = q[rp::kModeAt] == 1;
  const float available = rdf(q, rp::kAvailableAt), gap = rdf(q, rp::kGapAt);
  auto entry = [&](std::uint32_t i) { return q + rp::kHeader + i * rp::kEntry; };
  std::uint32_t count = 0, stretchCount = 0;
  float weightSum = 0, naturalSum = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t flags = rdu(entry(i), rp::kFlagsAt);
    if ((flags & 1u) == 0) continue;
    ++count;
    if ((flags & 2u) != 0) ++stretchCount;
    else if (rdf(entry(i), rp::kWeightAt) > 0) weightSum += rdf(entry(i), rp::kWeightAt);
    else naturalSum += rdf(entry(i), rp::kNaturalAt);
  }
  const float free = std::max(available - naturalSum - gap * static_cast<float>(count - 1), 0.0f);
  auto stretchWidth = [&](std::uint32_t i) {
    const float share = free / static_cast<float>(stretchCount);
    return clampLimits(std::max(rdf(entry(i), rp::kNaturalAt), share), rdf(entry(i), rp::kMinWidthAt),
                       rdf(entry(i), rp::kMaxWidthAt));
  };
  float stretchTotal = 0;
  for (std::uint32_t i = 0; i < n && stretchCount > 0; ++i)
    if ((rdu(entry(i), rp::kFlagsAt) & 3u) == 3u) stretchTotal += stretchWidth(i);
  wru(a, 0, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* e = entry(i);
    const std::uint32_t flags = rdu(e, rp::kFlagsAt);
    const float weight = rdf(e, rp::kWeightAt);
    float width = rdf(e, rp::kNaturalAt);
    if (count == 0) width = available;
    else if (stretchMode && (flags & 3u) == 3u && stretchCount > 0) width = stretchWidth(i);
    else if (weight > 0 && weightSum > 0)
      width = clampLimits((stretchMode ? std::max(free - stretchTotal, 0.0f) : free) * weight / weightSum,
                          rdf(e, rp::kMinWidthAt), rdf(e, rp::kMaxWidthAt));
    std::uint8_t* r = a + rp::kResultHeader + i * rp::kRecord;
    wru(r, 0, i);
    wrf(r, rp::kWidthAt, width);
  }
  return capacity;
}

}  // namespace ui::layout::for_testing
