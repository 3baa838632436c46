// Input-method composition, caret moves and geometry, the clipboard and the surface resize of a
// canvas view's text inputs, through gpu_surface_input and the other platform events.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/text_editing/caret_geometry.h"
#include "ui/text_editing/text_clipboard.h"
#include "ui/text_editing/text_composition.h"
#include "ui/text_editing/text_editing_fixture.h"

namespace ui::widgets {
namespace {

class TextComposition : public TextEditingFixture {};

// Each update replaces the one before: "n" then "ni" gives "abni", not "abnni". The composition
// range is counted in bytes of the whole text, so after "ab" it runs from 2 to 4.
TEST_F(TextComposition, UpdatesShowTheCompositionAndAChangedCommitLeavesOneUndoEntry) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  ASSERT_EQ(compose("n"), PlatformError::Success);
  ASSERT_EQ(compose("ni"), PlatformError::Success);
  EXPECT_EQ(textOf(f), "abni");
  ASSERT_EQ(at(f).composition.present, 1);
  EXPECT_EQ(at(f).composition.start, 2u);
  EXPECT_EQ(at(f).composition.end, 4u);
  // The host ends the composition, then raises the chosen text.
  ASSERT_EQ(endComposition(), PlatformError::Success);
  ASSERT_EQ(commit("你"), PlatformError::Success);
  EXPECT_EQ(textOf(f), "ab你");
  EXPECT_EQ(at(f).composition.present, 0);
  // Two updates, an end and a commit fold into a single entry. One undo therefore goes from "ab你"
  // straight back to "ab", without stopping at "abn" or "abni".
  ASSERT_EQ(text().history.count, 1u);
  ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "ab");
}

TEST_F(TextComposition, UnchangedCommitAndCancel) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  ASSERT_EQ(compose("ni"), PlatformError::Success);
  // A commit without text accepts what is composed: "ni" stays in the field and only the
  // composition range goes away.
  ASSERT_EQ(commit(), PlatformError::Success);
  EXPECT_EQ(textOf(f), "abni");
  EXPECT_EQ(at(f).composition.present, 0);
  // Counted after the commit, so the comparison below covers only the composition that is
  // cancelled.
  const std::uint64_t entries = text().history.count;
  ASSERT_EQ(compose("x"), PlatformError::Success);
  // Ending without a commit withdraws the composed text, so "x" disappears again while the earlier
  // "ni" stays.
  ASSERT_EQ(endComposition(), PlatformError::Success);
  EXPECT_EQ(textOf(f), "abni");
  EXPECT_EQ(text().history.count, entries);  // a cancelled composition leaves the history as before
}

TEST_F(TextComposition, APressInAComposingFieldEndsIt) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  ASSERT_EQ(compose("ni"), PlatformError::Success);
  // Focusing the field again ends the composition but keeps its text, unlike endComposition(),
  // which would have taken "ni" out.
  focus(f);
  EXPECT_EQ(at(f).composition.present, 0);
  EXPECT_EQ(textOf(f), "abni");
}

TEST_F(TextComposition, ACompositionCaretAfterARemovedLineBreakMovesBack) {
  const std::size_t f = field(35, 7, "");
  focus(f);
  // The caret is given as 4, the end of the four bytes sent. The field drops the CR and LF, both
  // in front of the caret, so the caret has to come back by two; left at 4 it would lie past the
  // end of "ab".
  ASSERT_EQ(input(9, "", "a\r\nb", Mods{false, false, false, false}, 4, true), PlatformError::Success);
  EXPECT_EQ(textOf(f), "ab");
  EXPECT_EQ(at(f).selection.focus, 2u);
}

