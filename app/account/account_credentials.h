// The account's credential entries and platform callbacks, and the custom providers' secrets.
//
// Entries (service "app.orvane.account" unless said otherwise):
//   refresh token             account "sorvik-refresh-token"       1 to 2,560 bytes
//   refresh-in-flight marker  account "sorvik-refresh-in-flight"   exactly 67 bytes
//   custom provider secret    service "app.orvane.account.custom-providers",
//                             account "custom-provider-" + 32 lower-case hex digits, 0 to 2,560 bytes
//
// Every call compares the calling thread with the binding's owner first; a foreign caller
// never reaches the store. Errors are reduced to what callers tell apart: a read answers
// absent or ReadFailed, a write WriteFailed, a delete DeleteFailed ("not found" is success);
// the custom-provider table answers WrongThread for a foreign caller. The platform's own
// credential errors never pass through. Sizes are checked before the store is touched. No call
// retries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "app/account/platform_binding.h"
#include "app/base/errors.h"

namespace app::account {

inline constexpr std::string_view kAccountService = "app.orvane.account";
inline constexpr std::string_view kCustomProviderService = "app.orvane.account.custom-providers";
inline constexpr std::string_view kRefreshTokenAccount = "sorvik-refresh-token";
inline constexpr std::string_view kRefreshMarkerAccount = "sorvik-refresh-in-flight";
inline constexpr std::size_t kMaxRefreshTokenBytes = 2'560;
inline constexpr std::size_t kRefreshMarkerBytes = 67;
inline constexpr std::size_t kMaxCustomProviderSecretBytes = 2'560;
inline constexpr std::size_t kCustomProviderIdBytes = 48;

// ---- the account table ----

[[nodiscard]] std::expected<void, Error> writeRefreshToken(const PlatformBinding& b, std::string_view token);
// The bytes in the buffer; empty when no token is stored.
[[nodiscard]] std::expected<std::string_view, Error> readRefreshToken(const PlatformBinding& b, std::span<char> buffer);
[[nodiscard]] std::expected<void, Error> deleteRefreshToken(const PlatformBinding& b);
[[nodiscard]] std::expected<void, Error> writeRefreshInFlightMarker(const PlatformBinding& b, std::string_view marker);
[[nodiscard]] std::expected<std::string_view, Error> readRefreshInFlightMarker(const PlatformBinding& b,
                                                                               std::span<char> buffer);
[[nodiscard]] std::expected<void, Error> deleteRefreshInFlightMarker(const PlatformBinding& b);

// The platform's own answer (by number) for the URL and timer calls; WrongThread for a foreign
// caller, UnsupportedService when the platform lacks the operation.
[[nodiscard]] std::expected<void, Error> openAccountUrl(const PlatformBinding& b, std::string_view url);
[[nodiscard]] std::expected<void, Error> armAccountTimer(const PlatformBinding& b, std::uint64_t wakeTag,
                                                         std::uint64_t delayNs, std::uint8_t repeat);
[[nodiscard]] std::expected<void, Error> cancelAccountTimer(const PlatformBinding& b, std::uint64_t wakeTag);
// Whole seconds since the Unix epoch; none before the epoch, past the clock's range, without a
// clock, or on a foreign thread.
[[nodiscard]] std::optional<std::uint64_t> readAccountClock(const PlatformBinding& b) noexcept;

// ---- the custom-provider table ----

// Writes "custom-provider-" and 32 lower-case hex digits of 16 random bytes into out; the random
// source's own error when it fails (IoFailed without one). The random bytes are zeroed.
[[nodiscard]] std::expected<void, Error> newCustomProviderId(const PlatformBinding& b, std::span<char, kCustomProviderIdBytes> out);
[[nodiscard]] std::expected<void, Error> writeCustomProviderSecret(const PlatformBinding& b, std::string_view providerId,
                                                                   std::string_view secret);
// The bytes in the buffer, or none when the provider has no secret stored.
[[nodiscard]] std::expected<std::optional<std::string_view>, Error> readCustomProviderSecret(
    const PlatformBinding& b, std::string_view providerId, std::span<char> buffer);
[[nodiscard]] std::expected<void, Error> deleteCustomProviderSecret(const PlatformBinding& b, std::string_view providerId);

// ---- the two tables, in slot order, as the start-up composition hands them on ----

struct AccountPlatformTable {
  const PlatformBinding* context = nullptr;
  decltype(&::app::account::writeRefreshToken) writeRefreshToken = nullptr;
  decltype(&::app::account::readRefreshToken) readRefreshToken = nullptr;
  decltype(&::app::account::deleteRefreshToken) deleteRefreshToken = nullptr;
  decltype(&::app::account::writeRefreshInFlightMarker) writeRefreshInFlightMarker = nullptr;
  decltype(&::app::account::readRefreshInFlightMarker) readRefreshInFlightMarker = nullptr;
  decltype(&::app::account::deleteRefreshInFlightMarker) deleteRefreshInFlightMarker = nullptr;
  const PlatformBinding* signInUrlContext = nullptr;  // the sign-in page
  decltype(&::app::account::openAccountUrl) openSignInUrl = nullptr;
  const PlatformBinding* billingUrlContext = nullptr;  // the billing page
  decltype(&::app::account::openAccountUrl) openBillingUrl = nullptr;
  const PlatformBinding* timerContext = nullptr;
  decltype(&::app::account::armAccountTimer) armTimer = nullptr;
  decltype(&::app::account::cancelAccountTimer) cancelTimer = nullptr;
  const PlatformBinding* clockContext = nullptr;
  decltype(&::app::account::readAccountClock) readClock = nullptr;
};

struct CustomProviderTable {
  const PlatformBinding* context = nullptr;
  decltype(&::app::account::newCustomProviderId) newProviderId = nullptr;
  decltype(&::app::account::writeCustomProviderSecret) writeSecret = nullptr;
  decltype(&::app::account::readCustomProviderSecret) readSecret = nullptr;
  decltype(&::app::account::deleteCustomProviderSecret) deleteSecret = nullptr;
};

// Every slot filled with the callbacks above over the binding, which must outlive the table.
[[nodiscard]] AccountPlatformTable accountPlatformTable(const PlatformBinding& binding) noexcept;
[[nodiscard]] CustomProviderTable customProviderTable(const PlatformBinding& binding) noexcept;

}  // namespace app::account
