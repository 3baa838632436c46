/*
 * Checks that compiled programs and the built-in surface rules are interchangeable, that the
 * request bytes stay fixed, and that malformed answers end the process. The fixture builds a small
 * widget tree, installs hooks on view 0 and drives the public dismissal functions, then looks at
 * the resulting input state. BuiltInSurfaces computes its answers from the request bytes, while
 * Fixed returns whatever the test has stored in its static fields. Both keep their state in
 * statics because a hook is a plain function pointer, so a test has to reset that state before it
 * relies on it.
 */
#include "ui/input/surface_hooks.h"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/input/focus_moves.h"
#include "ui/input/input_test_support.h"
#include "ui/input/surfaces.h"
#include "ui/input/view_program_test_support.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace sd = surface_dismissal;
namespace ss = surface_scope;
namespace fr = focus_return;

// By kind, the popup and the dialog fall in the dialog class, the menu in the menu class and the
// tooltip in its own; group, button, menu item and text are no surfaces.
constexpr std::uint8_t kGroup = 0, kButton = 31, kPopup = 23, kMenu = 24, kMenuItem = 41, kText = 26,
                       kTooltip = 40, kDialog = 19;

// Reads the low byte first, independent of the host's byte order: bytes 21 and 1 give 21 + 256 =
// 277.
std::uint16_t read16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

// Test programs standing in for an application's compiled view and focus-return programs: they
// answer the dismissal, scope and focus-return questions by the built-in rules, read back from the
// request bytes alone.
struct BuiltInSurfaces {
  // Shared by scope, focus-return and dismissal questions; a test zeroes it before counting.
  static inline int calls = 0;
  static std::size_t scopes(const std::uint8_t* q, std::uint8_t* a) {
    const std::uint16_t n = read16(q + 2);
    auto node = [&](std::uint16_t i) { return q + ss::kHead + i * ss::kNode; };
    // Open means a nonzero class in the low two bits and no hidden bit. The own-layer bit is left
    // out on purpose of this test, since just the search among children needs it.
    auto open = [&](std::uint16_t i) { return (node(i)[ss::kClassAt] & 3) != 0 && (node(i)[ss::kClassAt] & ss::kHidden) == 0; };
    // Fills the head and all three indexes per node with 0xFFFF, which reads as none. The loop
    // then writes just the first index of each triple.
    std::memset(a, 0xFF, 2 + 6u * n);
    for (std::uint16_t i = 0; i < n; ++i) {
      std::uint16_t found = kNoSurfaceIndex;
      // Walks from the node towards the root and stops at the first hit. The step limit ends the
      // walk even if parent links formed a loop.
      for (std::uint16_t x = i, steps = 0; x != kNoSurfaceIndex && steps <= n && found == kNoSurfaceIndex; ++steps) {
        if (open(x)) {
          found = x;
          break;
        }
        std::int32_t best = 0;
        for (std::uint16_t k = 0; k < n; ++k) {
          // At each ancestor, the candidates are its open children that have their own layer,
          // which is how a sibling of a popup finds that popup.
          if (read16(node(k) + ss::kParentAt) != x || (node(k)[ss::kClassAt] & ss::kOwnLayer) == 0 || !open(k)) continue;
          const auto layer = static_cast<std::int32_t>(get32(node(k) + ss::kLayerAt));
          // The first candidate is taken whatever its layer, even a negative one. After that, an
          // equal layer also replaces the choice, so the later node wins a tie.
          if (found == kNoSurfaceIndex || layer >= best) found = k, best = layer;
        }
        x = read16(node(x) + ss::kParentAt);
      }
      put16(a + 2 + 6 * i, found);
    }
    return 2 + 6u * n;
  }
  static std::size_t focusReturn(const std::uint8_t* q, std::uint8_t* a) {
    const std::uint16_t n = read16(q + fr::kCountAt), s = read16(q + fr::kSurfaceAt);
    auto flags = [&](std::uint16_t i) { return q[fr::kHead + i * fr::kNode]; };
    auto parent = [&](std::uint16_t i) { return read16(q + fr::kHead + i * fr::kNode + 1); };
    std::uint16_t target = kNoSurfaceIndex;
    // Focus can return just from a surface that has its own layer and a parent, the anchor. A
    // surface sent as 0xFFFF fails s < n, so flags and parent are not read out of range.
    if (s < n && (flags(s) & fr::kOwnLayer) != 0 && parent(s) != kNoSurfaceIndex) {
      const std::uint16_t anchor = parent(s);
      if ((flags(anchor) & fr::kFocusTarget) != 0) target = anchor;
      // If the anchor cannot take focus, its first focusable child in index order is used,
      // skipping the surface itself.
      for (std::uint16_t k = 0; k < n && target == kNoSurfaceIndex; ++k)
        if (k != s && parent(k) == anchor && (flags(k) & fr::kFocusTarget) != 0) target = k;
    }
    put16(a, target);
    return fr::kResult;
  }
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    auto* a = static_cast<std::uint8_t*>(answer);
    ++calls;
    // Focus return is recognised by its first byte, a scope request by its 16-bit operation. What
    // is left belongs to the dismissal family and goes to the built-in answers.
    if (q[0] == fr::kOperation) return focusReturn(q, a);
    if (read16(q) == ss::kDismissal && length >= ss::kHead) return scopes(q, a);
    return builtInSurfaceDismissal(q, length, a);
  }
};

