// Test programs standing in for an application's compiled input programs, each answering its
// family's questions by the built-in rules from the request bytes alone (the semantic program by
// running the built-in build): with one installed, dispatch must give what it gives without.
// Routing (window-drag regions, pointer routes, drag sources, focus moves, point and widget routes), the Tab-focus hook, the keyboard-group
// callback, the tooltip program (binding and visibility) and the semantic program (the tree and
// the scroll observations). The widget policy program is in policy_program_test_support.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ui/input/focus_hooks.h"
#include "ui/input/routing_program.h"
#include "ui/input/semantic_program.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/tooltip_hooks.h"
#include "ui/input/widget_queries.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace hook_test_programs {

namespace rq = routing_request;
namespace rr = routing_result;
namespace tf = tab_focus;
namespace kg = keyboard_group;
namespace tb = tooltip_binding;
namespace tv = tooltip_visibility;
namespace tp = tooltip_pruning;
namespace sq = semantic_request;
namespace sa = semantic_answer;

// A test program standing in for an application's routing program: interaction targets (kind 2),
// window-drag regions (kind 5),
// pointer routes (kind 6), widget routes (kind 7), point routes (kind 8), drag sources (kind 9)
// and focus moves (kind 10) by the built-in rules, read from the request alone.
struct BuiltInRouting {
  // The raw request: a head, then count entries of fixed size. Nodes are named by their entry
  // index, and a root's parent is rq::kNone. Nothing is copied, so the object is valid only while
  // the request is.
  const std::uint8_t* q;
  std::uint32_t count;