TEST_F(TextComposition, SyncKeepsAnotherViewsOwnerAndReleasesItsOwn) {
  CompositionOwner& owner = state_->inputPools->compositionOwner;
  owner.widgetId = 5;
  owner.windowId = 1;
  // Same window and same length as the view's own label, with only the last byte different, so
  // nothing short of a full byte comparison keeps this owner.
  std::memcpy(owner.label, "canvaz", 6);
  owner.labelLength = 6;
  syncInputComposition(*state_, 0);
  EXPECT_EQ(owner.widgetId, 5u);
  // Correcting that one byte makes the owner this view's, and the same call now releases it. No
  // field is needed, since the release depends on window and label alone.
  std::memcpy(owner.label, "canvas", 6);
  syncInputComposition(*state_, 0);
  EXPECT_EQ(owner.widgetId, 0u);
}

TEST_F(TextComposition, AnOwnerLabelIsKeptAt64BytesAndThenNotRecognised) {
  const std::string label(80, 'v');
  PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
  GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
  p.windowId = 1;
  p.label = Text(label);
  p.kind = 9;
  p.text = Text("n");
  ASSERT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
  // This is textOwner, which holds the pending text, and not the compositionOwner that
  // syncInputComposition releases.
  const TextInputOwner& owner = state_->inputPools->textOwner;
  EXPECT_EQ(owner.labelLength, 64);
  EXPECT_EQ(owner.pendingLength, 1u);
  // p refers into e, so the second dispatch carries the same 80-byte label and differs only in its
  // kind. Compared with the 64 bytes kept, that label is too long to match.
  p.kind = 11;
  ASSERT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
  EXPECT_EQ(owner.pendingLength, 1u);  // the full label is not the owner's: nothing discarded
}

// An allocator that refuses a buffer of exactly kRefusedBytes and serves every other from the heap.
constexpr std::size_t kRefusedBytes = 777;
// Only a request for exactly this size fails, so the test depends on the pending text asking for a
// buffer of its own length. If that growth were ever rounded up, the request would be served and
// the test would no longer exercise the failure.
void* refusingAllocate(void*, std::size_t length, std::size_t, std::uintptr_t) {
  return length == kRefusedBytes ? nullptr : std::malloc(length);
}
void heapRelease(void*, void* address, std::size_t, std::size_t, std::uintptr_t) { std::free(address); }
constexpr AllocatorOperations kRefusingAllocator{refusingAllocate, heapRelease};

TEST_F(TextComposition, APendingTextThatCannotGrowIsDiscardedAndTheUpdateSkipped) {
  // No field has been focused, so the composed text waits in the owner: its two bytes show up as
  // pendingLength.
  ASSERT_EQ(compose("ni"), PlatformError::Success);
  const TextInputOwner& owner = state_->inputPools->textOwner;
  ASSERT_EQ(owner.pendingLength, 2u);
  state_->allocator = Allocator{nullptr, &kRefusingAllocator};
  // A failing ASSERT returns from the test at once. The destructor puts the default allocator back
  // on that path too, before the fixture is torn down.
  struct Restore {
    RuntimeState* state;
    ~Restore() { state->allocator = Allocator{}; }
  } restore{state_};
  // Another view's update that cannot be stored takes no ownership and discards the owner's text.
  struct Case {
    std::string label;
  };
  // The oversized update comes once from the owner's own view and once from a foreign label. Both
  // must end the same way: pending text gone, owner label still "canvas".
  for (const Case& c : {Case{"canvas"}, Case{"other"}}) {
    SCOPED_TRACE(c.label);
    // The case before has emptied the pending text, so it is filled again; otherwise the check for
    // 0 below would prove nothing.
    ASSERT_EQ(compose("ni"), PlatformError::Success);
    ASSERT_EQ(owner.pendingLength, 2u);
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
    GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    p.windowId = 1;
    p.label = Text(c.label);
    p.kind = 9;
    const std::string large(kRefusedBytes, 'x');
    p.text = Text(large);
    // Running out of memory here is not reported as an error: the dispatch succeeds and the update
    // is simply skipped.
    EXPECT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
    EXPECT_EQ(owner.pendingLength, 0u);
    EXPECT_EQ(std::string(owner.label, owner.labelLength), "canvas");
    // The commit without text that follows delivers nothing: the earlier "ni" is gone.
    forget();
    ASSERT_EQ(commit(), PlatformError::Success);
    EXPECT_TRUE(keyboard_.empty());
  }
}

