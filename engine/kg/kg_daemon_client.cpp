/*
 * Turns one command into a JSON POST and the HTTP answer into a checked reply or an Error.
 * kgDaemonRequest builds the envelope and holds requestLock; exchangeWithin owns the overall
 * deadline, the second try of reads and the ambiguity rules; handshake judges the HTTP status;
 * exchange moves the bytes while a watchdog thread cuts the request when time is up.
 * checkDaemonReadiness calls exchange directly with limits of its own. The watchdog knows one
 * request at a time, so whoever reaches exchange must hold requestLock. Errors come back as they
 * are, and mapKgDaemonError turns them into what the runner sees.
 */
#include "engine/kg/kg_daemon_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <new>
#include <thread>

#include "engine/kg/kg_daemon_config.h"
#include "engine/support/clock.h"
#include "platform/crypto/random.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"
#include "platform/thread/thread_name.h"

namespace engine::tools {

namespace http = platform::http;
namespace json = platform::json;

// One thread, started by the first arm, serves request after request. The cut happens with mutex_
// held, so once disarm has returned the thread can no longer touch the request.
class KgRequestWatchdog {
 public:
  ~KgRequestWatchdog() {
    {
      // With the flag set under the mutex, the thread either sees it before it waits or is already
      // waiting when the notify comes. Without the lock the wake-up could fall between the two and
      // join would hang.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    // If no request was ever armed there is no thread, and join would throw.
    if (thread_.joinable()) thread_.join();
  }

  // Cuts `request` once `ms` have passed, unless disarm comes first.
  void arm(http::Request& request, std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { watch(); });
      platform::nameThread(thread_.native_handle(), "dvz-kg-watch");
    }
    armed_ = &request;
    // Cleared here and not in disarm, so fired keeps telling about the last request until the next
    // one is armed.
    fired_ = false;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Wakes the thread from its idle wait, or from a wait on an older deadline, so that it takes
    // up the new one.
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    // No notify is needed: the thread may sleep on until the old deadline, then finds no request
    // and returns to the open-ended wait.
    armed_ = nullptr;
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (armed_ == nullptr) {
        changed_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline_) {
        // Set before the cut and under the same mutex, so a caller whose call fails because of the
        // cut reads true from fired.
        fired_ = true;
        armed_->cut();  // takes no lock of ours and does not block
        armed_ = nullptr;
        continue;
      }
      // A notify, a spurious wake-up and the deadline all lead back to the top, where stop_,
      // armed_ and the clock are read afresh.
      changed_.wait_until(lock, deadline_);
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  http::Request* armed_ = nullptr;
  std::chrono::steady_clock::time_point deadline_{};
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;
};

namespace {

constexpr std::uint64_t kMaxTimeLimitMs = 3600000;
constexpr std::uint64_t kReadyTimeLimitMs = 2000;

bool isVisibleAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte of 128 or more would be negative without this cast and fail the
    // test against 32.
    const auto b = static_cast<unsigned char>(c);
    return b > 32 && b != 127;
  });
}

