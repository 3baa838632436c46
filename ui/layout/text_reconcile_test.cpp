/*
 * Pins the built-in rule for what a declared text widget takes over from the previous tree. Most
 * tests build one retained entry, wrap it in a table without an index, reconcile a declaration
 * against it and look at the text, selection, composition and scroll that result. Clamping of
 * selection ends and the lookup through the bucket index are tested directly. The tables and nodes
 * borrow their entries and text, so those stay alive for the whole test.
 */
#include "ui/layout/text_reconcile.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ui::layout {
namespace {

// The default id and kind are those of typedAbc, so a plain call finds that entry and changing
// either one misses it.
WidgetNode input(std::string_view text, std::uint64_t id = 7, std::uint8_t kind = 35) {
  WidgetNode w{};
  w.id = id;
  w.kind = kind;
  w.label = text.data();
  w.labelLength = text.size();
  return w;
}

// The user typed "abc" into a field the application declared empty; the caret sits at 3.
RetainedTextState typedAbc(std::string_view lastDeclared = "") {
  // Static because the entry keeps only a pointer to it after the function returns.
  static const char kLive[] = "abc";
  RetainedTextState e{};
  e.id = 7;
  e.kind = 35;
  e.liveText = kLive;
  e.liveLength = 3;
  e.declaredLength = lastDeclared.size();
  // With the default argument, input("") has the same length and hash and so counts as unchanged.
  e.declaredHash = declaredTextHash(lastDeclared.data(), lastDeclared.size());
  e.selection = TextSelection{1, 3, 3, 0, 0};
  e.composition = TextComposition{1, 1, 3, "bc", 2};
  e.scrollX = 4;
  return e;
}

std::string_view text(const WidgetNode& w) { return {w.label, w.labelLength}; }

TEST(TextReconcile, TypedTextSurvivesAnUnchangedDeclaration) {
  const RetainedTextState e = typedAbc();
  const RetainedTextTable table{&e, 1, nullptr};
  // The empty declaration equals the last one, so the typed text wins over it and brings its
  // caret, composition and scroll along.
  const WidgetNode w = reconcileWidgetText(input(""), table);
  EXPECT_EQ(text(w), "abc");
  EXPECT_EQ(w.selection.present, 1);
  EXPECT_EQ(w.selection.focus, 3u);
  EXPECT_EQ(w.composition.present, 1);
  EXPECT_EQ(w.textScrollX, 4.0f);
}

TEST(TextReconcile, WhereAFieldWasLastPaintedSurvivesEveryDeclaration) {
  RetainedTextState e = typedAbc();
  e.paintedFrame = {10, 20, 200, 24};
  e.paintedFramePresent = 1;
  const RetainedTextTable table{&e, 1, nullptr};
  struct Case {
    const char* name;
    WidgetNode declared;
    std::uint8_t wantPresent;
  };
  // The painted frame depends on finding the entry, not on the text decisions: "x" discards the
  // typed text but keeps the frame, while id 8 has no entry and gets none.
  const Case cases[] = {
      {"the typed text kept", input(""), 1},
      {"a new declared text", input("x"), 1},
      {"another field", input("", 8), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WidgetNode w = reconcileWidgetText(c.declared, table);
    EXPECT_EQ(w.paintedFramePresent, c.wantPresent);
    if (c.wantPresent != 0) {
      EXPECT_EQ(w.paintedFrame.y, 20.0f);
      EXPECT_EQ(w.paintedFrame.width, 200.0f);
    }
  }
}

TEST(TextReconcile, ANewDeclaredTextWins) {
  const RetainedTextState e = typedAbc();
  const RetainedTextTable table{&e, 1, nullptr};
  // "x" is neither the last declaration nor the live "abc", so nothing is retained and the caret,
  // composition and scroll are the declaration's own zeros.
  const WidgetNode w = reconcileWidgetText(input("x"), table);
  EXPECT_EQ(text(w), "x");
  EXPECT_EQ(w.selection.present, 0);
  EXPECT_EQ(w.composition.present, 0);
  EXPECT_EQ(w.textScrollX, 0.0f);
}

TEST(TextReconcile, RedeclaringTheTypedTextKeepsTheSelection) {
  const RetainedTextState e = typedAbc();
  const RetainedTextTable table{&e, 1, nullptr};
  static const char kAbc[] = "abc";
  const WidgetNode w = reconcileWidgetText(input(kAbc), table);
  // Compares addresses, not characters: kAbc and the live array hold equal bytes but are different
  // objects.
  EXPECT_EQ(w.label, kAbc);  // the declared bytes, which equal the live ones
  EXPECT_EQ(w.selection.present, 1);
  EXPECT_EQ(w.selection.anchor, 3u);
  EXPECT_EQ(w.composition.present, 1);
  // A declaration with a selection of its own keeps it, and only the direction when both match.
  WidgetNode own = input(kAbc);
  // The declared selection 1 to 2 must win over the live caret at 3, even though the text matches.
  own.selection = TextSelection{1, 1, 2, 0, 0};
  EXPECT_EQ(reconcileWidgetText(own, table).selection.anchor, 1u);
  own.selection = TextSelection{1, 3, 3, 0, 0};
  RetainedTextState backward = e;
  backward.selection.backward = 1;
  const RetainedTextTable t2{&backward, 1, nullptr};
  EXPECT_EQ(reconcileWidgetText(own, t2).selection.backward, 0);  // directions differ: nothing kept
}

// The declaration is empty and unchanged throughout, so each widget would show "abc" if its flag,
// id or kind did not rule that out.
TEST(TextReconcile, DisabledInertAndUnknownWidgetsAreTakenAsDeclared) {
  const RetainedTextState e = typedAbc();
  const RetainedTextTable table{&e, 1, nullptr};
  WidgetNode disabled = input("");
  disabled.disabled = 1;
  EXPECT_EQ(text(reconcileWidgetText(disabled, table)), "");
  WidgetNode inert = input("");
  inert.inert = 1;
  EXPECT_EQ(text(reconcileWidgetText(inert, table)), "");
  EXPECT_EQ(text(reconcileWidgetText(input("", 8), table)), "");       // another id
  EXPECT_EQ(text(reconcileWidgetText(input("", 7, 36), table)), "");   // another kind
  EXPECT_EQ(text(reconcileWidgetText(input("", 0), table)), "");       // no id
}

TEST(TextReconcile, SelectableTextKeepsItsSelectionWhileTheTextIsTheSame) {
  static const char kText[] = "hello";
  RetainedTextState e{};
  e.id = 3;
  e.kind = 26;
  e.liveText = kText;
  e.liveLength = 5;
  e.textRevision = 2;
  e.selection = TextSelection{1, 1, 4, 0, 0};
  const RetainedTextTable table{&e, 1, nullptr};
  WidgetNode w = input("hello", 3, 26);
  // This flag does not carry through by itself: when the text or its revision has changed, the
  // result has no selection although the declaration sets it.
  w.selection.present = 1;
  w.textRevision = 2;
  EXPECT_EQ(reconcileWidgetText(w, table).selection.focus, 4u);
  // The same bytes under revision 3 instead of 2 count as changed text.
  w.textRevision = 3;
  EXPECT_EQ(reconcileWidgetText(w, table).selection.present, 0);
  // Same length and same revision as the entry, so only comparing the bytes can tell the two texts
  // apart.
  WidgetNode changed = input("hellp", 3, 26);
  changed.selection.present = 1;
  changed.textRevision = 2;
  EXPECT_EQ(reconcileWidgetText(changed, table).selection.present, 0);
}

TEST(TextReconcile, SelectionEndsLandOnCharacterStartsAndBeforeCrLf) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and b is one.
  // By bytes: a is 0, é is 1 and 2, b is 3, CR is 4, LF is 5 and c is 6, so end 2 moves back to 1
  // and end 5 to 4.
  WidgetNode w = input("a\xC3\xA9" "b\r\nc");
  w.selection = TextSelection{1, 2, 5, 1, 0};  // inside the é, and between CR and LF
  const WidgetNode c = copyWidgetClampingSelection(w);
  EXPECT_EQ(c.selection.anchor, 1u);
  EXPECT_EQ(c.selection.focus, 4u);
  EXPECT_EQ(c.selection.backward, 0);
  // Ends past the text fall back to its length: 99 becomes 7.
  w.selection = TextSelection{1, 99, 99, 1, 0};
  EXPECT_EQ(copyWidgetClampingSelection(w).selection.anchor, w.labelLength);
}

TEST(RetainedIndex, LargeTablesFindByIdAndKindThroughTheIndex) {
  std::vector<RetainedTextState> entries(200);
  for (std::uint64_t i = 0; i < entries.size(); ++i) {
    entries[i].id = i * 2048 + 1;  // ids that share low bits, so probing matters
    entries[i].kind = i % 2 == 0 ? 35 : 39;
  }
  // The index always needs the full 2,048 buckets, however few entries there are.
  std::vector<std::uint32_t> buckets(kRetainedIndexBuckets);
  ASSERT_TRUE(buildRetainedIndex(entries.data(), entries.size(), buckets.data()));
  const RetainedTextTable indexed{entries.data(), entries.size(), buckets.data()};
  for (std::uint64_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(findRetainedEntry(indexed, entries[i].id, entries[i].kind), &entries[i]);
    // The id is in the table but not with this kind, so the search has to go on past the id match
    // and still come to an end.
    EXPECT_EQ(findRetainedEntry(indexed, entries[i].id, 26), nullptr);
  }
  EXPECT_EQ(findRetainedEntry(indexed, 0, 35), nullptr);
  EXPECT_EQ(findRetainedEntry(indexed, 5, 35), nullptr);
  // 63 is just under the smallest indexed size, so building is refused and the table below is
  // searched with null buckets.
  EXPECT_FALSE(buildRetainedIndex(entries.data(), 63, buckets.data()));
  const RetainedTextTable linear{entries.data(), 63, nullptr};
  EXPECT_EQ(findRetainedEntry(linear, entries[62].id, 35), &entries[62]);
}

}  // namespace
}  // namespace ui::layout
