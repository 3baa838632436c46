/*
 * Decides which tooltip a canvas view shows, holds back or hides, and carries that choice onto the
 * view's widget nodes. The exported calls build a short-lived Tooltips object over the view's
 * input state and tooltip state, and run takes an event through hover reveal, pointer tracking or
 * focus. State is changed first; placeTooltips then sets the hidden flags, rebuilds the semantic
 * tree and marks the area to repaint. When the view has a tooltip program, the code sends it facts
 * as bits and carries out the answer instead of its own rules. Deadlines are nanosecond times
 * written here for the frame step to act on.
 */
#include "ui/input/tooltips.h"

#include <algorithm>

#include "ui/frame/canvas_frame.h"
#include "ui/input/hit_testing.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/tooltip_hooks.h"
#include "ui/input/view_refresh.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/panic.h"

namespace ui::input {
namespace {

// The own-layer half of this test is what lets findBoundTooltip look at the own-layer list alone
// and still miss no tooltip widget.
bool isTooltipWidget(const WidgetNode& n) noexcept { return kindOf(n) == 40 && isOwnLayer(n); }

// Built anew for one call, so the deadlines it sets share one clock reading. What is shown or
// pending lies in the tooltip record, while the matching anchor ids and the corridor's starting
// point lie in the input state; the two halves must change together. A nonzero pinned marks a
// tooltip shown by focus, which the built-in pointer rules leave standing.
class Tooltips {
 public:
  Tooltips(RuntimeState& state, std::size_t vi, InputViewState& input, CanvasTooltipState& t) noexcept
      : state_(state), vi_(vi), view_(state.views[vi]), input_(input), t_(t) {
    // The cooldown is the view's paint setting; the frame step reads the copy kept here.
    t_.reopenWindowMs = view_.paintSettings.tooltipCooldownMs;
    // The frame step promotes a pending tooltip whose deadline passed; its anchor follows here.
    if (t_.pending == 0) {
      // Example: tooltip 7 was pending for widget 3, and the frame step has since made 7 the shown
      // one. The ids still match here, so widget 3 becomes the anchor. With no match the reveal
      // was dropped, and the two pending ids are just cleared.
      if (t_.shown != 0 && t_.shown == input_.pendingTooltipId) input_.tooltipAnchorId = input_.pendingAnchorId;
      input_.pendingTooltipId = 0;
      input_.pendingAnchorId = 0;
    }
    // The later of the two times counts: with a frame at 100 and an input at 130, now_ is 130, so
    // a deadline is not counted from a frame older than the input.
    now_ = std::max(view_.gpu.timestampNs, input_.lastInputNs[0]);
  }

  NodeSpan tree() const noexcept { return viewTree(view_); }
  // Gates new reveals; the built-in rules for hiding and tracking do not ask it, so a tooltip can
  // still go away while the window lacks focus.
  bool canReveal() const noexcept { return state_.applicationActive == 1 && view_.windowFocused; }
  bool shownByPointer() const noexcept { return t_.shown != 0 && t_.pinned == 0; }

  // Returns 0 both for a widget that is not in the tree and for one without a tooltip, so callers
  // need a single test. Ids are kept rather than indices, because an index holds only for the tree
  // it was found in.
  std::uint64_t boundTooltipId(std::uint64_t widgetId) const noexcept {
    const std::optional<std::uint64_t> at = findNodeById(tree(), widgetId);
    if (!at) return 0;
    const std::optional<std::uint64_t> tip = view_.tooltipProgram != nullptr
                                                 ? askTooltipBinding(view_.tooltipProgram, tree(), *at)
                                                 : findBoundTooltip(tree(), *at, ownLayerNodesOf(view_));
    return tip ? tree().nodes[*tip].id : 0;
  }
  WidgetRect frameOf(std::uint64_t id) const noexcept {
    const std::optional<std::uint64_t> at = findNodeById(tree(), id);
    return at ? normalisedFrame(tree().nodes[*at]) : WidgetRect{};
  }
  bool insideShown(float x, float y) const noexcept { return t_.shown != 0 && containsPoint(frameOf(t_.shown), x, y); }
  // Two corridors start from the same remembered point, one to the tooltip and one back to its
  // anchor, so the pointer may travel either way without losing the tooltip.
  bool inCorridor(float x, float y) const noexcept {
    return pointInTooltipCorridor(frameOf(t_.shown), x, y, input_.corridorX, input_.corridorY) ||
           pointInTooltipCorridor(frameOf(input_.tooltipAnchorId), x, y, input_.corridorX, input_.corridorY);
  }

  // Changes state alone: the widget stays visible until place() runs. The pending reveal and the
  // reopen cooldown are left as they were.
  void clearShown() noexcept {
    t_.shown = 0;
    t_.pinned = 0;
    t_.hideDeadlineNs = 0;
    t_.shownAnchor = {};
    input_.tooltipAnchorId = 0;
  }
  void hideWithCooldown() noexcept {
    clearShown();
    // Widened before multiplying, because 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
    // Until this time passes, the next pointer reveal skips its delay.
    t_.reopenCooldownEndNs = now_ + static_cast<std::uint64_t>(t_.reopenWindowMs) * 1'000'000u;
  }
  // The ids in the input state must go too. If pendingTooltipId stayed behind and that tooltip
  // were shown by focus, the next constructor would take it for a promoted reveal and replace the
  // anchor.
  void cancelPending() noexcept {
    t_.pending = 0;
    t_.pendingAnchor = {};
    t_.showDeadlineNs = 0;
    input_.pendingTooltipId = 0;
    input_.pendingAnchorId = 0;
  }
  PlatformError place() noexcept { return placeTooltips(state_, vi_); }

