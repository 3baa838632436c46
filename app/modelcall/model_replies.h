// The strict readers of one-shot model replies: one per protocol family, each turning a 2xx
// reply body into one answer text, the token usage and a stop class.
//
// Each reader accepts exactly the shape a plain text answer of its family has. A reply that
// breaks the family's promised shape (not a JSON object, a promised member missing or of the
// wrong kind, a provider error object, a negative or fractional count, no text) is
// MalformedResponse; a well-formed reply holding something other than plain text (tool calls,
// inline data, several candidates, unlisted block types or stop reasons) is
// UnsupportedResponse; an answer over 1 MiB is ResourceLimit. The steps run in a fixed order
// and the first failure decides. Readers never repair a reply and never hand out partial text
// with an error: on failure nothing is left allocated.
//
// The answer text is a fresh allocation of exactly its length from the given allocator. The
// parsed body and the growing buffer the text is collected in come from the same allocator and
// are zeroed before they are freed, so nothing of the reply stays behind in freed memory. Any
// thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/modelcall/model_call.h"

namespace platform::json {
class Node;
}

namespace app {

inline constexpr std::size_t kModelAnswerLimit = 1024 * 1024;

[[nodiscard]] std::expected<ModelReply, Error> readAnthropicReply(const StateAllocator& allocator,
                                                                  std::string_view body) noexcept;
[[nodiscard]] std::expected<ModelReply, Error> readChatCompletionsReply(const StateAllocator& allocator,
                                                                        std::string_view body) noexcept;
[[nodiscard]] std::expected<ModelReply, Error> readResponsesReply(const StateAllocator& allocator,
                                                                  std::string_view body) noexcept;
[[nodiscard]] std::expected<ModelReply, Error> readGeminiReply(const StateAllocator& allocator,
                                                               std::string_view body) noexcept;
// The reader of a family.
[[nodiscard]] std::expected<ModelReply, Error> readModelReply(ModelCallFamily family, const StateAllocator& allocator,
                                                              std::string_view body) noexcept;

// The answer text as it is collected: a growing buffer from the allocator.
struct ReplyTextBuffer {
  StateAllocator allocator{};
  char* data = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
};

// Appends a piece: MalformedResponse when it is not valid UTF-8, ResourceLimit when the text
// would pass 1 MiB, OutOfMemory when the buffer cannot grow.
[[nodiscard]] std::expected<void, Error> appendReplyText(ReplyTextBuffer& buffer, std::string_view piece) noexcept;
// The reply record: MalformedResponse for an empty text; the text moved into an allocation of
// exactly its length (OutOfMemory). The buffer is released either way.
[[nodiscard]] std::expected<ModelReply, Error> finishModelReply(ReplyTextBuffer& buffer, const ModelUsage& usage,
                                                                ModelStopClass stop) noexcept;
// Zeroes and frees the collected text.
void releaseReplyText(ReplyTextBuffer& buffer) noexcept;

// An absent member is 0; a present one must be a JSON integer of at least 0 (MalformedResponse).
[[nodiscard]] std::expected<std::uint64_t, Error> readOptionalTokenCount(platform::json::Node object,
                                                                         std::string_view key) noexcept;

// "STOP" complete; "MAX_TOKENS" max_tokens; "SAFETY", "BLOCKLIST", "RECITATION",
// "PROHIBITED_CONTENT", "SPII" filtered; anything else UnsupportedResponse.
[[nodiscard]] std::expected<ModelStopClass, Error> mapGeminiFinishReason(std::string_view reason) noexcept;

}  // namespace app
