// Accessibility actions and context menus that reach the text editing layer and the session
// journal: the real editor (ui/text_editing) and a real recorder, over the input fixture.
#include <string>
#include <vector>

#include "ui/input/accessibility_actions.h"
#include "ui/input/semantic_tree.h"
#include "ui/session_journal/event_record.h"
#include "ui/session_journal/session_recorder.h"
#include "ui/text_editing/text_editing_fixture.h"

namespace ui::input {
namespace {

constexpr std::uint8_t kGroup = 0, kButton = 31, kTextInput = 35, kTerminal = 62;

// The recorder's sink. The context is the fixture's journal_ string, and appending keeps all
// records in it as one unbroken run of bytes that journalEvents walks.
PlatformError keepJournal(void* context, const std::uint8_t* bytes, std::size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), length);
  return PlatformError::Success;
}

// Sends actions and menu choices through the platform event dispatcher, so the tests cover the
// whole path from event to editor, clipboard or journal. Journalling is off until a test calls
// record.
class TextActionsTest : public widgets::TextEditingFixture {
 protected:
  // The widget is named by its id. The tests use number 1 for press and 6 for set_selection; the
  // range is passed on even when it is absent, with selectionPresent telling the two apart.
  PlatformError act(std::uint8_t number, std::uint64_t widget, bool range = false, std::uint32_t start = 0,
                    std::uint32_t end = 0) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::widget_accessibility_action);
    WidgetAccessibilityActionPayload& p = e.payload.widgetAccessibilityAction;
    p.windowId = 1;
    p.label = Text("canvas");
    p.action = number;
    p.text = Text("", 0);
    p.selectionPresent = range;
    p.selectionStart = start;
    p.selectionEnd = end;
    p.widgetId = widget;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  // Called after the nodes are built and before the first action. A failed ASSERT here leaves this
  // helper but does not stop the test that called it.
  void semantics() { ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success); }
  // Called once the tree is ready, so the journal holds just the events sent after it. The state
  // gets a plain pointer; recorder_ keeps ownership.
  void record() {
    fillJournalLayerServices(state_->layerServices);
    recorder_ = makeSessionRecorderForTesting(&journal_, keepJournal);
    state_->journalRecorder = recorder_.get();
  }
  void TearDown() override {
    // Detached first, so the base teardown runs with no recorder attached to the state.
    state_->journalRecorder = nullptr;
    TextEditingFixture::TearDown();
  }
  // The journal's event records, decoded (their texts point into journal_).
  std::vector<PlatformEvent> journalEvents() const {
    std::vector<PlatformEvent> out;
    // A record is one kind byte, a four-byte little-endian length and then the payload, so a
    // payload of 20 bytes moves the position on by 25. The loop ends when fewer than 5 bytes are
    // left for a header.
    for (std::size_t at = 0; at + 5 <= journal_.size();) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(journal_.data()) + at;
      // The top byte is widened before the shift because a uint8_t promotes to int, where a value
      // of 128 or more shifted by 24 would run into the sign bit.
      const std::uint32_t length = p[1] | p[2] << 8 | p[3] << 16 | static_cast<std::uint32_t>(p[4]) << 24;
      if (p[0] == static_cast<std::uint8_t>(SessionRecordKind::event)) {
        Text paths[kMaxDroppedPaths]{};
        const DecodedJournalEvent decoded = decodeJournalEvent(p + 5, length, paths);
        EXPECT_EQ(decoded.error, PlatformError::Success);
        out.push_back(decoded.event);
      }
      // Records of other kinds are stepped over by their length without being decoded.
      at += 5 + length;
    }
    return out;
  }
  // Chooses an item of the pending menu the way the platform reports it.
  PlatformError choose(std::uint32_t item) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::context_menu_action);
    ContextMenuActionPayload& p = e.payload.contextMenuAction;
    p.windowId = 1;
    p.label = Text("canvas");
    // The serial is read at the time of the choice, so a menu must have been opened first, and the
    // choice goes to the latest one.
    p.id = state_->inputPools->menu.serial;
    // This is the item's own number, not its place in the shown list: the tests choose Copy with 2
    // and Paste with 3, although Copy is listed first.
    p.itemIndex = item;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  std::string journal_;
  // Declared after journal_ and so destroyed before it, because the recorder holds the address of
  // that string.
  SessionRecorderPtr recorder_;
};

TEST_F(TextActionsTest, EveryDispatchedActionIsJournalledOnceAsTheEventThatArrived) {
  node(-1, kGroup, 1);
  const std::size_t b = node(0, kButton, 2, {0, 0, 50, 20});
  at(b).command = "app.save";
  at(b).commandLength = 8;
  node(0, kGroup, 3, {0, 30, 50, 20});
  field(kTextInput, 4, "hello", {0, 60, 200, 24});
  semantics();
  record();
  // The dispatcher stages each event before handling it, a refused one too: a replay dispatches
  // it again and it is refused again. What an action performs inside it is never recorded.
  EXPECT_EQ(act(1, 3), PlatformError::InvalidCommand) << "a group offers no press";
  ASSERT_EQ(journalEvents().size(), 1u) << "the refused action is the event that was dispatched";
  ASSERT_EQ(act(1, 2), PlatformError::Success);
  EXPECT_EQ(act(6, 4), PlatformError::InvalidCommand) << "set_selection needs a range";
  const std::vector<PlatformEvent> journal = journalEvents();
  ASSERT_EQ(journal.size(), 3u) << "the key the press synthesised is not recorded";
  for (const PlatformEvent& e : journal) EXPECT_EQ(e.eventKind(), PlatformEventKind::widget_accessibility_action);
  // Press on the group, press on the button, then set_selection on the field, in the order sent.
  // The two refused actions keep their places around the successful one.
  const std::uint64_t widgets[] = {3, 2, 4};
  const std::uint8_t kinds[] = {1, 1, 6};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(journal[i].payload.widgetAccessibilityAction.widgetId, widgets[i]);
    EXPECT_EQ(accessibilityActionKind(journal[i].payload.widgetAccessibilityAction.action), kinds[i]);
  }
  // Recording is back at rest after refused and successful actions alike, so the next event would
  // be journalled as usual.
  EXPECT_EQ(recorder_->depth, 0u);
  EXPECT_FALSE(recorder_->suppress);
}

