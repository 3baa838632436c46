/*
 * Carries credential, URL, timer, clock and random-byte requests from the account code to the
 * callbacks held in a PlatformBinding. A public call checks the owner thread, then any size limit,
 * and then goes through a small helper that checks that the slot exists, makes one platform call
 * and translates its answer. Credential calls replace the platform's error with one chosen by the
 * caller, while URL, timer and random-byte calls keep the platform's number. Nothing is cached
 * here: all state lives in the binding and behind its callbacks. The last two functions bundle
 * these calls with the binding's address into tables.
 */
#include "app/account/account_credentials.h"

#include "app/oauth/wipe.h"

namespace app::account {
namespace {

using ui::PlatformError;

// 128-bit arithmetic for the clock reading; __extension__ keeps pedantic builds from warning about
// the non-standard type.
__extension__ typedef unsigned __int128 U128;

// Does not check the thread or the value's size, so callers must do both first. A missing
// platform, a missing slot and a refused write all give the same failure.
std::expected<void, Error> setEntry(const PlatformBinding& b, std::string_view service, std::string_view account,
                                    std::string_view value, Error failure) {
  if (b.platform == nullptr || b.platform->slots.setCredential == nullptr) return std::unexpected(failure);
  const ui::CredentialRecord record{service, account, value};
  if (b.platform->slots.setCredential(b.platform->slots.servicesContext, &record) != PlatformError::Success) {
    return std::unexpected(failure);
  }
  return {};
}

// The bytes, none for "not found", or the failure.
std::expected<std::optional<std::string_view>, Error> getEntry(const PlatformBinding& b, std::string_view service,
                                                               std::string_view account, std::span<char> buffer,
                                                               Error failure) {
  if (b.platform == nullptr || b.platform->slots.getCredential == nullptr) return std::unexpected(failure);
  const ui::CredentialKey key{service, account};
  ui::Text out{};
  const PlatformError e =
      b.platform->slots.getCredential(b.platform->slots.servicesContext, &key, buffer.data(), buffer.size(), &out);
  // Absence is an answer, not an error, so it must be tested before the general failure check
  // below.
  if (e == PlatformError::CredentialNotFound) return std::optional<std::string_view>{};
  if (e != PlatformError::Success) {
    // A failed read may already have put part of a secret in the caller's buffer, so the whole
    // buffer is cleared, not just a reported length.
    oauth::wipe(buffer.data(), buffer.size());
    return std::unexpected(failure);
  }
  // The view borrows the caller's buffer, so it is good only until that buffer is reused, wiped or
  // freed.
  return std::optional<std::string_view>{out.view()};
}

// An entry that is already gone counts as deleted, so a repeated delete succeeds.
std::expected<void, Error> deleteEntry(const PlatformBinding& b, std::string_view service, std::string_view account,
                                       Error failure) {
  if (b.platform == nullptr || b.platform->slots.deleteCredential == nullptr) return std::unexpected(failure);
  const ui::CredentialKey key{service, account};
  const PlatformError e = b.platform->slots.deleteCredential(b.platform->slots.servicesContext, &key);
  if (e != PlatformError::Success && e != PlatformError::CredentialNotFound) return std::unexpected(failure);
  return {};
}

// Folds "not found" into an empty view. That loses nothing for the token and the marker, since
// their writers refuse empty values; custom provider secrets may be empty and so must not be read
// through here.
std::expected<std::string_view, Error> readAccountEntry(const PlatformBinding& b, std::string_view account,
                                                        std::span<char> buffer) {
  if (!onOwnerThread(b)) return std::unexpected(Error::ReadFailed);
  auto got = getEntry(b, kAccountService, account, buffer, Error::ReadFailed);
  if (!got) return std::unexpected(got.error());
  return got->value_or(std::string_view());
}

// Carries the platform's number over unchanged into Error, which relies on both enums using the
// same numbers. Credential calls bypass this and pick their own error.
std::expected<void, Error> platformResult(PlatformError e) {
  if (e == PlatformError::Success) return {};
  return std::unexpected(static_cast<Error>(static_cast<std::uint16_t>(e)));
}

}  // namespace

std::expected<void, Error> writeRefreshToken(const PlatformBinding& b, std::string_view token) {
  // An empty token is refused because readRefreshToken reports a missing entry as an empty view,
  // and the two could not be told apart.
  if (!onOwnerThread(b) || token.empty() || token.size() > kMaxRefreshTokenBytes) return std::unexpected(Error::WriteFailed);
  return setEntry(b, kAccountService, kRefreshTokenAccount, token, Error::WriteFailed);
}

std::expected<std::string_view, Error> readRefreshToken(const PlatformBinding& b, std::span<char> buffer) {
  return readAccountEntry(b, kRefreshTokenAccount, buffer);
}

std::expected<void, Error> deleteRefreshToken(const PlatformBinding& b) {
  if (!onOwnerThread(b)) return std::unexpected(Error::DeleteFailed);
  return deleteEntry(b, kAccountService, kRefreshTokenAccount, Error::DeleteFailed);
}

std::expected<void, Error> writeRefreshInFlightMarker(const PlatformBinding& b, std::string_view marker) {
  if (!onOwnerThread(b) || marker.size() != kRefreshMarkerBytes) return std::unexpected(Error::WriteFailed);
  return setEntry(b, kAccountService, kRefreshMarkerAccount, marker, Error::WriteFailed);
}

std::expected<std::string_view, Error> readRefreshInFlightMarker(const PlatformBinding& b, std::span<char> buffer) {
  return readAccountEntry(b, kRefreshMarkerAccount, buffer);
}

std::expected<void, Error> deleteRefreshInFlightMarker(const PlatformBinding& b) {
  if (!onOwnerThread(b)) return std::unexpected(Error::DeleteFailed);
  return deleteEntry(b, kAccountService, kRefreshMarkerAccount, Error::DeleteFailed);
}

std::expected<void, Error> openAccountUrl(const PlatformBinding& b, std::string_view url) {
  if (!onOwnerThread(b)) return std::unexpected(Error::WrongThread);
  if (b.platform == nullptr || b.platform->slots.openUrl == nullptr) return std::unexpected(Error::UnsupportedService);
  return platformResult(b.platform->slots.openUrl(b.platform->slots.servicesContext, url));
}

std::expected<void, Error> armAccountTimer(const PlatformBinding& b, std::uint64_t wakeTag, std::uint64_t delayNs,
                                           std::uint8_t repeat) {
  if (!onOwnerThread(b)) return std::unexpected(Error::WrongThread);
  if (b.platform == nullptr || b.platform->slots.setTimer == nullptr) return std::unexpected(Error::UnsupportedService);
  // Only the lowest bit of repeat counts: 1 and 3 repeat, 0 and 2 fire once.
  return platformResult(b.platform->slots.setTimer(b.platform->slots.servicesContext, wakeTag, delayNs, (repeat & 1) != 0));
}

std::expected<void, Error> cancelAccountTimer(const PlatformBinding& b, std::uint64_t wakeTag) {
  if (!onOwnerThread(b)) return std::unexpected(Error::WrongThread);
  if (b.platform == nullptr || b.platform->slots.cancelTimer == nullptr) return std::unexpected(Error::UnsupportedService);
  return platformResult(b.platform->slots.cancelTimer(b.platform->slots.servicesContext, wakeTag));
}

std::optional<std::uint64_t> readAccountClock(const PlatformBinding& b) noexcept {
  if (!onOwnerThread(b) || b.clock.now == nullptr) return std::nullopt;
  const WallNanoseconds t = b.clock.now(b.clock.context);
  // high is the upper 64 bits of the nanosecond count. Keeping it below 500,000,000 keeps the
  // seconds below 2^63, since 500,000,000 * 2^64 / 1,000,000,000 = 2^63, so the narrowing cast
  // below cannot lose bits.
  if (t.high < 0 || t.high >= 500'000'000) return std::nullopt;
  const U128 ns = (static_cast<U128>(static_cast<std::uint64_t>(t.high)) << 64) | t.low;
  // Division drops the fraction: high 0 and low 1,500,000,000 give 1 second; high 1 and low 0 give
  // 18,446,744,073.
  return static_cast<std::uint64_t>(ns / 1'000'000'000u);
}

std::expected<void, Error> newCustomProviderId(const PlatformBinding& b, std::span<char, kCustomProviderIdBytes> out) {
  if (!onOwnerThread(b)) return std::unexpected(Error::WrongThread);
  std::uint8_t random[16];
  // Set up before the draw, so the bytes are cleared on every return below, including a failed
  // draw.
  oauth::WipeOnExit wipeRandom(random);
  if (b.io.operations == nullptr || b.io.operations->randomBytes == nullptr) return std::unexpected(Error::IoFailed);
  // Drawn before out is touched, so a failure leaves the caller's buffer as it was.
  if (auto drawn = platformResult(b.io.operations->randomBytes(b.io.context, random, sizeof random)); !drawn) return drawn;
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::string_view kPrefix = "custom-provider-";
  std::copy(kPrefix.begin(), kPrefix.end(), out.begin());
  // The prefix fills out[0] to out[15], and each byte adds two digits, high half first: a first
  // byte of 0x3f puts '3' in out[16] and 'f' in out[17]. The last byte ends at out[47], filling
  // all 48 characters with no terminating zero.
  for (std::size_t i = 0; i < sizeof random; ++i) {
    out[kPrefix.size() + 2 * i] = kHex[random[i] >> 4];
    out[kPrefix.size() + 2 * i + 1] = kHex[random[i] & 15];
  }
  return {};
}

std::expected<void, Error> writeCustomProviderSecret(const PlatformBinding& b, std::string_view providerId,
                                                     std::string_view secret) {
  if (!onOwnerThread(b)) return std::unexpected(Error::WrongThread);
  // Only the upper limit is checked; an empty secret is a valid value and is stored.
  if (secret.size() > kMaxCustomProviderSecretBytes) return std::unexpected(Error::WriteFailed);
  return setEntry(b, kCustomProviderService, providerId, secret, Error::WriteFailed);
}

std::expected<std::optional<std::string_view>, Error> readCustomProviderSecret(const PlatformBinding& b,
                                                                               std::string_view providerId,
                                                                               std::span<char> buffer) {
  if (!onOwnerThread(b)) return std::unexpected(Error::WrongThread);
  // Keeps the optional, so a stored empty secret stays distinct from no secret.
  return getEntry(b, kCustomProviderService, providerId, buffer, Error::ReadFailed);
}

std::expected<void, Error> deleteCustomProviderSecret(const PlatformBinding& b, std::string_view providerId) {
  if (!onOwnerThread(b)) return std::unexpected(Error::WrongThread);
  return deleteEntry(b, kCustomProviderService, providerId, Error::DeleteFailed);
}

// Each context is the binding's own address, not a copy. The token and marker slots have matching
// types, so swapping two of them would still compile; check the pairs by name when editing.
AccountPlatformTable accountPlatformTable(const PlatformBinding& binding) noexcept {
  AccountPlatformTable t;
  t.context = &binding;
  t.writeRefreshToken = &writeRefreshToken;
  t.readRefreshToken = &readRefreshToken;
  t.deleteRefreshToken = &deleteRefreshToken;
  t.writeRefreshInFlightMarker = &writeRefreshInFlightMarker;
  t.readRefreshInFlightMarker = &readRefreshInFlightMarker;
  t.deleteRefreshInFlightMarker = &deleteRefreshInFlightMarker;
  t.signInUrlContext = &binding;
  t.openSignInUrl = &openAccountUrl;
  t.billingUrlContext = &binding;
  t.openBillingUrl = &openAccountUrl;
  t.timerContext = &binding;
  t.armTimer = &armAccountTimer;
  t.cancelTimer = &cancelAccountTimer;
  t.clockContext = &binding;
  t.readClock = &readAccountClock;
  return t;
}

CustomProviderTable customProviderTable(const PlatformBinding& binding) noexcept {
  // Filled by position, so the order must follow the fields of CustomProviderTable.
  return CustomProviderTable{&binding, &newCustomProviderId, &writeCustomProviderSecret, &readCustomProviderSecret,
                             &deleteCustomProviderSecret};
}

}  // namespace app::account
