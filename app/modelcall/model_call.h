// The application's own one-shot model call, apart from the agent engine: one non-streaming
// request to a model provider of one of the four protocol families, and the whole reply read
// into one answer text, its token usage and a stop class.
//
//   ModelCallTarget target{.allocator = a, .transport = http.transport(), .credential = key,
//                          .endpointUrl = url, .modelId = "m",
//                          .family = ModelCallFamily::AnthropicMessages};
//   ModelCallMessage message{.text = "hi", .role = 0};
//   ModelCallRequest request{.system = "s", .messages = &message, .messageCount = 1,
//                            .maxOutputTokens = 64};
//   ModelCallCancel cancel = makeModelCallCancel(target);   // shared with the caller's watchdog
//   ModelCallResult result = callModelOnce(target, request, cancel);
//   if (!result.failed) use(result.reply.text); freeModelReply(result);
//
// Guarantees:
// - One attempt: no retry, no streaming, no tools, no sampling options; the only tuning sent is
//   the maximum number of output tokens.
// - The call blocks its thread for the whole exchange and has no time-out of its own. A caller
//   that wants one runs a watchdog that calls fireModelCallCancel; the call then ends
//   cancelled. It must not run on the UI thread.
// - Every buffer of the call comes from the target's allocator. The reply buffer (4 MiB), the
//   credential-bearing header values and the authorization scratch are overwritten with zeros
//   before they are freed, on every path; the request body (user text) is zeroed too. The
//   reply buffer is zeroed whole, since a transport may have written past what it reported
//   before it failed.
// - The reply body of a failed HTTP status is never parsed, so a provider's error text never
//   reaches the result.
// - The call reads the target and the request only and writes only its result.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"

namespace app {

// The protocol family of a call, numbered as the call's own two bits (callers translate their
// model reference's family by name).
enum class ModelCallFamily : std::uint8_t {
  OpenaiResponses = 0,
  OpenaiChatCompletions = 1,
  AnthropicMessages = 2,
  GeminiNative = 3,
};

// ---- What the transport sees ----

inline constexpr std::size_t kModelHttpHeaderCapacity = 6;
inline constexpr std::size_t kModelReplyBufferBytes = 4 * 1024 * 1024;

struct HttpHeaderEntry {
  std::string_view name;   // static text
  std::string_view value;  // the request's own copy
  std::uint8_t sensitive = 0;  // 1 for the credential-bearing header
};

struct ModelHttpRequestView {
  std::string_view url;
  const HttpHeaderEntry* headers = nullptr;
  std::size_t headerCount = 0;
  std::string_view body;
};

struct TransportReply {
  // The bytes written at the start of the caller's reply buffer, also when the exchange
  // failed: the reply body, or what arrived of it.
  std::size_t bodyLength = 0;
  std::uint16_t status = 0;
  std::uint16_t error = 0;     // an app::Error number; 0 when the exchange completed
};

struct ModelCallCancel;

// A transport lent by the caller. send performs one POST of the body with the headers and
// writes the reply body into the buffer (the capacity is always kModelReplyBufferBytes); an
// exchange abandoned because of the cancel record reports Cancelled. cancel aborts an exchange
// in progress; it is called by the caller's watchdog (through fireModelCallCancel), never by
// callModelOnce. The cancel operation may be absent.
struct ModelTransport {
  void* context = nullptr;
  TransportReply (*send)(void* context, const ModelHttpRequestView& request, ModelCallCancel& cancel,
                         char* buffer, std::size_t capacity) noexcept = nullptr;
  void (*cancel)(void* context, ModelCallCancel& cancel) noexcept = nullptr;
};

// ---- The call ----

// Built by the caller from its provider binding; read-only during a call. The texts are views;
// a target made by makeModelCallTarget owns them.
struct ModelCallTarget {
  StateAllocator allocator{};
  ModelTransport transport{};
  std::string_view sourceId{};     // for the owner; the call does not read it
  std::string_view credential{};   // the provider's API key: a secret
  // The complete request URL; for GeminiNative the provider's base URL.
  std::string_view endpointUrl{};
  std::string_view modelId{};
  ModelCallFamily family = ModelCallFamily::OpenaiResponses;
};

// A target on the heap, its four texts copied (all through `allocator`). OutOfMemory.
[[nodiscard]] std::expected<ModelCallTarget*, Error> makeModelCallTarget(const ModelCallTarget& from) noexcept;
// Zeroes the credential's bytes, frees the four texts, then the record (null: nothing).
void releaseModelCallTarget(ModelCallTarget* target) noexcept;

struct ModelCallMessage {
  std::string_view text;  // UTF-8, not empty
  std::uint8_t role = 0;  // bit 0 set: assistant; clear: user
};

struct ModelCallRequest {
  std::string_view system{};  // may be empty
  const ModelCallMessage* messages = nullptr;
  std::size_t messageCount = 0;
  std::uint64_t maxOutputTokens = 0;
};

// Shared by the call, the caller's watchdog and the transport for the whole call.
struct ModelCallCancel {
  void* transportContext = nullptr;
  void (*cancel)(void* context, ModelCallCancel& cancel) noexcept = nullptr;
  std::atomic<std::uint32_t> cancelled{0};  // 0 live, 1 cancelled
};

// Points a cancel record at the target's transport (flag live).
void initModelCallCancel(ModelCallCancel& cancel, const ModelCallTarget& target) noexcept;
// Sets the flag by exchange; only the one that changed it from 0 calls the transport's cancel
// (when there is one). True for that one.
bool fireModelCallCancel(ModelCallCancel& cancel) noexcept;

struct ModelUsage {
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;
  friend bool operator==(const ModelUsage&, const ModelUsage&) = default;
};

enum class ModelStopClass : std::uint8_t { Complete = 0, MaxTokens = 1, StopSequence = 2, Refusal = 3, Filtered = 4 };

// The success part: an answer of 1 byte to 1 MiB owned by the caller, freed through `owner`.
struct ModelReply {
  StateAllocator owner{};
  char* text = nullptr;
  std::size_t textLength = 0;
  ModelUsage usage{};
  ModelStopClass stop = ModelStopClass::Complete;
  [[nodiscard]] std::string_view view() const noexcept { return {text, textLength}; }
};

enum class ModelCallFailureKind : std::uint16_t {
  InvalidRequest = 1,
  Cancelled = 2,
  Transport = 3,   // detail: the transport cause 0..6 in its low byte
  HttpStatus = 4,  // detail: the status in the low 16 bits, its class in the next byte
  MalformedReply = 5,
  UnsupportedReply = 6,
  Other = 7,
  OutOfMemory = 8,
};

// The transport causes of a Transport failure.
enum class TransportCause : std::uint8_t { Dns = 0, Connect = 1, Tls = 2, Write = 3, Stream = 4, Protocol = 5, Unexpected = 6 };

struct ModelCallFailure {
  std::uint32_t detail = 0;
  ModelCallFailureKind kind = ModelCallFailureKind::Other;