  std::uint64_t delayOf(std::uint64_t tip) const noexcept {
    const std::optional<std::uint64_t> at = findNodeById(tree(), tip);
    // A negative delay means the tooltip has none of its own and the view's setting applies; 0 is
    // a real value and means show at once. An own delay of 200 gives 200,000,000 ns.
    const std::int32_t own = at ? tree().nodes[*at].tooltipDelayMs : -1;
    const std::uint64_t ms = own >= 0 ? static_cast<std::uint64_t>(own) : view_.paintSettings.tooltipRevealDelayMs;
    return ms * 1'000'000u;
  }
  // Replaces whatever is shown, without starting a cooldown, and drops the pending reveal so that
  // it cannot take over later. The caller still has to place the tooltips.
  void showNow(std::uint64_t tip, std::uint64_t hovered, bool hasPoint, float x, float y) noexcept {
    t_.shown = tip;
    t_.shownAnchor = frameOf(hovered);
    input_.tooltipAnchorId = hovered;
    cancelPending();
    t_.hideDeadlineNs = 0;
    t_.pinned = 0;
    if (hasPoint) input_.corridorX = x, input_.corridorY = y;
  }
  // Needs no placing, since no widget changes visibility until the deadline passes. Calling it
  // again for the same tooltip would restart the delay.
  void makePending(std::uint64_t tip, std::uint64_t hovered, bool hasPoint, float x, float y) noexcept {
    t_.pending = tip;
    t_.pendingAnchor = frameOf(hovered);
    t_.showDeadlineNs = now_ + delayOf(tip);
    input_.pendingTooltipId = tip;
    input_.pendingAnchorId = hovered;
    if (hasPoint) input_.corridorX = x, input_.corridorY = y;
  }

  // The pointer reveal through the view's tooltip program: told the state, it answers the actions.
  PlatformError revealByProgram(std::uint64_t hovered, std::uint64_t h, bool hasPoint, float x, float y) noexcept {
    namespace tp = tooltip_pointer;
    // The facts are gathered before any action runs, so the program judges the state as the event
    // found it.
    std::uint8_t state = 0, settings = 0;
    if (t_.shown != 0) state |= tp::kShown;
    if (t_.shown != 0 && t_.pinned != 0) state |= tp::kByFocus;
    if (h != 0) state |= tp::kBound;
    // The h != 0 test matters: shown is 0 when nothing is shown, so an unbound widget would
    // otherwise count as having its tooltip shown.
    if (h != 0 && t_.shown == h) state |= tp::kBoundShown;
    if (t_.pending != 0) state |= tp::kPending;
    if (h != 0 && t_.pending == h) state |= tp::kBoundPending;
    if (hasPoint && shownByPointer() && insideShown(x, y)) state |= tp::kInsideShown;
    if (hasPoint && shownByPointer() && inCorridor(x, y)) state |= tp::kInCorridor;
    if (canReveal()) settings |= tp::kCanReveal;
    // With nothing bound there is no delay to look up, so the bit is simply set.
    if (h == 0 || delayOf(h) == 0) settings |= tp::kNoDelay;
    if (now_ < t_.reopenCooldownEndNs) settings |= tp::kInCooldown;
    if (t_.reopenWindowMs != 0) settings |= tp::kCooldownSet;
    const std::uint8_t a = askTooltipPointer(view_.tooltipProgram, tp::kReveal, state, settings);
    // The order counts: hiding comes first because it would wipe what showNow writes, and
    // cancelling comes before makePending for the same reason. If the answer holds both kShowNow
    // and kMakePending, showing wins.
    if ((a & tp::kHide) != 0) hideWithCooldown();
    if ((a & tp::kCancelPending) != 0) cancelPending();
    if ((a & tp::kShowNow) != 0) showNow(h, hovered, hasPoint, x, y);
    else if ((a & tp::kMakePending) != 0) makePending(h, hovered, hasPoint, x, y);
    // One placing covers a hide followed by a show. Cancelling or starting a delay changes no
    // widget's visibility and needs none.
    return (a & (tp::kHide | tp::kShowNow)) != 0 ? place() : PlatformError::Success;
  }

  // The tracking (question 1) or pointer-event (question 4) answer of the view's tooltip program.
  std::uint8_t trackByProgram(std::uint8_t question, std::uint64_t hovered, float x, float y) noexcept {
    namespace tp = tooltip_pointer;
    std::uint8_t state = 0;
    if (t_.shown != 0) state |= tp::kShown;
    if (t_.shown != 0 && t_.pinned != 0) state |= tp::kByFocus;
    if (t_.shown != 0 && hovered == input_.tooltipAnchorId) state |= tp::kAtAnchor;
    if (insideShown(x, y)) state |= tp::kInside;
    // inCorridor does not check that a tooltip is shown, unlike insideShown, so the check is made
    // here.
    if (t_.shown != 0 && inCorridor(x, y)) state |= tp::kCorridor;
    return askTooltipPointer(view_.tooltipProgram, question, state, 0);
  }
  void applyTrack(std::uint8_t a, float x, float y) noexcept {
    namespace tp = tooltip_pointer;
    // Clearing comes before starting, so an answer with both bits leaves a fresh deadline. Hiding
    // comes last and clears the deadline again. Placing after kHideNow is left to the caller.
    if ((a & tp::kClearGrace) != 0) t_.hideDeadlineNs = 0;
    if ((a & tp::kMoveCorridor) != 0) input_.corridorX = x, input_.corridorY = y;
    if ((a & tp::kStartGrace) != 0) t_.hideDeadlineNs = now_ + kTooltipGraceNs;
    if ((a & tp::kHideNow) != 0) hideWithCooldown();
  }

