// Token estimates without a tokenizer.
//
// Every decision about the context window rests on these cheap local estimates:
// - estimateTextTokens: one text. Empty: 0; bytes that are not valid UTF-8: length / 4; valid
//   UTF-8: (code points at or above U+0080) + ceil(ASCII code points / 4).
// - estimateSchemaTokens: a tool's property tree (the texts it carries, recursively).
// - estimateMessageTokens: one transcript message with fixed overheads (8 per message, 12 per
//   block, 1,600 per image, 2,048 per reasoning item); the incremental request estimate sums it
//   over the messages appended since the usage anchor.
// - estimateRequestTokens: the next request of a run. With a usable usage anchor: the anchor's
//   tokens plus the message estimates of the messages after it (prompt texts and tools are
//   already in the provider's count). Without: the text estimate of the request body as it
//   would be sent (repaired, images counted as allowances), and when that cannot be rendered, a
//   fallback sum over the transcript, the prompt texts and the tool definitions (logged at warn
//   level in module "agent").
//
// Costs: the text, schema and message estimates and the incremental path allocate nothing and
// take no lock; they read the transcript's usage anchor without its lock, so the caller holds
// the transcript still (the run's thread). The rendered path allocates the repaired list and
// the body and frees both before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/providers/provider_client.h"
#include "engine/providers/tool_schema.h"
#include "engine/providers/transcript.h"
#include "engine/support/errors.h"

namespace engine::context {

// The parts of a request besides its messages: the three prompt texts and the tools offered.
// Every text is borrowed; each may be absent.
struct RequestParts {
  // Prompt text 1: the system prompt.
  std::optional<std::string_view> system{};
  // Prompt text 2: context placed before the conversation (a user text message).
  std::optional<std::string_view> leading{};
  // Prompt text 3: context placed after the conversation (a user text message).
  std::optional<std::string_view> trailing{};
  // Absent: the request offers no tools (summary requests).
  std::optional<std::span<const providers::ToolDefinition>> tools{};
};

inline constexpr std::uint64_t kMessageTokenOverhead = 8;
inline constexpr std::uint64_t kBlockTokenOverhead = 12;

[[nodiscard]] std::uint64_t estimateTextTokens(std::string_view text) noexcept;

// Per property, in order: name, type, description, item type, enumerated values, item
// properties (recursively), item required names, object properties (recursively), object
// required names.
[[nodiscard]] std::uint64_t estimateSchemaTokens(
    std::span<const providers::ToolProperty> properties) noexcept;

// What one block's contents cost: text and thinking: the text's estimate; tool_use: name +
// input (the call id is not counted); tool_result: 1,600 when its content is an image
// (sniffImageMediaType), else the content's estimate; image: 1,600; reasoning item: 2,048.
[[nodiscard]] std::uint64_t estimateBlockContentTokens(const providers::ContentBlock& block) noexcept;

// 8 + per block 12 + its contents (estimateBlockContentTokens), a thinking block's excepted.
[[nodiscard]] std::uint64_t estimateMessageTokens(const providers::TranscriptMessage& message) noexcept;

// The fallback sum of one tool definition: name, description, server tool type, schema type,
// properties, required names, the member names and string values of an outside schema, and 5
// for a closed additional-properties flag.
[[nodiscard]] std::uint64_t estimateToolDefinitionTokens(
    const providers::ToolDefinition& definition) noexcept;

// The estimate of the next request (see the top of this file). `model` absent: the provider's
// model. Never fails: a rendering failure falls back.
[[nodiscard]] std::uint64_t estimateRequestTokens(const providers::ProviderRecord& provider,
                                                  const providers::Transcript& transcript,
                                                  const RequestParts& parts,
                                                  std::optional<std::string_view> model);

// Makes every rendering of estimateRequestTokens fail with `fault` until reset with nullopt,
// so tests reach the fallback. Not for production use.
void setEstimateRenderFaultForTesting(std::optional<Error> fault) noexcept;

}  // namespace engine::context