// ---- caret moves and geometry ----------------------------------------------------------------------

TEST_F(TextComposition, VerticalMovesKeepTheirColumn) {
  // The lines start at bytes 0, 7 and 10. From column 5 the caret can only reach the end of the
  // two-character line, 7 + 2 = 9, yet the next move lands on 10 + 5 = 15 and not on 10 + 2 = 12.
  // The wanted column is thus remembered apart from the column actually reached.
  const std::size_t f = field(39, 7, "abcdef\nab\nabcdef", {10, 10, 300, 200});
  focus(f);
  ASSERT_EQ(key("arrowleft", ctrl()), PlatformError::Success);  // to the text start
  for (int i = 0; i < 5; ++i) ASSERT_EQ(key("arrowright"), PlatformError::Success);
  ASSERT_EQ(at(f).selection.focus, 5u);
  ASSERT_EQ(key("arrowdown"), PlatformError::Success);
  EXPECT_EQ(at(f).selection.focus, 9u);  // the end of the short line
  ASSERT_EQ(key("arrowdown"), PlatformError::Success);
  EXPECT_EQ(at(f).selection.focus, 15u);  // back at column 5
  // The way up mirrors the way down, 15 to 9 to 5, and the third press has no line above to go to.
  ASSERT_EQ(key("arrowup"), PlatformError::Success);
  ASSERT_EQ(key("arrowup"), PlatformError::Success);
  ASSERT_EQ(key("arrowup"), PlatformError::Success);  // on the first line it stays there
  EXPECT_EQ(at(f).selection.focus, 5u);
}

TEST_F(TextComposition, RightArrowAtASoftWrapFlipsTheAffinityFirst) {
  // Narrow enough that one long word breaks between two characters.
  const std::size_t f = field(39, 7, std::string(24, 'a'), {10, 10, 60, 200});
  // The wrap offset is read from the layout instead of being written into the test, so the test
  // does not depend on the width of a character.
  const FieldTextLayout l = layoutFieldText(at(f), state_->views[0].layoutContext);
  ASSERT_TRUE(l.present);
  ASSERT_GE(l.lineCount, 2u);
  // The second line starts exactly where the first one ends, which shows a soft wrap: a line break
  // would leave its own bytes between them.
  ASSERT_EQ(l.lines[0].byteStart + l.lines[0].byteLength, l.lines[1].byteStart);
  const std::uint64_t wrap = l.lines[1].byteStart;
  focus(f);
  ASSERT_EQ(key("arrowleft", ctrl()), PlatformError::Success);
  for (std::uint64_t i = 0; i < wrap; ++i) ASSERT_EQ(key("arrowright"), PlatformError::Success);
  ASSERT_EQ(at(f).selection.focus, wrap);
  // At a soft wrap one byte offset stands for two places, the end of the upper line and the start
  // of the lower one, and the backward flag tells them apart. The first arrow press only flips the
  // flag; the offset moves on with the second press.
  EXPECT_EQ(at(f).selection.backward, 0);
  ASSERT_EQ(key("arrowright"), PlatformError::Success);
  EXPECT_EQ(at(f).selection.focus, wrap);
  EXPECT_EQ(at(f).selection.backward, 1);
  ASSERT_EQ(key("arrowright"), PlatformError::Success);
  EXPECT_EQ(at(f).selection.focus, wrap + 1);
}

