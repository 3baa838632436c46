// The document width exchange of a text field's scalar-text hook (operation 315): the hook
// decides whether a widget's cached document width still holds, and measures a document's widest
// line by asking the runtime for the advances or the width of one range at a time. Every call
// goes through callCompiledHook (128-byte answer, 0xA5 pre-fill); a broken answer ends the process
// with "invalid document width decision".
//
// The byte layout is fixed here; document_width_hook_test pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

namespace document_width {
inline constexpr std::uint16_t kOperation = 315;
inline constexpr std::size_t kHeader = 128;  // also the answer's size
inline constexpr std::size_t kLocalRequest = 8192;
inline constexpr std::size_t kKindAt = 2;     // u8 0 cache check, 2 document width
inline constexpr std::size_t kStatusAt = 3;   // u8 answer: 1 continue, 2 final
inline constexpr std::size_t kFlagsAt = 4;    // u32 width: bit 0 a measurer, bit 1 it offers advances; cache: numberColumn
inline constexpr std::size_t kFloatMaskAt = 8;  // u32 floatSemanticsMask
inline constexpr std::size_t kKindCodeAt = 12;  // u32 widgetKindWireCode of the field (cache), 0 (width)
// Document width request.
inline constexpr std::size_t kLengthAt = 16;        // u64 text length
inline constexpr std::size_t kAdvanceAreaAt = 24;   // u32 128 (the advance area's offset)
inline constexpr std::size_t kTextAt = 28;          // u32 128 + 4 x n (the text's offset)
inline constexpr std::size_t kWindowAt = 32;        // u32 n = min(length, 65,536)
inline constexpr std::size_t kFamilyAt = 40;        // u64
inline constexpr std::size_t kFontSizeAt = 48;      // f32
// Cache request.
inline constexpr std::size_t kGenerationAt = 16;        // u64 current textMeasurementGeneration
inline constexpr std::size_t kCachedGenerationAt = 24;  // u64
inline constexpr std::size_t kCachedFamilyAt = 32;      // u64
inline constexpr std::size_t kCachedWidthAt = 40;       // f32
inline constexpr std::size_t kCachedSizeBitsAt = 44;    // u32
inline constexpr std::size_t kAskedFamilyAt = 48;       // u64
inline constexpr std::size_t kAskedSizeAt = 56;         // f32
inline constexpr std::size_t kEchoEnd = 64;             // bytes 0-2 and 4-63 come back unchanged
// Answer fields.
inline constexpr std::size_t kDecisionAt = 64;    // u32 cache answer: 1 the cached width holds
inline constexpr std::size_t kPresentAt = 72;     // u32 written by the runtime: advances present
inline constexpr std::size_t kRangeKindAt = 80;   // u32 1 advances, 2 width
inline constexpr std::size_t kRangeStartAt = 88;  // u64
inline constexpr std::size_t kRangeEndAt = 96;    // u64
inline constexpr std::size_t kFinalWidthAt = 104;  // f32
inline constexpr std::size_t kWidthAnswerAt = 108;  // f32 written by the runtime
inline constexpr std::size_t kZeroTailAt = 112;    // 16 zero bytes
inline constexpr std::uint8_t kCacheCheck = 0, kDocumentWidth = 2;
}  // namespace document_width

// The hook's cache decision for a widget's cached document width.
[[nodiscard]] bool exchangeDocumentWidthCache(ExtensionHook hook, const WidgetNode& widget, std::uint64_t family,
                                              float fontSize) noexcept;

// The widest line of text as the hook measures it.
[[nodiscard]] float exchangeDocumentWidth(ExtensionHook hook, const TextMeasurer* measurer, std::uint64_t family,
                                          const char* text, std::uint64_t length, float fontSize) noexcept;

}  // namespace ui::layout
