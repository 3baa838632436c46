// The OpenAI-style streaming request (chat completions or Responses) and its stream handle.
//
// openAiStreamRequest (slots 2 and 3 of the OpenAI-style provider record) prepares the request,
// writes the body the client's API takes, sends it with sendOpenAiRequest and, when the
// provider reports the credential expired, refreshes it once and sends the same body again.
// sendOpenAiRequest makes one exchange: a 200 answer becomes a ModelStream whose source is an
// OpenAiStream (the open response, still registered in the client's in-flight registry, read
// by the OpenAI-style stream parser); any other status is RequestFailed, or TokenExpired for a
// 401 whose body carries the expired-token code.
//
// Guarantees:
// - A request takes a slot of the process-wide model-request gate until its head arrives and
//   stays registered in the client's in-flight registry until its stream is closed; no failure
//   leaves a slot taken, a request registered or a request object alive.
// - The credential header value is built in buffers of our own and zeroed before they go.
// - Redirects are not followed, so the credential never travels to another host.
// - Log lines go to module "openai" and carry the request tag.
//
// Threads: the calls block the caller's thread; other threads reach a request only through the
// abort flag and the client's in-flight registry. The client's last-request fields and the
// credential swap of a refresh are written without a lock (one thread runs a client's turns).
//
//   ModelStreamResult opened = openAiStreamRequest(client, args);
//   if (!opened) return std::unexpected(opened.error());
//   for (;;) { auto next = opened->nextEvent(); if (!next || !*next) break; ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/dialect.h"
#include "engine/providers/in_flight.h"
#include "engine/providers/openai_stream.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/stream_event.h"
#include "engine/providers/transport.h"

namespace engine::providers {

// Where a client without a base URL sends: the public host and the path of its API.
inline constexpr std::string_view kDefaultOpenAiChatEndpoint =
    "https://api.openai.com/v1/chat/completions";
inline constexpr std::string_view kDefaultOpenAiResponsesEndpoint =
    "https://api.openai.com/v1/responses";
// How much of a refused request's body is read and logged.
inline constexpr std::size_t kOpenAiErrorBodyLimit = 4096;

// The source behind an OpenAI-style ModelStream. Destroying it is the stream's close: the
// request is unregistered first, then ended.
class OpenAiStream final : public ModelStreamSource {
 public:
  OpenAiStream(StreamingResponse response, std::vector<std::string> omittedImageToolIds,
               const AbortFlag* abortFlag, bool responses, const DialectTable& table);
  ~OpenAiStream() override;
  OpenAiStream(const OpenAiStream&) = delete;
  OpenAiStream& operator=(const OpenAiStream&) = delete;

  [[nodiscard]] StreamEventResult nextEvent() override;
  [[nodiscard]] std::span<const std::string> omittedImageToolIds() const noexcept override;
  [[nodiscard]] ModelStopReason stopReason() const noexcept override;
  [[nodiscard]] bool cutShort() const noexcept override;
  [[nodiscard]] std::string_view localRequestId() const noexcept override;
  [[nodiscard]] std::string_view serverRequestId() const noexcept override;
  [[nodiscard]] std::uint16_t httpStatus() const noexcept override;
  [[nodiscard]] std::uint32_t retryAttempt() const noexcept override;
  [[nodiscard]] std::string_view contentType() const noexcept override;

 private:
  StreamingResponse response_;
  std::vector<std::string> omittedImageToolIds_;
  OpenAiStreamState state_;
};

// The endpoint of a client: its base URL, else the public endpoint of its API.
[[nodiscard]] std::string_view openAiEndpoint(const ProviderClient& client) noexcept;

// One exchange of a finished body. omittedIds goes with the stream on success, stays the
// caller's on TokenExpired (for a resend) and is cleared on every other failure. retryNumber is
// 0 for a first attempt and 1 after a credential refresh. Errors: InvalidUrl, RequestFailed,
// OutOfMemory, Aborted, TransientNetwork (the head idle limit ran out), the head's read error,
// TokenExpired.
[[nodiscard]] ModelStreamResult sendOpenAiRequest(ProviderClient& client, std::string_view body,
                                                  const AbortFlag* abortFlag,
                                                  const DialectTable& table,
                                                  std::vector<std::string>& omittedIds,
                                                  std::uint32_t retryNumber);

// Slots 2 and 3: prepare, write the body (Responses or chat completions as the client speaks),
// send, and on TokenExpired refresh the credential once and resend. A missing or failing
// refresher, a credential that cannot be kept, or a second TokenExpired is RequestFailed. An
// empty system text or tool list is left out; an empty model override means the client's model.
[[nodiscard]] ModelStreamResult openAiStreamRequest(ProviderClient* client,
                                                    const StreamRequestArgs& args);

}  // namespace engine::providers
