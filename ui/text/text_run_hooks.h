// The text hook's line exchanges: a text run request asks about one operation on one text (the
// next line, a line's end, ...), a text query about a whole layout. Between calls the hook may
// ask the runtime to measure through the same measurer, advance cache and estimates as the
// built-in line breaking (a continuation: the hook's answer names a step, the runtime answers in
// the packet's service area and calls again). Measuring with a hook present sends the scalar- and
// measured-text requests of text_hooks.h to the same hook.
//
// The byte layouts are fixed here; text_hooks_test pins every offset. A broken answer ends the
// process with its fixed text; no partial answer is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/text/text_lines.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/text_records.h"

namespace ui::frame {

namespace text_run {
inline constexpr std::uint16_t kOperation = 310;
inline constexpr std::size_t kHeader = 512;  // also the size of every result
inline constexpr std::size_t kGlyphEntry = 32;
inline constexpr std::size_t kLocalPacket = 4096;
// Request header.
inline constexpr std::size_t kKindAt = 2;      // u8 0 next line, 1 line end, 2 run width, 3 field layout, 4 range box
inline constexpr std::size_t kStateAt = 3;     // u8 result: 1 asks for a service, 2 done
inline constexpr std::size_t kWrapAt = 4, kAlignAt = 5, kOverflowAt = 6;  // u8 of the effective options
inline constexpr std::size_t kMeasurersAt = 7;  // u8 bit 0 options' measurer, bit 1 the source's
inline constexpr std::size_t kTextOffsetAt = 8;  // u32
inline constexpr std::size_t kPacketSizeAt = 12;  // u32
inline constexpr std::size_t kSizeAt = 16, kOriginXAt = 20, kOriginYAt = 24, kMaxWidthAt = 28, kLineHeightAt = 32;
inline constexpr std::size_t kTextLengthAt = 36, kGlyphCountAt = 40;  // u32
inline constexpr std::size_t kArgAAt = 44, kArgBAt = 48, kFlagAt = 52, kArgCAt = 56, kArgFAt = 60;
inline constexpr std::size_t kFaceAt = 64;  // u64
inline constexpr std::size_t kEchoEnd = 80;  // bytes 0-2 and 4-79 come back unchanged
// Service area.
inline constexpr std::size_t kStepAt = 96, kServiceAt = 100, kRangeStartAt = 104, kRangeEndAt = 108;
inline constexpr std::size_t kAnsweredAt = 112, kWidthAnswerAt = 116, kPresentAt = 120, kInkAt = 124;
// Done answer.
inline constexpr std::size_t kNextAt = 288, kLinesAt = 292, kDoneAt = 296, kLinePresentAt = 300;
inline constexpr std::size_t kExtraAt = 304, kEndAt = 308;
inline constexpr std::size_t kLineAt = 320;  // a line in wire form, 56 bytes
// A line in wire form (offsets within it).
inline constexpr std::size_t kLineBytes = 56;
inline constexpr std::size_t kLByteStart = 0, kLByteLength = 4, kLGlyphStart = 8, kLGlyphCount = 12;
inline constexpr std::size_t kLX = 16, kLTop = 20, kLWidth = 24, kLHeight = 28, kLBaseline = 32;
inline constexpr std::size_t kLBytesTruncated = 36, kLVisibleBytes = 40, kLGlyphsTruncated = 44;
inline constexpr std::size_t kLVisibleGlyphs = 48, kLEllipsisWidth = 52;
inline constexpr std::uint8_t kNextLine = 0, kLineEnd = 1, kRunWidth = 2, kFieldLayout = 3, kRangeBox = 4;
}  // namespace text_run

namespace text_query {
inline constexpr std::uint16_t kOperation = 311;
inline constexpr std::size_t kHeader = 512;
inline constexpr std::size_t kResult = 1024;
inline constexpr std::size_t kLocalPacket = 8192;
inline constexpr std::size_t kSlot = 64;
inline constexpr std::size_t kKindAt = 2;  // u8 0 lines, 1 bounds, 2 hit index, 3 character offsets, 4 line layout
inline constexpr std::size_t kStateAt = 3;
inline constexpr std::size_t kHasLayoutAt = 4, kHighKindAt = 5;
inline constexpr std::size_t kCapacityAt = 8, kPacketSizeAt = 12, kPositionAt = 16, kThirdAt = 20, kFlagAt = 24;
inline constexpr std::size_t kPointAt = 28;  // two f32
inline constexpr std::size_t kSlotsAt = 40, kSlotCapacityAt = 44;
inline constexpr std::size_t kEchoEnd = 48;
// Result.
inline constexpr std::size_t kServiceAt = 80, kIndexAt = 84, kServedAt = 92, kReserved100At = 100;
inline constexpr std::size_t kLineCountAt = 124, kLineAt = 128, kBoundsAt = 256, kBoundsPresentAt = 272;
inline constexpr std::size_t kAnswerIndexAt = 304, kAnswerFlagAt = 308, kLinesExceededAt = 312;
inline constexpr std::size_t kOffsetEntryAt = 320;  // two u32 and 16 bytes: a 32-byte offsets entry
inline constexpr std::size_t kRunAt = 512;          // the embedded text run
inline constexpr std::size_t kBoundsSlots = 64;
}  // namespace text_query

// The request arguments at +44..+60.
struct TextRunArguments {
  std::uint32_t a = 0;  // kind 0: the next offset; kind 1: the line start
  std::uint32_t b = 0;  // kind 0: lines produced so far
  std::uint32_t flag = 0;
  std::uint64_t c = 0;  // sent capped at 0xFFFFFFFF
  float f = 0.0f;
};

struct TextRunAnswer {
  TextLine line;
  bool linePresent;
  std::uint64_t next;
  std::uint64_t lines;
  std::uint64_t end;
  std::uint32_t extra;
  std::uint8_t done;
};

// One text run request of `kind` about source under the effective options, run to its end.
[[nodiscard]] TextRunAnswer buildTextRuns(ExtensionHook hook, std::uint8_t kind, const TextSource& source,
                                          const TextLayoutOptions& effective, const TextRunArguments& arguments,
                                          const TextLine* requestLine) noexcept;

// Serves the step a run header at packet + headerAt asks for (offsets count from packet).
void serveTextMeasureStep(std::uint8_t* packet, std::size_t headerAt, const TextSource& source,
                          const TextLayoutOptions& effective, ExtensionHook hook) noexcept;

struct TextQuery {
  std::uint8_t kind = 0;
  std::uint64_t capacity = 0;  // lines (kind 0), offset entries (kinds 3, 6)
  TextLine* lines = nullptr;   // kind 0: the caller's line array; its first lineCount lines are sent
  std::uint64_t lineCount = 0;
  std::uint8_t* offsets = nullptr;  // kinds 3 and 6: capacity entries of 32 bytes
  std::uint64_t position = 0;
  std::uint64_t third = 0;
  std::uint32_t flag = 0;
  float pointX = 0.0f, pointY = 0.0f;
};

struct TextQueryAnswer {
  std::uint64_t index;
  std::uint8_t indexFlag;
  std::uint8_t indexPresent;
  std::uint64_t lineCount;
  TextBox bounds;
  std::uint8_t boundsPresent;
  std::uint8_t linesExceeded;
};

[[nodiscard]] TextQueryAnswer runTextQuery(ExtensionHook hook, const TextSource& source,
                                           const TextLayoutOptions& effective, const TextQuery& query) noexcept;

// Wire form of a line (56 bytes) and back; a line whose fields do not fit ends the process with
// "text run integer range".
void encodeWireLine(std::uint8_t* at, const TextLine& line) noexcept;
[[nodiscard]] TextLine decodeWireLine(const std::uint8_t* at) noexcept;

}  // namespace ui::frame