// Takes 1 to 128 characters of a narrow set. A fresh session id passes with 49: 17 for
// "quarniks-session-" and 32 hex digits. An empty id, a space or a quote does not.
bool isIdText(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// The text built here is sent unchanged on a read's second try, so both tries carry the same
// request id.
std::string envelope(const KgDaemonClient& client, std::string_view requestId,
                     std::string_view verb, std::span<const std::string> args) {
  json::Value e = json::Value::object();
  e.set("protocolVersion", json::Value(std::uint64_t{2}));
  e.set("requestId", json::Value(requestId));
  e.set("command", json::Value(verb));
  json::Value list = json::Value::array();
  for (const std::string& a : args) list.push(json::Value(std::string_view(a)));
  e.set("args", std::move(list));
  const bool query = verb == "query" || verb == "query-explain";
  // Only the two query verbs carry the session id; for other verbs the field is still present,
  // with a default-made value.
  e.set("sessionId", query ? json::Value(std::string_view(client.sessionId)) : json::Value());
  // This is the client's full limit, also on a second try that has less time left on this side.
  e.set("timeoutMs", json::Value(client.timeLimitMs));
  json::Value capabilities = json::Value::array();
  capabilities.push(json::Value(kKgRequiredCapability));
  if (verb == "ontology-rule-snapshot")
    capabilities.push(json::Value("vexlin-ontology-rule-snapshot-v1"));
  e.set("requiredCapabilities", std::move(capabilities));
  return json::write(e);
}

// Disarms the client's watchdog when the exchange leaves, on every path, before the request
// goes: no cut can reach a destroyed request.
class Deadline {
 public:
  Deadline(KgRequestWatchdog& watchdog, http::Request& request, std::uint64_t ms);
  ~Deadline();
  bool fired() const;

 private:
  KgRequestWatchdog& watchdog_;
};

Deadline::Deadline(KgRequestWatchdog& watchdog, http::Request& request, std::uint64_t ms)
    : watchdog_(watchdog) {
  watchdog_.arm(request, ms);
}
Deadline::~Deadline() { watchdog_.disarm(); }
bool Deadline::fired() const { return watchdog_.fired(); }

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// One HTTP exchange cut at the deadline: RequestFailed up to the head, ResponseTooLarge for
// a body over the limit or cut short, RequestTimedOut when the deadline cut it.
std::expected<HttpAnswer, Error> exchange(const KgDaemonClient& client, const std::string& url,
                                          http::Method method, std::string_view body,
                                          std::size_t bodyLimit, std::uint64_t ms) {
  auto parsed = http::parseUrl(url);
  if (!parsed) return std::unexpected(Error::InvalidUrl);
  http::RequestOptions options;
  options.method = method;
  options.url = std::move(*parsed);
  if (method == http::Method::Post) {
    options.headers.push_back({"content-type", "application/json"});
    options.bodyLength = body.size();
  }
  options.headers.push_back({"x-api-key", client.apiKey});
  auto request = client.http.open(options);
  if (!request) return std::unexpected(Error::RequestFailed);
  HttpAnswer answer;
  // Must stay below the declaration of request: locals are destroyed in reverse order, which is
  // what makes the disarm come first.
  Deadline deadline(*client.watchdog, **request, ms);
  if (method == http::Method::Post && !(*request)->sendBody(body))
    return std::unexpected(deadline.fired() ? Error::RequestTimedOut : Error::RequestFailed);
  auto head = (*request)->receiveHead();
  if (!head) return std::unexpected(deadline.fired() ? Error::RequestTimedOut : Error::RequestFailed);
  answer.status = (*head)->status;
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = (*request)->read(buffer);
    // A read that breaks without a cut shares its error with the size check below. exchangeWithin
    // makes both DaemonUnavailable for a read and AmbiguousCommit for a write.
    if (!n) return std::unexpected(deadline.fired() ? Error::RequestTimedOut : Error::ResponseTooLarge);
    if (*n == 0) break;
    // Tested before the append, so the body never grows past the limit. With a limit of 65536 and
    // full reads of 8192 bytes, eight reads fit and one byte more fails.
    if (answer.body.size() + *n > bodyLimit) return std::unexpected(Error::ResponseTooLarge);
    answer.body.append(buffer.data(), *n);
  }
  return answer;
}

// The body is looked at only for status 200. A status not listed, such as 404, becomes
// InvalidResponse. Call it with requestLock held, since it hands over lastGeneration.
std::expected<KgDaemonReply, Error> handshake(KgDaemonClient& client, const std::string& url,
                                              std::string_view body, std::string_view requestId,
                                              std::uint64_t ms) {
  auto answer = exchange(client, url, http::Method::Post, body, kKgDaemonBodyLimit, ms);
  if (!answer) return std::unexpected(answer.error());
  switch (answer->status) {
    case 401:
    case 403:
      return std::unexpected(Error::AuthenticationFailed);
    case 200:
      return parseKgDaemonReply(answer->body,
                                {.buildId = client.expectedBuildId,
                                 .requestId = requestId,
                                 .sessionId = client.sessionId},
                                client.lastGeneration, *client.shared);
    case 503:
      return std::unexpected(Error::DaemonUnavailable);
    default:
      return std::unexpected(Error::InvalidResponse);
  }
}