  // Also has work to do when nothing is bound: h is then 0, which hides the pointer's tooltip or
  // cancels a pending one. Example: tooltip 7 is shown and the pointer moves to a widget bound to
  // 9. 7 is hidden and the cooldown starts at now_, so with a nonzero window the cooldown test
  // below passes and 9 shows without delay.
  PlatformError revealForPointer(std::uint64_t hovered, bool hasPoint, float x, float y) noexcept {
    const std::uint64_t h = hovered != 0 ? boundTooltipId(hovered) : 0;
    if (view_.tooltipProgram != nullptr) return revealByProgram(hovered, h, hasPoint, x, y);
    const bool inside = hasPoint && shownByPointer() && insideShown(x, y);
    bool hid = false;
    if (t_.shown != 0 && t_.shown != h && t_.pinned == 0) {
      // Inside the tooltip it stays whatever widget lies beneath. In the corridor it stays only if
      // the new widget has no tooltip of its own; otherwise that one takes over.
      const bool stays = inside || (h == 0 && hasPoint && inCorridor(x, y));
      if (!stays) {
        hideWithCooldown();
        hid = true;
      }
    }
    // Runs for h == 0 too, so leaving a widget before its delay ends drops the reveal.
    if (t_.pending != 0 && t_.pending != h) cancelPending();
    bool shown = false;
    // The inside test also keeps a widget covered by the shown tooltip from replacing it.
    if (h != 0 && !inside && t_.shown != h && canReveal()) {
      if (delayOf(h) == 0 || now_ < t_.reopenCooldownEndNs) {
        showNow(h, hovered, hasPoint, x, y);
        shown = true;
        if (PlatformError e = place(); failed(e)) return e;
      } else if (t_.pending != h) {
        // Skipped when h is already pending, so repeated events over the same widget do not keep
        // pushing the deadline back.
        makePending(h, hovered, hasPoint, x, y);
      }
    }
    // showNow has already been followed by a placing that covers the hide, so this one serves a
    // hide with nothing shown in its place.
    return hid && !shown ? place() : PlatformError::Success;
  }

  PlatformError track(std::uint64_t hovered, float x, float y) noexcept {
    if (view_.tooltipProgram != nullptr) {
      const std::uint8_t a = trackByProgram(tooltip_pointer::kTrack, hovered, x, y);
      applyTrack(a, x, y);
      return (a & tooltip_pointer::kHideNow) != 0 ? place() : PlatformError::Success;
    }
    // With no tooltip, or one pinned by focus, the pointer has nothing to hide, so a running grace
    // deadline is dropped.
    if (!shownByPointer()) {
      t_.hideDeadlineNs = 0;
      return PlatformError::Success;
    }
    if (hovered == input_.tooltipAnchorId || insideShown(x, y)) {
      // The corridor's starting point follows the pointer while it is on the anchor or the
      // tooltip. Once it leaves, the point stays put, so the corridor is measured from about where
      // the pointer left.
      input_.corridorX = x, input_.corridorY = y;
      t_.hideDeadlineNs = 0;
      return PlatformError::Success;
    }
    if (inCorridor(x, y)) {
      // The deadline restarts with each tracked move inside the corridor, so a pointer that keeps
      // moving there keeps the tooltip, and one that stops loses it when the grace time ends.
      t_.hideDeadlineNs = now_ + kTooltipGraceNs;
      return PlatformError::Success;
    }
    hideWithCooldown();
    return place();
  }

  // An intent through the view's tooltip program: told the state, it answers the actions. tip and
  // widget are the tooltip and the widget the intent names (0 for none).
  // Without placing, a kPlace answer is left to the caller.
  PlatformError intentByProgram(std::uint8_t intent, std::uint64_t tip, std::uint64_t widget,
                                bool placing = true) noexcept {
    namespace ti = tooltip_intent;
    std::uint8_t state = 0;
    if (t_.shown != 0) state |= ti::kShown;
    if (t_.shown != 0 && t_.pinned != 0) state |= ti::kByFocus;
    if (tip != 0) state |= ti::kGiven;
    if (tip != 0 && t_.shown == tip) state |= ti::kGivenShown;
    if (tip != 0 && t_.pending == tip) state |= ti::kGivenPending;
    if (widget != 0 && widget == input_.focusVisibleWidgetId) state |= ti::kFocusVisibleWidget;
    // Asked for a focus reveal alone; for the other intents the bit stays clear, even when the
    // window could show a tooltip.
    if (intent == ti::kFocusReveal && canReveal()) state |= ti::kCanReveal;
    const std::uint8_t a = askTooltipIntent(view_.tooltipProgram, intent, state);
    // Clearing the shown tooltip must precede showByFocus, or an answer that swaps one tooltip for
    // another would erase the new one.
    if ((a & ti::kCancelPending) != 0) cancelPending();
    if ((a & ti::kClearShown) != 0) clearShown();
    if ((a & ti::kShowByFocus) != 0) showByFocus(tip, widget);
    if ((a & ti::kClearCooldown) != 0) t_.reopenCooldownEndNs = 0;
    if ((a & ti::kClearGrace) != 0) t_.hideDeadlineNs = 0;
    if ((a & ti::kClearFocusVisible) != 0) input_.focusVisible = 0;
    return placing && (a & ti::kPlace) != 0 ? place() : PlatformError::Success;
  }
  // Shows at once, with no delay and no look at the cooldown. A pending reveal of a different
  // tooltip keeps running; only one for this same tooltip is cancelled.
  void showByFocus(std::uint64_t tip, std::uint64_t focused) noexcept {
    t_.shown = tip;
    t_.shownAnchor = frameOf(focused);
    input_.tooltipAnchorId = focused;
    t_.pinned = 1;
    t_.hideDeadlineNs = 0;
    if (t_.pending == tip) cancelPending();
  }

