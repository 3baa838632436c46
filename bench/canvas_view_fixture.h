// A runtime on the null platform with one open, focused window and one 1280 x 800 canvas view
// "canvas" (id 41) with the input services installed: a benchmark builds its widget tree with
// addNode and hands it to the view with adoptNodes.
#pragma once

#include <cstring>
#include <vector>

#include "ui/input/input_dispatch.h"
#include "ui/input/semantic_tree.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/platform_dispatch.h"

namespace bench_support {

struct CanvasViewFixture {
  ui::null_platform::NullPlatformState* platform;
  ui::RuntimeState* state;
  ui::HostDescriptor descriptor{};
  std::vector<ui::WidgetNode> nodes;

  CanvasViewFixture() {
    using namespace ui;
    platform = null_platform::createNullPlatform();
    RuntimeOptions options{};
    options.maxImagePixelBytes = kMinImagePixelBytes;
    options.platform = null_platform::nullPlatformInterface(*platform);
    state = allocateRuntimeState();
    initRuntimeState(*state, options);
    input::installInputServices(state->layerServices);
    state->windows[0].windowId = 1;
    state->windows[0].open = true;
    state->windowCount = 1;
    ViewRecord& v = state->views[0];
    v.windowId = 1;
    std::memcpy(v.label, "canvas", 6);
    v.labelLength = 6;
    v.kind = 17;
    v.id = 41;
    v.frame = {0, 0, 1280, 800};
    v.windowFocused = true;
    v.layoutContext = defaultLayoutContext();
    v.paintSettings = kDefaultPaintContext;
    state->viewCount = 1;
    descriptor.eventHandler = ignore;
    nodes.reserve(1024);
  }
  ~CanvasViewFixture() {
    state->views[0].retained = {};
    ui::shutdownRuntime(*state);
    ui::freeRuntimeState(state);
    ui::null_platform::teardownNullPlatform(platform);
  }
  CanvasViewFixture(const CanvasViewFixture&) = delete;
  CanvasViewFixture& operator=(const CanvasViewFixture&) = delete;

  // One node under `parent` (-1 for the root); its index.
  int addNode(int parent, std::uint8_t kind, std::uint64_t id, ui::WidgetRect frame) {
    ui::WidgetNode n{};
    n.kind = kind;
    n.id = id;
    n.layoutFrame = n.frame = frame;
    if (parent >= 0) {
      n.hasParent = 1;
      n.parentIndex = static_cast<std::uint64_t>(parent);
      n.depth = nodes[static_cast<std::size_t>(parent)].depth + 1;
    }
    nodes.push_back(n);
    return static_cast<int>(nodes.size() - 1);
  }
  // The built nodes become the view's retained tree, with its semantic tree.
  void adoptNodes() {
    state->views[0].retained.nodes = nodes.data();
    state->views[0].retained.count = nodes.size();
    (void)ui::input::rebuildSemanticTree(*state, 0);
  }

 private:
  static ui::PlatformError ignore(void*, ui::RuntimeState*, const ui::RuntimeEvent*) noexcept {
    return ui::PlatformError::Success;
  }
};

}  // namespace bench_support
