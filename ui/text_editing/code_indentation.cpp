/*
 * Scans the text once, letting each indented line with content vote either for tabs or for the
 * space widths that divide its indentation. The tallies then choose a tab or a run of 2 to 8
 * spaces, with two spaces as the fallback. A set hook replaces the scan entirely.
 */
#include "ui/text_editing/code_indentation.h"


#include <algorithm>
#include <cstring>

#include "ui/text_editing/edit_hooks.h"

namespace ui::widgets {
namespace {

constexpr std::string_view kSpaces = "        ";

// Bit w set when w (2 to 8) divides n, for the common small indentation widths.
constexpr auto kDivisorBits = [] {
  struct Table {
    std::uint8_t bits[256];
  } t{};
  // Width w sits at bit w - 1, so that 8 still fits the byte: n = 4 sets bits 1 and 3, for widths
  // 2 and 4.
  for (unsigned n = 0; n < 256; ++n)
    for (unsigned w = 2; w <= 8; ++w)
      if (n % w == 0) t.bits[n] = static_cast<std::uint8_t>(t.bits[n] | (1u << (w - 1)));
  return t;
}();

std::string_view spaces(std::uint64_t n) noexcept { return kSpaces.substr(0, static_cast<std::size_t>(n)); }

}  // namespace

std::string_view inferCodeIndentation(const char* text, std::uint64_t length, std::uint64_t caret) noexcept {
  std::uint64_t tabLines = 0;
  std::uint64_t spaceLines = 0;
  std::uint64_t divisible[9] = {};
  std::uint64_t lastSpaceWidth = 0;

  std::uint64_t i = 0;
  while (i < length) {
    // One line: its leading whitespace, then whether anything else follows before the LF.
    std::uint64_t leadingSpaces = 0;
    bool sawTab = false;
    bool sawWhitespace = false;
    while (i < length && (text[i] == ' ' || text[i] == '\t')) {
      // One tab anywhere in the leading whitespace makes the whole line a tab line.
      if (text[i] == '\t') sawTab = true;
      else ++leadingSpaces;
      sawWhitespace = true;
      ++i;
    }
    // Lines of nothing but spaces or tabs cast no vote.
    const bool hasContent = i < length && text[i] != '\n';
    if (sawWhitespace && hasContent) {
      if (sawTab) {
        ++tabLines;
      } else {
        ++spaceLines;
        lastSpaceWidth = leadingSpaces;
        if (leadingSpaces < 256) {
          const unsigned bits = kDivisorBits.bits[leadingSpaces];
          for (std::uint64_t w = 2; w <= 8; ++w) divisible[w] += (bits >> (w - 1)) & 1u;
        } else {
          for (std::uint64_t w = 2; w <= 8; ++w)
            if (leadingSpaces % w == 0) ++divisible[w];
        }
      }
    }
    const void* lf = i < length ? std::memchr(text + i, '\n', length - i) : nullptr;
    i = lf == nullptr ? length : static_cast<std::uint64_t>(static_cast<const char*>(lf) - text) + 1;
  }

  const std::uint64_t at = std::min(caret, length);
  std::uint64_t lineStart = at;
  while (lineStart > 0 && text[lineStart - 1] != '\n') --lineStart;
  // The caret's line matters only to break a tie between tab and space lines.
  const bool caretLineTab = lineStart < length && text[lineStart] == '\t';

  if (tabLines > spaceLines || (tabLines == spaceLines && tabLines != 0 && caretLineTab)) return "\t";
  if (spaceLines == 0) return spaces(2);
  // A single sample is taken literally: 3 spaces give 3, while 1 or 12 give 2.
  if (spaceLines == 1) return (lastSpaceWidth >= 2 && lastSpaceWidth <= 8) ? spaces(lastSpaceWidth) : spaces(2);
  std::uint64_t best = 2;
  for (std::uint64_t w = 3; w <= 8; ++w) {
    // A tie goes to the wider unit: lines of 4 and 8 spaces both fit 2 and 4, so 4 wins.
    if (divisible[w] > divisible[best] || (divisible[w] == divisible[best] && divisible[w] != 0)) best = w;
  }
  // The best width must fit at least half the space lines: 2 of 5 falls back to two spaces.
  if (spaceLines > 2 * divisible[best]) return spaces(2);
  return spaces(best);
}

PlatformError inferCodeIndentation(std::string_view& unit, const void* hook, const char* text, std::uint64_t length,
                                   std::uint64_t caret) noexcept {
  unit = hook != nullptr ? askCodeIndentation(hook, text, length, caret) : inferCodeIndentation(text, length, caret);
  return PlatformError::Success;
}

}  // namespace ui::widgets