  // Unlike hideWithCooldown, this ends the cooldown, so the next pointer reveal waits its full
  // delay. The timers are cleared even when nothing is shown, but placing is then skipped.
  PlatformError hideAll() noexcept {
    if (view_.tooltipProgram != nullptr) return intentByProgram(tooltip_intent::kHideAll, 0, 0);
    cancelPending();
    t_.hideDeadlineNs = 0;
    t_.reopenCooldownEndNs = 0;
    if (t_.shown == 0) return PlatformError::Success;
    clearShown();
    return place();
  }

  PlatformError showForFocus(std::uint64_t focused) noexcept {
    const std::uint64_t tip = boundTooltipId(focused);
    if (view_.tooltipProgram != nullptr) return intentByProgram(tooltip_intent::kFocusReveal, tip, focused);
    bool changed = false;
    // Only a tooltip pinned by focus is taken down here, and this happens even if no new one may
    // be revealed. One shown by the pointer stays unless the focused widget's tooltip replaces it
    // below.
    if (t_.shown != 0 && t_.pinned != 0 && t_.shown != tip) {
      clearShown();
      changed = true;
    }
    if (tip != 0 && canReveal()) {
      // If the pointer already shows this tooltip, it merely becomes pinned; no widget changes
      // visibility, so nothing needs placing.
      changed = changed || t_.shown != tip;
      showByFocus(tip, focused);
    }
    return changed ? place() : PlatformError::Success;
  }

  // Enter or Space on the focused widget with a bound tooltip; the caller places the tooltips.
  void keyDismiss(std::uint64_t tip, std::uint64_t widget) noexcept {
    // With placing off, intentByProgram returns Success whatever the program answers, so there is
    // no result to pass on.
    if (view_.tooltipProgram != nullptr) (void)intentByProgram(tooltip_intent::kKeyDismiss, tip, widget, false);
  }
  // The tooltip widget tip was dismissed as a surface.
  void surfaceDismissed(std::uint64_t tip) noexcept {
    if (view_.tooltipProgram != nullptr) {
      (void)intentByProgram(tooltip_intent::kSurfaceDismissed, tip, t_.shown == tip ? input_.tooltipAnchorId : 0,
                            false);
      return;
    }
    if (t_.shown == tip) {
      // The focus indicator goes with the tooltip that explains the widget showing it.
      if (input_.focusVisibleWidgetId != 0 && input_.focusVisibleWidgetId == input_.tooltipAnchorId)
        input_.focusVisible = 0;
      // Must come after the focus test above, which still needs tooltipAnchorId. No placing is
      // done here.
      clearShown();
    }
    if (t_.pending == tip) cancelPending();
  }

  // Callers check that the view has a program before asking. For the yes-or-no questions 1 means
  // yes; kPointChoice has three answers.
  std::uint8_t ask(std::uint8_t question, std::uint8_t argument) const noexcept {
    return askTooltipReconciliation(view_.tooltipProgram, question, argument);
  }

  // Focus refresh: when the widget is the shown focus, a tooltip bound to it that differs from
  // the one before a tree change is revealed by focus.
  PlatformError refreshFocus(std::uint64_t widget, std::uint64_t previous) noexcept {
    namespace tr = tooltip_reconciliation;
    const bool visibleFocus = widget != 0 && input_.focusedWidgetId != 0 && input_.focusVisible != 0 &&
                              widget == input_.focusVisibleWidgetId;
    bool go = visibleFocus;
    if (view_.tooltipProgram != nullptr) {
      // When visibleFocus holds, all four bits are set and the argument is 15. The parts are sent
      // separately so that the program can weigh them itself.
      const std::uint8_t facts = static_cast<std::uint8_t>(
          (widget != 0 ? 1 : 0) | (input_.focusedWidgetId != 0 ? 2 : 0) | (input_.focusVisible != 0 ? 4 : 0) |
          (widget != 0 && widget == input_.focusVisibleWidgetId ? 8 : 0));
      go = ask(tr::kFocusRefresh, facts) == 1;
    }
    if (!go || !rebinds(widget, previous)) return PlatformError::Success;
    return showForFocus(widget);
  }
  // Whether the tooltip bound to the widget exists and differs from the previous one (asked of
  // the view's tooltip program when it has one).
  bool rebinds(std::uint64_t widget, std::uint64_t previous) const noexcept {
    // Example: previous is 7 and the widget is now bound to 9, so the built-in rule says yes and a
    // program is sent 3. If the tooltip is gone, tip is 0, the rule says no and a program is sent
    // 2.
    const std::uint64_t tip = widget != 0 ? boundTooltipId(widget) : 0;
    if (view_.tooltipProgram == nullptr) return tip != 0 && tip != previous;
    return ask(tooltip_reconciliation::kRebindReveal,
               static_cast<std::uint8_t>((tip != 0 ? 1 : 0) | (tip != previous ? 2 : 0))) == 1;
  }
  // Kind 5, the pointer side: the hovered widget that is the event's pointer widget reveals a
  // tooltip bound to it anew.
  PlatformError rebindPointer(const TooltipEvent& e, std::uint64_t hovered, bool hasPoint, float x, float y) noexcept {
    // previousTooltip belongs to the event's widget, so comparing it makes sense only while that
    // same widget is hovered. The zero test keeps "no widget" from matching "nothing hovered".
    bool go = e.widgetId != 0 && e.widgetId == hovered;
    if (view_.tooltipProgram != nullptr)
      go = ask(tooltip_reconciliation::kPointerRebind,
               static_cast<std::uint8_t>((e.widgetId != 0 ? 1 : 0) | (e.widgetId != 0 && e.widgetId == hovered ? 2 : 0))) == 1;
    if (!go || !rebinds(hovered, e.previousTooltip)) return PlatformError::Success;
    return revealForPointer(hovered, hasPoint, x, y);
  }