  const std::uint8_t* entry(std::uint32_t i) const { return q + rq::kHead + rq::kEntry * i; }
  std::uint32_t u32(std::uint32_t i, std::size_t at) const { return get32(entry(i) + at); }
  std::uint64_t id(std::uint32_t i) const {
    std::uint64_t v;
    // Copied bytewise, since an entry need not start at an address aligned for 64 bits.
    std::memcpy(&v, entry(i) + rq::kIdAt, 8);
    return v;
  }
  WidgetRect frame(std::uint32_t i) const {
    WidgetRect r{getF(entry(i) + rq::kFrameAt), getF(entry(i) + rq::kFrameAt + 4), getF(entry(i) + rq::kFrameAt + 8),
                 getF(entry(i) + rq::kFrameAt + 12)};
    // Turns a negative extent round so that the other tests can assume width and height are not
    // below zero: x 50 with width -20 becomes x 30 with width 20. The origin has to move first,
    // while the width still has its sign.
    if (r.width < 0) r.x += r.width, r.width = -r.width;
    if (r.height < 0) r.y += r.height, r.height = -r.height;
    return r;
  }
  std::uint32_t parent(std::uint32_t i) const { return u32(i, rq::kParentAt); }
  std::uint32_t a(std::uint32_t i) const { return u32(i, rq::kFlagsAAt); }
  std::uint32_t b(std::uint32_t i) const { return u32(i, rq::kFlagsBAt); }
  std::uint8_t kind(std::uint32_t i) const { return static_cast<std::uint8_t>(u32(i, rq::kEntryKindAt)); }
  // Starts at the node itself, so a node is hidden by its own flag or by that of any ancestor.
  bool hiddenChain(std::uint32_t i) const {
    for (std::uint32_t at = i; at != rq::kNone; at = parent(at))
      if ((a(at) & rq::kAHidden) != 0) return true;
    return false;
  }
  // A surface is an anchored node or one of kinds 19 to 21. It is not cut off by the clipping
  // nodes above it, so walks over clips end here.
  bool startsSurface(std::uint32_t i) const { return (a(i) & rq::kAAnchored) != 0 || (kind(i) >= 19 && kind(i) <= 21); }
  // A focus target shows through every clipping ancestor up to its surface: a widget scrolled
  // out of its container takes no focus.
  bool visibleThroughClips(std::uint32_t i) const {
    const WidgetRect r = frame(i);
    // Written as !(x > 0) so that a NaN extent is refused too.
    if (!(r.width > 0) || !(r.height > 0)) return false;
    if (startsSurface(i)) return true;
    for (std::uint32_t at = parent(i); at != rq::kNone; at = parent(at)) {
      // Kind 6 clips by itself; other kinds clip only with the flag.
      if (kind(at) == 6 || (a(at) & rq::kAClips) != 0) {
        const WidgetRect c = frame(at);
        // Measures the overlap with this one clip. Any positive overlap will do, but touching
        // edges will not: a widget from x 100 to 120 in a clip from 0 to 100 overlaps by 0 and is
        // not visible.
        const float w = std::fmin(r.x + r.width, c.x + c.width) - std::fmax(r.x, c.x);
        const float h = std::fmin(r.y + r.height, c.y + c.height) - std::fmax(r.y, c.y);
        if (!(w > 0) || !(h > 0)) return false;
      }
      // Tested after the clip check, so a surface that clips still limits what is inside it.
      if (startsSurface(at)) return true;
    }
    return true;
  }
  // Decides whether a node can take focus: it needs an id, must be enabled and not hidden, must be
  // focusable by flag or by kind, and must show through its clips. Both ways of moving focus use
  // this test.
  bool candidate(std::uint32_t i) const {
    return id(i) != 0 && (a(i) & rq::kADisabled) == 0 && !hiddenChain(i) &&
           ((b(i) & rq::kBFocusable) != 0 || inKindSet(kFocusableKinds, kind(i))) && visibleThroughClips(i);
  }
  // The left and top edges belong to the rectangle, the right and bottom ones do not, so two
  // widgets sharing an edge never both contain a point on it.
  static bool inside(WidgetRect r, float x, float y) {
    return r.width > 0 && r.height > 0 && x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
  }
  // Directions 0 and 1 walk to the next and previous node in tree order and wrap round; 2 to 5
  // move left, right, up and down by geometry. An empty result means that focus has nowhere to go.
  std::optional<std::uint32_t> focusMove(std::uint8_t direction, bool has, std::uint64_t focusId) const {
    if (count == 0) return std::nullopt;
    // An unknown direction acts as previous.
    if (direction >= 6) direction = 1;
    std::optional<std::uint32_t> current;
    for (std::uint32_t i = 0; has && i < count && !current; ++i)
      if (id(i) == focusId) current = i;
    if (direction <= 1) {
      const bool next = direction == 0;
      for (std::uint32_t step = 1; step <= count; ++step) {
        // Without a current node, the walk starts just outside the list: next from -1, so that
        // step 1 gives index 0, and previous from count, so that it gives the last index.
        const std::int64_t base = current ? static_cast<std::int64_t>(*current) : (next ? -1 : std::int64_t{count});
        const std::int64_t raw = next ? base + step : base - step;
        // Wraps in both directions. With 4 nodes, next from 3 gives raw 4 and index 0; previous
        // from 0 gives raw -1, whose remainder is -1, and adding 4 makes it 3. This needs the
        // signed 64-bit raw value.
        const std::uint32_t i = static_cast<std::uint32_t>(((raw % count) + count) % count);
        // The walk has come full circle without finding another candidate, so focus does not move.
        if (current && i == *current) return std::nullopt;
        if (candidate(i)) return i;
      }
      return std::nullopt;
    }
    // A move by geometry needs a place to start from, and that node has to be a candidate itself.
    if (!current || !candidate(*current)) return std::nullopt;
    const WidgetRect c = frame(*current);
    const float cx = c.x + c.width * 0.5f, cy = c.y + c.height * 0.5f;
    std::optional<std::uint32_t> best;
    float bestScore = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (i == *current || !candidate(i)) continue;
      const WidgetRect f = frame(i);
      // A node counts as lying to one side only when its whole frame is beyond the centre of the
      // current one: for left, its right edge must be at or before cx.
      const bool side = direction == 2 ? f.x + f.width <= cx : direction == 3 ? f.x >= cx
                      : direction == 4 ? f.y + f.height <= cy : f.y >= cy;
      if (!side) continue;
      // The distance between two intervals on one axis, 0 when they overlap. From 10..20 to 30..40
      // it is 10, and the same the other way round.
      const auto gap = [](float lo, float hi, float clo, float chi) {
        if (std::fmin(hi, chi) > std::fmax(lo, clo)) return 0.0f;
        return clo >= hi ? clo - hi : lo - chi;
      };
      const float gx = gap(c.x, c.x + c.width, f.x, f.x + f.width), gy = gap(c.y, c.y + c.height, f.y, f.y + f.height);
      const float dx = std::fabs(f.x + f.width * 0.5f - cx), dy = std::fabs(f.y + f.height * 0.5f - cy);
      const bool horizontal = direction == 2 || direction == 3;
      // Distance along the move and misalignment across it weigh 4096 times as much as the centre
      // offset across it. Moving right, a widget 50 away in the same row scores 204800; one 40
      // away with a vertical gap of 20 and a centre offset of 40 scores 245800 and loses.
      const float score = horizontal ? dy + 4096 * dx + 4096 * gy : dx + 4096 * dy + 4096 * gx;
      // A NaN score taken as the first best would stay there, since no later score compares as
      // less than NaN.
      if (std::isnan(score)) continue;
      // The comparison is strict, so the earlier node in tree order wins a tie.
      if (!best || score < bestScore) best = i, bestScore = score;
    }
    return best;
  }
  // The point has to lie in every clipping ancestor up to and including the nearest surface. A
  // node that starts a surface itself has no clips to pass.
  bool insideClips(std::uint32_t i, float x, float y) const {
    if ((a(i) & rq::kAAnchored) != 0 || (kind(i) >= 19 && kind(i) <= 21)) return true;
    for (std::uint32_t at = parent(i); at != rq::kNone; at = parent(at)) {
      if ((kind(at) == 6 || (a(at) & rq::kAClips) != 0) && !inside(frame(at), x, y)) return false;
      if ((a(at) & rq::kAAnchored) != 0 || (kind(at) >= 19 && kind(at) <= 21)) break;
    }
    return true;
  }
  std::optional<std::uint32_t> pointTarget(float x, float y) const {
    // Goes from the last node to the first, so of several nodes under the point the one latest in
    // tree order is found.
    for (std::uint32_t i = count; i-- > 0;) {
      if (id(i) == 0 || (a(i) & (rq::kADisabled | rq::kAInert)) != 0 || (b(i) & rq::kBHitTestable) == 0) continue;
      bool inert = false;
      // An inert ancestor rules the node out even across a surface, so this walk goes all the way
      // to the root.
      for (std::uint32_t at = parent(i); at != rq::kNone; at = parent(at)) inert |= (a(at) & rq::kAInert) != 0;
      if (inert || hiddenChain(i) || !inside(frame(i), x, y) || !insideClips(i, x, y)) continue;
      return i;
    }
    return std::nullopt;
  }
  std::optional<std::uint32_t> byId(std::uint64_t widget) const {
    // Id 0 means a node without an id, so asking for it finds nothing.
    for (std::uint32_t i = 0; widget != 0 && i < count; ++i)
      if (id(i) == widget) return i;
    return std::nullopt;
  }
  // Decides whether the node itself can be the hit; geometry and hidden state are left to hitAt().
  // The flag is enough by itself. Kind 56 needs its passive-hits flag, and the remaining kinds go
  // by the kind set.
  bool hitCandidate(std::uint32_t i) const {
    if (id(i) == 0 || (a(i) & rq::kADisabled) != 0) return false;
    if ((u32(i, rq::kFlagsBAt) & rq::kBHitTestable) != 0) return true;
    if (kind(i) == 56) return (u32(i, rq::kFlagsBAt) & rq::kBPassiveHits) != 0;
    return inKindSet(kHitCandidateKinds, kind(i));
  }
  // The pointer hit test over trees without layer roots or transforms: children last first, a
  // clipping node only around the point, a collapsed disclosure without its content.
  std::optional<std::uint32_t> hitAt(std::uint32_t parentIndex, float x, float y) const {
    for (std::uint32_t i = count; i-- > 0;) {
      if (parent(i) != parentIndex) continue;
      // Leaves out the whole subtree, which is why no separate walk over the ancestors is needed
      // here.
      if ((a(i) & rq::kAHidden) != 0) continue;
      const bool clips = kind(i) == 6 || (a(i) & rq::kAClips) != 0;
      // Only a clipping node cuts off its subtree by position. Children of other nodes are still
      // tried when the point is outside the parent's frame.
      if (clips && !inside(frame(i), x, y)) continue;
      // A collapsed node of kind 14 hides its children from the test but can still be hit itself.
      if (kind(i) != 14 || (a(i) & rq::kAExpanded) != 0)
        if (const auto h = hitAt(i, x, y)) return h;
      if (hitCandidate(i) && inside(frame(i), x, y)) return i;
    }
    return std::nullopt;
  }
  // A captured pointer stays with its widget while it can still take it.
  std::optional<std::uint32_t> captured(std::uint64_t widget) const {
    // Bit positions are kind numbers. These kinds can hold a captured pointer in addition to the
    // interactive ones.
    constexpr std::uint64_t kCaptureExtra = (1ULL << 15) | (1ULL << 17) | (1ULL << 18) | (1ULL << 22) |
                                            (1ULL << 26) | (1ULL << 45) | (1ULL << 52);
    const auto i = byId(widget);
    // The pointer's position plays no part, so a drag that leaves the widget's frame still goes to
    // it. Capture ends when the widget is missing, disabled, hidden or of another kind.
    if (!i || (a(*i) & rq::kADisabled) != 0 || !inKindSet(kInteractiveKinds | kCaptureExtra, kind(*i)) ||
        hiddenChain(*i))
      return std::nullopt;
    return i;
  }
  // The first enabled widget with an id and an interactive kind from the node up. The request
  // carries no action flags, so a widget pressable only through its actions is not found.
  std::optional<std::uint32_t> interactionTarget(std::uint32_t start) const {
    // The check against count covers a start index outside the entries, which then finds nothing.
    for (std::uint32_t at = start; at != rq::kNone && at < count; at = parent(at))
      if (id(at) != 0 && (a(at) & rq::kADisabled) == 0 && inKindSet(kInteractiveKinds, kind(at))) return at;
    return std::nullopt;
  }
  std::optional<std::uint32_t> windowDrag(std::uint32_t start) const {
    for (std::uint32_t at = start; at != rq::kNone && at < count; at = parent(at)) {
      // A node without an id or a disabled one neither starts nor blocks a window drag; the walk
      // goes on above it.
      if (id(at) == 0 || (a(at) & rq::kADisabled) != 0) continue;
      const std::uint32_t flags = u32(at, rq::kFlagsBAt);
      // Checked before the drag flag, so a node carrying both flags gives no drag. An interactive
      // widget inside a region blocks the same way: a press on a button in a title bar never gets
      // as far as the bar.
      if ((flags & rq::kBNoDrag) != 0 || inKindSet(kInteractiveKinds, kind(at))) return std::nullopt;
      if ((flags & rq::kBWindowDrag) != 0) return at;
    }
    return std::nullopt;
  }
  // Resizable panes and dividers are dragged, from the widget or the nearest one above it.
  std::optional<std::uint32_t> dragSource(std::uint64_t widget) const {
    const auto start = byId(widget);
    for (std::uint32_t at = start ? *start : rq::kNone; at != rq::kNone; at = parent(at)) {
      // Hidden, disabled and other kinds of nodes are passed over on the way up.
      if (id(at) == 0 || (a(at) & (rq::kADisabled | rq::kAHidden)) != 0 || (kind(at) != 16 && kind(at) != 58)) continue;
      // The nearest pane or divider decides. If something above it is hidden the answer is none,
      // and no farther pane is tried.
      if (hiddenChain(at)) return std::nullopt;
      return at;
    }
    return std::nullopt;
  }
  // Writes an answer that is only a head. Zeroing it first leaves the status at 0, and a missing
  // node is written as rq::kNone, which is a valid answer and not an error.
  static std::size_t answerIndex(std::uint8_t* out, std::uint8_t kind, std::optional<std::uint32_t> first) {
    std::memset(out, 0, rr::kHead);
    out[rr::kVersionAt] = 1;
    out[rr::kKindAt] = kind;
    put32(out + rr::kFirstAt, first ? *first : rq::kNone);
    put32(out + rr::kSecondAt, rq::kNone);
    return rr::kHead;
  }
  // Writes the head and then the route to the target: the ancestors from the root down with phase
  // 0, the target with phase 1, and the ancestors back up with phase 2. For target 5 under 2 under
  // root 0 the nodes are 0, 2, 5, 2, 0, so the length is 5.
  static std::size_t answerPath(std::uint8_t* out, std::uint8_t kind, std::optional<std::uint32_t> target,
                                const BuiltInRouting& r) {
    std::memset(out, 0, rr::kHead);
    out[rr::kVersionAt] = 1;
    out[rr::kKindAt] = kind;
    put32(out + rr::kFirstAt, target ? *target : rq::kNone);
    put32(out + rr::kSecondAt, rq::kNone);
    if (!target) return rr::kHead;
    std::vector<std::uint32_t> chain;
    for (std::uint32_t at = r.parent(*target); at != rq::kNone; at = r.parent(at)) chain.push_back(at);
    // With 31 ancestors the path has 31 + 1 + 31 = 63 entries. One more ancestor gives status 1
    // and no path, though the target stays in the head.
    if (chain.size() > 31) {
      out[rr::kStatusAt] = 1;
      return rr::kHead;
    }
    std::uint32_t k = 0;
    const auto add = [&](std::uint32_t node, std::uint32_t phase) {
      put32(out + rr::kPathAt + rr::kPathEntry * k, node);
      put32(out + rr::kPathAt + rr::kPathEntry * k + 4, phase);
      ++k;
    };
    // chain runs from the parent up to the root, so the way down reads it backwards and the way up
    // reads it as it stands.
    for (std::size_t i = chain.size(); i-- > 0;) add(chain[i], 0);
    add(*target, 1);
    for (std::uint32_t c : chain) add(c, 2);
    put32(out + rr::kPathLengthAt, k);
    return rr::kHead + rr::kPathEntry * k;
  }
  // Lets a test see that the program was asked at all; it is shared by all tests, so reset it
  // before counting.
  static inline int calls = 0;
  static std::size_t program(const void* question, std::size_t, void* answer, std::size_t) {
    ++calls;
    const auto* q = static_cast<const std::uint8_t*>(question);
    const BuiltInRouting r{q, get32(q + rq::kCountAt)};
    auto* out = static_cast<std::uint8_t*>(answer);
    const std::uint8_t kind = q[rq::kKindAt];
    std::uint64_t widget;
    std::memcpy(&widget, q + rq::kWidgetAt, 8);
    const bool has = get32(q + rq::kIdPresentAt) != 0;
    // Focus moves are answered before the point is read. They take the direction from the mode
    // byte and the focused widget from the id.
    if (kind == 10) {
      std::memset(out, 0, rr::kHead);
      out[rr::kVersionAt] = 1;
      out[rr::kKindAt] = 10;
      const auto t = r.focusMove(q[rq::kModeAt], has, widget);
      put32(out + rr::kFirstAt, t ? *t : rq::kNone);
      put32(out + rr::kSecondAt, rq::kNone);
      return rr::kHead;
    }
    const float x = getF(q + rq::kPointAt), y = getF(q + rq::kPointAt + 4);
    if (kind == 8) return answerPath(out, 8, r.pointTarget(x, y), r);
    if (kind == 2) return answerIndex(out, 2, r.interactionTarget(get32(q + rq::kStartAt)));
    if (kind == 5) return answerIndex(out, 5, r.windowDrag(get32(q + rq::kStartAt)));
    // With an id the question is whether that captured widget can keep the pointer, and there is
    // no fallback to a hit test if it cannot. Without an id the hit test from the roots decides.
    if (kind == 6) return answerPath(out, 6, has ? r.captured(widget) : r.hitAt(rq::kNone, x, y), r);
    if (kind == 9) return answerPath(out, 9, has ? r.dragSource(widget) : std::nullopt, r);
    std::optional<std::uint32_t> target;
    // What is left are widget routes: the first entry with the asked id, if one was given. A
    // hidden widget has no route, while a disabled one still has.
    for (std::uint32_t i = 0; has && i < r.count && !target; ++i)
      if (r.id(i) == widget) target = i;
    if (target && r.hiddenChain(*target)) target.reset();
    return answerPath(out, 7, target, r);
  }
};

