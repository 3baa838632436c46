// Test code standing in for an application's compiled view program: the built-in rules of the
// view program's questions, read back from the request bytes alone, for tests whose own test
// programs answer other questions of the view program too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/press_focus_hooks.h"

namespace ui::input {

// The press-focus questions (family 29, operations 0 and 5) by the built-in rule: a press target
// that can take focus becomes the focus (and the text-input focus for a text input), anything
// else clears both; the focus-visible flag clears; a change is stored when there is one.
// Answers 0 bytes for any other question.
inline std::size_t builtInPressFocus(const std::uint8_t* q, std::size_t length, std::uint8_t* a) {
  namespace pf = press_focus;
  if (length != pf::kRequest || q[pf::kFamilyAt] != pf::kFamily) return 0;
  if (q[pf::kOperationAt] == pf::kCommit) return a[0] = q[pf::kChangesAt] != 0 ? 1 : 0, pf::kResult;
  if (q[pf::kOperationAt] != pf::kTarget) return 0;
  const std::uint16_t kind = static_cast<std::uint16_t>(q[pf::kKindAt] | q[pf::kKindAt + 1] << 8);
  const bool text = (kind >= 35 && kind <= 39) || kind == 62;
  a[0] = pf::kDecides | pf::kClearVisible;
  if (q[pf::kStateAt] == pf::kTargetFocusable) a[0] |= static_cast<std::uint8_t>(pf::kFocus | (text ? pf::kTextFocus : 0));
  return pf::kResult;
}

}  // namespace ui::input
