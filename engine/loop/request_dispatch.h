// The pieces of one model request that do not talk to the provider: the request fingerprints
// the prompt-cache check compares, the attempt budget, and the request digest that the provider
// attempt identities are derived from.
//
// Fingerprints are 64-bit Wyhash values (seed 0) compared only within one run; they never leave
// the process. The digest is SHA-256 over length-prefixed byte strings (u64 little-endian
// length before each), in 64 lower-case hex characters. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/provider_client.h"
#include "engine/providers/request_view.h"
#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"

namespace engine::loop {

struct RequestFingerprints {
  std::uint64_t modelHash = 0;
  std::uint64_t systemPromptHash = 0;
  std::uint64_t toolSchemaHash = 0;
  friend bool operator==(const RequestFingerprints&, const RequestFingerprints&) = default;
};

// The names of the definitions, in order and with nothing between them, in one hash.
[[nodiscard]] std::uint64_t toolNamesHash(std::span<const providers::ToolDefinition> tools) noexcept;

// The model's, the system prompt's and the serialised definitions' hashes ("[" definitions
// joined by "," "]" in the messages-API form; when they cannot be serialised, the eight
// little-endian bytes of the tool-names hash stand in).
[[nodiscard]] RequestFingerprints requestFingerprints(std::string_view model,
                                                      std::string_view systemPrompt,
                                                      std::span<const providers::ToolDefinition> tools);

inline constexpr std::string_view kMaxRetriesVariable = "ZOZIRI_CODE_MAX_RETRIES";
inline constexpr std::uint32_t kDefaultAttemptBudget = 10;
inline constexpr std::uint32_t kPaidAttemptBudget = 3;

// An unsigned 32-bit decimal: an optional leading "+", "_" between digits, a leading "-" only
// before zeros; none for anything else (empty text included).
[[nodiscard]] std::optional<std::uint32_t> parseAttemptBudget(std::string_view text) noexcept;

// The attempts a request may make, the first included: 3 for a paid request; else the
// variable's value when it parses (0 included), 10 when it is unset or does not parse.
[[nodiscard]] std::uint32_t attemptBudget(bool paidRequest,
                                          std::optional<std::string_view> variable) noexcept;
// The same with the variable read from the environment.
[[nodiscard]] std::uint32_t attemptBudgetFromEnvironment(bool paidRequest);

// The digest of a request: the body rendered for a token estimate (images replaced by
// placeholders), then, message by message and block by block, the content of each tool_result
// that is an image, both texts of each image block and both texts of each reasoning item.
// The renderer's error, or OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> requestDigest(
    const providers::ProviderRecord& provider, std::span<const providers::RequestMessage> messages,
    std::string_view systemPrompt, std::span<const providers::ToolDefinition> tools,
    std::string_view model);

// 64 "0" characters: the digest of a run whose effects are off.
inline constexpr std::string_view kZeroDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace engine::loop