// A test program standing in for an application's Tab-focus hook: the built-in walk (surface
// cycling, radio groups as one stop, the view-wide traversal), computed from the request alone.
struct BuiltInTab {
  const std::uint8_t* q;
  std::uint16_t count;

  const std::uint8_t* entry(std::uint16_t i) const { return q + tf::kHead + tf::kEntry * i; }
  std::uint8_t flags(std::uint16_t i) const { return entry(i)[tf::kFlagsAt]; }
  std::uint16_t field(std::uint16_t i, std::size_t at) const {
    std::uint16_t v;
    std::memcpy(&v, entry(i) + at, 2);
    return v;
  }
  std::uint16_t parent(std::uint16_t i) const { return field(i, tf::kParentAt); }
  bool isRadio(std::uint16_t i) const { return (flags(i) & tf::kFlagRadio) != 0; }
  // Finds the nearest radio group above a radio. Everything else, including a radio outside a
  // group, has none and is treated as an ordinary stop.
  std::optional<std::uint16_t> groupOf(std::uint16_t i) const {
    if (!isRadio(i)) return std::nullopt;
    for (std::uint16_t p = parent(i); p != tf::kNone; p = parent(p))
      if ((flags(p) & tf::kFlagRadioGroup) != 0) return p;
    return std::nullopt;
  }
  // The group's radios that are Tab stops, in order.
  std::vector<std::uint16_t> radios(std::uint16_t g, std::uint8_t test) const {
    std::vector<std::uint16_t> out;
    for (std::uint16_t i = g + 1; i < count && field(i, tf::kDepthAt) > field(g, tf::kDepthAt); ++i)
      if (isRadio(i) && groupOf(i) == g && (flags(i) & test) != 0) out.push_back(i);
    return out;
  }
  // The first focusable radio stands for its group in the walk, even when another radio is the one
  // that takes focus.
  std::optional<std::uint16_t> first(std::uint16_t g) const {
    const auto r = radios(g, tf::kFlagFocusable);
    return r.empty() ? std::nullopt : std::optional<std::uint16_t>(r.front());
  }
  // The radio that takes focus when Tab enters the group: the checked one if it is a Tab stop,
  // else the first stop. The int parameter only sets this overload apart from entry(i), which
  // gives the entry's bytes.
  std::optional<std::uint16_t> entry(std::uint16_t g, int) const {
    const auto r = radios(g, tf::kFlagTabStop);
    for (std::uint16_t i : r)
      if ((flags(i) & tf::kFlagChecked) != 0) return i;
    return r.empty() ? std::nullopt : std::optional<std::uint16_t>(r.front());
  }
  // The scope node counts as inside itself.
  bool inside(std::uint16_t i, std::uint16_t scope) const {
    for (std::uint16_t at = i; at != tf::kNone; at = parent(at))
      if (at == scope) return true;
    return false;
  }
  // The nearest Tab stop in the given direction over the whole view, wrapping round once. The
  // starting node is never the answer, so a view whose only stop is focused gives none.
  std::optional<std::uint16_t> neighbour(std::optional<std::uint16_t> from, bool back) const {
    const auto stop = [&](std::uint16_t i) { return (flags(i) & tf::kFlagTabStop) != 0 && (!from || i != *from); };
    if (!back) {
      for (int i = from ? *from + 1 : 0; i < count; ++i)
        if (stop(static_cast<std::uint16_t>(i))) return static_cast<std::uint16_t>(i);
      for (int i = 0; from && i < *from; ++i)
        if (stop(static_cast<std::uint16_t>(i))) return static_cast<std::uint16_t>(i);
    } else {
      // The index is an int so that starting before entry 0 gives -1 and ends the loop; an
      // unsigned 16-bit index would wrap to 65535.
      for (int i = from ? *from - 1 : count - 1; i >= 0; --i)
        if (stop(static_cast<std::uint16_t>(i))) return static_cast<std::uint16_t>(i);
      for (int i = count - 1; from && i > *from; --i)
        if (stop(static_cast<std::uint16_t>(i))) return static_cast<std::uint16_t>(i);
    }
    return std::nullopt;
  }
  // Works in three steps: moves the start to the front of the focused radio group, looks for a
  // candidate within the focused surface, and then steps on past radios that must not be stops of
  // their own.
  std::optional<std::uint16_t> answer(bool back) const {
    std::uint16_t f;
    std::memcpy(&f, q + tf::kFocusedAt, 2);
    std::optional<std::uint16_t> focused = f == tf::kNone ? std::nullopt : std::optional<std::uint16_t>(f);
    std::optional<std::uint16_t> current;
    if (focused)
      if (const auto g = groupOf(*focused)) {
        current = g;
        // The walk now starts at the group's first radio wherever focus is in the group, so moving
        // backwards leaves the group at once instead of stopping at its earlier radios.
        if (const auto r = first(*g)) focused = r;
      }
    std::optional<std::uint16_t> candidate;
    // Inside a surface Tab cycles within it: first the entries beyond the focused one, then from
    // the other end of the range up to and including the focused one, so a surface with a single
    // stop finds that stop again.
    if (focused && field(*focused, tf::kScopeAt) != tf::kNone) {
      const std::uint16_t scope = field(*focused, tf::kScopeAt);
      const auto test = [&](int i) {
        return inside(static_cast<std::uint16_t>(i), scope) && (flags(static_cast<std::uint16_t>(i)) & 1u) != 0;
      };
      if (back) {
        for (int i = *focused - 1; i >= 0 && !candidate; --i)
          if (test(i)) candidate = static_cast<std::uint16_t>(i);
        for (int i = count - 1; !candidate && i >= *focused; --i)
          if (test(i)) candidate = static_cast<std::uint16_t>(i);
      } else {
        for (int i = *focused + 1; i < count && !candidate; ++i)
          if (test(i)) candidate = static_cast<std::uint16_t>(i);
        for (int i = scope; !candidate && i <= *focused; ++i)
          if (test(i)) candidate = static_cast<std::uint16_t>(i);
      }
    }
    // A candidate from the surface is used in the first round; later rounds step on with
    // neighbour().
    const bool searched = candidate.has_value();
    std::optional<std::uint16_t> from = focused;
    // The number of rounds is limited because a view made up only of skipped radios would
    // otherwise go round for ever.
    for (int round = 0; round <= count; ++round) {
      if (!searched || round > 0) candidate = neighbour(from, back);
      if (!candidate) return std::nullopt;
      const auto g = groupOf(*candidate);
      if (!g) return candidate;
      // A group is entered only through its first radio and only when it is not the group focus
      // came from; other radios are stepped over. With radios 3, 4 and 5, all stops and 5 checked,
      // Tab from 2 meets 3 and answers 5. Tab from 5 starts at 3, steps over 4 and 5 and goes on
      // to 6.
      if (first(*g) == candidate && current != g) {
        const auto e = entry(*g, 0);
        return e ? e : candidate;
      }
      from = candidate;
    }
    // Every round ended on a radio that was stepped over, so focus stays in its own group, at the
    // entry radio.
    return current ? entry(*current, 0) : std::nullopt;
  }
  static std::size_t program(const void* question, std::size_t, void* answer, std::size_t) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    std::uint16_t n;
    std::memcpy(&n, q + tf::kCountAt, 2);
    const BuiltInTab tab{q, n};
    const std::optional<std::uint16_t> a = tab.answer(q[tf::kBackwardAt] != 0);
    put16(static_cast<std::uint8_t*>(answer), a ? *a : tf::kNone);
    return tf::kResult;
  }
};

