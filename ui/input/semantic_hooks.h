// The semantic-actions question a widget's compiled policy program answers: which accessibility
// actions the widget offers (its effective actions), which it would offer by default, and whether
// it is focusable. With a program, the semantic tree takes these answers instead of the built-in
// action table. The call goes through callCompiledHook; an answer that breaks its contract ends
// the process with a fixed text. The byte layout is fixed here (little-endian);
// semantic_hooks_test pins every offset. UI thread only; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui::input {

namespace semantic_actions {
inline constexpr std::uint8_t kOperation = 17;
inline constexpr std::size_t kRequest = 6;
inline constexpr std::size_t kOperationAt = 0;  // u8
inline constexpr std::size_t kKindAt = 1;       // u8 kind code
inline constexpr std::size_t kZeroAt = 2;       // u8 0
inline constexpr std::size_t kFlagsAt = 3;      // u8, the kFlag bits
inline constexpr std::size_t kActionsAt = 4;    // u16 the widget's explicit action flags (11 bits)
inline constexpr std::uint8_t kFlagDisabled = 1, kFlagReadOnly = 2, kFlagTreeItem = 4, kFlagFocusable = 8,
                              kFlagCommand = 16;
inline constexpr std::size_t kResult = 5;
inline constexpr std::size_t kEffectiveAt = 0;  // u16 the actions offered (11 bits)
inline constexpr std::size_t kDefaultAt = 2;    // u16 the default actions (11 bits)
inline constexpr std::size_t kFocusableAt = 4;  // u8 0 or 1
}  // namespace semantic_actions

struct SemanticActionsAnswer {
  std::uint16_t effective;
  std::uint16_t defaults;
  std::uint8_t focusable;
};

// The answer of the widget's policy program (the widget must carry one).
[[nodiscard]] SemanticActionsAnswer askSemanticActions(const WidgetNode& node) noexcept;

}  // namespace ui::input
