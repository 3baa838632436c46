// The text steps of a canvas view whose routing program routes widgets: the further passes of an
// undo step and the press that ends a composition are routed to the field by the program (route
// requests of kind 7). A program answering by the built-in rule edits as no program does; a
// program that finds no route stops the step, and a route status ends the dispatch with its error.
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
