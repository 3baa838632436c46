/*
 * Checks the text reduction on plain strings, without a view or a window. Field holds a text with
 * its selection, affinity and composition range; apply hands them to applyEditIntent as a
 * TextEditState and copies the result back, so a test is a chain of intents in which each starts
 * from what the last one left. Positions are byte offsets, not characters. Some tests also call
 * normaliseTextPosition, replaceTextRange and the scratch accessors directly.
 */
#include "ui/text_editing/text_reducer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ui/text_editing/text_scratch.h"

namespace ui::widgets {
namespace {

// A field held as a string, edited through the built-in reduction.
struct Field {
  std::string text;
  std::uint64_t anchor = 0;
  std::uint64_t focus = 0;
  std::uint8_t affinity = 0;
  std::uint64_t compositionStart = 0;
  std::uint64_t compositionEnd = 0;
  std::uint8_t composing = 0;

  static Field at(std::string t, std::uint64_t caret) { return Field{std::move(t), caret, caret}; }

  // The state points into text, so it holds only until text is next changed.
  TextEditState state() const {
    return TextEditState{text.data(), text.size(), anchor, focus, affinity, compositionStart, compositionEnd,
                         composing, PlatformError::Success};
  }

  // Applies intent; returns the error, and whether the state changed.
  PlatformError apply(const TextEditIntent& intent, bool* changed = nullptr) {
    // The size is the limit the reduction works against: a result longer than kTextBudget bytes is
    // refused.
    std::vector<char> buffer(kTextBudget);
    TextEditState before = state();
    TextEditState next{};
    PlatformError e = applyEditIntent(next, before, intent, buffer.data(), buffer.size());
    // Compared before text is assigned, since before.text points into it. The flag is written on a
    // failed reduction too.
    if (changed != nullptr) *changed = !sameTextEditState(before, next);
    if (failed(e)) return e;
    text.assign(next.text, next.length);
    anchor = next.anchor;
    focus = next.focus;
    affinity = next.affinity;
    compositionStart = next.compositionStart;
    compositionEnd = next.compositionEnd;
    composing = next.compositionActive;
    return e;
  }
};

TEST(TextReducer, DeletionsTakeScalarsWordsAndLinesAsUnits) {
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t caret;
    TextEditKind kind;
    std::string after;
    std::uint64_t caretAfter;
  };
  // In the line-start case the caret 7 stands before the f of "ab\ncd ef" and the line begins at
  // 3, so bytes 3 to 6 go and the caret lands on 3. Where nothing can be deleted, as at a line
  // start or an end of the text, the call still succeeds.
  const Case cases[] = {
      {"backspace after CR LF", "a\r\n", 3, TextEditKind::deleteBackward, "a", 1},
      {"delete before CR LF", "a\r\nb", 1, TextEditKind::deleteForward, "ab", 1},
      {"backspace over a two-byte scalar", "x\xC3\xA9", 3, TextEditKind::deleteBackward, "x", 1},
      {"delete over a three-byte scalar", "\xE2\x82\xAC!", 0, TextEditKind::deleteForward, "!", 0},
      {"word backward from the end", "foo bar", 7, TextEditKind::deleteWordBackward, "foo ", 4},
      {"word backward over punctuation", "foo.bar", 7, TextEditKind::deleteWordBackward, "foo.", 4},
      {"word forward", "foo bar", 3, TextEditKind::deleteWordForward, "foo", 3},
      {"to start", "abc def", 5, TextEditKind::deleteToStart, "ef", 0},
      {"to line start", "ab\ncd ef", 7, TextEditKind::deleteToLineStart, "ab\nf", 3},
      {"to line start at a line start", "ab\ncd", 3, TextEditKind::deleteToLineStart, "ab\ncd", 3},
      {"backspace at 0", "abc", 0, TextEditKind::deleteBackward, "abc", 0},
      {"delete at the end", "abc", 3, TextEditKind::deleteForward, "abc", 3},
      {"clear", "abc", 2, TextEditKind::clearText, "", 0},
  };
  for (const Case& c : cases) {
    Field f = Field::at(c.text, c.caret);
    ASSERT_EQ(f.apply(plainIntent(c.kind)), PlatformError::Success) << c.what;
    EXPECT_EQ(f.text, c.after) << c.what;
    EXPECT_EQ(f.focus, c.caretAfter) << c.what;
    EXPECT_EQ(f.anchor, c.caretAfter) << c.what;
  }
}

TEST(TextReducer, NothingChangesAtTheEdges) {
  // Starts as true so that the first check passes only if apply really wrote the flag.
  bool changed = true;
  Field f = Field::at("abc", 0);
  f.apply(plainIntent(TextEditKind::deleteBackward), &changed);
  EXPECT_FALSE(changed);
  f.apply(plainIntent(TextEditKind::cancelComposition), &changed);
  EXPECT_FALSE(changed) << "cancel without a composition";
  f.apply(plainIntent(TextEditKind::commitComposition), &changed);
  EXPECT_FALSE(changed) << "commit without a composition";
  f.apply(insertTextIntent("x", 1), &changed);
  EXPECT_TRUE(changed);
}

TEST(TextReducer, ANonEmptySelectionIsWhatDeletionAndInsertionReplace) {
  Field f{"hello world", 6, 11};
  ASSERT_EQ(f.apply(plainIntent(TextEditKind::deleteWordBackward)), PlatformError::Success);
  EXPECT_EQ(f.text, "hello ");
  EXPECT_EQ(f.focus, 6u);
  Field g{"hello world", 11, 6};  // backward selection
  // Anchor 11 and focus 6 are put in order before the range is replaced: 5 bytes go in at 6, so
  // both ends collapse on 11.
  g.apply(insertTextIntent("there", 5));
  EXPECT_EQ(g.text, "hello there");
  EXPECT_EQ(g.focus, 11u);
  EXPECT_EQ(g.anchor, 11u);
}

TEST(TextReducer, PositionsNeverSplitAScalarOrACrLfPair) {
  // The bytes are a at 0, CR at 1, LF at 2, b at 3 and a two-byte scalar at 4 and 5, 6 in all.
  // Offsets 2 and 5 are therefore stepped back, and anything above 6 is cut to 6.
  const std::string t = "a\r\nb\xC3\xA9";
  EXPECT_EQ(normaliseTextPosition(t.data(), t.size(), 2), 1u) << "between CR and LF";
  EXPECT_EQ(normaliseTextPosition(t.data(), t.size(), 5), 4u) << "inside a two-byte scalar";
  EXPECT_EQ(normaliseTextPosition(t.data(), t.size(), 99), t.size()) << "past the end";

  Field f = Field::at(t, 0);
  f.apply(setSelectionIntent(2, 2, 1));
  EXPECT_EQ(f.focus, 1u);
  EXPECT_EQ(f.affinity, 0) << "the CR LF step clears the affinity";
  f.apply(setSelectionIntent(4, 4, 1));
  EXPECT_EQ(f.affinity, 1) << "an affinity that needs no move is kept";
  // The largest offset is cut to the text size, so a select all needs no length from the caller.
  f.apply(setSelectionIntent(0, std::numeric_limits<std::uint64_t>::max(), 0));
  EXPECT_EQ(f.anchor, 0u);
  EXPECT_EQ(f.focus, t.size()) << "select all";
}

TEST(TextReducer, CaretMovesCollapseOrExtendAndClearTheAffinity) {
  Field f{"foo.bar baz", 0, 0, 1};
  f.apply(moveCaretIntent(CaretDirection::wordRight, false));
  EXPECT_EQ(f.focus, 3u) << "word right from 0 in foo.bar";
  EXPECT_EQ(f.affinity, 0);
  // The first word step stopped before the dot at 3; this one passes the dot and the word after it
  // together and stops at 7.
  f.apply(moveCaretIntent(CaretDirection::wordRight, true));
  EXPECT_EQ(f.anchor, 3u);
  EXPECT_EQ(f.focus, 7u);
  f.apply(moveCaretIntent(CaretDirection::left, false));
  EXPECT_EQ(f.focus, 3u) << "left collapses to the selection start";
  EXPECT_EQ(f.anchor, 3u);
  f.apply(moveCaretIntent(CaretDirection::textEnd, true));
  f.apply(moveCaretIntent(CaretDirection::right, false));
  EXPECT_EQ(f.focus, 11u) << "right collapses to the selection end";
  f.apply(moveCaretIntent(CaretDirection::right, false));
  EXPECT_EQ(f.focus, 11u) << "stays at the end";
  f.apply(moveCaretIntent(CaretDirection::wordLeft, false));
  EXPECT_EQ(f.focus, 8u);
  f.apply(moveCaretIntent(CaretDirection::textStart, false));
  EXPECT_EQ(f.focus, 0u);
  Field crlf = Field::at("a\r\nb", 1);
  crlf.apply(moveCaretIntent(CaretDirection::right, false));
  EXPECT_EQ(crlf.focus, 3u) << "CR LF is one step";
  crlf.apply(moveCaretIntent(CaretDirection::left, false));
  EXPECT_EQ(crlf.focus, 1u);
}

TEST(TextReducer, CompositionReplacesItsRangeAndEndsOnOtherEdits) {
  Field f = Field::at("ab", 1);
  f.apply(setCompositionIntent("n", 1, 0, false));
  EXPECT_EQ(f.text, "anb");
  // The new text replaces the composed "n" at 1 to 2 and is not added to it: "anb" becomes "anib"
  // with the range 1 to 3.
  f.apply(setCompositionIntent("ni", 2, 0, false));
  EXPECT_EQ(f.text, "anib");
  EXPECT_EQ(f.composing, 1);
  EXPECT_EQ(f.compositionStart, 1u);
  EXPECT_EQ(f.compositionEnd, 3u);
  EXPECT_EQ(f.focus, 3u) << "no caret given: the end of the composition";
  // The caret is relative to the composition: 1 past its start at 1 gives offset 2.
  f.apply(setCompositionIntent("ni", 2, 1, true));
  EXPECT_EQ(f.focus, 2u) << "the given caret, inside the composition";

  // Copies of f let each way of ending start from the same running composition.
  Field typed = f;
  typed.apply(insertTextIntent("\xE4\xBD\xA0", 3));
  // The literal is split because the hex escape would otherwise take the following b as another
  // digit.
  EXPECT_EQ(typed.text, "a\xE4\xBD\xA0" "b") << "typing replaces the composition, not the selection";
  EXPECT_EQ(typed.composing, 0);
  EXPECT_EQ(typed.compositionEnd, 0u);

  Field committed = f;
  committed.apply(plainIntent(TextEditKind::commitComposition));
  EXPECT_EQ(committed.text, "anib");
  EXPECT_EQ(committed.composing, 0);

  Field cancelled = f;
  cancelled.apply(plainIntent(TextEditKind::cancelComposition));
  EXPECT_EQ(cancelled.text, "ab");
  EXPECT_EQ(cancelled.focus, 1u);
  EXPECT_EQ(cancelled.composing, 0);

  // The flag, not the length of the range, tells whether a composition is running: here the range
  // is 1 to 1.
  Field empty = Field::at("ab", 1);
  empty.apply(setCompositionIntent("", 0, 0, false));
  EXPECT_EQ(empty.composing, 1) << "an empty composition is still active";
  EXPECT_EQ(empty.compositionStart, 1u);
  EXPECT_EQ(empty.compositionEnd, 1u);

  Field inner = Field::at("", 0);
  inner.apply(setCompositionIntent("x\xC3\xA9", 3, 2, true));
  EXPECT_EQ(inner.focus, 1u) << "a caret inside a scalar of the composition steps back";
}

TEST(TextReducer, TheBudgetRefusesAnInsertionAndLeavesTheField) {
  std::string big(kTextBudget - 1, 'a');
  Field f = Field::at(big, big.size());
  ASSERT_EQ(f.apply(insertTextIntent("b", 1)), PlatformError::Success) << "exactly the budget fits";
  EXPECT_EQ(f.text.size(), kTextBudget);
  EXPECT_EQ(f.apply(insertTextIntent("c", 1)), PlatformError::TextEditBufferTooSmall);
  EXPECT_EQ(f.text.size(), kTextBudget);
  EXPECT_EQ(f.text.back(), 'b');

  TextReplacement r{};
  char small[4];
  // Replacing one byte of three by three needs 5 bytes, and small holds 4.
  EXPECT_EQ(replaceTextRange(r, "abc", 3, 1, 2, "xyz", 3, small, sizeof small), PlatformError::TextEditBufferTooSmall);
  EXPECT_EQ(r.text, nullptr);
  EXPECT_EQ(r.length, 0u);
  // Ends 2 and 1 are taken as 1 to 2; the result is 4 bytes long and fills the buffer exactly.
  ASSERT_EQ(replaceTextRange(r, "abc", 3, 2, 1, "xy", 2, small, sizeof small), PlatformError::Success);
  EXPECT_EQ(std::string(r.text, r.length), "axyc") << "the ends are ordered";
  EXPECT_EQ(r.insertedStart, 1u);
  EXPECT_EQ(r.insertedEnd, 3u);
}

TEST(TextReducer, ScratchRegionsAreMappedOncePerThread) {
  char* first = reducerScratch();
  ASSERT_NE(first, nullptr);
  first[kReducerScratchBytes - 1] = 1;  // the whole region is writable
  EXPECT_EQ(reducerScratch(), first);
  // Two accessors must not share memory, or one step would overwrite the other's text.
  EXPECT_NE(admissionScratch(), first);
}

}  // namespace
}  // namespace ui::widgets
