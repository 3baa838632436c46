/*
 * Prepares token estimates in two ways. The precise way swaps images for short placeholder texts,
 * writes the whole request as a messages-API body and reports a flat allowance for the images it
 * took out. The cheap way only adds up block estimates over a transcript. The placeholder copy
 * must outlive the writing of the body, since the request only views it.
 */
#include "engine/context/estimate_render.h"

#include <new>
#include <utility>

#include "engine/context/token_estimate.h"
#include "engine/providers/dialect.h"
#include "engine/providers/image_result.h"
#include "engine/providers/messages_body.h"

namespace engine::context {
namespace {

using providers::BlockKind;
using providers::ContentBlock;
using providers::RequestBlock;
using providers::RequestKind;
using providers::RequestMessage;

using providers::isImageContent;

// Uses the same two conditions as placeholderOf, so the count equals the number of blocks that get
// replaced. Change both together, or the allowance no longer fits the body.
std::uint64_t countImages(std::span<const RequestMessage> messages) noexcept {
  std::uint64_t images = 0;
  for (const RequestMessage& m : messages) {
    for (const RequestBlock& b : m.blocks) {
      if (b.kind == RequestKind::Image) ++images;
      if (b.kind == RequestKind::ToolResult && isImageContent(b.content())) ++images;
    }
  }
  return images;
}

// The tool-use id and error bit are carried over so that the placeholder still answers the same
// call; other blocks pass through unchanged.
RequestBlock placeholderOf(const RequestBlock& b) noexcept {
  if (b.kind == RequestKind::Image) return RequestBlock::text(kImagePlaceholder);
  if (b.kind == RequestKind::ToolResult && isImageContent(b.content())) {
    return RequestBlock::toolResult(b.toolUseId(), kImageToolResultPlaceholder, b.isError());
  }
  return b;
}

}  // namespace

std::expected<PlaceholderResult, Error> renderImagePlaceholders(
    std::span<const RequestMessage> messages) {
  PlaceholderResult result;
  result.imageCount = countImages(messages);
  // With no image the result stays unowned and its list empty, so callers must test `owned` before
  // using `messages`.
  if (result.imageCount == 0) return result;
  try {
    result.messages.reserve(messages.size());
    for (const RequestMessage& m : messages) {
      RequestMessage copy;
      copy.role = m.role;
      copy.blocks.reserve(m.blocks.size());
      for (const RequestBlock& b : m.blocks) copy.blocks.push_back(placeholderOf(b));
      result.messages.push_back(std::move(copy));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Set only once the whole list has been copied.
  result.owned = true;
  return result;
}

std::expected<EstimateBody, Error> renderRequestForTokenEstimate(
    const providers::ProviderRecord& provider, std::span<const RequestMessage> messages,
    std::optional<std::string_view> system,
    std::optional<std::span<const providers::ToolDefinition>> tools,
    std::optional<std::string_view> model) {
  // Kept as a local until the function returns, because request.messages may be a span into its
  // vector.
  std::expected<PlaceholderResult, Error> placeholders = renderImagePlaceholders(messages);
  if (!placeholders) return std::unexpected(placeholders.error());
  try {
    // The model text is copied: the client may change its own while the body is written.
    const std::string modelName(model ? *model : provider.modelName(provider.client));
    // The per-model limit needs both an explicit model and a provider that has the lookup.
    // Otherwise the provider's own limit is used, even when a different model was named.
    const std::uint32_t maxTokens = model && provider.maxOutputTokensFor != nullptr
                                        ? provider.maxOutputTokensFor(provider.client, *model)
                                        : provider.maxOutputTokens(provider.client);
    providers::MessagesRequest request;
    request.model = modelName;
    request.messages = placeholders->owned ? std::span<const RequestMessage>(placeholders->messages)
                                           : messages;
    request.system = system;
    request.tools = tools;
    request.maxTokens = maxTokens;
    // This hook is optional; without it the effort keeps the request's default.
    if (provider.getReasoningEffort != nullptr) {
      request.reasoningEffort = provider.getReasoningEffort(provider.client);
    }
    // Estimates always measure the messages-API form, whatever the provider's own family.
    const providers::MessagesDialect dialect{
        providers::selectDialect(providers::WireFamily::Messages, modelName), {}};
    providers::ImageAccounting accounting;
    std::expected<std::string, Error> body = providers::writeMessagesBody(request, dialect, accounting);
    if (!body) return std::unexpected(body.error());
    EstimateBody out;
    out.body = std::move(*body);
    // The count was taken before the replacement, so three images give 3 x 1,600 = 4,800 although
    // the body holds none.
    out.imageAllowance = placeholders->imageCount * kImageTokenAllowance;
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::uint64_t estimateTranscriptTokens(const providers::Transcript& transcript) noexcept {
  std::uint64_t sum = transcript.summary.empty() ? 0 : estimateTextTokens(transcript.summary);
  const std::size_t count = transcript.messages.size();
  // A start index past the end is clamped to the message count: index 5 with one message gives 1,
  // the loop does not run, and only the summary counts.
  const std::size_t start =
      transcript.startIndex > count ? count : static_cast<std::size_t>(transcript.startIndex);
  for (std::size_t i = start; i < count; ++i) {
    for (const ContentBlock& b : transcript.messages[i].blocks) sum += estimateBlockContentTokens(b);
  }
  return sum;
}

}  // namespace engine::context
