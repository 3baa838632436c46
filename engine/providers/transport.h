// The request transport of the model provider client: one finished request body in, one HTTP
// exchange out.
//
// sendModelRequest posts a messages-API body to the client's endpoint and hands back either the
// open response, whose body a stream parser reads (StreamingResponse), or the whole body
// (FullBody), or an engine error. sendWithTokenRefresh adds one credential refresh and one
// re-send when the provider reports the credential expired. The other pieces here (request
// tags, the credential header, status classes, error bodies, Retry-After, the body idle limit,
// the connection-error test) are shared with the other families' sends.
//
// Guarantees:
// - Every exchange takes a slot of the process-wide model-request gate from before the request
//   is opened until its response head arrives, and is registered in the client's in-flight
//   registry from its opening until it is finished, so cancelRequests and the liveness monitor
//   can cut it while it connects, waits for its head or reads its body.
// - No failure leaves a request registered, a slot taken or a request object alive. A
//   StreamingResponse leaves still registered; destroying it (or close()) unregisters it first
//   and then releases the request.
// - The credential header value is built in a buffer of our own and overwritten with zero bytes
//   before it is freed. The HTTP client zeroes its own copies (the header list); libcurl's
//   internal copy of the request head is freed without zeroing, a limit we accept.
// - Log lines go to module "client" and carry the request tag.
//
// Threads: the calls run on, and block, the caller's thread. Other threads reach a request only
// through the abort flag and the in-flight registry. The client's last-request fields are
// written without a lock: with two requests on one client at once they describe the last
// writer.
//
//   RetryHint hint;
//   auto sent = sendWithTokenRefresh(client, body, /*streaming=*/true, abortFlag, &hint, 8192);
//   if (!sent) return std::unexpected(sent.error());
//   StreamingResponse open = std::move(*sent).takeStreaming();
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/providers/api_error.h"
#include "engine/providers/auth_settings.h"
#include "engine/providers/in_flight.h"
#include "engine/providers/provider_client.h"
#include "engine/support/errors.h"
#include "platform/http/client.h"
#include "platform/http/errors.h"

namespace engine::providers {

inline constexpr std::string_view kTransportLogModule = "client";
// How much of an error body is read, logged and classified.
inline constexpr std::size_t kErrorBodyLimit = 2048;
// The largest whole body a non-streaming request accepts.
inline constexpr std::size_t kFullBodyLimit = 1048576;
// The response header that carries the provider's own id of the request.
inline constexpr std::string_view kServerRequestIdHeader = "x-sorvik-request-id";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// ---- Results ----

// The open response of a streaming request: status 200, body unread, the request still
// registered in `registry` with its body idle limit armed. The stream that takes it over reads
// the body through `request` and finally closes it (or lets it go out of scope).
struct StreamingResponse {
  StreamingResponse() noexcept = default;
  StreamingResponse(StreamingResponse&&) noexcept = default;
  StreamingResponse& operator=(StreamingResponse&& other) noexcept;
  StreamingResponse(const StreamingResponse&) = delete;
  StreamingResponse& operator=(const StreamingResponse&) = delete;
  ~StreamingResponse() { close(); }

  // Unregisters the request from the registry, then releases it. Idempotent.
  void close() noexcept;
  [[nodiscard]] bool isOpen() const noexcept { return request != nullptr; }

  std::unique_ptr<platform::http::Request> request;
  const platform::http::ResponseHead* head = nullptr;  // owned by the request
  InFlightRegistry* registry = nullptr;                // where the request is registered
  std::string localRequestId;                          // the 12-character request tag
  std::string serverRequestId;                         // at most kServerRequestIdMaxBytes
  std::uint16_t status = 0;
  std::uint32_t retryAttempt = 0;  // 1 when the request was re-sent after a credential refresh
};

// The whole body of a non-streaming request.
struct FullBody {
  std::string body;
  std::string_view serverRequestId;  // the client's field: valid until its next request
  std::string localRequestId;
};

// What a successful send hands back: a StreamingResponse when streaming was asked for, else a
// FullBody.
class ModelResponse {
 public:
  explicit ModelResponse(StreamingResponse streaming) noexcept : value_(std::move(streaming)) {}
  explicit ModelResponse(FullBody full) noexcept : value_(std::move(full)) {}

  [[nodiscard]] bool isStreaming() const noexcept { return value_.index() == 0; }
  // Asking for the variant the value does not hold is a broken invariant: the process ends.
  [[nodiscard]] StreamingResponse& streaming() noexcept;
  [[nodiscard]] FullBody& fullBody() noexcept;
  [[nodiscard]] StreamingResponse takeStreaming() && noexcept { return std::move(streaming()); }
  [[nodiscard]] FullBody takeFullBody() && noexcept { return std::move(fullBody()); }

