/*
 * Runs edits, Undo and Redo on small model fields that share one view's history, and checks the
 * text, the intents applied and the entries left in the store. An edit goes through Field::reduce,
 * which computes the next state, records it while the old text is still intact and then adopts it.
 * Field::step plays Undo or Redo through the same reduction without recording: find the first
 * intent, apply it, confirm, then ask for the next. Several fields may share a View, so entries
 * and bytes of one field can be evicted or moved by edits of another. Sequence building is also
 * checked directly on hand-made entries.
 */
#include "ui/text_editing/text_history.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ui::widgets {
namespace {

// The byte capacity given to the store. The eviction tests derive their text sizes from it, so
// that a known number of one-byte entries still fits beside a large one.
constexpr std::uint64_t kHistoryBytes = 524288;

// A view's history with the fields it records for. Edits go through the built-in reduction and
// are recorded; Undo and Redo apply a step's intents without recording, confirming after each,
// with at most two further passes, as one key press does.
struct View {
  // Owns the bytes that store->bytes points into, so it must neither be resized nor replaced
  // without setting that pointer again.
  std::vector<char> region = std::vector<char>(kHistoryBytes);
  std::unique_ptr<TextHistoryStore> store = std::make_unique<TextHistoryStore>();
  View() {
    store->bytes = region.data();
    store->byteCapacity = region.size();
  }
};

// Plays the part of the widget: it owns the text, selection and composition range that the history
// only sees through state() and ref(). It keeps a reference to its View, which must outlive it.
struct Field {
  Field(View& v, std::uint64_t widgetId, std::uint8_t widgetKind = 37) : view(v), id(widgetId), kind(widgetKind) {}
  View& view;
  std::uint64_t id;
  std::uint8_t kind;
  std::string text;
  std::uint64_t anchor = 0, focus = 0;
  std::uint8_t affinity = 0;
  std::uint64_t cs = 0, ce = 0;
  std::uint8_t composing = 0;
  std::vector<TextEditKind> applied;  // intents of the last step

  // The returned state points into text rather than copying it, so it is valid only until text
  // next changes.
  TextEditState state() const {
    return TextEditState{text.data(), text.size(), anchor, focus, affinity, cs, ce, composing, PlatformError::Success};
  }
  // The null policy hook leaves the decisions to the built-in rules, and the field is passed as
  // enabled.
  TextFieldRef ref() const { return TextFieldRef{id, kind, state(), nullptr, 0}; }