TEST_F(TextComposition, APointBetweenCrAndLfPlacesTheCaretBeforeTheCr) {
  // The CR is byte 2 and the LF byte 3, so a caret at 3 would split the pair.
  const std::size_t f = field(39, 7, "ab\r\ncd", {10, 10, 300, 200});
  const LayoutContext& c = state_->views[0].layoutContext;
  const FieldTextLayout l = layoutFieldText(at(f), c);
  ASSERT_TRUE(l.present);
  // The point lies far to the right of "ab" on the first line, so the answer is that line's end,
  // which has to be in front of the CR.
  const CaretPosition p = locateCaretFromPoint(at(f), 290, l.lines[0].top + 1, c);
  ASSERT_EQ(p.present, 1);
  EXPECT_EQ(p.offset, 2u);
  // A point above the text still gives a position: it is taken to the first line, where x = 11,
  // near the left edge, means offset 0.
  const CaretPosition above = locateCaretFromPoint(at(f), 11, -500, c);
  EXPECT_EQ(above.offset, 0u);
}

TEST_F(TextComposition, RevealKeepsTheCaretInView) {
  const std::size_t f = field(37, 7, "", {10, 10, 100, 24});
  focus(f);
  // Forty characters overrun a field 100 wide, so the scroll has to follow the caret as the text
  // grows.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(type("m"), PlatformError::Success);
  const LayoutContext& c = state_->views[0].layoutContext;
  const CaretGeometry content = textFieldLineMetrics(at(f), c);
  const CaretGeometry caret = textFieldCaretGeometry(at(f), c);
  ASSERT_EQ(caret.present, 1);
  // A quarter of the content width, capped at 8. The cap takes over at a content width of 32,
  // since 0.25 * 32 = 8; from there on the caret must sit 9 from the right edge.
  const float margin = std::min(0.25f * content.width, 8.0f);
  EXPECT_NEAR(content.x + content.width - caret.x, margin + 1.0f, 0.01f);
  EXPECT_GT(at(f).textScrollX, 0.0f);
  EXPECT_EQ(at(f).value, at(f).textScrollX) << "painting scrolls the field by its value";
  // A multi-line caret above the viewport scrolls it 2 below the top.
  nodes_.clear();
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "line\n";
  const std::size_t m = field(39, 8, lines, {10, 10, 200, 60});
  // Each line is five bytes with its break, so offset 50 is ten lines down.
  at(m).selection = TextSelection{1, 50, 50, 0, 0};  // the start of the eleventh line
  at(m).textScrollY = 1000;
  // Called directly because selection and scroll were set by hand: no edit runs here that would
  // bring the caret into view.
  revealTextCaret(state_->views[0], m);
  const CaretGeometry top = textFieldCaretGeometry(at(m), c);
  const CaretGeometry box = textFieldLineMetrics(at(m), c);
  EXPECT_NEAR(top.y - box.y, 2.0f, 0.01f);
  EXPECT_EQ(at(m).value, at(m).textScrollY);
}

// ---- the clipboard -----------------------------------------------------------------------------------

PlatformError refuseWrite(void*, Text) noexcept { return PlatformError::CreateFailed; }

