// Provider clients and provider records.
//
// A ProviderClient is the engine's connection to one model provider of one wire family
// (messages API, OpenAI-style, Gemini). makeProvider creates it; makeProviderRecord wraps it in
// a ProviderRecord, 22 operation slots through which the turn loop, the facade's runs and the
// subagent and batch runners use it without knowing the family. An empty slot is a null
// pointer that callers test before calling.
//
// Guarantees:
// - Texts handed to makeProvider (credential, model id, base URL) are borrowed: they must
//   outlive the client. The options are read during the call only, apart from the
//   context-window override table, which is kept by reference.
// - Every secret the client owns (refreshed credentials and the credentials they replaced) is
//   overwritten with zero bytes before its memory is given back (SecretText).
// - Operations of one client run on the thread that runs the turn; cancelRequests (slot 5) may
//   be called from any thread. The messages-API model text is read under its own lock.
// - Teardown (destroyProvider, or dropping the handle) joins the liveness monitor; every
//   request must have been unregistered by then.
//
// Not here: the wire work of slots 2 to 4 (the transport and the stream parsers).
//
//   auto handle = makeProvider(0, key, "zoziri-sonnet-4-5", std::nullopt, false,
//                              builtinDialectLookup(), {});
//   ProviderRecord record = handle->record();
//   std::uint32_t window = record.contextWindow(record.client);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/api_error.h"
#include "engine/providers/auth_settings.h"
#include "engine/providers/chat_body.h"
#include "engine/providers/dialect.h"
#include "engine/providers/gemini_body.h"
#include "engine/providers/image_result.h"
#include "engine/providers/in_flight.h"
#include "engine/providers/model_limits.h"
#include "engine/providers/request_view.h"
#include "engine/providers/stream_event.h"
#include "engine/providers/tool_schema.h"
#include "engine/providers/transcript.h"
#include "engine/support/errors.h"
#include "platform/http/client.h"

