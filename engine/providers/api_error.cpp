#include "engine/providers/api_error.h"

#include <algorithm>
#include <array>

namespace engine::providers {
namespace {

constexpr std::size_t kNotFound = std::string_view::npos;
// How far after a phrase a number may start, and how far before a phrase it may end.
constexpr std::size_t kAfterWindow = 25;
constexpr std::size_t kBeforeWindow = 17;
// More digits than this is no number: the value would no longer be a plausible token count,
// and 15 digits always fit 64 bits.
constexpr int kMaxDigits = 15;

constexpr char foldAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool isSeparator(char c) noexcept { return c == ',' || c == '_'; }

// First position at or after `from` where `phrase` occurs, ASCII capitals folded on both sides.
std::size_t findFolded(std::string_view text, std::string_view phrase,
                       std::size_t from = 0) noexcept {
  if (phrase.empty()) return from <= text.size() ? from : kNotFound;
  if (phrase.size() > text.size()) return kNotFound;
  const char first = foldAscii(phrase.front());
  const std::size_t last = text.size() - phrase.size();
  for (std::size_t i = from; i <= last; ++i) {
    if (foldAscii(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < phrase.size() && foldAscii(text[i + k]) == foldAscii(phrase[k])) ++k;
    if (k == phrase.size()) return i;
  }
  return kNotFound;
}

bool containsFolded(std::string_view text, std::string_view phrase) noexcept {
  return findFolded(text, phrase) != kNotFound;
}

// Reads a number whose first digit is at `start`, by the grammar in the header.
std::optional<NumberAt> readNumberFrom(std::string_view text, std::size_t start) noexcept {
  std::uint64_t value = 0;
  int digits = 0;
  std::size_t i = start;
  while (i < text.size()) {
    const char c = text[i];
    if (isDigit(c)) {
      if (++digits > kMaxDigits) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      ++i;
      continue;
    }
    // A separator counts only between two digits; a doubled or trailing one ends the number.
    if (digits > 0 && isSeparator(c) && i + 1 < text.size() && isDigit(text[i + 1])) {
      ++i;
      continue;
    }
    break;
  }
  if (digits == 0) return std::nullopt;
  return NumberAt{value, i};
}

// Where a phrase occurs: its first byte and the byte just after it.
struct PhraseHit {
  std::size_t start = kNotFound;
  std::size_t end = kNotFound;
  [[nodiscard]] bool found() const noexcept { return start != kNotFound; }
};

PhraseHit findPhrase(std::string_view text, std::string_view phrase,
                     std::size_t from = 0) noexcept {
  const std::size_t at = findFolded(text, phrase, from);
  if (at == kNotFound) return {};
  return {at, at + phrase.size()};
}

// The first of ">" and its six-byte JSON escape after `from`; the position just after it.
std::size_t afterGreaterThan(std::string_view text, std::size_t from) noexcept {
  const std::size_t plain = text.find('>', from);
  const std::size_t escaped = findFolded(text, "\\u003e", from);
  if (plain == kNotFound && escaped == kNotFound) return kNotFound;
  if (escaped == kNotFound || (plain != kNotFound && plain < escaped)) return plain + 1;
  return escaped + 6;
}

}  // namespace

bool isContextWindowError(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 7> kSinglePhrases = {
      "context_window_exceeded", "prompt is too long", "context window",        "context length",
      "maximum context",         "context limit",      "too many input tokens",
  };
  for (std::string_view phrase : kSinglePhrases) {
    if (containsFolded(text, phrase)) return true;
  }
  struct Pair {
    std::string_view first, second;
  };
  static constexpr std::array<Pair, 3> kPairs = {{
      {"input tokens", "limit"},
      {"token limit", "input"},
      {"max_tokens", "context"},
  }};
  for (const Pair& pair : kPairs) {
    if (containsFolded(text, pair.first) && containsFolded(text, pair.second)) return true;
  }
  return false;
}

ContextWindowDetails readContextWindowDetails(std::string_view text) noexcept {
  ContextWindowDetails details;

  // The messages-API wording: "prompt is too long: 210000 tokens > 200000 maximum".
  if (const PhraseHit tooLong = findPhrase(text, "prompt is too long"); tooLong.found()) {
    if (const auto input = readNumberAfter(text, tooLong.end)) {
      details.inputTokens = input->value;
      if (const std::size_t after = afterGreaterThan(text, input->end); after != kNotFound) {
        if (const auto limit = readNumberAfter(text, after)) details.statedLimit = limit->value;
      }
    }
  }

  // "The input token count (N) exceeds the maximum number of tokens allowed (M)."
  if (const PhraseHit count = findPhrase(text, "input token count"); count.found()) {
    if (const auto input = readNumberAfter(text, count.end)) details.inputTokens = input->value;
    if (const PhraseHit allowed = findPhrase(text, "tokens allowed", count.start);
        allowed.found()) {
      if (const auto limit = readNumberAfter(text, allowed.end)) {
        details.statedLimit = limit->value;
      }
    }
  }

  // "maximum context length is N tokens. However, you requested M tokens"; a "requested"
  // before the phrase belongs to something else and is not looked at.
  if (const PhraseHit maximum = findPhrase(text, "maximum context length"); maximum.found()) {
    if (const auto length = readNumberAfter(text, maximum.end)) {
      details.contextLength = length->value;
    }
    if (const PhraseHit requested = findPhrase(text, "requested", maximum.end); requested.found()) {
      if (const auto asked = readNumberAfter(text, requested.end)) {
        details.requestedTokens = asked->value;
      }
    }
  } else if (const PhraseHit length = findPhrase(text, "context length"); length.found()) {
    if (const auto value = readNumberAfter(text, length.end)) details.contextLength = value->value;
  }

  // Phrases that follow the number they describe, weakest source of the prompt size last.
  for (std::string_view phrase :
       {std::string_view("from the input messages"), std::string_view("in the messages")}) {
    if (details.inputTokens) break;
    if (const PhraseHit hit = findPhrase(text, phrase); hit.found()) {
      details.inputTokens = readNumberBefore(text, hit.start);
    }
  }

  for (std::string_view phrase :
       {std::string_view("for the completion"), std::string_view("in the completion"),
        std::string_view("for completion")}) {
    if (const PhraseHit hit = findPhrase(text, phrase); hit.found()) {
      details.completionTokens = readNumberBefore(text, hit.start);
      if (details.completionTokens) break;
    }
  }

  return details;
}

std::optional<NumberAt> readNumberAfter(std::string_view text, std::size_t position) noexcept {
  if (position >= text.size()) return std::nullopt;
  const std::size_t limit = std::min(text.size(), position + kAfterWindow);
  for (std::size_t i = position; i < limit; ++i) {
    if (isDigit(text[i])) return readNumberFrom(text, i);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> readNumberBefore(std::string_view text,
                                              std::size_t position) noexcept {
  std::size_t lastDigit = kNotFound;
  for (std::size_t back = 1; back <= kBeforeWindow && back <= position; ++back) {
    const std::size_t i = position - back;
    if (i < text.size() && isDigit(text[i])) {
      lastDigit = i;
      break;
    }
  }
  if (lastDigit == kNotFound) return std::nullopt;

  std::size_t start = lastDigit;
  while (start > 0 && (isDigit(text[start - 1]) || isSeparator(text[start - 1]))) --start;
  while (!isDigit(text[start])) ++start;  // skip leading separators; lastDigit bounds this

  const auto number = readNumberFrom(text, start);
  if (!number) return std::nullopt;
  return number->value;
}

}  // namespace engine::providers
