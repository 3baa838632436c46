// The code policy hook: an application's compiled extension that highlights a code line in
// place of the built-in tokenizer (operation 20). It receives the language, the text and the
// carried CodeHighlightState, and answers a new state and up to 32 spans (start, end, token
// class) that cover the text without gap or overlap. Every call goes through callCompiledHook;
// a broken answer ends the process with its fixed text. Texts above 3,472 bytes travel in a
// packet from the page allocator ("code policy allocation failed" when it refuses), released
// when the call ends.
//
// The byte layouts are fixed here; code_policy_hook_test pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/widgets/code_highlighter.h"

namespace ui::widgets {

namespace code_policy_wire {
inline constexpr std::uint16_t kOperation = 20;
// Request: u16 20, u8 language, u8 0, u32 text length, the state record, the text.
inline constexpr std::size_t kOperationAt = 0, kLanguageAt = 2, kLengthAt = 4, kStateAt = 8;
inline constexpr std::size_t kStackText = 3'472;  // longer texts go in a page-allocated packet
// The state record (616 bytes).
inline constexpr std::size_t kStateRecord = 616;
inline constexpr std::size_t kBraceDepthAt = 0, kTagBraceDepthAt = 8, kSavedTagBraceDepthsAt = 16,
                             kTagContextDepthAt = 272, kElementStackAt = 280, kElementDepthAt = 536,
                             kSavedTagNamePendingAt = 544, kSavedOpeningTagAt = 576;
inline constexpr std::size_t kFlagsAt = 608;  // u16, the kFlag bits
inline constexpr std::size_t kLastSignificantAt = 610, kStringQuoteAt = 611, kFenceCharAt = 612, kFenceLengthAt = 613,
                             kInlineCodeLengthAt = 614, kStateReservedAt = 615;
inline constexpr std::uint16_t kInTag = 1, kTagNamePending = 2, kOpeningTag = 4, kInMarkupComment = 8,
                               kInBlockComment = 16, kLineCommentContinues = 32, kMetaLineContinues = 64,
                               kInString = 128, kMarkdownLineStart = 256, kFlagLimit = 512;
inline constexpr std::size_t kTextAt = kStateAt + kStateRecord;  // 624
// Answer: the state record, then n 24-byte spans (u64 start, u64 end, u32 class 0 to 6, u32 0).
inline constexpr std::size_t kSpanRecord = 24, kAnswerCapacity = kStateRecord + kSpanRecord * kMaxCodeSpans;
inline constexpr std::size_t kSpanStartAt = 0, kSpanEndAt = 8, kSpanClassAt = 16, kSpanReservedAt = 20;
}  // namespace code_policy_wire

// The state as its record, and back.
void writeCodeStateRecord(std::uint8_t* at, const CodeHighlightState& state) noexcept;
[[nodiscard]] CodeHighlightState readCodeStateRecord(const std::uint8_t* at) noexcept;

// Highlights text through the hook: writes the answer's spans into out and its state into
// state; answers the span count.
[[nodiscard]] std::uint64_t highlightCodeThroughHook(ExtensionHook hook, const char* text, std::uint64_t length,
                                                     std::uint8_t language, TextSpan* out,
                                                     CodeHighlightState& state) noexcept;

}  // namespace ui::widgets
