// The text steps of a canvas view whose routing program routes widgets: the further passes of an
// undo step, the press that ends a composition and the edits of the text-input menu are routed to
// the field by the program (route requests of kind 7). A program answering by the built-in rule
// edits as no program does; a program that finds no route stops the step, and a route status ends
// the dispatch with its error.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "ui/input/input_hook_programs_test_support.h"
#include "ui/text_editing/text_editing_fixture.h"

namespace ui::widgets {
namespace {

namespace rq = input::routing_request;
namespace rr = input::routing_result;

// A test program standing in for an application's routing program: the built-in rules, except
// that the widget-route request numbered refuse (counting from 1) finds no route, or answers the
// status given.
struct CountingRouting {
  static inline int routes = 0, refuse = 0;
  static inline std::uint8_t status = 0;
  static inline bool badPhase = false;  // the refused request answers a path entry of phase 3
  static inline std::vector<std::uint64_t> widgets;  // the widget each route request named
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t capacity) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    if (q[rq::kKindAt] == 7) {
      std::uint64_t id;
      std::memcpy(&id, q + rq::kWidgetAt, 8);
      widgets.push_back(id);
      if (++routes == refuse) {
        auto* a = static_cast<std::uint8_t*>(answer);
        std::memset(a, 0, rr::kHead);
        a[rr::kVersionAt] = 1;
        a[rr::kKindAt] = 7;
        a[rr::kStatusAt] = status;
        put32(a + rr::kFirstAt, rq::kNone);
        put32(a + rr::kSecondAt, rq::kNone);
        if (badPhase) {
          put32(a + rr::kPathLengthAt, 1);
          put32(a + rr::kPathAt, 0);
          put32(a + rr::kPathAt + 4, 3);
          return rr::kHead + rr::kPathEntry;
        }
        return rr::kHead;
      }
    }
    return input::hook_test_programs::BuiltInRouting::program(question, length, answer, capacity);
  }
};

// A routing program that routes the widget `from` to the widget `to` (the built-in route to it)
// and every other question by the built-in rules.
struct RedirectingRouting {
  static inline std::uint64_t from = 0, to = 0;
  static inline int asked = 0;  // widget-route requests naming `from`
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t capacity) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    std::uint64_t id = 0;
    if (q[rq::kKindAt] == 7) std::memcpy(&id, q + rq::kWidgetAt, 8);
    if (q[rq::kKindAt] != 7 || id != from)
      return input::hook_test_programs::BuiltInRouting::program(question, length, answer, capacity);
    ++asked;
    std::vector<std::uint8_t> copy(q, q + length);
    std::memcpy(copy.data() + rq::kWidgetAt, &to, 8);
    return input::hook_test_programs::BuiltInRouting::program(copy.data(), length, answer, capacity);
  }
};

class TextRoutes : public TextEditingFixture {
 protected:
  void SetUp() override {
    TextEditingFixture::SetUp();
    CountingRouting::routes = CountingRouting::refuse = 0;
    CountingRouting::status = 0;
    CountingRouting::badPhase = false;
    CountingRouting::widgets.clear();
  }
  void install() {
    state_->views[0].paintSettings.routingProgram = reinterpret_cast<const void*>(&CountingRouting::program);
  }
  // A kind-37 field over "ab" under the routing program, focused.
  std::size_t routedField() {
    const std::size_t f = field(37, 7, "ab");
    install();
    focus(f);
    return f;
  }
  // Pastes `clip` from the clipboard into the focused field with Ctrl+V.
  PlatformError paste(std::string_view clip) {
    platform_->clipboardData.assign(clip);
    platform_->clipboardType.assign("text/plain");
    return key("v", ctrl());
  }
  // Pastes "xyz" after "ab" and undoes it with one key press; the text after each.
  std::vector<std::string> pasteAndUndo(std::size_t f) {
    focus(f);
    std::vector<std::string> out;
    EXPECT_EQ(paste("xyz"), PlatformError::Success);
    out.push_back(textOf(f));
    CountingRouting::routes = 0;
    CountingRouting::widgets.clear();
    EXPECT_EQ(key("z", ctrl()), PlatformError::Success);
    out.push_back(textOf(f));
    out.push_back(std::to_string(text().history.entries[0].done));
    return out;
  }
};

TEST_F(TextRoutes, ABuiltInRuleRoutingProgramUndoesAndEndsCompositionsAsNoProgram) {
  const std::size_t f = field(37, 7, "ab");
  const std::vector<std::string> plain = pasteAndUndo(f);
  EXPECT_EQ(plain, (std::vector<std::string>{"abxyz", "ab", "0"}));
  nodes_.clear();
  texts_.clear();
  const std::size_t g = field(37, 7, "ab");
  install();
  EXPECT_EQ(pasteAndUndo(g), plain);
  // The key and each further pass are routed to the field.
  EXPECT_EQ(CountingRouting::widgets, (std::vector<std::uint64_t>(static_cast<std::size_t>(CountingRouting::routes), 7)));
  EXPECT_GE(CountingRouting::routes, 2);
  ASSERT_EQ(compose("ni"), PlatformError::Success);
  CountingRouting::widgets.clear();
  focus(g);
  EXPECT_EQ(at(g).composition.present, 0) << "the routed press ends the composition";
  EXPECT_EQ(textOf(g), "abni");
  EXPECT_EQ(CountingRouting::widgets, (std::vector<std::uint64_t>{7}));
}

TEST_F(TextRoutes, WithoutARouteTheUndoPassesStop) {
  const std::size_t f = routedField();
  ASSERT_EQ(paste("xyz"), PlatformError::Success);
  CountingRouting::routes = 0;
  CountingRouting::refuse = 2;  // the key itself is routed; the first further pass is not
  ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "abxyz") << "the first intent only selected the pasted text";
  EXPECT_EQ(text().history.entries[0].done, 1) << "the entry is not marked undone";
}

