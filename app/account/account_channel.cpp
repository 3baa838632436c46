#include "app/account/account_channel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_urls.h"
#include "app/oauth/wipe.h"
#include "platform/http/url.h"

namespace app::account {
namespace {

namespace http = platform::http;
using oauth::ExchangeGuard;
using oauth::GuardEvent;

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The codings curl undoes for us that the service may use; br, which curl could also undo, is
// not one of them.
bool acceptedCoding(std::string_view value) noexcept {
  return value.empty() || equalsIgnoringCase(value, "identity") || equalsIgnoringCase(value, "gzip") ||
         equalsIgnoringCase(value, "x-gzip") || equalsIgnoringCase(value, "deflate") || equalsIgnoringCase(value, "zstd");
}

using Outcome = ExchangeOutcome;

struct Exchange {
  Outcome outcome = Outcome::NotSent;
  bool started = false;
  std::uint16_t status = 0;
  std::size_t length = 0;
};

// The client and request of one exchange; they outlive the guard.
struct Live {
  std::optional<http::Client> client;
  std::unique_ptr<http::Request> request;
};

// Opened, sent, received and read: the shared road of the channel and of fetchWithHeaders.
// `openError` gets the client's error when a step failed (opening, the head, the body).
Outcome runExchange(const http::ClientConfig& config, http::RequestOptions& options, std::string_view body,
                    std::span<char> output, ExchangeGuard& guard, Live& live, Exchange& x, http::Error* openError) {
  auto client = http::Client::create(config);
  if (!client) {
    *openError = client.error();
    return Outcome::NotSent;
  }
  live.client.emplace(std::move(*client));
  options.openAbort = guard.openAbort();
  auto opened = live.client->open(options);
  if (!opened) {
    *openError = opened.error();
    return Outcome::NotSent;
  }
  live.request = std::move(*opened);
  x.started = true;
  if (!guard.arm(live.request.get())) return Outcome::NetworkAfterOpen;
  if (options.bodyLength && !live.request->sendBody(body)) return Outcome::NetworkAfterOpen;
  auto head = live.request->receiveHead();
  if (!head) {
    *openError = head.error();
    return Outcome::NetworkAfterOpen;
  }
  for (const http::ResponseHeader& h : (*head)->headers) {
    if (equalsIgnoringCase(h.name, "content-encoding") && !acceptedCoding(h.value)) return Outcome::NetworkAfterOpen;
  }
  std::size_t used = 0;
  for (;;) {
    if (used == output.size()) {
      // Full: one more byte means the body does not fit.
      char probe[1];
      auto n = live.request->read(probe);
      oauth::wipe(probe, sizeof probe);
      if (!n) {
        *openError = n.error();
        return Outcome::NetworkAfterOpen;
      }
      if (*n != 0) return Outcome::TooLarge;
      break;
    }
    auto n = live.request->read(output.subspan(used));
    if (!n) {
      *openError = n.error();
      return Outcome::NetworkAfterOpen;
    }
    if (*n == 0) break;
    used += *n;
  }
  x.status = (*head)->status;
  x.length = used;
  return Outcome::Success;
}

struct Target {
  http::Method method;
  std::string url;
};

// The URL and method of a kind, or none when the request must not be sent.
std::optional<Target> targetFor(const AccountChannel& channel, const AccountServiceRequest& r) {
  const bool post = r.kind == AccountRequestKind::CodeExchange || r.kind == AccountRequestKind::TokenRefresh;
  if (post != r.bearerToken.empty()) return std::nullopt;  // a POST with a bearer, or a GET without
  if (channel.baseUrl.empty()) return std::nullopt;
  switch (r.kind) {
    case AccountRequestKind::CodeExchange:
    case AccountRequestKind::TokenRefresh: return Target{http::Method::Post, channel.baseUrl + "/api/oauth/token"};
    case AccountRequestKind::CurrentUser: return Target{http::Method::Get, channel.baseUrl + "/api/oauth/userinfo"};
    case AccountRequestKind::ModelList: return Target{http::Method::Get, channel.baseUrl + "/v1/models"};
    case AccountRequestKind::UsageStatistics: {
      if (!r.usageRangePresent) return std::nullopt;
      // The URL may fill the whole buffer: one byte more holds the terminator snprintf writes.
      char url[kUsageUrlBytes + 1];
      const int n = std::snprintf(url, sizeof url, "%s/v1/usage/stats?scope=user&granularity=day&since=%.*s&before=%.*s",
                                  channel.baseUrl.c_str(), static_cast<int>(r.since.size()), r.since.data(),
                                  static_cast<int>(r.before.size()), r.before.data());
      if (n <= 0 || static_cast<std::size_t>(n) > kUsageUrlBytes) return std::nullopt;
      return Target{http::Method::Get, std::string(url, static_cast<std::size_t>(n))};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string accountBaseUrlFromEnvironment() {
  const char* value = std::getenv(std::string(kAccountBaseUrlVariable).c_str());
  if (value == nullptr) return {};
  return accountBaseUrlFrom(value);
}

std::string accountBaseUrlFrom(std::string_view value) {
  std::string url(value);
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto parsed = http::parseUrl(url);
  if (!parsed || parsed->scheme != "https" || parsed->hasUserInfo || parsed->hasQuery || parsed->hasFragment) return {};
  return url;
}

AccountRequestResult awaitAccountRequest(const AccountChannel& channel, const AccountServiceRequest& r) {
  AccountRequestResult result;
  const std::uint64_t deadline = r.controlPresent ? r.deadlineNs : oauth::monotonicNowNs() + kDefaultAccountDeadlineNs;
  const std::atomic<std::uint32_t>* cancel = r.controlPresent ? r.cancelWord : nullptr;

  // Refusals before anything is sent.
  const bool tokenOk = r.bearerToken.size() <= kMaxBearerTokenBytes && r.bearerToken.find_first_of("\r\n") == std::string_view::npos;
  http::RequestOptions options;
  try {
    auto target = tokenOk ? targetFor(channel, r) : std::nullopt;
    std::optional<http::Url> url;
    if (target && oauth::hasValidScheme(target->url)) {
      auto u = http::parseUrl(target->url);
      if (!u && u.error() == http::Error::OutOfMemory) throw std::bad_alloc();
      if (u && u->scheme == "https") url = std::move(*u);
    }
    if (!url) {
      result.error = Error::ProtocolFailed;
      return result;
    }
    options.method = target->method;
    options.url = std::move(*url);
    options.acceptEncoding = "gzip, deflate, zstd";
    // Room for every header first, so the one holding the token is never left behind in a
    // block given up while the list grows.
    options.headers.reserve(2);
    options.headers.push_back({"Accept", "application/json"});
    if (target->method == http::Method::Post) {
      options.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      options.bodyLength = r.formBody.size();
    } else {
      std::string bearer;
      bearer.reserve(7 + r.bearerToken.size());
      bearer.append("Bearer ").append(r.bearerToken);
      options.headers.push_back({"Authorization", std::move(bearer)});
    }
  } catch (...) {
    // Memory ran out while the request was being made ready: it certainly was not sent.
    for (http::Header& h : options.headers) oauth::wipe(h.value.data(), h.value.size());
    result.error = Error::NetworkNotSent;
    return result;
  }

  Exchange x;
  Outcome outcome;
  GuardEvent first;
  http::Error openError{};
  {
    Live live;
    try {
      ExchangeGuard guard(cancel, deadline);
      outcome = runExchange(channel.clientConfig, options, r.formBody, r.response, guard, live, x, &openError);
      first = guard.finish();
    } catch (...) {
      outcome = Outcome::NotSent;
      first = GuardEvent::Finished;
    }
    // The bearer header held the token: zero our copy now (curl's copy of the head is freed by
    // the client without zeroing, a limit written down in platform/http).
    for (http::Header& h : options.headers) oauth::wipe(h.value.data(), h.value.size());
  }
  const bool cancelled = cancel != nullptr && cancel->load(std::memory_order_acquire) != 0;
  result.error = accountRequestError(first, outcome, x.started, cancelled, r.kind);
  if (!result.error) {
    result.status = x.status;
    result.bodyLength = x.length;
  } else if (result.error == Error::NetworkFailed || result.error == Error::NetworkNotSent) {
    // The platform client reports a refused certificate as a TLS set-up failure.
    result.certificateUntrusted = openError == http::Error::TlsInitializationFailed;
  }
  if (result.error) oauth::wipe(r.response.data(), r.response.size());
  return result;
}

std::optional<Error> accountRequestError(GuardEvent first, ExchangeOutcome outcome, bool started, bool cancelWordSet,
                                        AccountRequestKind kind) noexcept {
  const bool success = outcome == Outcome::Success;
  // An answer read in full stands against a deadline that fired while its last bytes were
  // being taken: a refresh's service has rotated the token already, and a code exchange's has
  // spent the code.
  if (first == GuardEvent::Deadline && !success) {
    return started ? Error::DeadlineExceeded : Error::DeadlineExceededNotSent;
  }
  // A refresh read in full stands even when the cancel came first, for the same reason.
  if ((first == GuardEvent::Cancelled || cancelWordSet) && !(success && kind == AccountRequestKind::TokenRefresh)) {
    return started ? Error::Cancelled : Error::CancelledNotSent;
  }
  if (success) return std::nullopt;
  if (outcome == Outcome::TooLarge) return Error::ResponseTooLarge;
  return started ? Error::NetworkFailed : Error::NetworkNotSent;
}

AccountRequestOperation accountRequestOperation(const AccountChannel& channel) noexcept {
  return AccountRequestOperation{&channel, &awaitAccountRequest};
}

std::expected<FetchResult, Error> fetchWithHeaders(const http::ClientConfig& config, const FetchRequest& request) {
  if (request.url.empty() || request.body.empty() || request.headers.size() > kMaxFetchHeaders) {
    return std::unexpected(Error::InvalidHttp);
  }
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(":\r\n") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos) {
      return std::unexpected(Error::InvalidHttp);
    }
  }
  http::RequestOptions options;
  const auto wipeHeaders = [&options] {
    for (http::Header& h : options.headers) oauth::wipe(h.value.data(), h.value.size());
  };
  std::expected<http::Url, http::Error> url = std::unexpected(http::Error::InvalidUrl);
  try {
    // Room for every header first: a value (an API key) is never left in a block given up
    // while the list grows.
    options.headers.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers) options.headers.push_back({std::string(name), std::string(value)});
    if (oauth::hasValidScheme(request.url)) url = http::parseUrl(request.url);
    options.acceptEncoding = "gzip, deflate, zstd";
  } catch (...) {
    wipeHeaders();
    return std::unexpected(Error::OutOfMemory);
  }
  if (!url && url.error() == http::Error::OutOfMemory) {
    wipeHeaders();
    return std::unexpected(Error::OutOfMemory);
  }
  if (!url) {
    wipeHeaders();
    return std::unexpected(Error::ConnectFailed);
  }
  if (request.cancelWord != nullptr && request.cancelWord->load(std::memory_order_acquire) != 0) {
    wipeHeaders();
    return std::unexpected(Error::Cancelled);
  }
  options.method = http::Method::Post;
  options.url = std::move(*url);
  options.bodyLength = request.body.size();
  Exchange x;
  Outcome outcome;
  GuardEvent first;
  http::Error openError = http::Error::ConnectFailed;
  {
    Live live;
    try {
      ExchangeGuard guard(request.cancelWord, request.deadlineNs == 0 ? UINT64_MAX : request.deadlineNs);
      outcome = runExchange(config, options, request.body, request.output, guard, live, x, &openError);
      first = guard.finish();
    } catch (...) {
      wipeHeaders();
      return std::unexpected(Error::OutOfMemory);
    }
  }
  wipeHeaders();
  if (first == GuardEvent::Cancelled || first == GuardEvent::Deadline) return std::unexpected(Error::Cancelled);
  if (outcome == Outcome::Success) return FetchResult{x.status, x.length};
  if (outcome == Outcome::TooLarge) return std::unexpected(Error::ConnectFailed);
  switch (openError) {
    case http::Error::OutOfMemory: return std::unexpected(Error::OutOfMemory);
    case http::Error::HttpHeadersOversize: return std::unexpected(Error::ResponseTooLarge);
    case http::Error::UnknownHostName:
    case http::Error::TemporaryNameServerFailure: return std::unexpected(Error::DnsFailed);
    case http::Error::TlsInitializationFailed: return std::unexpected(Error::TlsFailed);
    default: return std::unexpected(Error::ConnectFailed);
  }
}

}  // namespace app::account
