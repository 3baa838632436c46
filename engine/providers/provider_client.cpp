/*
 * Builds provider clients, holds their credentials and state, and exposes them through a record of
 * function pointers that looks the same for every wire family. makeProvider checks the family,
 * opens the HTTP client, copies the settings and returns an owning handle; makeProviderRecord then
 * fills the slots with the small adapter functions below, which forward to the client or to the
 * family's request code. The record holds a plain pointer to the client and must not be used after
 * destroyProvider. Secrets live in SecretText buffers that are zeroed before they are freed, while
 * the rest of the client sees the current one through a view. The last functions turn a provider's
 * error answer into one short line for the user.
 */
#include "engine/providers/provider_client.h"

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/providers/gemini_stream.h"
#include "engine/providers/messages_once.h"
#include "engine/providers/messages_request.h"
#include "engine/providers/openai_request.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "platform/http/status_words.h"
#include "platform/json/parse.h"

namespace engine::providers {
namespace {

using engine::support::LogLevel;
using engine::support::logCallSite;

constexpr std::string_view kLogModule = "mp";

// Atomic because a secret may be released on one thread while a test sets the observer on another.
// Null means nobody is told.
std::atomic<SecretReleaseObserver> gSecretObserver{nullptr};

// Reached when a family that cannot have a client gets as far as a switch over families. It does
// not return, so callers need no result for that branch.
[[noreturn]] void brokenFamily() noexcept {
  logCallSite(kLogModule, LogLevel::Error, "broken invariant: wire family 3 in a provider client");
  std::abort();
}

// An idle limit from the environment: an unsigned decimal number, else none.
std::optional<std::uint64_t> idleLimitFromEnvironment(std::string_view name) {
  // The name is copied into a string because getenv needs a terminating zero, which a string_view
  // does not promise. A value that is not a plain number counts as unset, so a typing error leaves
  // the default in force.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  auto parsed = engine::support::parseUnsignedDecimal(value);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// ---- Slot operations shared by the families ----

void cancelRequestsOf(ProviderClient* c, const void* ownerTag) {
  c->inFlight().cancelRequests(ownerTag);
}

std::string_view modelNameOf(ProviderClient* c) { return c->model(); }

std::uint32_t maxOutputTokensOf(ProviderClient* c) {
  // The limits view is built anew for each question, so an answer reflects the client's present
  // model list and overrides.
  return maxOutputTokensFor(c->limitsView(), c->model());
}
std::uint32_t contextWindowOf(ProviderClient* c) {
  return contextWindowFor(c->limitsView(), c->model());
}
std::uint32_t maxOutputTokensForModel(ProviderClient* c, std::string_view model) {
  return maxOutputTokensFor(c->limitsView(), model);
}
std::uint32_t contextWindowForModel(ProviderClient* c, std::string_view model) {
  return contextWindowFor(c->limitsView(), model);
}
bool supportsCapabilityOf(ProviderClient* c, Capability capability) {
  return supportsCapabilityFor(c->limitsView(), capability, c->model());
}
bool supportsCapabilityForModel(ProviderClient* c, Capability capability, std::string_view model) {
  return supportsCapabilityFor(c->limitsView(), capability, model);
}

ReasoningEffortSetting storedReasoningEffort(ProviderClient* c) { return c->reasoningEffort(); }
void storeReasoningEffort(ProviderClient* c, ReasoningEffortSetting s) { c->setReasoningEffort(s); }
ReasoningEffortSetting noReasoningEffort(ProviderClient*) { return {}; }

SamplingOptions noSamplingOptions(ProviderClient*) { return {}; }

// The stored options; the client's effort stands in when the options carry none.
SamplingOptions storedSamplingOptions(ProviderClient* c) {
  // Works on a copy: filling in the effort changes what the caller sees, not the stored options.
  SamplingOptions options = c->samplingOptions();
  if (!options.reasoningEffort.set) options.reasoningEffort = c->reasoningEffort();
  return options;
}

// Stores the options; an effort they set also becomes the client's setting.
void storeSamplingOptions(ProviderClient* c, const SamplingOptions& options) {
  c->setSamplingOptions(options);
  // Options without an effort leave the client's setting alone. An effort stored earlier therefore
  // comes back from storedSamplingOptions even after newer options that say nothing about it.
  if (options.reasoningEffort.set) c->setReasoningEffort(options.reasoningEffort);
}

std::expected<std::vector<std::string_view>, Error> imageModelsOf(ProviderClient* c) {
  // Slots report failures as values, so an allocation failure is turned into an error here and
  // does not leave through the function pointer.
  try {
    return listImageModels(c->modelList());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::string_view lastLocalRequestIdOf(ProviderClient* c) { return c->lastLocalRequestId(); }
std::string_view lastServerRequestIdOf(ProviderClient* c) { return c->lastServerRequestId(); }
std::uint16_t lastHttpStatusOf(ProviderClient* c) { return c->lastHttpStatus(); }
std::uint32_t lastRetryAttemptOf(ProviderClient* c) { return c->lastRetryAttempt(); }
ContextWindowDetails lastContextWindowDetailsOf(ProviderClient* c) {
  return c->lastContextWindowDetails();
}
// A client without a base URL gives an empty view, so callers need no separate case for it.
std::string_view endpointOf(ProviderClient* c) { return c->baseUrl().value_or(std::string_view{}); }
// Points at the client's own record, so the pointer is good only as long as the client.
const ProviderFailure* lastFailureOf(ProviderClient* c) { return &c->lastFailure(); }

// ---- Wire operations ----

ModelStreamResult messagesStreamRequest(ProviderClient* c, const StreamRequestArgs& args) {
  return streamRequest(c, args);
}
ModelStreamResult messagesSendMessageStream(ProviderClient* c, const StreamRequestArgs& args) {
  return sendMessageStream(c, args);
}
std::expected<MessagesReply, Error> messagesSendMessage(ProviderClient* c,
                                                        const SendMessageArgs& args) {
  return sendMessage(c, args);
}
ModelStreamResult geminiStreamRequest(ProviderClient* c, const StreamRequestArgs& args) {
  // Passing a reference selects the overload that does the work. With the pointer this adapter
  // would call itself without end.
  return geminiStreamRequest(*c, args);
}

// The OpenAI-style and Gemini families have no streaming entry of their own: slot 3 is slot 2.
ModelStreamResult openAiSendMessageStream(ProviderClient* c, const StreamRequestArgs& args) {
  return openAiStreamRequest(c, args);
}
ModelStreamResult geminiSendMessageStream(ProviderClient* c, const StreamRequestArgs& args) {
  return geminiStreamRequest(c, args);
}

// The final answer of slot 4 for the families without a non-streaming request.
std::expected<MessagesReply, Error> sendMessageUnavailable(ProviderClient*, const SendMessageArgs&) {
  return std::unexpected(Error::NotImplemented);
}

}  // namespace

// ---- SecretText ----

std::expected<SecretText, Error> SecretText::copyOf(std::string_view text) {
  // An empty text needs no buffer: the result keeps a null pointer and size 0, which wipe treats
  // as nothing to do. The copy has no terminating zero, so it must be read through its size.
  SecretText secret;
  if (text.empty()) return secret;
  secret.data_ = new (std::nothrow) char[text.size()];
  if (secret.data_ == nullptr) return std::unexpected(Error::OutOfMemory);
  secret.size_ = text.size();
  std::memcpy(secret.data_, text.data(), text.size());
  return secret;
}

// The source is left empty, so each buffer has one owner and is wiped once. The buffer keeps its
// address, and views taken before the move stay valid.
SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without this check a self-assignment would wipe and free the very secret it is meant to keep.
  if (this != &other) {
    wipe();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

// Can be called repeatedly: after the first time the pointer is null and the call returns at once.
void SecretText::wipe() noexcept {
  if (data_ == nullptr) return;
  // explicit_bzero is not removed as a dead store, unlike a memset before delete.
  explicit_bzero(data_, size_);
  // Called between zeroing and freeing, the one moment when an observer can read the buffer and
  // see that it holds zeros.
  if (SecretReleaseObserver observer = gSecretObserver.load()) observer(data_, size_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

// Affects every secret of the process from now on; null switches the observer off again.
void setSecretReleaseObserverForTesting(SecretReleaseObserver observer) noexcept {
  gSecretObserver.store(observer);
}

// ---- ProviderClient ----

AuthSettings familyAuthSettings(WireFamily family) {
  // Only the Messages family has a default header for its key. The others get empty settings.
  if (family == WireFamily::Messages) {
    return AuthSettings{.headerName = "x-api-key", .valuePrefix = {}, .kind = kAuthKindRaw, .present = true};
  }
  return AuthSettings{};
}

std::string_view providerKindWord(WireFamily family) noexcept {
  switch (family) {
    case WireFamily::Messages:
      return "anthropic";
    case WireFamily::OpenAi:
      return "openai";
    case WireFamily::Gemini:
      return "gemini";
    case WireFamily::None:
      break;
  }
  return "";
}

std::string urlForLog(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The host part ends at the first slash, question mark or hash, so an at sign further on is not
  // taken for the end of a user part. Without any of these find_first_of gives npos, which min
  // turns into the length.
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authority), url.size());
  // The last at sign counts, so a password that contains one is hidden completely. The position is
  // relative to the start of the host part: in the example that part starts at 4 and `at` is 3, so
  // copying resumes at 7 with "@h".
  const std::size_t at = url.substr(authority, authorityEnd - authority).rfind('@');
  std::string out;
  if (at == std::string_view::npos) {
    out.append(url.substr(0, authorityEnd));
  } else {
    out.append(url.substr(0, authority)).append("***").append(url.substr(authority + at, authorityEnd - authority - at));
  }
  // The query: a key can travel as a value ("?key=..."), so every value goes as the userinfo
  // does; the names stay. The fragment is kept.
  const std::size_t fragment = std::min(url.find('#', authorityEnd), url.size());
  // Limited by the fragment, since a question mark after the hash belongs to the fragment and
  // starts no query.
  const std::size_t query = std::min(url.find('?', authorityEnd), fragment);
  out.append(url.substr(authorityEnd, query - authorityEnd));
  if (query < fragment) {
    std::string_view rest = url.substr(query + 1, fragment - query - 1);
    out.push_back('?');
    // Runs once per piece between ampersands and stops after the piece that no ampersand follows.
    // Empty pieces are kept, so "k=1&" becomes "k=***&".
    for (bool first = true;; first = false) {
      const std::size_t amp = std::min(rest.find('&'), rest.size());
      const std::string_view piece = rest.substr(0, amp);
      if (!first) out.push_back('&');
      // Splits at the first equals sign, so a value with further ones, as in "k=a=b", is hidden
      // whole. A name without a value has nothing to hide and is copied.
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos || eq + 1 == piece.size()) {
        out.append(piece);
      } else {
        out.append(piece.substr(0, eq + 1)).append("***");
      }
      if (amp == rest.size()) break;
      rest.remove_prefix(amp + 1);
    }
  }
  // Without a fragment the position equals the length, for which substr gives an empty view and
  // does not throw.
  out.append(url.substr(fragment));
  return out;
}

ProviderClient::ProviderClient(WireFamily family, platform::http::Client http)
    : family_(family), http_(std::move(http)) {}

ProviderClient::~ProviderClient() {
  // Secrets first, so no path below can leave one in freed memory.
  replaced_.clear();
  refreshed_.reset();
  // The view is cleared along with the buffers it may point into, so nothing later in the teardown
  // can read through it.
  credential_ = {};
  callerCredential_ = SecretText{};
  // Ends the in-flight bookkeeping while the HTTP client still exists.
  inFlight_.shutdown();
  modelList_ = {};
  cachedContents_ = {};
  // The HTTP client closes as the last member goes.
}

std::string_view ProviderClient::model() const {
  // The model lock is taken for the Messages family alone; the other families read the name
  // directly.
  if (family_ != WireFamily::Messages) return model_;
  std::lock_guard guard(modelLock_);
  return model_;
}

ModelLimitsView ProviderClient::limitsView() {
  // The warning state is passed as a pointer to the client's own member, so calls made through
  // different views share it. A view must not outlive the client.
  return ModelLimitsView{.family = family_,
                         .modelList = modelList_,
                         .contextWindowOverrides = contextWindowOverrides_,
                         .maxTokensOverride = maxTokensOverride_,
                         .dialectLookup = dialectLookup_,
                         .catalogWarning = &catalogWarning_};
}

void ProviderClient::setLastLocalRequestId(std::string_view id) {
  // Ids longer than the limit are cut and shorter ones are taken whole.
  lastLocalRequestId_.assign(id.substr(0, kLocalRequestIdLength));
}

void ProviderClient::setLastServerRequestId(std::string_view id) {
  lastServerRequestId_.assign(id.substr(0, kServerRequestIdMaxBytes));
}

// Makes a new secret the current credential. The one it replaces is kept until the client is
// destroyed, because views of it may still be held; moving it into the list does not move its
// bytes. The caller's original credential stays as well.
std::expected<void, Error> ProviderClient::adoptRefreshedCredential(SecretText fresh) {
  if (refreshed_) {
    try {
      // If the list cannot grow, nothing has been moved yet, and the client goes on with the
      // credential it had.
      replaced_.push_back(std::move(*refreshed_));
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);  // `fresh` is zeroed as it goes
    }
  }
  refreshed_ = std::move(fresh);
  // Must follow the assignment, because the view has to point into the buffer that `refreshed_`
  // now owns.
  credential_ = refreshed_->view();
  return {};
}

// ---- Records ----

ProviderRecord makeProviderRecord(ProviderClient* client, WireFamily family) {
  // The slots up to the switch are common to all families. A slot that a family's branch does not
  // set keeps the record's default, so callers must check optional ones: listModels, for instance,
  // is filled for Messages alone.
  ProviderRecord r;
  r.client = client;
  r.modelName = &modelNameOf;
  r.cancelRequests = &cancelRequestsOf;
  r.maxOutputTokens = &maxOutputTokensOf;
  r.contextWindow = &contextWindowOf;
  r.maxOutputTokensFor = &maxOutputTokensForModel;
  r.contextWindowFor = &contextWindowForModel;
  r.supportsCapability = &supportsCapabilityOf;
  r.supportsCapabilityFor = &supportsCapabilityForModel;
  switch (family) {
    case WireFamily::Messages:
      r.streamRequest = &messagesStreamRequest;
      r.sendMessageStream = &messagesSendMessageStream;
      r.sendMessage = &messagesSendMessage;
      r.getReasoningEffort = &storedReasoningEffort;
      r.setReasoningEffort = &storeReasoningEffort;
      // Messages answers with empty options and gets no setter, so sampling settings cannot be
      // stored through its record.
      r.getSamplingOptions = &noSamplingOptions;
      r.listModels = &imageModelsOf;
      r.lastLocalRequestId = &lastLocalRequestIdOf;
      r.lastServerRequestId = &lastServerRequestIdOf;
      r.lastHttpStatus = &lastHttpStatusOf;
      r.lastRetryAttempt = &lastRetryAttemptOf;
      r.lastContextWindowDetails = &lastContextWindowDetailsOf;
      r.endpoint = &endpointOf;
      r.lastFailure = &lastFailureOf;
      break;
    case WireFamily::OpenAi:
      r.streamRequest = &openAiStreamRequest;
      r.sendMessageStream = &openAiSendMessageStream;
      r.sendMessage = &sendMessageUnavailable;
      r.getReasoningEffort = &storedReasoningEffort;
      r.setReasoningEffort = &storeReasoningEffort;
      r.getSamplingOptions = &storedSamplingOptions;
      r.setSamplingOptions = &storeSamplingOptions;
      r.lastLocalRequestId = &lastLocalRequestIdOf;
      r.lastServerRequestId = &lastServerRequestIdOf;
      r.lastHttpStatus = &lastHttpStatusOf;
      r.lastRetryAttempt = &lastRetryAttemptOf;
      r.lastFailure = &lastFailureOf;
      break;
    case WireFamily::Gemini:
      // The name is overloaded; the type of the slot selects the adapter that takes a pointer.
      r.streamRequest = &geminiStreamRequest;
      r.sendMessageStream = &geminiSendMessageStream;
      r.sendMessage = &sendMessageUnavailable;
      // The effort slot reports nothing and has no setter here, but an effort can still be stored
      // and read back as part of the sampling options.
      r.getReasoningEffort = &noReasoningEffort;
      r.getSamplingOptions = &storedSamplingOptions;
      r.setSamplingOptions = &storeSamplingOptions;
      break;
    case WireFamily::None:
      brokenFamily();
  }
  return r;
}

// ---- Creation and teardown ----

std::expected<ProviderHandle, Error> makeProvider(std::uint8_t familyByte,
                                                  std::string_view credential,
                                                  std::string_view model,
                                                  std::optional<std::string_view> baseUrl,
                                                  bool responses, DialectLookup dialectLookup,
                                                  const ProviderOptions& options) {
  const WireFamily family = wireFamilyOf(familyByte);
  // Checked before anything is created or logged, so the switch further down meets only real
  // families.
  if (family == WireFamily::None) brokenFamily();
  // The base URL is logged through urlForLog, as a caller may have put a key into it.
  logCallSite(kLogModule, LogLevel::Info, "makeProvider kind={} base_url={}",
              providerKindWord(family), baseUrl ? urlForLog(*baseUrl) : std::string("<null>"));

  // The HTTP client is the client's I/O runtime: it owns the connection pool and DNS cache
  // all requests of this provider share.
  logCallSite(kLogModule, LogLevel::Info, "io_rt created, calling Threaded.init");
  auto http = platform::http::Client::create({});
  if (!http) {
    // Running out of memory keeps its own error; every other reason for the HTTP client not to
    // open is reported as Unexpected.
    return std::unexpected(http.error() == platform::http::Error::OutOfMemory ? Error::OutOfMemory
                                                                               : Error::Unexpected);
  }
  logCallSite(kLogModule, LogLevel::Info, "Threaded.init done, creating client");

  // Owned from here on, so each early return below destroys the half-built client and zeroes a
  // credential already copied.
  std::unique_ptr<ProviderClient> client;
  try {
    client.reset(new ProviderClient(family, std::move(*http)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  ProviderClient& c = *client;

  // An explicit option wins over the environment, and the environment over the default. The body
  // limit has no default: with neither source it stays unset.
  c.headIdleLimitMs_ =
      idleLimitFromEnvironment(kHeadIdleTimeoutVariable).value_or(kDefaultHeadIdleTimeoutMs);
  c.bodyIdleLimitMs_ = idleLimitFromEnvironment(kBodyIdleTimeoutVariable);
  if (options.headIdleTimeoutMs) c.headIdleLimitMs_ = *options.headIdleTimeoutMs;
  if (options.bodyIdleTimeoutMs) c.bodyIdleLimitMs_ = *options.bodyIdleTimeoutMs;

  if (options.borrowCredential) {
    // Only the view is stored, so the caller must keep the text alive and unchanged for as long as
    // the client uses it.
    c.credential_ = credential;
  } else {
    auto ownCredential = SecretText::copyOf(credential);
    if (!ownCredential) return std::unexpected(ownCredential.error());
    c.callerCredential_ = std::move(*ownCredential);
    // Taken from the member after the move, so it refers to the buffer the client owns.
    c.credential_ = c.callerCredential_.view();
  }
  c.model_ = std::string(model);
  c.dialectLookup_ = dialectLookup;
  // Set before the switch, which fills in a default only where no URL was given. The OpenAI family
  // has no default, so its base URL stays empty in that case.
  if (baseUrl) c.baseUrl_ = std::string(*baseUrl);
  try {
    switch (family) {
      case WireFamily::Messages:
        if (!c.baseUrl_) c.baseUrl_ = kDefaultMessagesEndpoint;
        c.auth_ = options.auth;
        break;
      case WireFamily::OpenAi:
        c.auth_ = options.auth;
        // The choice between the two wire APIs matters to this family alone; for the others the
        // argument is ignored.
        c.responses_ = responses;
        break;
      case WireFamily::Gemini:
        if (!c.baseUrl_) c.baseUrl_ = kDefaultGeminiEndpoint;
        break;
      case WireFamily::None:
        brokenFamily();
    }
    // Without this flag the limit fields of the options are ignored altogether. With it, the
    // context window overrides apply to every family, the model list and the token override to
    // Messages alone.
    if (options.limitsPresent) {
      c.contextWindowOverrides_ = options.contextWindowOverrides;
      if (family == WireFamily::Messages) {
        if (options.modelList != nullptr) c.modelList_ = *options.modelList;
        c.maxTokensOverride_ = options.maxTokensOverride;
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return ProviderHandle{std::move(client), family};
}

void destroyProvider(ProviderHandle& handle) noexcept {
  // Wipes the secrets and closes the connections through the client's destructor. A second call on
  // the same handle does nothing more, but records made from the client must no longer be used.
  handle.client.reset();
  handle.family = WireFamily::None;
}

std::expected<ProviderHandle, Error> providerForChildRun(ChildProviderConfig& config) {
  // Held until the new client is complete, so the configuration cannot change or be closed while
  // its strings are being read.
  std::lock_guard guard(config.lock);
  if (config.closed) return std::unexpected(Error::RegistryClosed);
  // A copy, so that choosing the model list does not write into the shared configuration.
  ProviderOptions options = config.options;
  // A shared list, if there is one, goes before the list stored in the configuration itself.
  // makeProvider copies the chosen list only when the options say limits are present.
  options.modelList = config.modelListRef != nullptr ? config.modelListRef : &config.inlineModelList;
  std::optional<std::string_view> baseUrl;
  if (config.baseUrl) baseUrl = *config.baseUrl;
  return makeProvider(config.family, config.credential, config.model, baseUrl, config.responses,
                      config.dialectLookup, options);
}

// ---- Failures in words ----

std::string providerMessageOf(std::string_view body) {
  // Picks the most specific text there is: the message inside "error", then a top-level "message",
  // then "error" itself if it is a string, else the whole body. So {"error":{"message":"No
  // quota"}} gives "No quota", {"error":"busy"} gives "busy", and a plain text page gives its own
  // text.
  std::string_view text = body;
  // Declared outside the block below because `text` may point into the parsed document. It has to
  // live until sanitizeUtf8 has made its copy.
  std::optional<platform::json::Value> doc;
  if (auto parsed = platform::json::parse(body); parsed && parsed->isObject()) doc = std::move(*parsed);
  if (doc) {
    const platform::json::Value* error = doc->find("error");
    const platform::json::Value* message = error != nullptr ? error->find("message") : nullptr;
    if (message == nullptr || !message->asString()) message = doc->find("message");
    if (message == nullptr || !message->asString()) message = error;
    if (message != nullptr && message->asString()) text = *message->asString();
  }
  // The body comes from the network and may hold broken UTF-8, so it is cleaned before it is cut
  // or shown.
  std::string clean = support::sanitizeUtf8(text);
  for (char& c : clean) {
    // Line breaks and other control characters become spaces, which keeps the message on one line.
    // The cast matters where char is signed: bytes of non-ASCII characters would be negative there
    // and be replaced too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  std::size_t from = clean.find_first_not_of(' ');
  if (from == std::string::npos) return {};
  std::size_t to = clean.find_last_not_of(' ');
  // For "  Bad key " the first and last characters are at 2 and 8, which gives a length of 7. A
  // text of nothing but spaces has already returned empty.
  std::string_view trimmed(clean.data() + from, to + 1 - from);
  // Cut after trimming, so leading spaces do not use up the limit.
  return std::string(support::truncateUtf8(trimmed, kProviderMessageMaxBytes));
}

std::string describeProviderFailure(const ProviderFailure& failure) {
  switch (failure.kind) {
    case ProviderFailureKind::HttpStatus: {
      std::string message = failure.message;
      // The provider's own words come first. Without them the name of the status is used, and if
      // that is empty as well the sentence ends after the number.
      if (message.empty()) {
        // The status's word as a phrase: "service_unavailable" -> "Service unavailable".
        message = std::string(platform::http::statusWord(failure.status));
        std::replace(message.begin(), message.end(), '_', ' ');
        // In ASCII a capital letter is 32 below its small one, so the result does not depend on
        // the locale.
        if (!message.empty() && message[0] >= 'a' && message[0] <= 'z') message[0] = static_cast<char>(message[0] - 32);
      }
      if (message.empty()) return fmt::format("The provider answered {}", failure.status);
      return fmt::format("The provider answered {}: {}", failure.status, message);
    }
    case ProviderFailureKind::NoAnswer:
      // Adding 500 rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
      return fmt::format("No answer for {} s", (failure.idleMs + 500) / 1000);
    case ProviderFailureKind::Unreachable:
      return fmt::format("The provider could not be reached ({})", errorName(failure.error));
    case ProviderFailureKind::None:
      break;
  }
  // No failure gives an empty string, which callers can test for.
  return {};
}

}  // namespace engine::providers
