// Syntax highlighting of code views, one line at a time: highlightCode cuts a line (or a longer
// run of text before the first visible line, highlighted only to advance the state) into at most
// 32 TextSpans that cover it, each naming the theme palette slot of its token class. A
// CodeHighlightState carries open constructs (block and markup comments, strings, inline code,
// Markdown fences, markup tag tracking) from one call to the next.
//
//   CodeHighlightState state = initialCodeHighlightState();
//   TextSpan spans[kMaxCodeSpans];
//   for (each line) { CodeSpans out = highlightCode(nullptr, line, n, language, spans, state); ... }
//
// The tokenizer is line-local and looks ahead only within the text it is given; bad input never
// fails. Nothing allocates. The spans point into the caller's text.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/widget_records.h"
#include "ui/widgets/code_languages.h"

namespace ui::widgets {

inline constexpr std::uint64_t kMaxCodeSpans = 32;
inline constexpr std::uint64_t kMaxCodeTagNesting = 32;

struct CodeHighlightState {
  std::uint64_t braceDepth;     // "{" minus "}" of the tag-aware languages
  std::uint64_t tagBraceDepth;  // the brace depth at which the current tag opened
  std::uint64_t savedTagBraceDepths[kMaxCodeTagNesting];
  std::uint64_t tagContextDepth;                   // tags opened inside an enclosing tag's attribute expression
  std::uint64_t elementStack[kMaxCodeTagNesting];  // the brace depth at which each open element began
  std::uint64_t elementDepth;
  std::uint8_t inTag;
  std::uint8_t tagNamePending;
  std::uint8_t savedTagNamePending[kMaxCodeTagNesting];
  std::uint8_t savedOpeningTag[kMaxCodeTagNesting];
  std::uint8_t openingTag;
  std::uint8_t lastSignificant;  // the last non-whitespace byte of the last token (tag-aware languages)
  std::uint8_t inMarkupComment;
  std::uint8_t inBlockComment;
  std::uint8_t lineCommentContinues;
  std::uint8_t metaLineContinues;
  std::uint8_t stringQuote;
  std::uint8_t inString;
  std::uint8_t markdownLineStart;
  std::uint8_t fenceChar;
  std::uint8_t fenceLength;       // at most 255
  std::uint8_t inlineCodeLength;  // the backtick run of open inline code, at most 255
};

// All zero except the Markdown line-start flag.
[[nodiscard]] constexpr CodeHighlightState initialCodeHighlightState() noexcept {
  CodeHighlightState s{};
  s.markdownLineStart = 1;
  return s;
}

struct CodeSpans {
  const TextSpan* spans;
  std::uint64_t count;
  PlatformError error;
};

// Highlights text (one line with its line break, or a prefix to skip) in the language code (5
// bits), writing up to kMaxCodeSpans spans into out and advancing state. Once 31 spans exist, a
// 32nd covers the rest of the text in the plain class; the state still advances over that rest, so
// that a construct opened late in a long text carries into the next one. A code policy hook set
// (an ExtensionHook) highlights instead (code_policy_hook.h).
[[nodiscard]] CodeSpans highlightCode(const void* codePolicyHook, const char* text, std::uint64_t length,
                                      std::uint8_t language, TextSpan* out, CodeHighlightState& state) noexcept;

// One output span of text [start, end) in class c: monospace, the class's colour slot.
void writeCodeSpan(TextSpan& s, const char* text, std::uint64_t start, std::uint64_t end, CodeTokenClass c) noexcept;

// Appends the token [start, end) of class c: empty tokens are skipped, a token continuing the last
// span's class lengthens it, the 32nd span takes the rest of the text as plain. False once the span
// limit is reached.
bool appendCodeSpan(TextSpan* spans, std::uint64_t& count, const char* text, std::uint64_t length, std::uint64_t start,
                    std::uint64_t end, CodeTokenClass c) noexcept;

}  // namespace ui::widgets
