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
//
// Every family answers the same 16-byte record, its second word echoing the family. Further
// families (zero where not listed):
//   11 frame, 64 bytes: u16 341, u8 11, u32 the frame kind at 4 (0 view, 1 window, 2 web view),
//     the rectangle as four f32 from 16.
//   0 text stream, 64 bytes plus the piece: u16 341, u8 0, u32 the text's family number at 4, u64
//     the text's full length at 8, u64 the piece's offset at 16, u32 the piece's length (at most
//     256) at 24, u8 1 on the last piece at 28, u8 the state the previous answer gave at 29 (0
//     first), the text's first 8 bytes at 32, the piece from 64. Its answer's last word is a
//     state of at most 15 carried into the next piece; the first nonzero outcome, or the last
//     piece's, is the text's. An empty text is one last piece of length 0.
//   8 view creation and 9 view update: ui/bridge/views/view_admission.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_types.h"

namespace ui::bridge {

inline constexpr std::uint16_t kShellAdmissionOperation = 341;
inline constexpr std::uint8_t kShellLabelFamily = 10;
inline constexpr std::size_t kShellLabelRequestBytes = 64;

// An outcome index's error: 0 Success, 1 InvalidName, 2 to 20 InvalidLayout (282) to
// ReservedWebViewLabel (300).
PlatformError shellAdmissionOutcome(std::uint32_t index) noexcept;

// The hook's decision when hook is set, else the built-in rules.
PlatformError admitShellRequest(ExtensionHook hook, std::uint32_t kind, std::string_view label) noexcept;

// admitShellFrame through the hook when it is set.
PlatformError admitShellFrame(ExtensionHook hook, std::uint8_t kind, Rect frame) noexcept;

// Sends one request of a family to the hook (not null) and answers its outcome index.
std::uint32_t askShellAdmission(ExtensionHook hook, const std::uint8_t* request, std::size_t length,
                                std::uint8_t family) noexcept;

// Hands one text to the hook (not null) piece by piece; answers its outcome index.
std::uint32_t streamAdmissionText(ExtensionHook hook, std::uint32_t family, std::string_view text) noexcept;

}  // namespace ui::bridge
