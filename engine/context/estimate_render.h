// Rendering a request for its token estimate.
//
// - renderImagePlaceholders: a copy of a request list in which every image block becomes the
//   text "[image]" and every tool_result whose content is an image becomes "[image tool
//   result]" (same id and is_error bit); with no image at all nothing is copied.
// - renderRequestForTokenEstimate: the messages-API body of the request with placeholders in
//   place of images, and the allowance of 1,600 tokens per image left out. The body is always
//   in the messages-API form, whatever the provider's family.
// - estimateTranscriptTokens: the cheap sum over the transcript's summary and active messages,
//   with no per-message or per-block overhead and without prompt texts or tools.
//
// Lifetimes and threads: placeholder copies share the texts of the list they were made from.
// Nothing here locks the transcript; callers use these on the run's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/provider_client.h"
#include "engine/providers/request_view.h"
#include "engine/providers/tool_schema.h"
#include "engine/providers/transcript.h"
#include "engine/support/errors.h"

namespace engine::context {

inline constexpr std::uint64_t kImageTokenAllowance = 1600;
inline constexpr std::uint64_t kReasoningItemTokenAllowance = 2048;
inline constexpr std::string_view kImagePlaceholder = "[image]";
inline constexpr std::string_view kImageToolResultPlaceholder = "[image tool result]";

// A placeholder copy. Not owned (messages empty): the list had no image, use the original.
struct PlaceholderResult {
  std::vector<providers::RequestMessage> messages{};
  std::uint64_t imageCount = 0;
  bool owned = false;
};

// OutOfMemory when the copy cannot be made.
[[nodiscard]] std::expected<PlaceholderResult, Error> renderImagePlaceholders(
    std::span<const providers::RequestMessage> messages);

struct EstimateBody {
  std::string body{};
  // Image count x 1,600.
  std::uint64_t imageAllowance = 0;
};

// The body as writeMessagesBody writes it for the model (absent: the provider's model), its
// maximum output tokens and the provider's reasoning effort. OutOfMemory, or the writer's
// error.
[[nodiscard]] std::expected<EstimateBody, Error> renderRequestForTokenEstimate(
    const providers::ProviderRecord& provider, std::span<const providers::RequestMessage> messages,
    std::optional<std::string_view> system,
    std::optional<std::span<const providers::ToolDefinition>> tools,
    std::optional<std::string_view> model);

// The summary's estimate plus, per active block: text and thinking: the text's; tool_use: name
// + input; tool_result: 1,600 for an image, else the content's; image: 1,600; reasoning item:
// 2,048.
[[nodiscard]] std::uint64_t estimateTranscriptTokens(const providers::Transcript& transcript) noexcept;

}  // namespace engine::context
