/*
 * Splits argument texts into borrowed string entries or a pair of floats. Each decoder has a
 * built-in version and an overload taking a hook: a null hook falls back to the built-in one,
 * otherwise buildAutomationProgram obtains a field list from which the result is read. Entries may
 * already have been written when a call reports failure, so callers must look at the status first.
 */
#include "ui/input/automation_decoders.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ui/runtime/automation_program.h"

namespace ui::input {
namespace {

bool separator(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

AutomationStrings decodeAutomationStrings(std::string_view text, Text* entries, std::size_t capacity) noexcept {
  capacity = std::min(capacity, kMaxAutomationStrings);
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    // Reached when only trailing separators were left, so they add no empty entry.
    if (i == text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !separator(text[i])) ++i;
    // Tested only once a further entry is found. With capacity 2, "a b " succeeds, while "a b c"
    // fails with count 2 and both entries written.
    if (count == capacity) return {count, PlatformError::InvalidCommand};
    entries[count++] = Text(text.data() + start, i - start);
  }
  if (count == 0) return {0, PlatformError::InvalidCommand};
  return {count, PlatformError::Success};
}

AutomationFloatPair decodeAutomationFloatPair(std::string_view text) noexcept {
  float values[2] = {0, 0};
  std::size_t n = 0, i = 0;
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    if (i == text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !separator(text[i])) ++i;
    if (n == 2) return {0, 0, PlatformError::InvalidCommand};
    const char* first = text.data() + start;
    const char* last = text.data() + i;
    // from_chars does not accept a leading plus, so it is skipped here and "+5" reads as 5.
    if (*first == '+') ++first;
    float v = 0;
    const std::from_chars_result r = std::from_chars(first, last, v);
    // The end check refuses a partly read token such as "5x"; the finite check refuses "inf" and
    // "nan", which from_chars parses.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) return {0, 0, PlatformError::InvalidCommand};
    values[n++] = v;
  }
  if (n == 0) return {16.0f, 0.0f, PlatformError::Success};
  // A lone number is refused; the default pair stands in only for a text with no tokens.
  if (n != 2) return {0, 0, PlatformError::InvalidCommand};
  return {values[0], values[1], PlatformError::Success};
}

AutomationStrings decodeAutomationStrings(ExtensionHook hook, std::string_view text, Text* entries,
                                          std::size_t capacity) noexcept {
  if (hook == nullptr) return decodeAutomationStrings(text, entries, capacity);
  capacity = std::min(capacity, kMaxAutomationStrings);
  const AutomationProgramResult r = buildAutomationProgram(hook, AutomationProgramKind::strings, text, capacity);
  if (failed(r.status)) return {0, r.status};
  const std::uint32_t count = r.program.fieldCount();
  for (std::uint32_t i = 0; i < count; ++i) entries[i] = Text(automationTextField(r.program, i));
  // Mode is tested after the fields are read, so a field of the wrong kind ends the process even
  // in a program that is not admitted.
  if (r.program.mode() != static_cast<std::uint32_t>(AutomationProgramMode::admitted))
    return {0, PlatformError::InvalidCommand};
  return {count, PlatformError::Success};
}

AutomationFloatPair decodeAutomationFloatPair(ExtensionHook hook, std::string_view text) noexcept {
  if (hook == nullptr) return decodeAutomationFloatPair(text);
  const AutomationProgramResult r = buildAutomationProgram(hook, AutomationProgramKind::floatPair, text, 0);
  if (failed(r.status)) return {0, 0, r.status};
  return {automationFloatField(r.program, 0), automationFloatField(r.program, 1), PlatformError::Success};
}

}  // namespace ui::input
