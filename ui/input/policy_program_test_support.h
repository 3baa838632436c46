// A test program standing in for an application's compiled widget policy program, answering
// every question a widget's policy program is asked in ui/input by the built-in rules: with it
// installed, the results must equal those without a program.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ui/input/control_hooks.h"
#include "ui/input/focus_hooks.h"
#include "ui/input/scroll_hooks.h"
#include "ui/input/selection_hooks.h"
#include "ui/input/semantic_hooks.h"
#include "ui/input/text_pointer_hooks.h"
#include "ui/input/widget_queries.h"
#include "ui/layout/layout_program.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {

namespace kc = keyboard_control;

// Requests are packed bytes, so a 16-bit field may lie at an odd address. Copying it avoids an
// unaligned read and takes the bytes in the machine's own order.
inline std::uint16_t read16(const std::uint8_t* at) {
  std::uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}
namespace sc = step_control;

// A test program standing in for an application's compiled widget policy: it answers the keyboard
// and step questions, the semantic actions and the scroll offsets by the built-in rules, read
// back from the request bytes alone.
struct BuiltInPolicy {
  static bool activation(std::uint8_t key) { return key == 1 || key == 2; }
  // Keys 3 to 8 are the ones step() reads as back, forward, start and end. Its page keys, 9 and
  // 10, are left out.
  static bool navigation(std::uint8_t key) { return key >= 3 && key <= 8; }
  // Tree items are judged first and fall through to the class switch when no tree rule fits, so a
  // tree item can still be answered by its class.
  static std::size_t keyboard(const std::uint8_t* q, std::uint8_t* a) {
    const std::uint8_t cls = q[kc::kClassAt], key = q[kc::kKeyAt], flags = q[kc::kFlagsAt], exp = q[kc::kExpansionAt];
    const bool command = (flags & kc::kFlagCommand) != 0;
    auto answer = [&](std::uint8_t code) {
      // The second byte follows from the code: 1 and 2 are repeated, 3 becomes 5 with a command
      // and 4 without one, and any other code gives 0.
      a[0] = code;
      a[1] = code == 1 ? 1 : code == 2 ? 2 : code == 3 ? (command ? 5 : 4) : 0;
      return kc::kResult;
    };
    if ((flags & kc::kFlagTreeItem) != 0) {
      if (activation(key)) return answer(3);
      // This test must come before the expansion test. When selection follows focus, key 5 on an
      // item with expansion 2 answers 3 here; otherwise it goes on to answer 2.
      if (navigation(key) && (flags & kc::kFlagFollowsFocus) != 0) return answer(3);
      if (navigation(key) && ((key == 5 && exp == 2) || (key == 6 && exp == 1))) return answer(2);
    }
    switch (cls) {
      case 5: case 6: case 7: case 8: case 9: return answer(activation(key) ? 2 : 0);
      case 1: case 2: return answer(activation(key) ? 1 : 0);
      case 3: case 4: return answer(activation(key) || ((key == 3 || key == 4) && exp != 2) ? 1 : 0);
      case 10:
        if ((flags & kc::kFlagArrowsSelect) != 0 && navigation(key)) return answer(3);
        return answer(activation(key) ? 3 : 0);
      case 11: case 12: case 13: case 14: return answer(activation(key) ? 3 : 0);
      case 15: case 16: case 18: case 19: case 20: case 21: return answer(kc::kCodeStep);
      case 17: return answer((flags & kc::kFlagVirtual) != 0 ? kc::kCodeStep : 0);
      // Any other class must be both pressable and focusable before an activation key answers 1.
      default:
        return answer(activation(key) && (flags & kc::kFlagPressable) != 0 && (flags & kc::kFlagFocusable) != 0 ? 1
                                                                                                                 : 0);
    }
  }
  static std::size_t setValue(std::uint8_t* a, float raw, float current) {
    a[sc::kActionAt] = 1;
    // The direction is taken from the raw value, before clamping. From 1 a step of 0.05 asks for
    // 1.05, so the direction is 1 although the stored value stays 1. Asking for exactly 1 from 1
    // gives direction 0.
    a[sc::kDirectionAt] = raw > current ? 1 : raw < current ? 2 : 0;
    putF(a + sc::kAnswerValueAt, std::max(std::min(raw, 1.0f), 0.0f));
    return sc::kResult;
  }
  static std::size_t step(const std::uint8_t* q, std::uint8_t* a) {
    // Cleared first, so that a key which no branch handles returns action 0 with zero deltas.
    std::memset(a, 0, sc::kResult);
    const std::uint8_t cls = q[sc::kClassAt], key = q[sc::kKeyAt], flags = q[sc::kFlagsAt];
    const float v = getF(q + sc::kValueAt);
    if (cls == 15 || cls == 16) {
      // Bit 1 doubles the step: from 0.5, key 6 gives 0.55 or 0.6. Keys 3 and 4 work for class 15
      // alone, where 3 raises the value and 4 lowers it.
      const float s = (flags & 1u) != 0 ? 0.1f : 0.05f;
      const bool slider = cls == 15;
      if (key == 7) return setValue(a, 0, v);
      if (key == 8) return setValue(a, 1, v);
      if (key == 6 || (slider && key == 3)) return setValue(a, v + s, v);
      if (key == 5 || (slider && key == 4)) return setValue(a, v - s, v);
      return sc::kResult;
    }
    // The comma expression sets two bytes and then returns the size. Start and end need no
    // distance, so both deltas stay 0.
    if (key == 7) return a[sc::kActionAt] = 3, a[sc::kDirectionAt] = 2, sc::kResult;
    if (key == 8) return a[sc::kActionAt] = 4, a[sc::kDirectionAt] = 1, sc::kResult;
    const float ex = getF(q + sc::kExtentXAt), ey = getF(q + sc::kExtentYAt);
    // A line is 35% of the extent but at least 24, and a page 85% but at least a line. An extent
    // of 100 gives 35 and 85; an extent of 20 gives 24 for both.
    const auto line = [](float e) { return std::max(0.35f * e, 24.0f); };
    const auto page = [&](float e) { return std::max(line(e), 0.85f * e); };
    const bool container6 = cls == 18 && (flags & 2u) == 0;
    float dx = 0, dy = 0;
    // With two axes, keys 5 and 6 move sideways while 3, 4 and the page keys move up and down.
    // With one axis, in the other branch, 3 and 5 both mean back and 4 and 6 both mean forward.
    if (container6 && (flags & 8u) != 0) {
      if (key == 5) dx = -line(ex);
      else if (key == 6) dx = line(ex);
      else if (key == 3) dy = -line(ey);
      else if (key == 4) dy = line(ey);
      else if (key == 9) dy = -page(ey);
      else if (key == 10) dy = page(ey);
      else return sc::kResult;
    } else {
      const bool sideways = container6 && (flags & 4u) != 0;
      const float e = sideways ? ex : ey;
      float d;
      if (key == 5 || key == 3) d = -line(e);
      else if (key == 6 || key == 4) d = line(e);
      else if (key == 9) d = -page(e);
      else if (key == 10) d = page(e);
      else return sc::kResult;
      (sideways ? dx : dy) = d;
    }
    // The branches above set just one of dx and dy, and a line is at least 24, so the non-zero one
    // gives the direction.
    const float s = dy != 0 ? dy : dx;
    a[sc::kActionAt] = 2;
    a[sc::kDirectionAt] = s > 0 ? 1 : s < 0 ? 2 : 0;
    putF(a + sc::kDeltaXAt, dx);
    putF(a + sc::kDeltaYAt, dy);
    return sc::kResult;
  }
  static std::size_t semantic(const std::uint8_t* q, std::uint8_t* a) {
    namespace sa = semantic_actions;
    const std::uint8_t k = q[sa::kKindAt], flags = q[sa::kFlagsAt];
    std::uint16_t explicitActions;
    std::memcpy(&explicitActions, q + sa::kActionsAt, 2);
    const bool command = (flags & sa::kFlagCommand) != 0, tree = (flags & sa::kFlagTreeItem) != 0;
    std::uint16_t d = 0;
    // A disabled widget gets no default actions, but the explicit ones from the request still
    // reach the effective set below.
    if ((flags & sa::kFlagDisabled) == 0) {
      if ((flags & sa::kFlagFocusable) != 0 || tree || inKindSet(kFocusableKinds, k)) d |= kActionFocus;
      if (k == 14 || k == 32 || k == 47 || k == 49 || k == 50) d |= kActionToggle;
      if (k == 16) d |= kActionDrag;
      if ((k >= 19 && k <= 21) || (k >= 23 && k <= 25) || k == 40) d |= kActionDismiss;
      if (k == 31 || k == 33 || k == 34) d |= kActionPress;
      if ((k >= 35 && k <= 37) || k == 39) d |= kActionSetText | kActionSetSelection;
      if (k == 38) d |= kActionPress | kActionSetText | kActionSetSelection;
      if (k == 41) d |= kActionPress | kActionSelect;
      if (k == 42 || k == 44 || k == 46 || k == 48) d |= kActionSelect | (command ? kActionPress : 0);
      if (k == 51) d |= kActionIncrement | kActionDecrement;
      if (k == 58) d |= kActionDrag | kActionIncrement | kActionDecrement;
      if (tree) d |= kActionSelect | (command ? kActionPress : 0);
    }
    std::uint16_t e = static_cast<std::uint16_t>(explicitActions | d);
    // Read-only removes text setting from the effective set even when it was asked for explicitly.
    // The default set d is written out with it still in place.
    if ((flags & sa::kFlagReadOnly) != 0) e = static_cast<std::uint16_t>(e & ~kActionSetText);
    put16(a + sa::kEffectiveAt, e);
    put16(a + sa::kDefaultAt, d);
    // Looks at the tree flag and the kind alone: neither the disabled flag nor the focusable flag
    // changes this byte.
    a[sa::kFocusableAt] = tree || inKindSet(kFocusableKinds, k) ? 1 : 0;
    return sa::kResult;
  }
  static std::size_t scroll(const std::uint8_t* q, std::uint8_t* a) {
    namespace sp = scroll_policy;
    const float offset = getF(q + sp::kOffsetAt), viewport = getF(q + sp::kViewportAt),
                content = getF(q + sp::kContentAt), change = getF(q + sp::kChangeAt);
    // The inner max keeps the upper limit from falling below 0 when the content is shorter than
    // the viewport, as std::clamp requires. Offset 30 plus 1000 with content 400 and viewport 100
    // gives 300.
    putF(a + sp::kAnswerOffsetAt, std::clamp(offset + change, 0.0f, std::max(content - viewport, 0.0f)));
    putF(a + sp::kAnswerSecondAt, 0);
    return sp::kResult;
  }
  static std::size_t slider(const std::uint8_t* q, std::uint8_t* a) {
    putF(a, std::max(std::min(getF(q + slider_policy::kValueAt), 1.0f), 0.0f));
    return slider_policy::kResult;
  }
  static std::size_t toggle(const std::uint8_t* q, std::uint8_t* a) {
    a[0] = q[1] != 0 ? 0 : 1;
    return state_policy::kResult;
  }
  static std::size_t resizable(const std::uint8_t* q, std::uint8_t* a) {
    namespace rp = resizable_policy;
    // A width of 100 dragged by -80 asks for 20; with a minimum of 30 the fixed 48 wins.
    putF(a, std::max({getF(q + rp::kMinimumAt), 48.0f, getF(q + rp::kWidthAt) + getF(q + rp::kDeltaAt)}));
    return rp::kResult;
  }
  // Raised on each call of program, including calls that end without an answer.
  static inline int calls = 0;
  // The arrow target of a composite widget's item: its next or previous sibling of the same kind
  // that may take focus, along the group's axis (toggles and tabs across, menu and list items
  // down), without wrapping; radios step both ways and wrap.
  static std::size_t target(const std::uint8_t* q, std::uint8_t* a) {
    namespace pt = policy_target;
    const std::uint8_t d = q[pt::kDirectionAt];
    const std::uint16_t at = read16(q + pt::kNodeAt), count = read16(q + pt::kCountAt);
    const auto entry = [&](std::uint32_t i) { return q + pt::kHead + pt::kEntry * i; };
    const auto parent = [&](std::uint32_t i) { return read16(entry(i) + pt::kParentAt); };
    const bool toggleRequest = entry(at)[pt::kRoleAt] == 1;  // the toggle layout marks kind 32 as 1
    const std::uint8_t kind = toggleRequest ? 32 : entry(at)[pt::kRoleAt];
    const auto sameKind = [&](std::uint32_t i) {
      return toggleRequest ? entry(i)[pt::kRoleAt] == 1 : entry(i)[pt::kRoleAt] == kind;
    };
    const auto eligible = [&](std::uint32_t i) {
      return toggleRequest ? (entry(i)[pt::kFlagsAt] & 2u) != 0 : (entry(i)[pt::kFlagsAt] & 1u) != 0;
    };
    const std::uint16_t group = parent(at);
    // 63 stands for "no parent" and matches none of the group kinds below, so without a parent an
    // item of kind 48 is the only one that can move.
    const std::uint8_t groupKind = group == pt::kNone ? 63 : entry(group)[pt::kRoleAt];
    const bool across = d == 2 || d == 3, forward = d == 3 || d == 5;
    bool moves = kind == 48;
    if (toggleRequest) moves = across && groupKind == 2;  // kind 13
    if (kind == 46) moves = across && groupKind == 12;
    if (kind == 41) moves = !across && (groupKind == 24 || groupKind == 25);
    if (kind == 42) moves = !across && groupKind == 7;
    std::uint16_t answer = pt::kNone;
    if (moves) {
      // The asking item is listed even when it may not take focus. Its own position is needed to
      // tell which item is next.
      std::vector<std::uint16_t> items;
      for (std::uint32_t i = 0; i < count; ++i)
        if (parent(i) == group && sameKind(i) && (eligible(i) || i == at)) items.push_back(static_cast<std::uint16_t>(i));
      const auto self = std::find(items.begin(), items.end(), at);
      const std::ptrdiff_t i = self - items.begin(), n = static_cast<std::ptrdiff_t>(items.size());
      std::ptrdiff_t next = forward ? i + 1 : i - 1;
      // Adding n first keeps the remainder from going negative: with three items, stepping back
      // from 0 gives (-1 + 3) % 3 = 2. A lone item wraps to itself, which the check below turns
      // into no answer.
      if (kind == 48) next = (next + n) % n;
      if (next >= 0 && next < n && items[static_cast<std::size_t>(next)] != at) answer = items[static_cast<std::size_t>(next)];
    }
    put16(a, answer);
    return pt::kResult;
  }
  // The selection group and group target of a list item, tab, menu item, radio or tree item: tree
  // items (6-byte entries) by their nearest tree root; menu items (an answer of n + 1 bytes) as
  // siblings, allowed when the group holds a selection; the others by their nearest group-class
  // ancestor (a radio group, list or tab bar), else as siblings without one, which is the
  // built-in rule wherever items sit directly in their list or tab bar.
  static std::size_t selection(const std::uint8_t* q, std::size_t length, std::uint8_t* a, std::size_t capacity) {
    namespace sl = selection_policy;
    const std::uint16_t asker = read16(q + sl::kAskerAt), n = read16(q + sl::kCountAt);
    // Nothing in the request names its layout; the entry size is worked out from the total length
    // and the count.
    const bool tree = length == sl::kHead + sl::kTreeEntry * n;
    const std::size_t size = tree ? sl::kTreeEntry : sl::kEntry;
    const auto entry = [&](std::uint32_t i) { return q + sl::kHead + size * i; };
    const auto parent = [&](std::uint32_t i) { return read16(entry(i) + sl::kParentAt); };
    const auto groupOf = [&](std::uint16_t i) {
      // The step limit ends the walk if the parent links form a loop; a proper chain has at most n
      // links.
      for (std::uint16_t at = parent(i), steps = 0; at != sl::kNone && steps <= n; at = parent(at), ++steps)
        if (tree ? (entry(at)[sl::kClassAt] & sl::kTreeRoot) != 0 : entry(at)[sl::kClassAt] == 2) return at;
      return sl::kNone;
    };
    // The target question is answered with a two-byte group index, unlike the selection question,
    // which fills one byte per entry.
    if (q[sl::kQuestionAt] == sl::kTarget) return put16(a, groupOf(asker)), 2;
    const bool menu = !tree && capacity == n + 1u;
    bool held = false;
    for (std::uint16_t k = 0; k < n; ++k) {
      const std::uint8_t c = entry(k)[sl::kClassAt];
      bool member;
      if (tree) member = (c & sl::kTreeItem) != 0 && groupOf(k) == groupOf(asker);
      else if (menu) member = c == 1 && parent(k) == parent(asker);
      else member = c == 1 && groupOf(k) == groupOf(asker) && (groupOf(k) != sl::kNone || parent(k) == parent(asker));
      a[k] = member ? 1 : 0;
      // The asker's own selection counts even if the asker is not a member. The result is used for
      // menus alone, whose answer has one extra byte for it after the n member bytes.
      if ((member || k == asker) && (entry(k)[sl::kFlagsAt] & sl::kSelected) != 0) held = true;
    }
    if (menu) return a[n] = held ? 1 : 0, n + 1u;
    return n;
  }
  // The text-pointer range: the built-in range the request carries.
  static std::size_t pointerRange(const std::uint8_t* q, std::uint8_t* a) {
    std::memcpy(a + text_pointer::kStartAt, q + text_pointer::kProposedStartAt, 8);
    std::memcpy(a + text_pointer::kEndAt, q + text_pointer::kProposedEndAt, 8);
    return text_pointer::kResult;
  }
  // Finds the kind of question from its length and, for most kinds, its first byte. Questions of
  // varying size come first and must match the exact length that their own count implies, so a
  // fixed-size request is not taken for one of them by its first byte alone. An unknown question
  // returns 0.
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t capacity) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    auto* a = static_cast<std::uint8_t*>(answer);
    ++calls;
    if (length >= selection_policy::kHead && (q[0] == selection_policy::kSelect || q[0] == selection_policy::kTarget)) {
      const std::uint16_t n = read16(q + selection_policy::kCountAt);
      if (length == selection_policy::kHead + selection_policy::kEntry * n ||
          length == selection_policy::kHead + selection_policy::kTreeEntry * n)
        return selection(q, length, a, capacity);
    }
    if (length >= text_pointer::kHeader && q[0] == text_pointer::kOperation) {
      std::uint64_t n;
      std::memcpy(&n, q + text_pointer::kTextLengthAt, 8);
      if (length == text_pointer::kHeader + n) return pointerRange(q, a);
    }
    if (length > policy_target::kHead && q[0] >= 2 && q[0] <= 5 &&
        length == policy_target::kHead + policy_target::kEntry * read16(q + policy_target::kCountAt))
      return target(q, a);
    if (length == kc::kRequest && q[0] == kc::kOperation) return keyboard(q, a);
    if (length == sc::kRequest && q[0] == sc::kOperation) return step(q, a);
    if (length == semantic_actions::kRequest && q[0] == semantic_actions::kOperation) return semantic(q, a);
    if (length == scroll_policy::kRequest && q[0] == scroll_policy::kKind) return scroll(q, a);
    // The slider question, like the resizable one below, is recognised by its length alone.
    if (length == slider_policy::kRequest) return slider(q, a);
    if (length == state_policy::kRequest && q[0] == state_policy::kToggleOperation) return toggle(q, a);
    if (length == resizable_policy::kRequest) return resizable(q, a);
    return 0;
  }
};


