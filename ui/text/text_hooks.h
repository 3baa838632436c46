// The exchanges through which an application's compiled text hook takes over measurement
// decisions: the scalar-text exchange (a run's width, its per-character advances, its ink) and
// the measured-text exchange (admission to the advance cache, the choice of entry, approval of
// freshly measured advances). A text hook is an ExtensionHook stored in a TextHook slot. Every
// call goes through callCompiledHook (0xA5 pre-fill, exact size); a broken answer ends the
// process with its fixed text.
//
// The byte layouts the exchanges leave open are fixed here; text_hooks_test pins every offset.
//
// Per-thread regions: the request region (storage requests and other packets too large for the
// stack) and the measured-advance region (the approval request) are mapped on a thread's first
// use and unmapped when it ends. Where a region only saves work, a failed mapping leaves the
// caller to go without it (a measured text falls back as without advances, a hook buffer maps
// pages of its own) and the next use tries again; threadHookRequestRegion alone, whose callers
// need the bytes, ends the process with "out of memory allocating per-thread canvas scratch".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/text/text_measure.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/text_records.h"

namespace ui::frame {

// A TextHook slot read as the hook it holds.
[[nodiscard]] inline ExtensionHook textHookFunction(TextHook hook) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(hook));
}
[[nodiscard]] inline TextHook textHookSlot(ExtensionHook hook) noexcept {
  return reinterpret_cast<const void*>(hook);
}

inline constexpr std::size_t kHookRequestRegionBytes = 1'572'928;
inline constexpr std::size_t kMeasuredAdvanceRegionBytes = 262'176;  // 32 + 65,536 x 4

// The calling thread's regions, mapped on first use. The request region's answer is its free
// start: above the slices the frame compiler's hook buffers hold (see below). The try form and
// threadMeasuredAdvanceRegion answer null when the pages cannot be had.
[[nodiscard]] std::uint8_t* threadHookRequestRegion() noexcept;
[[nodiscard]] std::uint8_t* tryThreadHookRequestRegion() noexcept;
[[nodiscard]] std::uint8_t* threadMeasuredAdvanceRegion() noexcept;
// Whether the calling thread has mapped them (for tests of first use).
[[nodiscard]] bool threadHookRegionsMappedForTesting() noexcept;

// Slices of the calling thread's request region for hook buffers held across one exchange or one
// frame compile, taken one above the other and released in the reverse order. A slice always
// leaves kDirectRequestRoom bytes above it for the exchanges that write at the region's free start
// (the measured-text storage request, 26,856 bytes at most). Null when the region lacks the room
// or its pages cannot be had; the caller then maps pages of its own. Slices are 64-byte aligned and hold stale bytes.
inline constexpr std::size_t kDirectRequestRoom = 32'768;
[[nodiscard]] std::uint8_t* holdThreadRequestSlice(std::size_t bytes) noexcept;
void releaseThreadRequestSlice(const std::uint8_t* slice, std::size_t bytes) noexcept;

// Scalar-text request and result (operation 316): a 64-byte header; kinds 1 and 2 follow it with
// one (code point u32, advance f32) pair per text byte and then the text bytes.
namespace scalar_text {
inline constexpr std::uint16_t kOperation = 316;
inline constexpr std::size_t kHeader = 64;
inline constexpr std::size_t kOperationAt = 0;    // u16
inline constexpr std::size_t kKindAt = 2;         // u8: 0 width, 1 run advances, 2 one character, 3 ink
inline constexpr std::size_t kStateAt = 3;        // u8: 0 first request; result 1 asks, 2 done
inline constexpr std::size_t kMeasurerAt = 4;     // u32: kind 0 measurer present, kind 3 has measureInk
inline constexpr std::size_t kLengthAt = 8;       // u32 byte length
inline constexpr std::size_t kLengthAgainAt = 12; // u32: kinds 1 and 2 the byte length again, else 0
inline constexpr std::size_t kFaceAt = 16;        // u64
inline constexpr std::size_t kSizeAt = 24;        // f32
inline constexpr std::size_t kFallbackEmAt = 28;  // f32 0.6
inline constexpr std::size_t kWidthAt = 32;       // f32 width; kind 3: ink minX, minY, maxX, maxY
inline constexpr std::size_t kCountAt = 36;       // u32 code points asked for (kinds 1 and 2)
inline constexpr std::size_t kNeedAt = 56;        // u32 what the hook needs or answers
inline constexpr std::size_t kReservedAt = 60;    // u32 0
inline constexpr std::size_t kPairsAt = 64;       // kinds 1 and 2: (code point, advance) per byte
inline constexpr std::uint8_t kWidth = 0, kRunAdvances = 1, kCharacterAdvances = 2, kInk = 3;
inline constexpr std::uint8_t kAsks = 1, kDone = 2;
}  // namespace scalar_text

