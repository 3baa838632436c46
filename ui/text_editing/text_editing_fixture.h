// Shared set-up of the view-level text editing tests: the input library's canvas view on the null
// platform with the text services installed (no allocator: the views' text storage comes from
// the C heap and goes back at shutdown), text inputs built node by node, and input sent as
// gpu_surface_input events through the runtime's event dispatch. Every "canvas_widget_keyboard"
// event is kept with its edit.
#pragma once

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "ui/input/input_test_support.h"
#include "ui/text_editing/text_stage.h"
#include "ui/text_editing/view_fields.h"

namespace ui::widgets {

struct KeyboardRecord {
  WidgetKeyboardEvent event;
  std::string key, text;
};

// Modifiers of a key; Ctrl sets primary too, as the platform reports it.
struct Mods {
  bool control, shift, option, primary;
};

class TextEditingFixture : public input::InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    installTextServices(state_->layerServices);
    state_->stopOnDispatchError = true;  // the dispatch's errors come back to the test
    descriptor_.eventHandler = &TextEditingFixture::recordText;
  }

  // A text input of the kind with its text, laid out at frame.
  std::size_t field(std::uint8_t kind, std::uint64_t id, std::string_view text,
                    WidgetRect frame = {10, 10, 200, 24}) {
    texts_.emplace_back(text);
    if (nodes_.empty()) node(-1, 0, 1);
    const std::size_t i = node(0, kind, id, frame);
    at(i).label = texts_.back().data();
    at(i).labelLength = texts_.back().size();
    return i;
  }
  const std::string& keep(std::string text) { return texts_.emplace_back(std::move(text)); }
  std::string textOf(std::size_t i) { return std::string(at(i).label, at(i).labelLength); }
  // Focuses a field by pressing its bottom right corner: the press puts the caret at the end.
  void focus(std::size_t i) {
    const WidgetRect f = at(i).layoutFrame;
    ASSERT_EQ(press(f.x + f.width - 2, f.y + f.height - 2), PlatformError::Success);
    ASSERT_EQ(release(f.x + f.width - 2, f.y + f.height - 2), PlatformError::Success);
  }

  static Mods ctrl() { return Mods{true, false, false, true}; }
  static Mods ctrlShift() { return Mods{true, true, false, true}; }

  PlatformError input(std::uint8_t kind, std::string_view key, std::string_view text,
                      Mods m = Mods{false, false, false, false}, std::uint32_t cursor = 0, bool cursorGiven = false) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
    GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    p.windowId = 1;
    p.label = Text("canvas");
    p.kind = kind;
    keyStore_ = std::string(key);
    textStore_ = std::string(text);
    p.key = Text(keyStore_);
    p.text = Text(textStore_);
    p.modifiers = ModifierFlags{m.primary, false, m.control, m.option, m.shift};
    p.compositionCursor = cursor;
    p.compositionCursorPresent = cursorGiven;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  PlatformError type(std::string_view text, Mods m = Mods{false, false, false, false}) { return input(8, "", text, m); }
  // A key press: down, then up.
  PlatformError key(std::string_view name, Mods m = Mods{false, false, false, false}) {
    if (PlatformError e = input(6, name, "", m); failed(e)) return e;
    return input(7, name, "", m);
  }
  PlatformError compose(std::string_view text) { return input(9, "", text); }
  PlatformError commit(std::string_view text = {}) { return input(10, "", text); }
  PlatformError endComposition() { return input(11, "", ""); }

  ViewTextEditState& text() { return *viewTextState(*state_, 0); }
  std::vector<KeyboardRecord> edits() const {
    std::vector<KeyboardRecord> out;
    for (const KeyboardRecord& r : keyboard_)
      if (r.event.intentPresent != 0) out.push_back(r);
    return out;
  }
  void forget() {
    keyboard_.clear();
    events_.clear();
  }

  static PlatformError recordText(void* context, RuntimeState* state, const RuntimeEvent* event) noexcept {
    auto* self = static_cast<TextEditingFixture*>(context);
    if (event->eventKind() == RuntimeEventKind::canvas_widget_keyboard) {
      const WidgetKeyboardEvent& k = event->payload.canvasKeyboard;
      self->keyboard_.push_back({k, std::string(k.key.view()), std::string(k.text.view())});
    }
    return record(context, state, event);
  }

  std::deque<std::string> texts_;  // stable addresses for the fields' declared texts
  std::vector<KeyboardRecord> keyboard_;
  std::string keyStore_, textStore_;
};

}  // namespace ui::widgets
