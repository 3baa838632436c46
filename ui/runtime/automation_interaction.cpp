/*
 * Packs the facts of one interaction into a fixed request, puts it to the hook and decodes the
 * checked answer into an outcome and events. The answer passes through checkAnswer inside
 * callCompiledHook before a single field is decoded, so the decoding relies on those limits and
 * repeats none of them. No state is kept between calls. Turning an outcome into an error is a
 * separate step, left to the caller.
 */
#include "ui/runtime/automation_interaction.h"

#include <cstring>
#include <span>
#include <string_view>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui {
namespace {

constexpr std::string_view kHeader = "invalid compiled automation interaction header";
constexpr std::string_view kExtent = "invalid compiled automation interaction extent";
constexpr std::string_view kResult = "invalid compiled automation interaction result";
constexpr std::string_view kEvent = "invalid compiled automation event";
constexpr std::string_view kKey = "invalid compiled automation key";
constexpr std::string_view kFields = "invalid compiled automation event fields";

// Returns an empty view for a good answer, otherwise the text of the first broken rule. The size
// test has to come first, because the header words read next reach up to byte 40.
std::string_view checkAnswer(CompiledAnswerView a, std::uint8_t kind) noexcept {
  if (a.size < kInteractionHeadBytes) return kExtent;
  if (a.u32(0) != 1 || a.u32(4) != kind || a.u32(kInteractionAnswerZeroAt) != 0) return kHeader;
  const std::uint32_t n = a.u32(kInteractionAnswerCountAt);
  // Bounding n protects the fixed events array that is filled later. The size must match exactly:
  // two events need 40 + 36 * 2 = 112 bytes, and 113 is refused.
  if (n > kMaxInteractionEvents || a.size != kInteractionHeadBytes + kInteractionEventBytes * n) return kExtent;
  const std::uint32_t outcome = a.u32(kInteractionAnswerOutcomeAt);
  // The flags may use the low six bits only. Outcome 6 is refused here although it lies inside the
  // range.
  if (outcome > 14 || outcome == 6 || a.u32(kInteractionAnswerFlagsAt) > 63 || (outcome != 0 && n != 0))
    return kResult;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t at = kInteractionHeadBytes + kInteractionEventBytes * i;
    if (a.u32(at) > 11) return kEvent;
    if (a.u32(at + 8) > 2) return kKey;
    if (a.u32(at + 4) > 1 || a.u32(at + 12) > 1) return kFields;
  }
  return {};
}

}  // namespace

void writeInteractionRequest(std::uint8_t (&out)[kInteractionRequestBytes], AutomationInteractionKind kind,
                             const AutomationInteractionRecord& r) noexcept {
  // Clearing everything first is what makes the unused tail zero, since the writes below end at
  // byte 92.
  std::memset(out, 0, sizeof out);
  put16(out, kAutomationInteractionOperation);
  out[kInteractionKindAt] = static_cast<std::uint8_t>(kind);
  // Only the low eight bits are repeated here: flags of 0x1234 give 0x34. The modifier bits from 8
  // upwards travel only in the full word written next.
  out[kInteractionFlagByteAt] = static_cast<std::uint8_t>(r.flags & 0xff);
  put32(out + kInteractionFlagsAt, r.flags);
  put64(out + kInteractionWindowAt, r.windowId);
  put64(out + kInteractionWidgetAt, r.widgetId);
  put32(out + kInteractionViewAt, r.viewIndex);
  put32(out + kInteractionLookupStatusAt, r.lookup.status);
  put32(out + kInteractionLookupFlagsAt, r.lookup.target ? 1 : 0);
  for (std::size_t i = 0; i < 4; ++i) putF(out + kInteractionFrameAt + 4 * i, r.lookup.frame[i]);
  for (std::size_t i = 0; i < 4; ++i) putF(out + kInteractionNumbersAt + 4 * i, r.numbers[i]);
  // Offsets 68 and 76 are not multiples of 8, so a plain struct with 64-bit members could not be
  // laid over this request.
  put64(out + kInteractionItemAt, r.itemIndex);
  put64(out + kInteractionSerialAt, r.serial);
  putF(out + kInteractionViewSizeAt, r.viewSize[0]);
  putF(out + kInteractionViewSizeAt + 4, r.viewSize[1]);
}

AutomationInteractionAnswer admitAutomationInteraction(ExtensionHook hook, AutomationInteractionKind kind,
                                                       const AutomationInteractionRecord& record) noexcept {
  std::uint8_t request[kInteractionRequestBytes];
  writeInteractionRequest(request, kind, record);
  std::uint8_t answer[kInteractionAnswerBytes];
  const auto code = static_cast<std::uint8_t>(kind);
  // The returned length is dropped because checkAnswer has already tied it to the event count,
  // which is read from the answer itself.
  callCompiledHook(hook, request, sizeof request, std::span<std::uint8_t>(answer),
                   CompiledAnswerSize{0, sizeof answer, kExtent},
                   [code](CompiledAnswerView a) { return checkAnswer(a, code); });
  // This view covers the whole buffer, not just the bytes the hook wrote. The reads below stay
  // inside the header and the first eventCount events, so they touch only written bytes.
  const CompiledAnswerView a{answer, sizeof answer};
  // Value-initialised, so entries of events past eventCount are zero instead of indeterminate.
  AutomationInteractionAnswer out{};
  out.outcome = a.u32(kInteractionAnswerOutcomeAt);
  out.flags = a.u32(kInteractionAnswerFlagsAt);
  out.eventCount = a.u32(kInteractionAnswerCountAt);
  for (std::uint32_t i = 0; i < out.eventCount; ++i) {
    const std::size_t at = kInteractionHeadBytes + kInteractionEventBytes * i;
    out.events[i] = InteractionEvent{a.u32(at),      a.u32(at + 4) != 0, a.u32(at + 8),  a.u32(at + 12),
                                     a.f32(at + 16), a.f32(at + 20),     a.f32(at + 24), a.f32(at + 28),
                                     a.f32(at + 32)};
  }
  return out;
}

// The default covers outcome 1 as well as 6 and anything above 14, which checkAnswer does not let
// through.
PlatformError automationOutcomeError(std::uint32_t outcome) noexcept {
  switch (outcome) {
    case 0: return PlatformError::Success;
    case 2: return PlatformError::WheelTargetUnknown;
    case 3: return PlatformError::WheelTargetNotInteractive;
    case 4: return PlatformError::WheelTargetHasEmptyBounds;
    case 5: return PlatformError::PinchScaleBelowWireMinimum;
    case 7: return PlatformError::ViewNotFound;
    case 8: return PlatformError::WindowNotFound;
    case 9: return PlatformError::ContextMenuUndeclared;
    case 10: return PlatformError::ContextMenuItemOutOfRange;
    case 11: return PlatformError::ContextMenuItemSeparator;
    case 12: return PlatformError::ContextMenuItemDisabled;
    case 13: return PlatformError::ContextMenuSuperseded;
    case 14: return PlatformError::ContextMenuViewClosed;
    default: return PlatformError::InvalidCommand;
  }
}

}  // namespace ui