// A test program standing in for an application's compiled split policy: the built-in ratio rule
// (a requested ratio kept above 0, the panes' minimums, a stored 0 read as 0.5), from the request.
struct BuiltInSplit {
  static inline int calls = 0;
  static std::size_t program(const void* question, std::size_t, void* answer, std::size_t) {
    namespace sp = layout::split_policy;
    ++calls;
    const auto* q = static_cast<const std::uint8_t*>(question);
    float r = getF(q + sp::kRatioAt);
    const float available = getF(q + sp::kAvailableAt);
    const float m1 = getF(q + sp::kFirstMinimumAt), m2 = getF(q + sp::kSecondMinimumAt);
    // Without this floor a requested 0 would look like a stored 0 further down and jump to 0.5.
    // Raised to 0.0001, it ends at the lower limit instead.
    if (q[sp::kRequestedAt] != 0) r = std::max(r, 0.0001f);
    float lo = 0, hi = 1;
    // With no width to share, the limits stay 0 and 1 and the divisions below are skipped.
    if (available > 0) {
      lo = std::min(std::max(std::max(m1, 0.0f) / available, 0.0f), 1.0f);
      hi = std::min(std::max(1.0f - std::max(m2, 0.0f) / available, 0.0f), 1.0f);
      // When the minimums do not fit, both limits become the first minimum's share of the two.
      // With 100 available and minimums 90 and 30, lo is 0.9 and hi is 0.7, which gives 0.9 / (0.9
      // + 0.3) = 0.75.
      if (lo > hi) hi = lo = lo / std::max(lo + (1.0f - hi), 0.0001f);
    }
    // Zero, negative, infinite and NaN ratios all read as 0.5 here, before the limits are applied.
    const float p = r > 0 && std::isfinite(r) ? std::min(r, 1.0f) : 0.5f;
    putF(static_cast<std::uint8_t*>(answer), std::max(lo, std::min(p, hi)));
    return sp::kResult;
  }
};

}  // namespace ui::input