  // Handles kinds 3 to 5 in a fixed order: choose a point, refresh the hover, keep or hide the
  // shown tooltip, then reveal for the widget now hovered. Kind 5 also checks for tooltips bound
  // anew, to the hovered widget and to the focused one.
  PlatformError pointerEvent(const TooltipEvent& e, bool live, float x, float y) noexcept {
    const std::uint8_t kind = e.kind;
    bool hasPoint = live;
    if (view_.tooltipProgram != nullptr) {
      // The answer is 0 for no point, 1 for the event's own and 2 for the stored one. Choosing a
      // point that does not exist panics below rather than going on with meaningless coordinates.
      const std::uint8_t choice = ask(tooltip_reconciliation::kPointChoice,
                                      static_cast<std::uint8_t>((live ? 1 : 0) | (input_.storedPresent != 0 ? 2 : 0)));
      if (choice == 1 && !live) frameworkPanic("missing compiled tooltip live point");
      if (choice == 2 && input_.storedPresent == 0) frameworkPanic("missing compiled tooltip stored point");
      hasPoint = choice != 0;
      if (choice == 2) x = input_.storedX, y = input_.storedY;
    } else if (!live && input_.storedPresent != 0) {
      hasPoint = true, x = input_.storedX, y = input_.storedY;
    }
    // Without a point the pointer side is shut down with no cooldown. A tooltip pinned by focus
    // stays, and kind 5 still refreshes the focus side.
    if (!hasPoint) {
      refreshPointerHover(state_, vi_, 0, 0, false);
      cancelPending();
      t_.hideDeadlineNs = 0;
      t_.reopenCooldownEndNs = 0;
      if (shownByPointer()) {
        clearShown();
        if (PlatformError r = place(); failed(r)) return r;
      }
      return kind == 5 ? refreshFocus(e.focusWidget, e.focusPreviousTooltip) : PlatformError::Success;
    }
    // Read before the refresh, so that comparing it with the value afterwards shows whether the
    // hover moved.
    const std::uint64_t before = input_.hoveredWidgetId;
    refreshPointerHover(state_, vi_, x, y, true);
    const std::uint64_t after = input_.hoveredWidgetId;
    bool hid = false;
    if (view_.tooltipProgram != nullptr) {
      const std::uint8_t a = trackByProgram(tooltip_pointer::kPointerEvent, after, x, y);
      applyTrack(a, x, y);
      if ((a & tooltip_pointer::kHideNow) != 0) {
        if (PlatformError r = place(); failed(r)) return r;
        hid = true;
      }
    } else if (shownByPointer()) {
      if (after == input_.tooltipAnchorId || insideShown(x, y)) {
        input_.corridorX = x, input_.corridorY = y;
        t_.hideDeadlineNs = 0;
      } else {
        // No corridor grace here, unlike in track: off both the anchor and the tooltip, it is
        // hidden at once.
        hideWithCooldown();
        if (PlatformError r = place(); failed(r)) return r;
        hid = true;
      }
    }
    if (view_.tooltipProgram != nullptr) {
      namespace tr = tooltip_reconciliation;
      // Example: the hover moved from widget 3 to widget 5 and the old tooltip was hidden, so the
      // argument is 1 + 2 + 4 = 7.
      const std::uint8_t changed = static_cast<std::uint8_t>((after != before ? 1 : 0) | (hid ? 2 : 0) | (after != 0 ? 4 : 0));
      if (ask(tr::kRevealHovered, changed) == 1) {
        const bool withPoint = ask(tr::kRevealPoint, kind == 5 ? 1 : 0) == 1;
        if (PlatformError r = revealForPointer(after, withPoint, x, y); failed(r)) return r;
      }
      if (kind == 5) {
        if (PlatformError r = rebindPointer(e, after, true, x, y); failed(r)) return r;
        if (PlatformError r = refreshFocus(e.focusWidget, e.focusPreviousTooltip); failed(r)) return r;
      }
      // Worked out after the reveals above, because they can change both anchor ids.
      const std::uint8_t near = static_cast<std::uint8_t>(
          (after != 0 ? 1 : 0) | (after != 0 && after == input_.pendingAnchorId ? 2 : 0) |
          (after != 0 && after == input_.tooltipAnchorId ? 4 : 0) | (t_.shown != 0 && t_.pinned != 0 ? 8 : 0));
      if (ask(tr::kCorridorPoint, near) == 1) input_.corridorX = x, input_.corridorY = y;
      return PlatformError::Success;
    }
    // A hide with the hover unchanged also asks for a reveal, since the widget under the pointer
    // may have a tooltip the hidden one was covering. A move to no widget passes too, which
    // cancels a pending reveal.
    if (after != before || (after != 0 && hid))
      if (PlatformError r = revealForPointer(after, kind == 5, x, y); failed(r)) return r;
    if (kind == 5) {
      if (PlatformError r = rebindPointer(e, after, true, x, y); failed(r)) return r;
      if (PlatformError r = refreshFocus(e.focusWidget, e.focusPreviousTooltip); failed(r)) return r;
    }
    // For kinds 3 and 4 the reveal above was given no point, so the corridor's start is set here
    // once the hovered widget is the anchor of a pending or pointer-shown tooltip.
    if (after != 0 && (after == input_.pendingAnchorId || (shownByPointer() && after == input_.tooltipAnchorId)))
      input_.corridorX = x, input_.corridorY = y;
    return PlatformError::Success;
  }

