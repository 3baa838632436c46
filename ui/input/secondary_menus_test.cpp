/*
 * Sends secondary-button events and direct menu choices through the input code, then checks what
 * the recording platform showed, which events the application received and what capture state is
 * left. A test builds a small widget tree under the root group from SetUp, edits nodes in place
 * through at(), and reads the results from platform_, count() and last(). Dispatched menu choices
 * arrive at recordAction, which collects them in actions_. The capture rule is run twice over the
 * same events, once built in and once through a hook, so the two can be compared.
 */
#include "ui/input/secondary_menus.h"

#include "ui/input/policy_test_support.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::input {
namespace {

// Widget kind numbers as node() takes them; of these, 35 is the kind whose press brings up the
// built-in text menu.
constexpr std::uint8_t kGroup = 0, kText = 26, kButton = 31, kTextInput = 35;

class SecondaryMenusTest : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    root_ = static_cast<int>(node(-1, kGroup, 1));
    // The service slot is replaced after the base SetUp, so a dispatched menu choice ends in
    // actions_ instead of running a clipboard command.
    state_->layerServices.handleTextClipboardCommand = &SecondaryMenusTest::recordAction;
    self_ = this;
  }
  // The kind is 0 for down, 1 up, 2 cancel, 3 move and 4 drag; these differ from the phase numbers
  // a pointer intent question carries. The final 1 selects the secondary button.
  PlatformError secondary(std::uint8_t kind, float x, float y) { return send(kind, x, y, 0, 1); }
  // The node keeps a pointer into the caller's vector, so the vector must outlive the sends that
  // follow and must not be resized after this call.
  void declare(std::size_t i, std::vector<WidgetMenuItem>& items) {
    at(i).menuItems = items.data();
    at(i).menuItemCount = items.size();
  }
  // The context_menu_action deliveries (the clipboard commands are another part's).
  static PlatformError recordAction(void*, RuntimeState*, const HostDescriptor*,
                                    const ContextMenuActionPayload* p) noexcept {
    // The slot is a plain function pointer with no fixture argument, hence the static self_. The
    // payload is copied so that later steps can compare serials.
    self_->actions_.push_back(*p);
    return PlatformError::Success;
  }
  int root_ = 0;
  std::vector<ContextMenuActionPayload> actions_;
  static SecondaryMenusTest* self_;
};
SecondaryMenusTest* SecondaryMenusTest::self_ = nullptr;

TEST_F(SecondaryMenusTest, TheTextInputMenu) {
  const std::size_t in = node(root_, kTextInput, 2, {0, 0, 200, 30});
  ASSERT_EQ(secondary(0, 10, 10), PlatformError::Success);
  const std::vector<std::string> names = {"Cut", "Copy", "Paste", "", "Select All"};
  EXPECT_EQ(platform_->contextMenuItems, names);
  // Flags run parallel to the names: 1 is an enabled row, 0 a disabled one, and 3 goes with the
  // empty name, the separator. Paste is enabled even though the input is empty.
  EXPECT_EQ(platform_->contextMenuFlags, (std::vector<std::uint8_t>{0, 0, 1, 3, 0}))
      << "no selection: Cut and Copy disabled; no text: Select All disabled";
  EXPECT_EQ(input().focusedWidgetId, 2u) << "the press focuses the input";
  at(in).label = "hello";
  at(in).labelLength = 5;
  // A present selection from 1 to 3 covers two letters of "hello", which enables Cut and Copy; the
  // text itself enables Select All.
  at(in).selection = {1, 1, 3, 0, 0};
  ASSERT_EQ(secondary(0, 10, 10), PlatformError::Success);
  EXPECT_EQ(platform_->contextMenuFlags, (std::vector<std::uint8_t>{1, 1, 1, 3, 1}));
  EXPECT_EQ(count(RuntimeEventKind::gpu_surface_input), 2u) << "every secondary event reaches the handler";
}