void recordAmbiguous(KgDaemonSharedState& shared, std::string_view requestId) {
  std::lock_guard guard(shared.ambiguityLock);
  // The first id stays, so later messages keep naming the write that first blocked the session.
  if (shared.ambiguousRequestId.empty()) shared.ambiguousRequestId = requestId;
}

// After these errors a write counts as settled: the error goes back as it is and no id is
// recorded. Any other error of a write, a plain RequestFailed included, becomes AmbiguousCommit.
bool endsMutatingAttempt(Error e) {
  return e == Error::Backpressure || e == Error::InvalidConfiguration || e == Error::InvalidUrl ||
         e == Error::AuthenticationFailed || e == Error::RequestIdConflict;
}

// A write leaves the loop in its first pass on every path; only a failed read gets to the
// continue.
std::expected<KgDaemonReply, Error> exchangeWithin(KgDaemonClient& client, const std::string& url,
                                                   std::string_view body,
                                                   std::string_view requestId, bool mutating) {
  const std::uint64_t start = support::nowMonotonicMs();
  if (start < 1) return std::unexpected(Error::RequestFailed);
  // One deadline covers both tries. With a start at 5000 and a limit of 400 it is 5400, so a read
  // that fails at 5150 has 250 ms for its second try.
  const std::uint64_t deadline = start + client.timeLimitMs;
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t now = support::nowMonotonicMs();
    if (now < 1 || now >= deadline) {
      if (!mutating) return std::unexpected(Error::RequestTimedOut);
      recordAmbiguous(*client.shared, requestId);
      return std::unexpected(Error::AmbiguousCommit);
    }
    auto reply = handshake(client, url, body, requestId, deadline - now);
    if (!reply) {
      const Error e = reply.error();
      if (mutating) {
        if (endsMutatingAttempt(e)) return std::unexpected(e);
        recordAmbiguous(*client.shared, requestId);
        return std::unexpected(Error::AmbiguousCommit);
      }
      // Any error of the first try qualifies, a refused key too. Once the deadline has passed, the
      // first error is reported instead.
      if (attempt == 0 && support::nowMonotonicMs() < deadline) continue;
      if (e == Error::RequestFailed || e == Error::ResponseTooLarge)
        return std::unexpected(Error::DaemonUnavailable);
      return std::unexpected(e);
    }
    const bool committed = reply->commitState == KgCommitState::committed;
    // Holds for reads as well: such a reply to a read also blocks the session's later writes.
    if (reply->commitState == KgCommitState::ambiguous) {
      recordAmbiguous(*client.shared, requestId);
      return std::unexpected(Error::AmbiguousCommit);
    }
    if (mutating) {
      // Two pairings are consistent: committed with exit code 0, and not committed with another
      // code, which goes back as an ordinary reply for the caller to judge. Committed with code 1,
      // or code 0 without a commit, leaves the outcome unknown.
      if (committed != (reply->exitCode == 0)) {
        recordAmbiguous(*client.shared, requestId);
        return std::unexpected(Error::AmbiguousCommit);
      }
      return reply;
    }
    if (committed) return std::unexpected(Error::IncompatibleDaemon);
    return reply;
  }
}

}  // namespace

// Constructor and destructor are defined here because the header only declares KgRequestWatchdog,
// and unique_ptr needs the full type to delete it.
KgDaemonClient::KgDaemonClient(platform::http::Client client)
    : http(std::move(client)), watchdog(std::make_unique<KgRequestWatchdog>()) {}

// After this body the members go in reverse order. watchdog is declared last and so goes first,
// which joins its thread before http is destroyed.
KgDaemonClient::~KgDaemonClient() {
  std::fill(apiKey.begin(), apiKey.end(), '\0');
  // Keep the zeroing from being dropped as a dead store.
  asm volatile("" : : "r"(apiKey.data()) : "memory");
}