// Holds the tree builder, the hook installer and the scenario that is run once without and once
// with programs.
class SurfaceHooksTest : public InputFixture {
 protected:
  // Writes both hooks into view 0. A null hook leaves that decision to the built-in rules.
  void install(ExtensionHook view, ExtensionHook focus) {
    state_->views[0].viewProgram = reinterpret_cast<const void*>(view);
    state_->views[0].focusReturnProgram = reinterpret_cast<const void*>(focus);
  }
  // A base tree whose anchor holds a popup and a menu (the menu on a higher layer), a focusable
  // sibling, a tooltip and a dialog (a program may name only anchored surfaces, so the built-in
  // rule programs run over an anchored one).
  struct Tree {
    std::size_t anchor, popup, item, menu, menuItem, sibling, tooltip, dialog, dialogButton, base;
  };
  // Rebuilds the tree from nothing, so a test can call it repeatedly and undo earlier dismissals.
  // Ids run from 1 to 11 in creation order and indexes from 0 to 10, so the menu has id 5 and
  // index 4. Focus and listener fields hold ids, while the Tree members are indexes.
  Tree build(bool anchorFocusable, bool anchoredDialog = false) {
    nodes_.clear();
    Tree t{};
    const int root = static_cast<int>(node(-1, kGroup, 1, {0, 0, 320, 240}));
    t.anchor = node(root, anchorFocusable ? kButton : kGroup, 2, {0, 0, 50, 20});
    t.popup = node(static_cast<int>(t.anchor), kPopup, 3, {0, 20, 100, 100});
    at(t.popup).anchored = 1;
    t.item = node(static_cast<int>(t.popup), kMenuItem, 4, {0, 20, 100, 20});
    t.menu = node(static_cast<int>(t.anchor), kMenu, 5, {0, 20, 400, 400});
    // The explicit layer puts the menu above the popup, although both hang from the same anchor.
    at(t.menu).anchored = 1, at(t.menu).hasLayer = 1, at(t.menu).layer = 300;
    t.menuItem = node(static_cast<int>(t.menu), kMenuItem, 6, {0, 20, 100, 20});
    t.sibling = node(static_cast<int>(t.anchor), kButton, 7, {60, 0, 20, 20});
    t.tooltip = node(root, kTooltip, 8, {100, 100, 40, 20});
    at(t.tooltip).anchored = 1;
    t.dialog = node(root, kDialog, 9, {150, 150, 100, 80});
    at(t.dialog).anchored = anchoredDialog ? 1 : 0;
    t.dialogButton = node(static_cast<int>(t.dialog), kButton, 10, {160, 160, 40, 20});
    t.base = node(root, kText, 11, {0, 200, 40, 20});
    return t;
  }
  // Flattens the result together with focus, hover, cursor, press, the listener route and one
  // hidden digit per node. Comparing two strings therefore also catches differing side effects,
  // and a mismatch prints in readable form.
  std::string snapshot(const SurfaceDismissal& d) {
    const InputViewState& in = input();
    std::string s = fmt::format("present={} id={} status={} rect={},{},{},{} focus={} visible={}/{} hover={} cursor={} "
                                "pressed={} route=",
                                d.present, d.surfaceId, static_cast<int>(d.status), d.visible.x, d.visible.y,
                                d.visible.width, d.visible.height, in.focusedWidgetId, in.focusVisibleWidgetId,
                                in.focusVisible, in.hoveredWidgetId, state_->views[0].cursor, in.pressedWidgetId);
    for (std::uint64_t i = 0; i < in.listenerCount; ++i) s += fmt::format("{} ", in.listenerRoute[i]);
    s += "hidden=";
    for (std::size_t i = 0; i < nodes_.size(); ++i) s += (at(i).hidden & 1) != 0 ? "1" : "0";
    return s;
  }
  // Dismissals from several nodes with focus, hover, press and listeners in and out of surfaces.
  std::vector<std::string> scenario() {
    std::vector<std::string> out;
    for (int variant = 0; variant < 8; ++variant) {
      // Even variants have a focusable anchor and odd ones do not, so both the anchor and its
      // focusable child get used as focus targets.
      const Tree t = build(variant % 2 == 0, true);
      InputViewState& in = input();
      // Focus starts in the menu (id 6) for variants 0 to 3 and in the dialog (id 10) for the
      // rest.
      in.focusedWidgetId = variant < 4 ? 6 : 10;
      in.focusVisibleWidgetId = variant == 2 ? 4 : in.focusedWidgetId;
      in.focusVisible = 1;
      in.hoveredWidgetId = variant == 3 ? 11 : 6;
      state_->views[0].cursor = 1;
      in.pressedWidgetId = variant == 5 ? 6 : 10;
      // The route mixes ids inside and outside the surfaces with 0 and 999, which name no widget
      // of the tree.
      const std::uint64_t route[] = {1, 2, 5, 0, 6, 999, 10};
      std::memcpy(in.listenerRoute, route, sizeof route);
      in.listenerCount = std::size(route);
      const std::size_t from[] = {t.menuItem, t.sibling, t.item, t.dialogButton, t.base, t.tooltip, t.anchor, 999};
      out.push_back(snapshot(dismissSurfaceScope(*state_, 0, from[variant])));
      // The second dismissal starts three places further on and wraps round: variant 6 begins at
      // the anchor, then uses from[(6 + 3) % 8], the sibling. It acts on the tree as the first one
      // left it.
      out.push_back(snapshot(dismissSurfaceScope(*state_, 0, from[(variant + 3) % 8])));
      out.push_back(snapshot(dismissSurface(*state_, 0, t.popup)));
      // An index far beyond the eleven nodes covers the case of a surface that does not exist.
      out.push_back(snapshot(dismissSurface(*state_, 0, 5000)));
      const std::optional<std::uint64_t> to = focusReturnTarget(*state_, 0, t.menu);
      out.push_back(to ? std::to_string(*to) : "none");
      out.push_back(focusReturnTarget(*state_, 0, t.dialog) ? "dialog target" : "dialog none");
    }
    return out;
  }
};