// A test program standing in for an application's group callback: the next or previous item of
// the current item's kind among its group's direct children that may take focus, without
// wrapping, from the request alone.
inline std::size_t builtInGroup(const void* question, std::size_t, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  const auto u16 = [](const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); };
  const std::uint16_t count = u16(q + kg::kCountAt), group = u16(q + kg::kGroupAt);
  const std::uint8_t direction = q[kg::kDirectionAt], kind = q[kg::kTargetKindAt];
  // Directions 3 and 5 are right and down, as in the routing program's focus moves; the others go
  // back.
  const bool forward = direction == 3 || direction == 5;
  std::vector<std::uint16_t> items;
  // Stays -1 when the current item is not among those that may take focus, and the answer is then
  // kNone.
  int current = -1;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* e = q + kg::kHead + kg::kEntry * i;
    if (u16(e + kg::kParentAt) != group || e[kg::kKindAt] != kind || (e[kg::kFlagsAt] & 1u) == 0) continue;
    // Read before the push, so the size is the position the current item is about to get.
    if ((e[kg::kFlagsAt] & 2u) != 0) current = static_cast<int>(items.size());
    items.push_back(i);
  }
  std::uint16_t pick = kg::kNone;
  if (current >= 0) {
    const int next = forward ? current + 1 : current - 1;
    // At either end there is no neighbour, and the answer stays kNone instead of wrapping round.
    if (next >= 0 && next < static_cast<int>(items.size())) pick = items[static_cast<std::size_t>(next)];
  }
  put16(static_cast<std::uint8_t*>(answer), pick);
  return kg::kResult;
}

