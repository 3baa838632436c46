// Divisions: the stream handle; the send (one exchange); the request (prepare, body, send and
// the one refresh).
#include "engine/providers/openai_request.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "engine/providers/chat_body.h"
#include "engine/providers/connect_retry.h"
#include "engine/providers/internal/stream_setup.h"
#include "engine/providers/model_limits.h"
#include "engine/support/logger.h"
#include "platform/http/url.h"

namespace engine::providers {

namespace {

using engine::support::LogLevel;
using engine::support::logCallSiteReq;
namespace http = platform::http;

constexpr std::string_view kModule = kOpenAiLogModule;
// This family's providers cache prompt prefixes on their own; the log line says so.
constexpr std::string_view kCacheMode = "automatic_prefix";

// An unset effort and one without a name both read as default, so the log field is never blank.
std::string_view effortWord(const ReasoningEffortSetting& setting) noexcept {
  if (!setting.set) return "default";
  const std::string_view word = reasoningEffortName(setting.effort);
  return word.empty() ? std::string_view("default") : word;
}

// The result is a view into the argument and lasts no longer than it does. Text made up of blanks
// alone becomes empty.
std::string_view trimSpacesTabs(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The POST with the two headers of this family: the content type and the credential.
std::expected<void, Error> buildOptions(http::RequestOptions& options, http::Url url,
                                        const CredentialHeader& auth, std::size_t bodyLength) {
  try {
    options.method = http::Method::Post;
    options.url = std::move(url);
    // Room for both headers is made up front, so the vector does not reallocate while the
    // credential is added; keep the count in step with the headers.
    options.headers.reserve(2);
    options.headers.push_back({"content-type", "application/json"});
    appendSecretHeader(options, auth.name(), auth.value());
    // This must equal the number of bytes later given to sendBody; the caller takes both from the
    // same body.
    options.bodyLength = bodyLength;
    // A provider endpoint has no business redirecting a model request, and the credential
    // header would go along to wherever the redirect points.
    options.followRedirects = false;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

}  // namespace

// ---- The stream handle ----

OpenAiStream::OpenAiStream(StreamingResponse response, std::vector<std::string> omittedImageToolIds,
                           const AbortFlag* abortFlag, bool responses, const DialectTable& table)
    : response_(std::move(response)), omittedImageToolIds_(std::move(omittedImageToolIds)) {
  // Uses the member and not the parameter, which has been moved from and ends with the
  // constructor.
  internal::attachResponse(state_, response_, abortFlag);
  state_.localRequestId = response_.localRequestId;
  state_.responses = responses;
  state_.table = table;
}

OpenAiStream::~OpenAiStream() {
  // The entry goes before the request, so no cancel callback can reach a freed request.
  response_.close();
}

// The parser records its progress in state_, which stopReason and cutShort also read, so their
// answers reflect only the events pulled so far.
StreamEventResult OpenAiStream::nextEvent() { return nextOpenAiEvent(state_); }

std::span<const std::string> OpenAiStream::omittedImageToolIds() const noexcept {
  return omittedImageToolIds_;
}
ModelStopReason OpenAiStream::stopReason() const noexcept { return state_.stopReason; }
bool OpenAiStream::cutShort() const noexcept { return state_.cutShort; }
std::string_view OpenAiStream::localRequestId() const noexcept { return response_.localRequestId; }
std::string_view OpenAiStream::serverRequestId() const noexcept {
  return response_.serverRequestId;
}
std::uint16_t OpenAiStream::httpStatus() const noexcept { return response_.status; }
std::uint32_t OpenAiStream::retryAttempt() const noexcept { return response_.retryAttempt; }
std::string_view OpenAiStream::contentType() const noexcept {
  return internal::responseContentType(response_);
}

// ---- The send ----

std::string_view openAiEndpoint(const ProviderClient& client) noexcept {
  // A base URL is used whole: no path is appended, so it has to include the path of the API.
  if (client.baseUrl()) return *client.baseUrl();
  return client.responses() ? kDefaultOpenAiResponsesEndpoint : kDefaultOpenAiChatEndpoint;
}

// Checks that need no shared resource come first, then the slot, the request and its registration
// are taken in that order. An early return destroys the locals in reverse, so the registration
// ends before the request it points to.
ModelStreamResult sendOpenAiRequest(ProviderClient& client, std::string_view body,
                                    const AbortFlag* abortFlag, const DialectTable& table,
                                    std::vector<std::string>& omittedIds,
                                    std::uint32_t retryNumber) {
  // Every failure but TokenExpired releases the ids; TokenExpired leaves them for the resend.
  auto fail = [&omittedIds](Error e) -> ModelStreamResult {
    if (e != Error::TokenExpired) omittedIds.clear();
    return std::unexpected(e);
  };

  // A new tag for each exchange, so a resend after a refresh logs under a different tag than the
  // first attempt.
  const std::string tag = newRequestId();
  client.setLastLocalRequestId(tag);
  // Cleared first, so that a failure found after the call belongs to this exchange.
  client.clearLastFailure();
  const std::string_view endpoint = openAiEndpoint(client);
  // The check spares the work of preparing the arguments when the level is off. The body appears
  // only as a byte count.
  if (engine::support::logEnabled(kModule, LogLevel::Info)) {
    logCallSiteReq(kModule, LogLevel::Info, tag,
                   "POST {} model={} body_bytes={} cache_mode={} reasoning_effort={}",
                   urlForLog(endpoint), client.model(), body.size(), kCacheMode,
                   effortWord(client.reasoningEffort()));
  }

  auto url = http::parseUrl(endpoint);
  if (!url) return fail(Error::InvalidUrl);

  auto auth = materializeAuthHeader(client.auth(), client.credential());
  if (!auth) {
    logCallSiteReq(kModule, LogLevel::Error, tag, "auth header materialization failed: {}",
                   errorName(auth.error()));
    return fail(Error::RequestFailed);
  }
  http::RequestOptions options;
  // Declared after options and therefore destroyed before it, while the headers still exist to be
  // wiped; this covers every return below.
  const HeaderWipe wipeHeaders{options};
  if (auto built = buildOptions(options, std::move(*url), *auth, body.size()); !built) {
    return fail(built.error());
  }
  // The headers now hold the credential, so this value is not kept through the waits that follow.
  auth->wipe();

  // This may wait for other requests to give up a slot; the abort flag is passed along so that the
  // wait can end early.
  auto slot = acquireRequestSlot(modelRequestSlotGate(), abortFlag);
  if (!slot) return fail(slot.error());

  auto opened = client.http().open(options);
  if (!opened) {
    // This family names the HTTP client's own error: no failure is counted as ConnectFailed.
    const Error e = engineErrorOf(opened.error());
    logCallSiteReq(kModule, LogLevel::Error, tag, "request init failed: {}", errorName(e));
    // The precise error goes to the log only; the caller sees RequestFailed.
    return fail(Error::RequestFailed);
  }
  std::unique_ptr<http::Request> request = std::move(*opened);
  // The address identifies the request in the registry. It stays valid when the unique_ptr is
  // moved into the response below, since the request object itself does not move.
  http::Request* key = request.get();

  // In flight from here on, so cancelRequests and the monitor reach the head wait.
  InFlightRegistry& registry = client.inFlight();
  if (auto reg = registry.registerInFlight(abortFlag, key, &cancelInFlightRequest,
                                           client.headIdleLimitMs());
      !reg) {
    return fail(Error::OutOfMemory);
  }
  InFlightRegistration registration(registry, key);

  if (auto sent = request->sendBody(body); !sent) {
    logCallSiteReq(kModule, LogLevel::Error, tag, "send body failed: {}",
                   errorName(engineErrorOf(sent.error())));
    return fail(Error::RequestFailed);
  }

  auto headResult = request->receiveHead();
  if (!headResult) {
    // A head wait that ran out of time also surfaces as a failed read, so the registry is asked
    // whether its limit fired. This has to happen while the request is still registered under its
    // key.
    if (const StallInfo stall = registry.stallInfoFor(key); stall.fired) {
      reportHeadStall(tag, stall.idleAtFire, client.headIdleLimitMs());
      client.setLastFailure(
          {.kind = ProviderFailureKind::NoAnswer, .idleMs = client.headIdleLimitMs(), .message = {}});
      return fail(Error::TransientNetwork);
    }
    const Error e = engineErrorOf(headResult.error());
    logCallSiteReq(kModule, LogLevel::Error, tag, "receiveHead failed: {}", errorName(e));
    // Unlike the earlier steps, a failed head read passes its own error on.
    return fail(e);
  }
  const http::ResponseHead& head = **headResult;
  client.setLastHttpStatus(head.status);
  // A missing header gives an empty id.
  client.setLastServerRequestId(
      trimSpacesTabs(head.find(kServerRequestIdHeader).value_or(std::string_view{})));
  // Given back before any body is read, so a long answer does not keep other requests waiting.
  releaseRequestSlot(*slot);

  // Any other status is a failure, including other successful ones such as 204.
  if (head.status != 200) {
    ErrorBodyReading reading =
        readErrorBody(*request, tag, kModule, head.status, kOpenAiErrorBodyLimit);
    client.setLastFailure({.kind = ProviderFailureKind::HttpStatus,
                           .status = head.status,
                           .message = std::move(reading.message)});
    // On TokenExpired the ids survive in the caller's vector; the failure recorded above is
    // cleared again when the resend starts.
    return fail(reading.tokenExpired ? Error::TokenExpired : Error::RequestFailed);
  }

  // The head has arrived, so the idle limit changes from the one for the first answer to the one
  // for gaps within the body.
  registry.armBodyIdleLimit(key, bodyIdleLimitFor(client.bodyIdleLimitMs(),
                                                  client.headIdleLimitMs(),
                                                  kOpenAiMaxOutputTokens));
  try {
    StreamingResponse open;
    open.localRequestId = tag;
    open.serverRequestId = std::string(client.lastServerRequestId());
    open.head = &head;
    open.status = head.status;
    open.retryAttempt = retryNumber;
    open.registry = &registry;
    open.request = std::move(request);
    // Follows the string copies and the move of the request: if a copy throws, the registration is
    // still the one to unregister, and afterwards the open response has all it needs to do so.
    registration.handOver();
    // From here the open response unregisters itself, also when the stream cannot be made.
    auto stream = std::make_unique<OpenAiStream>(std::move(open), std::move(omittedIds),
                                                 abortFlag, client.responses(), table);
    return ModelStream(std::move(stream));
  } catch (const std::bad_alloc&) {
    // The ids may already have been moved into the stream's constructor; clearing a moved-from
    // vector is still valid.
    return fail(Error::OutOfMemory);
  }
}

// ---- The request ----

ModelStreamResult openAiStreamRequest(ProviderClient* client, const StreamRequestArgs& args) {
  OpenAiClientSettings settings;
  settings.model = client->model();
  settings.responses = client->responses();
  settings.reasoningEffort = client->reasoningEffort();
  settings.sampling = client->samplingOptions();
  settings.dialectLookup = client->dialectLookup();

  // These three outlive the block below because both sends use them: the body is written once and
  // a resend repeats the same bytes.
  std::vector<std::string> omittedIds;
  std::string body;
  DialectTable table;
  try {
    // Kept as a named local because the accounting's ids borrow from it until they are copied at
    // the end of this block.
    const std::vector<RequestMessage> messages = requestMessagesOf(args.messages, args.requestMessages);
    OpenAiRequestInput input;
    input.messages = messages;
    if (!args.system.empty()) input.system = args.system;
    if (!args.tools.empty()) input.tools = args.tools;
    if (!args.modelOverride.empty()) input.model = args.modelOverride;
    input.toolChoice = args.toolChoice;
    const PreparedOpenAiRequest prepared = prepareOpenAiRequest(settings, input);
    table = prepared.table;
    ImageAccounting accounting;
    auto written = writeOpenAiBody(settings, input, prepared, accounting);
    // Nothing has been sent and no field of the client has changed yet, so the writer's error is
    // returned as it is.
    if (!written) return std::unexpected(written.error());
    body = std::move(*written);
    // The accounting's ids borrow from the messages; the stream keeps copies of its own.
    omittedIds = internal::ownedOmittedIds(accounting);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }

  client->setLastRetryAttempt(0);
  ModelStreamResult first = sendOpenAiRequest(*client, body, args.abortFlag, table, omittedIds, 0);
  // Success and every error except an expired token end here; only in that one case are the ids
  // still present for a second send.
  if (first || first.error() != Error::TokenExpired) return first;

  const CredentialRefresher& refresher = client->credentialRefresher();
  // From this point TokenExpired is turned into RequestFailed, so callers of this function never
  // see it.
  if (!refresher.usable()) return std::unexpected(Error::RequestFailed);
  auto fresh = refresher.function(refresher.context, client->credential());
  if (!fresh) return std::unexpected(Error::RequestFailed);
  // The earlier refreshed credential stays alive in the client: open streams may refer to it.
  if (auto adopted = client->adoptRefreshedCredential(std::move(*fresh)); !adopted) {
    // The send reads the credential from the client, so without adopting the new one a resend
    // would repeat the rejected one.
    return std::unexpected(Error::RequestFailed);
  }
  client->setLastRetryAttempt(1);

  // The header is built anew from the client's credential, which is now the refreshed one; the 1
  // reaches the stream as its retry attempt.
  ModelStreamResult second =
      sendOpenAiRequest(*client, body, args.abortFlag, table, omittedIds, 1);
  // A second expiry does not lead to another refresh, which limits a call to two exchanges.
  if (!second && second.error() == Error::TokenExpired) return std::unexpected(Error::RequestFailed);
  return second;
}

}  // namespace engine::providers
