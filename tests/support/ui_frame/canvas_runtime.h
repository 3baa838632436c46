// The runtime and canvas view the frame tests compile in (test code only): a runtime on the null
// platform with its images capped at the smallest budget, view 0 declared as window 1's canvas
// "canvas" (kind 17, id 41, 320 x 240), and the render commands the tests draw with.
//
//   platform_ = null_platform::createNullPlatform();
//   state_ = startRuntime(nullPlatformOptions(*platform_));
//   declareCanvasView(*state_);
//   ...
//   stopRuntime(state_, platform_);
//
// The view's retained layout is borrowed from the test: a test that lends one clears it before
// stopRuntime, so the shutdown never reads nodes the fixture is about to free.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "ui/null_platform/null_platform.h"
#include "ui/runtime/render_records.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame::frame_testing {

inline constexpr std::uint64_t kCanvasWindow = 1;
inline constexpr std::uint64_t kCanvasViewId = 41;
inline constexpr std::string_view kCanvasLabel = "canvas";

// The options of a test runtime over the platform: its interface, images capped at the minimum.
inline RuntimeOptions nullPlatformOptions(null_platform::NullPlatformState& platform) {
  RuntimeOptions options{};
  options.maxImagePixelBytes = kMinImagePixelBytes;
  options.platform = null_platform::nullPlatformInterface(platform);
  return options;
}

// A runtime block allocated and started with the options; null when the block cannot be had.
inline RuntimeState* startRuntime(const RuntimeOptions& options) {
  RuntimeState* state = allocateRuntimeState();
  if (state != nullptr) initRuntimeState(*state, options);
  return state;
}

// Declares view 0 as window 1's canvas view and makes it the only view.
inline ViewRecord& declareCanvasView(RuntimeState& state, Rect frame = {0, 0, 320, 240}) {
  ViewRecord& v = state.views[0];
  v.windowId = kCanvasWindow;
  std::memcpy(v.label, kCanvasLabel.data(), kCanvasLabel.size());
  v.labelLength = static_cast<std::uint8_t>(kCanvasLabel.size());
  v.kind = 17;
  v.id = kCanvasViewId;
  v.frame = frame;
  state.viewCount = 1;
  return v;
}

// Marks window 1 open as the runtime's first window.
inline void openCanvasWindow(RuntimeState& state) {
  state.windows[0].windowId = kCanvasWindow;
  state.windows[0].open = true;
  if (state.windowCount == 0) state.windowCount = 1;
}

// Lends the view three 100 x 20 rows (ids 10, 11, 12) stacked from its top as its layout.
inline void lendThreeRows(ViewRecord& v, std::vector<WidgetNode>& nodes) {
  nodes.resize(3);
  for (std::uint64_t i = 0; i < 3; ++i) nodes[i].id = 10 + i, nodes[i].layoutFrame = {0, 20.0f * static_cast<float>(i), 100, 20};
  v.retained.nodes = nodes.data();
  v.retained.count = nodes.size();
}

// Shuts the runtime down, frees its block and tears the platform down.
inline void stopRuntime(RuntimeState*& state, null_platform::NullPlatformState*& platform) {
  shutdownRuntime(*state);
  freeRuntimeState(state);
  state = nullptr;
  null_platform::teardownNullPlatform(platform);
  platform = nullptr;
}

// A solid fill of the rectangle under the element id.
inline RenderCommand fill(std::uint64_t id, RenderRect r) {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
  c.fillRect.elementId = id;
  c.fillRect.rect = r;
  c.fillRect.paint.tag = 0;
  c.fillRect.paint.color = {0.2f, 0.4f, 0.6f, 1};
  return c;
}

// Forty 10 x 10 fills in a grid; the first one is at `first`, so a test moves it between frames.
inline std::vector<RenderCommand> fortyRects(RenderRect first) {
  std::vector<RenderCommand> list{fill(16 + 1, first)};
  for (std::uint64_t i = 1; i < 40; ++i)
    list.push_back(fill(16 * (i + 1) + 1, {100 + static_cast<float>(i % 10) * 20, 100 + static_cast<float>(i / 10) * 20, 10, 10}));
  return list;
}

// A text run of the source text (borrowed: it must outlive the command) at the size.
inline RenderCommand drawText(std::uint64_t sourceId, std::string_view text, float size) {
  RenderCommand t{};
  t.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  t.text.source.id = sourceId;
  t.text.source.text = text.data();
  t.text.source.textLength = text.size();
  t.text.source.size = size;
  return t;
}

// A command of the kind with nothing else set (the pops, and the start of the others).
inline RenderCommand command(RenderCommandKind kind) {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(kind);
  return c;
}

// A clip of the rectangle under the element id.
inline RenderCommand pushClip(std::uint64_t id, RenderRect r) {
  RenderCommand c = command(RenderCommandKind::PushClip);
  c.clip.elementId = id;
  c.clip.rect = r;
  return c;
}

// The 200 x 100 image 0x77 drawn opaque at 260, 150, 40 x 20 under element 0x581.
inline RenderCommand drawPicture() {
  RenderCommand c = command(RenderCommandKind::DrawImage);
  c.image.elementId = 0x581;
  c.image.imageId = 0x77;
  c.image.destination = {260, 150, 40, 20};
  c.image.opacity = 1;
  return c;
}

// The third rectangle fading out over 100 ms from the third frame on.
inline CanvasMotion fadeOfTheThirdRect() {
  CanvasMotion fade{};
  fade.elementId = 16 * 2 + 1;
  fade.startTimeNs = 2 * 16'666'667;
  fade.durationMs = 100;
  fade.opacityFrom = 1, fade.hasOpacityFrom = 1, fade.opacityTo = 0, fade.hasOpacityTo = 1;
  fade.easing = 1;
  return fade;
}

}  // namespace ui::frame::frame_testing