// A test program standing in for an application's tooltip program: binding, tree-change pruning,
// the intents, the pointer and reconciliation questions and visibility by the built-in rules, from the request alone.
inline std::size_t builtInTooltips(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  const auto u16 = [](const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); };
  // The first byte names the question's family. Binding, reconciliation, intent and pointer
  // questions are recognised by it, and what falls through to the end is a visibility question.
  if (q[0] == tb::kFamily) {
    const std::uint16_t n = u16(q + tb::kCountAt), w = u16(q + tb::kWidgetAt);
    const auto lastChild = [&](std::uint16_t parent) {
      // The loop runs to the end, so of several tooltip children the last one is kept.
      std::uint16_t found = tb::kNone;
      for (std::uint16_t i = 0; i < n; ++i) {
        const std::uint8_t* e = q + tb::kHead + tb::kEntry * i;
        if (e[0] == 1 && u16(e + 1) == parent) found = i;
      }
      return found;
    };
    // A tree change keeps a tooltip only while its widget qualifies and still binds it.
    const bool pruning = q[tb::kQuestionAt] != 0;
    // In a pruning question w may be kNone, which is no entry index, so this is answered before w
    // is used to read an entry.
    if (pruning && (w == tb::kNone || (q[tb::kStateAt] & tp::kTargetQualifies) == 0)) {
      put16(a, tb::kNone);
      return tb::kResult;
    }
    // A widget's own tooltip child comes first; if it has none, a tooltip next to it under the
    // same parent is taken.
    std::uint16_t pick = lastChild(w);
    const std::uint16_t parent = u16(q + tb::kHead + tb::kEntry * w + 1);
    if (pick == tb::kNone && parent != tb::kNone) pick = lastChild(parent);
    // Pruning never chooses a new tooltip: the answer is either the candidate that is already
    // bound or none.
    if (pruning && pick != u16(q + tb::kCandidateAt)) pick = tb::kNone;
    put16(a, pick);
    return tb::kResult;
  }
  if (q[0] == tooltip_reconciliation::kFamily) {
    namespace tr = tooltip_reconciliation;
    const std::uint8_t arg = q[tr::kArgumentAt];
    std::uint8_t r = 0;
    // The argument byte holds the facts and the answer is 0 or 1, except for kPointChoice, which
    // can also give 2. An unknown question is answered with 0.
    switch (q[tr::kQuestionAt]) {
      case tr::kHoverChanged: r = arg == 1 ? 1 : 0; break;
      case tr::kTrackPhase: r = arg == 0 || arg == 2 ? 1 : 0; break;
      // Needs bits 1 and 4 without bit 2: argument 5 gives 1, argument 7 gives 0.
      case tr::kRevealAgain: r = (arg & 1u) != 0 && (arg & 2u) == 0 && (arg & 4u) != 0 ? 1 : 0; break;
      case tr::kHideAll: r = arg == 1 ? 1 : 0; break;  // a press, or a set hide flag
      case tr::kPointChoice: r = (arg & 1u) != 0 ? 1 : (arg & 2u) != 0 ? 2 : 0; break;
      case tr::kKeepFrames: r = arg != 0 ? 1 : 0; break;
      case tr::kRevealPoint: r = arg == 1 ? 1 : 0; break;
      // Bit 1 is enough by itself, otherwise bits 2 and 4 are both needed: 6 gives 1, 4 gives 0.
      case tr::kRevealHovered: r = (arg & 1u) != 0 || ((arg & 4u) != 0 && (arg & 2u) != 0) ? 1 : 0; break;
      case tr::kPointerRebind:
      case tr::kRebindReveal: r = (arg & 3u) == 3 ? 1 : 0; break;
      case tr::kFocusRefresh: r = (arg & 15u) == 15 ? 1 : 0; break;
      // Bit 1 is required, with either bit 2, or bit 4 while bit 8 is clear: 5 gives 1, 13 gives
      // 0, and 15 gives 1 through bit 2.
      case tr::kCorridorPoint: r = (arg & 1u) != 0 && ((arg & 2u) != 0 || ((arg & 4u) != 0 && (arg & 8u) == 0)) ? 1 : 0; break;
      default: break;
    }
    a[0] = r;
    return tr::kResult;
  }
  if (q[0] == tooltip_intent::kFamily) {
    namespace ti = tooltip_intent;
    // The state byte says which tooltip is shown or pending and why; the answer is a set of action
    // bits for the caller to carry out. Nothing is changed here.
    const std::uint8_t st = q[ti::kStateAt];
    const bool shown = (st & ti::kShown) != 0, byFocus = (st & ti::kByFocus) != 0;
    std::uint8_t r = 0;
    switch (q[ti::kIntentAt]) {
      case ti::kFocusReveal: {
        // A focus tooltip other than T goes; T shows by focus when the view may reveal.
        const bool hides = shown && byFocus && (st & ti::kGivenShown) == 0;
        const bool shows = (st & ti::kGiven) != 0 && (st & ti::kCanReveal) != 0;
        if (hides) r |= ti::kClearShown;
        if (shows) r |= ti::kShowByFocus;
        // Placing is asked for only when what is on screen changes. Revealing a tooltip that is
        // already shown sets kShowByFocus without it.
        if (hides || (shows && (st & ti::kGivenShown) == 0)) r |= ti::kPlace;
        break;
      }
      case ti::kHideAll:
      case ti::kReset:
        // The pending tooltip, the grace and the cooldown end in any case; hiding and placing are
        // added only when a tooltip is shown.
        r = ti::kCancelPending | ti::kClearGrace | ti::kClearCooldown;
        if (shown) r |= ti::kClearShown | ti::kPlace;
        break;
      case ti::kFocusLost:
        // A tooltip shown by the pointer stays when focus is lost.
        if (shown && byFocus) r = ti::kClearShown | ti::kPlace;
        break;
      case ti::kKeyDismiss: break;  // nothing changes; the caller places the tooltips
      case ti::kSurfaceDismissed:
        // Only the tooltip named in the question is affected. Its shown and its pending state are
        // separate tests, so each is cleared only where it applies.
        if ((st & ti::kGivenShown) != 0) {
          r |= ti::kClearShown | ti::kClearGrace;
          if (byFocus && (st & ti::kFocusVisibleWidget) != 0) r |= ti::kClearFocusVisible;
        }
        if ((st & ti::kGivenPending) != 0) r |= ti::kCancelPending;
        break;
      case ti::kPointerGone:
        r = ti::kCancelPending | ti::kClearGrace | ti::kClearCooldown;
        // The counterpart of kFocusLost: a tooltip shown by focus stays when the pointer goes.
        if (shown && !byFocus) r |= ti::kClearShown | ti::kPlace;
        break;
      default: break;
    }
    a[0] = r;
    return ti::kResult;
  }
  if (q[0] == tooltip_pointer::kFamily) {
    namespace tq = tooltip_pointer;
    const std::uint8_t st = q[tq::kStateAt], set = q[tq::kSettingsAt];
    // byPointer includes shown, so the tests below need not ask for both.
    const bool shown = (st & tq::kShown) != 0, byPointer = shown && (st & tq::kByFocus) == 0;
    std::uint8_t r = 0;
    if (q[tq::kQuestionAt] == tq::kReveal) {
      // Hide a pointer tooltip that is not H unless the point is inside it, or in its corridor
      // without an H; drop a pending tooltip that is not H; reveal H at once or after its delay.
      const bool bound = (st & tq::kBound) != 0, inside = (st & tq::kInsideShown) != 0;
      // The corridor protects the shown tooltip only while the pointer is over no widget with a
      // tooltip of its own; being inside the tooltip protects it in any case.
      const bool stays = inside || (!bound && (st & tq::kInCorridor) != 0);
      const bool hides = byPointer && (st & tq::kBoundShown) == 0 && !stays;
      if (hides) r |= tq::kHide;
      if ((st & tq::kPending) != 0 && (st & tq::kBoundPending) == 0) r |= tq::kCancelPending;
      const bool stillShown = (st & tq::kBoundShown) != 0;
      // Nothing new is revealed while the pointer is inside the shown tooltip, or when H is the
      // one already on screen.
      if (bound && !inside && !stillShown && (set & tq::kCanReveal) != 0) {
        // Hiding a tooltip starts the cooldown, so H then shows at once too.
        const bool cooling = (set & tq::kInCooldown) != 0 || (hides && (set & tq::kCooldownSet) != 0);
        // Showing at once wins over the delay. If H is already pending no bit is set, so the delay
        // that is running goes on and is not started again.
        if ((set & tq::kNoDelay) != 0 || cooling) r |= tq::kShowNow;
        else if ((st & tq::kBoundPending) == 0) r |= tq::kMakePending;
      }
    } else {
      // Over the anchor or the tooltip the corridor follows; in the corridor grace starts (while
      // tracking); elsewhere the tooltip hides. Without a pointer tooltip the grace ends.
      const bool near = (st & (tq::kAtAnchor | tq::kInside)) != 0;
      // The tests go from strongest to weakest: no pointer tooltip at all, then over the anchor or
      // tooltip, then in the corridor, then elsewhere. Only a tracking question starts or clears
      // the grace without a nearby pointer; any other question asked away from anchor and tooltip
      // hides at once.
      if (!byPointer) r = q[tq::kQuestionAt] == tq::kTrack ? tq::kClearGrace : 0;
      else if (near) r = tq::kMoveCorridor | tq::kClearGrace;
      else if (q[tq::kQuestionAt] == tq::kTrack && (st & tq::kCorridor) != 0) r = tq::kStartGrace;
      else r = tq::kHideNow;
    }
    a[0] = r;
    return tq::kResult;
  }
  // One byte for each node follows the head, and one answer byte is given for each.
  const std::size_t n = length - tv::kHead;
  for (std::size_t i = 0; i < n && i < capacity; ++i) {
    const std::uint8_t b = q[tv::kHead + i];
    const bool tooltip = (b & tv::kTooltipKind) != 0 && (b & tv::kOwnLayer) != 0;
    // 0 means that the node is no tooltip with its own layer, 1 a tooltip to show, and 2 a tooltip
    // to keep hidden. A tooltip without an id is never shown.
    a[i] = !tooltip ? 0 : (b & tv::kHasId) != 0 && (b & tv::kShown) != 0 ? 1 : 2;
  }
  return n;
}

