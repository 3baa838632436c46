/*
 * Puts focus questions to hook programs: each ask packs the node tree into a byte request on the
 * stack, hands it to callCompiledHook and turns the two-byte answer, a node index or kNone, into a
 * FocusTarget. The three asks keep the same order: the node count is held to the capacity before
 * the buffer is filled, and the answer is checked to be kNone or below tree.count before it serves
 * as a subscript. The named node is then observed again, so the program picks a node but the
 * tree's own state decides whether it can be a target. No state is kept between calls.
 */
#include "ui/input/focus_hooks.h"

#include <cstring>
#include <span>

#include "ui/input/surfaces.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::input {
namespace {

constexpr std::string_view kResultText = "invalid compiled Tab focus result";
constexpr std::string_view kIndexText = "invalid compiled Tab focus index";
constexpr std::string_view kTargetText = "ineligible compiled Tab focus target";

// Narrows a node index to the request's u16. No index, or one at or past kMaxNodes, becomes kNone:
// 1023 is sent as 1023, 1024 as 0xFFFF. The range test comes before the cast, which would
// otherwise wrap 65536 to 0, the root.
std::uint16_t wireIndex(std::optional<std::uint64_t> index) noexcept {
  return index && *index < tab_focus::kMaxNodes ? static_cast<std::uint16_t>(*index) : tab_focus::kNone;
}

// Either sign is enough: a radio with value 0.5 or more counts as checked even when isSelected
// says no.
bool checkedRadio(const WidgetNode& n) noexcept { return isSelected(n) || n.value >= 0.5f; }

}  // namespace

FocusTarget askTabFocusHook(const void* hook, NodeSpan tree, const paint::ScrollObservationRequest& scroll,
                            std::optional<std::uint64_t> focused, bool backward,
                            const SurfaceScopeTable* scopes) noexcept {
  namespace tf = tab_focus;
  // The loop below writes one entry per node with no bound of its own, and the buffer holds 6 + 7
  // * 1024 = 7174 bytes, so this test has to come first. It also keeps each index clear of 0xFFFF,
  // which means none.
  if (tree.count > tf::kMaxNodes) frameworkPanic("Tab focus request exceeds node capacity");
  std::uint8_t request[tf::kHead + tf::kEntry * tf::kMaxNodes]{};
  request[tf::kOperationAt] = tf::kOperation;
  request[tf::kBackwardAt] = backward ? 1 : 0;
  put16(request + tf::kCountAt, static_cast<std::uint16_t>(tree.count));
  put16(request + tf::kFocusedAt, wireIndex(focused));
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    std::uint8_t* e = request + tf::kHead + tf::kEntry * i;
    std::uint8_t flags = 0;
    // Focus eligibility is looked up by id and the Tab stop below by index, so a node with id 0
    // never gets the focusable bit but can still be tested as a Tab stop.
    if (n.id != 0 && runRoutingObservation(tree, n.id, scroll).present != 0) flags |= tf::kFlagFocusable;
    if (queryVisibleFocusTarget(tree, i, scroll).present != 0) flags |= tf::kFlagTabStop;
    if (kindOf(n) == 48) flags |= tf::kFlagRadio;
    if (kindOf(n) == 11) flags |= tf::kFlagRadioGroup;
    if (kindOf(n) == 48 && checkedRadio(n)) flags |= tf::kFlagChecked;
    e[tf::kFlagsAt] = flags;
    // Clamped before the cast so that a deep node stays deep: a depth of 65536 is sent as 0xFFFE,
    // where a bare cast would send 0.
    put16(e + tf::kDepthAt, static_cast<std::uint16_t>(n.depth > 0xFFFE ? 0xFFFE : n.depth));
    put16(e + tf::kParentAt, wireIndex(parentOf(tree, i)));
    put16(e + tf::kScopeAt, wireIndex(surfaceScopeIn(tree, i, scopes)));
  }
  std::uint8_t answer[tf::kResult];
  // Only the filled part of the buffer is sent: five nodes make 6 + 7 * 5 = 41 bytes.
  const std::size_t length = tf::kHead + tf::kEntry * tree.count;
  // The check returns an empty text for an acceptable answer and the failure text otherwise. With
  // three nodes, 0 to 2 and kNone pass and 3 does not.
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(hook)), request, length, answer,
                   exactAnswer(kResultText), [&tree](CompiledAnswerView a) -> std::string_view {
                     const std::uint16_t at = a.u16(0);
                     return at == tf::kNone || at < tree.count ? "" : kIndexText;
                   });
  std::uint16_t at;
  std::memcpy(&at, answer, 2);
  if (at == tf::kNone) return {};
  // A radio must be a Tab stop; anything else must be able to take focus.
  const WidgetNode& n = tree.nodes[at];
  // The two observations are keyed differently, the Tab stop by index and focus eligibility by id.
  // Id 0 names no widget to focus, hence the extra id test below for everything but radios.
  const FocusTarget target = kindOf(n) == 48 ? queryVisibleFocusTarget(tree, at, scroll)
                                             : runRoutingObservation(tree, n.id, scroll);
  // A target that fails its observation is a broken answer here, not a missing one: naming a
  // disabled button ends the process, while kNone has already returned above.
  requireCompiled(target.present != 0 && (kindOf(n) == 48 || n.id != 0), kTargetText);
  return target;
}

