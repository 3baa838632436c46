// Shared set-up of the input library's tests: a runtime on the null platform with one open window
// (1) and one canvas view ("canvas", 320 x 240) whose laid-out widget tree a test builds node by
// node, the input services installed, and a handler that records every runtime event.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/input/input_dispatch.h"
#include "ui/input/widget_queries.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/input_records.h"
#include "ui/runtime/runtime_event.h"

namespace ui::input {

// Lets a test build a widget tree, send input through the real dispatcher and inspect what came
// out. press, release and move all go through send, which dispatches a platform event with
// descriptor_; record then appends each runtime event the handler receives to events_, where count
// and last look it up. The tree lives in nodes_ and view 0 only borrows a pointer to it, so attach
// must follow a change of the vector's size or storage. RecordedEvent keeps the label as its own
// string, readable after the dispatch has ended.
struct RecordedEvent {
  RuntimeEventKind kind;
  CanvasWidgetPayload widget;
  std::string label;
  GpuSurfaceInputPayload input;
};

class InputFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = null_platform::createNullPlatform();
    ASSERT_NE(platform_, nullptr);
    platform_->config.gpuSurfaces = platform_->config.contextMenus = true;
    RuntimeOptions options{};
    options.maxImagePixelBytes = kMinImagePixelBytes;
    options.platform = null_platform::nullPlatformInterface(*platform_);
    state_ = allocateRuntimeState();
    ASSERT_NE(state_, nullptr);
    initRuntimeState(*state_, options);
    installInputServices(state_->layerServices);
    state_->windows[0].windowId = 1;
    state_->windows[0].open = true;
    state_->windowCount = 1;
    // Takes index 0, which attach and input rely on; views a test adds later get higher indexes.
    addView("canvas", 41);
    descriptor_.context = this;
    descriptor_.eventHandler = &InputFixture::record;
    // Up to 2048 nodes the vector never moves, so references from at() stay valid while a test
    // goes on adding nodes.
    nodes_.reserve(2048);
  }
  void TearDown() override {
    // The runtime goes first, since its options hold the interface of the platform torn down last.
    shutdownRuntime(*state_);
    freeRuntimeState(state_);
    null_platform::teardownNullPlatform(platform_);
  }

  // Writes the view record directly, so the null platform knows nothing of the view. The label is
  // copied without a terminator or a length check: it must fit the record's label array and an
  // 8-bit length.
  std::size_t addView(std::string_view label, std::uint64_t id, std::uint8_t kind = 17) {
    const std::size_t index = state_->viewCount++;
    ViewRecord& v = state_->views[index];
    v.windowId = 1;
    std::memcpy(v.label, label.data(), label.size());
    v.labelLength = static_cast<std::uint8_t>(label.size());
    v.kind = kind;
    v.id = id;
    v.frame = {0, 0, 320, 240};
    v.windowFocused = true;
    v.layoutContext = defaultLayoutContext();
    // The tooltip timings a created view copies from the default paint settings.
    v.paintSettings.tooltipRevealDelayMs = kDefaultPaintContext.tooltipRevealDelayMs;
    v.paintSettings.tooltipCooldownMs = kDefaultPaintContext.tooltipCooldownMs;
    return index;
  }
  // Registers the canvas view with the null platform too, so its cursor operation answers.
  void registerPlatformView() {
    ViewOptions o{};
    o.windowId = 1;
    o.label = Text("canvas");
    o.frame = Rect{0, 0, 320, 240};
    o.kind = 17;
    o.visible = o.enabled = true;
    const std::uint8_t gpu[6] = {1, 1, 1, 1, 1, 1};
    std::memcpy(o.gpuOptions, gpu, 6);
    PlatformInterface& p = state_->options.platform;
    // A failed assertion leaves only this helper; the test body carries on.
    ASSERT_EQ(p.slots.createView(p.slots.servicesContext, &o), PlatformError::Success);
  }

  // Appends a node under parent (-1: a root) with the given kind, id and laid-out frame.
  std::size_t node(int parent, std::uint8_t kind, std::uint64_t id, WidgetRect frame = {0, 0, 320, 240}) {
    WidgetNode n{};
    n.kind = kind;
    n.id = id;
    n.layoutFrame = frame;
    n.frame = frame;
    n.tooltipDelayMs = -1;
    // The parent must already be in nodes_, as its depth is read here. Parents therefore precede
    // their children, and a child gets its parent's depth plus one: under a parent of depth 2 it
    // is 3.
    if (parent >= 0) {
      n.hasParent = 1;
      n.parentIndex = static_cast<std::uint64_t>(parent);
      n.depth = nodes_[static_cast<std::size_t>(parent)].depth + 1;
    }
    nodes_.push_back(n);
    // The count has changed and the push may have moved the storage, so the view is pointed at it
    // again.
    attach();
    return nodes_.size() - 1;
  }
  // Edits through this reference reach the view without another attach, because both use the same
  // storage.
  WidgetNode& at(std::size_t i) { return nodes_[i]; }
  void attach() {
    state_->views[0].retained.nodes = nodes_.data();
    state_->views[0].retained.count = nodes_.size();
  }
  NodeSpan tree() const { return {nodes_.data(), nodes_.size()}; }
  InputViewState& input() { return *inputViewState(*state_, 0, true); }

  PlatformError send(std::uint8_t kind, float x, float y, std::uint64_t t = 0, std::uint32_t button = 0,
                     std::string_view label = "canvas", std::uint64_t pointerId = 0) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
    GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    p.windowId = 1;
    // Kept in a member so that the characters behind p.label stay in place until the next send.
    labelStore_ = std::string(label);
    p.label = Text(labelStore_);
    p.kind = kind;
    p.x = x;
    p.y = y;
    p.timestampNs = t;
    p.button = button;
    p.pointerId = pointerId;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  PlatformError press(float x, float y, std::uint64_t t = 0, std::uint32_t button = 0) { return send(0, x, y, t, button); }
  // Button and pointer id stay 0 here and in move; to release button 1, call send(1, x, y, t, 1).
  PlatformError release(float x, float y, std::uint64_t t = 0) { return send(1, x, y, t); }
  PlatformError move(float x, float y, std::uint64_t t = 0) { return send(3, x, y, t); }

  // Counts from the start of the test, since nothing in the fixture empties events_.
  std::size_t count(RuntimeEventKind kind) const {
    std::size_t n = 0;
    for (const RecordedEvent& e : events_) n += e.kind == kind ? 1 : 0;
    return n;
  }
  // Null when no such event was recorded. The pointer leads into events_, so use it before sending
  // more input, which may move the storage.
  const RecordedEvent* last(RuntimeEventKind kind) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->kind == kind) return &*it;
    return nullptr;
  }

  static PlatformError record(void* context, RuntimeState*, const RuntimeEvent* event) noexcept {
    auto* self = static_cast<InputFixture*>(context);
    RecordedEvent r{event->eventKind(), {}, {}, {}};
    const RuntimeEventKind k = event->eventKind();
    // Only the payload member that belongs to the kind is read. The range test depends on the
    // enumerators' order, and file drops are left out because they carry a different record; other
    // kinds keep empty payloads.
    if (k == RuntimeEventKind::gpu_surface_input) {
      r.input = event->payload.gpuSurfaceInput;
      r.label = std::string(r.input.label.view());
    } else if (k >= RuntimeEventKind::canvas_widget_pointer && k <= RuntimeEventKind::canvas_widget_change &&
               k != RuntimeEventKind::canvas_widget_file_drop) {
      r.widget = event->payload.canvasWidget;
      r.label = std::string(r.widget.label.view());
    }
    self->events_.push_back(r);
    // The event is stored before the answer is given, so a test that sets an error here still
    // finds it in events_.
    return self->handlerAnswer_;
  }

  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
  HostDescriptor descriptor_{};
  std::vector<WidgetNode> nodes_;
  std::vector<RecordedEvent> events_;
  std::string labelStore_;
  PlatformError handlerAnswer_ = PlatformError::Success;
};

}  // namespace ui::input