 private:
  std::variant<StreamingResponse, FullBody> value_;
};

using ModelResponseResult = std::expected<ModelResponse, Error>;

// The server's wish for the next attempt's delay (Retry-After). The retry loop clears it before
// each attempt and prefers it to its own back-off.
struct RetryHint {
  std::uint64_t delayMs = 0;
  bool present = false;
  friend bool operator==(const RetryHint&, const RetryHint&) = default;
};

// ---- Sending ----

// Posts `body` (the caller's; read only) to the client's endpoint with the messages-API
// headers. abortFlag is the caller's cancellation byte and the owner tag of the in-flight
// entry; retryHint, when given, receives the response's Retry-After; maxTokens only feeds the
// body idle limit. Writes the client's last local id, status, server id and context-window
// details. Errors: InvalidUrl; RequestFailed; Aborted; the connection errors and
// TransientNetwork; OutOfMemory (registration); the status errors of httpErrorFor; for a whole
// body also StreamStalled.
[[nodiscard]] ModelResponseResult sendModelRequest(ProviderClient& client, std::string_view body,
                                                   bool streaming, const AbortFlag* abortFlag,
                                                   RetryHint* retryHint, std::uint32_t maxTokens);

// sendModelRequest, with one credential refresh and one re-send when the answer is
// TokenExpired. Unauthorized when there is no usable refresher, the refresher fails, the fresh
// credential cannot be kept, or the re-send is refused as expired again. Sets the client's
// lastRetryAttempt (0, or 1 after a refresh).
[[nodiscard]] ModelResponseResult sendWithTokenRefresh(ProviderClient& client,
                                                       std::string_view body, bool streaming,
                                                       const AbortFlag* abortFlag,
                                                       RetryHint* retryHint,
                                                       std::uint32_t maxTokens);

// ---- Request tags ----

// A fresh 12-character tag: requestIdSeed() as 8 lower-case hex digits, then the low 16 bits
// of a process-wide counter (incremented atomically, the value before the increment used) as 4.
[[nodiscard]] std::string newRequestId();
// The tag of a seed and a counter value.
[[nodiscard]] std::string formatRequestId(std::uint32_t seed, std::uint32_t counter);
void setRequestCounterForTesting(std::uint32_t value) noexcept;

// ---- The credential header ----

// A credential header whose value is zeroed before its memory goes. Move-only.
class CredentialHeader {
 public:
  CredentialHeader() noexcept = default;
  CredentialHeader(std::string name, std::string value) noexcept
      : name_(std::move(name)), value_(std::move(value)) {}
  CredentialHeader(CredentialHeader&& other) noexcept;
  CredentialHeader& operator=(CredentialHeader&& other) noexcept;
  CredentialHeader(const CredentialHeader&) = delete;
  CredentialHeader& operator=(const CredentialHeader&) = delete;
  ~CredentialHeader() { wipe(); }

  [[nodiscard]] std::string_view name() const noexcept { return name_; }
  [[nodiscard]] std::string_view value() const noexcept { return value_; }
  // Zeroes and empties the value.
  void wipe() noexcept;

 private:
  std::string name_;
  std::string value_;
};

// The header by the settings: not present means bearer ("authorization: Bearer <credential>");
// raw sends the credential alone under headerName; prefixed puts valuePrefix right in front
// of it. Errors: EmptyCredentialMaterial, SignedAdapterRequired (kinds 3 and up), OutOfMemory.
[[nodiscard]] std::expected<CredentialHeader, Error> materializeAuthHeader(
    const AuthSettings& settings, std::string_view credential);

// ---- The request's pieces every family's send shares ----

// Secret texts get at least this much room so they never live in a string's inline buffer:
// a move then hands the heap buffer over instead of leaving a copy in the source.
inline constexpr std::size_t kSecretMinCapacity = 32;

// Appends a header whose value is a secret, its buffer reserved first so that no growth
// leaves a copy behind. Throws std::bad_alloc.
void appendSecretHeader(platform::http::RequestOptions& options, std::string_view name,
                        std::string_view value);

// Zeroes every header value of the options when it goes (the credential is one of them).
// Declare it right after the options, so that it runs on every exit.
struct HeaderWipe {
  explicit HeaderWipe(platform::http::RequestOptions& wiped) noexcept : options(wiped) {}
  HeaderWipe(const HeaderWipe&) = delete;
  HeaderWipe& operator=(const HeaderWipe&) = delete;
  ~HeaderWipe();