  // A pointer over a widget (kind 0), each step asked of the view's tooltip program.
  PlatformError pointerOverByProgram(const TooltipEvent& e, std::uint8_t phase) noexcept {
    namespace tr = tooltip_reconciliation;
    // The event's own previous hover takes precedence, so a caller that has already updated
    // hoveredWidgetId can still report a change.
    const std::uint64_t hovered = e.previousGiven ? e.previousHovered : input_.hoveredWidgetId;
    if (ask(tr::kHoverChanged, e.widgetId != hovered ? 1 : 0) == 1)
      if (PlatformError r = revealForPointer(e.widgetId, true, e.x, e.y); failed(r)) return r;
    // A phase past 5 is sent as 0: 5 stays 5, while 6 becomes 0.
    const std::uint8_t wirePhase = phase > 5 ? 0 : phase;
    if (ask(tr::kTrackPhase, wirePhase) == 1) {
      const bool byPointerBefore = shownByPointer();
      if (PlatformError r = track(e.widgetId, e.x, e.y); failed(r)) return r;
      // Built after track, which may have hidden the tooltip. Shown by the pointer before, gone
      // now and over a widget gives 1 + 4 = 5.
      const std::uint8_t again = static_cast<std::uint8_t>((byPointerBefore ? 1 : 0) | (t_.shown != 0 ? 2 : 0) |
                                                           (e.widgetId != 0 ? 4 : 0));
      if (ask(tr::kRevealAgain, again) == 1) return revealForPointer(e.widgetId, true, e.x, e.y);
      return PlatformError::Success;
    }
    return ask(tr::kHideAll, wirePhase) == 1 ? hideAll() : PlatformError::Success;
  }

  // Takes one event from start to end: remember or forget the pointer's position, act by kind,
  // then ask for more frames if a timer is left. A failure returns at once, keeps the state
  // changes already made and skips the frame request.
  PlatformError run(const TooltipEvent& e) noexcept {
    const std::uint8_t phase = static_cast<std::uint8_t>(e.flags & 0xFFu);
    if (e.kind == 0 || e.kind == 1) {
      // Kinds 0 and 1 store the point, kind 2 and those from 9 up forget it, and 3 to 8 leave it
      // alone. That is how kinds 4 and 5, which carry no point, can work from the last one stored.
      input_.storedX = e.x, input_.storedY = e.y, input_.storedPresent = 1;
    } else if (e.kind == 2 || e.kind >= 9) {
      input_.storedPresent = 0;
    }
    PlatformError r = PlatformError::Success;
    switch (e.kind) {
      case 0: {
        if (view_.tooltipProgram != nullptr) {
          r = pointerOverByProgram(e, phase);
          break;
        }
        const std::uint64_t hovered = e.previousGiven ? e.previousHovered : input_.hoveredWidgetId;
        if (e.widgetId != hovered) r = revealForPointer(e.widgetId, true, e.x, e.y);
        if (failed(r)) return r;
        if (phase == 0 || phase == 2) {
          // Taken before track, because clearShown resets what it reads. Example: the pointer is
          // inside tooltip 7 but over widget 5, whose own reveal was held back. When it leaves 7
          // and the corridor while still over 5, the hover has not changed, so the second reveal
          // below is what brings up the tooltip of 5.
          const bool byPointerBefore = shownByPointer();
          r = track(e.widgetId, e.x, e.y);
          if (!failed(r) && byPointerBefore && t_.shown == 0 && e.widgetId != 0)
            r = revealForPointer(e.widgetId, true, e.x, e.y);
        } else if (phase == 1) {
          r = hideAll();
        }
        break;
      }
      case 1: {
        // The same question pointerOverByProgram asks with a phase; here the low flag bit is
        // turned into 1 or 3.
        const bool hide = view_.tooltipProgram != nullptr
                              ? ask(tooltip_reconciliation::kHideAll, (e.flags & 1u) != 0 ? 1 : 3) == 1
                              : (e.flags & 1u) != 0;
        if (hide) r = hideAll();
        break;
      }
      case 2:
        if (view_.tooltipProgram != nullptr) {
          r = intentByProgram(tooltip_intent::kPointerGone, 0, 0);
          break;
        }
        // Like hideAll, but a tooltip pinned by focus survives the pointer's leaving.
        cancelPending();
        t_.hideDeadlineNs = 0;
        t_.reopenCooldownEndNs = 0;
        if (shownByPointer()) {
          clearShown();
          r = place();
        }
        break;
      case 3: r = pointerEvent(e, true, e.x, e.y); break;
      case 4:
      case 5: r = pointerEvent(e, false, 0, 0); break;
      case 6: r = showForFocus(e.widgetId); break;
      case 7:
        // The built-in rule takes down only a pinned tooltip; one shown by the pointer, a pending
        // reveal and the cooldown carry on.
        if (view_.tooltipProgram != nullptr) {
          r = intentByProgram(tooltip_intent::kFocusLost, 0, 0);
        } else if (t_.shown != 0 && t_.pinned != 0) {
          clearShown();
          r = place();
        }
        break;
      default:
        // Kinds from 8 up end here, with both pointer and focus tooltips reset.
        r = view_.tooltipProgram != nullptr ? intentByProgram(tooltip_intent::kReset, 0, 0) : hideAll();
        break;
    }
    if (failed(r)) return r;
    // While a timer runs, frames must keep coming for the frame step to see its deadline.
    const bool timer = t_.pending != 0 || t_.hideDeadlineNs != 0;
    const bool keep = view_.tooltipProgram != nullptr
                          ? ask(tooltip_reconciliation::kKeepFrames,
                                static_cast<std::uint8_t>((t_.pending != 0 ? 1 : 0) | (t_.hideDeadlineNs != 0 ? 2 : 0))) == 1
                          : timer;
    if (keep) markViewDirtyWithoutPainting(state_, vi_, {});
    return PlatformError::Success;
  }

