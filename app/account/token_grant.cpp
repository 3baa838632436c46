/*
 * Turns the token endpoint's answers into a TokenGrant or an error. The login and refresh readers
 * look at the channel error first, then at the HTTP status, and pass a 200 body to
 * parseAccountTokenGrant, which checks fields, lifetime and scope before it copies out the tokens.
 * Both readers answer any parse error, running out of memory included, with one protocol error.
 * The refresh reader also uses the OAuth error word of a failed answer, and refreshFailureOf maps
 * its errors to account codes and says whether the sent token is still intact.
 */
#include "app/account/token_grant.h"

#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "app/oauth/wipe.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace app::account {
namespace {

namespace json = platform::json;

// readOAuthErrorWord returns views of these literals, so a word outlives the body it was read
// from.
constexpr std::array<std::string_view, 8> kOAuthErrorWords = {
    "invalid_grant",         "invalid_scope",          "invalid_client",        "invalid_request",
    "unauthorized_client",   "unsupported_grant_type", "authorization_revoked", "user_not_found",
};

// The zeroing has to come before clear, which resets the length to 0 and would leave nothing for
// the wipe to cover.
void wipeString(std::string& s) noexcept {
  oauth::wipe(s.data(), s.size());
  s.clear();
}

// Zeroes the scratch document once the answer has been read, on every path: its copy of the
// text holds both tokens.
struct WipeOnExit {
  // Held by reference, so the guarded document must outlive the guard.
  json::Document& scratch;
  ~WipeOnExit() { scratch.wipe(); }
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A-Z only, whatever the locale: "Bearer" equals "bearer".
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A whole number from a JSON number (its exact integer read, else its double), a fraction or
// exponent form only when it is whole. Absent for anything else; a whole value beyond the
// signed range answers the range's end so that the sum overflows.
std::optional<std::int64_t> wholeNumber(std::optional<std::int64_t> exact, double d) {
  if (exact) return exact;
  // The isfinite test is needed because the floor of an infinity equals itself. 3600.0 passes,
  // 3599.5 does not.
  if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
  // The literal is 2^63 as a double, one past the largest signed value. Casting it would be
  // undefined behaviour, so the end of the range is returned without a cast.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// `expires_in`: a JSON number, or a string holding one.
std::optional<std::int64_t> expiresIn(const json::Node& v) {
  if (v.isNumber()) return wholeNumber(v.asInt64(), *v.asDouble());
  const auto text = v.asString();
  if (!text) return std::nullopt;
  // The string "3600" parses to the number 3600. A string whose content is itself a quoted string
  // or an object is refused, so one level of quoting is the limit.
  auto inner = json::parse(*text);
  if (!inner || !inner->isNumber()) return std::nullopt;
  const json::Number& n = *inner->asNumber();
  return wholeNumber(n.asInt64(), n.asDouble());
}

std::unexpected<Error> invalid() { return std::unexpected(Error::InvalidTokenResponse); }

}  // namespace

TokenGrant::TokenGrant(std::string access, std::string refresh, std::int64_t expiresAt)
    : access_(std::move(access)), refresh_(std::move(refresh)), expiresAt_(expiresAt) {}

TokenGrant::TokenGrant(TokenGrant&& other) noexcept
    : access_(std::move(other.access_)), refresh_(std::move(other.refresh_)), expiresAt_(other.expiresAt_) {
  other.wipe();
}

TokenGrant& TokenGrant::operator=(TokenGrant&& other) noexcept {
  // The wipe below zeroes the tokens held so far before the moves replace them; on self-assignment
  // it would destroy the value being kept, hence this check.
  if (this != &other) {
    wipe();
    access_ = std::move(other.access_);
    refresh_ = std::move(other.refresh_);
    expiresAt_ = other.expiresAt_;
    other.wipe();
  }
  return *this;
}

TokenGrant::~TokenGrant() { wipe(); }

void TokenGrant::wipe() noexcept {
  wipeString(access_);
  wipeString(refresh_);
  expiresAt_ = 0;
}

bool checkGrantedScope(std::string_view scope) {
  bool read = false;
  bool invoke = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = scope.find(' ', start);
    // Splits at single spaces: "read model:invoke" gives "read", then the rest from index 5. After
    // a trailing space `start` equals the length, where substr is still valid and gives an empty
    // word.
    const std::string_view word = scope.substr(start, space == std::string_view::npos ? scope.npos : space - start);
    if (word == "read") {
      read = true;
    } else if (word == "model:invoke") {
      invoke = true;
    } else {
      return false;  // also the empty word of a doubled, leading or trailing space
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return read && invoke;
}

std::expected<TokenGrant, Error> parseAccountTokenGrant(std::string_view body, std::int64_t issueTime) {
  // The inner call wipes this document before it returns, and the grant owns its own copies of the
  // tokens.
  json::Document scratch;
  return parseAccountTokenGrant(body, issueTime, scratch);
}

std::expected<TokenGrant, Error> parseAccountTokenGrant(std::string_view body, std::int64_t issueTime,
                                                        json::Document& scratch) {
  if (body.empty() || body.size() > kMaxTokenBodyBytes) return invalid();
  const WipeOnExit wipe{scratch};
  // The parser refuses repeated members.
  auto doc = scratch.parse(body);
  // Asked before the general check, which would otherwise answer a lack of memory as an invalid
  // response.
  if (json::ranOutOfMemory(doc)) return std::unexpected(Error::OutOfMemory);
  if (!doc || !doc->isObject()) return invalid();
  const std::optional<json::Node> access = doc->find("access_token");
  const std::optional<json::Node> refresh = doc->find("refresh_token");
  const std::optional<json::Node> type = doc->find("token_type");
  const std::optional<json::Node> expires = doc->find("expires_in");
  const std::optional<json::Node> scope = doc->find("scope");
  if (!access || !access->isString() || !refresh || !refresh->isString() || !type || !type->isString() || !expires) {
    return invalid();
  }
  if (scope && !scope->isString()) return invalid();
  const std::string_view accessText = *access->asString();
  const std::string_view refreshText = *refresh->asString();
  if (accessText.empty() || !equalsIgnoringCase(*type->asString(), "bearer")) return invalid();
  const auto lifetime = expiresIn(*expires);
  // Zero and negative lifetimes are refused, among them the lower end that wholeNumber gives for a
  // huge negative value.
  if (!lifetime || *lifetime <= 0) return invalid();
  std::int64_t expiresAt = 0;
  // Issued at 1,000 with a lifetime of 3,600, a token expires at 4,600. A lifetime clamped to the
  // upper end overflows for any positive issue time, so it ends here and is not taken as a far
  // expiry.
  if (__builtin_add_overflow(issueTime, *lifetime, &expiresAt)) return std::unexpected(Error::ExpiryOverflow);
  if (accessText.size() > kMaxAccountTokenBytes) return std::unexpected(Error::FieldTooLarge);
  // An empty refresh token has an error of its own, while an empty access token was already
  // refused as an invalid response above.
  if (refreshText.empty()) return std::unexpected(Error::MissingRefreshToken);
  if (refreshText.size() > kMaxAccountTokenBytes) return std::unexpected(Error::FieldTooLarge);
  // An answer without a scope is checked as if it had sent kDefaultGrantedScope.
  if (!checkGrantedScope(scope ? *scope->asString() : kDefaultGrantedScope)) return invalid();
  std::string accessCopy;
  std::string refreshCopy;
  try {
    accessCopy.assign(accessText);
    refreshCopy.assign(refreshText);
  } catch (const std::bad_alloc&) {
    wipeString(accessCopy);  // the first copy, when the second could not be made
    return std::unexpected(Error::OutOfMemory);
  }
  return TokenGrant(std::move(accessCopy), std::move(refreshCopy), expiresAt);
}

std::optional<std::string_view> readOAuthErrorWord(std::string_view body) {
  if (body.empty() || body.size() > kMaxTokenBodyBytes) return std::nullopt;
  // Only "error" is read: other members are skipped, even when the service repeats one, while
  // an "error" given twice leaves the word unknown.
  json::Limits limits;
  limits.refuseDuplicateKeys = false;
  auto doc = json::parse(body, limits);
  if (!doc || !doc->isObject()) return std::nullopt;
  const json::Value* error = nullptr;
  for (const json::Member& member : *doc->asObject()) {
    if (member.key != "error") continue;
    if (error != nullptr) return std::nullopt;
    error = &member.value;
  }
  if (error == nullptr || !error->isString()) return std::nullopt;
  for (const std::string_view word : kOAuthErrorWords) {
    if (word == *error->asString()) return word;
  }
  return std::nullopt;
}

std::expected<TokenGrant, AccountErrorCode> readLoginExchangeAnswer(std::optional<Error> channelError,
                                                                    std::uint16_t status, std::string_view body,
                                                                    std::int64_t issueTime) {
  using C = AccountErrorCode;
  // A channel error settles the answer, and status and body are then not looked at. The sent and
  // not-sent forms of an error share one code.
  if (channelError) {
    switch (*channelError) {
      case Error::NetworkFailed:
      case Error::NetworkNotSent: return std::unexpected(C::sorvik_service_unavailable);
      case Error::Cancelled:
      case Error::CancelledNotSent: return std::unexpected(C::user_cancelled);
      case Error::DeadlineExceeded:
      case Error::DeadlineExceededNotSent: return std::unexpected(C::deadline_exceeded);
      default: return std::unexpected(C::sorvik_protocol_invalid);
    }
  }
  if (status == 200) {
    auto grant = parseAccountTokenGrant(body, issueTime);
    if (!grant) return std::unexpected(C::sorvik_protocol_invalid);
    return std::move(*grant);
  }
  // The error body is not read on this step.
  if (status == 400 || status == 401 || status == 403) return std::unexpected(C::oauth_exchange_failed);
  if (status == 429) return std::unexpected(C::sorvik_rate_limited);
  if (status >= 500 && status <= 599) return std::unexpected(C::sorvik_service_unavailable);
  return std::unexpected(C::sorvik_protocol_invalid);
}

std::expected<TokenGrant, Error> readRefreshAnswer(std::optional<Error> channelError, std::uint16_t status,
                                                   std::string_view body, std::string_view sentRefreshToken,
                                                   std::int64_t issueTime) {
  if (channelError) {
    switch (*channelError) {
      case Error::Cancelled:
      case Error::CancelledNotSent: return std::unexpected(Error::Cancelled);
      case Error::DeadlineExceeded:
      case Error::DeadlineExceededNotSent: return std::unexpected(Error::DeadlineExceeded);
      case Error::NetworkFailed:
      case Error::NetworkNotSent: return std::unexpected(Error::ServiceUnavailable);
      default: return std::unexpected(Error::ProtocolInvalid);
    }
  }
  if (status == 200) {
    auto grant = parseAccountTokenGrant(body, issueTime);
    if (!grant) return std::unexpected(Error::ProtocolInvalid);
    // A service that hands back the token it was sent did not rotate it: a later refresh would
    // replay a token the service may already count as used.
    if (grant->refreshToken() == sentRefreshToken) return std::unexpected(Error::ProtocolInvalid);
    return std::move(*grant);
  }
  // The word is read for every status but 200, yet it counts only with 400 and 401. A 400 without
  // a known word falls through to the last return.
  const auto word = readOAuthErrorWord(body);
  if (status == 400 && word) {
    if (*word == "invalid_grant") return std::unexpected(Error::Unauthorized);
    if (*word == "invalid_scope" || *word == "invalid_request" || *word == "unauthorized_client" ||
        *word == "unsupported_grant_type") {
      return std::unexpected(Error::TokenRefreshFailed);
    }
    return std::unexpected(Error::ProtocolInvalid);
  }
  // An empty optional compares unequal to the literal, so an unknown word needs no check of its
  // own.
  if (status == 401 && word == "invalid_client") return std::unexpected(Error::TokenRefreshFailed);
  if (status == 429) return std::unexpected(Error::RateLimited);
  if (status >= 500 && status <= 599) return std::unexpected(Error::ServiceUnavailable);
  return std::unexpected(Error::ProtocolInvalid);
}

RefreshFailure refreshFailureOf(Error error, bool possiblySent) {
  using C = AccountErrorCode;
  RefreshFailure f;
  switch (error) {
    case Error::Cancelled: f.code = C::user_cancelled; break;
    case Error::TokenRefreshFailed: f.code = C::token_refresh_failed; break;
    case Error::Unauthorized: f.code = C::sorvik_unauthorized; break;
    case Error::RateLimited: f.code = C::sorvik_rate_limited; break;
    case Error::ServiceUnavailable: f.code = C::sorvik_service_unavailable; break;
    case Error::DeadlineExceeded: f.code = C::deadline_exceeded; break;
    default: f.code = C::sorvik_protocol_invalid; break;
  }
  // readRefreshAnswer folds the sent and not-sent errors together, so `possiblySent` has to bring
  // that difference back. RateLimited gives false when the request may have been sent and true
  // when it was not; TokenRefreshFailed gives true either way.
  f.refreshTokenIntact = error == Error::TokenRefreshFailed || !possiblySent;
  return f;
}

}  // namespace app::account
