/*
 * Each function here packs its arguments into a byte packet, passes it to a hook through
 * callCompiledHook, and turns the checked answer into a value the caller can use. The lambda given
 * with each call is the gate for that answer: an empty string accepts it, and any other text names
 * the broken rule. The code after the call relies on that gate, using answer bytes as array
 * indexes or enum values without testing them again. Inputs too large for a packet are either cut
 * with their true length still reported, or end in frameworkPanic.
 */
#include "ui/runtime/runtime_command_hooks.h"

#include <algorithm>
#include <cstring>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui {
namespace {


// Clamping keeps an oversized length from wrapping into a plausible one: 4,294,967,301 would
// become 5 in a plain cast, but is sent as 0xFFFFFFFF.
std::uint32_t saturated(std::size_t n) noexcept { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n); }

}  // namespace

PlatformError askCommandCatalogHook(ExtensionHook hook, const CommandRecord* commands, std::size_t count) noexcept {
  // The buffer outlives the call, so bytes past length may still hold text from an earlier
  // catalog; only the first length bytes belong to this request.
  static thread_local std::uint8_t packet[kCommandCatalogPacketBytes];  // 67 KiB: kept off the stack
  std::memset(packet, 0, 8);
  put32(packet, kCommandCatalogOperation);
  put32(packet + 4, saturated(count));
  std::size_t length = 8;
  // Any other count sends the 8-byte head alone, so the hook judges an empty or oversized catalog
  // by its count and commands is never read.
  if (count >= 1 && count <= 256) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view id = commands[i].id.view(), title = commands[i].title.view();
      const std::size_t idBytes = std::min<std::size_t>(id.size(), 128), titleBytes = std::min<std::size_t>(title.size(), 128);
      // The largest catalog fits exactly: 256 entries of 8 + 128 + 128 bytes are 67,584, plus the
      // head. Raising the entry limit or the text limit means raising kCommandCatalogPacketBytes
      // too.
      if (8 + idBytes + titleBytes > sizeof packet - length) frameworkPanic("command packet capacity");
      // The length fields hold the uncut sizes, so a 200-byte id is announced as 200 but followed
      // by 128 bytes. A reader finds the title by stepping over the smaller of the length and 128.
      put32(packet + length, saturated(id.size()));
      put32(packet + length + 4, saturated(title.size()));
      if (idBytes != 0) std::memcpy(packet + length + 8, id.data(), idBytes);
      if (titleBytes != 0) std::memcpy(packet + length + 8 + idBytes, title.data(), titleBytes);
      length += 8 + idBytes + titleBytes;
    }
  }
  std::uint8_t answer[4];
  callCompiledHook(hook, packet, length, answer, exactAnswer("invalid compiled command result size"),
                   [](CompiledAnswerView a) -> std::string_view {
                     if (!a.zero(1, 4)) return "invalid compiled command catalog reserved bytes";
                     return a.u8(0) <= 3 ? "" : "invalid compiled command catalog admission";
                   });
  // The order is the wire encoding: answer byte 2, for instance, becomes InvalidName. The check
  // above admits only 0 to 3, which keeps the index inside the table.
  constexpr PlatformError kAdmission[4] = {PlatformError::Success, PlatformError::InvalidCommand,
                                           PlatformError::InvalidName, PlatformError::DuplicateCommand};
  return kAdmission[answer[0]];
}

CompiledCommandDispatch askCommandDispatch(ExtensionHook hook, std::string_view commandId) noexcept {
  std::uint8_t request[kCommandDispatchRequestBytes] = {};
  put16(request, kCommandDispatchOperation);
  put32(request + 4, commandId.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(commandId.size()));
  const std::size_t copied = std::min(commandId.size(), kCommandDispatchIdBytes);
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (copied != 0) std::memcpy(request + 8, commandId.data(), copied);
  std::uint8_t answer[4];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid compiled command result size"),
                   [](CompiledAnswerView a) -> std::string_view {
                     if (!a.zero(1, 4)) return "invalid compiled command reserved bytes";
                     return a.u8(0) <= 2 ? "" : "invalid compiled command dispatch";
                   });
  return static_cast<CompiledCommandDispatch>(answer[0]);
}