  platform::http::RequestOptions& options;
};

// An open request's registration in the in-flight registry, undone on every exit that does not
// hand the request over (to a StreamingResponse, which unregisters it itself).
class InFlightRegistration {
 public:
  InFlightRegistration(InFlightRegistry& registry, const void* request) noexcept
      : registry_(&registry), request_(request) {}
  InFlightRegistration(const InFlightRegistration&) = delete;
  InFlightRegistration& operator=(const InFlightRegistration&) = delete;
  ~InFlightRegistration() {
    if (registry_ != nullptr) registry_->unregisterInFlight(request_);
  }
  void handOver() noexcept { registry_ = nullptr; }

 private:
  InFlightRegistry* registry_;
  const void* request_;
};

// The warning of a send whose head idle limit cut the connection, under the family's module.
void logHeadStall(std::string_view module, std::string_view localRequestId, std::uint64_t idleMs,
                  std::uint64_t limitMs) noexcept;

// ---- Statuses and error bodies ----

struct StatusClass {
  bool isError = false;
  std::uint8_t errorClass = 0;  // 0 (401), 1 (429), 2 (500), 3 (502), 4 (503), 5 (any other)
  friend bool operator==(const StatusClass&, const StatusClass&) = default;
};
[[nodiscard]] StatusClass classifyStatus(std::uint16_t status) noexcept;

struct ErrorBodyReading {
  ContextWindowDetails details{};  // all absent unless isContextWindow
  bool isContextWindow = false;
  bool tokenExpired = false;
  // The provider's own message (providerMessageOf); filled by readErrorBody only.
  std::string message;
};

// Reads at most `limit` bytes of an error response's body (a read failure leaves the text
// empty), logs it at ERROR under `module` with the tag, and classifies it.
[[nodiscard]] ErrorBodyReading readErrorBody(platform::http::Request& request,
                                             std::string_view requestTag, std::string_view module,
                                             std::uint16_t status, std::size_t limit);
// The classification of an error body text (what readErrorBody does after reading).
[[nodiscard]] ErrorBodyReading classifyErrorBody(std::string_view text, std::uint16_t status);
// Whether the text holds a "code" member whose value is exactly "token_expired" (white space
// allowed around the colon).
[[nodiscard]] bool hasTokenExpiredCode(std::string_view text) noexcept;

// The engine error of a refused request: TokenExpired/Unauthorized, RateLimited, ServerError,
// BadGateway, ServiceUnavailable, ContextWindowExceeded/HttpError.
[[nodiscard]] Error httpErrorFor(std::uint8_t errorClass, bool tokenExpired,
                                 bool isContextWindow) noexcept;

// The first Retry-After header of a raw response head: seconds (capped at 60) or an HTTP date
// (its distance from now, capped at 60000 ms; 0 for the past). Absent when there is none or its
// value is neither.
[[nodiscard]] RetryHint parseRetryAfter(std::string_view rawHead);
// The same against a given "now" (seconds since 1970-01-01 UTC).
[[nodiscard]] RetryHint parseRetryAfterAt(std::string_view rawHead, std::int64_t nowSeconds);

// ---- Limits and errors ----

// The body idle limit of a request: the client's body limit when set; otherwise, when the head
// limit is not 0, maxTokens x 100 clamped to 600000..1800000; otherwise 0 (not watched).
[[nodiscard]] std::uint64_t bodyIdleLimitFor(std::optional<std::uint64_t> bodyIdleLimitMs,
                                             std::uint64_t headIdleLimitMs,
                                             std::uint32_t maxTokens) noexcept;

// The connection failures: a retry on a new connection may cure them.
[[nodiscard]] bool isConnectionError(Error e) noexcept;

// The engine value of an HTTP client failure (the same name).
[[nodiscard]] Error engineErrorOf(platform::http::Error e) noexcept;

// The engine value of a failed open (connect and TLS): engineErrorOf, except that the HTTP
// client's Unexpected, which is how a refused or timed-out connect comes back, is ConnectFailed.
[[nodiscard]] Error openErrorOf(platform::http::Error e) noexcept;

// ---- Fault injection ----

// A fault for the next `remaining` requests of a client. error 0 (none) lets them pass while
// still counting down. Stage 24 with Unexpected stands for a failed connect (ConnectFailed).
struct RequestFaultHook {
  std::uint32_t remaining = 0;
  std::optional<Error> error{};
  std::uint8_t stage = 0;
};
inline constexpr std::uint8_t kFaultStageConnect = 24;

// Hangs a hook on a client (null takes it off). The hook must outlive its use; take it off
// before the client is destroyed.
void setRequestFaultHookForTesting(const ProviderClient* client, RequestFaultHook* hook);

}  // namespace engine::providers
