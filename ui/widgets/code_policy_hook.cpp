/*
 * Runs one highlighting request through a compiled extension and turns its answer into spans and a
 * new state. highlightCodeThroughHook packs language, text and the current state into one byte
 * packet, and callCompiledHook receives checkAnswer to test the reply. After that call the state
 * is decoded and the spans are written out. The record writer and reader share the
 * code_policy_wire offsets, so a change to the layout has to be made in both and in checkState.
 */
#include "ui/widgets/code_policy_hook.h"

#include <cstring>

#include "ui/paint/control_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::widgets {

namespace {

namespace w = code_policy_wire;

// memcpy reads the value at any alignment, which a cast pointer would not allow.
std::uint64_t u64At(const std::uint8_t* at) noexcept {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

std::string_view checkState(CompiledAnswerView a) noexcept {
  // The nine flag bits add up to 511, so a value of 512 or more has an undefined bit set.
  if (a.u16(w::kFlagsAt) >= w::kFlagLimit || a.u8(w::kStateReservedAt) != 0) return "invalid compiled code state";
  // The saved arrays hold kMaxCodeTagNesting entries. A depth equal to that means they are full
  // and is accepted; a greater one would count entries that do not exist.
  if (a.u64(w::kTagContextDepthAt) > kMaxCodeTagNesting || a.u64(w::kElementDepthAt) > kMaxCodeTagNesting)
    return "invalid compiled code state";
  // Checks all entries, including those beyond the current depth.
  for (std::size_t i = 0; i < kMaxCodeTagNesting; ++i)
    if (a.u8(w::kSavedTagNamePendingAt + i) > 1 || a.u8(w::kSavedOpeningTagAt + i) > 1)
      return "invalid compiled code state";
  return "";
}

std::string_view checkAnswer(CompiledAnswerView a, std::uint64_t length) noexcept {
  // The subtraction is unsigned and needs an answer of at least 616 bytes. An answer of 664 bytes
  // leaves 48, which is two spans.
  if ((a.size - w::kStateRecord) % w::kSpanRecord != 0) return "invalid compiled code result size";
  const std::size_t n = (a.size - w::kStateRecord) / w::kSpanRecord;
  if (n > kMaxCodeSpans) return "invalid compiled code span count";
  if (const std::string_view e = checkState(a); !e.empty()) return e;
  // End of the previous span. For a length of 10, spans 0-4 and 4-10 pass, while 0-4 and 5-10 fail
  // because 5 is not 4. An answer without spans passes only for an empty text.
  std::uint64_t covered = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = w::kStateRecord + w::kSpanRecord * i;
    const std::uint64_t start = a.u64(s + w::kSpanStartAt), end = a.u64(s + w::kSpanEndAt);
    // Class 6 is CodeTokenClass::Meta, the highest enumerator, so the later cast gives a named
    // class.
    if (a.u32(s + w::kSpanClassAt) > 6 || a.u32(s + w::kSpanReservedAt) != 0 || start > end || end > length)
      return "invalid compiled code span";
    if (start != covered) return "compiled code lost source bytes";
    covered = end;
  }
  return covered == length ? "" : "compiled code lost source bytes";
}

}  // namespace

void writeCodeStateRecord(std::uint8_t* r, const CodeHighlightState& s) noexcept {
  // Clears the reserved byte too, which checkState requires to be 0 in an answer.
  std::memset(r, 0, w::kStateRecord);
  put64(r + w::kBraceDepthAt, s.braceDepth);
  put64(r + w::kTagBraceDepthAt, s.tagBraceDepth);
  for (std::size_t i = 0; i < kMaxCodeTagNesting; ++i) {
    put64(r + w::kSavedTagBraceDepthsAt + 8 * i, s.savedTagBraceDepths[i]);
    put64(r + w::kElementStackAt + 8 * i, s.elementStack[i]);
    // Any nonzero byte is stored as 1, the only nonzero value that checkState accepts in an
    // answer.
    r[w::kSavedTagNamePendingAt + i] = s.savedTagNamePending[i] != 0 ? 1 : 0;
    r[w::kSavedOpeningTagAt + i] = s.savedOpeningTag[i] != 0 ? 1 : 0;
  }
  put64(r + w::kTagContextDepthAt, s.tagContextDepth);
  put64(r + w::kElementDepthAt, s.elementDepth);
  // Packs nine byte-sized fields into one word: inTag and inString alone give 1 + 128 = 129.
  std::uint16_t flags = 0;
  const std::pair<std::uint8_t, std::uint16_t> bits[] = {
      {s.inTag, w::kInTag},
      {s.tagNamePending, w::kTagNamePending},
      {s.openingTag, w::kOpeningTag},
      {s.inMarkupComment, w::kInMarkupComment},
      {s.inBlockComment, w::kInBlockComment},
      {s.lineCommentContinues, w::kLineCommentContinues},
      {s.metaLineContinues, w::kMetaLineContinues},
      {s.inString, w::kInString},
      {s.markdownLineStart, w::kMarkdownLineStart}};
  for (const auto& [on, bit] : bits)
    if (on != 0) flags = static_cast<std::uint16_t>(flags | bit);
  put16(r + w::kFlagsAt, flags);
  r[w::kLastSignificantAt] = s.lastSignificant;
  r[w::kStringQuoteAt] = s.stringQuote;
  r[w::kFenceCharAt] = s.fenceChar;
  r[w::kFenceLengthAt] = s.fenceLength;
  r[w::kInlineCodeLengthAt] = s.inlineCodeLength;
}

