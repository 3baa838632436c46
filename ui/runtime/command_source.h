// Where a native command came from: a view of kind toolbar, or a view nested inside one within
// 31 ancestors, answers 3 (CommandSource::toolbar); every other origin, an unknown view
// included, answers 6 (CommandSource::native_view). Views are found by window id and label among
// the runtime's view records, and name their parent by label within the same window.
//
// With the command-source extension slot set, the extension is asked instead; a malformed answer
// or a view table it cannot be told ends the process. UI thread only; nothing allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/runtime/runtime_state.h"
#include "ui/runtime/view_lookup.h"

namespace ui {

inline constexpr std::size_t kMaxCommandSourceAncestors = 31;

// 3 or 6, as above.
std::uint8_t resolveCommandSource(const RuntimeState& state, std::uint64_t windowId, std::string_view label) noexcept;

}  // namespace ui
