// Recognising a provider's "the conversation does not fit the context window" refusal and
// reading the numbers it states.
//
// Every provider words this refusal differently, in an HTTP error body or in the error frame of
// an event stream. isContextWindowError decides whether a text is such a refusal;
// readContextWindowDetails pulls the limits and token counts the text states into a
// ContextWindowDetails record, which the turn loop uses to learn a context cap and retry.
//
// Guarantees: both functions work on plain bytes (no JSON parsing, no UTF-8 validity needed),
// never allocate or copy the text, use constant extra memory and cannot fail. Phrases are
// compared as substrings with ASCII capitals folded to small letters on both sides (no other
// folding); the first occurrence of a phrase is the one used.
//
// Number grammar of both readers: a run of decimal digits in which a single "," or "_" between
// two digits is a group separator ("1,048,576" and "32_768" read as plain numbers); the number
// ends at any other byte, or at a separator not followed by a digit. A run with more than 15
// digits is no number at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace engine::providers {

// The optional numbers of a context-window refusal. A record with every field absent means the
// text stated no numbers; a present 0 is a real 0.
struct ContextWindowDetails {
  // The maximum the text states: after "prompt is too long" the number following the next ">",
  // or the number after "tokens allowed".
  std::optional<std::uint64_t> statedLimit = std::nullopt;
  // After "maximum context length", else after "context length".
  std::optional<std::uint64_t> contextLength = std::nullopt;
  // The prompt size the text states.
  std::optional<std::uint64_t> inputTokens = std::nullopt;
  // After "requested", looked for only after "maximum context length".
  std::optional<std::uint64_t> requestedTokens = std::nullopt;
  // Before "for the completion", "in the completion" or "for completion".
  std::optional<std::uint64_t> completionTokens = std::nullopt;

  // True when at least one field is present; readers fall back to other sources otherwise.
  [[nodiscard]] bool anyPresent() const noexcept {
    return statedLimit || contextLength || inputTokens || requestedTokens || completionTokens;
  }

  friend bool operator==(const ContextWindowDetails&, const ContextWindowDetails&) = default;
};

// A number found by readNumberAfter and the position just after its last digit.
struct NumberAt {
  std::uint64_t value = 0;
  std::size_t end = 0;

  friend bool operator==(const NumberAt&, const NumberAt&) = default;
};

// True when the text is a context-window refusal: it contains "context_window_exceeded",
// "prompt is too long", "context window", "context length", "maximum context", "context limit"
// or "too many input tokens"; or both "input tokens" and "limit"; or both "token limit" and
// "input"; or both "max_tokens" and "context" (pairs in any order, anywhere in the text).
[[nodiscard]] bool isContextWindowError(std::string_view text) noexcept;

// The numbers the text states (see ContextWindowDetails for where each comes from). Meant for
// texts that isContextWindowError accepted, but any text is fine.
[[nodiscard]] ContextWindowDetails readContextWindowDetails(std::string_view text) noexcept;

// The number whose first digit lies within the 25 bytes starting at position (position to
// position + 24). Absent when no digit lies there, when the run has more than 15 digits, or
// when position is past the end of the text.
[[nodiscard]] std::optional<NumberAt> readNumberAfter(std::string_view text,
                                                      std::size_t position) noexcept;

// The number whose last digit is the nearest one within the 17 bytes just before position
// (position - 1 down to position - 17). Its stretch of digits and separators is followed back to
// its start and read forward from its first digit. Absent when no digit lies in the window or
// the number has more than 15 digits.
[[nodiscard]] std::optional<std::uint64_t> readNumberBefore(std::string_view text,
                                                            std::size_t position) noexcept;

}  // namespace engine::providers
