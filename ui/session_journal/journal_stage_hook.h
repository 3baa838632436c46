// The journal container step as the journal extension hook takes it (operation 26): with the
// hook set, every stageJournalFrame step is the hook's answer, checked against what the built-in
// rules could answer for that mode; a broken answer ends the process.
//
// Request, 160 bytes: u16 26 at 0, u8 mode at 2, u8 header seen at 3, u8 end seen at 4, u8 kind
// to write at 5, two zero bytes, u64 total at 8, u64 position at 16, u64 the expected format
// constant at 24, five u64 running counts at 32, five u64 announced counts at 72, u32 record
// limit at 112, u32 peek length at 116, up to 16 peek bytes at 120 (mode 0: the file's first
// bytes; mode 2: the bytes at the position), zero from 136.
// Answer, exactly 80 bytes: u8 status at 0 (below 9), u8 kind at 1 (below 8), two zero bytes,
// u32 payload length at 4, u64 new position at 8, five u64 counts at 16, the 5-byte frame head
// at 56, three zero bytes, the 16-byte preamble at 64.
//
// Every mode answers the new position and the running counts; the kind belongs to mode 2, the
// payload length to modes 1 and 2, the frame head to mode 1, the preamble to mode 4, and each
// must be zero elsewhere. Statuses by mode: 0
// at most 2 (0 with position 16: "invalid compiled journal preamble bounds"), 1 0 or 5, 2 0, 3
// to 6 or 8 (a staged frame advances by 5 plus its length inside the file, within the record
// limit: "invalid compiled journal frame bounds"), 3 0 or 7, 4 0. An admitted frame (mode 1,
// status 0) likewise: its payload length and head name the length and kind being written and
// its new position is that length plus 5, else "invalid compiled journal frame bounds". A wrong size, status or kind:
// "invalid compiled journal plan"; any other break: "invalid compiled journal stage result".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/session_journal/journal_file.h"

namespace ui {

inline constexpr std::uint16_t kJournalStageOperation = 26;
inline constexpr std::size_t kJournalStageRequestBytes = 160;
inline constexpr std::size_t kJournalStageAnswerBytes = 80;
inline constexpr std::size_t kJournalStagePeekBytes = 16;

// The step through the hook when it is set, else the built-in stageJournalFrame.
JournalStageResult stageJournalFrame(ExtensionHook hook, JournalStageMode mode, const JournalStageState& state) noexcept;

}  // namespace ui
