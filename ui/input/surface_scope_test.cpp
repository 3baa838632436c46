// The surface scopes a view program names: Tab cycles inside the scope its table gives the focused
// widget, a press outside the scope (or, with focus in none, outside the surface the table heads)
// closes it. A program answering by the built-in rule changes nothing; a program naming other
// surfaces moves the cycle and the dismissal there; broken tables end the process.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/input/focus_hooks.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/surface_hooks.h"
#include "ui/input/view_program_test_support.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace ss = surface_scope;

constexpr std::uint8_t kGroup = 0, kDialog = 19, kMenu = 24, kButton = 31, kMenuItem = 41, kTooltip = 40;

// A test program standing in for an application's view program: the built-in rules, except that
// a table set by the test answers the surface-scope question (operation 277).
struct ScopeProgram {
  static inline std::vector<std::uint16_t> table;  // head, then three per node; empty: built-in
  static inline int extra = 0;
  static inline int asked = 0;
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t capacity) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    if (length >= ss::kHead && (q[0] | q[1] << 8) == ss::kSurfaces) {
      ++asked;
      if (!table.empty()) {
        for (std::size_t i = 0; i < table.size(); ++i) put16(static_cast<std::uint8_t*>(answer) + 2 * i, table[i]);
        return static_cast<std::size_t>(static_cast<int>(2 * table.size()) + extra);
      }
    }
    return builtInViewProgram(question, length, answer, capacity);
  }
};

class SurfaceScopeTest : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopeProgram::table.clear();
    ScopeProgram::extra = 0;
    ScopeProgram::asked = 0;
    nodes_.clear();
    events_.clear();
    input().interactionFlag = 1;
    const int root = static_cast<int>(node(-1, kGroup, 1));
    anchor_ = node(root, kButton, 2, {0, 0, 50, 20});
    menu_ = node(static_cast<int>(anchor_), kMenu, 3, {0, 20, 100, 60});
    at(menu_).anchored = 1;
    node(static_cast<int>(menu_), kMenuItem, 4, {0, 20, 100, 20});
    node(static_cast<int>(menu_), kMenuItem, 5, {0, 40, 100, 20});
    button_ = node(root, kButton, 6, {200, 0, 50, 20});
    // The dialog hangs from a small host (a surface anchored to the root would take every press
    // as one on its anchor).
    const int host = static_cast<int>(node(root, kGroup, 11, {310, 230, 5, 5}));
    dialog_ = node(host, kDialog, 7, {150, 100, 150, 100});
    at(dialog_).anchored = 1;
    node(static_cast<int>(dialog_), kButton, 8, {160, 110, 40, 20});
    node(static_cast<int>(dialog_), kButton, 9, {210, 110, 40, 20});
    tooltip_ = node(root, kTooltip, 10, {0, 200, 40, 20});
    at(tooltip_).anchored = 1;
  }
  void install(bool program) {
    state_->views[0].viewProgram = program ? reinterpret_cast<const void*>(&ScopeProgram::program) : nullptr;
  }
  // Tab and Shift+Tab from widgets in and out of the menu and the dialog, then presses outside
  // and inside: the focus after each step, the surfaces' hidden flags and the dismissals reported.
  std::vector<std::uint64_t> script() {
    std::vector<std::uint64_t> out;
    const auto note = [&] {
      out.push_back(focus());
      out.push_back(at(menu_).hidden & 1u);
      out.push_back(at(dialog_).hidden & 1u);
      out.push_back(count(RuntimeEventKind::canvas_widget_dismiss));
    };
    const struct {
      std::uint64_t from;
      bool shift;
    } tabs[] = {{4, false}, {5, false}, {5, true}, {4, true}, {2, false}, {9, false}, {8, true}, {6, false}};
    const auto reopen = [&] { at(menu_).hidden = at(dialog_).hidden = 0; };
    for (const auto& t : tabs) {
      reopen();
      focusOn(t.from);
      EXPECT_EQ(key("Tab", {.shift = t.shift}), PlatformError::Success);
      note();
    }
    reopen();
    focusOn(4);
    EXPECT_EQ(press(10, 50), PlatformError::Success);  // inside the menu
    note();
    EXPECT_EQ(release(10, 50), PlatformError::Success);
    reopen();
    focusOn(4);
    EXPECT_EQ(press(10, 10), PlatformError::Success);  // on its anchor
    note();
    EXPECT_EQ(release(10, 10), PlatformError::Success);
    reopen();
    focusOn(8);
    EXPECT_EQ(press(210, 10), PlatformError::Success);  // outside the dialog the focus is in
    note();
    EXPECT_EQ(release(210, 10), PlatformError::Success);
    reopen();
    focusOn(6);
    EXPECT_EQ(press(220, 10), PlatformError::Success);  // focus in no surface: the topmost one
    note();
    EXPECT_EQ(release(220, 10), PlatformError::Success);
    return out;
  }
  std::size_t anchor_ = 0, button_ = 0, menu_ = 0, dialog_ = 0, tooltip_ = 0;
};