TEST_F(SurfaceHooksTest, BuiltInRulePrograms) {
  // This run has to come before install, as it records what the built-in rules do without
  // programs.
  const std::vector<std::string> plain = scenario();
  install(&BuiltInSurfaces::program, &BuiltInSurfaces::program);
  BuiltInSurfaces::calls = 0;
  EXPECT_EQ(scenario(), plain);
  // Equal snapshots alone would also result if the hooks were ignored; the call count shows that
  // the programs were really asked.
  EXPECT_GT(BuiltInSurfaces::calls, 60);
}

TEST_F(SurfaceHooksTest, TheQuestionsArePinned) {
  // A lambda converts to a function pointer just when it captures nothing, so the log is static.
  // It outlives the test body and is therefore cleared first.
  static std::vector<std::vector<std::uint8_t>> seen;
  seen.clear();
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    seen.emplace_back(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    return BuiltInSurfaces::program(q, length, a, capacity);
  };
  // With a plain group as the anchor, focus return has to fall back to the anchor's child.
  const Tree t = build(false, true);
  install(capture, capture);
  InputViewState& in = input();
  in.focusedWidgetId = 6, in.focusVisibleWidgetId = 6, in.focusVisible = 1, in.hoveredWidgetId = 6;
  in.pressedWidgetId = 11;
  in.listenerRoute[0] = 1, in.listenerRoute[1] = 6, in.listenerRoute[2] = 0, in.listenerCount = 3;
  // The sibling is no surface and has no children, so the search moves up to the anchor and finds
  // the popup and the menu there.
  const SurfaceDismissal d = dismissSurfaceScope(*state_, 0, t.sibling);
  ASSERT_EQ(d.present, 1);
  EXPECT_EQ(d.surfaceId, 5u) << "the menu on the higher layer";
  EXPECT_EQ(in.focusedWidgetId, 7u) << "the anchor's first focusable child";
  // The six requests come in this order: scope table, permit, return focus, focus target, clear
  // states, listeners.
  ASSERT_EQ(seen.size(), 6u);
  const std::vector<std::uint8_t>& s = seen[0];
  const std::size_t n = nodes_.size();
  // With 11 nodes this is 4 + 77 = 81 bytes.
  ASSERT_EQ(s.size(), 4 + 7 * n);
  EXPECT_EQ(read16(&s[0]), 21);
  EXPECT_EQ(read16(&s[2]), n);
  auto scopeNode = [&](std::size_t i) { return &s[4 + 7 * i]; };
  EXPECT_EQ(scopeNode(t.menu)[0], ss::kClassMenu | ss::kOwnLayer);
  EXPECT_EQ(read16(scopeNode(t.menu) + 1), t.anchor);
  EXPECT_EQ(get32(scopeNode(t.menu) + 3), 300u);
  EXPECT_EQ(scopeNode(t.popup)[0], ss::kClassDialog | ss::kOwnLayer);
  EXPECT_EQ(scopeNode(t.tooltip)[0], ss::kClassTooltip | ss::kOwnLayer);
  EXPECT_EQ(scopeNode(t.dialog)[0], ss::kClassDialog | ss::kOwnLayer);
  EXPECT_EQ(get32(scopeNode(t.dialog) + 3), 300u) << "a dialog's own layer";
  EXPECT_EQ(get32(scopeNode(t.sibling) + 3), 0u) << "no layer for a node that is no surface";
  EXPECT_EQ(read16(scopeNode(0) + 1), 0xFFFF);
  EXPECT_EQ(scopeNode(t.base)[0], 0);
  EXPECT_EQ(seen[1], (std::vector<std::uint8_t>{28, 0, sd::kSurfaceValid}));
  EXPECT_EQ(seen[2], (std::vector<std::uint8_t>{28, 2, 1}));
  const std::vector<std::uint8_t>& f = seen[3];
  ASSERT_EQ(f.size(), 6 + 3 * n);
  EXPECT_EQ(f[0], 22);
  EXPECT_EQ(f[1], fr::kFocusInside);
  EXPECT_EQ(read16(&f[2]), n);
  EXPECT_EQ(read16(&f[4]), t.menu);
  // The flags add up to 2 + 4 = 6; the focus-target bit is absent, so the menu itself cannot
  // receive focus.
  EXPECT_EQ(f[6 + 3 * t.menu], fr::kOwnLayer | fr::kSurfaceKind);
  EXPECT_EQ(read16(&f[6 + 3 * t.menu + 1]), t.anchor);
  EXPECT_EQ(f[6 + 3 * t.sibling], fr::kFocusTarget);
  EXPECT_EQ(f[6 + 3 * t.anchor], 0);
  // Focus is already on id 7 and the press on id 11 is outside the menu, which leaves the hover on
  // id 6 as the one bit set.
  EXPECT_EQ(seen[4], (std::vector<std::uint8_t>{28, 3, sd::kHoveredInside})) << "focus moved out first";
  // After the count of 3 come the flags for ids 1, 6 and 0. Just 6 lies in the menu, so one entry
  // is dropped and two remain.
  EXPECT_EQ(seen[5], (std::vector<std::uint8_t>{28, 4, 3, 0, 0, 1, 0}));
  EXPECT_EQ(in.listenerCount, 2u);
  EXPECT_EQ(in.hoveredWidgetId, 0u);
  EXPECT_EQ(in.pressedWidgetId, 11u);
}