  // Applies one intent and, if asked, records it. On failure of either part it returns before the
  // members are assigned, so the field keeps its former state.
  PlatformError reduce(const TextEditIntent& intent, bool record) {
    std::vector<char> buffer(kTextBudget);
    TextEditState before = state();
    TextEditState next{};
    PlatformError e = applyEditIntent(next, before, intent, buffer.data(), buffer.size());
    if (failed(e)) return e;
    // Undo and Redo pass false here. Recording their intents would append new entries and end the
    // redo branch that the step is walking.
    if (record) {
      bool appended = false;
      // Must run before text is assigned below, because before.text still points into that string
      // and the delta is measured between the old and the new bytes.
      e = recordEditHistory(appended, *view.store, id, kind, nullptr, before, next);
      if (failed(e)) return e;
    }
    // Copies the result out, since next.text may point into the local buffer, which ends with this
    // call.
    text.assign(next.text, next.length);
    anchor = next.anchor;
    focus = next.focus;
    affinity = next.affinity;
    cs = next.compositionStart;
    ce = next.compositionEnd;
    composing = next.compositionActive;
    return e;
  }
  void type(const std::string& s) {
    // One edit per byte, so "abc" leaves three entries. Text with multi-byte characters has to go
    // through a single insertTextIntent instead. A failed assertion leaves this helper only, not
    // the calling test.
    for (char c : s) ASSERT_EQ(reduce(insertTextIntent(&c, 1), true), PlatformError::Success);
  }
  // Returns whether the step did anything.
  bool step(HistoryStep s) {
    applied.clear();
    HistoryStepIntent first{};
    // EXPECT is used because the fatal ASSERT macros need a function that returns void.
    EXPECT_EQ(findHistoryStep(first, *view.store, ref(), s), PlatformError::Success);
    if (first.present == 0) return false;
    HistoryStepIntent next = first;
    // Up to three intents are applied, matching the room in TextEditSequence. Each pass works from
    // the field's current state, so after the selection has been set the next call yields the
    // insertion.
    for (int pass = 0; pass < 3 && next.present != 0; ++pass) {
      applied.push_back(next.intent.kind);
      EXPECT_EQ(reduce(next.intent, false), PlatformError::Success);
      // Uses the sequence of the first intent throughout, since next is overwritten by every
      // further pass and the whole step consumes a single entry.
      confirmHistoryStep(*view.store, ref(), s, first.sequence);
      if (pass == 2) break;
      EXPECT_EQ(continueHistoryStep(next, *view.store, ref(), s, first.sequence), PlatformError::Success);
    }
    return true;
  }
};

TEST(TextHistory, TypedCharactersUndoOneBackspaceEachAndRedoOneInsertEach) {
  View v;
  Field f{v, 1};
  f.type("abc");
  EXPECT_EQ(v.store->count, 3u);
  for (const char* left : {"ab", "a", ""}) {
    ASSERT_TRUE(f.step(HistoryStep::undo));
    EXPECT_EQ(f.text, left);
    // With the caret right behind the one inserted character, a single backspace reaches the
    // target, so no selection has to be set first.
    EXPECT_EQ(f.applied, std::vector<TextEditKind>{TextEditKind::deleteBackward});
  }
  EXPECT_FALSE(f.step(HistoryStep::undo)) << "nothing left to undo";
  for (const char* back : {"a", "ab", "abc"}) {
    ASSERT_TRUE(f.step(HistoryStep::redo));
    EXPECT_EQ(f.text, back);
    EXPECT_EQ(f.applied, std::vector<TextEditKind>{TextEditKind::insertText});
  }
  EXPECT_EQ(f.focus, 3u);
  EXPECT_FALSE(f.step(HistoryStep::redo));
}

TEST(TextHistory, APasteUndoesInOnePressAndTheEntryIsMarkedUndone) {
  View v;
  Field f{v, 1};
  ASSERT_EQ(f.reduce(insertTextIntent("xyz", 3), true), PlatformError::Success);
  ASSERT_TRUE(f.step(HistoryStep::undo));
  EXPECT_EQ(f.text, "");
  EXPECT_EQ(f.focus, 0u);
  // Three characters are too many for one backspace: the undo selects 0 to 3 and replaces that
  // range with nothing. The caret then already stands at 0, so no third intent follows.
  EXPECT_EQ(f.applied, (std::vector<TextEditKind>{TextEditKind::setSelection, TextEditKind::insertText}));
  EXPECT_EQ(v.store->entries[0].done, 0);
  EXPECT_EQ(textHistoryAvailability(*v.store, f.ref()).canRedo, 1);
  EXPECT_EQ(textHistoryAvailability(*v.store, f.ref()).canUndo, 0);
  ASSERT_TRUE(f.step(HistoryStep::redo));
  EXPECT_EQ(f.text, "xyz");
  EXPECT_EQ(v.store->entries[0].done, 1);

  // Backspace over one character, then Undo: back in one press with the caret after it.
  f.reduce(plainIntent(TextEditKind::deleteBackward), true);
  ASSERT_TRUE(f.step(HistoryStep::undo));
  EXPECT_EQ(f.text, "xyz");
  EXPECT_EQ(f.focus, 3u);
  // The backspace left "xy" with the caret at 2, exactly where "z" belongs, so inserting it
  // restores both text and caret.
  EXPECT_EQ(f.applied, std::vector<TextEditKind>{TextEditKind::insertText});
}

TEST(TextHistory, TypingAfterAnUndoDropsOnlyThisFieldsRedoBranch) {
  View v;
  Field a{v, 1};
  Field b{v, 2};
  a.type("ab");
  b.type("x");
  ASSERT_TRUE(b.step(HistoryStep::undo));
  ASSERT_TRUE(a.step(HistoryStep::undo));
  // Recording "c" removes the undone "b" of field 1 before appending. The undone "x" of field 2
  // lies in the same store but is matched by widget id and left alone.
  a.type("c");
  EXPECT_EQ(a.text, "ac");
  EXPECT_FALSE(a.step(HistoryStep::redo)) << "the redo branch is gone";
  EXPECT_TRUE(b.step(HistoryStep::redo)) << "another field's undone entry stays";
  EXPECT_EQ(b.text, "x");
}

TEST(TextHistory, ATextChangedWithoutHistoryDropsTheFieldsEntries) {
  View v;
  Field f{v, 1};
  f.type("ab");
  f.text = "changed";  // a value update from outside the history
  f.anchor = f.focus = 7;
  EXPECT_EQ(textHistoryAvailability(*v.store, f.ref()).canUndo, 0);
  EXPECT_FALSE(f.step(HistoryStep::undo));
  // The mismatch removes both typed entries from the store instead of merely hiding them, so a
  // later edit starts from an empty history.
  EXPECT_EQ(v.store->count, 0u);
  EXPECT_EQ(f.text, "changed");

  // Recording into a field whose history no longer matches drops it first.
  f.type("!");
  f.text = "other";
  f.anchor = f.focus = 5;
  f.type("?");
  // Only the "?" remains: the entry for "!" described a text the field no longer held.
  EXPECT_EQ(v.store->count, 1u);
  ASSERT_TRUE(f.step(HistoryStep::undo));
  EXPECT_EQ(f.text, "other");
}

TEST(TextHistory, AvailabilityHoldsOnlyForTheTextTheBoundaryLeftInLengthAndBytes) {
  View v;
  Field f{v, 1};
  f.type("ab");
  const std::string typed = f.text;
  struct Case {
    const char* text;
    std::uint8_t canUndo;
  };
  // "xy" has the right length but other bytes, while "abc" and "a" differ in length, so both parts
  // of the match are covered.
  const Case undoCases[] = {{"", 1}, {"xy", 0}, {"abc", 0}, {"a", 0}};
  for (const Case& c : undoCases) {
    f.text = *c.text == 0 ? typed : std::string(c.text);
    SCOPED_TRACE(f.text);
    EXPECT_EQ(textHistoryAvailability(*v.store, f.ref()).canUndo, c.canUndo);
  }
  f.text = typed;
  f.anchor = f.focus = typed.size();
  ASSERT_TRUE(f.step(HistoryStep::undo));
  const std::string undone = f.text;
  EXPECT_EQ(textHistoryAvailability(*v.store, f.ref()).canRedo, 1);
  f.text = std::string(undone.size(), 'z');
  // A run of z that happened to equal the undone text would rightly still match, so the check
  // applies only when the two differ. Here the undone text is "a".
  if (f.text != undone) {
    EXPECT_EQ(textHistoryAvailability(*v.store, f.ref()).canRedo, 0) << "same length, other bytes";
  }
  f.text = undone + "z";
  EXPECT_EQ(textHistoryAvailability(*v.store, f.ref()).canRedo, 0) << "another length";
}

TEST(TextHistory, CapacityEvictsTheOldestEntryOfTheViewAndRefusesOversizedDeltas) {
  View v;
  Field a{v, 1};
  Field b{v, 2};
  a.type("a");
  // One entry of field 1 and 127 of field 2 fill the 128 slots exactly, so the next edit must
  // evict.
  b.type(std::string(127, 'b'));
  ASSERT_EQ(v.store->count, 128u);
  EXPECT_EQ(v.store->entries[0].widgetId, 1u);
  b.type("c");  // the 129th edit
  EXPECT_EQ(v.store->count, 128u);
  EXPECT_EQ(v.store->entries[0].widgetId, 2u) << "field 1's only entry was the oldest";
  EXPECT_EQ(textHistoryAvailability(*v.store, a.ref()).canUndo, 0);
  EXPECT_EQ(v.store->entries[0].byteOffset, 0u) << "bytes close up";
  // The store holds 128 entries of one inserted byte each. The evicted byte was closed up before
  // the new one was added, so the total is unchanged.
  EXPECT_EQ(v.store->bytesUsed, 128u);

  // An edit whose removed and inserted bytes pass the byte capacity empties the field's history.
  Field c{v, 3, 39};
  c.type("q");
  // Typing "q" evicted one more entry of field 2, so 127 entries belong to other fields and must
  // survive the refusal below.
  const std::uint64_t others = v.store->count - 1;
  c.text = std::string(300000, 'x');
  c.anchor = 0;
  c.focus = c.text.size();
  // The old and new texts share no byte, so nothing can be trimmed: 300000 removed plus 300000
  // inserted bytes make 600000, above the capacity of 524288. The edit itself still succeeds; only
  // its history is given up.
  const std::string replacement(300000, 'y');
  ASSERT_EQ(c.reduce(insertTextIntent(replacement.data(), replacement.size()), true), PlatformError::Success);
  EXPECT_EQ(c.text, replacement);
  EXPECT_EQ(v.store->count, others);
  EXPECT_EQ(undoBoundary(*v.store, 3, 39), -1);

  // A delta that fits only once older entries are gone evicts them, oldest first.
  c.text.clear();
  c.anchor = 0;
  c.focus = 0;
  // Needs 524224 bytes while 127 one-byte entries are stored. Only 64 bytes may remain beside it,
  // so the 63 oldest entries go and the new one lands at index 64 and byte offset 64.
  const std::string big(kHistoryBytes - 64, 'z');
  ASSERT_EQ(c.reduce(insertTextIntent(big.data(), big.size()), true), PlatformError::Success);
  EXPECT_EQ(v.store->entries[v.store->count - 1].widgetId, 3u);
  EXPECT_EQ(v.store->count, 65u) << "64 one-byte entries still fit beside it";
  EXPECT_EQ(v.store->bytesUsed, kHistoryBytes);
  EXPECT_EQ(v.store->entries[64].byteOffset, 64u);
  EXPECT_EQ(v.store->entries[0].byteOffset, 0u);
}

TEST(TextHistory, DeltasNeverSplitACrLfPairAndCaretOnlyEditsRecordNothing) {
  View v;
  Field f{v, 1, 39};
  f.text = "a\rb";
  f.anchor = f.focus = 2;
  // The text becomes "a\r\nb". A plain comparison would give an insertion at offset 2, between CR
  // and LF, so the delta moves back to 1 and replaces "\r" with "\r\n".
  ASSERT_EQ(f.reduce(insertTextIntent("\n", 1), true), PlatformError::Success);
  ASSERT_EQ(v.store->count, 1u);
  const TextHistoryEntry& e = v.store->entries[0];
  EXPECT_EQ(e.changeOffset, 1u) << "starts at the CR";
  EXPECT_EQ(e.removedLength, 1u);
  EXPECT_EQ(e.insertedLength, 2u);
  // An entry stores its removed bytes first and its inserted bytes right after them, so the one
  // removed CR is skipped here.
  EXPECT_EQ(std::string(v.store->bytes + e.byteOffset + 1, 2), "\r\n");

  // Neither the bytes change nor a composition begins, so no entry is appended.
  f.reduce(moveCaretIntent(CaretDirection::textStart, false), true);
  EXPECT_EQ(v.store->count, 1u);

  // A composition beginning records an open entry even though it is what the boundaries skip.
  f.reduce(setCompositionIntent("n", 1, 0, false), true);
  EXPECT_EQ(v.store->count, 2u);
  EXPECT_EQ(v.store->entries[1].compositionOpen, 1);
  f.reduce(setCompositionIntent("ni", 2, 0, false), true);
  EXPECT_EQ(v.store->count, 2u) << "updates rewrite the open entry";
  EXPECT_EQ(v.store->entries[1].insertedLength, 2u);
  EXPECT_EQ(textHistoryAvailability(*v.store, f.ref()).canUndo, 0) << "a composing field publishes no undo";
}

// The entry replaces "old" at offsets 2 to 5 with "n" at 2 to 3. Undo selects 2 to 3, inserts
// "old", which leaves the caret at 5, and then selects 2 to 5 again.
TEST(TextHistory, SequencesForAReplacementRestoreTheSelectionBefore) {
  TextHistoryEntry e{};
  e.changeOffset = 2;
  e.removedLength = 3;
  e.insertedLength = 1;
  e.anchorBefore = 2;
  e.focusBefore = 5;  // the replaced text was selected
  e.anchorAfter = e.focusAfter = 3;
  TextEditSequence s{};
  buildUndoSequence(s, e, "old", "n", TextSelectionValue{3, 3, 0});
  ASSERT_EQ(s.count, 3u);
  EXPECT_EQ(s.intents[0].kind, TextEditKind::setSelection);
  EXPECT_EQ(s.intents[0].payload.selection.anchor, 2u);
  EXPECT_EQ(s.intents[0].payload.selection.focus, 3u);
  EXPECT_EQ(s.intents[1].kind, TextEditKind::insertText);
  EXPECT_EQ(std::string(s.intents[1].payload.text.text, s.intents[1].payload.text.length), "old");
  EXPECT_EQ(s.intents[2].payload.selection.focus, 5u);
  buildUndoSequence(s, e, "old", "n", TextSelectionValue{2, 3, 0});
  EXPECT_EQ(s.count, 2u) << "the selection is already the inserted text";

  buildRedoSequence(s, e, "old", "n", TextSelectionValue{2, 5, 0});
  ASSERT_EQ(s.count, 1u) << "the removed text selected, the caret after lands at h";
  EXPECT_EQ(std::string(s.intents[0].payload.text.text, 1), "n");

  TextHistoryEntry del{};
  del.changeOffset = 1;
  del.removedLength = 1;
  del.anchorAfter = del.focusAfter = 1;
  // The removed character spans 1 to 2. With the caret at 2 a backspace removes it, with the caret
  // at 1 a forward delete does, and both end at the recorded caret 1.
  buildRedoSequence(s, del, "x", "", TextSelectionValue{2, 2, 0});
  ASSERT_EQ(s.count, 1u);
  EXPECT_EQ(s.intents[0].kind, TextEditKind::deleteBackward);
  buildRedoSequence(s, del, "x", "", TextSelectionValue{1, 1, 0});
  EXPECT_EQ(s.intents[0].kind, TextEditKind::deleteForward);
}

TEST(TextHistory, ConfirmationAndPassesMarkTheEntryOnlyAtItsTarget) {
  View v;
  Field f{v, 1};
  f.type("a");
  HistoryStepIntent first{};
  ASSERT_EQ(findHistoryStep(first, *v.store, f.ref(), HistoryStep::undo), PlatformError::Success);
  ASSERT_EQ(first.present, 1);
  // Confirming checks the field's actual state, so calling it before the intent was applied must
  // leave the entry marked as done.
  confirmHistoryStep(*v.store, f.ref(), HistoryStep::undo, first.sequence);
  EXPECT_EQ(v.store->entries[0].done, 1) << "not applied yet";
  f.reduce(first.intent, false);
  confirmHistoryStep(*v.store, f.ref(), HistoryStep::undo, first.sequence);
  EXPECT_EQ(v.store->entries[0].done, 0);

  // A pass that finds the field at its target marks the entry and asks for nothing more.
  Field g{v, 2};
  g.reduce(insertTextIntent("xyz", 3), true);
  ASSERT_EQ(findHistoryStep(first, *v.store, g.ref(), HistoryStep::undo), PlatformError::Success);
  g.reduce(first.intent, false);  // selects the pasted text
  HistoryStepIntent next{};
  ASSERT_EQ(continueHistoryStep(next, *v.store, g.ref(), HistoryStep::undo, first.sequence), PlatformError::Success);
  ASSERT_EQ(next.present, 1);
  g.reduce(next.intent, false);
  EXPECT_EQ(g.text, "");
  // No confirmHistoryStep ran after the last intent, so it is this call that marks the entry
  // undone.
  ASSERT_EQ(continueHistoryStep(next, *v.store, g.ref(), HistoryStep::undo, first.sequence), PlatformError::Success);
  EXPECT_EQ(next.present, 0);
  EXPECT_EQ(v.store->entries[1].done, 0);

  // A pass over a field that matches neither side drops its history.
  g.reduce(insertTextIntent("q", 1), true);
  // Typing "q" removed the undone paste, so the boundary found here is the new entry, the only one
  // field 2 has.
  ASSERT_EQ(findHistoryStep(first, *v.store, g.ref(), HistoryStep::undo), PlatformError::Success);
  g.text = "elsewhere";
  ASSERT_EQ(continueHistoryStep(next, *v.store, g.ref(), HistoryStep::undo, first.sequence), PlatformError::Success);
  EXPECT_EQ(next.present, 0);
  EXPECT_EQ(undoBoundary(*v.store, 2, 37), -1);
  EXPECT_EQ(v.store->count, 1u) << "field 1's entry stays";
}

TEST(TextHistory, DeltaEndsSitOnScalarsAndAnOpenCompositionMakesTheHistoryInconsistent) {
  View v;
  Field f{v, 1, 39};
  f.text = "\xC3\xA9";
  f.anchor = 0;
  f.focus = 2;
  // C3 A9 becomes C4 A9. The last byte is equal in both, but trimming it would cut a UTF-8
  // character in half, so the delta covers both bytes.
  f.reduce(insertTextIntent("\xC4\xA9", 2), true);
  ASSERT_EQ(v.store->count, 1u);
  EXPECT_EQ(v.store->entries[0].changeOffset, 0u);
  EXPECT_EQ(v.store->entries[0].removedLength, 2u) << "the shared continuation byte is not a boundary";
  EXPECT_EQ(v.store->entries[0].insertedLength, 2u);

  Field g{v, 2, 39};
  g.text = "a\rb";
  g.anchor = g.focus = 2;
  g.reduce(setCompositionIntent("x", 1, 0, false), true);
  const TextHistoryEntry& open = v.store->entries[1];
  EXPECT_EQ(open.compositionOpen, 1);
  EXPECT_EQ(open.changeOffset, 1u) << "a composition after a CR starts at the CR";
  EXPECT_EQ(open.removedLength, 1u);
  EXPECT_EQ(open.insertedLength, 2u);
  // The composition ends without the history hearing of it (a reduction recorded without
  // history): the next recorded edit finds the open entry and starts the field's history afresh.
  g.reduce(plainIntent(TextEditKind::commitComposition), false);
  // The composition ended unrecorded, so its entry is still open. Recording "y" drops it and
  // appends one ordinary entry, which keeps the count at 2 together with the entry of field 1.
  g.type("y");
  EXPECT_EQ(v.store->count, 2u);
  EXPECT_EQ(v.store->entries[1].compositionOpen, 0);
  EXPECT_EQ(v.store->entries[1].widgetId, 2u);
}

TEST(CompositionHistory, ACompositionIsOneEntryOrNone) {
  View v;
  Field f{v, 1};
  f.type("ab");
  ASSERT_TRUE(f.step(HistoryStep::undo));  // leaves a redo entry
  EXPECT_EQ(f.text, "a");
  const std::string before = f.text;
  f.reduce(setCompositionIntent("n", 1, 0, false), true);
  f.reduce(setCompositionIntent("ni", 2, 0, false), true);
  EXPECT_EQ(f.text, "ani");
  EXPECT_EQ(f.cs, 1u);
  EXPECT_EQ(f.ce, 3u);
  EXPECT_EQ(textHistoryAvailability(*v.store, f.ref()).canUndo, 0);

  // Cancelled: the history is as before the composition.
  View copy;
  *copy.store = *v.store;
  copy.region = v.region;
  copy.store->bytes = copy.region.data();
  // Takes the same widget id and kind as f, so that the copied entries belong to it.
  Field c{copy, 1};
  c.text = f.text;
  c.anchor = f.anchor;
  c.focus = f.focus;
  c.cs = f.cs;
  c.ce = f.ce;
  // An active composition before the edit is what routes it to the open entry instead of recording
  // a new one.
  c.composing = 1;
  c.reduce(plainIntent(TextEditKind::cancelComposition), true);
  EXPECT_EQ(c.text, before);
  EXPECT_EQ(copy.store->count, 2u) << "the open entry is gone";
  EXPECT_EQ(copy.store->entries[1].done, 0) << "the redo entry stays";
  // The bytes of "a" and of the undone "b"; those of the composition were released with its entry.
  EXPECT_EQ(copy.store->bytesUsed, 2u);

  // Committed with a change (the end, then the text): one undo entry back to the text before,
  // and the redo branch is gone.
  f.reduce(plainIntent(TextEditKind::commitComposition), true);
  EXPECT_EQ(redoBoundary(*v.store, 1, 37), -1) << "a changed commit ends the redo branch";
  f.reduce(insertTextIntent("\xE4\xBD\xA0", 3), true);
  EXPECT_EQ(f.text, "ani\xE4\xBD\xA0");
  // The typed "a", the composition and the character inserted after it. The undone "b" went when
  // the composition was committed with a change.
  ASSERT_EQ(v.store->count, 3u);
  EXPECT_EQ(v.store->entries[1].compositionOpen, 0);
  EXPECT_EQ(redoBoundary(*v.store, 1, 37), -1);
  EXPECT_EQ(textHistoryAvailability(*v.store, f.ref()).canUndo, 1);
  ASSERT_TRUE(f.step(HistoryStep::undo));
  ASSERT_TRUE(f.step(HistoryStep::undo));
  EXPECT_EQ(f.text, before) << "the composition undoes in one step";
  ASSERT_TRUE(f.step(HistoryStep::redo));
  EXPECT_EQ(f.text, "ani") << "and redoes with the composed bytes";

  // An unchanged commit keeps the text and ends the composition; the entry stays ordinary.
  Field g{v, 2};
  g.reduce(setCompositionIntent("k", 1, 0, false), true);
  g.reduce(plainIntent(TextEditKind::commitComposition), true);
  EXPECT_EQ(g.text, "k");
  EXPECT_EQ(g.composing, 0);
  // The commit changes no bytes, but compared with the empty text before the composition "k" is a
  // change, so the entry closes and can be undone.
  EXPECT_EQ(v.store->entries[v.store->count - 1].compositionOpen, 0);
  EXPECT_EQ(textHistoryAvailability(*v.store, g.ref()).canUndo, 1);
}

TEST(CompositionHistory, AGrowingCompositionEvictsOlderEntriesFirst) {
  View v;
  Field other{v, 2};
  other.type("xyz");
  Field f{v, 1, 39};
  f.type("a");
  // Leaves room for two other bytes. Four one-byte entries precede the composition, so "x" and "y"
  // are evicted and "z" and "a" stay.
  const std::string big(kHistoryBytes - 2, 'c');
  f.reduce(setCompositionIntent("c", 1, 0, false), true);
  f.reduce(setCompositionIntent(big.data(), big.size(), 0, false), true);
  // Stops the test on an empty store, where count - 1 would wrap around as an unsigned index.
  ASSERT_GE(v.store->count, 1u);
  const TextHistoryEntry& open = v.store->entries[v.store->count - 1];
  EXPECT_EQ(open.compositionOpen, 1);
  EXPECT_EQ(open.insertedLength, big.size());
  ASSERT_EQ(v.store->count, 3u) << "field 2's two oldest entries went first";
  EXPECT_EQ(v.store->entries[0].widgetId, 2u);
  EXPECT_EQ(v.store->entries[1].widgetId, 1u);
  EXPECT_EQ(v.store->bytesUsed, kHistoryBytes);
  EXPECT_EQ(std::string(v.store->bytes, 2), "za") << "the remaining bytes closed up";
}

TEST(CompositionHistory, EntriesRecordedDuringACompositionKeepTheirBytes) {
  View v;
  Field f{v, 1};
  Field other{v, 2};
  f.reduce(setCompositionIntent("n", 1, 0, false), true);
  other.type("pq");
  f.reduce(setCompositionIntent("nihao", 5, 0, false), true);
  ASSERT_EQ(v.store->count, 3u);
  // The composition entry is the oldest and grows from 1 to 5 bytes in place, so "p" and "q" move
  // up by four, from offsets 1 and 2 to 5 and 6.
  EXPECT_EQ(std::string(v.store->bytes, v.store->bytesUsed), "nihaopq");
  EXPECT_EQ(v.store->entries[1].byteOffset, 5u);
  EXPECT_EQ(v.store->entries[2].byteOffset, 6u);
  // Stepping the other field while the composition is still open shows that the moved offsets are
  // the ones Undo and Redo read.
  ASSERT_TRUE(other.step(HistoryStep::undo));
  ASSERT_TRUE(other.step(HistoryStep::undo));
  EXPECT_EQ(other.text, "");
  ASSERT_TRUE(other.step(HistoryStep::redo));
  ASSERT_TRUE(other.step(HistoryStep::redo));
  EXPECT_EQ(other.text, "pq");
}

}  // namespace
}  // namespace ui::widgets
