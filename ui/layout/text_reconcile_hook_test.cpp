/*
 * Tests the text-reconcile hook at three depths: the bytes of a request, a single reconcile, and
 * the retained pass over a view, where broken answers must end the process. One test hook repeats
 * the built-in rule from the request bytes, so results with and without a hook can be compared.
 * The other records what it was asked and returns the bytes in gReply. Its three globals outlive a
 * test, so a test that uses them sets the reply and resets the count itself.
 */
#include "ui/layout/text_reconcile_hook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/layout/retained_layout.h"
#include "ui/layout/text_reconcile.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

namespace wire = text_reconcile_wire;

// The node points at the caller's bytes and copies nothing, so the text must outlive the node. The
// length is explicit; no terminator is needed.
WidgetNode input(std::string_view text, std::uint64_t id = 7, std::uint8_t kind = 35) {
  WidgetNode w{};
  w.id = id;
  w.kind = kind;
  w.label = text.data();
  w.labelLength = text.size();
  return w;
}

std::string_view text(const WidgetNode& w) { return {w.label, w.labelLength}; }

// A test program standing in for an application's text-reconcile hook: the built-in decisions,
// taken from the request alone.
std::size_t builtInReconcile(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  // Returning 0 is not a valid answer size, so a request of the wrong length would end the process
  // rather than pass unnoticed.
  if (length != wire::kRequest || capacity < wire::kResult) return 0;
  const auto* q = static_cast<const std::uint8_t*>(request);
  const std::uint8_t compared = q[wire::kComparedAt];
  const std::uint8_t declared = q[wire::kDeclaredFlagsAt];
  const std::uint8_t live = q[wire::kRetainedFlagsAt];
  const bool unchanged = (compared & wire::kDeclaredUnchanged) != 0;
  // Either match is enough to retain. With "abc" typed over an empty declaration, declaring ""
  // again sets the first bit, declaring "abc" sets the second, and declaring "x" sets neither and
  // drops the state.
  const bool retain = unchanged || (compared & wire::kLiveEqualsDeclared) != 0;
  // A requested selection counts as the declaration's own even when its present bit is clear, so
  // the live one must not replace it.
  const bool ownSelection = (declared & (wire::kSelectionPresent | wire::kSelectionRequested)) != 0;
  // Affinity carries over only if both selections exist with equal ends and direction. The offsets
  // are compared as sent, that is, after saturation.
  const bool affinity = (declared & wire::kSelectionPresent) != 0 && (live & wire::kSelectionPresent) != 0 &&
                        get32(q + wire::kDeclaredAnchorAt) == get32(q + wire::kRetainedAnchorAt) &&
                        get32(q + wire::kDeclaredFocusAt) == get32(q + wire::kRetainedFocusAt) &&
                        (declared & wire::kSelectionBackward) == (live & wire::kSelectionBackward);
  std::uint8_t bits = 0;
  if (retain) {
    bits = wire::kRetain;
    // When only the live text matches, the declared bytes already equal the typed ones, so this
    // bit stays clear and the answer is 2, plus 4 if the live selection is kept too.
    if (unchanged) bits |= wire::kKeepLiveText;
    if (!ownSelection) bits |= wire::kKeepSelection;
    if (affinity) bits |= wire::kKeepCaretAffinity;
  }
  static_cast<std::uint8_t*>(answer)[0] = bits;
  return wire::kResult;
}

// The last request a fixed program was asked, how often it was asked, and its fixed answer.
std::vector<std::uint8_t> gRequest;
int gCalls = 0;
std::vector<std::uint8_t> gReply;

// Copies the request because its buffer belongs to the caller and is gone after the call. The copy
// into the answer is bounded by capacity, but the full reply size is returned, so a two-byte reply
// is seen as too long without writing past the buffer.
std::size_t fixedReconcile(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  gRequest.assign(static_cast<const std::uint8_t*>(request), static_cast<const std::uint8_t*>(request) + length);
  ++gCalls;
  if (!gReply.empty()) std::memcpy(answer, gReply.data(), std::min(gReply.size(), capacity));
  return gReply.size();
}

// The text state a reconcile leaves, compared field by field.
struct TextState {
  // An owned copy, so a state can still be compared after the node's borrowed bytes are gone.
  std::string text;
  TextSelection selection;
  std::uint8_t compositionPresent;
  std::uint64_t compositionStart, compositionEnd;
  float scrollX, scrollY;
  std::uint8_t focusVisible;
};

TextState stateOf(const WidgetNode& w) {
  return {std::string(text(w)), w.selection, w.composition.present, w.composition.start, w.composition.end,
          w.textScrollX, w.textScrollY, w.focusVisible};
}

