// The messages-API streaming requests and the stream handle they return.
//
// sendMessageStream (slot 3 of the messages-API provider record) runs the connect-retry loop
// and streamRequest (slot 2) makes a single attempt; both hand back a ModelStream whose source
// is a MessagesStream: the open response, still registered in the client's in-flight registry,
// with the messages stream parser reading its body on the first nextEvent.
//
// Guarantees:
// - The request stays registered from its send until the handle is closed (or destroyed), so
//   cancelRequests with the run's owner tag and the liveness monitor can cut it while its
//   events are pulled. Closing unregisters it first and then ends the request.
// - An opening failure comes back as the result's error; nothing is left to release.
// - The readers (stopReason, ids, status, retry marker, context-window details) may be called
//   before the first event and after the end.
//
// Threads: the handle belongs to the thread that opened it; other threads reach the stream only
// through the abort flag and the client's in-flight registry.
//
//   ModelStreamResult opened = sendMessageStream(&client, args);
//   if (!opened) return std::unexpected(opened.error());
//   for (;;) { auto next = opened->nextEvent(); if (!next || !*next) break; ... }
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/api_error.h"
#include "engine/providers/in_flight.h"
#include "engine/providers/messages_body.h"
#include "engine/providers/messages_stream.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/stream_event.h"
#include "engine/providers/transport.h"

namespace engine::providers {

// The source behind a messages-API ModelStream. Destroying it is the stream's close.
class MessagesStream final : public ModelStreamSource {
 public:
  // Takes the open response over; the ids are the tool_use ids whose image results the request
  // body replaced by text.
  MessagesStream(StreamingResponse response, std::vector<std::string> omittedImageToolIds,
                 const AbortFlag* abortFlag, std::string displayQuery);
  ~MessagesStream() override;
  MessagesStream(const MessagesStream&) = delete;
  MessagesStream& operator=(const MessagesStream&) = delete;

  [[nodiscard]] StreamEventResult nextEvent() override;
  [[nodiscard]] std::span<const std::string> omittedImageToolIds() const noexcept override;
  [[nodiscard]] ModelStopReason stopReason() const noexcept override;
  [[nodiscard]] std::string_view localRequestId() const noexcept override;
  [[nodiscard]] std::string_view serverRequestId() const noexcept override;
  [[nodiscard]] std::uint16_t httpStatus() const noexcept override;
  [[nodiscard]] std::uint32_t retryAttempt() const noexcept override;
  [[nodiscard]] std::string_view contentType() const noexcept override;
  [[nodiscard]] ContextWindowDetails contextWindowDetails() const noexcept override;
  [[nodiscard]] bool cutShort() const noexcept override;

  [[nodiscard]] const MessagesStreamState& stateForTesting() const noexcept { return state_; }

 private:
  StreamingResponse response_;
  std::vector<std::string> omittedImageToolIds_;
  MessagesStreamState state_;
};

// The stream constructor the connect-retry loop calls after a successful send: copies the
// accounting's omitted ids and wraps the response. OutOfMemory closes the response first.
[[nodiscard]] ModelStreamResult openMessagesStream(ProviderClient& client,
                                                   StreamingResponse response,
                                                   const ImageAccounting& accounting,
                                                   const AbortFlag* abortFlag);

// Slot 3: the streamed request with connect retries (args.maxAttempts, args.baseDelayMs,
// args.retryObserver). An empty system text or tool list is left out of the body; an empty
// model override means the client's current model.
[[nodiscard]] ModelStreamResult sendMessageStream(ProviderClient* client,
                                                  const StreamRequestArgs& args);

// Slot 2: the same request as one attempt, without retries, observer or Retry-After.
[[nodiscard]] ModelStreamResult streamRequest(ProviderClient* client,
                                              const StreamRequestArgs& args);

}  // namespace engine::providers
