// The exchanges of paragraph layout with an extension's measured-text hook:
//
//  - the paragraph exchange (runCompiledParagraph): the hook lays a paragraph out in place of the
//    built-in line breaker. It may ask the runtime for the widths of ranges of the text (measured
//    exactly as the breaker measures them, measureSpanWidth) any number of rounds, then delivers
//    the line items. Width-only mode asks for the widest line alone (no item table).
//  - the store exchanges (measured-text operation 314, kinds 3 to 5): whether a paragraph goes
//    through the thread's store of laid-out paragraphs, whether a stored layout is reused, and
//    which slot a new layout replaces.
//
// Every call goes through callCompiledHook; a broken answer ends the process with its fixed text.
// The byte layouts are fixed here; paragraph_hooks_test pins every offset. Packets up to
// kLocalPacket bytes live on the stack, larger ones are mapped from the page allocator and
// unmapped on every path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/layout/paragraph.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::layout {

// The paragraph packet: header, answer block, run table, range area, item table, text. The
// answer has the request's size and echoes its header, run table and text.
namespace paragraph_exchange {
inline constexpr std::uint8_t kOperation = 53;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint32_t kConstant = 10;
inline constexpr std::size_t kLocalPacket = 8192;
inline constexpr std::uint32_t kRoundLimit = 16384;  // answers that ask before the exchange fails
// Header (echoed).
inline constexpr std::size_t kOperationAt = 0;   // u8 53
inline constexpr std::size_t kWidthOnlyAt = 1;   // u8 1: the widest line only
inline constexpr std::size_t kVersionAt = 2;     // u8 1
inline constexpr std::size_t kWrapAt = 3;        // u8 wrap mode (2 bits)
inline constexpr std::size_t kAlignAt = 4;       // u8 alignment (2 bits)
inline constexpr std::size_t kManyRunsAt = 5;    // u8 1: more than 32 runs, the first 32 sent
inline constexpr std::size_t kRunCountAt = 8;    // u32 runs sent
inline constexpr std::size_t kCapacityAt = 12;   // u32 item table entries (0 in width-only mode)
inline constexpr std::size_t kFirstLineAt = 16;  // u32 first line that emits items
inline constexpr std::size_t kTextAt = 20;       // u32 offset of the text in the packet
inline constexpr std::size_t kTotalLengthAt = 24;  // u32 bytes of text
inline constexpr std::size_t kLineHeightAt = 28;   // f32 the params' line height
inline constexpr std::size_t kFontSizeAt = 32;     // f32
inline constexpr std::size_t kMaxWidthAt = 36;     // f32
inline constexpr std::size_t kConstantAt = 40;     // u32 10
inline constexpr std::size_t kHeader = 48;         // bytes 44-47 are 0
// Answer block (the hook's; the runtime sends zeros first, then the hook's last answer).
inline constexpr std::size_t kStatusAt = 48;       // u32 1 measure the ranges, 2 the lines are delivered
inline constexpr std::size_t kRangeCountAt = 52;   // u32 status 1: ranges asked (1 to 32)
inline constexpr std::size_t kItemCountAt = 56;    // u32 status 2: items in the item table
inline constexpr std::size_t kLineCountAt = 60;    // u32
inline constexpr std::size_t kResultLineHeightAt = 64;  // f32
inline constexpr std::size_t kWidestAt = 68;            // f32
inline constexpr std::size_t kTotalHeightAt = 72;       // f32
inline constexpr std::size_t kTruncatedAt = 76;         // u32 0 or 1
inline constexpr std::size_t kRunTableAt = 80;
// A run table entry (32 bytes, echoed).
inline constexpr std::size_t kRunEntry = 32;
inline constexpr std::size_t kRunTextAt = 0;    // u32 offset of the run's text within the text
inline constexpr std::size_t kRunLengthAt = 4;  // u32
inline constexpr std::size_t kRunScaleAt = 8;   // f32 as declared
inline constexpr std::size_t kRunMonoAt = 12;   // u8 bit 0
inline constexpr std::size_t kRunWeightAt = 13;  // u8 2 bits
inline constexpr std::size_t kRunItalicAt = 14;  // u8 bit 0
inline constexpr std::size_t kRunFamilyAt = 16;  // u64 the run's family under the params
inline constexpr std::size_t kRunFontSizeAt = 24;  // f32 the run's font size; bytes 28-31 are 0
// A range entry (16 bytes) after the run table: 32 of them.
inline constexpr std::size_t kRanges = 32;
inline constexpr std::size_t kRangeEntry = 16;
inline constexpr std::size_t kRangeActionAt = 0;  // u32 1 word segment, 3 blank, 6 prefix, 8 piece
inline constexpr std::size_t kRangeStartAt = 4;   // u32 offset within the text
inline constexpr std::size_t kRangeLengthAt = 8;  // u32
inline constexpr std::size_t kRangeWidthAt = 12;  // f32 written by the runtime
// An item table entry (32 bytes) after the range area.
inline constexpr std::size_t kItemEntry = 32;
inline constexpr std::size_t kItemRunAt = 0;     // u32 run index
inline constexpr std::size_t kItemOffsetAt = 4;  // u32 byte offset within the run's text
inline constexpr std::size_t kItemLengthAt = 8;  // u32
inline constexpr std::size_t kItemLineAt = 12;   // u32
inline constexpr std::size_t kItemXAt = 16, kItemWidthAt = 20, kItemBaselineAt = 24;  // f32; 28-31 are 0
inline constexpr std::uint32_t kMeasure = 1, kDelivered = 2;
[[nodiscard]] constexpr bool rangeActionKnown(std::uint32_t a) noexcept { return a == 1 || a == 3 || a == 6 || a == 8; }
}  // namespace paragraph_exchange