// Programs whose answers are fixed by the test.
struct Fixed {
  // The defaults permit the dismissal, return focus, clear every state and drop every listener. A
  // test then changes just the answer it is about.
  static inline std::uint8_t permit = 1, returnFocus = 1, clear = 31, listener = 0;
  // Sizes are set apart from the contents, so a test can report a wrong length while the bytes
  // themselves are valid.
  static inline std::size_t dismissalSize = 1, listenerExtra = 0, focusSize = 2;
  static inline std::uint16_t focusIndex = kNoSurfaceIndex;
  static inline std::vector<std::uint16_t> table;  // head, then three per node
  static inline int scopeExtra = 0;
  static inline std::uint16_t operation = 0;
  // Needs the current node count: the table holds 1 + 3n values, and an answer of any other length
  // is rejected. With 11 nodes that is 34 values, or 68 bytes.
  static void reset(std::size_t n) {
    permit = 1, returnFocus = 1, clear = 31, listener = 0;
    dismissalSize = 1, listenerExtra = 0, focusSize = 2, scopeExtra = 0;
    focusIndex = kNoSurfaceIndex;
    table.assign(1 + 3 * n, kNoSurfaceIndex);
  }
  // The comma expressions store the answer first and then return the configured size as its
  // length.
  static std::size_t program(const void* question, std::size_t, void* answer, std::size_t capacity) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    auto* a = static_cast<std::uint8_t*>(answer);
    if (q[0] == fr::kOperation) return put16(a, focusIndex), focusSize;
    // Dismissal requests cannot match here: read as 16 bits, family 28 with questions 0, 2, 3 and
    // 4 gives 28, 540, 796 and 1052, none of them a scope operation.
    if (read16(q) == ss::kDismissal || read16(q) == ss::kMenus || read16(q) == ss::kSurfaces) {
      operation = read16(q);
      for (std::size_t i = 0; i < table.size(); ++i) put16(a + 2 * i, table[i]);
      return static_cast<std::size_t>(static_cast<int>(2 * table.size()) + scopeExtra);
    }
    switch (q[sd::kQuestionAt]) {
      case sd::kPermit: return a[0] = permit, dismissalSize;
      case sd::kReturnFocus: return a[0] = returnFocus, dismissalSize;
      case sd::kClearStates: return a[0] = clear, dismissalSize;
      default: {
        const std::uint16_t n = read16(q + sd::kListenerCountAt);
        // The fill stops at the capacity. A listenerExtra of 1 changes just the reported length
        // and writes nothing beyond the buffer.
        std::memset(a, listener, std::min<std::size_t>(capacity, n));
        return n + listenerExtra;
      }
    }
  }
};