TEST_F(TextComposition, ClipboardShortcuts) {
  const std::size_t f = field(37, 7, "hello");
  focus(f);
  ASSERT_EQ(key("a", ctrl()), PlatformError::Success);
  const std::uint64_t writes = platform_->clipboardWrites;
  // Shift added to Ctrl, or another modifier in place of Ctrl, must not count as Copy, so the
  // write count stays where it was.
  ASSERT_EQ(key("c", ctrlShift()), PlatformError::Success);
  ASSERT_EQ(key("c", Mods{false, false, true, false}), PlatformError::Success);
  EXPECT_EQ(platform_->clipboardWrites, writes);
  ASSERT_EQ(key("c", ctrl()), PlatformError::Success);
  EXPECT_EQ(platform_->clipboardWrites, writes + 1);
  EXPECT_EQ(platform_->clipboardData.view(), "hello");
  ASSERT_EQ(key("arrowright"), PlatformError::Success);  // an empty selection copies nothing
  ASSERT_EQ(key("c", ctrl()), PlatformError::Success);
  EXPECT_EQ(platform_->clipboardWrites, writes + 1);
  // A failed write keeps the text on Cut.
  ASSERT_EQ(key("a", ctrl()), PlatformError::Success);
  // Both ways to the clipboard are closed: the text slot refuses and the data slot is empty. Cut
  // may delete the selection only after a successful write, otherwise the text would be lost from
  // both places.
  state_->options.platform.slots.writeClipboardText = refuseWrite;
  state_->options.platform.slots.writeClipboardData = nullptr;
  ASSERT_EQ(key("x", ctrl()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "hello");
}

// A read-only field can be copied from, but Cut and Paste leave both it and the clipboard alone.
TEST_F(TextComposition, CutAndPasteNeedAnEditableField) {
  const std::size_t f = field(37, 7, "hello");
  at(f).readOnly = 1;
  focus(f);
  ASSERT_EQ(key("a", ctrl()), PlatformError::Success);
  // The clipboard text differs from the field's on purpose: a Cut that wrote would turn it into
  // "hello", and a Paste that went through would put "before" into the field.
  platform_->clipboardData.assign("before");
  const std::uint64_t writes = platform_->clipboardWrites;
  ASSERT_EQ(key("x", ctrl()), PlatformError::Success);
  EXPECT_EQ(platform_->clipboardWrites, writes) << "Cut of a read-only field writes nothing";
  EXPECT_EQ(platform_->clipboardData.view(), "before");
  EXPECT_EQ(textOf(f), "hello");
  ASSERT_EQ(key("v", ctrl()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "hello") << "Paste into a read-only field inserts nothing";
  ASSERT_EQ(key("c", ctrl()), PlatformError::Success);
  EXPECT_EQ(platform_->clipboardData.view(), "hello") << "Copy still works";
}

// A selection of 70,000 bytes is refused as a whole. The clipboard keeps its earlier content
// instead of receiving the first part of the selection.
TEST_F(TextComposition, ASelectionPastTheTransferBufferCopiesNothing) {
  const std::size_t f = field(39, 7, std::string(70000, 'q'), {10, 10, 200, 100});
  focus(f);
  ASSERT_EQ(key("a", ctrl()), PlatformError::Success);
  const std::uint64_t writes = platform_->clipboardWrites;
  platform_->clipboardData.assign("before");
  ASSERT_EQ(key("c", ctrl()), PlatformError::Success);
  EXPECT_EQ(platform_->clipboardWrites, writes);
  EXPECT_EQ(platform_->clipboardData.view(), "before");
  // The menu's Copy is refused by the clipboard admission: nothing written either.
  ContextMenuState& menu = state_->inputPools->menu;
  menu = ContextMenuState{};
  menu.serial = 9;
  menu.windowId = 1;
  menu.widgetId = 7;
  menu.origin = 1;
  menu.open = 1;
  PlatformEvent e = makePlatformEvent(PlatformEventKind::context_menu_action);
  e.payload.contextMenuAction = ContextMenuActionPayload{1, Text("canvas"), 9, 2};
  ASSERT_EQ(dispatchPlatformEvent(*state_, descriptor_, e), PlatformError::Success);
  EXPECT_EQ(platform_->clipboardWrites, writes);
  EXPECT_EQ(platform_->clipboardData.view(), "before");
}

TEST_F(TextComposition, CopyOfASelectionPastItsBufferTakesNothingRatherThanACut) {
  // 65,535 bytes plus a three-byte character make 65,538. Copying 65,536 bytes would end inside
  // that character, and even the 65,535 that end on a boundary are not returned: the answer is 0.
  std::string text(65535, 'q');
  text += "你";  // the 65,536th byte lies inside the character
  const std::size_t f = field(39, 7, text, {10, 10, 200, 100});
  focus(f);
  ASSERT_EQ(key("a", ctrl()), PlatformError::Success);
  std::vector<char> buffer(65536);
  EXPECT_EQ(copyTextSelection(*state_, 0, buffer.data(), buffer.size()), 0u);
  // A buffer of exactly the text's length is enough, so no room for a terminator is needed.
  std::vector<char> room(text.size());
  EXPECT_EQ(copyTextSelection(*state_, 0, room.data(), room.size()), text.size());
}

TEST_F(TextComposition, TheTextInputMenu) {
  const std::size_t f = field(37, 7, "hello");
  focus(f);
  ASSERT_EQ(key("a", ctrl()), PlatformError::Success);
  // Sets up an open menu with serial 5 and then reports a choice in it. The serial parameter goes
  // only into the event, so any value but 5 plays a late answer to an older menu. Origin 1 stands
  // for the built-in menu, origin 0 for one declared by the application.
  auto choose = [&](std::uint64_t serial, std::uint32_t item, std::uint8_t origin) {
    ContextMenuState& menu = state_->inputPools->menu;
    menu = ContextMenuState{};
    menu.serial = 5;
    menu.windowId = 1;
    std::memcpy(menu.label, "canvas", 6);
    menu.labelLength = 6;
    menu.widgetId = 7;
    menu.origin = origin;
    menu.declared = origin == 0 ? 1 : 0;
    menu.open = 1;
    PlatformEvent e = makePlatformEvent(PlatformEventKind::context_menu_action);
    e.payload.contextMenuAction = ContextMenuActionPayload{1, Text("canvas"), serial, item};
    return dispatchPlatformEvent(*state_, descriptor_, e);
  };
  ASSERT_EQ(choose(5, 2, 1), PlatformError::Success);  // Copy
  EXPECT_EQ(platform_->clipboardData.view(), "hello");
  // The steps build on each other: everything is still selected after Copy, so Cut empties the
  // field, and Paste brings back what Cut put on the clipboard.
  ASSERT_EQ(choose(5, 1, 1), PlatformError::Success);  // Cut
  EXPECT_EQ(textOf(f), "");
  ASSERT_EQ(choose(5, 3, 1), PlatformError::Success);  // Paste
  EXPECT_EQ(textOf(f), "hello");
  ASSERT_EQ(choose(5, 4, 1), PlatformError::Success);  // Select All
  EXPECT_EQ(at(f).selection.anchor, 0u);
  EXPECT_EQ(at(f).selection.focus, 5u);
  // Item 1 is Cut and the whole text is selected, so an accepted event would empty the field. The
  // text stays, and so does the open menu, which a stale answer must not close.
  ASSERT_EQ(choose(4, 1, 1), PlatformError::Success);  // a stale serial
  EXPECT_EQ(textOf(f), "hello");
  EXPECT_EQ(state_->inputPools->menu.open, 1);
  forget();
  ASSERT_EQ(choose(5, 3, 0), PlatformError::Success);  // a declared menu's third item
  ASSERT_EQ(count(RuntimeEventKind::canvas_widget_context_menu), 1u);
  // Items in the event count from 1 while the application receives an index from 0, so item 3
  // arrives as 2.
  EXPECT_EQ(last(RuntimeEventKind::canvas_widget_context_menu)->widget.value, 2.0f);
  // Item 0 means that nothing was chosen. Only a declared menu tells the application so, which is
  // why the count is still 1 after the built-in menu closes below.
  ASSERT_EQ(choose(5, 0, 0), PlatformError::Success);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_context_menu_dismissed), 1u);
  ASSERT_EQ(choose(5, 0, 1), PlatformError::Success);  // a built-in menu closes silently
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_context_menu_dismissed), 1u);
}

