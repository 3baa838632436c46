// Per-turn trimming of oversized tool results, and the text forms that mark a tool result as
// shortened or cleared.
//
// trimContextForTurn reduces, in place, every tool result longer than a per-result byte limit:
//   - an artifact projection is rebuilt with shorter previews;
//   - a JSON result is rewritten with its long string values shortened to previews, the string
//     budget found by a binary search so that the rewritten text uses as much of the limit as
//     it can;
//   - any other text keeps a head and a tail around a truncation notice, after a commitment
//     line that records the full text's size and SHA-256.
// Results already shortened or cleared, images, results the model can read back from an
// artifact, and JSON whose structure alone exceeds the limit are left as they are. A shortened
// result is recognised by its text, so a second pass changes nothing.
//
// Failures never escape: a result that cannot be rebuilt (out of memory included) stays as it
// was and the pass goes on. The pass holds the transcript's lock from start to end; callers must
// not hold it. The pure helpers below are safe on any thread.
//
// The text forms, byte for byte:
//   commitment line  "[tool-result-commitment original_bytes=<n> sha256=<64 hex>]"
//   truncated text   commitment line, "\n[tool output truncated to fit context: shown_head_bytes=
//                    <h>, shown_tail_bytes=<t>]\n\n", head, "\n\n...[truncated <o> bytes]...\n\n",
//                    tail
//   cleared form     "[tool result cleared to save context]\n" + commitment line
//                    (tool_result_clearing.h writes it)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/providers/transcript.h"
#include "engine/tools/artifacts/projection.h"

namespace platform::json {
class Value;
}

namespace engine::context {

// The counts of one trimming or clearing pass. "bytes before" and "bytes after" cover only the
// results that were replaced.
struct TrimStats {
  std::uint64_t resultsCleared = 0;
  std::uint64_t resultsTrimmed = 0;
  std::uint64_t bytesBefore = 0;
  std::uint64_t bytesAfter = 0;

  // Field by field, each sum saturating at 2^64 - 1.
  TrimStats& operator+=(const TrimStats& other) noexcept;
  friend bool operator==(const TrimStats&, const TrimStats&) = default;
};

inline constexpr std::string_view kCommitmentPrefix = "[tool-result-commitment original_bytes=";
inline constexpr std::string_view kCommitmentDigestKey = " sha256=";
// What follows the commitment line of a truncated text.
inline constexpr std::string_view kTruncatedNoticeStart = "\n[tool output truncated to fit context";
// Inside a shortened JSON string value, between its head and its tail.
inline constexpr std::string_view kPreviewMarker = "\n...[trimmed to fit context]...\n";
// The cleared form's first line, without and with its line break.
inline constexpr std::string_view kClearedText = "[tool result cleared to save context]";
inline constexpr std::string_view kClearedPrefix = "[tool result cleared to save context]\n";
// An artifact projection is recognised by this fixed beginning.
inline constexpr std::string_view kProjectionHeader = engine::tools::kArtifactProjectionPrefix;
// The bash result schema whose streams may be recoverable from artifacts.
inline constexpr std::string_view kBashResultSchema = "quarniks.bash-result.v2";

// The plain-text cut keeps limit - kTruncationReserve bytes of the result; it needs a limit of
// at least this much.
inline constexpr std::uint64_t kTruncationReserve = 512;
// A rebuilt projection gets a preview budget of limit - kProjectionReserve bytes.
inline constexpr std::uint64_t kProjectionReserve = 640;

// Shortens, in place, every tool result of every message (those before the active start too)
// longer than limitBytes. Advances the generation once when anything changed and clears the
// usage anchor when a changed message lies below its message count. resultsCleared stays 0.
[[nodiscard]] TrimStats trimContextForTurn(engine::providers::Transcript& transcript, std::uint64_t limitBytes);

// The commitment line of a content: its length and SHA-256.
[[nodiscard]] std::string commitmentLine(std::string_view content);

// The commitment line that starts at `offset` (its bytes, up to the first line break or the
// end), or none when the text there is not exactly one.
[[nodiscard]] std::optional<std::string_view> parseCommitmentLine(std::string_view text, std::size_t offset) noexcept;

// The cleared form: the cleared prefix and exactly one commitment line up to the end.
[[nodiscard]] bool isClearedForm(std::string_view content) noexcept;
// A truncated text: a commitment line at the start, then the truncation notice.
[[nodiscard]] bool isTruncatedText(std::string_view content) noexcept;

// True when the model can read the full result back through an artifact: an artifact
// projection, or a bash result (v2) with a recoverable stdout or stderr.
[[nodiscard]] bool isRecoverableToolResult(std::string_view text);
// stream + "_recoverable" is true and stream + "_artifact_id" is "sha256:" and 64 hex digits.
[[nodiscard]] bool isRecoverableStream(const platform::json::Value& object, std::string_view stream);

// The truncated text of a plain-text content for the limit (limit >= kTruncationReserve).
[[nodiscard]] std::string truncatedText(std::string_view content, std::uint64_t limit);

// Appends a JSON string holding a preview of `value` within `budget`: in base64 mode a prefix
// of whole 4-character groups; in text mode a prefix (budget <= 32) or a head, the preview
// marker and a tail. Returns how many bytes of the original value the preview keeps (decoded
// bytes in base64 mode).
std::uint64_t writeTrimmedPreview(std::string& out, std::string_view value, std::uint64_t budget, bool base64);
// The count writeTrimmedPreview would return; a value within the budget keeps all of itself.
[[nodiscard]] std::uint64_t previewKeptBytes(std::string_view value, std::uint64_t budget, bool base64) noexcept;
// Appends the value as compact JSON with every string longer than the budget replaced by its
// text-mode preview.
void writeTrimmedJsonValue(std::string& out, const platform::json::Value& value, std::uint64_t budget);
// The bytes of a projection preview value: a string, copied (utf8) or decoded as standard
// padded base64; none when it is not a string or not valid base64.
[[nodiscard]] std::optional<std::string> decodePreviewValue(const platform::json::Value& value, bool utf8);

}  // namespace engine::context