const StatusItemRecord* askStatusSelection(ExtensionHook hook, const RuntimeState& state,
                                           std::uint32_t statusItemId) noexcept {
  // Checked before the loop, because the count bounds both the reads from statusItems and the
  // writes into the fixed-size request.
  if (state.statusItemCount > kMaxStatusItems) frameworkPanic("command status capacity");
  std::uint8_t request[kStatusSelectionRequestBytes] = {};
  put16(request, kStatusSelectionOperation);
  put32(request + 4, statusItemId);
  put32(request + 8, static_cast<std::uint32_t>(state.statusItemCount));
  for (std::size_t i = 0; i < state.statusItemCount; ++i) {
    // Entry 2, for example, starts at 16 + 8 * 2 = 32, with its live flag there and its id at 36.
    // Slots past the count stay zero from the initialiser.
    std::uint8_t* entry = request + kStatusSelectionEntryOffset + 8 * i;
    entry[0] = state.statusItems[i].live ? 1 : 0;
    put32(entry + 4, state.statusItems[i].statusItemId);
  }
  std::uint8_t answerBytes[8];
  const std::size_t written =
      callCompiledHook(hook, request, sizeof request, answerBytes, exactAnswer("invalid compiled command status selection"),
                       [](CompiledAnswerView a) -> std::string_view {
                         const std::uint8_t kind = a.u8(0);
                         const std::uint32_t index = a.u32(4);
                         const bool selects = kind == 1 || kind == 2;
                         // Kinds 0 and 3 select nothing and must carry kCompiledNone, so a stray
                         // index is refused rather than ignored.
                         const bool ok = kind <= 3 && a.zero(1, 4) &&
                                         (selects ? index < kMaxStatusItems : index == kCompiledNone);
                         return ok ? "" : "invalid compiled command status selection";
                       });
  const CompiledAnswerView a{answerBytes, written};
  if (a.u8(0) != 1 && a.u8(0) != 2) return nullptr;
  // The pointer refers into the caller's state, so it is valid only as long as that state's
  // records stay in place.
  return &state.statusItems[a.u32(4)];
}

CommandMenuAnswer queryCommandMenu(ExtensionHook hook, const StatusItemRecord& item, std::uint32_t menuItemId) noexcept {
  if (item.rowCount > kMaxStatusRows) frameworkPanic("command menu capacity");
  std::uint8_t request[kCommandMenuRequestCapacity] = {};
  std::size_t length = kCommandMenuHeadBytes;
  put16(request, kCommandMenuOperation);
  put32(request + 4, menuItemId);
  put32(request + 8, item.rowCount);
  for (std::size_t r = 0; r < item.rowCount; ++r) {
    const StatusRow& row = item.rows[r];
    if (row.subItemCount > kMaxStatusSubItems) frameworkPanic("command segment capacity");
    // Rows vary in size: one with two sub-items takes 16 + 2 * 12 = 40 bytes, and the next row
    // starts right behind it.
    const std::size_t need = kCommandMenuRowBytes + row.subItemCount * kCommandMenuSubItemBytes;
    // Subtracting from the capacity cannot wrap, since length never exceeds it.
    if (need > sizeof request - length) frameworkPanic("command packet capacity");
    std::uint8_t* at = request + length;
    put32(at, row.itemId);
    at[4] = row.disabled ? 1 : 0;
    at[5] = row.visible ? 1 : 0;
    at[6] = row.rowKind;
    at[7] = row.subItemCount;
    put32(at + 8, row.commandLength);
    at += kCommandMenuRowBytes;
    // The cursor moves 12 bytes per sub-item, and the bytes not written, 5 to 7, keep the zeros of
    // the initialiser.
    for (std::size_t s = 0; s < row.subItemCount; ++s, at += kCommandMenuSubItemBytes) {
      put32(at, row.subItems[s].itemId);
      at[4] = row.subItems[s].enabled ? 1 : 0;
      put32(at + 8, row.subItems[s].commandLength);
    }
    length += need;
  }
  std::uint8_t answerBytes[12];
  const std::size_t written = callCompiledHook(
      hook, request, length, answerBytes, exactAnswer("invalid compiled command result size"),
      [&item](CompiledAnswerView a) -> std::string_view {
        const std::uint32_t row = a.u32(0), option = a.u32(4), flags = a.u32(8);
        if (row != kCompiledNone && row >= item.rowCount) return "invalid compiled command menu row";
        // The order matters: the row was bounded just above, and the kCompiledNone test comes
        // first, so item.rows is indexed only with a real row.
        if (option != kCompiledNone && (row == kCompiledNone || option >= item.rows[row].subItemCount))
          return "invalid compiled command menu option";
        if ((flags & ~1u) != 0 || (row == kCompiledNone && flags != 0)) return "invalid compiled command menu flags";
        return "";
      });
  const CompiledAnswerView a{answerBytes, written};
  return {a.u32(0), a.u32(4), (a.u32(8) & 1u) != 0};
}

}  // namespace ui
