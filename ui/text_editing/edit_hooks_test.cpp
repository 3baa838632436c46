// A text input's policy program over a canvas view: a program answering the built-in rules edits
// like no program at all; single answers then take over the shortcut, boundary, key map,
// admission, reduction, timeline, indentation and clipboard decisions; broken answers end the
// process (in child processes) with their fixed texts. The request layouts are pinned here.
#include <gtest/gtest.h>

#include "ui/text_editing/code_indentation.h"
#include "ui/text_editing/edit_hooks.h"
#include "ui/text_editing/edit_hooks_fixture.h"
#include "ui/text_editing/edit_program_test_support.h"
#include "ui/text_editing/text_history.h"

namespace ui::widgets {
namespace {

using testing::builtinEditProgram;
using testing::editProgram;
using testing::resetEditProgram;

// A named function gives the braced list a definite vector type, so the same literal can feed both
// override and the Case table.
std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> b) { return b; }

using EditHooks = EditHooksFixture;

// One input of the replayed script. The modifiers reach the field for typeText and press; run
// passes no modifiers for composeText and commitText.
struct Step {
  enum Kind { typeText, press, composeText, commitText } kind;
  std::string what;
  Mods mods;
};

// The same steps are replayed with and without a program, so the list is built once and never
// changed. It covers undo and redo after typing, deleting, cutting, pasting and composing. "x\ny"
// carries a line break that the built-in admission strips from a single-line field and keeps in a
// multi-line one, and the three-byte UTF-8 commit makes byte carets differ from character counts.
// The commit of an empty string ends a composition without text.
const std::vector<Step>& script() {
  static const std::vector<Step> s = {
      {Step::typeText, "ab", {}},
      {Step::typeText, "c", {}},
      {Step::press, "arrowleft", {}},
      {Step::press, "backspace", {}},
      {Step::press, "z", {true, false, false, true}},
      {Step::press, "z", {true, true, false, true}},
      {Step::press, "home", {false, true, false, false}},
      {Step::typeText, "x\ny", {}},
      {Step::press, "z", {true, false, false, true}},
      {Step::press, "z", {true, false, false, true}},
      {Step::press, "z", {true, true, false, true}},
      {Step::press, "a", {true, false, false, true}},
      {Step::press, "delete", {}},
      {Step::press, "z", {true, false, false, true}},
      {Step::press, "end", {}},
      {Step::press, "backspace", {false, false, true, false}},
      {Step::press, "enter", {}},
      {Step::press, "escape", {}},
      {Step::press, "z", {true, false, false, true}},
      {Step::press, "a", {true, false, false, true}},
      {Step::press, "c", {true, false, false, true}},
      {Step::press, "end", {}},
      {Step::press, "v", {true, false, false, true}},
      {Step::press, "home", {false, true, false, false}},
      {Step::press, "x", {true, false, false, true}},
      {Step::press, "z", {true, false, false, true}},
      {Step::composeText, "n", {}},
      {Step::composeText, "ni", {}},
      {Step::commitText, "\xE4\xBD\xA0", {}},
      {Step::press, "z", {true, false, false, true}},
      {Step::composeText, "k", {}},
      {Step::commitText, "", {}},
      {Step::press, "z", {true, true, false, true}},
  };
  return s;
}

// The parameter is the widget kind, so one script serves the single-line field (37) and the
// multi-line one (39).
class EditHooksScript : public EditHooks, public ::testing::WithParamInterface<std::uint8_t> {
 protected:
  // texts and carets hold one entry per step, while kinds holds one per recorded edit. A step may
  // therefore add to the first two and not to the third.
  struct Trace {
    std::vector<std::string> texts;
    std::vector<std::uint64_t> carets;
    std::vector<int> kinds;
  };
  // Plays the script on a newly made field and returns what could be observed. The earlier nodes
  // and texts are cleared first, so the second run of a test doesn't inherit the field of the
  // first.
  Trace run(bool hooked) {
    nodes_.clear();
    texts_.clear();
    const std::size_t f = field(GetParam(), 7, "", {10, 10, 200, 60});
    focus(f);
    // The program is attached after focusing, so focusing itself goes the same way in both runs
    // and any difference comes from the steps.
    if (hooked) at(f).policyHook = editHookSlot(builtinEditProgram);
    forget();
    Trace t;
    for (const Step& s : script()) {
      // Each step has to succeed, including an undo that may find nothing to do. The check is an
      // EXPECT, so the trace keeps one text and one caret per step even after a failure.
      const PlatformError e = s.kind == Step::typeText      ? type(s.what, s.mods)
                              : s.kind == Step::composeText ? compose(s.what)
                              : s.kind == Step::commitText  ? commit(s.what)
                                                            : key(s.what, s.mods);
      EXPECT_EQ(e, PlatformError::Success) << s.what;
      t.texts.push_back(textOf(f));
      t.carets.push_back(at(f).selection.focus);
    }
    // The intents are collected once the script is over, in the order they were recorded. They
    // catch a program that reaches the same text by different edits.
    for (const KeyboardRecord& r : edits()) t.kinds.push_back(static_cast<int>(r.event.intent.kind));
    return t;
  }
};

// Runs the script twice and compares the traces. The plain run comes first because the counters
// would otherwise already hold the hooked run's questions.
TEST_P(EditHooksScript, ABuiltInRuleProgramEditsLikeNoProgram) {
  const Trace plain = run(false);
  // A count other than zero would mean that the supposedly plain run had asked the program too,
  // and the comparison below would prove nothing.
  ASSERT_EQ(editProgram().asked[shortcut_request::kOperation], 0);
  const Trace hooked = run(true);
  EXPECT_EQ(hooked.texts, plain.texts);
  EXPECT_EQ(hooked.carets, plain.carets);
  EXPECT_EQ(hooked.kinds, plain.kinds);
  // The script reached the program's shortcut, timeline, history, reduction and delta questions.
  for (std::uint8_t op : {shortcut_request::kOperation, timeline_request::kOperation, history_request::kOperation,
                          reduction_request::kOperation, delta_request::kOperation,
                          composition_history_request::kOperation, clipboard_request::kOperation})
    EXPECT_GT(editProgram().asked[op], 0) << int(op);
  // Text policy requests start with their mode, 0 or 1, and the program files them under that
  // first byte. Either slot counts, hence the sum.
  EXPECT_GT(editProgram().asked[0] + editProgram().asked[1], 0) << "the text policy";
  // Kind 39 is exempt: this test doesn't require the admission question of a multi-line field.
  if (GetParam() != 39) {
    EXPECT_GT(editProgram().asked[admission_request::kOperation], 0);
  }
  EXPECT_GT(editProgram().asked[boundary_request::kOperation], 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EditHooksScript, ::testing::Values(std::uint8_t{37}, std::uint8_t{39}));

// Undoes "ab" by the built-in answer, then has the program answer 2 to a plain "q". The built-in
// rule gives 2 only for letter class 4 with the primary modifier and Shift, so the redo can come
// only from the override.
TEST_F(EditHooks, EditorShortcutAnswerTwoRedoes) {
  const std::size_t f = hookedField(37, 7, "");
  ASSERT_EQ(type("ab"), PlatformError::Success);
  ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
  ASSERT_EQ(textOf(f), "");
  override(shortcut_request::kOperation, bytes({2}));
  ASSERT_EQ(key("q"), PlatformError::Success);
  EXPECT_EQ(textOf(f), "ab") << "any key the program names Redo redoes";
  // The program stores a request before it looks for an override, so the request can be read
  // although its answer was replaced.
  const std::vector<std::uint8_t>& q = editProgram().lastRequest[shortcut_request::kOperation];
  ASSERT_EQ(q.size(), shortcut_request::kSize);
  // With this byte at 1 the answer means undo (1) or redo (2). In the other form of the question
  // the built-in program answers with letter classes 1 to 3.
  EXPECT_EQ(q[shortcut_request::kHistoryOnlyAt], 1);
}

// The field starts as "abc" and the program answers 3 to an ordinary letter key, which empties it.
// The second half starts from that empty text, so the final "\n" is the whole content.
TEST_F(EditHooks, BoundaryAnswerThreeClearsAndTextPolicyTwoInsertsALineBreak) {
  const std::size_t f = hookedField(37, 7, "abc");
  override(boundary_request::kOperation, bytes({3, 0}));
  ASSERT_EQ(key("b"), PlatformError::Success);
  EXPECT_EQ(textOf(f), "");
  const std::vector<std::uint8_t>& b = editProgram().lastRequest[boundary_request::kOperation];
  EXPECT_EQ(b[boundary_request::kFieldClassAt], 2) << "kind 37";

  // An empty vector removes an override, because the program takes a stored answer only when it
  // has bytes. Left in place, answer 3 would still apply to the next input.
  override(boundary_request::kOperation, {});
  override(0, {});
  // Slot 1 is the text policy in mode 1, the key map. Its two answer bytes are an action and a
  // flag, here action 2 with the flag off.
  override(1, bytes({2, 0}));
  // The single-line field's program admits the line break as it stands.
  override(admission_request::kOperation, words({3, 0, 1}));
  // The admission answer {3, 0, 1} means accepted and unchanged (1 + 2), no caret, one byte. The
  // built-in admission strips line breaks from a single-line field, and outside mode 1 a text that
  // was nothing but a break is dropped altogether.
  ASSERT_EQ(input(6, "k", ""), PlatformError::Success);
  EXPECT_EQ(textOf(f), "\n");
}

// The caret starts at 5, the end of "ab\ncd", so a move to the text end would leave nothing to
// see. Answer 4 sends it to 0, which an ordinary step down from the last line would not do.
TEST_F(EditHooks, TheBoundaryAnswerComesBeforeTheMultiLineCaretRules) {
  const std::size_t f = hookedField(39, 7, "ab\ncd", {10, 10, 200, 60});
  ASSERT_EQ(at(f).selection.focus, 5u);
  override(boundary_request::kOperation, bytes({4, 0}));
  ASSERT_EQ(key("arrowdown"), PlatformError::Success);
  EXPECT_EQ(at(f).selection.focus, 0u) << "the program's move to the text start";
  const std::vector<std::uint8_t>& q = editProgram().lastRequest[boundary_request::kOperation];
  // Class 0 is the multi-line field. The built-in boundary rule leaves the vertical keys 2 and 3
  // alone for this class, and here the override acts on them.
  EXPECT_EQ(q[boundary_request::kFieldClassAt], 0);
  EXPECT_EQ(q[boundary_request::kKeyAt], 3);
  // The field holds five bytes and this byte is still 0, so it doesn't say whether the field has
  // content.
  EXPECT_EQ(q[boundary_request::kHasTextAt], 0);
}

// Flags 0 drop the typed text. That is a normal outcome: the call succeeds, the text stays "ab"
// and no history entry appears.
TEST_F(EditHooks, AdmissionFlagsZeroDropTypedText) {
  const std::size_t f = hookedField(37, 7, "ab");
  override(admission_request::kOperation, words({0, 0, 0}));
  ASSERT_EQ(type("x"), PlatformError::Success);
  EXPECT_EQ(textOf(f), "ab");
  EXPECT_EQ(text().history.count, 0u) << "nothing recorded";
  // A rewrite: the program's own text, with its caret given for a composition.
  std::vector<std::uint8_t> rewrite = words({1, 0, 2});
  // Flags 1 without the "unchanged" flag 2 mean that the replacement bytes follow the 12-byte
  // header. Their number has to agree with the length word, here 2.
  rewrite.push_back('Q');
  rewrite.push_back('R');
  override(admission_request::kOperation, rewrite);
  ASSERT_EQ(type("xyz"), PlatformError::Success);
  EXPECT_EQ(textOf(f), "abQR");
  const std::vector<std::uint8_t>& q = editProgram().lastRequest[admission_request::kOperation];
  // The request carries the three typed bytes "xyz" after its header, not the two bytes of the
  // answer.
  EXPECT_EQ(q.size(), admission_request::kHeader + 3);
  EXPECT_EQ(q[admission_request::kSingleLineAt], 1);
}

// The answer is flags 1, anchor 1, focus 1 and three zero words for no composition, then the text
// "xyz". A backspace on "ab" could not give that text or that caret, so both were taken from the
// answer.
TEST_F(EditHooks, ACompiledReductionsTextAndCaretAreCommitted) {
  const std::size_t f = hookedField(37, 7, "ab");
  std::vector<std::uint8_t> answer = words({1, 1, 1, 0, 0, 0});
  for (char c : std::string("xyz")) answer.push_back(static_cast<std::uint8_t>(c));
  override(reduction_request::kOperation, answer);
  ASSERT_EQ(key("backspace"), PlatformError::Success);
  EXPECT_EQ(textOf(f), "xyz");
  EXPECT_EQ(at(f).selection.anchor, 1u);
  EXPECT_EQ(at(f).selection.focus, 1u);
  const std::vector<std::uint8_t>& q = editProgram().lastRequest[reduction_request::kOperation];
  EXPECT_EQ(q[reduction_request::kKindAt], static_cast<std::uint8_t>(TextEditKind::deleteBackward));
  // The request describes the field before the edit: two bytes of text with the caret behind them.
  EXPECT_EQ(get32(q.data() + reduction_request::kLengthAt), 2u);
  EXPECT_EQ(get32(q.data() + reduction_request::kFocusAt), 2u);
  EXPECT_EQ(get32(q.data() + reduction_request::kBudgetAt), 524288u);
  // The text kept (flags 3) and a new caret only.
  override(reduction_request::kOperation, words({3, 0, 3, 0, 0, 0}));
  // Flags 3 are accepted (1) plus text kept (2), so the 24-byte header comes without text. Anchor
  // 0 and focus 3 select the whole "xyz", where the arrow key alone would have moved the caret.
  ASSERT_EQ(key("arrowleft"), PlatformError::Success);
  EXPECT_EQ(textOf(f), "xyz");
  EXPECT_EQ(at(f).selection.anchor, 0u);
  EXPECT_EQ(at(f).selection.focus, 3u);
  // Four bytes of 0: the new text would not fit.
  override(reduction_request::kOperation, words({0}));
  // This answer is reported as an error to the caller and does not end the process, unlike the
  // malformed answers tested further down. The text stays as it was.
  EXPECT_EQ(type("q"), PlatformError::TextEditBufferTooSmall);
  EXPECT_EQ(textOf(f), "xyz");
}

// Selecting all before each letter makes it replace the text, so the three letters leave three
// separate entries: "" to "a", "a" to "b" and "b" to "c".
TEST_F(EditHooks, TimelineBoundariesChooseTheUndoEntry) {
  const std::size_t f = hookedField(37, 7, "");
  ASSERT_EQ(type("a"), PlatformError::Success);
  ASSERT_EQ(key("a", ctrl()), PlatformError::Success);
  ASSERT_EQ(type("b"), PlatformError::Success);
  ASSERT_EQ(key("a", ctrl()), PlatformError::Success);
  ASSERT_EQ(type("c"), PlatformError::Success);
  ASSERT_EQ(text().history.count, 3u);
  // The timeline names the middle entry ("a" replaced by "b"): the step asks about it.
  override(timeline_request::kOperation, words({1, 2, 0}));
  // The answer {1, 2, 0} reads as consistent, Undo boundary 2, no Redo boundary. Boundaries count
  // from 1 and 0 means none, so 2 is the entry at index 1.
  ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
  const std::vector<std::uint8_t>& q = editProgram().lastRequest[history_request::kOperation];
  ASSERT_EQ(q.size(), history_request::kHeader + 2);
  EXPECT_EQ(std::string(q.begin() + history_request::kHeader, q.end()), "ab") << "removed, then inserted bytes";
  // The field holds "c" while that entry leads from "a" to "b". The built-in history rule answers
  // 1, drop, when the text isn't at the side the step starts from. So the text stays and the
  // history goes.
  EXPECT_EQ(q[history_request::kMatchAt], 0) << "the field matches neither side of that entry";
  EXPECT_EQ(textOf(f), "c");
  EXPECT_EQ(text().history.count, 0u) << "the program's drop answer dropped the history";
}

// The answer is one byte: a number of spaces, or 0 for a tab character. Four spaces turn "x" into
// five bytes, and the second Tab then adds "\t" behind them.
TEST_F(EditHooks, CodeIndentationFromTheProgram) {
  const std::size_t f = field(39, 7, "x", {10, 10, 200, 60});
  at(f).monospace = 1;     // code mode
  at(f).presentation = 1;  // a plain Tab stays with the field
  focus(f);
  // The field is made without a program and gets it here, after the code mode settings and the
  // focus.
  at(f).policyHook = editHookSlot(builtinEditProgram);
  override(indentation_request::kOperation, bytes({4}));
  ASSERT_EQ(key("tab"), PlatformError::Success);
  EXPECT_EQ(textOf(f), "x    ");
  const std::vector<std::uint8_t>& q = editProgram().lastRequest[indentation_request::kOperation];
  ASSERT_EQ(q.size(), indentation_request::kTextAt + 1);
  // The operation fills a 32-bit word in this request. The program still picks its rule from the
  // first byte alone.
  EXPECT_EQ(get32(q.data() + indentation_request::kOperationAt), 11u);
  EXPECT_EQ(get32(q.data() + indentation_request::kCaretAt), 1u);
  override(indentation_request::kOperation, bytes({0}));
  ASSERT_EQ(key("tab"), PlatformError::Success);
  EXPECT_EQ(textOf(f), "x    \t");
}

// Compares the two overloads: one asks the program and returns its unit through a reference beside
// an error code, the other infers the unit directly. The texts mix widths, tabs and uneven depths.
// For the empty text caret 1 lies past the end, so the overloads have to agree there too.
TEST_F(EditHooks, ABuiltInRuleProgramIndentsLikeTheBuiltInRule) {
  const std::string texts[] = {"",           "x\n    a\n        b\n", "x\n  a\n    b\n      c\n",
                               "x\n   a\n      b\n", "\ta\n  b\n\tc\n  d",  "x\n            a\n"};
  for (const std::string& t : texts)
    for (std::uint64_t caret : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{t.size()}}) {
      // A new view for each pass keeps a call that wrote nothing from passing on the unit of the
      // pass before.
      std::string_view unit;
      ASSERT_EQ(inferCodeIndentation(unit, editHookSlot(builtinEditProgram), t.data(), t.size(), caret),
                PlatformError::Success);
      EXPECT_EQ(unit, inferCodeIndentation(t.data(), t.size(), caret)) << t << " at " << caret;
    }
}

// One typed letter leaves one finished entry, so the built-in rule offers Undo and no Redo.
TEST_F(EditHooks, UndoAndRedoAvailabilityFromTheTimeline) {
  const std::size_t f = hookedField(37, 7, "");
  ASSERT_EQ(type("a"), PlatformError::Success);
  HistoryAvailability a = textHistoryAvailability(text().history, fieldRef(at(f)));
  EXPECT_EQ(a.canUndo, 1);
  EXPECT_EQ(a.canRedo, 0);
  override(timeline_request::kOperation, words({1, 0, 0}));
  // Flags 1 say consistent, without the can-undo flag 2 or the can-redo flag 4. The entry is still
  // there, yet Undo is no longer offered.
  a = textHistoryAvailability(text().history, fieldRef(at(f)));
  EXPECT_EQ(a.canUndo, 0) << "the program's flags, not the entries";
  const std::vector<std::uint8_t>& q = editProgram().lastRequest[timeline_request::kOperation];
  // Each history entry adds one byte of bits after the 8-byte header, so a single entry makes the
  // request one byte longer.
  ASSERT_EQ(q.size(), timeline_request::kHeader + 1);
  EXPECT_EQ(get32(q.data() + timeline_request::kCountAt), 1u);
  EXPECT_EQ(q[timeline_request::kHeader],
            timeline_request::kSameWidget | timeline_request::kSameKind | timeline_request::kDone |
                timeline_request::kMatchesAfter);
}

// Calls the continuation directly, with overrides that never look at the field. The field
// therefore keeps its "a" throughout, and what changes is the history and the intent handed back.
TEST_F(EditHooks, TheHistoryProgramsContinuationAnswersMarkDropOrStep) {
  const std::size_t f = hookedField(37, 7, "");
  ASSERT_EQ(type("a"), PlatformError::Success);
  ASSERT_EQ(text().history.count, 1u);
  // The step is followed by the entry's sequence number, the value each of the three calls passes.
  const std::uint64_t sequence = text().history.entries[0].sequence;
  HistoryStepIntent next{};
  // Action 6 asks for a selection: affinity 1, anchor 0, focus 1. The step isn't finished, so an
  // intent comes back for the caller to apply.
  override(history_request::kOperation, testing::detail::historyAnswer(6, 1, 0, 1));
  ASSERT_EQ(continueHistoryStep(next, text().history, fieldRef(at(f)), HistoryStep::undo, sequence),
            PlatformError::Success);
  ASSERT_EQ(next.present, 1);
  EXPECT_EQ(next.intent.kind, TextEditKind::setSelection);
  EXPECT_EQ(next.intent.payload.selection.focus, 1u);
  EXPECT_EQ(next.intent.payload.selection.affinity, 1);
  EXPECT_EQ(editProgram().lastRequest[history_request::kOperation][history_request::kModeAt], 1) << "continuation";
  // Action 2 accepts the step. No further intent is returned and the entry is marked as undone.
  override(history_request::kOperation, testing::detail::historyAnswer(2));
  ASSERT_EQ(continueHistoryStep(next, text().history, fieldRef(at(f)), HistoryStep::undo, sequence),
            PlatformError::Success);
  EXPECT_EQ(next.present, 0);
  EXPECT_EQ(text().history.entries[0].done, 0) << "accepted: the Undo is performed";
  // Action 1 drops the history, this time from a Redo, so the entry marked undone above goes as
  // well.
  override(history_request::kOperation, testing::detail::historyAnswer(1));
  ASSERT_EQ(continueHistoryStep(next, text().history, fieldRef(at(f)), HistoryStep::redo, sequence),
            PlatformError::Success);
  EXPECT_EQ(text().history.count, 0u) << "dropped";
}

// The whole of "hello" is selected, while the program answers flags 3 (range present, has text)
// with 1 to 3. The returned range follows the answer, not the selection.
TEST_F(EditHooks, TheClipboardRangeComesFromTheProgram) {
  const std::size_t f = hookedField(37, 7, "hello");
  at(f).selection = TextSelection{1, 0, 5, 0, 0};
  override(clipboard_request::kOperation, words({3, 1, 3}));
  const ClipboardTextRange r = clipboardTextRange(at(f));
  EXPECT_EQ(r.present, 1);
  EXPECT_EQ(r.hasText, 1);
  EXPECT_EQ(r.start, 1u);
  EXPECT_EQ(r.end, 3u);
  const std::vector<std::uint8_t>& q = editProgram().lastRequest[clipboard_request::kOperation];
  EXPECT_EQ(q[clipboard_request::kSelectionGivenAt], 1);
  EXPECT_EQ(get32(q.data() + clipboard_request::kLengthAt), 5u);
}

// ---- broken answers end the process ---------------------------------------------------------

TEST_F(EditHooks, BrokenAnswersEndTheProcess) {
  using enum Before;
  // trigger names the user action that makes the field ask the question under test. text is a
  // pattern whose leading ^ and closing newline tie it to a complete message line.
  struct Case {
    const char* name;
    std::uint8_t op;
    std::vector<std::uint8_t> answer;
    const char* text;
    Before trigger;
  };
  // Anchor and focus 9 with a text of one byte: the caret would lie behind the end of the new
  // text.
  std::vector<std::uint8_t> pastLength = words({1, 9, 9, 0, 0, 0});
  pastLength.push_back('x');
  // Flags 0 suppress the input, so a length of 1 and a byte of text contradict them.
  std::vector<std::uint8_t> suppressedWithText = words({0, 0, 1});
  suppressedWithText.push_back('x');
  // Byte 3 belongs to no answer field: the action is byte 0, the flag byte 1 and the arguments
  // start at 8.
  std::vector<std::uint8_t> reserved(history_request::kAnswerSize, 0);
  reserved[3] = 1;
  // Action 4 is the backward delete, which takes no arguments, so a nonzero first argument is
  // refused.
  std::vector<std::uint8_t> arguments(history_request::kAnswerSize, 0);
  arguments[0] = 4;
  arguments[8] = 1;
  // Some rows contradict themselves rather than leave a range. Timeline {3, 0, 0} claims can-undo
  // with no Undo boundary, and {1, 0, 1} names the first entry for Redo while it is still done.
  // Admission {3, 1, 1} gives a caret without flag 4, the flag that announces one.
  const Case cases[] = {
      {"editor shortcut 4", shortcut_request::kOperation, bytes({4}), "^invalid compiled editor shortcut result\n", typing},
      {"boundary action 6", boundary_request::kOperation, bytes({6, 0}), "^invalid compiled editor boundary result\n",
       typing},
      {"text policy 15", 1, bytes({15, 0}), "^invalid compiled text edit intent\n", typing},
      {"text policy 17", 1, bytes({17, 0}), "^invalid compiled text policy result\n", typing},
      {"reducer selection", reduction_request::kOperation, pastLength, "^invalid compiled text reducer selection\n",
       typing},
      {"reducer flags", reduction_request::kOperation, words({2, 0, 0, 0, 0, 0}),
       "^invalid compiled text reducer result flags\n", typing},
      {"reducer composition flag", reduction_request::kOperation, words({3, 0, 0, 2, 0, 0}),
       "^invalid compiled text reducer composition flag\n", typing},
      {"suppressed with text", admission_request::kOperation, suppressedWithText,
       "^invalid suppressed text input result\n", typing},
      {"admission short", admission_request::kOperation, bytes({1}), "^invalid compiled text input result length\n",
       typing},
      {"admission caret without bit 2", admission_request::kOperation, words({3, 1, 1}),
       "^invalid compiled text input flags\n", typing},
      {"timeline can-undo without one", timeline_request::kOperation, words({3, 0, 0}),
       "^invalid compiled text history timeline indices\n", typing},
      {"timeline Redo boundary still done", timeline_request::kOperation, words({1, 0, 1}),
       "^invalid compiled text history Redo boundary\n", undoing},
      {"delta past the old text", delta_request::kOperation, words({1, 0, 3, 1}),
       "^invalid compiled text history delta ranges\n", typing},
      {"delta kind 0 with ranges", delta_request::kOperation, words({0, 1, 0, 0}),
       "^invalid empty compiled text history delta\n", typing},
      {"history reserved byte", history_request::kOperation, reserved, "^invalid compiled text history result\n",
       undoing},
      {"history arguments", history_request::kOperation, arguments, "^invalid compiled text history arguments\n",
       undoing},
      {"composition action 4", composition_history_request::kOperation, words({4, 0, 0}),
       "^invalid compiled text composition history action\n", composing},
      {"composition range", composition_history_request::kOperation, words({1, 9, 9}),
       "^invalid compiled text composition history range\n", composing},
  };
  for (const Case& c : cases) {
    // The failure message of the shared helper would not say which row it was checking, so the
    // row's name is attached.
    SCOPED_TRACE(c.name);
    expectBrokenAnswerEnds(c.trigger, c.op, c.answer, c.text);
  }
}

// These two questions are reached by calling their functions directly, so no typing or undoing is
// needed to trigger them.
TEST_F(EditHooks, BrokenIndentationAndClipboardAnswersEndTheProcess) {
  // Width 1 is refused as a value. The two-byte answer further down fails earlier in kind: an
  // indentation answer is one byte, whatever the bytes say.
  override(indentation_request::kOperation, bytes({1}));
  std::string_view unit;
  EXPECT_DEATH((void)inferCodeIndentation(unit, editHookSlot(builtinEditProgram), "ab", 2, 0),
               "^invalid compiled code indentation width\n");
  override(indentation_request::kOperation, bytes({2, 2}));
  EXPECT_DEATH((void)inferCodeIndentation(unit, editHookSlot(builtinEditProgram), "ab", 2, 0),
               "^invalid compiled code indentation result\n");
  // A node filled in by hand is enough, since the clipboard range is computed from its text,
  // selection and program.
  WidgetNode n{};
  n.kind = 37;
  n.label = "hello";
  n.labelLength = 5;
  n.selection = TextSelection{1, 0, 5, 0, 0};
  n.policyHook = editHookSlot(builtinEditProgram);
  // The start 4 lies behind the end 2, although both are within the five bytes of "hello".
  override(clipboard_request::kOperation, words({1, 4, 2}));
  EXPECT_DEATH((void)clipboardTextRange(n), "^invalid compiled clipboard range\n");
  // Two words are 8 bytes where the clipboard answer has three words, 12 bytes, so the length is
  // refused.
  override(clipboard_request::kOperation, words({1, 4}));
  EXPECT_DEATH((void)clipboardTextRange(n), "^invalid compiled clipboard result\n");
}

// ---- the pinned layouts ---------------------------------------------------------------------

TEST(EditHookLayouts, EveryOffsetIsPinned) {
  static_assert(shortcut_request::kSize == 5 && shortcut_request::kHistoryOnlyAt == 1 &&
                shortcut_request::kPhaseAt == 2 && shortcut_request::kModifiersAt == 3 &&
                shortcut_request::kLetterAt == 4);
  // Eight single bytes with no text behind them, so the size is fixed.
  static_assert(boundary_request::kSize == 8 && boundary_request::kFieldClassAt == 1 && boundary_request::kPhaseAt == 2 &&
                boundary_request::kModifiersAt == 3 && boundary_request::kKeyAt == 4 && boundary_request::kHasTextAt == 5 &&
                boundary_request::kComposingAt == 6 && boundary_request::kExpandAt == 7);
  // Mode sits at offset 0, where the other requests carry their operation, which is why the text
  // policy takes up two operation values.
  static_assert(text_policy_request::kModeAt == 0 && text_policy_request::kMultiLineAt == 1 &&
                text_policy_request::kPhaseAt == 2 && text_policy_request::kModifiersAt == 3 &&
                text_policy_request::kZeroAt == 4 && text_policy_request::kSubmitAt == 5 &&
                text_policy_request::kKeyClassAt == 6 && text_policy_request::kHasTextAt == 7);
  static_assert(indentation_request::kCaretAt == 4 && indentation_request::kTextAt == 8);
  // Request and answer differ in shape. The request has a 16-byte header and the answer one of 12,
  // each followed by text.
  static_assert(admission_request::kModeAt == 1 && admission_request::kSingleLineAt == 2 &&
                admission_request::kCaretPresentAt == 3 && admission_request::kCaretAt == 4 &&
                admission_request::kBudgetAt == 8 && admission_request::kZeroAt == 12 && admission_request::kHeader == 16 &&
                admission_request::kAnswerCaretAt == 4 && admission_request::kLengthAt == 8 &&
                admission_request::kAnswerHeader == 12);
  // The current text follows the 40-byte header and the inserted or composed text comes directly
  // after it, so the second part can be found only through the length at 8.
  static_assert(reduction_request::kKindAt == 1 && reduction_request::kDirectionAt == 2 &&
                reduction_request::kExtendAt == 3 && reduction_request::kComposingAt == 4 &&
                reduction_request::kCaretGivenAt == 5 && reduction_request::kLengthAt == 8 &&
                reduction_request::kAnchorAt == 12 && reduction_request::kFocusAt == 16 &&
                reduction_request::kCompositionStartAt == 20 && reduction_request::kCompositionEndAt == 24 &&
                reduction_request::kWord0At == 28 && reduction_request::kWord1At == 32 &&
                reduction_request::kBudgetAt == 36 && reduction_request::kHeader == 40);
  // Six 32-bit words with the flags first; new text, if there is any, starts at 24.
  static_assert(reduction_request::kAnchorOut == 4 && reduction_request::kFocusOut == 8 &&
                reduction_request::kComposingOut == 12 && reduction_request::kStartOut == 16 &&
                reduction_request::kEndOut == 20 && reduction_request::kAnswerHeader == 24);
  static_assert(timeline_request::kCountAt == 4 && timeline_request::kHeader == 8);
  // The six selection positions are 64-bit and fill 8 to 55, each on a multiple of 8. The three
  // 32-bit words after them end at 68, where the removed bytes begin, followed by the inserted
  // ones.
  static_assert(history_request::kModeAt == 1 && history_request::kRedoAt == 2 && history_request::kMatchAt == 3 &&
                history_request::kAffinitiesAt == 4 && history_request::kFieldAnchorAt == 8 &&
                history_request::kFieldFocusAt == 16 && history_request::kAnchorBeforeAt == 24 &&
                history_request::kFocusBeforeAt == 32 && history_request::kAnchorAfterAt == 40 &&
                history_request::kFocusAfterAt == 48 && history_request::kChangeAt == 56 &&
                history_request::kRemovedAt == 60 && history_request::kInsertedAt == 64 &&
                history_request::kHeader == 68 && history_request::kFlagOut == 1 && history_request::kArg0Out == 8 &&
                history_request::kArg1Out == 16 && history_request::kAnswerSize == 24);
  static_assert(delta_request::kBeginsAt == 1 && delta_request::kComposingAt == 2 && delta_request::kOldLengthAt == 4 &&
                delta_request::kNewLengthAt == 8 && delta_request::kSelectionStartAt == 12 &&
                delta_request::kSelectionEndAt == 16 && delta_request::kCompositionEndAt == 20 &&
                delta_request::kHeader == 24);
  // This request carries lengths and no text, so it has a fixed size.
  static_assert(composition_history_request::kComposingAt == 1 && composition_history_request::kReturnedAt == 2 &&
                composition_history_request::kChangeAt == 4 && composition_history_request::kRemovedAt == 8 &&
                composition_history_request::kLengthBeforeAt == 12 && composition_history_request::kNewLengthAt == 16 &&
                composition_history_request::kCapacityAt == 20 && composition_history_request::kSize == 24);
  // Anchor and focus are 64-bit here, while the range in the answer is given in 32-bit words.
  static_assert(clipboard_request::kSelectionGivenAt == 1 && clipboard_request::kLengthAt == 4 &&
                clipboard_request::kAnchorAt == 8 && clipboard_request::kFocusAt == 16 && clipboard_request::kHeader == 24);
  SUCCEED();
}

}  // namespace
}  // namespace ui::widgets