// Measured-text requests (operation 314) and their 16-byte decision.
namespace measured_text {
inline constexpr std::uint16_t kOperation = 314;
// Admission (kind 0) and approval (kind 6): a 32-byte header.
inline constexpr std::size_t kShortHeader = 32;
inline constexpr std::size_t kKindAt = 2;       // u8
inline constexpr std::size_t kFlagsAt = 3;      // u8 admission: bit 0 measureAdvances, bit 1 cache exists, bit 2 measure mode
inline constexpr std::size_t kShortLengthAt = 4;  // u32 byte length
// Storage (kind 1 measure, kind 2 peek): a 128-byte header and one 104-byte record per entry.
inline constexpr std::size_t kStorageHeader = 128;
inline constexpr std::size_t kEntryCountAt = 4;   // u32: 256, or 257 for texts over 2,048 bytes
inline constexpr std::size_t kStorageLengthAt = 8;  // u32 byte length
inline constexpr std::size_t kKeyAt = 16;          // the request's cache key (layout below)
inline constexpr std::size_t kKeyValidAt = 72;     // u8 1: the key is complete
inline constexpr std::size_t kEntryRecord = 104;
// A cache key, in the header at kKeyAt and at the start of every entry record.
inline constexpr std::size_t kKeyHashAt = 0;        // u64 Wyhash of the text
inline constexpr std::size_t kKeyLengthAt = 8;      // u64
inline constexpr std::size_t kKeyFaceAt = 16;       // u64
inline constexpr std::size_t kKeySizeAt = 24;       // u32 bits of the f32 size
inline constexpr std::size_t kKeyContextAt = 32;    // u64 measurer context
inline constexpr std::size_t kKeyAdvancesAt = 40;   // u64 measureAdvances entry
inline constexpr std::size_t kKeyGenerationAt = 48; // u64 measurement generation
inline constexpr std::size_t kEntryValidAt = 56;    // u8
inline constexpr std::size_t kEntryStampAt = 64;    // u64 use stamp (small entries)
inline constexpr std::size_t kSmallStorageRequest = kStorageHeader + 256 * kEntryRecord;  // 26,752
inline constexpr std::size_t kLargeStorageRequest = kStorageHeader + 257 * kEntryRecord;  // 26,856
// Decision: decision u32, entry u32, reason u32, u32 0.
inline constexpr std::size_t kDecision = 16;
inline constexpr std::uint8_t kAdmission = 0, kMeasureStorage = 1, kPeekStorage = 2, kApproval = 6;
inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
}  // namespace measured_text

struct MeasuredTextDecision {
  std::uint32_t decision;
  std::uint32_t entry;
  std::uint32_t reason;
};

// One scalar-text call with its checks: fills result (resultSize bytes) from the hook.
void decideScalarText(ExtensionHook hook, const std::uint8_t* request, std::size_t requestSize,
                      std::uint8_t* result, std::size_t resultSize) noexcept;

// The width of a run through the advances exchange (single: the text is one character).
[[nodiscard]] float encodeScalarText(ExtensionHook hook, std::uint64_t face, const char* text,
                                     std::uint64_t length, bool single, float size) noexcept;

// The width exchange (what measureTextWidth runs when it is given a hook).
[[nodiscard]] float exchangeTextWidth(const TextMeasurer* measurer, ExtensionHook hook, std::uint64_t face,
                                      const char* text, std::uint64_t length, float size) noexcept;

struct TextInk {
  float minX, minY, maxX, maxY;
  bool present;
};

// The ink exchange: whether the hook lets the measurer's measureInk answer, and its answer.
[[nodiscard]] TextInk exchangeTextInk(const TextMeasurer* measurer, ExtensionHook hook, std::uint64_t face,
                                      const char* text, std::uint64_t length, float size) noexcept;

// One measured-text call with its checks; the request's kind, and for storage requests the
// entry count at +4, decide what the answer may be.
[[nodiscard]] MeasuredTextDecision decideMeasuredText(ExtensionHook hook, const std::uint8_t* request,
                                                      std::size_t requestSize) noexcept;

// The advance cache under the hook's decisions (measure mode fills a missing entry, peek mode
// only looks). Null advances: the caller falls back as without advances.
[[nodiscard]] GlyphAdvances measureTextBlock(const TextMeasurer* measurer, ExtensionHook hook, std::uint64_t face,
                                             const char* text, std::uint64_t length, bool measureMode,
                                             float size) noexcept;

}  // namespace ui::frame
