/*
 * Picks single values out of raw text by scanning for a quoted key. The readers share one search
 * that yields the offset after the colon; each then skips its own set of blanks and reads the
 * value from there. A missing key gives an empty optional. The string views returned point into
 * the caller's input, with escapes left as written, so that text must outlive them.
 */
#include "engine/tools/agents/agent_tool_input.h"

#include <cstddef>

namespace engine::tools::agents {
namespace {

// The offset just past the first "\"key\":", or none.
std::optional<std::size_t> afterKey(std::string_view input, std::string_view key) noexcept {
  for (std::size_t at = input.find('"'); at != std::string_view::npos; at = input.find('"', at + 1)) {
    const std::string_view rest = input.substr(at + 1);
    // The size test comes first because the two index reads need a quote and a colon after the
    // key. With {"id":7} and key id, the opening quote is at 1, so the result is 1 + 1 + 2 + 2 =
    // 6, the offset of the 7.
    if (rest.size() >= key.size() + 2 && rest.substr(0, key.size()) == key &&
        rest[key.size()] == '"' && rest[key.size() + 1] == ':') {
      return at + 1 + key.size() + 2;
    }
  }
  return std::nullopt;
}

std::size_t skip(std::string_view input, std::size_t at, std::string_view blanks) noexcept {
  while (at < input.size() && blanks.find(input[at]) != std::string_view::npos) ++at;
  return at;
}

// The body of the string that opens at `at` (a quote), up to its closing unescaped quote.
std::optional<std::string_view> stringBody(std::string_view input, std::size_t at) noexcept {
  if (at >= input.size() || input[at] != '"') return std::nullopt;
  for (std::size_t i = at + 1; i < input.size(); ++i) {
    if (input[i] == '\\') {
      ++i;
    } else if (input[i] == '"') {
      return input.substr(at + 1, i - at - 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> rawStringField(std::string_view input, std::string_view key) noexcept {
  const std::optional<std::size_t> at = afterKey(input, key);
  if (!at) return std::nullopt;
  return stringBody(input, skip(input, *at, " \t\r\n"));
}

std::optional<bool> rawBoolField(std::string_view input, std::string_view key) noexcept {
  const std::optional<std::size_t> at = afterKey(input, key);
  if (!at) return std::nullopt;
  // The offset is never past the end of the input, so substr cannot throw out of this noexcept
  // function.
  const std::string_view rest = input.substr(skip(input, *at, " \t"));
  if (rest.starts_with("true")) return true;
  if (rest.starts_with("false")) return false;
  return std::nullopt;
}

std::optional<std::string_view> rawScalarField(std::string_view input, std::string_view key) noexcept {
  const std::optional<std::size_t> at = afterKey(input, key);
  if (!at) return std::nullopt;
  const std::size_t start = skip(input, *at, " ");
  if (start < input.size() && input[start] == '"') return stringBody(input, start);
  std::size_t end = start;
  // In {"n":12,"m":3} the value of n stops at the comma and gives 12. Text that ends right after
  // the colon gives an empty view, not an empty optional.
  while (end < input.size() && std::string_view("\t\n\r ,}").find(input[end]) == std::string_view::npos) {
    ++end;
  }
  return input.substr(start, end - start);
}

}  // namespace engine::tools::agents
