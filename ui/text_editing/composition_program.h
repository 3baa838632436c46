// The composition step a canvas view's composition program answers (operation 334): one input
// event, the step that asks (0 and 8 the input dispatch, 0 to 5, 12 and 13 the text-input queries,
// 7 the composition sync, 10 the editor) and the view's composition context go out as a 256-byte
// request; a 64-byte answer comes back. The offsets below fix both layouts. A broken answer ends
// the process with "invalid compiled input composition result". Nothing in this system installs
// a program; views without one get no answer and keep the built-in rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_event.h"
#include "ui/runtime/text_edit_records.h"

namespace ui::widgets {

namespace composition_step {
inline constexpr std::uint16_t kOperation = 334;
inline constexpr std::size_t kRequest = 256;
inline constexpr std::size_t kOperationAt = 0;      // u16
inline constexpr std::size_t kStepAt = 2;           // u8
inline constexpr std::size_t kEventKindAt = 3;      // u8, low 4 bits
inline constexpr std::size_t kModifiersAt = 4;      // u8: bit 0 shift, 1 control, 2 option, 3 command, 4 primary
inline constexpr std::size_t kConstantAt = 5;       // u8 1
inline constexpr std::size_t kStateCodesAt = 6;     // two u8, 2 bits each
inline constexpr std::size_t kContextFlagsAt = 8;   // u8: bit 0 canvas view, 1 composing node present,
                                                    // 5 view pending, 6 runtime pending
inline constexpr std::size_t kComposingKindAt = 9;  // u8 kind code of the composing node, 63 none
inline constexpr std::size_t kFocusedKindAt = 10;   // u8 kind code of the focused node, 63 none
inline constexpr std::size_t kWindowAt = 16;        // u64
inline constexpr std::size_t kKeyAt = 24;           // first 8 bytes of the key
inline constexpr std::size_t kKeyLengthAt = 32;     // u32
inline constexpr std::size_t kTextAt = 36;          // first 2 bytes of the text
inline constexpr std::size_t kTextLengthAt = 40;    // u32
inline constexpr std::size_t kLabelLengthAt = 44;   // u32
inline constexpr std::size_t kLabelAt = 48;         // first 64 bytes of the view label
inline constexpr std::size_t kComposingIdAt = 112;  // u64
inline constexpr std::size_t kFocusedIdAt = 120;    // u64
inline constexpr std::size_t kOwnerIdAt = 128;      // u64
inline constexpr std::size_t kOwnerWindowAt = 136;  // u64
inline constexpr std::size_t kOwnerLabelLengthAt = 144;  // u32
inline constexpr std::size_t kOwnerLabelAt = 148;   // first 64 bytes of the owner's label
inline constexpr std::size_t kWordAt = 216;         // u64 the caller's spare word
inline constexpr std::size_t kFlagBytesAt = 224;    // the caller's five spare flag bytes; the rest is 0
// The pending-text query (step 5) fills the caller's fields with the text-input owner, which the
// context does not carry: the word is the owner's pending length, and of the flag bytes
inline constexpr std::size_t kEventOfOwnerAt = kFlagBytesAt;        // u8 1: the event is from the owner's view
inline constexpr std::size_t kOwnerPendingAt = kFlagBytesAt + 1;    // u8 1: the owner holds pending text

// The text-input queries read the answer's codes: the second is the key's phase word (0 no key,
// 1 key down, above 1 key up), the fourth its modifier bits (bit 0 shift, 1 control, 2 option,
// 3 command), and the key decision of query 12 is the last code (0 no key, 1 the event's key,
// above 1 Space).
inline constexpr std::size_t kAnswer = 64;
inline constexpr std::size_t kVersionAt = 0;        // u32 1
inline constexpr std::size_t kReservedAt = 4;       // u32 0
inline constexpr std::size_t kWidgetAt = 8;         // u64
inline constexpr std::size_t kValueAt = 16;         // u64
inline constexpr std::size_t kCodesAt = 24;         // four u32, at most 6, 2, 4 and 15
inline constexpr std::size_t kFlagsAt = 40;         // u32, 15 bits
inline constexpr std::size_t kCodeAt = 44;          // u32 at most 3
inline constexpr std::size_t kAnswerStatesAt = 48;  // two u8 at most 2
inline constexpr std::size_t kTailAt = 50;          // 14 bytes 0
}  // namespace composition_step

// The view program's answer (present) for the step; a null program gives no answer.
[[nodiscard]] CompositionAnswer askCompositionStep(const void* program, std::uint8_t step,
                                                   const GpuSurfaceInputPayload* event,
                                                   const CompositionContext& context) noexcept;

}  // namespace ui::widgets