TEST_F(SecondaryMenusTest, DeclaredMenusShowAtMost32AndWithoutNativeMenusAreRequested) {
  const std::size_t b = node(root_, kButton, 2, {0, 0, 100, 30});
  // Eight more than kMaxDeclaredMenuItems, so the platform must receive the first limit's worth,
  // 32, and the press must still succeed.
  std::vector<WidgetMenuItem> items(40);
  for (auto& i : items) i = {"item", 4, nullptr, 0, 0};
  declare(b, items);
  ASSERT_EQ(secondary(0, 10, 10), PlatformError::Success);
  EXPECT_EQ(platform_->contextMenuItemCount, 32u);
  const RecordedEvent* shown = last(RuntimeEventKind::canvas_widget_context_menu_shown);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->widget.widgetId, 2u);
  // An empty slot is how the platform says it has no native menus. The same press then produces a
  // request event that names the view and the pointer position, so the application can place the
  // menu itself.
  state_->options.platform.slots.showContextMenu = nullptr;
  ASSERT_EQ(secondary(0, 10, 10), PlatformError::Success);
  const RecordedEvent* request = last(RuntimeEventKind::canvas_widget_context_menu_request);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->widget.widgetId, 2u);
  EXPECT_EQ(request->label, "canvas");
  EXPECT_FLOAT_EQ(request->widget.x, 10);
  EXPECT_EQ(count(RuntimeEventKind::gpu_surface_input), 2u);
}

TEST_F(SecondaryMenusTest, StaticTextOffersCopyOnlyWhenSelected) {
  const std::size_t t = node(root_, kText, 2, {0, 0, 100, 30});
  // Lets the press land on the text node; the context press checked below has to carry its id, 2.
  at(t).hitTestable = 1;
  at(t).label = "static";
  at(t).labelLength = 6;
  ASSERT_EQ(secondary(0, 10, 10), PlatformError::Success);
  const RecordedEvent* pressed = last(RuntimeEventKind::canvas_widget_context_press);
  ASSERT_NE(pressed, nullptr);
  EXPECT_EQ(pressed->widget.widgetId, 2u);
  // Covers three of the six letters. The same press now gets a menu instead of a plain context
  // press.
  at(t).selection = {1, 0, 3, 0, 0};
  // Emptied so that the comparison below can only be met by the next press.
  platform_->contextMenuItems.clear();
  ASSERT_EQ(secondary(0, 10, 10), PlatformError::Success);
  EXPECT_EQ(platform_->contextMenuItems, (std::vector<std::string>{"Copy"}));
  // Still the one from the first press: showing the Copy menu takes the place of the context
  // press.
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_context_press), 1u);
  ASSERT_EQ(secondary(1, 10, 10), PlatformError::Success);
  EXPECT_EQ(count(RuntimeEventKind::gpu_surface_input), 3u) << "the release is forwarded too";
}

TEST_F(SecondaryMenusTest, AWidgetOfTheOwnersSelectionGroupOffersItsCopy) {
  const std::size_t owner = node(root_, kText, 2, {0, 0, 100, 30});
  // The three texts are stacked with gaps: owner covers y 0 to 30, peer 40 to 70, other 80 to 110.
  // A press at y 50 therefore hits peer and one at y 90 hits other.
  const std::size_t peer = node(root_, kText, 3, {0, 40, 100, 30});
  const std::size_t other = node(root_, kText, 4, {0, 80, 100, 30});
  for (std::size_t i : {owner, peer, other}) {
    at(i).hitTestable = 1;
    at(i).label = "static";
    at(i).labelLength = 6;
  }
  at(owner).selection = {1, 0, 3, 0, 0};
  at(owner).selectionGroup = at(peer).selectionGroup = 7;
  ASSERT_EQ(secondary(0, 10, 50), PlatformError::Success);
  EXPECT_EQ(platform_->contextMenuItems, (std::vector<std::string>{"Copy"}));
  EXPECT_EQ(state_->inputPools->menu.widgetId, 3u) << "the menu belongs to the pressed widget";
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_context_press), 0u);
  ASSERT_EQ(secondary(0, 10, 90), PlatformError::Success);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_context_press), 1u) << "outside the group";
  // Both groups are equal again, but at 0, so this checks that equality alone does not make peer
  // offer the owner's selection.
  at(peer).selectionGroup = at(owner).selectionGroup = 0;
  ASSERT_EQ(secondary(0, 10, 50), PlatformError::Success);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_context_press), 2u) << "group 0 joins nothing";
}