std::expected<std::string, Error> makeRandomId(std::string_view prefix) {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::crypto::randomBytes(bytes)) return std::unexpected(Error::InvalidConfiguration);
  try {
    std::string id(prefix);
    id.push_back('-');
    constexpr char kHex[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
      // High half first: the byte 0x3f gives "3" and then "f".
      id.push_back(kHex[b >> 4]);
      id.push_back(kHex[b & 15]);
    }
    return id;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::shared_ptr<KgDaemonClient>, Error> createKgDaemonClient(
    const KgDaemonSettings& settings) {
  try {
    if (settings.baseUrl.empty() || settings.apiKey.empty() || settings.expectedBuildId.empty() ||
        settings.timeLimitMs < 1 || settings.timeLimitMs > kMaxTimeLimitMs)
      return std::unexpected(Error::InvalidConfiguration);
    // Trailing slashes go before the routes are appended: a base ending in "host:9///" becomes
    // "host:9", and the run URL ends in "host:9/api/run".
    std::string base = settings.baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto url = http::parseUrl(base);
    if (!url && url.error() == http::Error::UnsupportedUriScheme)
      return std::unexpected(Error::InvalidConfiguration);
    if (!url) return std::unexpected(Error::InvalidUrl);
    // No user or password (an "@" in the authority), no query, no fragment.
    const std::size_t authority = base.find("://");
    const std::string_view rest =
        std::string_view(base).substr(authority == std::string::npos ? 0 : authority + 3);
    // Only the part before the first "/" counts. For "host:9/a@b" that is "host:9", so an "@" in
    // the path is allowed.
    const bool userPart = rest.substr(0, rest.find('/')).find('@') != std::string_view::npos;
    if ((url->scheme != "http" && url->scheme != "https") || url->host.empty() || userPart ||
        base.find('?') != std::string::npos || base.find('#') != std::string::npos)
      return std::unexpected(Error::InvalidConfiguration);
    // The key is later written into a request header, where a line break would end the field.
    if (!isVisibleAscii(base) || !isVisibleAscii(settings.apiKey))
      return std::unexpected(Error::InvalidConfiguration);
    if (!kgDaemonPinsValid(settings.expectedBuildId, settings.expectedSchemaDigest))
      return std::unexpected(Error::InvalidConfiguration);
    std::string session;
    if (settings.sessionId) {
      session = *settings.sessionId;
    } else {
      auto fresh = makeRandomId("quarniks-session");
      if (!fresh) return std::unexpected(fresh.error());
      session = std::move(*fresh);
    }
    // An id taken from the settings has had no check up to here.
    if (!isIdText(session)) return std::unexpected(Error::InvalidConfiguration);
    // The daemon's reply head fits in 4 KiB.
    auto httpClient = http::Client::create({.maxHeadBytes = 4096});
    if (!httpClient) return std::unexpected(Error::InvalidConfiguration);
    auto client = std::make_shared<KgDaemonClient>(std::move(*httpClient));
    client->baseUrl = base;
    client->runUrl = base + "/api/run";
    client->importUrl = base + "/api/import-markdown";
    client->apiKey = settings.apiKey;
    client->expectedBuildId = settings.expectedBuildId;
    client->sessionId = std::move(session);
    client->timeLimitMs = settings.timeLimitMs;
    // Clients that copy this pointer share one ambiguity record. With a state for each client,
    // another run could still write after an unknown outcome.
    client->shared = std::make_shared<KgDaemonSharedState>();
    client->shared->pinnedSchemaDigest = settings.expectedSchemaDigest;
    return client;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<KgDaemonReply, Error> kgDaemonRequest(KgDaemonClient& client, std::string_view verb,
                                                    std::span<const std::string> args,
                                                    bool mutating) {
  auto requestId = makeRandomId("quarniks");
  if (!requestId) return std::unexpected(requestId.error());
  // Held until the reply is in, which also covers lastGeneration and the watchdog. The order is
  // requestLock first, then ambiguityLock.
  std::lock_guard guard(client.requestLock);
  if (!isIdText(*requestId)) return std::unexpected(Error::InvalidConfiguration);
  if (mutating) {
    // Released at the end of this block, before the exchange, because recordAmbiguous takes the
    // same lock. Reads skip the check and still go out after an ambiguous write.
    std::lock_guard ambiguity(client.shared->ambiguityLock);
    if (!client.shared->ambiguousRequestId.empty()) return std::unexpected(Error::AmbiguousCommit);
  }
  try {
    const std::string body = envelope(client, *requestId, verb, args);
    return exchangeWithin(client, client.runUrl, body, *requestId, mutating);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<KgDaemonReply, Error> kgDaemonExchange(KgDaemonClient& client, std::string_view url,
                                                     std::string_view body,
                                                     std::string_view requestId, bool mutating) {
  try {
    if (!isIdText(requestId)) return std::unexpected(Error::InvalidConfiguration);
    return exchangeWithin(client, std::string(url), body, requestId, mutating);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

Error mapKgDaemonError(KgTransport& transport, Error error) {
  const std::string_view name = errorName(error);
  if (error == Error::AmbiguousCommit) {
    // The id shown is the recorded one, which can belong to an earlier write of another run and
    // not to the request that has just failed.
    std::string id = "unavailable";
    if (transport.daemonClient) {
      std::lock_guard guard(transport.daemonClient->shared->ambiguityLock);
      if (!transport.daemonClient->shared->ambiguousRequestId.empty())
        id = transport.daemonClient->shared->ambiguousRequestId;
    }
    support::setKgLastError(transport.errorState,
                            "Vexlin daemon transport: AmbiguousCommit request_id=" + id);
    return Error::AmbiguousCommit;
  }
  support::setKgLastError(transport.errorState,
                          "Vexlin daemon transport: " + std::string(name));
  // Both pass through without an unavailable reason being recorded for the run.
  if (error == Error::OutOfMemory || error == Error::Backpressure) return error;
  std::optional<KgUnavailableReason> reason;
  if (error == Error::InvalidConfiguration || error == Error::InvalidUrl)
    reason = KgUnavailableReason::config_invalid;
  else if (error == Error::AuthenticationFailed)
    reason = KgUnavailableReason::auth_failed;
  else if (error == Error::IncompatibleDaemon)
    reason = KgUnavailableReason::pin_mismatch;
  // Timeouts, malformed replies and request id conflicts end here, with lastError set but no
  // reason recorded.
  if (!reason) return Error::DaemonUnavailable;
  recordKgUnavailable(transport, *reason,
                      "Vexlin daemon contract 失败: " + std::string(name) + "；禁止 CLI fallback");
  return Error::Degraded;
}

std::expected<KgDaemonReadiness, Error> checkDaemonReadiness(KgDaemonClient& client) {
  // The exchange arms the client's watchdog, which holds a single request, so this probe must not
  // overlap a command.
  std::lock_guard guard(client.requestLock);
  const std::string url = client.baseUrl + "/api/ready";
  auto answer = exchange(client, url, http::Method::Get, {}, kKgDaemonReadyBodyLimit,
                         kReadyTimeLimitMs);
  if (!answer) return std::unexpected(answer.error());
  KgDaemonReadiness readiness;
  switch (answer->status) {
    case 200:
      break;
    case 404:
    case 405:
    case 501:
      // These are the defaults: ok and ready true, parsedBody false, which tells the caller that
      // no JSON was read.
      return readiness;
    case 401:
    case 403:
      return std::unexpected(Error::AuthenticationFailed);
    case 503:
      return std::unexpected(Error::DaemonUnavailable);
    default:
      return std::unexpected(Error::InvalidResponse);
  }
  if (answer->body.empty()) return readiness;
  auto body = json::parse(answer->body);
  if (!body || !body->isObject()) return std::unexpected(Error::InvalidResponse);
  // A missing name counts as false, so the favourable defaults end once a body has been parsed:
  // {"ok":true} gives ready false.
  auto isTrue = [&](std::string_view name) {
    const json::Value* v = body->find(name);
    return v != nullptr && v->asBool() == true;
  };
  readiness.ok = isTrue("ok");
  readiness.ready = isTrue("ready");
  readiness.degraded = isTrue("degraded");
  readiness.parsedBody = true;
  return readiness;
}

std::optional<std::uint16_t> loopbackDaemonPort(const KgDaemonClient& client) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  const std::string_view base = client.baseUrl;
  if (!base.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = base.substr(kPrefix.size());
  const std::string_view digits = rest.substr(0, rest.find('/'));
  // Five digits keep the sum below at 99999 or less, far from overflow, and the range test then
  // drops values such as 70000. "8080" runs through 8, 80, 808 and 8080.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace engine::tools
