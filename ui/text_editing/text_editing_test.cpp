// Text inputs of a canvas view edited through gpu_surface_input events: typing, the key map,
// undo and redo, admission and code mode, the storage limits.
#include <gtest/gtest.h>

#include <functional>

#include "ui/text_editing/text_editing_fixture.h"
#include "ui/input/accessibility_publication.h"
#include "ui/layout/retained_layout.h"
#include "ui/paint/paint_walk.h"
#include "ui/text_editing/caret_geometry.h"
#include "ui/text_editing/text_commit.h"
#include "ui/text_editing/text_history.h"
#include "ui/text_editing/text_reducer.h"
#include "ui/widgets/rich_widget_recipes.h"

namespace ui::widgets {
namespace {

class TextEditing : public TextEditingFixture {};

TEST_F(TextEditing, TypedCharactersEditTheFocusedFieldAndReachTheApplication) {
  const std::size_t f = field(37, 7, "");
  focus(f);
  forget();
  for (std::string_view c : {"a", "b", "c"}) ASSERT_EQ(type(c), PlatformError::Success);
  EXPECT_EQ(textOf(f), "abc");
  EXPECT_EQ(at(f).selection.focus, 3u);
  const std::vector<KeyboardRecord> e = edits();
  ASSERT_EQ(e.size(), 3u);
  for (const KeyboardRecord& r : e) {
    EXPECT_EQ(r.event.intent.kind, TextEditKind::insertText);
    EXPECT_EQ(r.event.targetWidgetId, 7u);
  }
  // The text also reaches the application as delivered text.
  EXPECT_EQ(count(RuntimeEventKind::canvas_widget_keyboard), 6u);
}

TEST_F(TextEditing, TheKeyMapOverAFocusedField) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::string text;
    const char* key;
    Mods mods;
    std::string expected;
  };
  const Case cases[] = {
      {"backspace after CR LF", 39, "x\r\n", "backspace", Mods{}, "x"},
      {"ctrl+backspace deletes a word", 37, "foo bar", "backspace", ctrl(), "foo "},
      {"escape clears a kind-37 field", 37, "abc", "escape", Mods{}, ""},
      {"escape changes nothing in kind 39", 39, "abc", "escape", Mods{}, "abc"},
      {"ctrl+a changes no text", 37, "abc", "a", ctrl(), "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes_.clear();
    const std::size_t f = field(c.kind, 7, c.text, {10, 10, 200, 80});
    focus(f);
    ASSERT_EQ(key(c.key, c.mods), PlatformError::Success);
    EXPECT_EQ(textOf(f), c.expected);
  }
}

TEST_F(TextEditing, SelectAllAndWhatNeverEdits) {
  const std::size_t f = field(37, 7, "hello");
  focus(f);
  ASSERT_EQ(key("a", ctrlShift()), PlatformError::Success);
  EXPECT_EQ(at(f).selection.anchor, at(f).selection.focus);  // Ctrl+Shift+A: nothing
  ASSERT_EQ(key("a", ctrl()), PlatformError::Success);
  EXPECT_EQ(at(f).selection.anchor, 0u);
  EXPECT_EQ(at(f).selection.focus, 5u);
  ASSERT_EQ(input(7, "backspace", ""), PlatformError::Success);  // key up
  ASSERT_EQ(type("x", ctrl()), PlatformError::Success);          // text with Ctrl held
  EXPECT_EQ(textOf(f), "hello");
  at(f).disabled = 1;
  ASSERT_EQ(type("x"), PlatformError::Success);
  ASSERT_EQ(key("backspace"), PlatformError::Success);
  EXPECT_EQ(textOf(f), "hello");
}

TEST_F(TextEditing, UndoAndRedoWalkTypedCharactersOneAtATime) {
  const std::size_t f = field(37, 7, "");
  focus(f);
  for (std::string_view c : {"a", "b", "c"}) ASSERT_EQ(type(c), PlatformError::Success);
  forget();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "");
  std::vector<KeyboardRecord> e = edits();
  ASSERT_EQ(e.size(), 3u);
  for (const KeyboardRecord& r : e) {
    EXPECT_EQ(r.event.intent.kind, TextEditKind::deleteBackward);
    EXPECT_EQ(r.event.historyStep, 1);
  }
  forget();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(key("z", ctrlShift()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "abc");
  EXPECT_EQ(edits().size(), 3u);
  // Typing after an undo drops the redo branch.
  ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
  ASSERT_EQ(type("x"), PlatformError::Success);
  ASSERT_EQ(key("z", ctrlShift()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "abx");
}

TEST_F(TextEditing, APastedTextUndoesInOnePress) {
  const std::size_t f = field(37, 7, "ab");
  focus(f);
  platform_->clipboardData.assign("xyz");
  platform_->clipboardType.assign("text/plain");
  ASSERT_EQ(key("v", ctrl()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "abxyz");
  ASSERT_EQ(text().history.count, 1u);
  ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "ab");
  EXPECT_EQ(text().history.entries[0].done, 0);  // marked undone by the passes
  ASSERT_EQ(key("z", ctrlShift()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "abxyz");
}

TEST_F(TextEditing, ATextChangedWithoutHistoryDropsTheFieldsEntries) {
  const std::size_t f = field(37, 7, "");
  focus(f);
  ASSERT_EQ(type("a"), PlatformError::Success);
  ASSERT_EQ(text().history.count, 1u);
  at(f).label = keep("other").data();
  at(f).labelLength = 5;
  ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
  EXPECT_EQ(textOf(f), "other");
  EXPECT_EQ(text().history.count, 0u);
}

// A program's text that another field's edit packs into the arena where the field's edited text
// was, with the same length: the field's history no longer matches it.
TEST_F(TextEditing, AProgramsTextPackedWhereTheEditedTextWasDropsTheFieldsEntries) {
  const std::size_t a = field(37, 7, "abc");
  const std::size_t b = field(37, 8, "", {10, 50, 200, 24});
  focus(a);
  ASSERT_EQ(type("d"), PlatformError::Success);
  const char* edited = at(a).label;
  at(a).label = keep("wxyz").data();
  at(a).labelLength = 4;
  focus(b);
  ASSERT_EQ(type("q"), PlatformError::Success);
  ASSERT_EQ(at(a).label, edited);  // the same place and length as the typed text had
  focus(a);
  ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
  EXPECT_EQ(textOf(a), "wxyz");
  for (std::uint64_t i = 0; i < text().history.count; ++i) EXPECT_NE(text().history.entries[i].widgetId, 7u);
}

// Every road that changes a long field's text (typing and deleting near its end and its start,
// undo, redo, a composition, a program's text) leaves hashes in the history that are those of
// the whole text: the field's newest done entry matches the text after, its first undone entry
// the text before.
TEST_F(TextEditing, HistoryHashesFollowEveryRoadThatChangesALongText) {
  std::string lines;
  while (lines.size() < 5000) lines += std::string(40, 'a') + "\n";
  const std::size_t f = field(39, 7, lines, {10, 10, 300, 200});
  focus(f);
  auto check = [&](const char* step) {
    const TextHistoryStore& h = text().history;
    const std::string now = textOf(f);
    const TextHistoryEntry* done = nullptr;
    const TextHistoryEntry* undone = nullptr;
    for (std::uint64_t i = 0; i < h.count; ++i) {
      if (h.entries[i].widgetId != 7) continue;
      if (h.entries[i].done != 0) done = &h.entries[i];
      else if (undone == nullptr) undone = &h.entries[i];
    }
    ASSERT_TRUE(done != nullptr || undone != nullptr) << step;
    if (done != nullptr) {
      EXPECT_EQ(done->lengthAfter, now.size()) << step;
      EXPECT_EQ(done->hashAfter, hashFieldText(now.data(), now.size())) << step;
    }
    if (undone != nullptr) {
      EXPECT_EQ(undone->lengthBefore, now.size()) << step;
      EXPECT_EQ(undone->hashBefore, hashFieldText(now.data(), now.size())) << step;
    }
  };
  struct Step {
    const char* name;
    std::function<PlatformError()> run;
  };
  const Step steps[] = {
      {"type at the end", [&] { return type("x"); }},
      {"backspace", [&] { return key("Backspace"); }},
      {"type again", [&] { return type("yz"); }},
      {"undo", [&] { return key("z", ctrl()); }},
      {"redo", [&] { return key("z", ctrlShift()); }},
      {"caret to the start", [&] { return key("Home"); }},
      {"type at the start", [&] { return type("s"); }},
      {"caret to the end", [&] { return key("End"); }},
      {"compose", [&] { return compose("ka"); }},
      {"commit the composition", [&] { return commit("KA"); }},
      {"type after it", [&] { return type("!"); }},
      {"undo twice", [&] { return key("z", ctrl()) == PlatformError::Success ? key("z", ctrl()) : PlatformError::Success; }},
      {"type over the redo branch", [&] { return type("q"); }},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(s.run(), PlatformError::Success) << s.name;
    check(s.name);
  }
  // A program's text of the same length, then an edit: the history starts over from it.
  std::string other = textOf(f);
  other[10] = 'Z';
  at(f).label = keep(other).data();
  ASSERT_EQ(type("w"), PlatformError::Success);
  check("a program's text, then typing");
  EXPECT_EQ(textOf(f), other + "w");
}

// A field's text longer than 8 KiB goes into the publication's fingerprint as its length and its
// hash, found through what the editor keeps of its last commit: after every edit the fingerprint
// is the one the records give with the text hashed whole, and a program's text of the same length
// differing in one byte in its middle changes it.
TEST_F(TextEditing, ThePublishedFingerprintOfALongFieldFollowsEveryEdit) {
  std::string lines;
  while (lines.size() < 20000) lines += std::string(50, 'a') + "\n";
  const std::size_t f = field(39, 7, lines, {10, 10, 300, 200});
  field(37, 8, std::string(9000, 'n'), {10, 220, 200, 24});  // long, never edited
  focus(f);
  const auto published = [&] { return input::inputViewState(*state_, 0, false)->fingerprint; };
  const auto wholeHashed = [&] {
    AccessibilityNodeRecord records[input::kMaxPublishedNodes];
    const std::size_t n = input::buildAccessibilityRecords(*state_, 0, records);
    return input::fingerprintAccessibilityRecords(records, n);
  };
  struct Step {
    const char* name;
    std::function<PlatformError()> run;
  };
  const Step steps[] = {
      {"type at the end", [&] { return type("x"); }},
      {"backspace", [&] { return key("Backspace"); }},
      {"type again", [&] { return type("yz"); }},
      {"undo", [&] { return key("z", ctrl()); }},
      {"redo", [&] { return key("z", ctrlShift()); }},
      {"caret up a line and type", [&] { return key("ArrowUp") == PlatformError::Success ? type("m") : PlatformError::Success; }},
      {"caret to the start and type", [&] { return key("Home", ctrl()) == PlatformError::Success ? type("s") : PlatformError::Success; }},
      {"compose", [&] { return compose("ka"); }},
      {"commit the composition", [&] { return commit("KA"); }},
      {"undo twice", [&] { return key("z", ctrl()) == PlatformError::Success ? key("z", ctrl()) : PlatformError::Success; }},
  };
  std::uint64_t before = published();
  for (const Step& s : steps) {
    ASSERT_EQ(s.run(), PlatformError::Success) << s.name;
    EXPECT_EQ(published(), wholeHashed()) << s.name;
    EXPECT_NE(published(), before) << s.name;
    before = published();
  }
  ASSERT_GT(textOf(f).size(), 8192u);
  // A program's text of the same length with one byte changed in its middle, published; then a
  // key typed into it.
  std::string other = textOf(f);
  other[other.size() / 2] = other[other.size() / 2] == 'Q' ? 'R' : 'Q';
  at(f).label = keep(other).data();
  ASSERT_EQ(input::publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  EXPECT_EQ(published(), wholeHashed());
  EXPECT_NE(published(), before);
  before = published();
  ASSERT_EQ(type("w"), PlatformError::Success);
  EXPECT_EQ(published(), wholeHashed());
  EXPECT_NE(published(), before);
}

// Every edit leaves the arena as the view's strings packed in node order (text, second string,
// command string), whether the edit grows, shrinks or keeps the edited text, and every node reads
// its own strings.
TEST_F(TextEditing, AnEditLeavesTheArenaPackedInNodeOrder) {
  const std::size_t a = field(37, 7, "first");
  const std::size_t b = field(37, 8, "second", {10, 50, 200, 24});
  const std::size_t c = field(37, 9, "third", {10, 90, 200, 24});
  at(a).accessibilityLabel = keep("Name").data();
  at(a).accessibilityLabelLength = 4;
  at(b).secondaryText = keep("hint").data();
  at(b).secondaryTextLength = 4;
  at(c).secondaryText = keep("more").data();
  at(c).secondaryTextLength = 4;
  at(c).accessibilityLabel = keep("Third").data();
  at(c).accessibilityLabelLength = 5;
  auto str = [](const char* p, std::uint64_t n) { return p == nullptr ? std::string() : std::string(p, n); };
  struct Step {
    const char* name;
    std::size_t field;
    std::function<PlatformError()> run;
    const char* a;
    const char* b;
    const char* c;
  };
  const Step steps[] = {
      {"type in the first", a, [&] { return type("x"); }, "firstx", "second", "third"},
      {"type more", a, [&] { return type("yz"); }, "firstxyz", "second", "third"},
      {"delete", a, [&] { return key("Backspace"); }, "firstxy", "second", "third"},
      {"caret moves only", a, [&] { return key("Home"); }, "firstxy", "second", "third"},
      {"type at the start", a, [&] { return type("0"); }, "0firstxy", "second", "third"},
      {"type in the middle field", b, [&] { return type("!"); }, "0firstxy", "second!", "third"},
      {"undo there", b, [&] { return key("z", ctrl()); }, "0firstxy", "second", "third"},
      {"type in the last", c, [&] { return type("?"); }, "0firstxy", "second", "third?"},
  };
  std::size_t focused = SIZE_MAX;
  for (const Step& s : steps) {
    if (s.field != focused) focus(s.field);
    focused = s.field;
    ASSERT_EQ(s.run(), PlatformError::Success) << s.name;
    EXPECT_EQ(textOf(a), s.a) << s.name;
    EXPECT_EQ(textOf(b), s.b) << s.name;
    EXPECT_EQ(textOf(c), s.c) << s.name;
    std::string packed;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const WidgetNode& n = at(i);
      packed += str(n.label, n.labelLength) + str(n.secondaryText, n.secondaryTextLength) +
                str(n.accessibilityLabel, n.accessibilityLabelLength);
    }
    EXPECT_EQ(std::string(text().arena.bytes, text().arena.used), packed) << s.name;
    EXPECT_EQ(str(at(a).accessibilityLabel, at(a).accessibilityLabelLength), "Name") << s.name;
    EXPECT_EQ(str(at(b).secondaryText, at(b).secondaryTextLength), "hint") << s.name;
    EXPECT_EQ(str(at(c).secondaryText, at(c).secondaryTextLength), "more") << s.name;
    EXPECT_EQ(str(at(c).accessibilityLabel, at(c).accessibilityLabelLength), "Third") << s.name;
  }
}

TEST_F(TextEditing, The129thEditEvictsTheViewsOldestEntry) {
  const std::size_t a = field(37, 7, "");
  const std::size_t b = field(37, 8, "", {10, 50, 200, 24});
  focus(a);
  ASSERT_EQ(type("a"), PlatformError::Success);
  focus(b);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(type("b"), PlatformError::Success);
  EXPECT_EQ(text().history.count, 128u);
  EXPECT_EQ(text().history.entries[0].widgetId, 8u);  // field a's one entry went first
  EXPECT_EQ(textOf(a), "a");
}

// What slot 96 last received for one widget.
AccessibilityNodeRecord gPublished{};
std::uint64_t gPublishedId = 0;
PlatformError keepPublished(void*, const AccessibilityPublication* p) noexcept {
  for (std::size_t i = 0; i < p->count; ++i)
    if (p->records[i].id == gPublishedId) gPublished = p->records[i];
  return PlatformError::Success;
}

TEST_F(TextEditing, ThePublishedNodeOfAFieldCarriesUndoAndRedo) {
  gPublishedId = 7;
  gPublished = AccessibilityNodeRecord{};
  state_->options.platform.slots.publishAccessibilityNodes = keepPublished;
  const std::size_t f = field(37, 7, "");
  focus(f);
  ASSERT_EQ(type("a"), PlatformError::Success);
  EXPECT_EQ(gPublished.canUndo, 1);
  EXPECT_EQ(gPublished.canRedo, 0);
  ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
  EXPECT_EQ(gPublished.canUndo, 0);
  EXPECT_EQ(gPublished.canRedo, 1);
}

TEST_F(TextEditing, OnlyTheFocusedFieldPublishesUndoAndRedo) {
  gPublished = AccessibilityNodeRecord{};
  state_->options.platform.slots.publishAccessibilityNodes = keepPublished;
  const std::size_t a = field(37, 7, "");
  const std::size_t b = field(37, 8, "", {10, 50, 200, 24});
  focus(a);
  ASSERT_EQ(type("a"), PlatformError::Success);
  gPublishedId = 7;
  focus(b);  // the field with an entry loses focus: it offers neither
  ASSERT_EQ(type("b"), PlatformError::Success);
  EXPECT_EQ(gPublished.focused, 0);
  EXPECT_EQ(gPublished.canUndo, 0);
  gPublishedId = 8;
  ASSERT_EQ(type("c"), PlatformError::Success);
  EXPECT_EQ(gPublished.focused, 1);
  EXPECT_EQ(gPublished.canUndo, 1);
  (void)a;
}

TEST_F(TextEditing, ThePublishedFieldShowsUndoAndRedo) {
  const std::size_t f = field(37, 7, "");
  focus(f);
  std::uint8_t undo = 9, redo = 9;
  const LayerServices& ls = state_->layerServices;
  ls.textHistoryAvailability(ls.context, state_, 0, 7, &undo, &redo);
  EXPECT_EQ(undo, 0);
  EXPECT_EQ(redo, 0);
  ASSERT_EQ(type("a"), PlatformError::Success);
  ls.textHistoryAvailability(ls.context, state_, 0, 7, &undo, &redo);
  EXPECT_EQ(undo, 1);
  EXPECT_EQ(redo, 0);
  ASSERT_EQ(key("z", ctrl()), PlatformError::Success);
  ls.textHistoryAvailability(ls.context, state_, 0, 7, &undo, &redo);
  EXPECT_EQ(undo, 0);
  EXPECT_EQ(redo, 1);
}

TEST_F(TextEditing, AdmissionAndCodeMode) {
  platform_->clipboardType.assign("text/plain");
  {
    SCOPED_TRACE("a single-line input drops line breaks of a paste");
    const std::size_t f = field(35, 7, "");
    focus(f);
    platform_->clipboardData.assign("a\nb");
    ASSERT_EQ(key("v", ctrl()), PlatformError::Success);
    EXPECT_EQ(textOf(f), "ab");
    const std::uint64_t entries = text().history.count;
    ASSERT_EQ(type("\n"), PlatformError::Success);
    EXPECT_EQ(textOf(f), "ab");
    EXPECT_EQ(text().history.count, entries);  // nothing inserted, nothing recorded
  }
  {
    SCOPED_TRACE("the multi-line editor keeps them");
    nodes_.clear();
    const std::size_t f = field(39, 8, "", {10, 10, 200, 80});
    focus(f);
    ASSERT_EQ(key("v", ctrl()), PlatformError::Success);
    EXPECT_EQ(textOf(f), "a\nb");
  }
  struct Tab {
    std::string text;
    std::string unit;
  };
  const Tab tabs[] = {{"x\n    a\n        b\n", "    "}, {"x\n  a\n    b\n      c\n", "  "},
                      {"x\n   a\n      b\n", "   "}, {"x\n\ta\n\tb\n    c\n", "\t"}};
  for (const Tab& t : tabs) {
    SCOPED_TRACE(t.text);
    nodes_.clear();
    const std::size_t f = field(39, 9, t.text, {10, 10, 200, 120});
    at(f).monospace = 1;
    at(f).presentation = 1;  // marked multi-line: a plain Tab stays with the field instead of moving focus
    focus(f);
    ASSERT_EQ(key("tab"), PlatformError::Success);
    EXPECT_EQ(textOf(f), t.text + t.unit);
  }
  {
    SCOPED_TRACE("enter with submit-on-enter");
    nodes_.clear();
    const std::size_t f = field(39, 10, "a", {10, 10, 200, 80});
    at(f).submitOnEnter = 1;
    focus(f);
    ASSERT_EQ(key("enter"), PlatformError::Success);
    EXPECT_EQ(textOf(f), "a");
    ASSERT_EQ(key("enter", Mods{false, true, false, false}), PlatformError::Success);
    EXPECT_EQ(textOf(f), "a\n");
  }
}

TEST_F(TextEditing, StorageLimits) {
  {
    SCOPED_TRACE("a text past the field budget");
    const std::size_t f = field(37, 7, std::string(524288, 'a'));
    focus(f);
    ASSERT_EQ(type("b"), PlatformError::TextEditBufferTooSmall);
    EXPECT_EQ(at(f).labelLength, 524288u);
  }
  {
    SCOPED_TRACE("a view whose strings pass the arena");
    nodes_.clear();
    const std::size_t a = field(37, 8, std::string(300000, 'a'));
    field(37, 9, std::string(300000, 'b'), {10, 50, 200, 24});
    focus(a);
    const std::uint64_t entries = text().history.count;
    ASSERT_EQ(type("c"), PlatformError::WidgetTextTooLarge);
    EXPECT_EQ(at(a).labelLength, 300000u);
    EXPECT_EQ(text().history.count, entries);
  }
  EXPECT_EQ(text().arena.capacity, kViewTextArenaBytes);
  EXPECT_EQ(state_->views[0].history[0].length, kViewTextArenaBytes);
}

TEST_F(TextEditing, AnEditRepaintsWhereTheFieldWasLastPaintedAndWhereItIsNow) {
  // The field is painted at (10,10 200x24), then laid out elsewhere before the edit.
  struct Case {
    const char* name;
    bool painted;
    WidgetRect now, want;
  };
  const Case cases[] = {
      {"never painted: the current frame", false, {10, 10, 80, 24}, {10, 10, 80, 24}},
      {"shrunk since its paint", true, {10, 10, 80, 24}, {10, 10, 200, 24}},
      {"moved down since its paint", true, {10, 50, 200, 24}, {10, 10, 200, 64}},
      {"moved below its clipping parent", true, {10, 300, 200, 24}, {10, 10, 200, 230}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes_.clear();
    const std::size_t f = field(35, 7, "abc");
    at(0).clipsContent = 1;  // the root (0,0 320x240) clips its children
    if (c.painted) {
      paint::PaintWalkResult walked{};
      paint::paintWalk(walked, *state_, 0);
      // The null platform never created the view: a walk that drew something fails only at the
      // closing invalidation, after its list was committed.
      ASSERT_TRUE(walked.error == PlatformError::Success || walked.error == PlatformError::ViewNotFound);
      ASSERT_EQ(at(f).paintedFramePresent, 1);
    }
    at(f).layoutFrame = at(f).frame = c.now;
    ASSERT_EQ(growViewTextStorage(*state_, 0), PlatformError::Success);
    const TextEditResult r = reduceTextEdit(*state_, 0, 7, insertTextIntent("x", 1), true);
    ASSERT_EQ(r.error, PlatformError::Success);
    ASSERT_EQ(r.changed, 1);
    EXPECT_EQ(textOf(f), "abcx");
    EXPECT_FLOAT_EQ(r.repaint.x, c.want.x);
    EXPECT_FLOAT_EQ(r.repaint.y, c.want.y);
    EXPECT_FLOAT_EQ(r.repaint.width, c.want.width);
    EXPECT_FLOAT_EQ(r.repaint.height, c.want.height);
  }
}

TEST_F(TextEditing, TheLayoutPassKeepsAMultiLineScrollInsideItsText) {
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "line\n";
  const std::size_t f = field(39, 7, lines, {10, 10, 200, 60});
  at(f).textScrollY = 100000;
  at(f).monospace = 1;
  at(f).noWrap = 1;
  std::vector<WidgetNode> declared = nodes_;
  layout::RetainedPassRequest request{declared.data(), declared.size(), {0, 0, 320, 240}};
  request.state = state_;
  RetainedLayout& retained = state_->views[0].retained;
  retained.nodes = nullptr;
  retained.count = 0;
  ASSERT_EQ(layout::runRetainedLayoutPass(retained, request, state_->views[0].layoutContext), PlatformError::Success);
  const WidgetNode& n = retained.nodes[f];
  const float limit = maxTextScrollOffset(n, state_->views[0].layoutContext);
  EXPECT_GT(limit, 0.0f);
  EXPECT_EQ(n.textScrollY, limit);
  EXPECT_GT(n.cachedDocumentWidth, 0.0f) << "the code view's document width is measured";
  releaseRetainedLayout(retained);
}

// A code view declared by the application (a text area in code mode), laid out by the retained
// pass, focused from the keyboard and moved to the end of its long last line: the editor scrolls
// it sideways, and the paint walk draws every run of that line and the caret where the editor
// places the caret at those offsets, and a point on a drawn run hit-tests to the run's text.
TEST_F(TextEditing, ACodeViewsTextAndCaretScrollSidewaysTogether) {
  widgets::installRichWidgetRecipes();
  struct Uninstall {
    ~Uninstall() { paint::installWidgetRecipes(nullptr); }
  } uninstall;
  const std::string text = "int x;\nreturn compute(firstArgument, secondArgument, thirdArgument, fourth);";
  const std::uint64_t lastLine = text.find('\n') + 1;
  WidgetNode area{};
  area.kind = 39;
  area.id = 7;
  area.monospace = 1;     // code mode
  area.noWrap = 1;
  area.presentation = 1;  // drawn as a text area
  area.label = text.data();
  area.labelLength = text.size();
  area.frame = {0, 0, 160, 80};
  area.tooltipDelayMs = -1;
  const std::vector<WidgetNode> children{area};
  WidgetNode root{};
  root.id = 1;
  root.children = children.data();
  root.childCount = children.size();
  root.tooltipDelayMs = -1;
  ViewRecord& view = state_->views[0];
  view.paintSettings = kDefaultPaintContext;
  view.retained.nodes = nullptr;
  view.retained.count = 0;
  layout::setDeclaredTreeForTesting(view, &root);
  ASSERT_EQ(layout::applyViewWidgetTree(view, {0, 0, 320, 240}, state_, 0), PlatformError::Success);
  WidgetNode* found = nullptr;
  for (std::uint64_t i = 0; i < view.retained.count; ++i)
    if (view.retained.nodes[i].id == 7) found = &view.retained.nodes[i];
  ASSERT_NE(found, nullptr);
  const WidgetNode& n = *found;
  ASSERT_EQ(key("tab"), PlatformError::Success);
  ASSERT_EQ(key("home"), PlatformError::Success);
  ASSERT_EQ(key("end"), PlatformError::Success);
  ASSERT_EQ(n.selection.focus, text.size());
  EXPECT_GT(n.textScrollX, 100.0f) << "the caret at the end of the long line scrolls the view sideways";

  paint::PaintWalkResult walked{};
  paint::paintWalk(walked, *state_, 0);
  // The null platform never created the view: the walk fails only at its closing invalidation.
  ASSERT_TRUE(walked.error == PlatformError::Success || walked.error == PlatformError::ViewNotFound);
  const paint::DisplayListBuffer& list = paint::lastWalkDisplayList();
  const LayoutContext& c = view.layoutContext;
  const CaretGeometry caret = textFieldCaretGeometry(n, c);
  ASSERT_EQ(caret.present, 1);
  const WidgetRect f = n.layoutFrame;
  ASSERT_GT(caret.x, f.x);
  ASSERT_LT(caret.x, f.x + f.width) << "the editor keeps the caret in view";
  std::uint64_t runs = 0, carets = 0;
  for (std::uint64_t i = 0; i < list.count; ++i) {
    const RenderCommand& cmd = list.commands[i];
    const auto kind = static_cast<RenderCommandKind>(cmd.kind & 15);
    if (kind == RenderCommandKind::FillRect && cmd.fillRect.elementId == 7u * 16 + 6) {
      ++carets;
      EXPECT_FLOAT_EQ(cmd.fillRect.rect.x, caret.x) << "the painted caret";
      EXPECT_FLOAT_EQ(cmd.fillRect.rect.y, caret.y);
    }
    if (kind != RenderCommandKind::DrawText) continue;
    const TextSource& t = cmd.text.source;
    const std::string_view drawn(t.text, t.textLength);
    const std::size_t at = text.find(drawn, lastLine);
    if (drawn.empty() || at == std::string::npos) continue;  // the first line
    ++runs;
    SCOPED_TRACE(std::string(drawn));
    const CaretGeometry start = caretGeometryAt(n, c, at, 0);
    ASSERT_EQ(start.present, 1);
    EXPECT_FLOAT_EQ(t.originX, start.x) << "the run starts where the editor places its first byte";
    EXPECT_GE(t.originY, start.y);
    EXPECT_LE(t.originY, start.y + start.height);
    const CaretPosition hit = locateCaretFromPoint(n, t.originX + 1, start.y + start.height / 2, c);
    ASSERT_EQ(hit.present, 1);
    EXPECT_EQ(hit.offset, at) << "a point on the run's first character hit-tests to it";
  }
  EXPECT_GT(runs, 0u);
  EXPECT_EQ(carets, 1u);
}

// Revealing the caret at the end of a multi-line field from far below its text leaves the field
// scrolled exactly to the largest scroll its text allows, for every way its lines may break.
TEST_F(TextEditing, RevealingTheLastLineStopsAtTheFieldsScrollLimit) {
  struct Case {
    const char* what;
    std::string text;
    bool code;
  };
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  const Case cases[] = {
      {"hard lines", [] {
         std::string t;
         for (int i = 0; i < 30; ++i) t += "line\n";
         return t;
       }(),
       false},
      {"soft wraps", words, false},
      {"soft wraps ending in blanks", words + "      ", false},
      {"a long unbroken word", std::string(400, 'w'), false},
      {"blank runs at the wrap points", "aaaa          bbbb          cccc          dddd          " + words, false},
      {"carriage returns and blank lines", "one\r\ntwo\r\n\r\n\n\nthree\n" + words + "\n", false},
      {"a trailing line feed", words + "\n", false},
      {"code without wrapping", [] {
         std::string t;
         for (int i = 0; i < 30; ++i) t += "    call(y);  \n";
         return t;
       }(),
       true},
      {"code with wrapping", words + "\n\t" + words, true},
  };
  for (const Case& c : cases) {
    nodes_.clear();
    const std::size_t f = field(39, 7, c.text, {10, 10, 120, 60});
    if (c.code) at(f).monospace = 1;
    const std::uint64_t end = c.text.size();
    at(f).selection = TextSelection{1, end, end, 0, 0};
    at(f).textScrollY = 100000;
    revealTextCaret(state_->views[0], f);
    const float limit = maxTextScrollOffset(at(f), state_->views[0].layoutContext);
    EXPECT_GT(limit, 0.0f) << c.what;
    EXPECT_EQ(at(f).textScrollY, limit) << c.what;
    EXPECT_EQ(at(f).value, limit) << c.what;
  }
}

// The caret reveal of an edit lays the field out from the lines of the layout before it; every
// field edited in turn, at its end and at its start, then lays out as it does from scratch.
TEST_F(TextEditing, ALayoutAfterACommittedEditMatchesALayoutFromScratch) {
  // Paragraphs of the same lengths in both fields, of narrow and of wide letters: they wrap in
  // other places.
  std::string narrow;
  std::string wide;
  for (int i = 0; i < 40; ++i) {
    narrow += "iiii iiiiii iii iiiiiiii iiiii iiiiiiiii iiiiii iii iiiiiii iiiii " + std::to_string(i % 10) + "\n";
    wide += "WWWW WWWWWW WWW WWWWWWWW WWWWW WWWWWWWWW WWWWWW WWW WWWWWWW WWWWW " + std::to_string(i % 10) + "\n";
  }
  const std::size_t a = field(39, 7, narrow, {10, 10, 150, 120});
  const std::size_t b = field(39, 8, wide, {10, 140, 150, 120});
  const LayoutContext& c = state_->views[0].layoutContext;
  auto lines = [&](std::size_t i) {
    const FieldTextLayout l = layoutFieldText(at(i), c);
    return std::vector<frame::TextLine>(l.lines, l.lines + (l.present ? l.lineCount : 0));
  };
  auto same = [&](const char* step) {
    for (const std::size_t i : {b, a}) {
      const std::vector<frame::TextLine> kept = lines(i);
      WidgetNode blank = at(i);
      blank.label = "";
      blank.labelLength = 0;
      (void)layoutFieldText(blank, c);
      const std::vector<frame::TextLine> fresh = lines(i);
      ASSERT_EQ(kept.size(), fresh.size()) << step;
      for (std::size_t k = 0; k < fresh.size(); ++k) {
        EXPECT_EQ(kept[k].byteStart, fresh[k].byteStart) << step << " line " << k;
        EXPECT_EQ(kept[k].byteLength, fresh[k].byteLength) << step << " line " << k;
        EXPECT_EQ(kept[k].top, fresh[k].top) << step << " line " << k;
        EXPECT_EQ(kept[k].width, fresh[k].width) << step << " line " << k;
      }
    }
  };
  ASSERT_EQ(growViewTextStorage(*state_, 0), PlatformError::Success);
  // Each step edits the two fields in turn with no other layout between the commits, then
  // compares both fields' layouts.
  struct Edit {
    std::uint64_t id;
    TextEditIntent intent;
  };
  struct Step {
    const char* name;
    Edit first, second;
  };
  const Step steps[] = {
      {"the ends of both", {7, insertTextIntent("x", 1)}, {8, insertTextIntent("y z", 3)}},
      {"delete in the second, type in the first", {8, plainIntent(TextEditKind::deleteBackward)},
       {7, insertTextIntent("w", 1)}},
      {"caret to the start of the second, type there", {8, moveCaretIntent(CaretDirection::textStart, false)},
       {8, insertTextIntent("s", 1)}},
      {"the first, then the second at its start", {7, insertTextIntent("v", 1)}, {8, insertTextIntent("t", 1)}},
  };
  for (const Step& s : steps) {
    float before = 0.0f;
    for (const Edit& e : {s.first, s.second}) {
      before = at(e.id == 7 ? a : b).textScrollY;
      const TextEditResult r = reduceTextEdit(*state_, 0, e.id, e.intent, true);
      ASSERT_EQ(r.error, PlatformError::Success) << s.name;
      ASSERT_EQ(r.committed, 1) << s.name;
    }
    // The second commit's reveal scrolled as a reveal from scratch does.
    const std::size_t last = s.second.id == 7 ? a : b;
    const float revealed = at(last).textScrollY;
    at(last).textScrollY = before;
    WidgetNode blank = at(last);
    blank.label = "";
    blank.labelLength = 0;
    (void)layoutFieldText(blank, c);
    revealTextCaret(state_->views[0], last);
    EXPECT_EQ(at(last).textScrollY, revealed) << s.name;
    same(s.name);
  }
}

// A field laid out again after an edit breaks and places every line exactly as a layout of the
// edited text from scratch does: for each byte of a wrapped text of several paragraphs, the text
// with that byte removed, or with a letter, a space or a line feed put before it.
TEST_F(TextEditing, ALayoutAfterAnEditMatchesALayoutFromScratch) {
  const std::string original =
      "first paragraph with words that wrap across lines\n"
      "second one: aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii\n"
      "\n"
      "   indented words    with blank runs   at   wraps   \r\n"
      "last paragraph goes on and on with more words to wrap";
  const std::size_t f = field(39, 7, original, {10, 10, 120, 60});
  const LayoutContext& c = state_->views[0].layoutContext;
  const std::string empty;
  auto layOut = [&](const std::string& text) {
    at(f).label = text.data();
    at(f).labelLength = text.size();
    const FieldTextLayout l = layoutFieldText(at(f), c);
    return std::vector<frame::TextLine>(l.lines, l.lines + (l.present ? l.lineCount : 0));
  };
  std::vector<std::string> edited;
  for (std::size_t i = 0; i <= original.size(); ++i) {
    if (i < original.size()) edited.push_back(original.substr(0, i) + original.substr(i + 1));
    for (const char* put : {"x", " ", "\n"}) edited.push_back(original.substr(0, i) + put + original.substr(i));
  }
  edited.push_back(original.substr(0, 60));
  edited.push_back(original);
  // The edited text is laid out at the original's scroll and at another one.
  for (const float scroll : {0.0f, 7.0f})
  for (const std::string& text : edited) {
    at(f).textScrollY = scroll;
    (void)layOut(empty);
    const std::vector<frame::TextLine> fresh = layOut(text);
    at(f).textScrollY = 0.0f;
    (void)layOut(original);
    at(f).textScrollY = scroll;
    const std::vector<frame::TextLine> after = layOut(text);
    ASSERT_GT(fresh.size(), 1u);
    ASSERT_EQ(after.size(), fresh.size()) << text;
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      EXPECT_EQ(after[k].byteStart, fresh[k].byteStart) << text << " line " << k;
      EXPECT_EQ(after[k].byteLength, fresh[k].byteLength) << text << " line " << k;
      EXPECT_EQ(after[k].x, fresh[k].x) << text << " line " << k;
      EXPECT_EQ(after[k].width, fresh[k].width) << text << " line " << k;
      EXPECT_EQ(after[k].top, fresh[k].top) << text << " line " << k;
      EXPECT_EQ(after[k].height, fresh[k].height) << text << " line " << k;
      EXPECT_EQ(after[k].baseline, fresh[k].baseline) << text << " line " << k;
    }
  }
  at(f).textScrollY = 0.0f;
  // A field given another width is laid out for it, not from the lines of the old width.
  const std::string longer = original + "x";
  (void)layOut(original);
  at(f).layoutFrame.width = at(f).frame.width = 200;
  const std::vector<frame::TextLine> wider = layOut(longer);
  (void)layOut(empty);
  const std::vector<frame::TextLine> widerFresh = layOut(longer);
  ASSERT_EQ(wider.size(), widerFresh.size());
  for (std::size_t k = 0; k < wider.size(); ++k) {
    EXPECT_EQ(wider[k].byteStart, widerFresh[k].byteStart) << "line " << k;
    EXPECT_EQ(wider[k].width, widerFresh[k].width) << "line " << k;
  }
  at(f).label = nullptr;
  at(f).labelLength = 0;
}

}  // namespace
}  // namespace ui::widgets
