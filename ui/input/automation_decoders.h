// The built-in decoders of automation and widget-action argument texts: a list of strings (the
// file paths of a drop) and a pair of floats (a drag delta). Separators are ASCII space, tab,
// line feed and carriage return. With the runtime's automation-conversion hook the hook describes
// the text instead (buildAutomationProgram, ui/runtime/automation_program.h); nothing installs
// one. Entries borrow the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_types.h"

namespace ui::input {

inline constexpr std::size_t kMaxAutomationStrings = 4097;

struct AutomationStrings {
  std::size_t count;
  PlatformError status;  // InvalidCommand: no entry, or more than the capacity
};
// Each maximal run of non-separator bytes is one entry, written to entries (room for capacity,
// at most kMaxAutomationStrings).
[[nodiscard]] AutomationStrings decodeAutomationStrings(std::string_view text, Text* entries,
                                                        std::size_t capacity) noexcept;

struct AutomationFloatPair {
  float x, y;
  PlatformError status;
};
// An empty (or all-separator) text gives (16, 0); otherwise exactly two finite numbers.
[[nodiscard]] AutomationFloatPair decodeAutomationFloatPair(std::string_view text) noexcept;

// The same with the conversion hook (null: the built-in rules above). Strings: the hook's
// program of kind 14 with the capacity, each field a plain string ("invalid automation string
// kind" otherwise), a program not admitted InvalidCommand. Float pair: the program of kind 16,
// its first two fields floats ("missing automation field", "invalid automation float kind").
[[nodiscard]] AutomationStrings decodeAutomationStrings(ExtensionHook hook, std::string_view text, Text* entries,
                                                        std::size_t capacity) noexcept;
[[nodiscard]] AutomationFloatPair decodeAutomationFloatPair(ExtensionHook hook, std::string_view text) noexcept;

}  // namespace ui::input