TEST_F(SurfaceHooksTest, TheProgramsAnswersDecide) {
  const Tree t = build(true);
  install(&Fixed::program, &Fixed::program);
  Fixed::reset(nodes_.size());
  // Node i's first index is table[1 + 3i], so the base node at index 10 uses table[31]. By the
  // rules in BuiltInSurfaces the base would lead to the tooltip under the root; getting the popup
  // shows that the table decides.
  Fixed::table[1 + 3 * t.base] = static_cast<std::uint16_t>(t.popup);
  InputViewState& in = input();
  // Focus and hover sit on the base node, outside the popup, so the changes checked below come
  // from the program's answers and not from membership.
  in.focusedWidgetId = 11, in.hoveredWidgetId = 11, state_->views[0].cursor = 1;
  in.listenerRoute[0] = 1, in.listenerRoute[1] = 0, in.listenerCount = 2;
  Fixed::permit = 0;
  EXPECT_EQ(dismissSurfaceScope(*state_, 0, t.base).present, 0) << "the program keeps the surface";
  EXPECT_EQ(at(t.popup).hidden & 1, 0);
  Fixed::permit = 1;
  Fixed::focusIndex = static_cast<std::uint16_t>(t.dialogButton);
  const SurfaceDismissal d = dismissSurfaceScope(*state_, 0, t.base);
  ASSERT_EQ(d.present, 1);
  EXPECT_EQ(d.surfaceId, 3u) << "the table's scope, for a node of the base tree";
  EXPECT_EQ(in.focusedWidgetId, 10u) << "focus returns where the program says, though it was outside";
  EXPECT_EQ(in.focusVisibleWidgetId, 0u) << "clear-states bit 0";
  EXPECT_EQ(in.hoveredWidgetId, 0u);
  EXPECT_EQ(state_->views[0].cursor, 0);
  EXPECT_EQ(in.listenerCount, 0u) << "the program drops every entry, id 0 included";
  Fixed::table[1 + 3 * t.base] = kNoSurfaceIndex;  // the hidden popup may no longer be named
  EXPECT_EQ(dismissSurfaceScope(*state_, 0, t.item).present, 0) << "no scope in the table";
  // Refusing focus return leaves focus on id 10, even though focusIndex still names a target.
  Fixed::clear = 0, Fixed::returnFocus = 0;
  in.hoveredWidgetId = 6;
  EXPECT_EQ(dismissSurface(*state_, 0, t.menu).present, 1);
  EXPECT_EQ(in.hoveredWidgetId, 6u) << "clear-states 0 keeps the hover inside";
  EXPECT_EQ(in.focusedWidgetId, 10u);
}