 private:
  RuntimeState& state_;
  std::size_t vi_;
  ViewRecord& view_;
  InputViewState& input_;
  CanvasTooltipState& t_;
  std::uint64_t now_ = 0;
};

// Within half a unit of the segment a-b.
bool nearSegment(float px, float py, float ax, float ay, float bx, float by) noexcept {
  const float dx = bx - ax, dy = by - ay;
  const float len2 = dx * dx + dy * dy;
  // Projects the point onto the line and clamps to the ends; a segment of zero length uses its
  // start, avoiding a division by zero. Example: for a segment from (0,0) to (10,0) and the point
  // (12,0), t is 1.2, clamped to 1, and the distance is 2, so it is not near.
  float t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
  t = std::clamp(t, 0.0f, 1.0f);
  const float cx = ax + t * dx - px, cy = ay + t * dy - py;
  // Compares squares to avoid a root: 0.25 is 0.5 squared.
  return cx * cx + cy * cy <= 0.25f;
}

bool inTriangle(float px, float py, float ax, float ay, float bx, float by, float cx, float cy) noexcept {
  // Each value tells on which side of an edge the point lies. Inside, none differ in sign,
  // whichever way the corners run. For (0,0), (10,0), (0,10) and the point (2,2) they are 20, 60
  // and 20.
  const float d1 = (px - bx) * (ay - by) - (ax - bx) * (py - by);
  const float d2 = (px - cx) * (by - cy) - (bx - cx) * (py - cy);
  const float d3 = (px - ax) * (cy - ay) - (cx - ax) * (py - ay);
  const bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
  if (!(neg && pos)) return true;
  // Points just outside still count within a small margin, so a pointer moving along an edge does
  // not drop out through rounding.
  return nearSegment(px, py, ax, ay, bx, by) || nearSegment(px, py, bx, by, cx, cy) ||
         nearSegment(px, py, cx, cy, ax, ay);
}

}  // namespace

// The corridor is the rectangle plus the four triangles from the start point to its sides.
// Example: for a 50 by 20 rectangle at (100,0) and the start (60,10), the corridor at x = 90 spans
// y from 2.5 to 17.5, so (90,8) is in and (90,30) is out.
bool pointInTooltipCorridor(WidgetRect r, float px, float py, float ax, float ay) noexcept {
  // Written as a negated comparison so that a NaN size is rejected along with zero and negative
  // ones.
  if (!(r.width > 0) || !(r.height > 0)) return false;
  if (containsPoint(r, px, py)) return true;
  const float l = r.x, t = r.y, rt = r.x + r.width, b = r.y + r.height;
  return inTriangle(px, py, ax, ay, l, t, rt, t) || inTriangle(px, py, ax, ay, rt, t, rt, b) ||
         inTriangle(px, py, ax, ay, rt, b, l, b) || inTriangle(px, py, ax, ay, l, b, l, t);
}

std::optional<std::uint64_t> findBoundTooltip(NodeSpan tree, std::uint64_t index, const OwnLayerNodes* layers) noexcept {
  if (index >= tree.count) return std::nullopt;
  // The widget's last tooltip child, else its parent's: one pass over the nodes that may be
  // either's child (a child always follows its parent in the array); a tooltip widget is an
  // own-layer one, so with their list only its members are looked at.
  const std::optional<std::uint64_t> parent = parentOf(tree, index);
  std::optional<std::uint64_t> own, sibling;
  // Starts after the parent, or after the widget itself if it has none: widget 8 with parent 5
  // starts at 6, and without a parent at 9.
  const std::uint64_t first = (parent && *parent < index ? *parent : index) + 1;
  const std::size_t members = layers != nullptr ? layers->count : 0;
  // The last match in list order wins, which equals the full scan below as long as the list runs
  // in ascending node order.
  for (std::size_t e = 0; e < members; ++e) {
    const std::uint64_t k = layers->entries[e].index;
    // Checked before the node is read, so a list entry beyond the tree's end is skipped.
    if (k < first || k >= tree.count) continue;
    const WidgetNode& n = tree.nodes[k];
    if (n.hasParent == 0 || !isTooltipWidget(n)) continue;
    if (n.parentIndex == index) own = k;
    else if (parent && n.parentIndex == *parent) sibling = k;
  }
  for (std::uint64_t k = first; layers == nullptr && k < tree.count; ++k) {
    const WidgetNode& n = tree.nodes[k];
    if (n.hasParent == 0 || !isTooltipWidget(n)) continue;
    if (n.parentIndex == index) own = k;
    else if (parent && n.parentIndex == *parent) sibling = k;
  }
  // The widget's own tooltip child beats its parent's. Asked about a tooltip widget with no such
  // child, the answer is the parent's last tooltip, which can be that widget itself.
  return own ? own : sibling;
}

void decideTooltipVisibility(WidgetNode* nodes, std::uint64_t count, std::uint64_t shownId) noexcept {
  for (std::uint64_t i = 0; i < count; ++i) {
    WidgetNode& n = nodes[i];
    if (!isTooltipWidget(n)) continue;
    // Changes bit 0 of hidden and keeps the rest. The zero test matters when nothing is shown: a
    // tooltip widget with id 0 would otherwise match shownId 0 and become visible.
    if (n.id != 0 && n.id == shownId)
      n.hidden &= static_cast<std::uint8_t>(~1u);
    else
      n.hidden |= 1u;
  }
}

// The repaint area is collected before the flags change, because it depends on comparing the old
// flags with the wanted ones. The semantic tree is rebuilt after the change, and the view is
// marked only if that succeeds.
PlatformError placeTooltips(RuntimeState& state, std::size_t viewIndex) noexcept {
  if (viewIndex >= state.viewCount) return PlatformError::Success;
  ViewRecord& view = state.views[viewIndex];
  if (!isCanvasView(view) || view.retained.nodes == nullptr) return PlatformError::Success;
  const CanvasRenderState* render = frame::canvasRenderState(state, viewIndex, false);
  const std::uint64_t shown = render != nullptr ? render->tooltip.shown : 0;
  WidgetNode* nodes = view.retained.nodes;
  const std::uint64_t count = view.retained.count;
  WidgetRect repaint{};
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetNode& n = nodes[i];
    if (!isTooltipWidget(n)) continue;
    // Compares the wanted state with the present one. With 7 shown, widget 7 changes if it is
    // hidden and widget 9 if it is visible; a widget without an id should be hidden, so it changes
    // if visible.
    const bool changes = n.id == 0 ? !isHidden(n) : ((n.id != shown) != isHidden(n));
    if (!changes) continue;
    const CommandExtent c = paint::clipRectToAncestors(nodes, count, i, n.layoutFrame);
    repaint = uniteRects(repaint, c.present != 0 ? WidgetRect{c.x, c.y, c.width, c.height} : n.layoutFrame);
  }
  if (view.tooltipProgram != nullptr) askTooltipVisibility(view.tooltipProgram, nodes, count, shown);
  else decideTooltipVisibility(nodes, count, shown);
  if (PlatformError e = rebuildSemanticTree(state, viewIndex); failed(e)) return e;
  // If no flag was due to change, or the changed widgets have no area, the whole view is
  // repainted.
  if (!(repaint.width > 0 && repaint.height > 0)) repaint = {0, 0, view.frame.width, view.frame.height};
  return markViewChanged(state, viewIndex, repaint);
}