FocusTarget askKeyboardGroup(const void* callback, NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t index,
                             std::uint8_t direction) noexcept {
  namespace kg = keyboard_group;
  if (tree.count > kg::kMaxNodes) frameworkPanic("keyboard group exceeds native view budget");
  // Has to precede the subscripts with index below; an index past the tree asks nothing and gives
  // no target.
  if (index >= tree.count) return {};
  // Kind 63 travels as 0, which leaves 63 free to mean "no group" in the group kind byte.
  const auto wire = [](std::uint8_t kind) { return static_cast<std::uint8_t>(kind == 63 ? 0 : kind); };
  std::uint8_t request[kg::kHead + kg::kEntry * kg::kMaxNodes]{};
  const std::optional<std::uint64_t> group = parentOf(tree, index);
  request[0] = kg::kOperation0;
  request[1] = kg::kOperation1;
  request[kg::kDirectionAt] = direction;
  request[kg::kTargetKindAt] = wire(kindOf(tree.nodes[index]));
  request[kg::kGroupKindAt] = group ? wire(kindOf(tree.nodes[*group])) : 63;
  put16(request + kg::kGroupAt, group ? static_cast<std::uint16_t>(*group) : kg::kNone);
  put16(request + kg::kCountAt, static_cast<std::uint16_t>(tree.count));
  // One pass gathers each node's parent, kind and flags. An enabled current item that is also a
  // Tab stop gets 1 + 2 + 4 = 7, a disabled neighbour 0.
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    std::uint8_t* e = request + kg::kHead + kg::kEntry * i;
    const std::optional<std::uint64_t> parent = parentOf(tree, i);
    put16(e + kg::kParentAt, parent ? static_cast<std::uint16_t>(*parent) : kg::kNone);
    e[kg::kKindAt] = wire(kindOf(n));
    std::uint8_t flags = 0;
    if (n.id != 0 && runRoutingObservation(tree, n.id, scroll).present != 0) flags |= 1;
    if (i == index) flags |= 2;
    if (queryVisibleFocusTarget(tree, i, scroll).present != 0) flags |= 4;
    e[kg::kFlagsAt] = flags;
  }
  std::uint8_t answer[kg::kResult];
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(callback)), request,
                   kg::kHead + kg::kEntry * tree.count, answer, exactAnswer("invalid compiled keyboard group result"),
                   [&tree](CompiledAnswerView a) -> std::string_view {
                     const std::uint16_t at = a.u16(0);
                     return at == kg::kNone || at < tree.count ? "" : "compiled keyboard group index out of bounds";
                   });
  std::uint16_t at;
  std::memcpy(&at, answer, 2);
  if (at == kg::kNone) return {};
  // A list item inside a list stepping by a direction byte below 2 takes the Tab-stop test.
  const bool scan = kindOf(tree.nodes[index]) == 42 && group && kindOf(tree.nodes[*group]) == 7 && direction < 2;
  // The observation is returned as it is, so an item that cannot take focus comes back with
  // present 0 and the process goes on, unlike in askTabFocusHook.
  return scan ? queryVisibleFocusTarget(tree, at, scroll) : runRoutingObservation(tree, tree.nodes[at].id, scroll);
}

// Kinds outside these five have no arrow policy; a button (31), for example, gives nullopt.
std::optional<PolicyTarget> policyTargetFor(std::uint8_t kind) noexcept {
  switch (kind) {
    case 32: return PolicyTarget::toggle;
    case 41: return PolicyTarget::menu;
    case 42: return PolicyTarget::list;
    case 46: return PolicyTarget::tabs;
    case 48: return PolicyTarget::radio;
    default: return std::nullopt;
  }
}