TEST_F(TextRoutes, ARouteStatusEndsTheDispatch) {
  const std::size_t f = routedField();
  ASSERT_EQ(paste("xyz"), PlatformError::Success);
  CountingRouting::routes = 0;
  CountingRouting::refuse = 2;
  CountingRouting::status = 1;
  EXPECT_EQ(key("z", ctrl()), PlatformError::WidgetDepthExceeded) << "a further pass";
  ASSERT_EQ(compose("ni"), PlatformError::Success);
  CountingRouting::routes = 0;
  CountingRouting::refuse = 1;
  CountingRouting::status = 2;
  const WidgetRect r = at(f).layoutFrame;
  EXPECT_EQ(press(r.x + 5, r.y + 5), PlatformError::WidgetEventRouteListFull) << "a press into the composition";
}

TEST_F(TextRoutes, APressTheProgramDoesNotRouteEndsNoComposition) {
  const std::size_t f = routedField();
  ASSERT_EQ(compose("ni"), PlatformError::Success);
  CountingRouting::routes = 0;
  CountingRouting::refuse = 1;
  const WidgetRect r = at(f).layoutFrame;
  ASSERT_EQ(press(r.x + 5, r.y + 5), PlatformError::Success);
  ASSERT_EQ(release(r.x + 5, r.y + 5), PlatformError::Success);
  EXPECT_EQ(CountingRouting::routes, 1);
  EXPECT_EQ(at(f).composition.present, 1);
  CountingRouting::refuse = 0;
  ASSERT_EQ(press(r.x + 5, r.y + 5), PlatformError::Success);
  EXPECT_EQ(at(f).composition.present, 0) << "routed, the press ends it";
}

// The text-input menu of one field whose edits the routing program routes to another: Cut, Paste
// and Select All edit the routed field, Copy takes the anchor's own selection.
TEST_F(TextRoutes, TheTextInputMenuEditsTheAnchorsRouteTarget) {
  const std::size_t anchor = field(37, 7, "hello");
  const std::size_t routed = field(37, 8, "world", {10, 50, 200, 24});
  focus(anchor);
  ASSERT_EQ(key("a", ctrl()), PlatformError::Success);  // the anchor's own selection: all of "hello"
  RedirectingRouting::from = 7;
  RedirectingRouting::to = 8;
  RedirectingRouting::asked = 0;
  state_->views[0].paintSettings.routingProgram = reinterpret_cast<const void*>(&RedirectingRouting::program);
  auto choose = [&](std::uint32_t item) {
    ContextMenuState& menu = state_->inputPools->menu;
    menu = ContextMenuState{};
    menu.serial = 5;
    menu.windowId = 1;
    std::memcpy(menu.label, "canvas", 6);
    menu.labelLength = 6;
    menu.widgetId = 7;
    menu.origin = 1;
    menu.open = 1;
    PlatformEvent e = makePlatformEvent(PlatformEventKind::context_menu_action);
    e.payload.contextMenuAction = ContextMenuActionPayload{1, Text("canvas"), 5, item};
    return dispatchPlatformEvent(*state_, descriptor_, e);
  };
  forget();
  ASSERT_EQ(choose(4), PlatformError::Success);  // Select All
  EXPECT_EQ(at(routed).selection.present, 1);
  EXPECT_EQ(at(routed).selection.anchor, 0u);
  EXPECT_EQ(at(routed).selection.focus, 5u);
  ASSERT_EQ(keyboard_.size(), 1u);
  EXPECT_EQ(keyboard_[0].event.targetWidgetId, 8u);
  ASSERT_EQ(choose(2), PlatformError::Success);  // Copy: the anchor's selection, no route
  EXPECT_EQ(platform_->clipboardData.view(), "hello");
  EXPECT_EQ(RedirectingRouting::asked, 1);
  ASSERT_EQ(choose(1), PlatformError::Success);  // Cut
  EXPECT_EQ(platform_->clipboardData.view(), "world");
  EXPECT_EQ(textOf(routed), "");
  EXPECT_EQ(textOf(anchor), "hello");
  platform_->clipboardData.assign("xyz");
  platform_->clipboardType.assign("text/plain");
  ASSERT_EQ(choose(3), PlatformError::Success);  // Paste
  EXPECT_EQ(textOf(routed), "xyz");
  EXPECT_EQ(textOf(anchor), "hello");
  EXPECT_EQ(RedirectingRouting::asked, 3);
  for (const KeyboardRecord& r : keyboard_) EXPECT_EQ(r.event.targetWidgetId, 8u) << r.key;
  // A route status ends the command with its error, and nothing is edited.
  CountingRouting::routes = 0;
  CountingRouting::refuse = 1;
  CountingRouting::status = 1;
  state_->views[0].paintSettings.routingProgram = reinterpret_cast<const void*>(&CountingRouting::program);
  EXPECT_EQ(choose(4), PlatformError::WidgetDepthExceeded);
  // Without a route there is nothing to edit.
  CountingRouting::routes = 0;
  CountingRouting::status = 0;
  EXPECT_EQ(choose(1), PlatformError::Success);
  EXPECT_EQ(textOf(anchor), "hello");
}

TEST_F(TextRoutes, ABrokenRouteEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  (void)routedField();
  ASSERT_EQ(paste("xyz"), PlatformError::Success);
  CountingRouting::routes = 0;
  CountingRouting::refuse = 2;  // the first further pass
  CountingRouting::badPhase = true;
  EXPECT_DEATH((void)key("z", ctrl()), "invalid compiled route phase");
}

}  // namespace
}  // namespace ui::widgets
