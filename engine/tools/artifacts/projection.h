// Tool-result projections: the compact JSON documents that stand in the transcript in place of
// a tool result too large to keep, naming its stored artifact (or why none could be stored),
// with a head and a tail preview of its bytes and how to read the rest (ReadArtifact).
//
// Two forms, written compactly with their keys in a fixed order:
//   artifact: schema_version, projection "artifact", artifact_id, media_type, original_bytes,
//             sha256, capture_complete, recoverable true, preview fields, read object
//   fallback: schema_version, projection "fallback", artifact_id null, media_type,
//             original_bytes, sha256, capture_complete true, recoverable false, storage_error,
//             preview fields
//
// Previews are budgeted in the bytes they occupy inside a JSON string. Plain text (valid UTF-8
// with no control byte except tab, line feed and carriage return) is previewed as itself
// ("utf-8"); anything else as base64 ("base64"). The head gets three quarters of the budget,
// the tail what the head leaves; neither splits a UTF-8 character.
//
// Writers append to a std::string and throw only std::bad_alloc. spillResult never fails
// because of the store: the result becomes an artifact projection or a fallback projection
// saying why; only running out of memory is reported. Readers never fail: they answer none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace platform::json {
class Value;
}

namespace engine::tools {

inline constexpr std::string_view kProjectionSchema = "quarniks.tool-result-projection.v1";
// Results are recognised by these prefixes, byte for byte, without a parse.
inline constexpr std::string_view kProjectionPrefix =
    R"({"schema_version":"quarniks.tool-result-projection.v1","projection":)";
inline constexpr std::string_view kArtifactProjectionPrefix =
    R"({"schema_version":"quarniks.tool-result-projection.v1","projection":"artifact")";

inline constexpr std::string_view kMediaTypeJson = "application/json";
inline constexpr std::string_view kMediaTypeOctetStream = "application/octet-stream";
inline constexpr std::string_view kMediaTypeText = "text/plain; charset=utf-8";

// The fields read back from an artifact projection.
struct ProjectionRecord {
  std::string artifactId;  // 71 bytes
  std::string mediaType;
  std::uint64_t originalBytes = 0;
  std::string digest;  // 64 bytes
  bool captureComplete = false;
};

// The projection pass's counters; spillResult adds to some of them. Names in quotes are those
// of the pass's log line.
struct ProjectionStats {
  std::uint64_t raw = 0;            // "raw"
  std::uint64_t projected = 0;      // "projected"
  std::uint64_t artifactBytes = 0;  // "artifact_bytes"
  std::uint64_t spills = 0;         // "spills"
  std::uint64_t fallback = 0;       // "fallback"
  std::uint64_t jsonResults = 0;
  std::uint64_t jsonFallbacks = 0;
  std::uint64_t turnSpills = 0;            // "turn_spills"
  std::uint64_t imageSpills = 0;           // "image_spills"
  std::uint64_t imageExempt = 0;           // "image_exempt"
  std::uint64_t regrown = 0;               // "regrown"
  std::uint64_t reinlined = 0;             // "reinlined"
  std::uint64_t sessionArtifactBytes = 0;  // "session_artifact_bytes"
  bool budgetExhausted = false;            // "budget_exhausted"
};

// The storage error word of the error that ended a store attempt: "artifact_store_unsafe",
// "artifact_session_quota_exceeded", "artifact_store_unavailable", "artifact_too_large" or
// "artifact_persist_failed".
[[nodiscard]] std::string_view storageErrorWord(Error error) noexcept;

// Keys 1 to 8 of the artifact form, from the opening brace up to "recoverable":true.
void writeProjectionHead(std::string& out, std::string_view artifactId, std::string_view mediaType,
                         std::uint64_t size, std::string_view digest, bool captureComplete);
// The bytes as a JSON string (text mode), or their base64 encoding as a JSON string.
void writePreviewString(std::string& out, std::string_view bytes, bool textMode);
// ,"preview_encoding" ... ,"omitted_bytes": (keys 9 to 14).
void writePreviewFields(std::string& out, std::string_view head, std::string_view tail, std::uint64_t omitted,
                        bool textMode);
// ,"preview_head_bytes" ... ,"omitted_bytes": (keys 12 to 14).
void writePreviewCounts(std::string& out, std::uint64_t headBytes, std::uint64_t tailBytes, std::uint64_t omitted);
// ,"read":{"tool":"ReadArtifact","offset":0,"limit_max":32768} and the closing brace.
void writeReadObjectAndClose(std::string& out);

// How many bytes at the end of the bytes fit the budget, never starting inside a character in
// text mode.
[[nodiscard]] std::uint64_t previewBudget(std::string_view bytes, std::uint64_t budget, bool base64) noexcept;
// The escaped size of all the bytes, saturating.
[[nodiscard]] std::uint64_t encodedPreviewSize(std::string_view bytes, bool base64) noexcept;
[[nodiscard]] bool isPlainText(std::string_view bytes) noexcept;

// Keys 9 to 14 for a text held whole in memory, with the preview budget.
void writeInlinePreview(std::string& out, std::string_view text, std::uint64_t budget);

struct ArtifactProjectionText {
  std::string text;
  std::uint64_t previewBytes = 0;  // head bytes + tail bytes
};

// A whole artifact projection built from two windows of a stored artifact (the head window from
// its start, the tail window from its end; the caller keeps them apart).
[[nodiscard]] ArtifactProjectionText writeArtifactProjection(const ProjectionRecord& record, std::string_view headWindow,
                                                             std::string_view tailWindow, std::uint64_t budget,
                                                             bool textMode);

// Stores the text as an artifact under the root and replaces it by its artifact projection; or,
// when storing fails, by the fallback projection with the storage error word. Adds to stats
// ("artifact_bytes", "spills" or "fallback", JSON fallbacks, "turn_spills" when turnLimited).
// OutOfMemory only; the text is then unchanged.
[[nodiscard]] std::expected<void, Error> spillResult(std::string& text, bool isJson, std::string_view root,
                                                     ProjectionStats& stats, std::uint64_t budget, bool turnLimited);

// "original_bytes" of a text that begins with the artifact prefix and parses as JSON, when it is
// an integer >= 0.
[[nodiscard]] std::optional<std::uint64_t> projectionOriginalBytes(std::string_view text);

// The record of a parsed artifact projection: "artifact_id" an artifact id, "original_bytes" an
// integer >= 0, "media_type" a string, "sha256" 64 bytes, "capture_complete" a boolean.
[[nodiscard]] std::optional<ProjectionRecord> readToolResultProjection(const platform::json::Value& object);

}  // namespace engine::tools
