// Shared set-up of the policy stages' tests: the input fixture (whose input services carry the
// policy stages) and key events sent through the platform dispatch.
#pragma once

#include "ui/frame/canvas_frame.h"
#include "ui/input/input_test_support.h"
#include "ui/input/policy_stages.h"

namespace ui::input {

struct Mods {
  bool shift = false, control = false, option = false, primary = false;
};

class PolicyFixture : public InputFixture {
 protected:
  PlatformError key(std::string_view name, Mods m = {}, std::uint8_t kind = 6, std::string_view text = {}) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
    GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    p.windowId = 1;
    labelStore_ = "canvas";
    p.label = Text(labelStore_);
    p.kind = kind;
    keyStore_ = std::string(name);
    textStore_ = std::string(text);
    p.key = Text(keyStore_);
    p.text = Text(textStore_);
    p.modifiers.shift = m.shift;
    p.modifiers.control = m.control;
    p.modifiers.option = m.option;
    p.modifiers.primary = m.primary;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  PlatformError keyUp(std::string_view name) { return key(name, {}, 7); }
  std::uint64_t focus() { return input().focusedWidgetId; }
  void focusOn(std::uint64_t id) { input().focusedWidgetId = id; }
  std::string keyStore_, textStore_;
};

}  // namespace ui::input
