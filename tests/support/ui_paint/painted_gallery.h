// A widget tree laid out and painted once on a test canvas, the way the paint tests that compare
// a hooked or owned paint with a plain one set it up: the window focused, one paint walk, its
// committed list read back. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "ui/paint/paint_walk.h"

namespace ui::paint::painted {

// Inputs with only the window focused.
inline InteractionInputs focusedWindow() {
  InteractionInputs inputs{};
  inputs.windowFocused = 1;
  return inputs;
}

// One paint walk of the canvas's first view under the inputs; the walk must succeed.
inline void paintOnce(testing_support::UiCanvas& canvas, const InteractionInputs& inputs = focusedWindow()) {
  PaintWalkResult r{};
  paintWalkWithInputs(r, canvas.state(), 0, inputs);
  EXPECT_EQ(r.error, PlatformError::Success);
}

// The list the canvas's first view committed.
inline const CanvasRenderState& committed(testing_support::UiCanvas& canvas) {
  return *frame::canvasRenderState(canvas.state(), 0, false);
}

// The two committed lists hold the same commands one for one, and comparing them finds no change.
// Callers wrap it in ASSERT_NO_FATAL_FAILURE to stop at a count that differs.
inline void expectSameList(const CanvasRenderState& a, const CanvasRenderState& b) {
  ASSERT_EQ(a.commandCount, b.commandCount);
  for (std::uint64_t i = 0; i < a.commandCount; ++i) EXPECT_TRUE(commandsEqual(a.commands[i], b.commands[i])) << i;
  auto changes = std::make_unique<ChangeRecords>();
  ASSERT_EQ(compareDisplayLists(*changes, a.commands, a.commandCount, b.commands, b.commandCount),
            PlatformError::Success);
  EXPECT_EQ(changes->count, 0u);
}

// A gallery on a canvas of its own: its tree set, the view then set up by `setUp` (paint
// settings, hooks, owners on the retained nodes), and painted once with the window focused.
struct PaintedGallery {
  gallery::Gallery g;
  testing_support::UiCanvas canvas;

  PaintedGallery(gallery::Gallery tree, const std::function<void(ViewRecord&)>& setUp)
      : g(std::move(tree)), canvas(gallery::kWidth, g.height()) {
    EXPECT_EQ(canvas.setTree(&g.root()), PlatformError::Success);
    if (setUp) setUp(canvas.view());
    paintOnce(canvas);
  }
  const CanvasRenderState& render() { return committed(canvas); }
};

}  // namespace ui::paint::painted