namespace engine::providers {

// ---- Owned secrets ----

// A secret text in a heap buffer of its own (never in a small-string buffer), overwritten with
// zero bytes before the buffer is freed. Move-only.
class SecretText {
 public:
  SecretText() noexcept = default;
  // OutOfMemory when the buffer cannot be had.
  [[nodiscard]] static std::expected<SecretText, Error> copyOf(std::string_view text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

 private:
  void wipe() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Called with a secret's buffer after it was zeroed and right before it is freed. Tests use it
// to check the zeroing; null (the default) calls nothing. Not for production use.
using SecretReleaseObserver = void (*)(const char* bytes, std::size_t size);
void setSecretReleaseObserverForTesting(SecretReleaseObserver observer) noexcept;

// ---- Creation inputs ----

struct ProviderOptions {
  // How the transport builds the credential header; copied into messages-API and OpenAI-style
  // clients, ignored for Gemini.
  AuthSettings auth{};
  // The caller's per-model limits; deep-copied into a messages-API client only.
  const std::vector<ModelListEntry>* modelList = nullptr;
  // Kept by reference by every family; must outlive the client.
  const std::vector<ContextWindowOverride>* contextWindowOverrides = nullptr;
  // The caller's fixed max_tokens; kept by a messages-API client only.
  std::optional<std::uint32_t> maxTokensOverride{};
  // False: modelList, contextWindowOverrides and maxTokensOverride are all ignored.
  bool limitsPresent = false;
  // Replace the idle limits taken from the environment.
  std::optional<std::uint64_t> headIdleTimeoutMs{};
  std::optional<std::uint64_t> bodyIdleTimeoutMs{};
  // True: the client uses the caller's credential where it stands instead of a copy of its own,
  // so the key lives in one place only. The caller keeps it alive and unchanged for the
  // client's whole life (a Session's own SecretText, which outlives every client it makes).
  bool borrowCredential = false;
};

// Turns a credential that the provider reported expired into a fresh one. Used by the
// transport only when both members are present.
struct CredentialRefresher {
  void* context = nullptr;
  std::expected<SecretText, Error> (*function)(void* context, std::string_view current) = nullptr;
  [[nodiscard]] bool usable() const noexcept { return context != nullptr && function != nullptr; }
};

inline constexpr std::uint64_t kDefaultHeadIdleTimeoutMs = 120000;
inline constexpr std::string_view kHeadIdleTimeoutVariable = "QUARNIKS_STREAM_IDLE_TIMEOUT_MS";
inline constexpr std::string_view kBodyIdleTimeoutVariable = "QUARNIKS_STREAM_BODY_IDLE_TIMEOUT_MS";
// Where a messages-API client without a base URL sends; where a Gemini client without one
// sends (scheme and host only).
inline constexpr std::string_view kDefaultMessagesEndpoint = "https://api.sorvik.com/v1/messages";
inline constexpr std::string_view kDefaultGeminiEndpoint = "https://generativelanguage.googleapis.com";

// "anthropic", "openai", "gemini" ("" for the none family).
[[nodiscard]] std::string_view providerKindWord(WireFamily family) noexcept;

// The credential header a family's own protocol asks for, as a provider's connection test
// sends it: "x-api-key" with the key alone for the messages API, "authorization: Bearer" for
// the OpenAI-style families. Gemini clients send "x-goog-api-key" themselves and ignore it.
[[nodiscard]] AuthSettings familyAuthSettings(WireFamily family);

// A URL as log lines show it: user name and password in the authority, when there are any,
// become "***", and so does every non-empty query value (the names stay), so a credential
// written into a base URL or its query never reaches a log.
[[nodiscard]] std::string urlForLog(std::string_view url);

// ---- The client ----

struct ProviderHandle;

// What the last failed attempt of a request ran into: the facts a failed Run and a retry
// show in words. Reset when a request starts; written by the transport where an attempt fails.
enum class ProviderFailureKind : std::uint8_t {
  None = 0,
  // The provider answered with an error status; `message` is its own message, if it gave one.
  HttpStatus = 1,
  // No head came within the head idle limit (`idleMs`).
  NoAnswer = 2,
  // The connection could not be made or broke before the head (`error`).
  Unreachable = 3,
};

struct ProviderFailure {
  ProviderFailureKind kind = ProviderFailureKind::None;
  std::uint16_t status = 0;
  std::uint64_t idleMs = 0;
  Error error = Error::RequestFailed;
  // Valid UTF-8 without control characters, at most kProviderMessageMaxBytes bytes.
  std::string message;
};

inline constexpr std::size_t kProviderMessageMaxBytes = 300;

// The provider's own message in an error body: "error"."message" (or a top-level "message",
// or "error" when it is a string) of a JSON body, else the body's text; control characters
// become blanks, invalid UTF-8 is replaced, blanks at the ends go, and the text is cut on a
// character boundary to kProviderMessageMaxBytes.
[[nodiscard]] std::string providerMessageOf(std::string_view body);

// The failure in words: "The provider answered 500: Internal server error" (the status's
// reason phrase when the provider gave no message), "No answer for 120 s", "The provider
// could not be reached (ConnectFailed)". Empty for None.
[[nodiscard]] std::string describeProviderFailure(const ProviderFailure& failure);

class ProviderClient {
 public:
  ~ProviderClient();
  ProviderClient(const ProviderClient&) = delete;
  ProviderClient& operator=(const ProviderClient&) = delete;

  [[nodiscard]] WireFamily family() const noexcept { return family_; }
  [[nodiscard]] platform::http::Client& http() noexcept { return http_; }
  [[nodiscard]] InFlightRegistry& inFlight() noexcept { return inFlight_; }

  // The current model id (messages API: read under the model lock).
  [[nodiscard]] std::string_view model() const;
  // The credential in use: the caller's text, or the last refreshed credential.
  [[nodiscard]] std::string_view credential() const noexcept { return credential_; }
  [[nodiscard]] std::optional<std::string_view> baseUrl() const noexcept {
    if (!baseUrl_) return std::nullopt;
    return std::string_view(*baseUrl_);
  }
  [[nodiscard]] const AuthSettings& auth() const noexcept { return auth_; }
  [[nodiscard]] const DialectLookup& dialectLookup() const noexcept { return dialectLookup_; }
  [[nodiscard]] bool responses() const noexcept { return responses_; }

  [[nodiscard]] std::uint64_t headIdleLimitMs() const noexcept { return headIdleLimitMs_; }
  [[nodiscard]] std::optional<std::uint64_t> bodyIdleLimitMs() const noexcept {
    return bodyIdleLimitMs_;
  }

  // What the model-limit answers of this client read.
  [[nodiscard]] ModelLimitsView limitsView();
  [[nodiscard]] std::span<const ModelListEntry> modelList() const noexcept { return modelList_; }

  // Generation settings (slots 10 to 13 decide what each family exposes).
  [[nodiscard]] ReasoningEffortSetting reasoningEffort() const noexcept { return reasoningEffort_; }
  void setReasoningEffort(ReasoningEffortSetting setting) noexcept { reasoningEffort_ = setting; }
  [[nodiscard]] const SamplingOptions& samplingOptions() const noexcept { return sampling_; }
  void setSamplingOptions(const SamplingOptions& options) noexcept { sampling_ = options; }

  // The last request's identifiers, written by the transport.
  [[nodiscard]] std::string_view lastLocalRequestId() const noexcept { return lastLocalRequestId_; }
  [[nodiscard]] std::string_view lastServerRequestId() const noexcept {
    return lastServerRequestId_;
  }
  [[nodiscard]] std::uint16_t lastHttpStatus() const noexcept { return lastHttpStatus_; }
  [[nodiscard]] std::uint32_t lastRetryAttempt() const noexcept { return lastRetryAttempt_; }
  void setLastLocalRequestId(std::string_view id);
  // Keeps at most the first kServerRequestIdMaxBytes bytes.
  void setLastServerRequestId(std::string_view id);
  void setLastHttpStatus(std::uint16_t status) noexcept { lastHttpStatus_ = status; }
  // The last failed attempt's facts (see ProviderFailure).
  [[nodiscard]] const ProviderFailure& lastFailure() const noexcept { return lastFailure_; }
  void setLastFailure(ProviderFailure failure) noexcept { lastFailure_ = std::move(failure); }
  void clearLastFailure() noexcept { lastFailure_ = ProviderFailure{}; }
  void setLastRetryAttempt(std::uint32_t attempt) noexcept { lastRetryAttempt_ = attempt; }

  // The context-window details of the last request (messages API): set when a request was
  // refused for its context window, cleared when a request is answered with status 200.
  [[nodiscard]] const ContextWindowDetails& lastContextWindowDetails() const noexcept {
    return lastContextWindowDetails_;
  }
  void setLastContextWindowDetails(const ContextWindowDetails& details) noexcept {
    lastContextWindowDetails_ = details;
  }

  // Credential refresh (messages API and OpenAI-style). Created without a refresher.
  [[nodiscard]] const CredentialRefresher& credentialRefresher() const noexcept {
    return refresher_;
  }
  void setCredentialRefresher(CredentialRefresher refresher) noexcept { refresher_ = refresher; }
  // Makes a fresh credential the one in use. An earlier refreshed credential moves to the
  // replaced list and stays alive until teardown, because streams opened with it may still
  // refer to it. OutOfMemory when the list cannot grow: the fresh credential is then zeroed and
  // freed, and nothing changes.
  [[nodiscard]] std::expected<void, Error> adoptRefreshedCredential(SecretText fresh);
  [[nodiscard]] std::size_t replacedCredentialCount() const noexcept { return replaced_.size(); }

  // The Gemini client's cached-content table.
  [[nodiscard]] std::vector<CachedContentEntry>& cachedContents() noexcept { return cachedContents_; }

 private:
  friend std::expected<ProviderHandle, Error> makeProvider(
      std::uint8_t, std::string_view, std::string_view, std::optional<std::string_view>, bool,
      DialectLookup, const ProviderOptions&);
  ProviderClient(WireFamily family, platform::http::Client http);

  WireFamily family_;
  platform::http::Client http_;
  InFlightRegistry inFlight_;
  // The client keeps its own copies of the caller's texts, so it never outlives them: the
  // credential in a wiped buffer, the model and the base URL as plain strings.
  SecretText callerCredential_;
  std::string_view credential_;  // callerCredential_ or the last refreshed credential
  std::string model_;
  mutable std::mutex modelLock_;  // messages API: guards the model text
  std::optional<std::string> baseUrl_;
  DialectLookup dialectLookup_{};
  std::uint64_t headIdleLimitMs_ = kDefaultHeadIdleTimeoutMs;
  std::optional<std::uint64_t> bodyIdleLimitMs_{};

  std::string lastLocalRequestId_{};
  std::string lastServerRequestId_{};
  std::uint16_t lastHttpStatus_ = 0;
  std::uint32_t lastRetryAttempt_ = 0;
  ProviderFailure lastFailure_{};

  // Family-specific fields; which ones are used is decided by family_.
  AuthSettings auth_{};                                                // messages, OpenAI-style
  bool responses_ = false;                                             // OpenAI-style
  std::vector<ModelListEntry> modelList_{};                            // messages
  CatalogWarningOnce catalogWarning_{};                                // messages
  const std::vector<ContextWindowOverride>* contextWindowOverrides_ = nullptr;  // every family
  std::optional<std::uint32_t> maxTokensOverride_{};                   // messages
  ReasoningEffortSetting reasoningEffort_{};                           // every family
  SamplingOptions sampling_{};                                         // OpenAI-style, Gemini
  ContextWindowDetails lastContextWindowDetails_{};                    // messages
  CredentialRefresher refresher_{};                                    // messages, OpenAI-style
  std::optional<SecretText> refreshed_{};                              // messages, OpenAI-style
  std::vector<SecretText> replaced_{};                                 // messages, OpenAI-style
  std::vector<CachedContentEntry> cachedContents_{};                   // Gemini
};

// ---- Request arguments of slots 2 to 4 ----

// Called by the connect-retry loop around a failed attempt. Either callback answering false
// ends the retrying with Aborted. Both run on the thread that runs the turn.
struct RetryObserver {
  void* context = nullptr;
  bool (*onRetryScheduled)(void* context, std::uint32_t attempt, std::uint32_t maxAttempts,
                           std::uint64_t delayMs) = nullptr;
  bool (*beforeAttempt)(void* context, std::uint32_t attempt, std::uint32_t maxAttempts) = nullptr;
  bool present = false;
};

// One streamed model request as the turn loop asks for it.
struct StreamRequestArgs {
  std::span<const TranscriptMessage> messages;
  // The message list the caller built for this request (the turn loop's repaired transcript);
  // when set it is sent in place of `messages`. It borrows its texts from the caller, who keeps
  // them alive for the open.
  const std::vector<RequestMessage>* requestMessages = nullptr;
  std::string_view system;
  std::span<const ToolDefinition> tools;
  // The run's abort flag; also the owner tag of the request's in-flight entry.
  const AbortFlag* abortFlag = nullptr;
  // Empty: the client's model.
  std::string_view modelOverride;
  ToolChoiceRequest toolChoice{};
  // Attempts in all, the first included, and the base back-off delay (0: the default).
  std::uint32_t maxAttempts = 1;
  std::uint64_t baseDelayMs = 0;
  RetryObserver retryObserver{};
  // The latest user-authored text, for the stream's log lines.
  std::string_view displayQuery;
};

// One non-streaming messages request.
struct SendMessageArgs {
  std::span<const TranscriptMessage> messages;
  std::optional<std::string_view> system;
  std::optional<std::span<const ToolDefinition>> tools;
  std::optional<std::string_view> model;
};

struct ReplyToolCall {
  std::string id;
  std::string name;
  std::string input;
};

// The whole reply of a non-streaming request.
struct MessagesReply {
  std::string content;     // the raw first "content" array, brackets included
  std::string stopReason;  // the raw value after the first "stop_reason" key
  std::vector<ReplyToolCall> toolCalls;
  std::string_view serverRequestId;  // borrowed from the client until its next request
};

// ---- The record ----

struct ProviderRecord {
  ProviderClient* client = nullptr;  // word 0, passed first to every operation
  std::string_view (*modelName)(ProviderClient*) = nullptr;                                  // 1
  ModelStreamResult (*streamRequest)(ProviderClient*, const StreamRequestArgs&) = nullptr;   // 2
  ModelStreamResult (*sendMessageStream)(ProviderClient*, const StreamRequestArgs&) = nullptr;  // 3
  std::expected<MessagesReply, Error> (*sendMessage)(ProviderClient*,
                                                     const SendMessageArgs&) = nullptr;     // 4
  void (*cancelRequests)(ProviderClient*, const void* ownerTag) = nullptr;                   // 5
  std::uint32_t (*maxOutputTokens)(ProviderClient*) = nullptr;                               // 6
  std::uint32_t (*contextWindow)(ProviderClient*) = nullptr;                                 // 7
  std::uint32_t (*maxOutputTokensFor)(ProviderClient*, std::string_view model) = nullptr;    // 8
  std::uint32_t (*contextWindowFor)(ProviderClient*, std::string_view model) = nullptr;      // 9
  ReasoningEffortSetting (*getReasoningEffort)(ProviderClient*) = nullptr;                   // 10
  void (*setReasoningEffort)(ProviderClient*, ReasoningEffortSetting) = nullptr;             // 11
  SamplingOptions (*getSamplingOptions)(ProviderClient*) = nullptr;                          // 12
  void (*setSamplingOptions)(ProviderClient*, const SamplingOptions&) = nullptr;             // 13
  bool (*supportsCapability)(ProviderClient*, Capability) = nullptr;                         // 14
  bool (*supportsCapabilityFor)(ProviderClient*, Capability, std::string_view) = nullptr;    // 15
  // The ids of image-capable models of the client's list; they borrow from the client.
  std::expected<std::vector<std::string_view>, Error> (*listModels)(ProviderClient*) = nullptr;  // 16
  std::string_view (*lastLocalRequestId)(ProviderClient*) = nullptr;                         // 17
  std::string_view (*lastServerRequestId)(ProviderClient*) = nullptr;                        // 18
  std::uint16_t (*lastHttpStatus)(ProviderClient*) = nullptr;                                // 19
  std::uint32_t (*lastRetryAttempt)(ProviderClient*) = nullptr;                              // 20
  ContextWindowDetails (*lastContextWindowDetails)(ProviderClient*) = nullptr;               // 21
  std::string_view (*endpoint)(ProviderClient*) = nullptr;                                   // 22
  const ProviderFailure* (*lastFailure)(ProviderClient*) = nullptr;                          // 23
};

// Fills the record with the family's operations. Pure. The none family ends the process.
[[nodiscard]] ProviderRecord makeProviderRecord(ProviderClient* client, WireFamily family);

// ---- Creation and teardown ----

// A client and its family, owned until destroyProvider (or the handle's destruction).
struct ProviderHandle {
  std::unique_ptr<ProviderClient> client;
  WireFamily family = WireFamily::None;

  [[nodiscard]] ProviderRecord record() const { return makeProviderRecord(client.get(), family); }
};

// Creates a client of the family in the low two bits of `family` (3 ends the process). The
// responses flag matters to the OpenAI-style family only. OutOfMemory when a part cannot be
// made; then nothing is left behind.
[[nodiscard]] std::expected<ProviderHandle, Error> makeProvider(
    std::uint8_t family, std::string_view credential, std::string_view model,
    std::optional<std::string_view> baseUrl, bool responses, DialectLookup dialectLookup,
    const ProviderOptions& options);

// Tears the client down: owned secrets zeroed and freed, the in-flight registry shut down (its
// monitor joined), the HTTP client closed. The handle is empty afterwards.
void destroyProvider(ProviderHandle& handle) noexcept;

// The configuration a run keeps so that its child runs can get clients of their own. The
// texts and lists it holds are what the child clients borrow, so it must outlive them.
struct ChildProviderConfig {
  std::mutex lock;      // held for the whole creation of a child's client
  bool closed = false;  // set when the run hands out no more clients
  std::uint8_t family = 0;
  bool responses = false;
  std::string credential;
  std::optional<std::string> baseUrl;
  std::string model;
  DialectLookup dialectLookup = builtinDialectLookup();
  // The options; when modelListRef is set, it stands for options.modelList, else the inline
  // list does (when limits are present).
  ProviderOptions options{};
  std::vector<ModelListEntry> inlineModelList;
  const std::vector<ModelListEntry>* modelListRef = nullptr;
};

// A fresh client for a child run made from the parent's configuration, under its lock.
// RegistryClosed when the configuration is closed; otherwise what makeProvider answers.
[[nodiscard]] std::expected<ProviderHandle, Error> providerForChildRun(ChildProviderConfig& config);

}  // namespace engine::providers