PlatformError dismissTooltipByKey(RuntimeState& state, std::size_t viewIndex, std::uint64_t index) noexcept {
  if (viewIndex >= state.viewCount || !isCanvasView(state.views[viewIndex])) return PlatformError::Success;
  const ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  if (index >= tree.count) return PlatformError::Success;
  const std::optional<std::uint64_t> tip = view.tooltipProgram != nullptr
                                               ? askTooltipBinding(view.tooltipProgram, tree, index)
                                               : findBoundTooltip(tree, index, ownLayerNodesOf(view));
  if (!tip) return PlatformError::Success;
  InputViewState* input = inputViewState(state, viewIndex, true);
  CanvasRenderState* render = frame::canvasRenderState(state, viewIndex, true);
  // State is updated before placeTooltips below, which reads the shown id from it.
  if (input != nullptr && render != nullptr)
    Tooltips(state, viewIndex, *input, render->tooltip).keyDismiss(tree.nodes[*tip].id, tree.nodes[index].id);
  return placeTooltips(state, viewIndex);
}

// Updates the remembered state and does no placing, so the nodes keep their hidden flags as they
// are when this returns.
void forgetDismissedTooltip(RuntimeState& state, std::size_t viewIndex, std::uint64_t tooltipId) noexcept {
  if (viewIndex >= state.viewCount || !isCanvasView(state.views[viewIndex])) return;
  InputViewState* input = inputViewState(state, viewIndex, true);
  CanvasRenderState* render = frame::canvasRenderState(state, viewIndex, false);
  if (input == nullptr || render == nullptr) return;
  Tooltips(state, viewIndex, *input, render->tooltip).surfaceDismissed(tooltipId);
}

// An index out of range or a view that is not a canvas counts as success with nothing done, so
// callers can pass events on without testing the view first.
PlatformError reconcileTooltips(RuntimeState& state, std::size_t viewIndex, const TooltipEvent& event) noexcept {
  if (viewIndex >= state.viewCount || !isCanvasView(state.views[viewIndex])) return PlatformError::Success;
  InputViewState* input = inputViewState(state, viewIndex, true);
  CanvasRenderState* render = frame::canvasRenderState(state, viewIndex, true);
  if (input == nullptr || render == nullptr) return PlatformError::Success;
  return Tooltips(state, viewIndex, *input, render->tooltip).run(event);
}

}  // namespace ui::input