// A test program standing in for an application's semantic program that computes the same tree
// as the built-in build: it runs the built-in build over the widgets the test names and sends
// every entry over the wire, so the answer's decoding must give back the built-in tree.
inline NodeSpan gSemanticProgramTree{};
inline std::size_t builtInSemantics(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  // Checks the request's shape from inside the hook: a head and exactly one record for each
  // counted widget.
  EXPECT_EQ(length, sq::kHead + sq::kRecord * get32(q + sq::kCountAt));
  // Static to keep the array off the stack; each call overwrites it.
  static SemanticNode entries[kMaxSemanticNodes];
  const SemanticBuild b = buildSemanticTree(gSemanticProgramTree, defaultLayoutContext(), entries);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Clears the whole buffer, so whatever is not written below is read as absent.
  std::memset(a, 0, capacity);
  put32(a + sa::kCountAt, static_cast<std::uint32_t>(b.count));
  for (std::uint64_t i = 0; i < b.count; ++i) {
    const SemanticNode& e = entries[i];
    std::uint8_t* out = a + sa::kHead + sa::kEntry * i;
    // The wire names a widget by its index in the tree, while an entry knows only its id. The
    // search relies on every entry's id being in the tree and takes the first node that has it.
    std::uint32_t widget = 0;
    while (gSemanticProgramTree.nodes[widget].id != e.id) ++widget;
    put32(out + sa::kWidgetAt, widget);
    // All bits set stands for an entry without a parent, since 0 is a valid index.
    put32(out + sa::kParentAt, e.parentPresent != 0 ? static_cast<std::uint32_t>(e.parent) : 0xFFFFFFFF);
    put32(out + sa::kRoleAt, static_cast<std::uint32_t>(e.role));
    const auto has = [](SemanticText t) { return t.bytes != nullptr || t.length != 0; };
    // Bits 1, 2 and 4 say which texts are present, 8 is focusable and 16 says that there is a
    // value. Only the presence of a text is written, not its bytes.
    put32(out + sa::kFieldsAt, (has(e.name) ? 1u : 0u) | (has(e.valueText) ? 2u : 0u) | (has(e.secondaryText) ? 4u : 0u) |
                                   (static_cast<std::uint32_t>(e.focusable) << 3) |
                                   (static_cast<std::uint32_t>(e.valuePresent) << 4));
    const std::uint8_t states[] = {e.hovered,  e.pressed,  e.focused, e.disabled,        e.selected,
                                   e.required, e.readOnly, e.invalid, e.expandedPresent, e.expanded};
    std::uint32_t st = 0;
    // The order of the array above is the order of the bits on the wire: focused is third, so it
    // becomes bit value 4. Moving an element changes its meaning.
    for (std::size_t k = 0; k < std::size(states); ++k) st |= static_cast<std::uint32_t>(states[k] & 1u) << k;
    put32(out + sa::kStatesAt, st);
    std::uint32_t actions = 0;
    for (int k = 0; k < 11; ++k) actions |= static_cast<std::uint32_t>(e.actions[k] & 1u) << k;
    put32(out + sa::kActionBitsAt, actions);
    putF(out + sa::kValueAt, e.value);
    put32(out + sa::kListAt, e.listPresent);
    put32(out + sa::kListAt + 4, e.listIndex);
    put32(out + sa::kListAt + 8, e.listCount);
    // Bit 1 is the row index and bit 2 the column index. countsPresent covers both counts, so it
    // is multiplied by 3 and shifted by 2 to set 4 and 8 together: with everything present the
    // word is 15.
    put32(out + sa::kGridBitsAt, e.rowIndexPresent | e.columnIndexPresent << 1 | (e.countsPresent * 3u) << 2);
    put64(out + sa::kGridAt, e.rowIndex);
    put64(out + sa::kGridAt + 8, e.columnIndex);
    put64(out + sa::kGridAt + 16, e.rowCount);
    put64(out + sa::kGridAt + 24, e.columnCount);
    put32(out + sa::kScrollAt, e.scrollPresent);
    putF(out + sa::kScrollAt + 4, e.scrollOffset);
    putF(out + sa::kScrollAt + 8, e.scrollViewport);
    putF(out + sa::kScrollAt + 12, e.scrollContent);
  }
  return capacity;
}