TEST_F(TextComposition, APastePastTheArenasRoomIsCutOnACharacter) {
  const std::size_t f = field(37, 7, "");
  // The second field takes all but three bytes of the room both fields share. The four bytes of
  // the paste do not fit, and cutting at three would keep two bytes of the three-byte character,
  // so only "a" goes in.
  field(37, 8, std::string(524288 - 3, 'z'), {10, 50, 200, 24});
  focus(f);
  platform_->clipboardType.assign("text/plain");
  platform_->clipboardData.assign("a你");  // 1 + 3 bytes; 3 bytes of room
  // Drops what was recorded while focusing, so edits() below holds the paste alone.
  forget();
  ASSERT_EQ(key("v", ctrl()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "a");
  const std::vector<KeyboardRecord> e = edits();
  ASSERT_EQ(e.size(), 1u);
  // The application can see from this flag that the field received less than the clipboard held.
  EXPECT_EQ(e[0].event.pasteTruncated, 1);
}

// ---- surface resize ----------------------------------------------------------------------------------

TEST_F(TextComposition, SurfaceResize) {
  // Takes the label from the view itself, so the event finds that view again by window and label.
  auto resize = [&](std::size_t view, Rect frame, float scale) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_resized);
    e.payload.gpuSurfaceResized = GpuSurfaceResizedPayload{1, Text(state_->views[view].labelText()), frame, scale};
    return dispatchPlatformEvent(*state_, descriptor_, e);
  };
  ViewRecord& v = state_->views[0];
  // Made equal to the first resize, which therefore changes nothing: no dirty rectangle is added
  // and the cached surface stays, though the event is still forwarded.
  v.gpu.width = 320, v.gpu.height = 240, v.gpu.scale = 1;
  v.gpu.surfaceCached = true;
  state_->dirtyRegionCount = 0;
  ASSERT_EQ(resize(0, {0, 0, 320, 240}, 1), PlatformError::Success);
  EXPECT_EQ(state_->dirtyRegionCount, 0u);
  EXPECT_TRUE(v.gpu.surfaceCached);
  EXPECT_EQ(count(RuntimeEventKind::gpu_surface_resized), 1u);
  // Only the scale differs. That alone drops the cached surface and marks the frame dirty,
  // although the frame itself has not moved.
  ASSERT_EQ(resize(0, {0, 0, 320, 240}, 2), PlatformError::Success);
  EXPECT_FALSE(v.gpu.surfaceCached);
  EXPECT_EQ(state_->dirtyRegionCount, 1u);
  // The widths 100 to 108 are all different, so each resize is a real change. With the one
  // rectangle already listed they would make ten, but the list stops at 8 and the dispatches still
  // succeed.
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(resize(0, {0, 0, 100.0f + static_cast<float>(i), 50}, 2), PlatformError::Success);
  EXPECT_EQ(state_->dirtyRegionCount, 8u);
}

}  // namespace
}  // namespace ui::widgets

