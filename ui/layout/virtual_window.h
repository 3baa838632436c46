// Which rows of a virtualised list or grid are inside the viewport, and how long the whole
// virtual content is. Pure constant-time arithmetic that the virtual layout programs and the
// scroll queries share, so that all of them agree on the same window for the same inputs.
#pragma once

#include <cstdint>

namespace ui::layout {

struct VirtualWindowRequest {
  std::uint64_t count;     // rows or items
  std::uint64_t overscan;  // rows placed beyond each end of the visible range
  float itemExtent;
  float spacing;
  float viewportExtent;
  float scrollOffset;
};

struct VirtualWindow {
  std::uint64_t startIndex;    // first placed row
  std::uint64_t endIndex;      // one past the last placed row
  std::uint64_t firstVisible;
  std::uint64_t lastVisible;
  float itemExtent;
  float spacing;
  float clampedOffset;   // within [0, maxOffset]
  float elasticOffset;   // within one viewport beyond either end
  float contentExtent;
  float leadingExtent;   // rows before startIndex
  float trailingExtent;  // rows from endIndex on
  std::uint32_t reserved;
};

// All zero for no rows, a row extent or viewport that is not positive.
[[nodiscard]] VirtualWindow computeVirtualWindow(const VirtualWindowRequest& request) noexcept;

}  // namespace ui::layout