// Every field of an entry, texts as their addresses and lengths.
inline std::vector<double> fieldsOf(const SemanticNode& e) {
  const auto text = [](SemanticText t) {
    return std::vector<double>{static_cast<double>(reinterpret_cast<std::uintptr_t>(t.bytes)), static_cast<double>(t.length)};
  };
  std::vector<double> v = {static_cast<double>(e.id), double(e.rowIndex), double(e.columnIndex), double(e.rowCount),
                           double(e.columnCount), double(e.rowIndexPresent), double(e.columnIndexPresent),
                           double(e.countsPresent), double(e.selectionStart), double(e.selectionEnd),
                           double(e.selectionPresent), double(e.compositionStart), double(e.compositionEnd),
                           double(e.compositionPresent), double(e.parent), double(e.parentPresent), e.value,
                           double(e.valuePresent), double(e.listIndex), double(e.listCount), double(e.listPresent),
                           e.scrollOffset, e.scrollViewport, e.scrollContent, double(e.scrollPresent), e.x, e.y,
                           e.width, e.height, double(e.role), double(e.hovered), double(e.pressed), double(e.focused),
                           double(e.disabled), double(e.selected), double(e.expanded), double(e.expandedPresent),
                           double(e.required), double(e.readOnly), double(e.invalid), double(e.focusable)};
  for (std::uint8_t a : e.actions) v.push_back(a);
  for (SemanticText t : {e.name, e.valueText, e.secondaryText})
    for (double d : text(t)) v.push_back(d);
  return v;
}

