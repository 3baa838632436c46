/*
 * Puts tooltip decisions to compiled policy programs and decodes what they answer. Each ask
 * function packs a small byte request led by a family byte, sends it through callCompiledHook with
 * an exact answer length and a checker, and reads the result only afterwards. A checker accepts
 * with an empty view and refuses with a message. askTooltipVisibility writes its result into the
 * nodes' hidden bits; the others return theirs to the caller. No state is kept between calls.
 */
#include "ui/input/tooltip_hooks.h"

#include <cstring>
#include <span>
#include <string_view>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::input {
namespace {

// The one test of what counts as a tooltip: it sets the flags in the request and also decides
// whether a binding answer is eligible.
bool tooltipWidget(const WidgetNode& n) noexcept { return kindOf(n) == 40 && isOwnLayer(n); }

// The hook is carried as a plain data pointer; the const is cast away only to turn it back into a
// function pointer, so program must point to a function of the ExtensionHook type.
ExtensionHook hookOf(const void* program) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(program));
}

namespace tb = tooltip_binding;

// Views of string literals, so the checkers can return them without the text going out of scope.
constexpr std::string_view kPruningFailure = "invalid compiled tooltip pruning result";
constexpr std::string_view kPointerResult = "invalid compiled tooltip pointer result";
constexpr std::string_view kIntentResult = "invalid compiled tooltip intent result";
constexpr std::string_view kReconciliationResult = "invalid compiled tooltip reconciliation action";

// The family-23 request: the question, the widget, the candidate and the asker's state byte, then
// every node's tooltip flag and parent. Returns its length.
std::size_t bindingRequest(std::uint8_t* request, NodeSpan tree, std::uint16_t widget, std::uint16_t candidate,
                           std::uint8_t question, std::uint8_t state) noexcept {
  // Must come before any write: callers size the request for kMaxNodes entries, and a larger tree
  // would run past it.
  if (tree.count > tb::kMaxNodes) frameworkPanic("tooltip policy tree exceeds native view budget");
  request[tb::kFamilyAt] = tb::kFamily;
  request[tb::kQuestionAt] = question;
  put16(request + tb::kCountAt, static_cast<std::uint16_t>(tree.count));
  put16(request + tb::kWidgetAt, widget);
  put16(request + tb::kCandidateAt, candidate);
  request[tb::kStateAt] = state;
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    std::uint8_t* e = request + tb::kHead + tb::kEntry * i;
    // An entry is one flag byte followed by a 16-bit parent index; a node without a parent carries
    // kNone.
    e[0] = tooltipWidget(tree.nodes[i]) ? 1 : 0;
    const std::optional<std::uint64_t> parent = parentOf(tree, i);
    put16(e + 1, parent ? static_cast<std::uint16_t>(*parent) : tb::kNone);
  }
  return tb::kHead + tb::kEntry * tree.count;
}

}  // namespace

std::optional<std::uint64_t> askTooltipBinding(const void* program, NodeSpan tree, std::uint64_t index) noexcept {
  // Checked here as well as in bindingRequest, so an oversized tree panics even when the index is
  // out of range.
  if (tree.count > tb::kMaxNodes) frameworkPanic("tooltip policy tree exceeds native view budget");
  if (index >= tree.count) return std::nullopt;
  std::uint8_t request[tb::kHead + tb::kEntry * tb::kMaxNodes]{};
  // The range check above makes the narrowing to 16 bits keep the index. No candidate is offered,
  // and question and state are 0.
  const std::size_t length = bindingRequest(request, tree, static_cast<std::uint16_t>(index), tb::kNone, 0, 0);
  std::uint8_t answer[tb::kResult];
  // Three outcomes: kNone accepts and means no tooltip, an index outside the tree is refused, and
  // an index inside it must name a tooltip widget. The decoding below can therefore return the
  // index as it is.
  callCompiledHook(hookOf(program), request, length, answer,
                   exactAnswer("invalid compiled tooltip policy result"), [&tree](CompiledAnswerView a) -> std::string_view {
                     const std::uint16_t at = a.u16(0);
                     if (at == tb::kNone) return {};
                     if (at >= tree.count) return "invalid compiled tooltip binding index";
                     return tooltipWidget(tree.nodes[at]) ? std::string_view() : "ineligible compiled tooltip binding target";
                   });
  std::uint16_t at;
  std::memcpy(&at, answer, 2);
  if (at == tb::kNone) return std::nullopt;
  return at;
}

bool askTooltipPruning(const void* program, NodeSpan tree, std::optional<std::uint64_t> index,
                       std::optional<std::uint64_t> candidate, std::uint8_t question, std::uint8_t state) noexcept {
  // An absent index and one outside the tree look the same to the program: both go out as kNone.
  const auto wire = [&tree](std::optional<std::uint64_t> at) {
    return at && *at < tree.count ? static_cast<std::uint16_t>(*at) : tb::kNone;
  };
  std::uint8_t request[tb::kHead + tb::kEntry * tb::kMaxNodes]{};
  const std::uint16_t offered = wire(candidate);
  const std::size_t length = bindingRequest(request, tree, wire(index), offered, question, state);
  std::uint8_t answer[tb::kResult];
  // The program may only keep or drop what it was offered: with candidate 7 it can answer 7 or
  // kNone, and 5 is refused. Without a candidate the result is always false.
  callCompiledHook(hookOf(program), request, length, answer, exactAnswer(kPruningFailure),
                   [offered](CompiledAnswerView a) -> std::string_view {
                     const std::uint16_t at = a.u16(0);
                     return at == tb::kNone || at == offered ? std::string_view() : kPruningFailure;
                   });
  std::uint16_t kept;
  std::memcpy(&kept, answer, 2);
  return kept != tb::kNone;
}