TEST_F(SecondaryMenusTest, TheCapturingPointerReleasesOnCancelOrOutsideTheView) {
  node(root_, kButton, 2, {0, 0, 100, 30});
  struct Case {
    const char* what;
    std::uint8_t kind;
    float x, y;
    std::uint64_t pointer;
    bool released;
  };
  // The view is half open: x equal to the width or y equal to the height already counts as
  // outside, which the edge cases below rely on.
  const float w = state_->views[0].frame.width, h = state_->views[0].frame.height;
  const Case cases[] = {
      {"release inside", 1, 10, 10, 7, false},     {"release on the right edge", 1, w, 10, 7, true},
      {"release below", 1, 10, h, 7, true},        {"release left", 1, -1, 10, 7, true},
      {"another pointer's release", 1, -1, 10, 8, false}, {"cancel", 2, 10, 10, 7, true},
      {"another pointer's cancel", 2, 10, 10, 8, false},  {"a move outside", 3, -1, 10, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again for every case, because a case that releases clears the capture and would leave
    // the next one nothing to test. Pointer 7 holds it, so events from pointer 8 must change
    // nothing.
    input().secondaryCapture = 1;
    input().capturedPointerId = 7;
    input().capturedWidgetId = 2;
    ASSERT_EQ(send(c.kind, c.x, c.y, 0, 1, "canvas", c.pointer), PlatformError::Success);
    EXPECT_EQ(input().secondaryCapture, c.released ? 0 : 1);
    EXPECT_EQ(input().capturedWidgetId, c.released ? 0u : 2u);
  }
}

// A test program standing in for a view program's pointer intent: the built-in release rule.
std::vector<std::vector<std::uint8_t>> gIntents;
// Stores the question, then answers it from the phase and flags alone. An up (phase 3) of the
// capturing pointer outside has flags 1 and yields 24; the same up inside has flags 5 and yields
// 0. A cancel (phase 4) releases wherever it happens. The return value is the number of answer
// bytes written.
std::size_t builtInIntent(const void* question, std::size_t length, void* answer, std::size_t) {
  namespace pi = pointer_intent;
  const auto* q = static_cast<const std::uint8_t*>(question);
  gIntents.emplace_back(q, q + length);
  const bool belongs = (q[pi::kFlagsAt] & 1u) != 0, inside = (q[pi::kFlagsAt] & 4u) != 0;
  const std::uint8_t phase = q[pi::kPhaseAt];
  static_cast<std::uint8_t*>(answer)[0] = belongs && (phase == 4 || (phase == 3 && !inside)) ? pi::kRelease : 0;
  return pi::kResult;
}

TEST_F(SecondaryMenusTest, AViewProgramDecidesTheCaptureReleaseAsTheBuiltInRule) {
  // The threadsafe style runs each death test in a freshly started process that executes this test
  // from its beginning, so the code above the EXPECT_DEATH lines runs there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  node(root_, kButton, 2, {0, 0, 100, 30});
  const float w = state_->views[0].frame.width;
  struct Case {
    std::uint8_t kind;
    float x;
    std::uint64_t pointer;
  };
  const Case cases[] = {{1, 10, 7}, {1, w, 7}, {1, -1, 8}, {2, 10, 7}, {2, 10, 8}, {3, -1, 7}, {4, -1, 7}};
  std::vector<int> plain, hooked;
  for (bool program : {false, true}) {
    // The first pass has no program and uses the built-in rule; the second puts the hook's address
    // in the view, so identical events must give identical capture results.
    state_->views[0].viewProgram = program ? reinterpret_cast<const void*>(&builtInIntent) : nullptr;
    for (const Case& c : cases) {
      input().secondaryCapture = 1;
      input().capturedPointerId = 7;
      input().capturedWidgetId = 2;
      ASSERT_EQ(send(c.kind, c.x, 10, 0, 1, "canvas", c.pointer), PlatformError::Success);
      (program ? hooked : plain).push_back(input().secondaryCapture);
    }
  }
  EXPECT_EQ(hooked, plain);
  // One entry per case, 1 meaning still captured: only the up at x = w and the cancel, both from
  // pointer 7, release it.
  EXPECT_EQ(plain, (std::vector<int>{1, 0, 1, 0, 1, 1, 1}));
  // Seven questions for seven events of the second pass: the pass without a program asks none, and
  // moves and drags are asked about as well.
  ASSERT_EQ(gIntents.size(), std::size(cases));
  // Case {1, w, 7}: family 29, operation 4, phase 3 for up, flags 1 because the event belongs to
  // the capture but is not inside, then the two zero bytes.
  EXPECT_EQ(gIntents[1], (std::vector<std::uint8_t>{29, 4, 3, 1, 0, 0})) << "an up of the capture outside";
  EXPECT_EQ(gIntents[0][pointer_intent::kFlagsAt], 1 | 4) << "inside";
  EXPECT_EQ(gIntents[2][pointer_intent::kFlagsAt], 0) << "another pointer, outside";
  EXPECT_EQ(gIntents[3][pointer_intent::kPhaseAt], 4);
  EXPECT_EQ(gIntents[5][pointer_intent::kPhaseAt], 0);
  EXPECT_EQ(gIntents[6][pointer_intent::kPhaseAt], 2);
  // Static because the lambda must convert to a plain function pointer and so cannot capture; each
  // check sets them before sending.
  static std::uint8_t reply;
  static std::size_t size;
  const ExtensionHook fixed = [](const void*, std::size_t, void* a, std::size_t) -> std::size_t {
    static_cast<std::uint8_t*>(a)[0] = reply;
    return size;
  };
  state_->views[0].viewProgram = reinterpret_cast<const void*>(fixed);
  // An answer byte other than 0 or 24 ends the process, and so does a result length other than one
  // byte, as the second check shows with a valid 24.
  reply = 5, size = 1;
  EXPECT_DEATH((void)send(1, 10, 10, 0, 1), "invalid compiled pointer intent action");
  reply = 24, size = 0;
  EXPECT_DEATH((void)send(1, 10, 10, 0, 1), "invalid compiled pointer intent result");
  state_->views[0].viewProgram = nullptr;
}

TEST_F(SecondaryMenusTest, WidgetMenuActions) {
  const std::size_t b = node(root_, kButton, 2, {0, 0, 100, 30});
  // In declared items bit 0 means disabled, the opposite of the flags the platform receives for a
  // shown menu. Index 0 can be chosen, 1 is a separator (4) and 2 is disabled.
  std::vector<WidgetMenuItem> items = {{"Open", 4, nullptr, 0, 0}, {"", 0, nullptr, 0, 4 | 0}, {"Gone", 4, nullptr, 0, 1}};
  declare(b, items);
  ASSERT_EQ(performWidgetContextMenuAction(*state_, descriptor_, 1, Text("canvas"), 2, 0), PlatformError::Success);
  ASSERT_EQ(actions_.size(), 1u);
  EXPECT_EQ(actions_[0].itemIndex, 1u) << "item 0 is dispatched as item number 1";
  const std::uint64_t first = actions_[0].id;
  EXPECT_EQ(first, state_->inputPools->menu.serial);
  const std::size_t dismissedBefore = count(RuntimeEventKind::canvas_widget_context_menu_dismissed);
  ASSERT_EQ(performWidgetContextMenuAction(*state_, descriptor_, 1, Text("canvas"), 2, 0), PlatformError::Success);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_context_menu_dismissed), dismissedBefore + 1)
      << "the pending declared menu hears it is replaced first";
  EXPECT_NE(actions_[1].id, first) << "a new serial";
  struct Case {
    std::uint64_t widget, index;
    PlatformError error;
  };
  // Index 3 is the first past the three items, widget 9 does not exist, and widget 1 is the root
  // group, which declares no menu.
  const Case cases[] = {{2, 3, PlatformError::ContextMenuItemOutOfRange},
                        {2, 1, PlatformError::ContextMenuItemSeparator},
                        {2, 2, PlatformError::ContextMenuItemDisabled},
                        {9, 0, PlatformError::InvalidCommand},
                        {1, 0, PlatformError::ContextMenuUndeclared}};
  for (const Case& c : cases)
    EXPECT_EQ(performWidgetContextMenuAction(*state_, descriptor_, 1, Text("canvas"), c.widget, c.index), c.error)
        << c.widget << " " << c.index;
  items[1].flags = 4;  // a separator stays one even when enabled
  EXPECT_EQ(checkContextMenuChoice(*state_, 1, Text("canvas"), 2, 1).error, PlatformError::ContextMenuItemSeparator);
  EXPECT_EQ(checkContextMenuChoice(*state_, 1, Text(""), 2, 0).error, PlatformError::InvalidViewOptions);
  EXPECT_EQ(checkContextMenuChoice(*state_, 5, Text("canvas"), 2, 0).error, PlatformError::WindowNotFound);
  EXPECT_EQ(checkContextMenuChoice(*state_, 1, Text("other"), 2, 0).error, PlatformError::ViewNotFound);
  // Through the platform dispatch.
  PlatformEvent e = makePlatformEvent(PlatformEventKind::widget_context_menu_action);
  e.payload.widgetContextMenuAction = {1, Text("canvas"), 2, 0};
  ASSERT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
  // Two successful choices above plus this one: the refused choices and the bare checks dispatched
  // nothing.
  EXPECT_EQ(actions_.size(), 3u);
}

}  // namespace
}  // namespace ui::input
