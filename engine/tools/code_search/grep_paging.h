// How Grep shapes ripgrep's output before the model sees it: pages of output lines chosen by
// "offset" and "head_limit" with a notice naming the next page, the plain copy of a whole
// capture, and the header of exact definitions put in front of the matches of an identifier.
//
// Lines: the output is split at line feeds. Every piece that ends with a line feed is a line
// (an empty one too); the piece after the last line feed is a line only when it is not empty.
// No other byte, carriage return included, is special. With total lines, first =
// min(offset, total), shown = total - first (limit 0) or min(limit, total - first), end =
// first + shown; the lines first .. end - 1 (zero-based) are kept. The notice
//   "\n[appliedLimit: showing lines <first+1>-<end> of <total>; pass offset=<end> for the next page]\n"
// follows them unless every line was shown (first 0 and end >= total); an offset past the end
// gets it too.
//
// Two forms with the same selection:
// - pageCaptureSpool reads a sealed capture in 64 KiB chunks and appends the kept bytes to an
//   open one, so the output is never held whole: one chunk and one notice buffer, whatever the
//   size. The kept lines come out byte for byte (a last line without a line feed stays so).
// - pageTextLines builds a new text in memory in which every kept line ends with a line feed.
// Both stop at the first error; what was written stays in the destination, which the caller
// discards.
//
// grepDefinitionsHeader never fails: any failure of its own or of the definitions search gives
// no header, so a language server that is missing or broken never fails a Grep call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/capture/capture_spool.h"

namespace engine::tools {

struct ToolContext;

// The longest notice is 149 bytes (four 20-digit numbers).
inline constexpr std::size_t kAppliedLimitNoticeBufferBytes = 160;
// Only identifiers this long or shorter ask for definitions.
inline constexpr std::size_t kDefinitionsHeaderMaxPatternBytes = 128;

// Formats the notice into the buffer and returns it (a view of the buffer).
[[nodiscard]] std::string_view writeAppliedLimitNotice(
    std::span<char, kAppliedLimitNoticeBufferBytes> buffer, std::uint64_t firstShown,
    std::uint64_t end, std::uint64_t total, std::uint64_t nextOffset) noexcept;

// Appends the kept lines of the sealed source to the open destination, then the notice when it
// is due. ArtifactCaptureNotSealed (source not sealed), ArtifactSeekFailed (it cannot be
// rewound), ArtifactReadFailed, and the destination's ArtifactSpoolClosed, ArtifactTooLarge,
// ArtifactWriteFailed.
[[nodiscard]] std::expected<void, Error> pageCaptureSpool(ToolCaptureSpool& source,
                                                          ToolCaptureSpool& destination,
                                                          std::uint64_t offset,
                                                          std::uint64_t limit);

// Appends the whole sealed source to the open destination; the same errors.
[[nodiscard]] std::expected<void, Error> copyCaptureSpool(ToolCaptureSpool& source,
                                                          ToolCaptureSpool& destination);

// The kept lines of the text, each followed by a line feed, then the notice when due.
// OutOfMemory only.
[[nodiscard]] std::expected<std::string, Error> pageTextLines(std::string_view text,
                                                              std::uint64_t offset,
                                                              std::uint64_t limit);

// True for a pattern of 1 to 128 bytes that is an ASCII identifier (a letter or "_", then
// letters, digits or "_").
[[nodiscard]] bool isDefinitionsHeaderPattern(std::string_view pattern) noexcept;

// For an identifier pattern, the definitions searchSymbolDefinitions finds under the target
// (without a kind filter), as
//   "Definitions of `<name>` (via FindSymbol — exact symbol definitions):\n"
//   "  <file>:<line>  <kind>  <signature>\n" (one per definition, in the search's order)
//   "── all grep matches below ──\n"
// None for any other pattern, when the search fails (also when it is cancelled) or finds none.
[[nodiscard]] std::optional<std::string> grepDefinitionsHeader(std::string_view pattern,
                                                               std::string_view target,
                                                               ToolContext& context);

}  // namespace engine::tools
