/*
 * Describes one widget in a six-byte request, asks the program it carries and returns the checked
 * five-byte answer as numbers.
 */
#include "ui/input/semantic_hooks.h"

#include <string_view>

#include "ui/input/widget_queries.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {

SemanticActionsAnswer askSemanticActions(const WidgetNode& n) noexcept {
  namespace sa = semantic_actions;
  // The zeroed array supplies the byte at kZeroAt, which is not written below.
  std::uint8_t request[sa::kRequest]{};
  request[sa::kOperationAt] = sa::kOperation;
  request[sa::kKindAt] = kindOf(n);
  std::uint8_t flags = 0;
  if (isDisabled(n)) flags |= sa::kFlagDisabled;
  if ((n.readOnly & 1u) != 0) flags |= sa::kFlagReadOnly;
  if (explicitRole(n) == SemanticRole::treeitem) flags |= sa::kFlagTreeItem;
  if ((n.focusable & 1u) != 0) flags |= sa::kFlagFocusable;
  // Either form of command sets the flag: a nonzero activationCommand, or a command text that is
  // neither null nor empty.
  if (n.activationCommand != 0 || (n.command != nullptr && n.commandLength != 0)) flags |= sa::kFlagCommand;
  request[sa::kFlagsAt] = flags;
  put16(request + sa::kActionsAt, static_cast<std::uint16_t>(n.actions & 0x7FFu));
  std::uint8_t answer[sa::kResult];
  constexpr std::string_view kText = "invalid compiled semantic actions result";
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(n.policyHook)), request, sizeof request, answer,
                   exactAnswer(kText), [kText](CompiledAnswerView a) -> std::string_view {
                     // Bits above the eleven action bits are refused, not masked off: 0x800 in
                     // either mask or a focusable byte of 2 ends the process.
                     const bool masks = (a.u16(sa::kEffectiveAt) & ~0x7FFu) == 0 && (a.u16(sa::kDefaultAt) & ~0x7FFu) == 0;
                     return masks && a.u8(sa::kFocusableAt) <= 1 ? std::string_view() : kText;
                   });
  const CompiledAnswerView a{answer, sizeof answer};
  return {a.u16(sa::kEffectiveAt), a.u16(sa::kDefaultAt), a.u8(sa::kFocusableAt)};
}

}  // namespace ui::input