namespace ui::widgets {
namespace {

class PointerReports : public TextEditingFixture {};

TEST_F(PointerReports, PointerEventsReachTheApplicationUnlessAWindowDragTookThePress) {
  PlatformInterface& p = state_->options.platform;
  WindowOptions w{};
  w.windowId = 1;
  w.label = Text("main");
  w.title = Text("");
  w.frame = Rect{0, 0, 320, 240};
  WindowRecord out{};
  ASSERT_EQ(p.slots.createWindow(p.slots.servicesContext, &w, &out), PlatformError::Success);
  node(-1, 0, 1);
  const std::size_t bar = node(0, 0, 2, {0, 0, 320, 30});
  at(bar).windowDragRegion = 1;
  at(bar).hitTestable = 1;
  node(0, 31, 3, {10, 100, 50, 20});
  // The point is inside the node at (10, 100, 50, 20) and well below the bar, which ends at y =
  // 30. Press and release are each reported, hence the count of 2 after the release.
  ASSERT_EQ(press(20, 110), PlatformError::Success);
  ASSERT_EQ(count(RuntimeEventKind::canvas_widget_pointer), 1u);
  EXPECT_EQ(last(RuntimeEventKind::canvas_widget_pointer)->widget.widgetId, 3u);
  ASSERT_EQ(release(20, 110), PlatformError::Success);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_pointer), 2u);
  forget();
  // The point lies in the bar, and none of the other nodes with a frame given here covers it. The
  // press starts a window drag and is kept from the application, so one press never acts twice.
  ASSERT_EQ(press(100, 10), PlatformError::Success);  // bare background of the drag region
  ASSERT_EQ(platform_->dragCount, 1u);
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_pointer), 0u);
}

}  // namespace
}  // namespace ui::widgets