void askTooltipVisibility(const void* program, WidgetNode* nodes, std::uint64_t count, std::uint64_t shownId) noexcept {
  namespace tv = tooltip_visibility;
  if (count > tv::kMaxNodes) frameworkPanic("tooltip presentation exceeds native view budget");
  std::uint8_t request[tv::kHead + tv::kMaxNodes]{};
  request[0] = tv::kFamily;
  put16(request + tv::kCountAt, static_cast<std::uint16_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetNode& n = nodes[i];
    std::uint8_t b = 0;
    if (kindOf(n) == 40) b |= tv::kTooltipKind;
    if (isOwnLayer(n)) b |= tv::kOwnLayer;
    if (n.id != 0) b |= tv::kHasId;
    // With shownId 0 every node without an id matches too; the separate kHasId bit lets the
    // program tell them apart.
    if (n.id == shownId) b |= tv::kShown;
    request[tv::kHead + i] = b;
  }
  std::uint8_t answer[tv::kMaxNodes];
  // The answer span is cut to count, so the program owes exactly one action byte for each node.
  callCompiledHook(hookOf(program), request, tv::kHead + count, std::span<std::uint8_t>(answer, count),
                   exactAnswer("invalid compiled tooltip presentation result"),
                   [count](CompiledAnswerView a) -> std::string_view {
                     for (std::uint64_t i = 0; i < count; ++i)
                       if (a.u8(i) > 2) return "invalid compiled tooltip visibility action";
                     return {};
                   });
  // Applied only after the whole answer has been checked. Action 0 leaves the node alone, 1 clears
  // the lowest hidden bit and 2 sets it; the other bits stay, so action 1 turns 3 into 2.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (answer[i] == 1) nodes[i].hidden &= static_cast<std::uint8_t>(~1u);
    if (answer[i] == 2) nodes[i].hidden |= 1u;
  }
}

std::uint8_t askTooltipIntent(const void* program, std::uint8_t intent, std::uint8_t state) noexcept {
  namespace ti = tooltip_intent;
  const std::uint8_t request[ti::kRequest] = {ti::kFamily, intent, state};
  std::uint8_t answer[ti::kResult];
  // The top bit must be clear: 127 passes and 128 is refused.
  callCompiledHook(hookOf(program), request, sizeof request, answer, exactAnswer(kIntentResult),
                   [](CompiledAnswerView a) -> std::string_view { return a.u8(0) < 128 ? "" : kIntentResult; });
  const std::uint8_t v = answer[0];
  // The checker sees only the answer, so this rule is tested here against the question: showing by
  // focus is allowed only for a focus reveal whose state has both kGiven and kCanReveal.
  if ((v & ti::kShowByFocus) != 0 &&
      (intent != ti::kFocusReveal || (state & ti::kGiven) == 0 || (state & ti::kCanReveal) == 0))
    frameworkPanic("ineligible compiled tooltip focus reveal");
  return v;
}

std::uint8_t askTooltipReconciliation(const void* program, std::uint8_t question, std::uint8_t argument) noexcept {
  namespace tr = tooltip_reconciliation;
  const std::uint8_t request[tr::kRequest] = {tr::kFamily, question, argument};
  std::uint8_t answer[tr::kResult];
  callCompiledHook(hookOf(program), request, sizeof request, answer, exactAnswer(kReconciliationResult),
                   [question](CompiledAnswerView a) -> std::string_view {
                     // The highest valid answer depends on the question: 2 for a point choice, 1
                     // for the rest.
                     return a.u8(0) <= (question == tr::kPointChoice ? 2 : 1) ? "" : kReconciliationResult;
                   });
  return answer[0];
}

std::uint8_t askTooltipPointer(const void* program, std::uint8_t question, std::uint8_t state,
                               std::uint8_t settings) noexcept {
  namespace tp = tooltip_pointer;
  const std::uint8_t request[tp::kRequest] = {tp::kFamily, question, state, settings};
  std::uint8_t answer[tp::kResult];
  callCompiledHook(hookOf(program), request, sizeof request, answer, exactAnswer(kPointerResult),
                   [question](CompiledAnswerView a) -> std::string_view {
                     const std::uint8_t v = a.u8(0);
                     // Only the low four bits may be used, so 15 is the highest answer accepted.
                     if (v >= 16) return kPointerResult;
                     // A plain pointer event may not start the grace period, though the bit is
                     // valid for other questions.
                     if (question == tp::kPointerEvent && (v & tp::kStartGrace) != 0) return kPointerResult;
                     return {};
                   });
  const std::uint8_t v = answer[0];
  // For a reveal, showing now or later needs kBound in the state and kCanReveal in the settings;
  // with either one missing the answer panics instead of being ignored.
  if (question == tp::kReveal && (v & (tp::kShowNow | tp::kMakePending)) != 0 &&
      ((state & tp::kBound) == 0 || (settings & tp::kCanReveal) == 0))
    frameworkPanic("ineligible compiled tooltip pointer reveal");
  return v;
}

}  // namespace ui::input
