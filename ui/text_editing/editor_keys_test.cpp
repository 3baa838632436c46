/*
 * Checks the built-in key decisions by making events and fields by hand and comparing the returned
 * intents. The helpers start from zeroed structs, so policyHook is null, no preset is set and the
 * field flags are off until a test turns them on. Two tests are tables whose rows name the case in
 * their failure message; the other two change single field flags or inspect the inserted text.
 * Most go through decideEditorKey, while the history shortcut is called directly, because
 * decideEditorKey reports it as no edit.
 */
#include "ui/text_editing/editor_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace ui::widgets {
namespace {

// Bits local to these tests, so that a row can combine modifiers in one argument. key() spreads
// them into the event's four separate bytes.
enum Mods : unsigned { kNone = 0, kShift = 1, kControl = 2, kOption = 4, kPrimary = 8 };

// `name` is kept as a view, so it must outlive the event; the callers here pass string literals.
EditorKeyEvent key(std::string_view name, unsigned mods = kNone, KeyboardPhase phase = KeyboardPhase::keyDown) {
  EditorKeyEvent e{};
  e.key = name;
  e.phase = phase;
  e.shift = (mods & kShift) ? 1 : 0;
  e.control = (mods & kControl) ? 1 : 0;
  e.option = (mods & kOption) ? 1 : 0;
  e.primary = (mods & kPrimary) ? 1 : 0;
  return e;
}

// The empty key matches no key name, since keyIs compares lengths first. The result therefore
// depends on phase, text and modifiers alone.
EditorKeyEvent textEvent(std::string_view text, unsigned mods = kNone) {
  EditorKeyEvent e = key("", mods, KeyboardPhase::text);
  e.text = text;
  return e;
}

// The field points into `text` and does not own it. Where the content is read, as for Tab
// indentation, the test keeps the string in a named variable. The caret starts at the end, so
// "abc" gives length 3 and caret 3.
EditorField field(std::uint8_t kind, const std::string& text = "") {
  EditorField f{};
  f.kind = kind;
  f.text = text.data();
  f.length = text.size();
  f.caret = text.size();
  return f;
}

// Ctrl as the host reports it: control and primary together.
constexpr unsigned kCtrl = kControl | kPrimary;

// Rows run against the text "abc" with no field flags set, so a row's outcome comes from the event
// and the kind alone.
TEST(EditorKeys, TheKeyMapTurnsKeysIntoIntents) {
  struct Case {
    const char* what;
    EditorKeyEvent event;
    std::uint8_t kind;
    bool present;
    // Filler in rows with `present` false: the loop moves on before comparing it.
    TextEditKind intent;
    // The number of the CaretDirection value, as the rows show: 0 left, 1 right, 2 word left, 3
    // word right, 4 text start, 5 text end.
    std::uint8_t direction;  // for moveCaret
    std::uint8_t extend;
  };
  // Neighbouring rows probe the edges of the modifier rules. kCtrl is 2 | 8 = 10, control and
  // primary, so Ctrl+Backspace deletes a word; Super+Backspace is 8, primary alone, and gives
  // nothing; Super+Alt+Backspace is 12 and is refused although option alone would delete a word.
  const Case cases[] = {
      {"backspace", key("backspace"), 37, true, TextEditKind::deleteBackward, 0, 0},
      {"Backspace in capitals", key("Backspace"), 37, true, TextEditKind::deleteBackward, 0, 0},
      {"delete", key("delete"), 37, true, TextEditKind::deleteForward, 0, 0},
      {"Ctrl+Backspace", key("backspace", kCtrl), 37, true, TextEditKind::deleteWordBackward, 0, 0},
      {"Alt+Backspace", key("backspace", kOption), 37, true, TextEditKind::deleteWordBackward, 0, 0},
      {"Super+Backspace", key("backspace", kPrimary), 37, false, TextEditKind::insertText, 0, 0},
      {"Super+Alt+Backspace", key("backspace", kPrimary | kOption), 37, false, TextEditKind::insertText, 0, 0},
      {"Ctrl+Shift+Backspace", key("backspace", kCtrl | kShift), 37, false, TextEditKind::insertText, 0, 0},
      {"Ctrl+Delete", key("delete", kCtrl), 37, true, TextEditKind::deleteWordForward, 0, 0},
      {"left", key("arrowleft"), 37, true, TextEditKind::moveCaret, 0, 0},
      {"Shift+right", key("arrowright", kShift), 37, true, TextEditKind::moveCaret, 1, 1},
      {"Ctrl+left reaches the start", key("arrowleft", kCtrl), 37, true, TextEditKind::moveCaret, 4, 0},
      {"Ctrl+Shift+right reaches the end", key("arrowright", kCtrl | kShift), 37, true, TextEditKind::moveCaret, 5, 1},
      {"Alt+left moves a word", key("arrowleft", kOption), 37, true, TextEditKind::moveCaret, 2, 0},
      {"Alt+right moves a word", key("arrowright", kOption), 37, true, TextEditKind::moveCaret, 3, 0},
      {"home", key("home"), 39, true, TextEditKind::moveCaret, 4, 0},
      {"Shift+end", key("end", kShift), 39, true, TextEditKind::moveCaret, 5, 1},
      {"Ctrl+A", key("a", kCtrl), 37, true, TextEditKind::setSelection, 0, 0},
      {"Ctrl+Shift+A", key("a", kCtrl | kShift), 37, false, TextEditKind::insertText, 0, 0},
      {"Ctrl+Alt+A", key("a", kCtrl | kOption), 37, false, TextEditKind::insertText, 0, 0},
      {"Ctrl+Q", key("q", kCtrl), 37, false, TextEditKind::insertText, 0, 0},
      {"pageup", key("pageup"), 39, false, TextEditKind::insertText, 0, 0},
      {"tab outside code mode", key("tab"), 39, false, TextEditKind::insertText, 0, 0},
      {"key up", key("backspace", kNone, KeyboardPhase::keyUp), 37, false, TextEditKind::insertText, 0, 0},
      {"Ctrl+Z gives no edit of its own", key("z", kCtrl), 37, false, TextEditKind::insertText, 0, 0},
      {"not a text input", key("backspace"), 34, false, TextEditKind::insertText, 0, 0},
      {"Escape in kind 39", key("escape"), 39, false, TextEditKind::insertText, 0, 0},
      {"Esc in kind 37", key("Esc"), 37, true, TextEditKind::clearText, 0, 0},
      {"Escape in kind 38", key("escape"), 38, true, TextEditKind::clearText, 0, 0},
      {"Escape in kind 35", key("escape"), 35, false, TextEditKind::insertText, 0, 0},
      {"Shift+Escape", key("escape", kShift), 37, false, TextEditKind::insertText, 0, 0},
      {"down in a single-line input", key("arrowdown"), 36, true, TextEditKind::moveCaret, 5, 0},
      {"Shift+up in a single-line input", key("arrowup", kShift), 35, true, TextEditKind::moveCaret, 4, 1},
      {"down in a collapsed popup input", key("arrowdown"), 38, false, TextEditKind::insertText, 0, 0},
      {"Enter in kind 39", key("enter"), 39, true, TextEditKind::insertText, 0, 0},
      {"Enter in kind 37", key("enter"), 37, false, TextEditKind::insertText, 0, 0},
  };
  for (const Case& c : cases) {
    OptionalTextEditIntent got = decideEditorKey(c.event, field(c.kind, "abc"));
    // Fatal on a mismatch, so the intent of an absent result is never compared.
    ASSERT_EQ(got.present != 0, c.present) << c.what;
    if (!c.present) continue;
    EXPECT_EQ(got.intent.kind, c.intent) << c.what;
    // The caret payload belongs to moveCaret, so it is read for that kind only.
    if (c.intent == TextEditKind::moveCaret) {
      EXPECT_EQ(static_cast<unsigned>(got.intent.payload.caret.direction), c.direction) << c.what;
      EXPECT_EQ(got.intent.payload.caret.extend, c.extend) << c.what;
    }
  }
  // The table checks only the kind for Ctrl+A; here its range is checked too, from 0 to the
  // largest 64-bit value, though the text has 3 characters. The capital "A" also goes through the
  // case folding.
  OptionalTextEditIntent all = decideEditorKey(key("A", kCtrl), field(37, "abc"));
  EXPECT_EQ(all.intent.payload.selection.anchor, 0u);
  EXPECT_EQ(all.intent.payload.selection.focus, std::numeric_limits<std::uint64_t>::max());
}

TEST(EditorKeys, FieldStateDecidesEscapeArrowsAndDisabledInputs) {
  // Kind 39 ignores Escape in the table above; setting `composing` alone turns the same key into a
  // cancel.
  EditorField composing = field(39, "ab");
  composing.composing = 1;
  EXPECT_EQ(decideEditorKey(key("escape"), composing).intent.kind, TextEditKind::cancelComposition);

  // Both bits are needed: with expandable 1, changing expanded from 1 to 0 turns the caret move
  // into none.
  EditorField popup = field(38, "ab");
  popup.expandable = 1;
  popup.expanded = 1;
  EXPECT_EQ(decideEditorKey(key("arrowdown"), popup).present, 1) << "an expanded popup input";
  popup.expanded = 0;
  EXPECT_EQ(decideEditorKey(key("arrowdown"), popup).present, 0) << "expandable but collapsed";

  // Both a key and typed text are tried, since the disabled check has to come before the event's
  // phase is considered.
  EditorField disabled = field(37, "ab");
  disabled.disabled = 1;
  EXPECT_EQ(decideEditorKey(key("backspace"), disabled).present, 0);
  EXPECT_EQ(decideEditorKey(textEvent("x"), disabled).present, 0);
}

TEST(EditorKeys, TypedTextEnterAndCodeIndentation) {
  OptionalTextEditIntent typed = decideEditorKey(textEvent("x"), field(37));
  ASSERT_EQ(typed.present, 1);
  // Builds the string from pointer and length together, as the payload gives an explicit length.
  EXPECT_EQ(std::string(typed.intent.payload.text.text, typed.intent.payload.text.length), "x");
  // kCtrl sets two bits, so the next two lines set primary and control one at a time to show that
  // either alone blocks the text.
  EXPECT_EQ(decideEditorKey(textEvent("x", kCtrl), field(37)).present, 0) << "Ctrl-held text never edits";
  EXPECT_EQ(decideEditorKey(textEvent("x", kPrimary), field(37)).present, 0);
  EXPECT_EQ(decideEditorKey(textEvent("x", kControl), field(37)).present, 0);
  EXPECT_EQ(decideEditorKey(textEvent("x", kOption), field(37)).present, 1) << "Alt composes characters";
  EXPECT_EQ(decideEditorKey(textEvent(""), field(37)).present, 0);

  EditorField submit = field(39, "ab");
  submit.submitOnEnter = 1;
  EXPECT_EQ(decideEditorKey(key("enter"), submit).present, 0) << "submit-on-Enter inserts nothing";
  // Covers three things at once: the "return" alias, its capital letter, and Shift overriding
  // submitOnEnter.
  OptionalTextEditIntent shifted = decideEditorKey(key("Return", kShift), submit);
  ASSERT_EQ(shifted.present, 1);
  EXPECT_EQ(std::string(shifted.intent.payload.text.text, shifted.intent.payload.text.length), "\n");
  // submitOnEnter is off here, so it is the command modifiers that stop the newline.
  EXPECT_EQ(decideEditorKey(key("enter", kCtrl), field(39)).present, 0);

  // Lines are indented by 0, 4 and 8 spaces and the caret sits after the last one. The expected
  // unit is one step of 4 spaces, not the 8 of the nearest line.
  const std::string code = "a\n    b\n        c\n";
  EditorField editor = field(39, code);
  editor.codeMode = 1;
  OptionalTextEditIntent tab = decideEditorKey(key("Tab"), editor);
  ASSERT_EQ(tab.present, 1);
  EXPECT_EQ(std::string(tab.intent.payload.text.text, tab.intent.payload.text.length), "    ");
  // Shift+Tab misses the indentation rule and has no entry in the key map, so it ends as none.
  EXPECT_EQ(decideEditorKey(key("tab", kShift), editor).present, 0);
  const std::string tabbed = "\ta\n\tb\n";
  EditorField tabs = field(39, tabbed);
  tabs.codeMode = 1;
  EXPECT_EQ(std::string(decideEditorKey(key("tab"), tabs).intent.payload.text.text, 1), "\t");

  // The key is empty, so the result can only come from the preset. Kind 36 is single-line and gets
  // deleteToStart, while kind 39 keeps deleteToLineStart unchanged.
  EditorKeyEvent preset = key("", kNone, KeyboardPhase::keyDown);
  preset.preset = OptionalTextEditIntent{plainIntent(TextEditKind::deleteToLineStart), 1};
  EXPECT_EQ(decideEditorKey(preset, field(36)).intent.kind, TextEditKind::deleteToStart);
  EXPECT_EQ(decideEditorKey(preset, field(39)).intent.kind, TextEditKind::deleteToLineStart);
}

// Each refused row breaks one condition of the shortcut: option held, primary missing, wrong
// phase, an open composition or another letter.
TEST(EditorKeys, TheHistoryShortcutIsPrimaryZWithoutOption) {
  struct Case {
    const char* what;
    EditorKeyEvent event;
    bool composing;
    bool present;
    // Compared only when `present` is true; the undo in the refused rows is a filler.
    HistoryStep step;
  };
  const Case cases[] = {
      {"Ctrl+Z", key("z", kCtrl), false, true, HistoryStep::undo},
      {"Ctrl+Shift+Z", key("Z", kCtrl | kShift), false, true, HistoryStep::redo},
      {"Super+Z", key("z", kPrimary), false, true, HistoryStep::undo},
      {"Ctrl+Alt+Z", key("z", kCtrl | kOption), false, false, HistoryStep::undo},
      {"control alone", key("z", kControl), false, false, HistoryStep::undo},
      {"key up", key("z", kCtrl, KeyboardPhase::keyUp), false, false, HistoryStep::undo},
      {"while composing", key("z", kCtrl), true, false, HistoryStep::undo},
      {"Ctrl+Y", key("y", kCtrl), false, false, HistoryStep::undo},
  };
  for (const Case& c : cases) {
    EditorField f = field(37, "ab");
    // The flag is set on a fresh field for each row, so a composing row cannot affect the next
    // one.
    f.composing = c.composing ? 1 : 0;
    OptionalHistoryStep got = editorHistoryShortcut(c.event, f);
    ASSERT_EQ(got.present != 0, c.present) << c.what;
    if (c.present) {
      EXPECT_EQ(got.step, c.step) << c.what;
    }
  }
}

}  // namespace
}  // namespace ui::widgets