TEST_F(TextActionsTest, SetSelectionSelectsTheRangeThroughTheEditor) {
  const std::size_t f = field(kTextInput, 4, "hello");
  semantics();
  // Offsets 1 to 3 of "hello" select "el". The text itself must stay unchanged, and the
  // application gets exactly one edit event.
  ASSERT_EQ(act(6, 4, true, 1, 3), PlatformError::Success);
  EXPECT_EQ(at(f).selection.anchor, 1u);
  EXPECT_EQ(at(f).selection.focus, 3u);
  const std::vector<widgets::KeyboardRecord> e = edits();
  ASSERT_EQ(e.size(), 1u) << "the application hears of the selection";
  EXPECT_EQ(e[0].event.intent.kind, TextEditKind::setSelection);
  EXPECT_EQ(e[0].event.targetWidgetId, 4u);
  EXPECT_EQ(textOf(f), "hello");
}

TEST_F(TextActionsTest, TheSelectionGroupsCopyWritesTheOwnersSelection) {
  // Static text "static" holds "tat" selected; a press on a widget of its selection group offers
  // "Copy", and choosing it puts the owner's selected text on the clipboard.
  node(-1, kGroup, 1);
  const std::size_t owner = node(0, 26, 2, {0, 0, 100, 30});
  const std::size_t peer = node(0, 26, 3, {0, 40, 100, 30});
  for (std::size_t i : {owner, peer}) {
    at(i).hitTestable = 1;
    at(i).label = "static";
    at(i).labelLength = 6;
    at(i).selectionGroup = 7;
  }
  // Present, with anchor 1 and focus 4: the bytes from 1 up to 4 of "static" are "tat".
  at(owner).selection = {1, 1, 4, 0, 0};
  // The point (10, 50) lies in the peer, which covers y 40 to 70 and has no selection of its own.
  // The copied text therefore has to come from the owner through group 7.
  ASSERT_EQ(send(0, 10, 50, 0, 1), PlatformError::Success);
  ASSERT_EQ(platform_->contextMenuItems, (std::vector<std::string>{"Copy"}));
  ASSERT_EQ(choose(2), PlatformError::Success);
  EXPECT_EQ(platform_->clipboardData.view(), "tat");
}

TEST_F(TextActionsTest, ATerminalsMenuFollowsItsTextState) {
  node(-1, kGroup, 1);
  const std::size_t t = node(0, kTerminal, 5, {0, 0, 200, 100});
  ASSERT_EQ(send(0, 10, 10, 0, 1), PlatformError::Success);
  EXPECT_EQ(platform_->contextMenuItems, (std::vector<std::string>{"Copy", "Paste"}));
  EXPECT_EQ(platform_->contextMenuFlags, (std::vector<std::uint8_t>{0, 0})) << "no text state: neither acts";
  const TerminalTextState state{"selected", 8, 1, 1};
  // The node keeps a pointer to the local state, so that state has to live as long as presses may
  // read it.
  at(t).terminalText = &state;
  // The item flags are worked out when the menu opens, so a new press is needed to see the changed
  // state.
  ASSERT_EQ(send(0, 10, 10, 0, 1), PlatformError::Success);
  EXPECT_EQ(platform_->contextMenuFlags, (std::vector<std::uint8_t>{1, 1}));
  ASSERT_EQ(choose(2), PlatformError::Success);
  EXPECT_EQ(platform_->clipboardData.view(), "selected");
  // Replaces what Copy has just written, so the pasted text cannot be mistaken for the terminal's
  // own selection.
  platform_->clipboardData.assign("typed");
  platform_->clipboardType.assign("text/plain");
  ASSERT_EQ(send(0, 10, 10, 0, 1), PlatformError::Success);
  ASSERT_EQ(choose(3), PlatformError::Success);
  // Stops the test here if nothing was delivered, since back() on an empty list is undefined.
  ASSERT_FALSE(keyboard_.empty());
  EXPECT_EQ(keyboard_.back().text, "typed") << "pasted text goes to the application as typed text";
  EXPECT_EQ(keyboard_.back().event.phase, 2);
  EXPECT_EQ(keyboard_.back().event.targetWidgetId, 5u);
  // Copy follows the selection, Paste the editable flag.
  const TerminalTextState editable{"", 0, 1, 0};
  at(t).terminalText = &editable;
  ASSERT_EQ(send(0, 10, 10, 0, 1), PlatformError::Success);
  EXPECT_EQ(platform_->contextMenuFlags, (std::vector<std::uint8_t>{0, 1}));
}

}  // namespace
}  // namespace ui::input
