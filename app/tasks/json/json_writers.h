// The application's own JSON writers: 64-bit counters as quoted decimals, masked text, and the
// writer every copy of engine JSON goes through.
//
// Everything writes into an OutputSink piece by piece. A write that does not fit asks the
// sink's drain for room; a fixed sink has no drain and fails, and every writer stops at the
// first failure, leaving a partial document its caller discards.
//
// The masking writers take the Workbench as their masking context: its known secrets decide
// what is masked (matchSecretAt, containsKnownSecret), and its allocator provides the scratch
// copies, which are zeroed and freed on every path. UI thread only, like the Workbench.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"
#include "platform/json/document.h"
#include "platform/json/value.h"

namespace app {

struct OutputSink {
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t length = 0;
  void* context = nullptr;
  // Makes room (flushes or grows the buffer); false when it cannot. Null for a fixed sink.
  bool (*drain)(void* context, OutputSink& sink, std::size_t needed) = nullptr;

  // All of `bytes` or nothing; NoSpaceLeft when there is no room.
  [[nodiscard]] std::expected<void, Error> write(std::string_view bytes) noexcept;
};

// Writes `value` in decimal between quotation marks: 1234 becomes "1234", never a number.
[[nodiscard]] std::expected<void, Error> writeDecimalU64(OutputSink& sink, std::uint64_t value) noexcept;

// Writes `text` as one JSON string with every known secret masked (at most three asterisks per
// secret). Only '"', '\' and the bytes below 0x20 are escaped. SnapshotTooLarge when the sink
// fails.
[[nodiscard]] std::expected<void, Error> writeJsonEscapedAscii(const Workbench& masking, OutputSink& sink,
                                                               std::string_view text) noexcept;

struct RedactedWriteResult {
  std::uint16_t error = 0;  // 0 or an Error number
  std::uint8_t flag = 0;    // contains a secret / something was masked
};

// Writes first+second as one masked string; the flag tells whether the joined text holds a
// known secret (so one that spans the join is found).
[[nodiscard]] RedactedWriteResult writeJoinedTextRedacted(const Workbench& masking, OutputSink& sink,
                                                          std::string_view first, std::string_view second) noexcept;

// Writes `[piece,piece...],"response":last` where the pieces are the masked text cut at the
// boundaries (byte offsets into the unmasked text). The flag tells whether anything was masked.
[[nodiscard]] RedactedWriteResult writeSegmentedTextRedacted(const Workbench& masking, OutputSink& sink,
                                                             std::string_view text,
                                                             std::span<const std::uint64_t> boundaries) noexcept;

// The renderer's JSON string callback: writeJsonEscapedAscii with every failure SnapshotTooLarge.
[[nodiscard]] std::expected<void, Error> writeJsonEscapedCallback(const Workbench& masking, OutputSink& sink,
                                                                  std::string_view text) noexcept;

struct JsonWriterOptions {
  // Integers outside (-2^53, 2^53) as quoted decimals, so a reader with doubles keeps them exact.
  bool largeNumbersAsStrings = false;
  // Every text as an array of its byte values, not only the ill-formed ones.
  bool stringsAsArrays = false;
};

struct JsonWriter {
  OutputSink& sink;
  JsonWriterOptions options;
};

// A text as a JSON string when it is valid UTF-8 (escaped as writeJsonEscapedAscii does, without
// masking), otherwise (or with stringsAsArrays) as an array of its bytes [104,105].
[[nodiscard]] std::expected<void, Error> writeJsonStringValue(JsonWriter& writer, std::string_view text) noexcept;
[[nodiscard]] std::expected<void, Error> writeJsonStringWithOptions(std::string_view text, JsonWriterOptions options,
                                                                    OutputSink& sink) noexcept;

// A parsed value written back: integers in decimal (quoted beyond +-2^53 with the option),
// floats in the shortest scientific form that reads back the same (1.5 -> 1.5e0, 100.0 -> 1e2),
// a NaN as "nan", an integer too large for 64 bits with its source text, members in order.
[[nodiscard]] std::expected<void, Error> formatEngineEventJson(JsonWriter& writer, platform::json::Node value) noexcept;
[[nodiscard]] std::expected<void, Error> formatEngineEventJson(JsonWriter& writer,
                                                               const platform::json::Value& value) noexcept;

}  // namespace app
