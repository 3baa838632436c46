// The span-query hook: an application's compiled extension that answers text decisions in
// place of the built-in code. runSpanQuery packs the text, the source spans and the request into
// one packet (request kind 0x0138), calls the hook, serves the measurements it asks for in
// continuation steps and checks its final answer; any violation ends the process with its fixed
// text. This build serves mode 0 (keeping the part of one laid-out run inside a horizontal
// range) and mode 2 (the rectangles a selected byte range covers in span text); the pointer
// queries of mode 1 refuse a set hook.
//
// The packet (little-endian, sections in order): the 512-byte header, which each answer record
// replaces before a step is served; the source table (16 bytes per source span); the run table
// (160 records of 32 bytes); one byte per advance slot, then the advances (f32 each); the query
// text; the bytes of every source span. Up to 8,192 bytes the packet lives on the stack, a larger
// one comes from the page allocator for the call. span_query_hook_test pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace ui::widgets