// The store exchanges: measured-text requests (operation 314) of kinds 3 (admission), 4 (reuse of
// a stored layout) and 5 (the slot a new layout takes), answered with the 16-byte measured-text
// decision (ui/text/text_hooks.h).
namespace paragraph_store {
inline constexpr std::uint16_t kOperation = 314;
inline constexpr std::uint8_t kAdmission = 3, kReuse = 4, kStoreAdmission = 5;
inline constexpr std::uint32_t kSlots = 256;
// Admission (kind 3), 32 bytes.
inline constexpr std::size_t kAdmissionRequest = 32;
inline constexpr std::size_t kKindAt = 2;       // u8
inline constexpr std::size_t kFlagsAt = 3;      // u8 admission: bit 0 a host text measurer
inline constexpr std::size_t kCapacityAt = 4;   // u32 admission: 160 items
inline constexpr std::size_t kRunsAt = 8;       // u32 admission: run count (capped at 2^32 - 1)
// Reuse (kind 4) and store admission (kind 5): a 128-byte header.
inline constexpr std::size_t kEntryCountAt = 4;   // u32 256 (decisions name a slot below it)
inline constexpr std::size_t kRunCountAt = 8;     // u32 runs of the paragraph (at most 32)
inline constexpr std::size_t kItemCountAt = 12;   // u32 items of the layout
inline constexpr std::size_t kSlotAt = 16;        // u32 reuse: the slot found; store: 0xFFFFFFFF
inline constexpr std::size_t kLineCountAt = 20;   // u32 (capped)
inline constexpr std::size_t kClockAt = 24;       // u64 the store's use clock
inline constexpr std::size_t kKeyAt = 32;         // the paragraph's key record
inline constexpr std::size_t kHeader = 128;
// Reuse: the run lengths (32 x u64) and then the stored items (32 bytes each, as the paragraph
// exchange's item table).
inline constexpr std::size_t kRunLengthsAt = 128;
inline constexpr std::size_t kStoredItemsAt = 384;
// Store admission: the 256 slot keys follow the header.
inline constexpr std::size_t kSlotKeysAt = 128;
inline constexpr std::size_t kStoreAdmissionRequest = kHeader + kSlots * 96;  // 24,704
// A key record (96 bytes).
inline constexpr std::size_t kKeyRecord = 96;
inline constexpr std::size_t kKeyHashAt = 0, kKeyRunCountAt = 8, kKeyTextFamilyAt = 16, kKeyMonoFamilyAt = 24;
inline constexpr std::size_t kKeyContextAt = 32, kKeyWidthEntryAt = 40, kKeyHookAt = 48, kKeyGenerationAt = 56;
inline constexpr std::size_t kKeyFontSizeAt = 64, kKeyLineHeightAt = 68, kKeyMaxWidthAt = 72;  // u32 bit patterns
inline constexpr std::size_t kKeyWrapAt = 76, kKeyAlignAt = 77, kKeyValidAt = 78, kKeyTruncatedAt = 79;  // u8
inline constexpr std::size_t kKeyStampAt = 80;      // u64
inline constexpr std::size_t kKeyItemCountAt = 88;  // u32
inline constexpr std::size_t kKeyLineCountAt = 92;  // u32 (capped)
}  // namespace paragraph_store