TEST_F(SurfaceScopeTest, ABuiltInRuleProgramCyclesAndDismissesAsNoProgram) {
  const std::vector<std::uint64_t> plain = script();
  const auto step = [&](std::size_t i) { return std::vector<std::uint64_t>(plain.begin() + 4 * i, plain.begin() + 4 * i + 3); };
  EXPECT_EQ(step(0), (std::vector<std::uint64_t>{6, 1, 0})) << "Tab closes the menu it leaves";
  EXPECT_EQ(step(5), (std::vector<std::uint64_t>{8, 0, 0})) << "Tab from the dialog's last button wraps inside it";
  EXPECT_EQ(step(6), (std::vector<std::uint64_t>{9, 0, 0})) << "and Shift+Tab from its first";
  EXPECT_EQ(step(8)[1] + step(9)[1], 0u) << "presses inside the menu and on its anchor keep it";
  EXPECT_EQ(step(10), (std::vector<std::uint64_t>{6, 0, 1})) << "a press outside the focused dialog closes it";
  EXPECT_EQ(step(11), (std::vector<std::uint64_t>{6, 0, 1})) << "focus in no surface: the topmost one closes";
  TearDown();
  SetUp();
  install(true);
  EXPECT_EQ(script(), plain);
  EXPECT_GT(ScopeProgram::asked, 8);
}

TEST_F(SurfaceScopeTest, TheTableNamesTheScopeAndTheSurfaceAPressTests) {
  install(true);
  const std::size_t n = nodes_.size();
  ScopeProgram::table.assign(1 + 3 * n, kNoSurfaceIndex);
  ScopeProgram::table[1 + 3 * button_] = static_cast<std::uint16_t>(menu_);  // the lone button: the menu
  focusOn(6);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 4u) << "Tab from the button cycles in the menu its table entry names";
  focusOn(6);
  ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success);
  EXPECT_EQ(focus(), 5u);
  ScopeProgram::table[1 + 3 * button_] = static_cast<std::uint16_t>(dialog_);
  focusOn(6);
  ASSERT_EQ(press(220, 10), PlatformError::Success);  // the focused button, in the dialog's scope
  EXPECT_EQ(at(dialog_).hidden & 1u, 1u) << "a press outside the scope the table names closes it";
  EXPECT_EQ(at(menu_).hidden & 1u, 0u);
  ASSERT_EQ(release(220, 10), PlatformError::Success);
  at(dialog_).hidden = 0;
  ScopeProgram::table[1 + 3 * button_] = kNoSurfaceIndex;
  focusOn(6);
  ASSERT_EQ(press(300, 230), PlatformError::Success);
  EXPECT_EQ(at(menu_).hidden & 1u, 0u) << "a head of none: nothing to test";
  EXPECT_EQ(at(dialog_).hidden & 1u, 0u);
  ASSERT_EQ(release(300, 230), PlatformError::Success);
  ScopeProgram::table[0] = static_cast<std::uint16_t>(menu_);
  ASSERT_EQ(press(300, 230), PlatformError::Success);
  EXPECT_EQ(at(menu_).hidden & 1u, 1u) << "the head names the surface a press outside every scope closes";
  EXPECT_EQ(at(dialog_).hidden & 1u, 0u);
}

TEST_F(SurfaceScopeTest, TheTabFocusHookIsToldTheScopesTheTableNames) {
  install(true);
  ScopeProgram::table.assign(1 + 3 * nodes_.size(), kNoSurfaceIndex);
  ScopeProgram::table[1 + 3 * button_] = static_cast<std::uint16_t>(menu_);
  static std::vector<std::uint16_t> scopes;
  scopes.clear();
  const ExtensionHook tab = [](const void* q, std::size_t length, void* a, std::size_t) -> std::size_t {
    namespace tf = tab_focus;
    const auto* b = static_cast<const std::uint8_t*>(q);
    for (std::size_t at = tf::kHead; at + tf::kEntry <= length; at += tf::kEntry)
      scopes.push_back(static_cast<std::uint16_t>(b[at + tf::kScopeAt] | b[at + tf::kScopeAt + 1] << 8));
    put16(static_cast<std::uint8_t*>(a), tf::kNone);
    return tf::kResult;
  };
  state_->views[0].tabFocusHook = reinterpret_cast<const void*>(tab);
  focusOn(6);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  ASSERT_EQ(scopes.size(), nodes_.size());
  EXPECT_EQ(scopes[button_], menu_) << "the table's scope for the button";
  EXPECT_EQ(scopes[menu_ + 1], menu_) << "a menu item in its menu";
  EXPECT_EQ(scopes[0], tab_focus::kNone);
}

TEST_F(SurfaceScopeTest, BrokenTablesEndTheProcess) {
  install(true);
  const std::size_t n = nodes_.size();
  struct Case {
    const char* text;
    std::size_t at;
    std::uint16_t value;
    int extra;
  };
  const Case cases[] = {
      {"invalid compiled surface scope result", 0, kNoSurfaceIndex, -2},
      {"invalid compiled surface scope index", 1 + 3 * button_, static_cast<std::uint16_t>(n), 0},
      {"ineligible compiled surface scope index", 1 + 3 * button_, static_cast<std::uint16_t>(tooltip_), 0},
      {"ineligible compiled surface scope index", 0, static_cast<std::uint16_t>(button_), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScopeProgram::table.assign(1 + 3 * n, kNoSurfaceIndex);
    ScopeProgram::table[c.at] = c.value;
    ScopeProgram::extra = c.extra;
    focusOn(6);
    EXPECT_DEATH((void)key("Tab"), c.text);
    EXPECT_DEATH((void)press(300, 230), c.text);
  }
  ScopeProgram::extra = 0;
  ScopeProgram::table.assign(1 + 3 * n, kNoSurfaceIndex);
  at(dialog_).anchored = 0;
  ScopeProgram::table[0] = static_cast<std::uint16_t>(dialog_);
  EXPECT_DEATH((void)press(300, 230), "unanchored compiled surface scope index");
}

}  // namespace
}  // namespace ui::input