TEST_F(SurfaceHooksTest, EscapeAndMenuActivationCloseWhatTheProgramNames) {
  const Tree t = build(true, true);
  install(&Fixed::program, nullptr);
  Fixed::reset(nodes_.size());
  // The head answers the call that has no focused node (id 0), while the per-node entries answer
  // calls that start from a node.
  Fixed::table[0] = static_cast<std::uint16_t>(t.tooltip);
  const SurfaceDismissal escape = dismissTopSurface(*state_, 0, 0);
  EXPECT_EQ(Fixed::operation, ss::kDismissal);
  ASSERT_EQ(escape.present, 1);
  EXPECT_EQ(escape.surfaceId, 8u) << "the head of the dismissal table, a tooltip here";
  // The tooltip is hidden by now, and naming it again would be rejected as ineligible.
  Fixed::table[0] = kNoSurfaceIndex;
  EXPECT_EQ(dismissTopSurface(*state_, 0, 0).present, 0) << "a head of none closes nothing";
  EXPECT_EQ(at(t.menu).hidden & 1, 0);
  Fixed::table[1 + 3 * t.base] = static_cast<std::uint16_t>(t.popup);
  const SurfaceDismissal scoped = dismissTopSurface(*state_, 0, 11);
  EXPECT_EQ(Fixed::operation, ss::kSurfaces) << "the focused node's scope comes first";
  ASSERT_EQ(scoped.present, 1);
  EXPECT_EQ(scoped.surfaceId, 3u) << "the surface the scope table names for the focused node";
  // Clears the base entry as well, because it names the popup that was just hidden and the whole
  // table is checked on each call.
  Fixed::reset(nodes_.size());
  // For menus, the second index of the triple names the owning menu. The menu item has index 5, so
  // this is table[1 + 15 + 1] = table[17].
  Fixed::table[1 + 3 * t.menuItem + 1] = static_cast<std::uint16_t>(t.menu);
  const SurfaceDismissal owning = dismissOwningMenu(*state_, 0, 6);
  EXPECT_EQ(Fixed::operation, ss::kMenus);
  ASSERT_EQ(owning.present, 1);
  EXPECT_EQ(owning.surfaceId, 5u);
  Fixed::reset(nodes_.size());
  EXPECT_EQ(dismissOwningMenu(*state_, 0, 4).present, 0) << "no menu named for the node";
}

