// The compiled questions of the runtime's command layer, and the byte layouts they use: the
// command dispatch (operation 69), the status item selection (operation 837) and the command
// menu (operation 581). Requests and answers are little-endian; every answer goes through
// callCompiledHook (0xA5 fill, exact size, the checks below) and a broken one ends the process.
//
// Command catalog request (operation 1349): u32 1349, u32 the count (0xFFFFFFFF past 32 bits),
// then for a count of 1 to 256 one entry per command: u32 id length, u32 title length (both
// saturated), the first 128 bytes at most of the id, then of the title. Answer, 4 bytes: u8
// admission (0 valid, 1 InvalidCommand, 2 InvalidName, 3 DuplicateCommand), three zero bytes.
//
// Command dispatch request, 136 bytes: u16 69 at 0, u16 0 at 2, u32 the id's length (saturated
// at 0xFFFFFFFF) at 4, the id's first 128 bytes at 8 (zero padded).
// Answer, 4 bytes: u8 dispatch (0 deliver, 1 InvalidCommand, 2 the check-for-updates command),
// three zero bytes.
//
// Status selection request, 80 bytes: u16 837 at 0, u16 0 at 2, u32 the asked status item id at
// 4, u32 the record count at 8, u32 0 at 12, then eight 8-byte entries from 16, one per record
// slot (u8 live, three zero bytes, u32 status item id; zero past the count).
// Answer, 8 bytes: u8 kind (at most 3; 1 and 2 select a record), three zero bytes, u32 index at 4
// (below 8 for kinds 1 and 2, 0xFFFFFFFF otherwise).
//
// Command menu request: u16 581 at 0, u16 0 at 2, u32 the asked menu item id at 4, u32 the row
// count at 8, u32 0 at 12; then per row a 16-byte entry (u32 item id, u8 disabled, u8 visible,
// u8 row kind, u8 sub-item count, u32 command length, u32 0) followed by its sub-items, 12 bytes
// each (u32 item id, u8 enabled, three zero bytes, u32 command length).
// Answer, 12 bytes: u32 row at 0 (below the row count, or 0xFFFFFFFF for no match), u32 option
// at 4 (a sub-item below the row's count, or 0xFFFFFFFF for the row itself; 0xFFFFFFFF without a
// row), u32 flags at 8 (bit 0 actionable; no other bit, and none without a row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/runtime/runtime_state.h"

namespace ui {

inline constexpr std::uint32_t kCommandCatalogOperation = 1349;
inline constexpr std::size_t kCommandCatalogPacketBytes = 8 + 67'584;
inline constexpr std::uint16_t kCommandDispatchOperation = 69;
inline constexpr std::uint16_t kStatusSelectionOperation = 837;
inline constexpr std::uint16_t kCommandMenuOperation = 581;
inline constexpr std::size_t kCommandDispatchRequestBytes = 136;
inline constexpr std::size_t kCommandDispatchIdBytes = 128;
inline constexpr std::size_t kStatusSelectionRequestBytes = 80;
inline constexpr std::size_t kStatusSelectionEntryOffset = 16;
inline constexpr std::size_t kCommandMenuHeadBytes = 16;
inline constexpr std::size_t kCommandMenuRowBytes = 16;
inline constexpr std::size_t kCommandMenuSubItemBytes = 12;
inline constexpr std::size_t kCommandMenuRequestCapacity =
    kCommandMenuHeadBytes + kMaxStatusRows * (kCommandMenuRowBytes + kMaxStatusSubItems * kCommandMenuSubItemBytes);
inline constexpr std::uint32_t kCompiledNone = 0xFFFFFFFFu;

enum class CompiledCommandDispatch : std::uint8_t { deliver = 0, invalid = 1, checkForUpdates = 2 };

// Asks the command-catalog slot about the application's catalog; answers its error.
PlatformError askCommandCatalogHook(ExtensionHook hook, const CommandRecord* commands, std::size_t count) noexcept;

// Asks the command-dispatch slot about a command id.
CompiledCommandDispatch askCommandDispatch(ExtensionHook hook, std::string_view commandId) noexcept;

// Asks the status-selection slot which record stands for the id; nullptr for none.
const StatusItemRecord* askStatusSelection(ExtensionHook hook, const RuntimeState& state,
                                           std::uint32_t statusItemId) noexcept;

// The command-menu slot's answer for a menu item: the row and option (kCompiledNone for none)
// and whether it is actionable.
struct CommandMenuAnswer {
  std::uint32_t row;
  std::uint32_t option;
  bool actionable;
};
CommandMenuAnswer queryCommandMenu(ExtensionHook hook, const StatusItemRecord& item, std::uint32_t menuItemId) noexcept;

}  // namespace ui
