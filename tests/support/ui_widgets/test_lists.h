// Shared by the library's tests: a display list with its own side tables, paint items for a
// node, and command accessors.
#pragma once

#include <memory>
#include <vector>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/render_records.h"

namespace ui::widgets::testing {

// The buffer writes through raw pointers into commands and side, so commands must not be resized
// after construction. Both are declared before buffer because its initialiser reads them.
struct TestList {
  explicit TestList(std::uint64_t capacity = 2048)
      : side(std::make_unique<DisplayListSideData>()),
        commands(capacity),
        buffer{commands.data(), 0, capacity, side.get()} {}
  std::unique_ptr<DisplayListSideData> side;
  std::vector<RenderCommand> commands;
  paint::DisplayListBuffer buffer;

  std::uint64_t count() const { return buffer.count; }
  // The index is not checked against count(); slots past it hold value-initialised commands.
  const RenderCommand& operator[](std::uint64_t i) const { return commands[i]; }
  // Only the low four bits name the kind, so a stored 0x23 reads as 3.
  RenderCommandKind kind(std::uint64_t i) const { return static_cast<RenderCommandKind>(commands[i].kind & 15); }
  std::uint64_t countOf(RenderCommandKind k) const {
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < buffer.count; ++i) n += kind(i) == k ? 1 : 0;
    return n;
  }
};

// The bounds come from layoutFrame, not frame, so the node needs its layout first.
inline paint::PaintItem itemFor(const WidgetNode& n, bool focused = false) {
  const WidgetRect& f = n.layoutFrame;
  return paint::makePaintItem(n, {f.x, f.y, f.width, f.height}, false, false, focused, 0);
}

}  // namespace ui::widgets::testing
