// The automation-interaction exchange: with an automation-interaction hook in the runtime's
// CompiledHookTable, the widget commands (click, hold, context press, wheel, key, pinch, drag) and
// the input layer's checked actions (text setting, context-menu choice and action) hand their
// facts to the hook, which answers an outcome and, for an admitted interaction, the synthetic
// events to dispatch. No application of this system installs such a hook.
//
// Request, 128 bytes (operation 347), zeros wherever nothing is named:
//   0  u16 347            2  u8 interaction kind     3  u8 low byte of the flags
//   4  u32 flags          8  u64 window id           16 u64 widget id
//   24 u32 view index     28 u32 lookup status (33 found, 32 not found, 0 no lookup)
//   32 u32 lookup flags (bit 0: an interaction target)
//   36 f32 x4 the widget's frame (x, y, width, height, normalised)
//   52 f32 x4 the decoded numbers (wheel: dy, dx; drag: start x, end x, start y, end y;
//             pinch: scale, x, y)
//   68 u64 item index     76 u64 serial              84 f32 x2 the view's size
//   92..127 zero
// Answer, 40 + 36 x n bytes (n at most 3) into 148 bytes filled with 0xA5:
//   0 u32 version 1, 4 u32 interaction kind (as sent), 8 u32 outcome (at most 14, never 6),
//   12 u32 flags (at most 63: the synthetic-event flags of the dispatch), 16 u32 n, 20 16 bytes of
//   target data (not read), 36 u32 zero; then per event 36 bytes: 0 u32 event code (at most 11:
//   the synthetic step types), 4 u32 attach-text flag (0 or 1), 8 u32 key source (at most 2),
//   12 u32 button (0 or 1), 16 f32 x, 20 f32 y, 24 f32 dx, 28 f32 dy, 32 f32 scale.
// An outcome other than 0 comes without events. A broken answer ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"

namespace ui {

inline constexpr std::uint16_t kAutomationInteractionOperation = 347;
inline constexpr std::size_t kInteractionRequestBytes = 128;
inline constexpr std::size_t kInteractionAnswerBytes = 148;
inline constexpr std::size_t kInteractionHeadBytes = 40;
inline constexpr std::size_t kInteractionEventBytes = 36;
inline constexpr std::size_t kMaxInteractionEvents = 3;

// Request offsets.
inline constexpr std::size_t kInteractionKindAt = 2;
inline constexpr std::size_t kInteractionFlagByteAt = 3;
inline constexpr std::size_t kInteractionFlagsAt = 4;
inline constexpr std::size_t kInteractionWindowAt = 8;
inline constexpr std::size_t kInteractionWidgetAt = 16;
inline constexpr std::size_t kInteractionViewAt = 24;
inline constexpr std::size_t kInteractionLookupStatusAt = 28;
inline constexpr std::size_t kInteractionLookupFlagsAt = 32;
inline constexpr std::size_t kInteractionFrameAt = 36;
inline constexpr std::size_t kInteractionNumbersAt = 52;
inline constexpr std::size_t kInteractionItemAt = 68;
inline constexpr std::size_t kInteractionSerialAt = 76;
inline constexpr std::size_t kInteractionViewSizeAt = 84;
inline constexpr std::size_t kInteractionRequestUsed = 92;
// Answer offsets.
inline constexpr std::size_t kInteractionAnswerOutcomeAt = 8;
inline constexpr std::size_t kInteractionAnswerFlagsAt = 12;
inline constexpr std::size_t kInteractionAnswerCountAt = 16;
inline constexpr std::size_t kInteractionAnswerZeroAt = 36;

// Interaction kinds: the widget commands 0 to 6, the input layer's 7 to 12.
enum class AutomationInteractionKind : std::uint8_t {
  click = 0, hold = 1, contextPress = 2, wheel = 3, key = 4, pinch = 5, drag = 6, setText = 7, composition = 8,
  dragAction = 9, drop = 10, contextMenuChoice = 11, contextMenuAction = 12,
};

// Flags of the widget commands: a pinch's point was given; a key's text was given, and its
// modifiers (shift, control, option, command, primary) as bits 8 to 12.
inline constexpr std::uint32_t kInteractionPointGiven = 1;
inline constexpr std::uint32_t kInteractionTextGiven = 16;
inline constexpr std::uint32_t kInteractionModifierShift = 8;

inline constexpr std::uint32_t kLookupFound = 33;
inline constexpr std::uint32_t kLookupNotFound = 32;

struct InteractionLookup {
  std::uint32_t status = 0;  // 33 found, 32 not found, 0 not looked up
  bool target = false;
  float frame[4] = {0, 0, 0, 0};
};

struct AutomationInteractionRecord {
  std::uint32_t flags = 0;
  std::uint64_t windowId = 0;
  std::uint64_t widgetId = 0;
  std::uint32_t viewIndex = 0;
  InteractionLookup lookup;
  float numbers[4] = {0, 0, 0, 0};
  std::uint64_t itemIndex = 0;
  std::uint64_t serial = 0;
  float viewSize[2] = {0, 0};
};

struct InteractionEvent {
  std::uint32_t code;  // a synthetic step type
  bool attachText;
  std::uint32_t keySource;
  std::uint32_t button;
  float x, y, dx, dy, scale;
};

struct AutomationInteractionAnswer {
  std::uint32_t outcome;
  std::uint32_t flags;
  std::uint32_t eventCount;
  InteractionEvent events[kMaxInteractionEvents];
};

// The request bytes (exposed for the layout test).
void writeInteractionRequest(std::uint8_t (&out)[kInteractionRequestBytes], AutomationInteractionKind kind,
                             const AutomationInteractionRecord& record) noexcept;

// Asks the hook (which must not be null) and checks its answer; ends the process with "invalid
// compiled automation interaction header" / "... extent" / "... result", "invalid compiled
// automation event", "... key" or "... event fields" when it breaks the rules above.
[[nodiscard]] AutomationInteractionAnswer admitAutomationInteraction(ExtensionHook hook, AutomationInteractionKind kind,
                                                                     const AutomationInteractionRecord& record) noexcept;

// The error an outcome stands for: 0 Success, 1 InvalidCommand, 2 to 5 the wheel and pinch
// errors, 7 ViewNotFound, 8 WindowNotFound, 9 to 14 the context-menu errors.
[[nodiscard]] PlatformError automationOutcomeError(std::uint32_t outcome) noexcept;

}  // namespace ui
