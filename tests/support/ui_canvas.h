// A canvas view to paint in tests: a null-platform runtime (GPU surfaces on) with one open
// window and one canvas view, a widget tree given as a declaration and laid out by the layout
// engine, the paint walk, and the frame rendered to pixels and written as PNG.
//
//   UiCanvas canvas(320, 240);
//   canvas.setTree(&root);                 // laid out on the view's surface
//   ASSERT_EQ(canvas.paint().error, ui::PlatformError::Success);
//   expectPngMatchesGolden("paint-containers", canvas.renderPng(2));
//
// Goldens are tests/fixtures/ui/paint/<name>.png. A mismatch writes the actual bytes as
// <name>.actual.png into the folder the test runs in (its build folder);
// ORVANE_UPDATE_GOLDENS=1 rewrites the golden instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/null_platform/null_platform.h"
#include "ui/paint/paint_walk.h"
#include "ui/runtime/runtime_state.h"
#include "ui/runtime/widget_records.h"

namespace testing_support {

class UiCanvas {
 public:
  static constexpr std::uint64_t kWindowId = 1;
  static constexpr std::string_view kLabel = "canvas";

  UiCanvas(float width, float height);
  ~UiCanvas();
  UiCanvas(const UiCanvas&) = delete;
  UiCanvas& operator=(const UiCanvas&) = delete;

  ui::RuntimeState& state() { return *state_; }
  ui::ViewRecord& view() { return state_->views[0]; }
  ui::null_platform::NullPlatformState& platform() { return *platform_; }

  // Declares root's tree (borrowed; it must outlive the canvas or the next call) and lays it
  // out on the view's surface.
  ui::PlatformError setTree(const ui::WidgetNode* root);
  // Lays the declared tree out again (after the test changed declared fields).
  ui::PlatformError relayout();
  // The laid-out node with the id, or null.
  ui::WidgetNode* node(std::uint64_t id);

  ui::paint::PaintWalkResult paint();

  // The view's current frame rendered at scale: RGBA pixels and their size.
  std::vector<std::uint8_t> renderPixels(float scale, std::uint32_t& width, std::uint32_t& height);
  // The same as PNG file bytes.
  std::string renderPng(float scale);

 private:
  ui::null_platform::NullPlatformState* platform_ = nullptr;
  ui::RuntimeState* state_ = nullptr;
  const ui::WidgetNode* root_ = nullptr;
};

// Compares png with tests/fixtures/ui/paint/<name>.png byte for byte (see above).
void expectPngMatchesGolden(std::string_view name, const std::string& png);

}  // namespace testing_support