// Compares field by field so that a failure names the field. The selection's requested flag and
// the composition's own text are not part of the comparison.
void expectSame(const TextState& a, const TextState& b) {
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.selection.present, b.selection.present);
  EXPECT_EQ(a.selection.anchor, b.selection.anchor);
  EXPECT_EQ(a.selection.focus, b.selection.focus);
  EXPECT_EQ(a.selection.backward, b.selection.backward);
  EXPECT_EQ(a.compositionPresent, b.compositionPresent);
  EXPECT_EQ(a.compositionStart, b.compositionStart);
  EXPECT_EQ(a.compositionEnd, b.compositionEnd);
  EXPECT_EQ(a.scrollX, b.scrollX);
  EXPECT_EQ(a.scrollY, b.scrollY);
  EXPECT_EQ(a.focusVisible, b.focusVisible);
}

TEST(TextReconcileHook, TheRequestIsPinned) {
  // The two sizes are checked at compile time; the offsets below are written as plain numbers so
  // that moving a wire constant fails the test.
  static_assert(wire::kRequest == 40 && wire::kResult == 1);
  WidgetNode w = input("hello", 7, 37);
  w.selection = TextSelection{1, 2, 0x1'0000'0005ull, 1, 1};  // the focus saturates on the wire
  w.composition = TextComposition{1, 3, 4, "l", 1};
  const TextSelection live{1, 9, 11, 0, 0};
  const TextComposition liveComposition{0, 12, 13, nullptr, 0};
  std::uint8_t q[wire::kRequest];
  // A non-zero fill makes a byte the writer skipped show up as 0xEE instead of passing for a zero.
  std::memset(q, 0xEE, sizeof q);
  writeTextReconcileRequest(q, w, live, liveComposition, false, true, 6);
  EXPECT_EQ(q[0], wire::kLiveEqualsDeclared);
  // All four bits are set here: 1 + 2 + 4 + 8 = 15. The live side below has a selection but no
  // composition and no backward flag, so it is 1.
  EXPECT_EQ(q[1], wire::kSelectionPresent | wire::kSelectionRequested | wire::kSelectionBackward |
                      wire::kCompositionPresent);
  EXPECT_EQ(q[2], wire::kSelectionPresent);
  EXPECT_EQ(q[3], 37);
  EXPECT_EQ(get32(q + 4), 6u);
  EXPECT_EQ(get32(q + 8), 2u);
  EXPECT_EQ(get32(q + 12), 0xFFFF'FFFFu);
  EXPECT_EQ(get32(q + 16), 9u);
  EXPECT_EQ(get32(q + 20), 11u);
  EXPECT_EQ(get32(q + 24), 3u);
  EXPECT_EQ(get32(q + 28), 4u);
  EXPECT_EQ(get32(q + 32), 12u);
  EXPECT_EQ(get32(q + 36), 13u);
  // Reuses the filled buffer on purpose of the check: both flag bytes held bits from the first
  // request and must be overwritten with 0, not merged.
  writeTextReconcileRequest(q, input("x"), TextSelection{}, TextComposition{}, true, false, 0);
  EXPECT_EQ(q[0], wire::kDeclaredUnchanged);
  EXPECT_EQ(q[1], 0);
  EXPECT_EQ(q[2], 0);
}

// The reconcile cases of a field whose user typed "abc" (caret at 3, composing "bc").
TEST(TextReconcileHook, ABuiltInRuleProgramReconcilesAsNoHook) {
  static const char kLive[] = "abc";
  RetainedTextState e{};
  e.id = 7;
  e.kind = 35;
  e.liveText = kLive;
  e.liveLength = 3;
  e.selection = TextSelection{1, 3, 3, 0, 0};
  e.composition = TextComposition{1, 1, 3, "bc", 2};
  e.scrollX = 4;
  e.scrollY = 2;
  e.focusVisible = 1;
  struct Case {
    std::string name;
    // Together with the declared text this settles whether the declaration counts as unchanged;
    // the live text stays "abc" in each case.
    std::string lastDeclared;
    std::string declared;
    TextSelection selection;
    bool liveBackward;
    std::int8_t scrollMode;
  };
  // The rows vary the two comparisons and the declared selection. Declaring "" after "" is
  // unchanged, "abc" after "" equals the live text only, and "abd" after "q" matches neither
  // although it is as long as the live text.
  const std::vector<Case> cases = {
      {"unchanged empty declaration", "", "", {}, false, 0},
      {"a new declared text", "", "x", {}, false, 0},
      {"the typed text re-declared", "", "abc", {}, false, 0},
      {"re-declared with a selection of its own", "", "abc", {1, 1, 2, 0, 0}, false, 0},
      {"re-declared with the live caret", "", "abc", {1, 3, 3, 0, 0}, true, 0},
      {"re-declared with the live caret, same direction", "", "abc", {1, 3, 3, 1, 0}, true, 0},
      {"a requested selection", "", "", {0, 0, 0, 0, 1}, false, 0},
      {"declared scroll offsets win", "", "", {}, false, -1},
      {"changed away from the typed text", "q", "abd", {1, 0, 1, 0, 0}, false, 0},
      {"a caret inside a character", "a\xC3\xA9", "a\xC3\xA9", {1, 2, 2, 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the hash and direction set below do not leak into the next
    // one.
    RetainedTextState entry = e;
    entry.declaredLength = c.lastDeclared.size();
    // Length and hash must both describe the last declaration, and the hash must come from the
    // same function the reconcile uses, or an unchanged text would look new.
    entry.declaredHash = declaredTextHash(c.lastDeclared.data(), c.lastDeclared.size());
    entry.selection.backward = c.liveBackward ? 1 : 0;
    const RetainedTextTable table{&entry, 1, nullptr};
    WidgetNode w = input(c.declared);
    w.selection = c.selection;
    w.textScrollMode = c.scrollMode;
    // The overload without a hook gives the expected state. The index 3 passed in the hooked call
    // has no effect on the result, since the test hook never reads it.
    const TextState plain = stateOf(reconcileWidgetText(w, table));
    const TextState hooked = stateOf(reconcileWidgetText(w, TextReconcileContext{table, &builtInReconcile}, 3));
    expectSame(hooked, plain);
  }
}

// A view whose context may hold a text-reconcile hook; its tree is released at the end.
struct View {
  std::unique_ptr<ViewRecord> record = std::make_unique<ViewRecord>();
  explicit View(ExtensionHook hook = nullptr) {
    record->layoutContext = defaultLayoutContext();
    // The context stores the hook as an untyped pointer, hence the cast; null leaves the view on
    // the built-in decisions.
    record->layoutContext.textReconcileHook = reinterpret_cast<const void*>(hook);
  }
  // The destructor body runs before the members are destroyed, so the record is still alive while
  // its retained tree is released.
  ~View() { releaseRetainedLayout(record->retained); }
  PlatformError apply(const WidgetNode& root) {
    setDeclaredTreeForTesting(*record, &root);
    return applyViewWidgetTree(*record, {0, 0, 800, 600});
  }
  // The result points into the retained node array. The tests look a node up again after each
  // apply instead of holding on to the pointer.
  WidgetNode* byId(std::uint64_t id) {
    for (std::uint64_t i = 0; i < record->retained.count; ++i)
      if (record->retained.nodes[i].id == id) return &record->retained.nodes[i];
    return nullptr;
  }
  // The user types into field id: its live text and caret.
  void type(std::uint64_t id, const char* typed) {
    // There is no null check, so the field must already be in the retained tree: apply has to run
    // before type. The typed bytes are borrowed and must outlive their use by later passes, which
    // is why the tests pass static arrays.
    WidgetNode* n = byId(id);
    n->label = typed;
    n->labelLength = std::strlen(typed);
    n->selection = TextSelection{1, n->labelLength, n->labelLength, 0, 0};
  }
};

// Fields 7 (declared empty in both passes), 8 (re-declared with a new text), 9 (re-declared with
// the typed text), 10 (disabled) and a selectable text; the second pass's declaration.
struct Tree {
  std::vector<WidgetNode> children;
  WidgetNode root{};
  // The root points into the children vector, so the vector must not grow after this, and a copied
  // Tree would still point at the first one's children.
  explicit Tree(bool second) {
    children = {input(""), input(second ? "new" : ""), input(second ? "typed9" : "", 9, 39),
                input("", 10, 36), input("plain", 11, 26)};
    children[1].id = 8;
    children[3].disabled = 1;
    children[4].selection.present = 1;
    root.id = 1;
    root.children = children.data();
    root.childCount = children.size();
  }
};

TEST(TextReconcileHook, TheRetainedPassThroughABuiltInRuleProgramKeepsTheSameTextState) {
  static const char kTyped7[] = "typed7", kTyped8[] = "typed8", kTyped9[] = "typed9", kTyped10[] = "typed10";
  View plain, hooked(&builtInReconcile);
  const Tree first(false), second(true);
  // Both views go through the same steps, so the hook is the only difference between them when
  // their states are compared.
  for (View* v : {&plain, &hooked}) {
    ASSERT_EQ(v->apply(first.root), PlatformError::Success);
    v->type(7, kTyped7);
    v->type(8, kTyped8);
    v->type(9, kTyped9);
    v->type(10, kTyped10);
    ASSERT_EQ(v->apply(second.root), PlatformError::Success);
  }
  for (std::uint64_t id : {7u, 8u, 9u, 10u, 11u}) {
    SCOPED_TRACE(id);
    ASSERT_NE(plain.byId(id), nullptr);
    ASSERT_NE(hooked.byId(id), nullptr);
    expectSame(stateOf(*hooked.byId(id)), stateOf(*plain.byId(id)));
  }
  EXPECT_EQ(text(*plain.byId(7)), "typed7");  // the rule itself, as a check on the fixture
  EXPECT_EQ(text(*plain.byId(8)), "new");
  // The re-declared text equals the typed one, so the caret stays at its end, byte 6 of "typed9".
  EXPECT_EQ(plain.byId(9)->selection.focus, 6u);
  EXPECT_EQ(text(*plain.byId(10)), "");
}

TEST(TextReconcileHook, TheAnswerDecidesAndOnlyFieldsWithLiveStateAsk) {
  static const char kTyped[] = "typed";
  View view(&fixedReconcile);
  std::vector<WidgetNode> children{input(""), input("", 11, 26), input("", 12)};
  children[2].disabled = 1;
  WidgetNode root{};
  root.id = 1;
  root.children = children.data();
  root.childCount = children.size();
  // The count is shared by the whole process, so it starts from zero here.
  gCalls = 0;
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(gCalls, 0);  // no live state yet
  view.type(7, kTyped);
  view.type(12, kTyped);
  gReply = {0};  // the declaration wins although it did not change
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(gCalls, 2);  // once to count the content, once to commit; the disabled field never asks
  ASSERT_EQ(gRequest.size(), wire::kRequest);
  // The declaration is empty as before, so it is unchanged, while the live "typed" differs from
  // it; only the first bit is set.
  EXPECT_EQ(gRequest[wire::kComparedAt], wire::kDeclaredUnchanged);
  EXPECT_EQ(gRequest[wire::kRetainedFlagsAt], wire::kSelectionPresent);
  EXPECT_EQ(get32(gRequest.data() + wire::kRetainedFocusAt), 5u);
  EXPECT_EQ(get32(gRequest.data() + wire::kIndexAt), 1u);  // after the root
  EXPECT_EQ(text(*view.byId(7)), "");
  EXPECT_EQ(view.byId(7)->selection.present, 0);
  // The pass above put the declared empty text back, so the field has to be typed into again
  // before each new answer is tried.
  view.type(7, kTyped);
  gReply = {wire::kRetain | wire::kKeepSelection};  // the declared text with the live caret
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(text(*view.byId(7)), "");
  EXPECT_EQ(view.byId(7)->selection.present, 1);
  EXPECT_EQ(view.byId(7)->selection.focus, 0u);  // clamped to the declared text
  view.type(7, kTyped);
  // Without the keep-selection bit the typed text still survives; the text and the selection are
  // separate decisions.
  gReply = {wire::kRetain | wire::kKeepLiveText};
  ASSERT_EQ(view.apply(root), PlatformError::Success);
  EXPECT_EQ(text(*view.byId(7)), "typed");
}

TEST(TextReconcileHook, BrokenAnswersEndTheProcess) {
  // In this style the child process runs the test again from its start up to the death statement,
  // instead of continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::vector<std::uint8_t> reply;
    const char* text;
  };
  // The value 12 is 4 + 8, both keep bits within the limit of 15 but without the retain bit 2. The
  // values 16 and 1 fail the range and the retain check in turn.
  const std::vector<Case> cases = {
      {"no answer", {}, "^invalid compiled text reconcile result\n"},
      {"two bytes", {2, 0}, "^invalid compiled text reconcile result\n"},
      {"a value of 16", {16}, "^invalid compiled text reconcile result\n"},
      {"keep live text without retain", {1}, "^invalid compiled text reconcile retention\n"},
      {"keep selection without retain", {12}, "^invalid compiled text reconcile retention\n"},
  };
  // The first apply has no live state and asks nothing, so the hook's first question, and with it
  // the broken reply, comes in the second apply, after typing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          static const char kTyped[] = "typed";
          View view(&fixedReconcile);
          std::vector<WidgetNode> children{input("")};
          WidgetNode root{};
          root.id = 1;
          root.children = children.data();
          root.childCount = children.size();
          (void)view.apply(root);
          view.type(7, kTyped);
          gReply = c.reply;
          (void)view.apply(root);
        },
        c.text);
  }
}

}  // namespace
}  // namespace ui::layout
