// Tool name normalisation and the argument checks that run before a built-in handler.
//
// - toolNameKey folds a name into its comparable key (lower case, blanks and "-" to "_",
//   camel case to snake case; at most 128 bytes); strippedToolNameKey drops up to two "tool"
//   suffixes. normalizeToolName maps a name the executor cannot find to the first visible tool
//   (in nextVisibleToolName order) with the same key or stripped key.
// - checkRequiredArgs: every required key of the built-in row must occur quoted somewhere in
//   the input text; the first missing key names the error (MissingFilePath, ...).
// - checkCoreToolArgs: for Read, Write, Edit, Bash, Grep and Glob, the first value of each known
//   key must have the expected JSON type, judged by its first byte; else InvalidFieldType.
//
// The checks scan the raw input text and never parse it: a quoted key counts wherever it
// occurs, also inside a string value. Nothing here allocates except normalizeToolName's result
// and the name walk of the visible tools. All functions are safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;

inline constexpr std::size_t kToolNameKeyCapacity = 128;
inline constexpr std::size_t kQuotedKeyCapacity = 128;

// A name key in a fixed buffer.
struct ToolNameKey {
  std::array<char, kToolNameKeyCapacity> bytes{};
  std::size_t size = 0;

  [[nodiscard]] std::string_view view() const noexcept { return {bytes.data(), size}; }
};

// The key of a name; none when it would be longer than 128 bytes.
[[nodiscard]] std::optional<ToolNameKey> toolNameKey(std::string_view name) noexcept;

// The key with a "_tool" or "tool" suffix removed, twice in a row.
[[nodiscard]] std::string_view strippedToolNameKey(std::string_view key) noexcept;

// The visible tool whose key (or stripped key) equals the name's, as that tool writes its name;
// none for an empty name, a name without a key, or no match.
[[nodiscard]] std::optional<std::string> normalizeToolName(const ToolContext& context,
                                                           std::string_view name);

// The error a missing required key gives (MissingRequiredField for keys without their own).
[[nodiscard]] Error missingArgError(std::string_view key) noexcept;

// Passes, or the error of the first required key of the row `toolName` that the input lacks.
// Names outside the built-in table and rows without required keys pass.
[[nodiscard]] std::expected<void, Error> checkRequiredArgs(std::string_view toolName,
                                                           std::string_view input) noexcept;

// Passes, or InvalidFieldType when a known key of a core tool has a value of another type.
[[nodiscard]] std::expected<void, Error> checkCoreToolArgs(std::string_view toolName,
                                                           std::string_view input) noexcept;

// Writes '"' key '"' into the buffer; none when that does not fit (such keys are skipped).
[[nodiscard]] std::optional<std::string_view> quoteKeyForSearch(
    std::string_view key, std::array<char, kQuotedKeyCapacity>& buffer) noexcept;

// The JSON value kind a value's first byte announces; Undecided for any other byte.
enum class ValueKind : std::uint8_t { Undecided, String, Number, Boolean, Null, Array, Object };
[[nodiscard]] ValueKind valueKindOf(char firstByte) noexcept;

// The check the executor runs on a Write before anything is observed: checkRequiredArgs, then
// checkCoreToolArgs. On failure it logs "tool.exec INVALID-ARGS name=<given> code=<error>
// duration_ms=<ms>" (module "agent", warn, with the request id) and returns the error; the
// executor answers with toolErrorText(givenName, error).
[[nodiscard]] std::expected<void, Error> checkArgsBeforeDispatch(std::string_view givenName,
                                                                 std::string_view canonicalName,
                                                                 std::string_view input,
                                                                 std::string_view requestId,
                                                                 std::uint64_t durationMs) noexcept;

// Logs a successful renaming: "工具名归一化: '<given>' → '<canonical>'" (module "tool", warn,
// no request id).
void logToolNameNormalised(std::string_view givenName, std::string_view canonicalName) noexcept;

}  // namespace engine::tools
