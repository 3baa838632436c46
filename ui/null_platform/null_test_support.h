// Shared set-up of the null platform's tests: a configured state and its interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/null_platform/internal/null_internal.h"
#include "ui/null_platform/null_platform.h"

namespace ui::null_platform {

// Lets unique_ptr give the state back through teardownNullPlatform instead of a plain delete.
// unique_ptr skips the deleter when it holds null, so a failed creation never reaches the
// teardown.
struct StateDeleter {
  void operator()(NullPlatformState* s) const noexcept { teardownNullPlatform(s); }
};
using StatePtr = std::unique_ptr<NullPlatformState, StateDeleter>;

inline WindowOptions windowOptions(std::uint64_t id, std::string_view label, std::uint8_t visibility = 0,
                                   bool focusOnShow = true) {
  WindowOptions o{};
  o.windowId = id;
  o.label = Text(label);
  o.title = Text("");
  o.frame = Rect{0, 0, 800, 600};
  o.visibilityMode = visibility;
  o.focusOnShow = focusOnShow;
  return o;
}

class NullPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.reset(createNullPlatform());
    // A fatal failure here leaves SetUp before the configuration is written, and the test body is
    // then not run.
    ASSERT_NE(state_, nullptr);
    NullPlatformConfig& c = state_->config;
    c.applicationName = Text("Orvane");
    c.startupWindow = windowOptions(1, "main");
    c.initialSurface = SurfaceRecord{1, 0, 640, 360, 1.0f, {}, {}};
    c.framesToRun = 1;
    c.gpuSurfaces = c.pixelFrames = c.drawPackets = c.images = c.fonts = c.contextMenus = true;
  }
  // The interface over the configured state; call after changing the configuration.
  PlatformInterface& platform() {
    // The member is rebuilt on each call because some slots are chosen from the configuration at
    // fill time. A reference returned earlier names the same member, so it sees the new slots too.
    platform_ = nullPlatformInterface(*state_);
    return platform_;
  }
  PlatformSlots& slots() { return platform().slots; }
  void* ctx() { return state_.get(); }

  StatePtr state_;
  PlatformInterface platform_{};
};

}  // namespace ui::null_platform
