/*
 * Packs a view's widget tree into a byte request, sends it to the program carried by the asking
 * node and turns the checked answer into group members or a node index. Both questions share
 * textsOf and writeRequest and differ in the question byte and the shape of the answer. The policy
 * fixes the entry size, the class codes and the failure texts. The size check has to come before
 * packing, because the request buffer lies on the stack with room for kMaxNodes entries.
 */
#include "ui/input/selection_hooks.h"

#include <string_view>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace sp = selection_policy;

struct PolicyTexts {
  std::string_view budget, result, target, outside;
};

// The last two texts stay empty for list, tabs and menu, because only radio and tree widgets are
// asked for a target.
PolicyTexts textsOf(SelectionPolicy p) noexcept {
  switch (p) {
    case SelectionPolicy::list:
      return {"list policy tree exceeds native view budget", "invalid sibling selection policy result", {}, {}};
    case SelectionPolicy::tabs:
      return {"tabs policy tree exceeds native view budget", "invalid sibling selection policy result", {}, {}};
    case SelectionPolicy::menu:
      return {"menu policy tree exceeds native view budget", "invalid menu selection policy result", {}, {}};
    case SelectionPolicy::radio:
      return {"radio policy tree exceeds native view budget", "invalid radio selection policy result",
              "invalid radio policy target", "radio policy target outside tree"};
    case SelectionPolicy::tree:
      return {"tree policy exceeds native view budget", "invalid tree selection policy result",
              "invalid tree policy target", "tree policy target outside tree"};
  }
  return {};
}

// For list, tabs, menu and radio the class is one code, 1 for the selectable kind and 2 for its
// container; menu adds 3 for kind 42. For tree it is a bit set, so a node of kind 59 with the
// treeitem role gets 3.
std::uint8_t classOf(SelectionPolicy p, const WidgetNode& n) noexcept {
  const std::uint8_t k = kindOf(n);
  switch (p) {
    case SelectionPolicy::list: return k == 42 ? 1 : k == 7 ? 2 : 0;
    case SelectionPolicy::tabs: return k == 46 ? 1 : k == 12 ? 2 : 0;
    case SelectionPolicy::menu: return k == 24 || k == 25 ? 2 : k == 41 ? 1 : k == 42 ? 3 : 0;
    case SelectionPolicy::radio: return k == 48 ? 1 : k == 11 ? 2 : 0;
    case SelectionPolicy::tree: {
      std::uint8_t c = 0;
      if (explicitRole(n) == SemanticRole::treeitem) c |= sp::kTreeItem;
      if (k == 59 || explicitRole(n) == SemanticRole::tree) c |= sp::kTreeRoot;
      return c;
    }
  }
  return 0;
}

// The selection question and the radio and tree target questions carry no focus bits (the
// keyboard and pointer policies' questions do, asked elsewhere).
std::size_t writeRequest(NodeSpan tree, SelectionPolicy p, std::uint8_t question, std::uint64_t asker,
                         std::uint8_t* q) noexcept {
  const std::size_t entry = p == SelectionPolicy::tree ? sp::kTreeEntry : sp::kEntry;
  q[sp::kQuestionAt] = question;
  put16(q + sp::kAskerAt, static_cast<std::uint16_t>(asker));
  put16(q + sp::kCountAt, static_cast<std::uint16_t>(tree.count));
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    std::uint8_t* r = q + sp::kHead + i * entry;
    const std::optional<std::uint64_t> parent = parentOf(tree, i);
    // The count is at most 1024, so indexes end at 1023: the u16 casts lose nothing and no parent
    // can be mistaken for kNone.
    put16(r + sp::kParentAt, parent ? static_cast<std::uint16_t>(*parent) : sp::kNone);
    r[sp::kClassAt] = classOf(p, n);
    std::uint8_t flags = 0;
    // A value of 0.5 or more counts as selected even without the flag, so 0.7 sets the bit.
    if (isSelected(n) || n.value >= 0.5f) flags |= sp::kSelected;
    if (p == SelectionPolicy::menu && isSelected(n)) flags |= sp::kSelectedFlag;
    if (p == SelectionPolicy::tree && n.expandedPresent != 0 && (n.expandedValue & 1u) != 0) flags |= sp::kExpanded;
    r[sp::kFlagsAt] = flags;
    if (p == SelectionPolicy::tree) put16(r + sp::kFieldAt, kindOf(n));
  }
  return sp::kHead + tree.count * entry;
}

ExtensionHook hookOf(const WidgetNode& n) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(n.policyHook));
}

}  // namespace

std::optional<SelectionPolicy> selectionPolicyOf(const WidgetNode& n) noexcept {
  // The role is tested before the kind, so a widget of kind 42 with the treeitem role follows the
  // tree policy.
  if (explicitRole(n) == SemanticRole::treeitem) return SelectionPolicy::tree;
  switch (kindOf(n)) {
    case 41: return SelectionPolicy::menu;
    case 42: return SelectionPolicy::list;
    case 46: return SelectionPolicy::tabs;
    case 48: return SelectionPolicy::radio;
    default: return std::nullopt;
  }
}

bool askSelectionGroup(NodeSpan tree, SelectionPolicy policy, std::uint64_t asker, std::uint8_t* members) noexcept {
  const PolicyTexts texts = textsOf(policy);
  requireCompiled(tree.count <= sp::kMaxNodes, texts.budget);
  std::uint8_t request[sp::kHead + sp::kTreeEntry * sp::kMaxNodes];
  const std::size_t length = writeRequest(tree, policy, sp::kSelect, asker, request);
  const bool menu = policy == SelectionPolicy::menu;
  std::uint8_t answer[sp::kMaxNodes + 1];
  const std::size_t n = tree.count;
  // A menu answer has one byte more than there are nodes, so 9 nodes need 10 bytes; a different
  // length ends the process with the result text.
  callCompiledHook(hookOf(tree.nodes[asker]), request, length, std::span<std::uint8_t>(answer, n + (menu ? 1 : 0)),
                   exactAnswer(texts.result));
  for (std::size_t i = 0; i < n; ++i) members[i] = answer[i] != 0 ? 1 : 0;
  // On a refusal the members array has been filled all the same, so the return value has to be
  // looked at first.
  return !menu || answer[n] != 0;
}

std::optional<std::uint64_t> askPolicyTarget(NodeSpan tree, SelectionPolicy policy, std::uint64_t asker) noexcept {
  const PolicyTexts texts = textsOf(policy);
  requireCompiled(tree.count <= sp::kMaxNodes, texts.budget);
  std::uint8_t request[sp::kHead + sp::kTreeEntry * sp::kMaxNodes];
  const std::size_t length = writeRequest(tree, policy, sp::kTarget, asker, request);
  std::uint8_t answer[2];
  const std::uint64_t count = tree.count;
  const std::string_view outside = texts.outside;
  callCompiledHook(hookOf(tree.nodes[asker]), request, length, answer, exactAnswer(texts.target),
                   [count, outside](CompiledAnswerView a) -> std::string_view {
                     // Only the range is checked here, not the class of the named node: with 6
                     // nodes, 5 and kNone pass and 6 ends the process.
                     return a.u16(0) == sp::kNone || a.u16(0) < count ? std::string_view() : outside;
                   });
  const std::uint16_t at = CompiledAnswerView{answer, 2}.u16(0);
  if (at == sp::kNone) return std::nullopt;
  return at;
}

}  // namespace ui::input
