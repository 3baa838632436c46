// The label admission of the window shell as the shell-admission hook takes it (family 10 of
// operation 341). With the CompiledHookTable's slot empty, admitShellRequest(kind, label) of
// window_shell.h decides; with it set, the hook's outcome index does.
//
// Request, 64 bytes: u16 341 at 0, u8 10 at 2, u32 the request kind at 4 (0 view label, 1 web
// view label, other: a web view label that may not be "main"), u64 the label's full length at 16,
// its first four bytes at most at 40, every other byte zero.
// Answer, 16 bytes: u32 version 1, u32 10, u32 an outcome index (0 to 20), u32 0. A wrong size,
// version or family ends the process with "invalid compiled shell admission header", an index
// above 20 or a nonzero last word with "invalid compiled shell admission result".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"

namespace ui::bridge {

inline constexpr std::uint16_t kShellAdmissionOperation = 341;
inline constexpr std::uint8_t kShellLabelFamily = 10;
inline constexpr std::size_t kShellLabelRequestBytes = 64;

// An outcome index's error: 0 Success, 1 InvalidName, 2 to 20 InvalidLayout (282) to
// ReservedWebViewLabel (300).
PlatformError shellAdmissionOutcome(std::uint32_t index) noexcept;

// The hook's decision when hook is set, else the built-in rules.
PlatformError admitShellRequest(ExtensionHook hook, std::uint32_t kind, std::string_view label) noexcept;

}  // namespace ui::bridge
