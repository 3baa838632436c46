// Small engine functions called from many subsystems: a quick lookup of one field in a JSON
// text without parsing it, the capped name list of the ToolSearch tool, the character check of
// identifiers the turn loop builds, and the locked append of one message to a run's transcript.
//
// findJsonField is a shallow textual scan by design: it finds the first `"key":` anywhere in the
// text (nested objects, array elements and unescaped occurrences inside strings included) and
// reads the scalar after it. Callers use it for their own fixed argument names only; it is not
// a JSON parser.
//
//   auto path = findJsonField(arguments, "file_path");   // raw string contents, escapes kept
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/providers/transcript.h"

namespace engine::providers {

// The raw value after the first `"key":` of the text, after any spaces (only the space
// character): a string's raw contents up to its first unescaped quote (escapes left as they
// are; no closing quote: none), or any other value's bytes up to the first space, tab, line
// feed, carriage return, comma or closing brace (empty: none). Borrows from the text.
[[nodiscard]] std::optional<std::string_view> findJsonField(std::string_view text,
                                                           std::string_view key) noexcept;

// ToolSearch's list of tool names: at most 40 names separated by ", "; names past that are
// only counted.
struct ToolNameList {
  std::string text;
  std::uint32_t listed = 0;
  std::uint32_t omitted = 0;
};
inline constexpr std::uint32_t kToolNameListCap = 40;

void appendToolNameCapped(ToolNameList& list, std::string_view name);

// True when the text has 1 to 128 bytes, each an ASCII letter, a digit, "-", ".", ":" or "_".
[[nodiscard]] bool isKeySafeText(std::string_view text) noexcept;

// Under the transcript's lock: appends the message and adds 1 to its generation.
void appendTranscriptMessageLocked(Transcript& transcript, TranscriptMessage message);

}  // namespace engine::providers
