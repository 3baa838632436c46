// The span-query hook: an application's compiled extension that answers text decisions in
// place of the built-in code. runSpanQuery packs the text, the source spans and the request into
// one packet (request kind 0x0138), calls the hook, serves the measurements it asks for in
// continuation steps and checks its final answer; any violation ends the process with its fixed
// text. Mode 0 keeps the part of one laid-out run inside a horizontal range, mode 1 finds the
// text offset under a pointer in span text, mode 2 the rectangles a selected byte range covers
// in span text. A continuation code of another mode's services is refused.
//
// The packet (little-endian, sections in order): the 512-byte header, which each answer record
// replaces before a step is served; the source table (16 bytes per source span); the run table
// (160 records of 32 bytes); one byte per advance slot, then the advances (f32 each); the query
// text; the bytes of every source span. Up to 8,192 bytes the packet lives on the stack, a larger
// one comes from the page allocator for the call. span_query_hook_test pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/layout/paragraph.h"
#include "ui/widgets/rich_text_block.h"

namespace ui::widgets {

namespace span_query_wire {
inline constexpr std::uint16_t kTag = 0x0138;
inline constexpr std::size_t kHeader = 512, kAnswerSize = 512, kStackPacket = 8192;
// Header (the first 80 bytes are repeated in every answer).
inline constexpr std::size_t kModeAt = 2, kStatusAt = 3, kCapacityAt = 4, kPacketSizeAt = 8, kTextOffsetAt = 12,
                             kTextLengthAt = 16, kAnswerSizeAt = 20, kSourceCountAt = 24, kRunTableAt = 28,
                             kAdvanceTableAt = 32, kAdvanceCountAt = 36, kRequestAAt = 40, kRequestBAt = 44,
                             kPairsAt = 48,  // mode 0: (from, to), (run width, font size)
                             kScalarAt = 64, kWrapWidthAt = 68, kEchoedEnd = 80;
// Answer record fields after the echoed header.
inline constexpr std::size_t kStepAt = 80, kPAt = 84, kQAt = 88, kRAt = 92, kZeroFlagAt = 96, kValidAt = 100,
                             kServiceAt = 104, kRangeFlagAt = 108, kStartAt = 112, kEndAt = 116, kXOffsetAt = 120,
                             kCountAAt = 124, kCountBAt = 128, kOutputCountAt = 132, kRectangleAt = 136,
                             kAnswerReservedAt = 152;
// What the host writes for the hook after serving a step (zero in a new packet).
inline constexpr std::size_t kServedAt = 152, kMeasuredWidthAt = 156, kAdvancesWrittenAt = 160, kRowCountAt = 164,
                             kRowHeightAt = 168, kRunCountAt = 172;
inline constexpr std::uint8_t kAsks = 1, kFinal = 2;
// Source entries (16 bytes): u32 offset of its bytes in the packet, u32 length, u32 offset of its
// text in the query text (0 when outside), u32 inside flag.
inline constexpr std::size_t kSourceEntry = 16;
// Run records (32 bytes): u32 source, u32 byte offset in the packet, u32 length, u32 visual row,
// f32 x, f32 width, u32 offset in the source, u32 inside flag.
inline constexpr std::size_t kRunRecord = 32, kRunRecords = 160;
// Mode 2: request A and B the selected bytes [lo, hi) of the query text (the widget's text); a
// run's inside flag says its bytes lie in the query text, at its source's text offset plus its
// offset in the source. Service 1 lays the rows out from row P (the run table, row count, row
// height and run count), service 3 measures the first R bytes of run P, service 5 writes the
// answer's rectangle (content coordinates) as output P.
inline constexpr std::uint8_t kSelectionMode = 2;
// Mode 1: the pairs are the pointer (x, y relative to the content rectangle) and the content
// rectangle's (width, height), the scalar the font size; request A is the selection anchor and
// B 1 when there is one (0 and 0 without). Output capacity 1. Service 1 (codes 21, 22) and 3
// (code 25) as in mode 2; service 4 (code 28) measures bytes Q to R of source P into the
// measured width. The final answer's start is the offset, valid 1 when there is one; with the
// range flag its end is handed back too.
inline constexpr std::uint8_t kPointerMode = 1;
}  // namespace span_query_wire

// Mode 0: the part of run inside [from, to) (run-relative), as the hook decides it.
[[nodiscard]] ClippedRun clipRunThroughSpanQuery(const void* hook, const layout::TextLayoutParams& style,
                                                 const layout::LineItem& run, const TextRun& span, float from,
                                                 float to) noexcept;

// Mode 2: the rectangles covering bytes [lo, hi) of the node's span text, as the hook decides
// them, written to out (at most capacity); answers how many.
[[nodiscard]] std::uint64_t selectSpanRangeThroughSpanQuery(const void* hook, const WidgetNode& node,
                                                            const layout::TextLayoutParams& style, std::uint64_t lo,
                                                            std::uint64_t hi, RenderRect* out,
                                                            std::uint64_t capacity) noexcept;

// Mode 1: the offset in the node's text under the point (x, y) relative to the content rectangle,
// as the hook decides it; valid false when it names none.
struct SpanPointerAnswer {
  std::uint64_t start, end;
  float xOffset;
  bool ranged;
  bool valid;
};
[[nodiscard]] SpanPointerAnswer pointAtSpanTextThroughSpanQuery(const void* hook, const WidgetNode& node,
                                                                const layout::TextLayoutParams& style, float x,
                                                                float y, RenderRect content,
                                                                std::optional<std::uint64_t> anchor) noexcept;

}  // namespace ui::widgets
