// Byte-level helpers shared by the command recognisers of this folder: trims, words, program
// names and a walk over the unquoted bytes of a command (the shell-word screens' own). Views
// only; nothing allocates.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/support/shell_words.h"

namespace engine::context::internal {

[[nodiscard]] constexpr bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }
[[nodiscard]] constexpr bool isBlankOrCr(char c) noexcept { return isBlank(c) || c == '\r'; }
[[nodiscard]] constexpr bool isShellSpace(char c) noexcept {
  return isBlankOrCr(c) || c == '\n';
}
[[nodiscard]] constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool isAsciiLetter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] constexpr bool isWordByte(char c) noexcept {
  return isAsciiLetter(c) || isDigit(c) || c == '_';
}

template <typename Pred>
[[nodiscard]] constexpr std::string_view trimWith(std::string_view text, Pred pred) noexcept {
  while (!text.empty() && pred(text.front())) text.remove_prefix(1);
  while (!text.empty() && pred(text.back())) text.remove_suffix(1);
  return text;
}

// Space and tab.
[[nodiscard]] constexpr std::string_view trimBlanks(std::string_view text) noexcept {
  return trimWith(text, isBlank);
}
// Space, tab and carriage return.
[[nodiscard]] constexpr std::string_view trimBlanksCr(std::string_view text) noexcept {
  return trimWith(text, isBlankOrCr);
}

[[nodiscard]] constexpr bool contains(std::string_view text, std::string_view part) noexcept {
  return text.find(part) != std::string_view::npos;
}

// The last path component: what follows the last "/" or "\".
[[nodiscard]] constexpr std::string_view lastPathComponent(std::string_view path) noexcept {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Walks the words of a text, a word being a run of bytes the separator predicate rejects.
template <bool (*IsSeparator)(char) noexcept>
class WordCursor {
 public:
  constexpr explicit WordCursor(std::string_view text) noexcept : rest_(text) {}

  [[nodiscard]] constexpr std::optional<std::string_view> next() noexcept {
    while (!rest_.empty() && IsSeparator(rest_.front())) rest_.remove_prefix(1);
    if (rest_.empty()) return std::nullopt;
    std::size_t end = 0;
    while (end < rest_.size() && !IsSeparator(rest_[end])) ++end;
    const std::string_view word = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return word;
  }

  // What the cursor has not yet read, separators included.
  [[nodiscard]] constexpr std::string_view rest() const noexcept { return rest_; }

 private:
  std::string_view rest_;
};

constexpr bool isShellSpaceSeparator(char c) noexcept { return isShellSpace(c); }
constexpr bool isBlankSeparator(char c) noexcept { return isBlank(c); }

// Words split at space, tab, carriage return and line feed.
using ShellWordCursor = WordCursor<isShellSpaceSeparator>;
// Words split at space and tab.
using BlankWordCursor = WordCursor<isBlankSeparator>;

// The first word of a text split at space, tab, carriage return and line feed ("" for none).
[[nodiscard]] constexpr std::string_view firstShellWord(std::string_view text) noexcept {
  return ShellWordCursor(text).next().value_or(std::string_view());
}

// The walk over the unquoted bytes of a command is the one the shell-word screens use.
using support::ScanEnd;
using support::scanUnquoted;

}  // namespace engine::context::internal