TEST_F(SurfaceHooksTest, BrokenAnswersEndTheProcess) {
  // The threadsafe style runs the test again in a new process for each death check instead of
  // continuing after a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Tree t = build(true);
  install(&Fixed::program, &Fixed::program);
  // Focus and one listener entry lie inside the popup, which gives the focus-return and listener
  // questions real content to answer.
  input().focusedWidgetId = 4;
  input().listenerRoute[0] = 4, input().listenerCount = 1;
  // The spoil functions are lambdas without captures, so they can reach the node indexes just
  // through a static.
  static Tree tree;
  tree = t;
  struct Case {
    const char* text;
    void (*spoil)();
    bool viaScope;
  };
  // Each case breaks one answer and keeps the other defaults, so the dismissal proceeds as far as
  // the broken question. Limits are overstepped narrowly where possible, as with clear = 32
  // against a maximum of 31. Table slots 0, 2 and 3 are the head and the second and third index of
  // node 0.
  const Case cases[] = {
      {"invalid compiled surface dismissal result", [] { Fixed::dismissalSize = 2; }, false},
      {"invalid compiled surface dismissal result", [] { Fixed::permit = 2; }, false},
      {"invalid compiled surface dismissal result", [] { Fixed::returnFocus = 2; }, false},
      {"invalid compiled surface dismissal result", [] { Fixed::clear = 32; }, false},
      {"invalid compiled surface listener result", [] { Fixed::listenerExtra = 1; }, false},
      {"invalid compiled surface listener action", [] { Fixed::listener = 2; }, false},
      {"invalid compiled focus return result", [] { Fixed::focusSize = 1; }, false},
      {"invalid compiled focus return index", [] { Fixed::focusIndex = 5000; }, false},
      {"ineligible compiled focus return target", [] { Fixed::focusIndex = static_cast<std::uint16_t>(tree.base); }, false},
      {"invalid compiled surface scope result", [] { Fixed::scopeExtra = -1; }, true},
      {"invalid compiled surface scope index", [] { Fixed::table[0] = 4000; }, true},
      {"ineligible compiled surface scope index", [] { Fixed::table[2] = static_cast<std::uint16_t>(tree.base); }, true},
      {"unanchored compiled surface scope index", [] { Fixed::table[0] = static_cast<std::uint16_t>(tree.dialog); }, true},
      {"unanchored compiled surface scope index", [] { Fixed::table[3] = static_cast<std::uint16_t>(tree.dialog); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Takes back the previous case's change. The dismissals themselves die in the child process,
    // so the tree here stays as built and the popup is still open for the checks after the loop.
    Fixed::reset(nodes_.size());
    c.spoil();
    if (c.viaScope) EXPECT_DEATH((void)dismissSurfaceScope(*state_, 0, t.item), c.text);
    else EXPECT_DEATH((void)dismissSurface(*state_, 0, t.popup), c.text);
  }
  Fixed::reset(nodes_.size());
  // The popup counts as a dialog, which a dismissal table may name but a menu table may not.
  Fixed::table[1 + 3 * t.item + 1] = static_cast<std::uint16_t>(t.popup);
  EXPECT_DEATH((void)dismissOwningMenu(*state_, 0, 4), "ineligible compiled surface scope index")
      << "a menu table names menus only";
  Fixed::reset(nodes_.size());
  // The same dialog in slot 0 or 3 ends the process in the cases above; in slot 2, the middle
  // index of node 0, it is accepted and the popup closes as usual.
  Fixed::table[2] = static_cast<std::uint16_t>(t.dialog);  // a second index need not be anchored
  Fixed::table[1 + 3 * t.item] = static_cast<std::uint16_t>(t.popup);
  EXPECT_EQ(dismissSurfaceScope(*state_, 0, t.item).surfaceId, 3u);
}

}  // namespace
}  // namespace ui::input
