// The account service request channel: every call to the maker's account service (the token
// endpoint, the current user, usage statistics, the model list) and the general POST exchange
// that carries the provider request jobs.
//
// awaitAccountRequest runs the exchange on the calling thread, under a deadline (the caller's,
// else 30 s) and, when the caller gives one, its cancellation word, through ExchangeGuard: the
// first of {the exchange ends, the deadline, the word turns non-zero} decides. Every failure is
// reduced to a value that says whether the request may have reached the service: the *NotSent
// errors mean it certainly did not ("started" means the connection was opened). A successful
// token refresh is never turned into a cancellation: the service has already rotated the token.
// Nor is any answer read in full turned into a missed deadline that fired while it was taken.
// Whoever sets the cancellation word wakes its futex waiters (the guard sleeps on the word).
//
// The base URL is a setting read once at start-up (ORVANE_ACCOUNT_BASE_URL) and must be https,
// so tokens never travel in clear: without one the channel refuses before sending
// (ProtocolFailed). Bodies are decoded from gzip, deflate or zstd (another coding is a network
// failure after opening) into the caller's buffer; one that does not fit is ResponseTooLarge.
// The channel never retries; the buffer of the bearer header is zeroed before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/base/errors.h"
#include "app/oauth/exchange_guard.h"
#include "platform/http/client.h"

namespace app::account {

inline constexpr std::string_view kAccountBaseUrlVariable = "ORVANE_ACCOUNT_BASE_URL";
inline constexpr std::uint64_t kDefaultAccountDeadlineNs = 30'000'000'000;
inline constexpr std::size_t kMaxBearerTokenBytes = 4'096;
inline constexpr std::size_t kUsageUrlBytes = 384;
inline constexpr std::size_t kMaxFetchHeaders = 16;

enum class AccountRequestKind : std::uint8_t {
  CodeExchange = 0,
  TokenRefresh = 1,
  CurrentUser = 2,
  UsageStatistics = 3,
  ModelList = 4,
};

struct AccountChannel {
  std::string baseUrl;                     // scheme and host; empty when the setting is unusable
  platform::http::ClientConfig clientConfig;  // the application's one client configuration
};

// The base URL from the environment when it is an https URL (a trailing "/" dropped), else
// empty.
[[nodiscard]] std::string accountBaseUrlFromEnvironment();
// The same rule over a value already read.
[[nodiscard]] std::string accountBaseUrlFrom(std::string_view value);

struct AccountServiceRequest {
  AccountRequestKind kind = AccountRequestKind::CurrentUser;
  std::string_view formBody{};   // kinds 0 and 1
  std::string_view bearerToken{};  // kinds 2, 3 and 4
  bool usageRangePresent = false;
  std::string_view since{}, before{};  // kind 3, inserted verbatim
  std::span<char> response{};      // the caller's buffer
  // Optional caller control.
  bool controlPresent = false;
  std::uint64_t deadlineNs = 0;  // absolute, CLOCK_MONOTONIC
  const std::atomic<std::uint32_t>* cancelWord = nullptr;
};

struct AccountRequestResult {
  std::uint16_t status = 0;  // meaningful without an error
  std::size_t bodyLength = 0;
  std::optional<Error> error;
  // With an error: the TLS handshake refused the service's certificate (it is still refused;
  // the failure says why).
  bool certificateUntrusted = false;
};

[[nodiscard]] AccountRequestResult awaitAccountRequest(const AccountChannel& channel, const AccountServiceRequest& request);

// What one exchange came to: read in full, refused before anything was sent, failed after the
// connection was opened, or an answer larger than the caller's buffer.
enum class ExchangeOutcome : std::uint8_t { Success, NotSent, NetworkAfterOpen, TooLarge };

// The error awaitAccountRequest answers for an exchange whose guard saw `first` come first
// (exposed for tests: which event wins a race is not something a test can arrange). None: the
// answer is delivered. An answer read in full is delivered even when the deadline came first,
// and a refresh read in full even when the cancel did; otherwise the deadline and the cancel
// decide, then the outcome. `started`: the connection was opened.
[[nodiscard]] std::optional<Error> accountRequestError(oauth::GuardEvent first, ExchangeOutcome outcome, bool started,
                                                       bool cancelWordSet, AccountRequestKind kind) noexcept;

// The request operation {context, function} that the account runtime's binding and the models
// coordinator keep: it runs awaitAccountRequest on the channel it names.
struct AccountRequestOperation {
  const AccountChannel* context = nullptr;
  AccountRequestResult (*run)(const AccountChannel& channel, const AccountServiceRequest& request) = nullptr;
};
[[nodiscard]] AccountRequestOperation accountRequestOperation(const AccountChannel& channel) noexcept;

// ---- the general POST exchange ----

struct FetchRequest {
  std::string_view url{};
  std::span<const std::pair<std::string_view, std::string_view>> headers{};  // at most 16
  std::string_view body{};
  std::span<char> output{};
  // Optional control: a cancellation word and an absolute CLOCK_MONOTONIC deadline (0: none).
  const std::atomic<std::uint32_t>* cancelWord = nullptr;
  std::uint64_t deadlineNs = 0;
};

struct FetchResult {
  std::uint16_t status = 0;
  std::size_t bodyLength = 0;  // bytes written into the output buffer
};

// InvalidHttp (an empty URL or body, more than 16 headers, a name with ':', CR or LF, a value
// with CR or LF), Cancelled, OutOfMemory (also while the head or the body is taken),
// ResponseTooLarge (a head past the client's limit), DnsFailed, TlsFailed, ConnectFailed (every
// other failure: a bad scheme, a refused connection, a body that does not fit the output, an
// unsupported coding).
[[nodiscard]] std::expected<FetchResult, Error> fetchWithHeaders(const platform::http::ClientConfig& config,
                                                                 const FetchRequest& request);

}  // namespace app::account
