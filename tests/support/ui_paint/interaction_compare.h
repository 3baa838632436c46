// Expectations over two runs of the interaction sequence that differ only in the hooks they
// install: each step must record the same changed rectangle, dirty rectangles and committed
// display list in both. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/interaction_sequence.h"

namespace ui::paint::testing_programs {

// Two extents are equally present, and where both are, they cover the same rectangle.
inline void expectSameRect(const CommandExtent& a, const CommandExtent& b) {
  EXPECT_EQ(a.present, b.present);
  if (a.present == 0 || b.present == 0) return;
  EXPECT_FLOAT_EQ(a.x, b.x);
  EXPECT_FLOAT_EQ(a.y, b.y);
  EXPECT_FLOAT_EQ(a.width, b.width);
  EXPECT_FLOAT_EQ(a.height, b.height);
}

// Runs both sequences in step and expects every step to record the same in both; after each
// step `seen` (when given) is handed the plain run and the list it committed.
inline void expectSameSteps(InteractionRun& a, InteractionRun& b,
                            const std::function<void(const InteractionRun&, const CanvasRenderState&)>& seen) {
  EXPECT_TRUE(a.ready() && b.ready());
  for (std::size_t k = 0; k < a.steps(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(a.step(k), PlatformError::Success);
    EXPECT_EQ(b.step(k), PlatformError::Success);
    expectSameRect(a.changed, b.changed);
    EXPECT_EQ(a.dirty.size(), b.dirty.size());
    for (std::size_t i = 0; i < a.dirty.size() && i < b.dirty.size(); ++i)
      expectSameRect({a.dirty[i].x, a.dirty[i].y, a.dirty[i].width, a.dirty[i].height, 1},
                     {b.dirty[i].x, b.dirty[i].y, b.dirty[i].width, b.dirty[i].height, 1});
    const CanvasRenderState& x = a.render();
    const CanvasRenderState& y = b.render();
    EXPECT_EQ(x.commandCount, y.commandCount);
    for (std::uint64_t i = 0; i < x.commandCount && i < y.commandCount; ++i)
      EXPECT_TRUE(commandsEqual(x.commands[i], y.commands[i])) << i;
    if (seen) seen(a, x);
  }
}

}  // namespace ui::paint::testing_programs