// Stands in for a semantic program's scroll observation: the extents of the asked widget's
// content along the asked axis, from the records alone; the last question is kept. A question
// without a content box (the widget's scroll semantics, or its own content box's observation) is
// answered for the widget's own content box: its vertical observation, and for a scroll container
// (kind 6) the chosen one, vertical first, with its fraction and scrollable flag.
inline std::vector<std::uint8_t> gLastScrollQuestion;
inline std::size_t builtInScroll(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  // Kept before anything is answered, so a test can inspect the request whatever the outcome.
  gLastScrollQuestion.assign(q, q + length);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  const std::uint32_t count = get32(q + sq::kCountAt), target = get32(q + sq::kTargetAt);
  const std::uint8_t* t = q + sq::kHead + sq::kRecord * target;
  // With a box in the record the question is about that box along one axis; without one the box is
  // worked out below from frame and padding.
  const bool boxed = (get32(t + sq::kStructureAt) & sq::kStructureBox) != 0;
  float bx = getF(t + sq::kBoxAt), by = getF(t + sq::kBoxAt + 4), bw = getF(t + sq::kBoxAt + 8),
        bh = getF(t + sq::kBoxAt + 12);
  if (!boxed) {
    const float fx = getF(t + sq::kFrameAt), fy = getF(t + sq::kFrameAt + 4);
    const float fw = std::max(getF(t + sq::kFrameAt + 8), 0.0f), fh = std::max(getF(t + sq::kFrameAt + 12), 0.0f);
    // Padding is read in the order top, right, bottom, left and held between 0 and the frame's own
    // size on that axis.
    const auto pad = [&](int k, float limit) { return std::min(std::max(getF(t + sq::kPaddingAt + 4 * k), 0.0f), limit); };
    bx = fx + pad(3, fw), by = fy + pad(0, fh);
    // Paddings that together exceed the frame leave a size of 0 instead of a negative one: width
    // 100 with 30 on the left and 80 on the right would be -10.
    bw = std::max(fw - pad(3, fw) - pad(1, fw), 0.0f), bh = std::max(fh - pad(0, fh) - pad(2, fh), 0.0f);
  }
  // How far the content reaches from the start of the box. It begins at the box's own end, so the
  // result is never smaller than the box.
  const auto extent = [&](bool horizontal) {
    float far = horizontal ? bx + bw : by + bh;
    for (std::uint32_t i = target + 1; i < count; ++i) {
      const std::uint8_t* r = q + sq::kHead + sq::kRecord * i;
      // Records are in tree order, so the first one no deeper than the target ends its subtree.
      if (get32(r + sq::kDepthAt) <= get32(t + sq::kDepthAt)) break;
      // The frames already include the scrolling, so the offset is added back. With a box starting
      // at 0 and an offset of 40, a child at y 160 with height 20 reaches 220. The vertical offset
      // is the widget's value, the horizontal one its scroll x.
      far = std::max(far, horizontal ? getF(t + sq::kScrollXAt) + getF(r + sq::kFrameAt) + getF(r + sq::kFrameAt + 8)
                                     : getF(t + sq::kValueAt) + getF(r + sq::kFrameAt + 4) + getF(r + sq::kFrameAt + 12));
    }
    return far - (horizontal ? bx : by);
  };
  put32(a + sa::kCountAt, 1);
  std::uint8_t* e = a + sa::kHead;
  // A question with a box gets one observation, on the asked axis: present, the viewport and the
  // content extent.
  if (boxed) {
    const bool horizontal = q[sq::kAxisAt] != 0;
    std::uint8_t* o = e + (horizontal ? sa::kHorizontalAt : sa::kVerticalAt);
    put32(o, 1);
    putF(o + 8, horizontal ? bw : bh);
    putF(o + 12, extent(horizontal));
    return capacity;
  }
  // An empty content box has nothing to observe. The answer still counts one entry, with
  // everything in it zero and so absent.
  if (!(bw > 0) || !(bh > 0)) return capacity;
  const float content = extent(false);
  put32(e + sa::kVerticalAt, 1);
  putF(e + sa::kVerticalAt + 8, bh);
  putF(e + sa::kVerticalAt + 12, content);
  // Anything but a scroll container, and a virtualized one too, gets the vertical observation
  // alone.
  if (get32(t + sq::kRecordKindAt) != 6 || (get32(t + sq::kStructureAt) & sq::kStructureVirtualized) != 0)
    return capacity;
  const float wide = extent(true);
  // Vertical is chosen when the content overflows downwards, and also when it overflows neither
  // way. Horizontal needs overflow to the right alone: content 80 high in a viewport of 100, and
  // 300 wide in one of 200.
  const bool vertical = content > bh || !(bw < wide);
  const float viewport = vertical ? bh : bw, reach = vertical ? content : wide;
  const float range = std::max(reach - viewport, 0.0f);
  // The stored offset is held within the scrollable range: content 250 in a viewport of 100 has a
  // range of 150, so an offset of 200 is reported as 150 and the fraction below as 1.
  const float offset = std::min(std::max(getF(t + (vertical ? sq::kValueAt : sq::kScrollXAt)), 0.0f), range);
  put32(e + sa::kScrollAt, 1);
  putF(e + sa::kScrollAt + 4, offset);
  putF(e + sa::kScrollAt + 8, viewport);
  putF(e + sa::kScrollAt + 12, reach);
  // Content that fits has a range of 0; the fraction is then 0 without dividing, and the
  // scrollable flag stays 0.
  putF(e + sa::kScrollAt + 16, range > 0 ? offset / range : 0.0f);
  put32(e + sa::kScrollAt + 20, range > 0 ? 1 : 0);
  return capacity;
}

// The semantic program of a view answers both the tree and the scroll observations (single).
inline std::size_t builtInSemanticProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  // The request's single flag marks a question about one widget's scrolling; all others ask for
  // the whole tree.
  if (q[sq::kSingleAt] != 0) return builtInScroll(question, length, answer, capacity);
  return builtInSemantics(question, length, answer, capacity);
}

}  // namespace hook_test_programs

using hook_test_programs::BuiltInRouting;
using hook_test_programs::BuiltInTab;
using hook_test_programs::builtInGroup;
using hook_test_programs::builtInScroll;
using hook_test_programs::builtInSemanticProgram;
using hook_test_programs::builtInSemantics;
using hook_test_programs::builtInTooltips;
using hook_test_programs::fieldsOf;
using hook_test_programs::gLastScrollQuestion;
using hook_test_programs::gSemanticProgramTree;

}  // namespace ui::input
