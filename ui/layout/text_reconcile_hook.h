// The question the retained pass asks a view's text-reconcile hook for a text input (kinds 35 to
// 39) that has live text state from the previous tree: which parts of that state survive the
// new declaration. The hook answers the four decisions the built-in rule (keepTextDecisions)
// takes, as bits of one byte. Every call goes through callCompiledHook; an answer that breaks its
// contract ends the process with its fixed text. The byte layout is fixed here (little-endian);
// text_reconcile_hook_test pins every offset. The request lives on the stack. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

namespace text_reconcile_wire {
inline constexpr std::size_t kRequest = 40;
inline constexpr std::size_t kComparedAt = 0;  // u8 kDeclaredUnchanged | kLiveEqualsDeclared
inline constexpr std::size_t kDeclaredFlagsAt = 1;  // u8 the declaration's kSelection... bits
inline constexpr std::size_t kRetainedFlagsAt = 2;  // u8 the live state's kSelection... bits
inline constexpr std::size_t kKindAt = 3;           // u8 the widget kind (35 to 39)
inline constexpr std::size_t kIndexAt = 4;          // u32 the widget's index in the declared tree
// Byte offsets into the text, each u32 (saturated at 2^32 - 1).
inline constexpr std::size_t kDeclaredAnchorAt = 8, kDeclaredFocusAt = 12;
inline constexpr std::size_t kRetainedAnchorAt = 16, kRetainedFocusAt = 20;
inline constexpr std::size_t kDeclaredCompositionStartAt = 24, kDeclaredCompositionEndAt = 28;
inline constexpr std::size_t kRetainedCompositionStartAt = 32, kRetainedCompositionEndAt = 36;

inline constexpr std::uint8_t kDeclaredUnchanged = 1;  // same length and hash as the last declaration
inline constexpr std::uint8_t kLiveEqualsDeclared = 2;  // the live text is the declared text
inline constexpr std::uint8_t kSelectionPresent = 1;
inline constexpr std::uint8_t kSelectionRequested = 2;  // declaration only: it asks for its own selection
inline constexpr std::uint8_t kSelectionBackward = 4;
inline constexpr std::uint8_t kCompositionPresent = 8;

// The answer: one byte of at most 15; a non-zero answer has kRetain set.
inline constexpr std::size_t kResult = 1;
inline constexpr std::uint8_t kKeepLiveText = 1, kRetain = 2, kKeepSelection = 4, kKeepCaretAffinity = 8;
inline constexpr std::uint8_t kHighest = 15;
}  // namespace text_reconcile_wire

// The request for a declared text input and its live state.
void writeTextReconcileRequest(std::uint8_t* request, const WidgetNode& declared, const TextSelection& liveSelection,
                               const TextComposition& liveComposition, bool declaredUnchanged,
                               bool liveEqualsDeclared, std::uint64_t index) noexcept;

// The hook's answer byte. A size other than one byte or a value above 15 ends the process with
// "invalid compiled text reconcile result"; a non-zero answer without the retain bit with
// "invalid compiled text reconcile retention".
[[nodiscard]] std::uint8_t askTextReconcile(ExtensionHook hook, const std::uint8_t* request) noexcept;

}  // namespace ui::layout
