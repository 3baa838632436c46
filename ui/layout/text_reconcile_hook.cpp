/*
 * Packs a declared text input and its live state into the 40-byte question for a hook, and turns
 * the hook's reply into one checked byte. The writer comes first and sets the whole buffer, so the
 * caller need not clear it. The sender then hands that buffer on and checks the answer's size,
 * range and retain bit. Nothing is kept between calls.
 */
#include "ui/layout/text_reconcile_hook.h"

#include <string_view>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

namespace wire = text_reconcile_wire;

constexpr std::string_view kResultFailure = "invalid compiled text reconcile result";
constexpr std::string_view kRetentionFailure = "invalid compiled text reconcile retention";

// Saturates instead of truncating: 0x1'0000'0005 goes out as 0xFFFFFFFF, where a plain cast would
// send 5, a believable but wrong offset.
std::uint32_t offset32(std::uint64_t v) noexcept {
  return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

// Serves both sides of the request, so it leaves out the requested bit, which only a declaration
// has; the writer adds that one itself.
std::uint8_t selectionBits(const TextSelection& s, const TextComposition& c) noexcept {
  std::uint8_t bits = 0;
  if (s.present != 0) bits |= wire::kSelectionPresent;
  if (s.backward != 0) bits |= wire::kSelectionBackward;
  if (c.present != 0) bits |= wire::kCompositionPresent;
  return bits;
}

}  // namespace

void writeTextReconcileRequest(std::uint8_t* q, const WidgetNode& declared, const TextSelection& liveSelection,
                               const TextComposition& liveComposition, bool declaredUnchanged,
                               bool liveEqualsDeclared, std::uint64_t index) noexcept {
  q[wire::kComparedAt] = static_cast<std::uint8_t>((declaredUnchanged ? wire::kDeclaredUnchanged : 0) |
                                                   (liveEqualsDeclared ? wire::kLiveEqualsDeclared : 0));
  std::uint8_t declaredBits = selectionBits(declared.selection, declared.composition);
  if (declared.selection.requested != 0) declaredBits |= wire::kSelectionRequested;
  q[wire::kDeclaredFlagsAt] = declaredBits;
  q[wire::kRetainedFlagsAt] = selectionBits(liveSelection, liveComposition);
  // Keeps the low 6 bits, the same part of the kind by which retained entries are found.
  q[wire::kKindAt] = static_cast<std::uint8_t>(declared.kind & 0x3Fu);
  put32(q + wire::kIndexAt, offset32(index));
  put32(q + wire::kDeclaredAnchorAt, offset32(declared.selection.anchor));
  put32(q + wire::kDeclaredFocusAt, offset32(declared.selection.focus));
  put32(q + wire::kRetainedAnchorAt, offset32(liveSelection.anchor));
  put32(q + wire::kRetainedFocusAt, offset32(liveSelection.focus));
  put32(q + wire::kDeclaredCompositionStartAt, offset32(declared.composition.start));
  put32(q + wire::kDeclaredCompositionEndAt, offset32(declared.composition.end));
  put32(q + wire::kRetainedCompositionStartAt, offset32(liveComposition.start));
  put32(q + wire::kRetainedCompositionEndAt, offset32(liveComposition.end));
}

std::uint8_t askTextReconcile(ExtensionHook hook, const std::uint8_t* request) noexcept {
  std::uint8_t answer[wire::kResult];
  callCompiledHook(hook, request, wire::kRequest, answer, exactAnswer(kResultFailure),
                   [](CompiledAnswerView a) -> std::string_view {
                     const std::uint8_t v = a.u8(0);
                     if (v > wire::kHighest) return kResultFailure;
                     // Zero is a valid answer and keeps nothing. The range test comes first, so 16
                     // is reported as a bad result, while 12 is in range and fails here for want
                     // of the retain bit.
                     return v == 0 || (v & wire::kRetain) != 0 ? "" : kRetentionFailure;
                   });
  return answer[0];
}

}  // namespace ui::layout
