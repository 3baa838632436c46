/*
 * Packs an input event and the view's composition context into a fixed-size request, passes it to
 * the program through callCompiledHook, and unpacks the answer once the validator has accepted it.
 * Texts travel as a short prefix plus their full length, so the program can tell when one was cut.
 */
#include "ui/text_editing/composition_program.h"

#include <algorithm>
#include <cstring>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::widgets {
namespace {

// Copies bytes, not characters: with a limit of 2, a three-byte UTF-8 character loses its last
// byte. An empty text skips memcpy, whose pointers must be valid even for zero bytes.
void putText(std::uint8_t* at, Text text, std::size_t most) noexcept {
  const std::size_t n = std::min(text.size, most);
  if (n != 0) std::memcpy(at, text.data, n);
}

// Bit 8 marks a kind as present and the low six bits carry it: 0x125 gives 37, but 0x25 gives 63.
std::uint8_t kindByte(std::uint16_t kind) noexcept {
  return (kind & 0x100u) != 0 ? static_cast<std::uint8_t>(kind & 0x3Fu) : 63;
}

}  // namespace

CompositionAnswer askCompositionStep(const void* program, std::uint8_t step, const GpuSurfaceInputPayload* event,
                                     const CompositionContext& c) noexcept {
  namespace r = composition_step;
  if (program == nullptr) return CompositionAnswer{};
  // Zeroed first, so gaps, short texts and a missing event reach the program as zeros, not stack
  // contents.
  std::uint8_t q[r::kRequest] = {};
  put16(q + r::kOperationAt, r::kOperation);
  q[r::kStepAt] = step;
  q[r::kConstantAt] = 1;
  q[r::kStateCodesAt] = c.stateCodes[0] & 3u;
  q[r::kStateCodesAt + 1] = c.stateCodes[1] & 3u;
  // The first two fields count by their lowest bit alone, the pending ones by being nonzero. Bits
  // 2 to 4 stay 0.
  q[r::kContextFlagsAt] = static_cast<std::uint8_t>((c.canvasView & 1u) | (c.composingNodePresent & 1u) << 1 |
                                                    (c.viewPending != 0 ? 1u : 0u) << 5 |
                                                    (c.runtimePending != 0 ? 1u : 0u) << 6);
  q[r::kComposingKindAt] = kindByte(c.composingKind);
  q[r::kFocusedKindAt] = kindByte(c.focusedKind);
  if (event != nullptr) {
    const ModifierFlags& m = event->modifiers;
    q[r::kEventKindAt] = event->kind & 0x0Fu;
    // Control with primary, for example, gives 2 + 16 = 18.
    q[r::kModifiersAt] = static_cast<std::uint8_t>((m.shift ? 1u : 0u) | (m.control ? 2u : 0u) |
                                                   (m.option ? 4u : 0u) | (m.command ? 8u : 0u) |
                                                   (m.primary ? 16u : 0u));
    put64(q + r::kWindowAt, event->windowId);
    putText(q + r::kKeyAt, event->key, 8);
    put32(q + r::kKeyLengthAt, static_cast<std::uint32_t>(event->key.size));
    putText(q + r::kTextAt, event->text, 2);
    put32(q + r::kTextLengthAt, static_cast<std::uint32_t>(event->text.size));
    put32(q + r::kLabelLengthAt, static_cast<std::uint32_t>(event->label.size));
    // The limit is the room in the layout: 48 + 64 = 112, where the composing id starts.
    putText(q + r::kLabelAt, event->label, 64);
  }
  put64(q + r::kComposingIdAt, c.composingWidgetId);
  put64(q + r::kFocusedIdAt, c.focusedWidgetId);
  put64(q + r::kOwnerIdAt, c.ownerWidgetId);
  put64(q + r::kOwnerWindowAt, c.ownerWindowId);
  put32(q + r::kOwnerLabelLengthAt, static_cast<std::uint32_t>(c.ownerLabel.size));
  putText(q + r::kOwnerLabelAt, c.ownerLabel, 64);
  put64(q + r::kWordAt, c.word);
  std::memcpy(q + r::kFlagBytesAt, c.flags, sizeof c.flags);

  constexpr std::string_view kText = "invalid compiled input composition result";
  std::uint8_t a[r::kAnswer];
  // An empty string from the validator accepts the answer; kText rejects it.
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(program)), q, sizeof q, a, exactAnswer(kText),
                   [kText](CompiledAnswerView v) -> std::string_view {
                     const bool codes = v.u32(r::kCodesAt) <= 6 && v.u32(r::kCodesAt + 4) <= 2 &&
                                        v.u32(r::kCodesAt + 8) <= 4 && v.u32(r::kCodesAt + 12) <= 15;
                     // Flags may use bits 0 to 14, so 1 << 15 is rejected, as is a nonzero byte
                     // from offset 50 on.
                     const bool ok = v.u32(r::kVersionAt) == 1 && v.u32(r::kReservedAt) == 0 && codes &&
                                     v.u32(r::kFlagsAt) < (1u << 15) && v.u32(r::kCodeAt) <= 3 &&
                                     v.u8(r::kAnswerStatesAt) <= 2 && v.u8(r::kAnswerStatesAt + 1) <= 2 &&
                                     v.zero(r::kTailAt, r::kAnswer);
                     return ok ? std::string_view() : kText;
                   });
  const CompiledAnswerView v{a, sizeof a};
  CompositionAnswer out{};
  out.widgetId = v.u64(r::kWidgetAt);
  out.value = v.u64(r::kValueAt);
  for (std::size_t i = 0; i < 4; ++i) out.codes[i] = v.u32(r::kCodesAt + 4 * i);
  out.flags = v.u32(r::kFlagsAt);
  out.code = v.u32(r::kCodeAt);
  out.stateCodes[0] = a[r::kAnswerStatesAt];
  out.stateCodes[1] = a[r::kAnswerStatesAt + 1];
  // Tells a real answer, even one with all other fields zero, from the early return for a null
  // program.
  out.present = 1;
  return out;
}

}  // namespace ui::widgets
