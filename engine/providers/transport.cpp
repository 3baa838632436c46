/*
 * Sends one model request over HTTP and turns the outcome into an open stream, a whole body or an
 * engine error. sendWithTokenRefresh wraps sendModelRequest and repeats it once with a new
 * credential when the answer says the token expired. A send runs in a fixed order: credential,
 * slot, connection, in-flight registration, body, head, response. The registry knows a request by
 * its raw pointer, so an entry has to go before its request is destroyed. The client object
 * collects the facts of the latest answer or failure along the way.
 */
#include "engine/providers/transport.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "engine/providers/messages_stream.h"
#include "engine/support/clock.h"
#include "engine/support/logger.h"
#include "platform/http/status_words.h"
#include "platform/http/url.h"

namespace engine::providers {
namespace {

using engine::support::LogLevel;
using engine::support::logCallSiteReq;
using engine::support::nowMonotonicMs;
namespace http = platform::http;

constexpr std::string_view kModule = kTransportLogModule;
// Ten and thirty minutes, the bounds that bodyIdleLimitFor applies to its token-based limit.
constexpr std::uint64_t kMinBodyIdleMs = 600000;
constexpr std::uint64_t kMaxBodyIdleMs = 1800000;

// Shared by all clients in the process. It wraps around, and request tags show only its low 16
// bits.
std::atomic<std::uint32_t> gRequestCounter{0};

// ---- Fault hooks ----

struct HookEntry {
  // Compared as an address only; the client is not dereferenced through this entry.
  const ProviderClient* client;
  RequestFaultHook* hook;
};
// Guards the list, and is released before a found hook is used. A hook must therefore outlive any
// send that may have picked it up.
std::mutex gHookLock;
std::vector<HookEntry> gHooks;

RequestFaultHook* faultHookOf(const ProviderClient* client) {
  std::lock_guard guard(gHookLock);
  for (const HookEntry& e : gHooks) {
    if (e.client == client) return e.hook;
  }
  return nullptr;
}

// ---- Small text helpers ----

char asciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string_view trimSpacesTabs(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isJsonSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view effortWord(const ReasoningEffortSetting& setting) noexcept {
  if (!setting.set) return "default";
  std::string_view word = reasoningEffortName(setting.effort);
  // An effort without a name is logged as "default", the same as an unset one.
  return word.empty() ? std::string_view("default") : word;
}

// ---- HTTP dates ----

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The caller must make sure that at + count lies within s, as there is no bounds check here.
// parseHttpDate does so with its length test, and at most four digits are read, so the int cannot
// overflow.
bool readDigits(std::string_view s, std::size_t at, std::size_t count, int& out) noexcept {
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!isDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool isLeapYear(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int month, int year) noexcept {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, since it indexes the table. parseHttpDate rejects an unknown month
  // name before it calls this.
  return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) noexcept {
  // Years are counted from March, which puts the leap day at the end of the year. January and
  // February therefore belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, after which the calendar repeats. Subtracting 399 makes the division
  // round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. For 6 November the month index is 8, (153 * 8 + 2) / 5
  // gives 245 days before the month, and adding 5 gives 250.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date y is 1969, era 4,
  // yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as seconds since the epoch.
std::optional<std::int64_t> parseHttpDate(std::string_view v) noexcept {
  // The exact length puts all the fixed positions and substrings below within the text.
  if (v.size() != 29) return std::nullopt;
  if (v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' || v[25] != ' ' ||
      v[19] != ':' || v[22] != ':' || v.substr(26) != "GMT") {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (v.substr(8, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (month == 0 || !readDigits(v, 5, 2, day) || !readDigits(v, 12, 4, year) ||
      !readDigits(v, 17, 2, hour) || !readDigits(v, 20, 2, minute) ||
      !readDigits(v, 23, 2, second)) {
    return std::nullopt;
  }
  // The day is checked against the real length of the month, so 29 Feb passes only in a leap year.
  // Second 60 is let through for a leap second.
  if (day < 1 || day > daysInMonth(month, year) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // For the date in the example above this is 9075 * 86400 + 31777 = 784111777. The day count is
  // 64-bit, so the product is too.
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// ---- The phases of one send ----

// Result of a failed send or head wait: TLS set-up failures stay themselves so the retry loop
// can cap them, other connection failures are transient, the rest is a failed request.
Error sendPhaseResult(Error e) noexcept {
  // Tested before the connection errors, so this value stays itself whatever isConnectionError
  // says of it.
  if (e == Error::TlsInitializationFailed) return Error::TlsInitializationFailed;
  if (isConnectionError(e)) return Error::TransientNetwork;
  return Error::RequestFailed;
}

// Reads the whole body through an ActivityReader, at most kFullBodyLimit bytes.
std::expected<std::string, Error> readWholeBody(InFlightRegistry& registry,
                                                http::Request& request) {
  ActivityReader reader = ActivityReader::overRequest(registry, request, false);
  std::string body;
  std::array<char, ActivityReader::kBufferBytes> chunk;
  for (;;) {
    auto n = reader.read(chunk);
    if (!n) return std::unexpected(engineErrorOf(n.error()));
    if (*n == 0) return body;
    // Checked before the append, so the body never grows past the limit. A body of exactly
    // kFullBodyLimit bytes is accepted, and one byte more fails the whole read.
    if (body.size() + *n > kFullBodyLimit) return std::unexpected(Error::StreamTooLong);
    try {
      body.append(chunk.data(), *n);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }
}

}  // namespace

// ---- Results ----

StreamingResponse& StreamingResponse::operator=(StreamingResponse&& other) noexcept {
  // Without this test a self-move would close the response and lose its request.
  if (this != &other) {
    // Gives up the response held so far, including its registry entry, before its pointers are
    // overwritten.
    close();
    request = std::move(other.request);
    head = std::exchange(other.head, nullptr);
    registry = std::exchange(other.registry, nullptr);
    localRequestId = std::move(other.localRequestId);
    serverRequestId = std::move(other.serverRequestId);
    status = other.status;
    retryAttempt = other.retryAttempt;
  }
  return *this;
}

void StreamingResponse::close() noexcept {
  // A null request marks a response that is closed, moved from or never opened, so calling this
  // again does nothing.
  if (request == nullptr) return;
  // The registry entry goes first: once it is gone no cancel callback can reach the request.
  if (registry != nullptr) registry->unregisterInFlight(request.get());
  registry = nullptr;
  head = nullptr;
  request.reset();
}

StreamingResponse& ModelResponse::streaming() noexcept {
  // Callers must ask isStreaming() first. The wrong accessor ends the process instead of returning
  // a reference to something that does not exist.
  if (!isStreaming()) {
    engine::support::logCallSite(kModule, LogLevel::Error,
                                 "broken invariant: streaming response asked of a whole body");
    std::abort();
  }
  return std::get<0>(value_);
}

FullBody& ModelResponse::fullBody() noexcept {
  if (isStreaming()) {
    engine::support::logCallSite(kModule, LogLevel::Error,
                                 "broken invariant: whole body asked of a streaming response");
    std::abort();
  }
  return std::get<1>(value_);
}

// ---- Request tags ----

std::string formatRequestId(std::uint32_t seed, std::uint32_t counter) {
  // Eight hex digits of seed and four of counter: seed 0x1a with counter 0x10002 gives
  // "0000001a0002". With one seed the tags repeat after 65536 requests.
  return fmt::format("{:08x}{:04x}", seed, counter & 0xffffu);
}

std::string newRequestId() {
  // Relaxed order is enough, because the atomic add alone gives each caller its own number and no
  // other data depends on it.
  const std::uint32_t counter = gRequestCounter.fetch_add(1, std::memory_order_relaxed);
  return formatRequestId(engine::support::requestIdSeed(), counter);
}

void setRequestCounterForTesting(std::uint32_t value) noexcept { gRequestCounter.store(value); }

// ---- The credential header ----

CredentialHeader::CredentialHeader(CredentialHeader&& other) noexcept
    : name_(std::move(other.name_)), value_(std::move(other.value_)) {
  other.wipe();
}

CredentialHeader& CredentialHeader::operator=(CredentialHeader&& other) noexcept {
  if (this != &other) {
    // The old secret is overwritten first; the assignment below could otherwise release its buffer
    // with the bytes still in it.
    wipe();
    name_ = std::move(other.name_);
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

void CredentialHeader::wipe() noexcept {
  // A short value lives inside the string object itself; both forms are wiped in place.
  if (!value_.empty()) explicit_bzero(value_.data(), value_.size());
  // Clearing comes last because the overwrite needs the old length, and clearing alone would leave
  // the bytes in the buffer. explicit_bzero is used since a compiler may drop a plain memset of
  // memory that is not read again.
  value_.clear();
}

std::expected<CredentialHeader, Error> materializeAuthHeader(const AuthSettings& settings,
                                                             std::string_view credential) {
  // Absent settings mean bearer: the header is "authorization" and the value "Bearer " plus the
  // credential. The raw kind sends the credential alone under the configured name, and the
  // prefixed kind puts the configured prefix before it.
  const std::uint8_t kind = settings.present ? settings.kind : kAuthKindBearer;
  if (credential.empty()) return std::unexpected(Error::EmptyCredentialMaterial);
  // Relies on kAuthKindPrefixed being the highest kind that a plain header can express. A new kind
  // numbered above it is refused here.
  if (kind > kAuthKindPrefixed) return std::unexpected(Error::SignedAdapterRequired);
  std::string_view name = "authorization";
  std::string_view prefix = "Bearer ";
  if (kind == kAuthKindRaw) {
    name = settings.headerName;
    prefix = {};
  } else if (kind == kAuthKindPrefixed) {
    name = settings.headerName;
    prefix = settings.valuePrefix;
  }
  try {
    // Reserved first, so no growth leaves a copy of the secret behind.
    std::string value;
    value.reserve(std::max(prefix.size() + credential.size(), kSecretMinCapacity));
    value.append(prefix);
    value.append(credential);
    return CredentialHeader(std::string(name), std::move(value));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---- The request's shared pieces ----

void appendSecretHeader(http::RequestOptions& options, std::string_view name, std::string_view value) {
  // The header goes in with an empty value and is filled in place, so no temporary copy of the
  // secret is made. The reserve keeps the append from growing the string and leaving an old buffer
  // behind.
  options.headers.push_back({std::string(name), {}});
  std::string& secret = options.headers.back().value;
  secret.reserve(std::max(value.size(), kSecretMinCapacity));
  secret.append(value);
}

HeaderWipe::~HeaderWipe() {
  // Overwrites the value of every header, not just the secret one, so it needs no knowledge of
  // which header holds the credential.
  for (http::Header& h : options.headers) {
    if (!h.value.empty()) explicit_bzero(h.value.data(), h.value.size());
  }
}

void logHeadStall(std::string_view module, std::string_view localRequestId, std::uint64_t idleMs,
                  std::uint64_t limitMs) noexcept {
  logCallSiteReq(module, LogLevel::Warn, localRequestId,
                 "no response head for {}ms (head idle limit {}ms): connection shut down, "
                 "will retry",
                 idleMs, limitMs);
}

// ---- Statuses and error bodies ----

StatusClass classifyStatus(std::uint16_t status) noexcept {
  // The second number is the class that httpErrorFor turns into an error, so the two switches must
  // change together. Only 200 counts as success: a 204 lands in class 5 like any other unlisted
  // status.
  switch (status) {
    case 200:
      return {false, 0};
    case 401:
      return {true, 0};
    case 429:
      return {true, 1};
    case 500:
      return {true, 2};
    case 502:
      return {true, 3};
    case 503:
      return {true, 4};
    default:
      return {true, 5};
  }
}

// Scans the text instead of parsing it, so it also works on a body cut off at the read limit.
// White space around the colon is allowed: "code" : "token_expired" matches.
bool hasTokenExpiredCode(std::string_view text) noexcept {
  constexpr std::string_view kKey = "\"code\"";
  constexpr std::string_view kValue = "\"token_expired\"";
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(kKey, from);
    if (at == std::string_view::npos) return false;
    std::size_t i = at + kKey.size();
    while (i < text.size() && isJsonSpace(text[i])) ++i;
    if (i < text.size() && text[i] == ':') {
      ++i;
      while (i < text.size() && isJsonSpace(text[i])) ++i;
      // i may equal the text's length here; substr then gives an empty view and does not throw.
      if (text.substr(i, kValue.size()) == kValue) return true;
    }
    // Resumes after this key, so an earlier "code" with another value does not end the search.
    from = at + kKey.size();
  }
}

ErrorBodyReading classifyErrorBody(std::string_view text, std::uint16_t status) {
  ErrorBodyReading reading;
  reading.isContextWindow = isContextWindowError(text);
  if (reading.isContextWindow) reading.details = readContextWindowDetails(text);
  // The same words under another status do not count, so only a 401 can lead to a credential
  // refresh.
  reading.tokenExpired = status == 401 && hasTokenExpiredCode(text);
  return reading;
}

ErrorBodyReading readErrorBody(http::Request& request, std::string_view requestTag,
                               std::string_view module, std::uint16_t status, std::size_t limit) {
  // Sized to the limit up front and filled in place; anything beyond the limit is neither read nor
  // judged.
  std::string text(limit, '\0');
  std::size_t used = 0;
  while (used < limit) {
    auto n = request.read(std::span<char>(text.data() + used, limit - used));
    if (!n) {
      used = 0;  // a failed read leaves no text to judge
      break;
    }
    if (*n == 0) break;
    used += *n;
  }
  // Cuts off the unused zero bytes before the text is logged and classified.
  text.resize(used);
  logCallSiteReq(module, LogLevel::Error, requestTag, "HTTP {} {}: body={}", status,
                 http::statusWord(status), text);
  ErrorBodyReading reading = classifyErrorBody(text, status);
  reading.message = providerMessageOf(text);
  return reading;
}

// Each flag matters for one class only. tokenExpired splits class 0, and isContextWindow splits
// the default class: a 400 with such a text becomes ContextWindowExceeded, while a 500 with the
// same text stays ServerError.
Error httpErrorFor(std::uint8_t errorClass, bool tokenExpired, bool isContextWindow) noexcept {
  switch (errorClass) {
    case 0:
      return tokenExpired ? Error::TokenExpired : Error::Unauthorized;
    case 1:
      return Error::RateLimited;
    case 2:
      return Error::ServerError;
    case 3:
      return Error::BadGateway;
    case 4:
      return Error::ServiceUnavailable;
    default:
      return isContextWindow ? Error::ContextWindowExceeded : Error::HttpError;
  }
}

RetryHint parseRetryAfterAt(std::string_view rawHead, std::int64_t nowSeconds) {
  // Skips the status line. A head without any line end gives no hint.
  const std::size_t statusEnd = rawHead.find("\r\n");
  if (statusEnd == std::string_view::npos) return {};
  std::string_view rest = rawHead.substr(statusEnd + 2);
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // Without a colon the name is the whole line, and the test below then skips it. A line that
    // begins with a colon has an empty name and ends the search.
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) break;
    if (colon == std::string_view::npos || !equalsIgnoreAsciiCase(name, "Retry-After")) continue;
    const std::string_view value = trimSpacesTabs(line.substr(colon + 1));
    if (value.empty()) return {};
    if (std::all_of(value.begin(), value.end(), isDigit)) {
      std::uint64_t seconds = 0;
      // Capping at every digit keeps a long number from overflowing. "120" runs through 1, 12 and
      // 60, giving 60000 ms.
      for (char c : value) seconds = std::min<std::uint64_t>(10 * seconds + (c - '0'), 60);
      return {seconds * 1000, true};
    }
    const auto date = parseHttpDate(value);
    if (!date) return {};
    // A date already reached is still a hint, to wait 0 ms, which differs from having no hint at
    // all. A date 90 seconds ahead is capped to 60000 ms.
    if (*date <= nowSeconds) return {0, true};
    const auto ahead = static_cast<std::uint64_t>(*date - nowSeconds);
    return {std::min<std::uint64_t>(ahead, 60) * 1000, true};
  }
  return {};
}

RetryHint parseRetryAfter(std::string_view rawHead) {
  // Wall-clock time is needed because a Retry-After date is one; the monotonic clock used for
  // latencies cannot be compared with it.
  return parseRetryAfterAt(rawHead, static_cast<std::int64_t>(std::time(nullptr)));
}

// ---- Limits and errors ----

std::uint64_t bodyIdleLimitFor(std::optional<std::uint64_t> bodyIdleLimitMs,
                               std::uint64_t headIdleLimitMs, std::uint32_t maxTokens) noexcept {
  // A configured limit is used as it is, without the clamp, and a zero head limit makes the body
  // limit zero too.
  if (bodyIdleLimitMs) return *bodyIdleLimitMs;
  if (headIdleLimitMs == 0) return 0;
  // Allows 100 ms per token: 4096 tokens give 409600 ms, raised to 600000, 8192 give 819200, and
  // 32000 give 3200000, lowered to 1800000. Widening to 64 bits first keeps the product from
  // overflowing.
  return std::clamp<std::uint64_t>(std::uint64_t{maxTokens} * 100, kMinBodyIdleMs, kMaxBodyIdleMs);
}

bool isConnectionError(Error e) noexcept {
  // The engine's own read and write failures stand beside the HTTP client's connection
  // failures; every other value is one when the HTTP client's value of the same name is.
  switch (e) {
    case Error::UnexpectedReadFailure:
    case Error::UnexpectedWriteFailure:
      return true;
// Expanded once for each name in the HTTP client's error list, so each of those names must exist
// in the engine's Error too. A name added there but not here stops the build.
#define ORVANE_HTTP_CONNECTION_ERROR(name, number) \
  case Error::name:                                \
    return http::isConnectionError(http::Error::name);
    PLATFORM_HTTP_ERRORS(ORVANE_HTTP_CONNECTION_ERROR)
#undef ORVANE_HTTP_CONNECTION_ERROR
    default:
      return false;
  }
}

Error engineErrorOf(http::Error e) noexcept {
  switch (e) {
#define ORVANE_HTTP_TO_ENGINE(name, number) \
  case http::Error::name:                   \
    return Error::name;
    PLATFORM_HTTP_ERRORS(ORVANE_HTTP_TO_ENGINE)
#undef ORVANE_HTTP_TO_ENGINE
  }
  // Reached only by a value outside the list, since each listed name returns inside the switch.
  return Error::Unexpected;
}

Error openErrorOf(http::Error e) noexcept {
  // While a connection is being opened, an error with no clearer name counts as a failed connect.
  // The later phases keep Unexpected as it is.
  const Error mapped = engineErrorOf(e);
  return mapped == Error::Unexpected ? Error::ConnectFailed : mapped;
}

void setRequestFaultHookForTesting(const ProviderClient* client, RequestFaultHook* hook) {
  std::lock_guard guard(gHookLock);
  // Removing first leaves at most one hook per client, and makes a null hook the way to take one
  // away.
  std::erase_if(gHooks, [client](const HookEntry& e) { return e.client == client; });
  if (hook != nullptr) gHooks.push_back({client, hook});
}

// ---- Sending ----

ModelResponseResult sendModelRequest(ProviderClient& client, std::string_view body,
                                     bool streaming, const AbortFlag* abortFlag,
                                     RetryHint* retryHint, std::uint32_t maxTokens) {
  // 1-3: tag, clock, the request lines.
  const std::string tag = newRequestId();
  // The tag is stored and the old failure cleared before the first possible exit, so what the
  // client reports belongs to this send.
  client.setLastLocalRequestId(tag);
  client.clearLastFailure();
  // Taken before the wait for a slot, so the logged header latency includes that wait.
  const std::uint64_t t0 = nowMonotonicMs();
  const std::string_view endpoint = client.baseUrl().value_or(kDefaultMessagesEndpoint);
  if (engine::support::logEnabled(kModule, LogLevel::Info)) {
    logCallSiteReq(kModule, LogLevel::Info, tag,
                   "POST {} model={} streaming={} body_bytes={} reasoning_effort={}",
                   urlForLog(endpoint), client.model(), streaming ? "true" : "false",
                   body.size(), effortWord(client.reasoningEffort()));
  }
  logCallSiteReq(kModule, LogLevel::Debug, tag, "request body:\n{}", body);

  // 4: the endpoint.
  auto url = http::parseUrl(endpoint);
  if (!url) {
    logCallSiteReq(kModule, LogLevel::Error, tag, "invalid url");
    return std::unexpected(Error::InvalidUrl);
  }

  // 5: the credential header. Every copy of its value is wiped when this function leaves.
  auto auth = materializeAuthHeader(client.auth(), client.credential());
  if (!auth) {
    logCallSiteReq(kModule, LogLevel::Error, tag, "auth header materialization failed: {}",
                   errorName(auth.error()));
    // The caller sees only RequestFailed; the precise reason is in the log line.
    return std::unexpected(Error::RequestFailed);
  }
  http::RequestOptions options;
  // Declared after options, so it is destroyed first and still finds the headers it has to wipe.
  // It covers the exits below, including a failed allocation.
  const HeaderWipe wipeHeaders{options};
  try {
    options.method = http::Method::Post;
    options.url = std::move(*url);
    // Room for exactly the three headers pushed below, so the vector does not grow and move them.
    options.headers.reserve(3);
    options.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
    options.headers.push_back({"content-type", "application/json"});
    appendSecretHeader(options, auth->name(), auth->value());
    // Must equal the number of bytes handed to sendBody later.
    options.bodyLength = body.size();
    // Redirects are not followed: the credential header would go along to wherever a 3xx
    // points, and a provider endpoint has no business redirecting a model request.
    options.followRedirects = false;
  } catch (const std::bad_alloc&) {
    logCallSiteReq(kModule, LogLevel::Error, tag, "alloc request: {}",
                   errorName(Error::OutOfMemory));
    return std::unexpected(Error::RequestFailed);
  }

  // 7: a connection slot, given back once the head is in (or on any earlier exit).
  auto slot = acquireRequestSlot(modelRequestSlotGate(), abortFlag);
  if (!slot) return std::unexpected(slot.error());

  // 8: an injected fault.
  if (RequestFaultHook* hook = faultHookOf(&client); hook != nullptr && hook->remaining > 0) {
    // Counts down even when the hook carries no error; such a hook just lets the send go on.
    --hook->remaining;
    if (hook->error) {
      // Follows openErrorOf, so an injected Unexpected at the connect stage looks like a real
      // failed connect.
      const Error c = *hook->error == Error::Unexpected && hook->stage == kFaultStageConnect
                          ? Error::ConnectFailed
                          : *hook->error;
      logCallSiteReq(kModule, LogLevel::Error, tag, "request setup injected failure: {}",
                     errorName(c));
      return std::unexpected(isConnectionError(c) ? c : Error::RequestFailed);
    }
  }

  // 9: open (connect and TLS).
  auto opened = client.http().open(options);
  if (!opened) {
    const Error c = openErrorOf(opened.error());
    logCallSiteReq(kModule, LogLevel::Error, tag, "request setup failed: {}", errorName(c));
    // Only a connection failure is recorded as unreachable and returned under its own name; the
    // rest become RequestFailed.
    if (isConnectionError(c)) {
      client.setLastFailure({.kind = ProviderFailureKind::Unreachable, .error = c, .message = {}});
    }
    return std::unexpected(isConnectionError(c) ? c : Error::RequestFailed);
  }
  std::unique_ptr<http::Request> request = std::move(*opened);
  // The plain pointer still identifies the request after the unique_ptr has been moved into a
  // streaming response.
  http::Request* key = request.get();

  // 10: in flight from here on, so cancelRequests and the monitor reach the head wait.
  InFlightRegistry& registry = client.inFlight();
  if (auto reg = registry.registerInFlight(abortFlag, key, &cancelInFlightRequest,
                                           client.headIdleLimitMs());
      !reg) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Declared after request, so on an early exit it is destroyed first, while the pointer it was
  // given is still valid.
  InFlightRegistration registration(registry, key);

  // 11: the body.
  if (auto sent = request->sendBody(body); !sent) {
    const Error e = engineErrorOf(sent.error());
    logCallSiteReq(kModule, LogLevel::Error, tag, "sendBody failed: {}", errorName(e));
    client.setLastFailure(
        {.kind = ProviderFailureKind::Unreachable, .error = sendPhaseResult(e), .message = {}});
    return std::unexpected(sendPhaseResult(e));
  }

  // 12: the head.
  auto headResult = request->receiveHead();
  if (!headResult) {
    // The stall is asked about before the error is read. A stall shuts the connection down, so the
    // receive error alone would look like an ordinary network failure.
    const StallInfo stall = registry.stallInfoFor(key);
    if (stall.fired) {
      logHeadStall(kModule, tag, stall.idleAtFire, client.headIdleLimitMs());
      client.setLastFailure(
          {.kind = ProviderFailureKind::NoAnswer, .idleMs = client.headIdleLimitMs(), .message = {}});
      return std::unexpected(Error::TransientNetwork);
    }
    const Error e = engineErrorOf(headResult.error());
    logCallSiteReq(kModule, LogLevel::Error, tag, "receiveHead failed: {}", errorName(e));
    client.setLastFailure(
        {.kind = ProviderFailureKind::Unreachable, .error = sendPhaseResult(e), .message = {}});
    return std::unexpected(sendPhaseResult(e));
  }
  const http::ResponseHead& head = **headResult;

  // 13: the head's facts.
  client.setLastHttpStatus(head.status);
  client.setLastServerRequestId(
      trimSpacesTabs(head.find(kServerRequestIdHeader).value_or(std::string_view{})));
  // Slots limit how many requests wait for a head, not how many bodies are being read.
  releaseRequestSlot(*slot);
  // Written for every status once a head has arrived, 200 included. Earlier exits leave the
  // caller's value as it was.
  if (retryHint != nullptr) *retryHint = parseRetryAfter(head.raw);
  logCallSiteReq(kModule, LogLevel::Info, tag, "HTTP {} {} header_latency_ms={}", head.status,
                 http::statusWord(head.status), nowMonotonicMs() - t0);

  // 14: a refusal.
  const StatusClass cls = classifyStatus(head.status);
  if (cls.isError) {
    // The request is still registered during this read, so a cancel can reach it.
    ErrorBodyReading reading = readErrorBody(*request, tag, kModule, head.status,
                                             kErrorBodyLimit);
    client.setLastContextWindowDetails(reading.details);
    client.setLastFailure({.kind = ProviderFailureKind::HttpStatus,
                           .status = head.status,
                           .message = std::move(reading.message)});
    return std::unexpected(httpErrorFor(cls.errorClass, reading.tokenExpired,
                                        reading.isContextWindow));
  }

  // 15: the body phase.
  client.setLastContextWindowDetails({});
  const std::uint64_t bodyLimit =
      bodyIdleLimitFor(client.bodyIdleLimitMs(), client.headIdleLimitMs(), maxTokens);
  // From here the wait is measured against the body limit instead of the head limit given at
  // registration.
  registry.armBodyIdleLimit(key, bodyLimit);
  logCallSiteReq(kModule, LogLevel::Debug, tag,
                 "body idle limit {}ms (head limit {}ms, max_tokens {})", bodyLimit,
                 client.headIdleLimitMs(), maxTokens);

  // 16: hand the open response over, still registered.
  if (streaming) {
    StreamingResponse open;
    // The strings that may fail to allocate are filled while this function still owns the request,
    // so a failure here takes the normal early exit.
    try {
      open.localRequestId = tag;
      open.serverRequestId = std::string(client.lastServerRequestId());
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    open.head = &head;
    open.status = head.status;
    open.retryAttempt = client.lastRetryAttempt();
    open.registry = &registry;
    open.request = std::move(request);
    // Comes after the request and registry have moved into the response. From then on
    // StreamingResponse::close removes the entry.
    registration.handOver();
    return ModelResponse(std::move(open));
  }

  // 17: the whole body.
  auto whole = readWholeBody(registry, *request);
  if (!whole) {
    const Error e = whole.error();
    // A cancel or a stall also breaks the read, so both are tested before the error itself is
    // believed. Cancel goes first, so it wins when both happened.
    if (abortRequested(abortFlag)) {
      logCallSiteReq(kModule, LogLevel::Warn, tag, "read body failed after cancel ({}) → Aborted",
                     errorName(e));
      return std::unexpected(Error::Aborted);
    }
    if (const StallInfo stall = registry.stallInfoFor(key); stall.fired) {
      logStreamStall(kModule, tag, stall);
      return std::unexpected(Error::StreamStalled);
    }
    logCallSiteReq(kModule, LogLevel::Error, tag, "read body failed: {}", errorName(e));
    return std::unexpected(Error::RequestFailed);
  }
  // The same order as in StreamingResponse::close: the entry goes before the request is destroyed.
  // handOver then tells the registration that nothing is left for it to remove.
  registry.unregisterInFlight(key);
  registration.handOver();
  request.reset();
  logCallSiteReq(kModule, LogLevel::Info, tag, "response complete bytes={} total_ms={}",
                 whole->size(), nowMonotonicMs() - t0);
  return ModelResponse(FullBody{std::move(*whole), client.lastServerRequestId(), tag});
}

ModelResponseResult sendWithTokenRefresh(ProviderClient& client, std::string_view body,
                                         bool streaming, const AbortFlag* abortFlag,
                                         RetryHint* retryHint, std::uint32_t maxTokens) {
  // sendModelRequest copies this number into a streaming response, so it is set before each send:
  // 0 here, 1 for the repeat.
  client.setLastRetryAttempt(0);
  ModelResponseResult first =
      sendModelRequest(client, body, streaming, abortFlag, retryHint, maxTokens);
  // Success and every error but TokenExpired go straight back; a retry after other errors is not
  // made here.
  if (first || first.error() != Error::TokenExpired) return first;

  const CredentialRefresher& refresher = client.credentialRefresher();
  // TokenExpired does not leave this function: without a usable refresher, after a failed refresh
  // or after a second expiry the caller gets Unauthorized.
  if (!refresher.usable()) return std::unexpected(Error::Unauthorized);
  auto fresh = refresher.function(refresher.context, client.credential());
  if (!fresh) return std::unexpected(Error::Unauthorized);
  // The earlier refreshed credential stays alive in the client: open streams may refer to it.
  if (auto adopted = client.adoptRefreshedCredential(std::move(*fresh)); !adopted) {
    return std::unexpected(Error::Unauthorized);
  }
  client.setLastRetryAttempt(1);

  // Runs as a full new send with its own tag, and may overwrite the retry hint of the first. There
  // is no loop, so one call refreshes at most once.
  ModelResponseResult second =
      sendModelRequest(client, body, streaming, abortFlag, retryHint, maxTokens);
  if (!second && second.error() == Error::TokenExpired) return std::unexpected(Error::Unauthorized);
  return second;
}

}  // namespace engine::providers