CodeHighlightState readCodeStateRecord(const std::uint8_t* r) noexcept {
  // Decodes without checking. For an answer the ranges have to be tested first, which checkAnswer
  // does.
  CodeHighlightState s{};
  s.braceDepth = u64At(r + w::kBraceDepthAt);
  s.tagBraceDepth = u64At(r + w::kTagBraceDepthAt);
  for (std::size_t i = 0; i < kMaxCodeTagNesting; ++i) {
    s.savedTagBraceDepths[i] = u64At(r + w::kSavedTagBraceDepthsAt + 8 * i);
    s.elementStack[i] = u64At(r + w::kElementStackAt + 8 * i);
    s.savedTagNamePending[i] = r[w::kSavedTagNamePendingAt + i];
    s.savedOpeningTag[i] = r[w::kSavedOpeningTagAt + i];
  }
  s.tagContextDepth = u64At(r + w::kTagContextDepthAt);
  s.elementDepth = u64At(r + w::kElementDepthAt);
  std::uint16_t flags;
  std::memcpy(&flags, r + w::kFlagsAt, 2);
  auto bit = [flags](std::uint16_t b) -> std::uint8_t { return (flags & b) != 0 ? 1 : 0; };
  s.inTag = bit(w::kInTag);
  s.tagNamePending = bit(w::kTagNamePending);
  s.openingTag = bit(w::kOpeningTag);
  s.inMarkupComment = bit(w::kInMarkupComment);
  s.inBlockComment = bit(w::kInBlockComment);
  s.lineCommentContinues = bit(w::kLineCommentContinues);
  s.metaLineContinues = bit(w::kMetaLineContinues);
  s.inString = bit(w::kInString);
  s.markdownLineStart = bit(w::kMarkdownLineStart);
  s.lastSignificant = r[w::kLastSignificantAt];
  s.stringQuote = r[w::kStringQuoteAt];
  s.fenceChar = r[w::kFenceCharAt];
  s.fenceLength = r[w::kFenceLengthAt];
  s.inlineCodeLength = r[w::kInlineCodeLengthAt];
  return s;
}

std::uint64_t highlightCodeThroughHook(ExtensionHook hook, const char* text, std::uint64_t length,
                                       std::uint8_t language, TextSpan* out, CodeHighlightState& state) noexcept {
  // 624 bytes of header and state plus 3,472 of text make a 4,096-byte buffer.
  std::uint8_t stack[w::kTextAt + w::kStackText];
  std::uint8_t* request = stack;
  // The packet outlives the call only as long as the stack buffer would.
  const bool large = length > w::kStackText;
  // Declared at function level because request may point into it until the hook has returned;
  // inside the branch below it would be released too early.
  paint::PagePacket packet(large ? w::kTextAt + length : 0);
  if (large) {
    requireCompiled(packet.bytes() != nullptr, "code policy allocation failed");
    request = packet.bytes();
  }
  const std::size_t size = w::kTextAt + length;
  // Clears the header and state area, which leaves the unused byte 3 at 0. The text area is
  // overwritten in full below.
  std::memset(request, 0, w::kTextAt);
  put16(request + w::kOperationAt, w::kOperation);
  // Keeps five bits, so the code sent is 0 to 31; 33 would be sent as 1.
  request[w::kLanguageAt] = static_cast<std::uint8_t>(language & 31u);
  put32(request + w::kLengthAt, static_cast<std::uint32_t>(length));
  writeCodeStateRecord(request + w::kStateAt, state);
  std::memcpy(request + w::kTextAt, text, length);
  std::uint8_t answer[w::kAnswerCapacity];
  const std::size_t n = callCompiledHook(
      hook, request, size, answer, {w::kStateRecord, w::kAnswerCapacity, "invalid compiled code result size"},
      [length](CompiledAnswerView a) { return checkAnswer(a, length); });
  // The caller's state is replaced only after the hook has returned, since the request was built
  // from the old one.
  state = readCodeStateRecord(answer);
  // Divides without remainder and is at most kMaxCodeSpans, both tested in checkAnswer; out must
  // have room for that many entries.
  const std::size_t spans = (n - w::kStateRecord) / w::kSpanRecord;
  for (std::size_t i = 0; i < spans; ++i) {
    const std::uint8_t* s = answer + w::kStateRecord + w::kSpanRecord * i;
    writeCodeSpan(out[i], text, u64At(s + w::kSpanStartAt), u64At(s + w::kSpanEndAt),
                  static_cast<CodeTokenClass>(get32(s + w::kSpanClassAt)));
  }
  return spans;
}

}  // namespace ui::widgets
