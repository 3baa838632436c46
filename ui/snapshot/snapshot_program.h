// The compiled snapshot program: with a snapshot hook in the runtime's CompiledHookTable, the
// snapshot's texts (status, accessibility, windows list) are not written by the built-in writers;
// the hook answers, per text mode and item kind, a small program of literals, value references
// and collections, and the interpreter here runs it over value tables built from the snapshot.
// No application of this system installs such a hook.
//
// Program request (operation 285, 264 bytes, zeros wherever nothing is named):
//   0 u16 285   2 u8 text mode (0 status, 1 accessibility, 2 windows list)   3 u8 item kind
//   4 u8 escape kind (0 a program; 20 and 21 the escapes of formats 4 and 5)   5 u8 zero
//   6 u16 the escape chunk's length
//   8..263 for a program, the item context: 8 u32 collection id (0xFFFFFFFF for the whole
//   snapshot), 12 u32 item index, 16 u32 the collection's item count, 20 u32 nesting depth,
//   24 u64 the enclosing item's index (all ones at the top); for an escape, the chunk (at most
//   256 bytes).
// Program answer: at most 16,384 bytes; an escape's answer at most 6 (format 4) or 2 (format 5)
// times its chunk.
// Instructions: 0 literal (u16 length, bytes), 1 value (u16 slot 0-255, u8 format 0-5),
// 2 collection (u8 id 0-15). Formats: 0 bytes as they stand, 1 decimal, 2 and 3 hexadecimal of
// 8 and 16 digits, 4 and 5 bytes escaped by the hook.
//
// Value table (kSnapshotValueTableBytes, little-endian): slot k's kind byte at 16 + 24k (1 bytes,
// 2 unsigned, 3 signed, 4 f32, 5 f64; 0 empty), its payload at 24 + 24k (a byte slot's address,
// a number, a float's bits) and its length at 32 + 24k (a byte slot's). The whole snapshot's
// table: the protocol fingerprint at 0; unsigned slots 0 frame, 1 commands, 2 uptime ns,
// 3 dispatch errors, 4 dropped trace records, 5 process id, 6 zero, 8 windows + views + nodes,
// 9 zero (7, 10 and 11 empty); a 1 at 6144; the presence of slot k at 6145 + k (k = 0 to 11:
// 0 to 5 and 8 a non-zero value, 6 markup watch armed, 7 profiling on, 9 audio, 10 video,
// 11 a content source). Item slots, by item kind:
//   1 profile row: 0 name, 1 p50, 2 p90, 3 max, 4 n
//   2 window: 0 id, 1 title, 2-5 x, y, width, height (f32), 6 focused
//   3 view: 0 id, 1 label, 2 window id, 3 kind, 4 kind name, 5-8 frame (f32), 9 visible,
//     10 enabled, 11 focused, 12 open, 13 layer (signed), 14 text, 15 role, 16 url
//   4 node: 0 window id, 1 view label, 2 id, 3 role, 4 name, 5 text, 6-9 bounds (f32), 10 parent
//     (empty when absent), 11 value (f32, empty when absent), 12 focused, 13 enabled, 14 hovered,
//     15 pressed, 16 selected, 17 context-menu item count, 18 placeholder
//   5 context-menu item: 0 label, 1 item id, 2 enabled, 3 separator
//   6 command: 0 id, 1 title, 2 enabled, 3 checked
//   7 menu: 0 title, 1 item count
//   8 menu item: 0 label, 1 command, 2 key, 3 separator, 4 modifiers (bits: primary, command,
//     control, option, shift)
//   9 tray: 0 id, 1 title, 2 visible, 3 item count
//   10 tray item: 0 item id, 1 command, 2 row kind, 3 enabled, 4 visible, 5 segment count
//   11 tray segment: 0 item id, 1 command, 2 enabled
//   13 audio player: 0 key, 1 source, 2 position ms, 3 duration ms, 4 spectrum events,
//     5 playing, 6 buffering, 7 spectrum bands
//   14 video player: 0 key, 1 surface, 2 source, 3 position ms, 4 duration ms, 5 width,
//     6 height, 7 playing, 8 buffering, 9 loop, 10 muted
//   15 dispatch error: 0 time stamp ns (signed), 1 error, 2 error name, 3 name, 4 detail
//   12 chart values and 16 the markup source have no items: no tray item carries chart values,
//   and the content source shows only through its presence slot.
// Collections (id: where allowed, item kind): 0 profile rows (top; 1), 1 windows (top; 2),
// 2 views (top; 3), 3 nodes (top; 4), 4 commands (top; 6), 5 menus (top; 7), 6 trays (top; 9),
// 7 audio (top; 13), 8 video (top; 14), 9 dispatch errors (top; 15), 10 markup source (top; 16),
// 11 context-menu items (in a node; 5), 12 menu items (in a menu; 8), 13 tray items (in a tray;
// 10), 14 segments (in a tray item; 11), 15 chart values (in a tray item; 12).
//
// A program or answer that breaks these rules ends the process with its fixed text; write errors
// of the sink are answered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/snapshot/runtime_snapshot.h"
#include "ui/runtime/byte_writer.h"

namespace ui {

inline constexpr std::uint16_t kSnapshotProgramOperation = 285;
inline constexpr std::size_t kSnapshotProgramRequestBytes = 264;
inline constexpr std::size_t kSnapshotProgramMaxBytes = 16'384;
inline constexpr std::size_t kSnapshotValueTableBytes = 6'400;
inline constexpr std::size_t kSnapshotEscapeChunk = 256;

// Request offsets.
inline constexpr std::size_t kProgramRequestModeAt = 2;
inline constexpr std::size_t kProgramRequestItemKindAt = 3;
inline constexpr std::size_t kProgramRequestEscapeAt = 4;
inline constexpr std::size_t kProgramRequestChunkLengthAt = 6;
inline constexpr std::size_t kProgramRequestContextAt = 8;
inline constexpr std::size_t kProgramContextCollectionAt = 8;
inline constexpr std::size_t kProgramContextIndexAt = 12;
inline constexpr std::size_t kProgramContextCountAt = 16;
inline constexpr std::size_t kProgramContextDepthAt = 20;
inline constexpr std::size_t kProgramContextParentAt = 24;

// Value table offsets.
[[nodiscard]] constexpr std::size_t snapshotSlotKindAt(std::size_t slot) noexcept { return 16 + 24 * slot; }
[[nodiscard]] constexpr std::size_t snapshotSlotPayloadAt(std::size_t slot) noexcept { return 24 + 24 * slot; }
[[nodiscard]] constexpr std::size_t snapshotSlotLengthAt(std::size_t slot) noexcept { return 32 + 24 * slot; }
inline constexpr std::size_t kSnapshotTableMarkAt = 6144;
inline constexpr std::size_t kSnapshotTablePresenceAt = 6145;

enum class SnapshotTextMode : std::uint8_t { status = 0, accessibility = 1, windows = 2 };

// The whole snapshot's value table.
void fillSnapshotValueTable(const RuntimeSnapshot& snapshot, std::uint8_t (&table)[kSnapshotValueTableBytes]) noexcept;

// Runs the hook's program for the text mode over the whole snapshot, writing to out. The hook is
// the snapshot's compiled-program word and must not be null.
[[nodiscard]] PlatformError runSnapshotProgram(ExtensionHook hook, const RuntimeSnapshot& snapshot,
                                               SnapshotTextMode mode, ByteWriter& out) noexcept;

}  // namespace ui