FocusTarget askPolicyTarget(PolicyTarget which, NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t index,
                            std::uint8_t direction) noexcept {
  namespace pt = policy_target;
  struct Texts {
    std::string_view result, outside, budget;
  };
  // Indexed by the PolicyTarget value, so the rows must stay in the enumerators' order: toggle,
  // menu, list, tabs, radio.
  static constexpr Texts kTexts[] = {
      {"invalid toggle focus policy result", "toggle policy target outside tree", "toggle policy tree exceeds native view budget"},
      {"invalid menu policy target", "menu policy target outside tree", "menu policy tree exceeds native view budget"},
      {"invalid list policy target", "list policy target outside tree", "list policy tree exceeds native view budget"},
      {"invalid tabs policy target", "tabs policy target outside tree", "tabs policy tree exceeds native view budget"},
      {"invalid radio policy target", "radio policy target outside tree", "radio policy tree exceeds native view budget"},
  };
  const Texts& texts = kTexts[static_cast<std::size_t>(which)];
  // Tested ahead of the node's own hook, so a tree over the budget ends the process even when the
  // node carries no program.
  if (tree.count > pt::kMaxNodes) frameworkPanic(texts.budget);
  if (index >= tree.count || tree.nodes[index].policyHook == nullptr) return {};
  const bool toggle = which == PolicyTarget::toggle;
  std::uint8_t request[pt::kHead + pt::kEntry * pt::kMaxNodes]{};
  request[pt::kDirectionAt] = direction;
  put16(request + pt::kNodeAt, static_cast<std::uint16_t>(index));
  put16(request + pt::kCountAt, static_cast<std::uint16_t>(tree.count));
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    std::uint8_t* e = request + pt::kHead + pt::kEntry * i;
    const std::optional<std::uint64_t> parent = parentOf(tree, i);
    put16(e + pt::kParentAt, parent ? static_cast<std::uint16_t>(*parent) : pt::kNone);
    const std::uint8_t kind = kindOf(n);
    const bool single = n.id != 0 && runRoutingObservation(tree, n.id, scroll).present != 0;
    // The toggle policy has its own vocabulary. A kind-13 group is sent as role 2 with flags 0, an
    // enabled toggle as role 1 with flags 2; the asked node gets no flag of its own and is known
    // only from the head.
    if (toggle) {
      e[pt::kRoleAt] = kind == 9 ? 3 : kind == 13 ? 2 : kind == 32 ? 1 : 0;
      e[pt::kFlagsAt] = kind == 32 && single ? 2 : 0;
      continue;
    }
    e[pt::kRoleAt] = kind == 63 ? 0 : kind;
    std::uint8_t flags = single ? 1 : 0;
    if (i == index) flags |= 2;
    if (queryVisibleFocusTarget(tree, i, scroll).present != 0) flags |= 4;
    e[pt::kFlagsAt] = flags;
  }
  std::uint8_t answer[pt::kResult];
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(tree.nodes[index].policyHook)), request,
                   pt::kHead + pt::kEntry * tree.count, answer, exactAnswer(texts.result),
                   [&](CompiledAnswerView a) -> std::string_view {
                     const std::uint16_t at = a.u16(0);
                     return at == pt::kNone || at < tree.count ? std::string_view() : texts.outside;
                   });
  std::uint16_t at;
  std::memcpy(&at, answer, 2);
  if (at == pt::kNone) return {};
  // Which test the named item must pass: a list steps between Tab stops (a direction byte above
  // 5 asks for focus eligibility), a radio between Tab stops unless the byte's bits 1-2 are 1.
  bool scan = false;
  // Direction 5 still asks for a Tab stop, 6 for focus eligibility.
  if (which == PolicyTarget::list) scan = direction <= 5;
  // Directions 2 and 3 shift to 1 and take the eligibility test; 4 and 5 shift to 2 and take the
  // Tab-stop test. Toggle, menu and tabs keep scan false for every direction.
  if (which == PolicyTarget::radio) scan = ((direction >> 1) & 3u) != 1;
  return scan ? queryVisibleFocusTarget(tree, at, scroll) : runRoutingObservation(tree, tree.nodes[at].id, scroll);
}

}  // namespace ui::input