// A slot of the measured-paragraph store as the exchanges see it.
struct ParagraphStoreKey {
  std::uint64_t runsHash;
  std::uint64_t runCount;
  std::uint64_t textFamily;
  std::uint64_t monoFamily;
  std::uint64_t measurerContext;
  std::uint64_t measurerWidth;
  std::uint64_t measuredTextHook;
  std::uint64_t generation;
  std::uint32_t fontSizeBits;
  std::uint32_t lineHeightBits;
  std::uint32_t maxWidthBits;
  std::uint8_t wrap;
  std::uint8_t align;

  bool operator==(const ParagraphStoreKey&) const = default;
};

struct ParagraphStoredItem {
  std::uint32_t run;
  std::uint32_t offset;  // within the run's text
  std::uint32_t length;
  std::uint32_t line;
  float x;
  float width;
  float baseline;
};

struct ParagraphStoreSlot {
  ParagraphStoreKey key;
  std::uint8_t valid;
  std::uint64_t itemCount;
  std::uint64_t lineCount;
  std::uint64_t stamp;
  float lineHeight;
  float widestLine;
  float totalHeight;
  std::uint8_t truncated;
};

// The hook's layout of the runs (the built-in breaker's place); widthOnly asks for the widest line
// alone (items is then unused and the layout has no items).
[[nodiscard]] ParagraphLayout runCompiledParagraph(ExtensionHook hook, const TextRun* runs, std::uint64_t runCount,
                                                   const TextLayoutParams& params, std::uint64_t firstLine,
                                                   LineItem* items, bool widthOnly) noexcept;

// Kind 3: true when the paragraph goes through the store (decision 6, which needs a measurer).
[[nodiscard]] bool admitMeasuredParagraph(ExtensionHook hook, std::uint64_t runCount, bool hasMeasurer) noexcept;

// Kind 4: true when the stored layout of `slot` is reused.
[[nodiscard]] bool approveStoredParagraph(ExtensionHook hook, const ParagraphStoreSlot& slot, std::uint32_t index,
                                          const ParagraphStoredItem* items, const TextRun* runs,
                                          std::uint64_t runCount, std::uint64_t clock) noexcept;

// Kind 5: the slot a new layout (key, header fields of `fresh`) replaces, and whether the store's
// clock advances.
struct ParagraphStoreChoice {
  std::uint32_t slot;
  bool advanceClock;
};
[[nodiscard]] ParagraphStoreChoice admitStoredParagraph(ExtensionHook hook, const ParagraphStoreSlot& fresh,
                                                        const ParagraphStoreSlot* slots, std::uint64_t clock) noexcept;

}  // namespace ui::layout
