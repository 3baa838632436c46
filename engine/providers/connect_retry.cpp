/*
 * Opens a streaming model request and repeats it while the failure looks temporary.
 * connectWithRetry drives messagesStreamAttempt, which builds the body anew from the same inputs,
 * sends it and hands the open response to the stream constructor. An attempt reports its failure
 * as an Error and a server-given delay through the RetryHint; the loop classifies the first and
 * lets the second replace its own back-off. The failure count and the hint live on the loop's
 * stack, so nothing carries over from one call to the next.
 */
#include "engine/providers/connect_retry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "engine/providers/model_limits.h"
#include "engine/support/clock.h"
#include "engine/support/logger.h"
#include "platform/crypto/random.h"

namespace engine::providers {
namespace {

using engine::support::LogLevel;
using engine::support::logCallSite;

constexpr std::string_view kModule = kTransportLogModule;
constexpr std::uint64_t kDefaultBaseDelayMs = 500;
// Caps the back-off before jitter, so a jittered sleep can reach 40000 ms (32000 + 32000 / 4). A
// Retry-After delay is not held to it.
constexpr std::uint64_t kMaxDelayMs = 32000;
constexpr std::uint32_t kTlsAttemptCap = 3;

// 64 random bits for the jitter. Without the kernel's random source the jitter only has to
// differ between callers, so the clock, an address and the attempt number stand in.
std::uint64_t jitterBits(const void* state, std::uint32_t failedSoFar) noexcept {
  std::array<std::uint8_t, 8> bytes{};
  if (platform::crypto::randomBytes(bytes)) {
    std::uint64_t r = 0;
    std::memcpy(&r, bytes.data(), sizeof r);
    return r;
  }
  return engine::support::nowMonotonicMs() ^ reinterpret_cast<std::uintptr_t>(state) ^
         (std::uint64_t{failedSoFar} + 1);
}

// Sleeps in slices of at most 50 ms; false as soon as the abort flag is seen set (before every
// slice and after the last).
bool sleepUnlessAborted(std::uint64_t delayMs, const AbortFlag* abortFlag) {
  std::uint64_t left = delayMs;
  for (;;) {
    // Checked before the test for zero, so a set flag wins even with a delay of 0. A delay of 120
    // ms sleeps 50, 50 and 20 ms with four checks.
    if (abortRequested(abortFlag)) return false;
    if (left == 0) return true;
    const std::uint64_t slice =
        std::min<std::uint64_t>(left, static_cast<std::uint64_t>(kRetrySleepSlice.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    left -= slice;
  }
}

}  // namespace

// The result must not outlive the transcript whose texts it borrows. A message without blocks
// stays in the list as an empty one.
std::vector<RequestMessage> requestMessagesOf(std::span<const TranscriptMessage> messages) {
  std::vector<RequestMessage> out;
  out.reserve(messages.size());
  for (const TranscriptMessage& m : messages) {
    RequestMessage r;
    r.role = m.assistant ? 1 : 0;
    r.blocks.reserve(m.blocks.size());
    for (const ContentBlock& b : m.blocks) r.blocks.push_back(requestBlockOf(b));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RequestMessage> requestMessagesOf(std::span<const TranscriptMessage> messages,
                                              const std::vector<RequestMessage>* given) {
  // A given list that is empty still wins over the transcript.
  if (given != nullptr) return *given;
  return requestMessagesOf(messages);
}

ImageInputOverride modelListImageInput(std::span<const ModelListEntry> modelList,
                                       std::string_view model) noexcept {
  for (const ModelListEntry& entry : modelList) {
    if (!modelIdEquals(entry.id, model)) continue;
    // The first entry with a matching id decides: if it has no flag, later duplicates are not
    // looked at.
    if (!entry.imageInput) return {};
    return {*entry.imageInput, true};
  }
  return {};
}

bool isRetryableError(Error e) noexcept {
  switch (e) {
    case Error::ServerError:
    case Error::TransientNetwork:
    case Error::RateLimited:
    case Error::BadGateway:
    case Error::ServiceUnavailable:
    case Error::StreamStalled:
      return true;
    default:
      return isConnectionError(e);
  }
}

std::uint64_t backoffDelayMs(std::uint64_t baseDelayMs, std::uint32_t failedSoFar) noexcept {
  // The base is clamped before the shift so that no high bits get lost: 2^63 shifted by one would
  // become 0, while 32000 << 6 fits easily.
  const std::uint64_t base = std::min(baseDelayMs == 0 ? kDefaultBaseDelayMs : baseDelayMs,
                                      kMaxDelayMs);
  const std::uint32_t shift = std::min<std::uint32_t>(failedSoFar, 6);
  return std::min(base << shift, kMaxDelayMs);
}

std::uint64_t jitteredDelayMs(std::uint64_t delayMs, std::uint64_t random) noexcept {
  if (delayMs <= 3) return delayMs;
  // The + 1 puts the full quarter within reach: 500 becomes 500 to 625. Jitter only lengthens the
  // delay.
  return delayMs + random % (delayMs / 4 + 1);
}

ModelStreamResult messagesStreamAttempt(ProviderClient& client, const StreamAttemptInputs& inputs,
                                        RetryHint* retryHint) {
  try {
    // 1-4: model, dialect, image override, output limit.
    const std::string model(inputs.model ? *inputs.model : client.model());
    MessagesDialect dialect{lookupDialect(client.dialectLookup(), WireFamily::Messages, model),
                            modelListImageInput(client.modelList(), model)};
    const std::uint32_t maxTokens = maxOutputTokensFor(client.limitsView(), model);

    // 5: the body.
    const std::vector<RequestMessage> messages = requestMessagesOf(inputs.messages, inputs.requestMessages);
    MessagesRequest request;
    request.model = model;
    request.messages = messages;
    request.system = inputs.system;
    request.tools = inputs.tools;
    request.toolChoice = inputs.toolChoice;
    request.cacheControl = CacheControl{};
    request.maxTokens = maxTokens;
    request.stream = true;
    request.reasoningEffort = client.reasoningEffort();
    ImageAccounting accounting;
    std::expected<std::string, Error> body = writeMessagesBody(request, dialect, accounting);
    if (!body) return std::unexpected(body.error());

    // 6-7: send; the body goes right after, whatever the outcome.
    ModelResponseResult sent = sendWithTokenRefresh(client, *body, true, inputs.abortFlag,
                                                    retryHint, maxTokens);
    body = std::string{};
    if (!sent) return std::unexpected(sent.error());

    // 8: the stream takes the open response over; on its failure the response is closed.
    StreamingResponse open = std::move(*sent).takeStreaming();
    if (inputs.makeStream == nullptr) return std::unexpected(Error::NotImplemented);
    return inputs.makeStream(client, std::move(open), accounting, inputs.abortFlag);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

ModelStreamResult connectWithRetry(ProviderClient& client, const StreamAttemptInputs& inputs,
                                   std::uint32_t maxAttempts, std::uint64_t baseDelayMs,
                                   const RetryObserver& observer) {
  RetryHint hint;
  for (std::uint32_t failed = 0;; ++failed) {
    // Cleared so that a Retry-After from an earlier answer cannot set the sleep after a later
    // failure that brought none.
    hint = {};
    ModelStreamResult attempt = messagesStreamAttempt(client, inputs, &hint);
    if (attempt) return attempt;
    const Error e = attempt.error();

    // Stays 0 for an error that is not retryable, which makes the check below end the loop. The
    // failure count spans different errors: a TLS failure on attempt 3, after two resets, already
    // meets the cap of 3.
    std::uint32_t limit = 0;
    if (e == Error::TlsInitializationFailed) {
      limit = std::min(maxAttempts, kTlsAttemptCap);
    } else if (isRetryableError(e)) {
      limit = maxAttempts;
    }
    if (std::uint64_t{failed} + 1 >= limit) {
      logCallSite(kModule, LogLevel::Error, "stream connect failed after {} attempt(s): {}",
                  failed + 1, errorName(e));
      return std::unexpected(e);
    }

    // The server's Retry-After is honoured exactly; only our own back-off is jittered.
    std::uint64_t delay = hint.delayMs;
    if (!hint.present) {
      delay = jitteredDelayMs(backoffDelayMs(baseDelayMs, failed), jitterBits(&hint, failed));
    }
    // Asked before the sleep, so declining costs no wait. The number passed is that of the attempt
    // that just failed; a null callback counts as consent.
    if (observer.present && observer.onRetryScheduled != nullptr &&
        !observer.onRetryScheduled(observer.context, failed + 1, limit, delay)) {
      return std::unexpected(Error::Aborted);
    }
    logCallSite(kModule, LogLevel::Warn, "stream connect retry {}/{} after {}; sleeping {}ms",
                failed + 1, limit, errorName(e), delay);
    if (!sleepUnlessAborted(delay, inputs.abortFlag)) return std::unexpected(Error::Aborted);
    // Asked after the sleep, with the number of the attempt about to start: 2 after the first
    // failure.
    if (observer.present && observer.beforeAttempt != nullptr &&
        !observer.beforeAttempt(observer.context, failed + 2, limit)) {
      return std::unexpected(Error::Aborted);
    }
  }
}

}  // namespace engine::providers
