// The messages-API streaming attempt and the connect-retry loop around it.
//
// messagesStreamAttempt writes the request body, sends it (sendWithTokenRefresh, streaming on)
// and turns the open response into a ModelStream through the stream constructor the caller
// names. connectWithRetry repeats attempts that failed in a way a later attempt may cure
// (connection failures, overload answers, stalls), sleeping a growing, jittered delay between
// them or exactly the server's Retry-After, and stops at once when the abort flag is set or
// the RetryObserver declines. Retrying ends as soon as an attempt produced a stream: failures
// while the stream is read are not retried here.
//
// Threads: everything runs on, and blocks, the caller's thread; the abort flag (set by other
// threads) is looked at before every sleep slice of at most 50 ms. The observer runs on the
// caller's thread.
//
//   StreamAttemptInputs in{.messages = transcript, .abortFlag = &abort,
//                          .makeStream = &openMessagesStream};
//   ModelStreamResult stream = connectWithRetry(client, in, 10, 0, observer);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/providers/dialect.h"
#include "engine/providers/in_flight.h"
#include "engine/providers/messages_body.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/request_view.h"
#include "engine/providers/stream_event.h"
#include "engine/providers/tool_schema.h"
#include "engine/providers/transcript.h"
#include "engine/providers/transport.h"
#include "engine/support/errors.h"

namespace engine::providers {

// Turns the open response of a successful attempt into the caller's stream. It takes over the
// response (and must close it on failure, as its destructor does); the accounting's omitted ids
// borrow from the attempt's messages, so the constructor copies what it keeps.
using MessagesStreamConstructor = ModelStreamResult (*)(ProviderClient& client,
                                                        StreamingResponse response,
                                                        const ImageAccounting& accounting,
                                                        const AbortFlag* abortFlag);

// The inputs of every attempt of one call.
struct StreamAttemptInputs {
  std::span<const TranscriptMessage> messages{};
  // Sent in place of `messages` when set (StreamRequestArgs::requestMessages).
  const std::vector<RequestMessage>* requestMessages = nullptr;
  std::optional<std::string_view> system{};
  // Absent: no "tools" key.
  std::optional<std::span<const ToolDefinition>> tools{};
  // The caller's cancellation byte, also the owner tag of the request's in-flight entry.
  const AbortFlag* abortFlag = nullptr;
  // Absent: the client's current model.
  std::optional<std::string_view> model{};
  ToolChoiceRequest toolChoice{};
  // The messages-API stream handle's constructor. Required.
  MessagesStreamConstructor makeStream = nullptr;
};

// One attempt: body, send, stream. retryHint (optional) receives the server's Retry-After.
// Errors: the body writer's (nothing is sent), the send's, the constructor's.
[[nodiscard]] ModelStreamResult messagesStreamAttempt(ProviderClient& client,
                                                      const StreamAttemptInputs& inputs,
                                                      RetryHint* retryHint);

// Attempts until one gives a stream, an error is not retryable, the attempts run out (the last
// error), the abort flag is set during a sleep or the observer declines (Aborted).
// maxAttempts counts the first attempt (0 and 1 both mean one); baseDelayMs 0 means 500.
[[nodiscard]] ModelStreamResult connectWithRetry(ProviderClient& client,
                                                 const StreamAttemptInputs& inputs,
                                                 std::uint32_t maxAttempts,
                                                 std::uint64_t baseDelayMs,
                                                 const RetryObserver& observer);

// The failures a further attempt may cure: the connection errors and ServerError,
// TransientNetwork, RateLimited, BadGateway, ServiceUnavailable, StreamStalled.
[[nodiscard]] bool isRetryableError(Error e) noexcept;

// The back-off delay after `failedSoFar` failed attempts (0 for the first failure) without
// jitter: base x 2^min(failedSoFar, 6), at most 32000 ms; a base of 0 counts as 500.
[[nodiscard]] std::uint64_t backoffDelayMs(std::uint64_t baseDelayMs,
                                           std::uint32_t failedSoFar) noexcept;
// The delay with its jitter: d + r mod (d / 4 + 1) for d > 3, d itself otherwise.
[[nodiscard]] std::uint64_t jitteredDelayMs(std::uint64_t delayMs, std::uint64_t random) noexcept;

inline constexpr std::chrono::milliseconds kRetrySleepSlice{50};

// The request view of transcript messages: blocks borrow the transcript's texts.
[[nodiscard]] std::vector<RequestMessage> requestMessagesOf(
    std::span<const TranscriptMessage> messages);
// The caller's own list when it gave one, else the view of the transcript messages.
[[nodiscard]] std::vector<RequestMessage> requestMessagesOf(
    std::span<const TranscriptMessage> messages, const std::vector<RequestMessage>* given);

// The image-input override of the client's model-list entry for the model (ids compared
// ignoring ASCII case); not present without a matching entry.
[[nodiscard]] ImageInputOverride modelListImageInput(std::span<const ModelListEntry> modelList,
                                                     std::string_view model) noexcept;

}  // namespace engine::providers
