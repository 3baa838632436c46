/*
 * Describes the widget array in one request packet and sends that packet to a compiled hook again
 * and again, editing only the phase, round, remaining count and laid-out bits between calls. An
 * answer is checked in full before an index from it reaches the place callback. The laid-out bits
 * double as the record of what was placed, so the checks of a later round rest on the bits written
 * in earlier ones.
 */
#include "ui/layout/retained_strata_hook.h"

#include <cstring>
#include <string_view>

#include "ui/layout/internal/packet_buffer.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

namespace rs = retained_strata;

// Filling the remaining count and vetting selections share this test, so the count reaches zero
// just when the last eligible surface is taken. An anchored kind 20 is refused, an anchored kind
// 23 passes.
bool isSurface(const WidgetNode& n) noexcept {
  const unsigned kind = n.kind & 0x3Fu;
  return n.anchored != 0 && (kind < 19 || kind > 21);
}

}  // namespace

PlatformError layoutCompiledStrata(ExtensionHook hook, const WidgetNode* nodes, std::uint64_t count,
                                   PlaceAnchoredSurface place, void* context) noexcept {
  if (count > UINT32_MAX) frameworkPanic("retained layout count exceeds wire range");
  // With 3 widgets the request takes 32 + 3 * 24 = 104 bytes and the largest answer 16 + 4 * 3 =
  // 28.
  const std::size_t size = rs::kHeader + count * rs::kEntry;
  internal::PacketBuffer<rs::kLocalPacket> request(size, "retained strata allocation failed");
  internal::PacketBuffer<rs::kLocalPacket> answer(rs::kAnswerHeader + 4 * count, "retained strata allocation failed");
  std::uint8_t* q = request.data();
  // Zeroing also sets the phase to kOpening and the round to 0, so the first call needs no
  // separate writes for them.
  std::memset(q, 0, size);
  put16(q, rs::kOperation);
  put32(q + rs::kCountAt, static_cast<std::uint32_t>(count));
  std::uint32_t remaining = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetNode& n = nodes[i];
    std::uint8_t* e = q + rs::kHeader + i * rs::kEntry;
    const unsigned kind = n.kind & 0x3Fu;
    // An anchored kind 20 gets 1 | 4 = 5 and an anchored kind 23 gets 1; bit 1 stays clear until a
    // round places the widget.
    put32(e + rs::kAnchoredAt, (n.anchored != 0 ? 1u : 0u) | (kind >= 19 && kind <= 21 ? 4u : 0u));
    put32(e + rs::kKindAt, kind);
    put64(e + rs::kDepthAt, n.depth);
    put64(e + rs::kParentAt, n.hasParent != 0 ? n.parentIndex : UINT64_MAX);
    remaining += isSurface(n) ? 1u : 0u;
  }
  put32(q + rs::kRemainingAt, remaining);
  std::uint8_t* a = answer.data();
  const std::span<std::uint8_t> opening(a, rs::kAnswerHeader);
  // The opening is exchanged even when no surface remains, and its answer may fill the 16 header
  // bytes only.
  callCompiledHook(hook, q, size, opening, exactAnswer("invalid retained layout result"),
                   [](CompiledAnswerView v) -> std::string_view {
                     if (v.u32(rs::kVersionAt) != 1 || v.u32(rs::kStatusAt) > 1) return "invalid retained layout result";
                     if (v.u32(rs::kStatusAt) != 0 || !v.zero(rs::kSelectedAt, rs::kAnswerHeader)) {
                       return "invalid absent layout fields";
                     }
                     return "";
                   });
  put32(q + rs::kPhaseAt, rs::kRound);
  // A round must select at least one surface not yet placed, so the loop runs at most as many
  // rounds as there are surfaces.
  for (std::uint32_t round = 0; remaining > 0; ++round) {
    put32(q + rs::kRoundAt, round);
    put32(q + rs::kRemainingAt, remaining);
    const CompiledAnswerSize sizes{rs::kAnswerHeader, answer.size(), "invalid retained layout result"};
    callCompiledHook(hook, q, size, std::span<std::uint8_t>(a, answer.size()), sizes,
                     [&](CompiledAnswerView v) -> std::string_view {
                       const std::uint32_t n = v.u32(rs::kSelectedAt);
                       if (v.u32(rs::kVersionAt) != 1 || v.u32(rs::kStatusAt) != 0 || v.u32(rs::kReservedAt) != 0 ||
                           n > count || v.size != rs::kAnswerHeader + 4 * std::size_t{n}) {
                         return "invalid retained layout result";
                       }
                       if (n == 0) return "retained layout made no progress";
                       for (std::uint32_t k = 0; k < n; ++k) {
                         const std::uint32_t index = v.u32(rs::kAnswerHeader + 4 * std::size_t{k});
                         // A selection names an anchored surface that is not laid out yet, once.
                         if (index >= count || !isSurface(nodes[index])) return "invalid retained layout selection";
                         const std::uint8_t* e = q + rs::kHeader + std::size_t{index} * rs::kEntry;
                         if ((get32(e + rs::kAnchoredAt) & 2u) != 0) return "invalid retained layout selection";
                         // Laid-out bits are set only after the whole answer passes, so a repeat
                         // within one answer has to be found by comparing with the earlier
                         // selections.
                         for (std::uint32_t j = 0; j < k; ++j) {
                           if (v.u32(rs::kAnswerHeader + 4 * std::size_t{j}) == index) {
                             return "invalid retained layout selection";
                           }
                         }
                       }
                       return "";
                     });
    const std::uint32_t n = get32(a + rs::kSelectedAt);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t index = get32(a + rs::kAnswerHeader + 4 * std::size_t{k});
      std::uint8_t* e = q + rs::kHeader + std::size_t{index} * rs::kEntry;
      // Marked before place runs, so the next round's request already shows this surface as laid
      // out.
      put32(e + rs::kAnchoredAt, get32(e + rs::kAnchoredAt) | 2u);
      --remaining;
      if (const PlatformError err = place(context, index); err != PlatformError::Success) return err;
    }
  }
  return PlatformError::Success;
}

}  // namespace ui::layout