  [[nodiscard]] std::uint16_t httpStatus() const noexcept { return static_cast<std::uint16_t>(detail & 0xFFFF); }
  [[nodiscard]] std::uint8_t statusClass() const noexcept { return static_cast<std::uint8_t>((detail >> 16) & 0xFF); }
  [[nodiscard]] std::uint8_t transportCause() const noexcept { return static_cast<std::uint8_t>(detail & 0xFF); }
};

struct ModelCallResult {
  ModelReply reply{};         // when failed == 0
  ModelCallFailure failure{};  // when failed == 1
  std::uint8_t failed = 1;
};

// The call; see the header comment. Never throws.
[[nodiscard]] ModelCallResult callModelOnce(const ModelCallTarget& target, const ModelCallRequest& request,
                                            ModelCallCancel& cancel) noexcept;

// Zeroes and frees a successful result's answer text (nothing for a failed one) and clears it.
void freeModelReply(ModelCallResult& result) noexcept;
void freeModelReply(ModelReply& reply) noexcept;

// The status class stored after an HTTP status: 400, 409, 422 -> 0; 401 -> 1; 403 -> 2;
// 404 -> 3; 429 -> 4; 500 to 599 -> 5; any other -> 6.
[[nodiscard]] std::uint8_t classifyHttpStatus(std::uint16_t status) noexcept;
// A transport's error value as the call's failure.
[[nodiscard]] ModelCallFailure classifyTransportError(Error error) noexcept;

// ---- Building the request (exposed for tests and benchmarks) ----

// The request of one call as it goes to the transport: URL, body and up to six headers, each
// held in storage of its own from the allocator.
struct ModelHttpRequest {
  StateAllocator allocator{};
  char* url = nullptr;
  std::size_t urlLength = 0;
  char* body = nullptr;
  std::size_t bodyLength = 0;
  std::size_t headerCount = 0;
  HttpHeaderEntry headers[kModelHttpHeaderCapacity]{};
  char* headerStorage[kModelHttpHeaderCapacity]{};

  [[nodiscard]] ModelHttpRequestView view() const noexcept {
    return {{url, urlLength}, headers, headerCount, {body, bodyLength}};
  }
};

// The checks of a request, in order: InvalidRequest, Other or Cancelled as the failure.
[[nodiscard]] std::expected<void, ModelCallFailure> checkModelCallRequest(const ModelCallRequest& request,
                                                                          const ModelCallCancel& cancel) noexcept;
// The URL, body and headers of the target's family; ResourceLimit (a body over 16 MiB, a
// seventh header) or OutOfMemory. On failure nothing is left allocated.
[[nodiscard]] std::expected<void, Error> buildModelHttpRequest(ModelHttpRequest& out, const ModelCallTarget& target,
                                                               const ModelCallRequest& request) noexcept;
// Adds one header whose value is copied into storage of its own (sensitive: the value is
// zeroed when the request is destroyed); ResourceLimit past six headers, OutOfMemory.
[[nodiscard]] std::expected<void, Error> addModelHttpHeader(ModelHttpRequest& request, std::string_view name,
                                                            std::string_view value, bool sensitive) noexcept;
// Zeroes every sensitive header value and the body, frees everything and clears the record.
void destroyModelHttpRequest(ModelHttpRequest& request) noexcept;

}  // namespace app
