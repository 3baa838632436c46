// The refresh-in-flight marker. A refresh token is spent by the refresh that sends it, so
// before every refresh the account writes a marker into the credential store naming the token
// being spent ("v1:" and the lowercase hexadecimal SHA-256 of its bytes, 67 bytes; no part of
// the token itself) and keeps the digest in memory. The marker goes once the rotated token is
// stored; a marker found at start-up that still names the stored token reveals a refresh that
// was interrupted after it may have reached the service.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/account/account_credentials.h"
#include "app/account/account_machine.h"
#include "app/account/token_grant.h"
#include "app/base/errors.h"

namespace app::account {

// Writes the marker of `token` into `out`.
void buildRefreshInFlightMarker(std::string_view token, char (&out)[kRefreshMarkerBytes]) noexcept;

// Builds the marker for `token` and writes it into the store; the buffer and the digest are
// zeroed on every path. The store's error unchanged.
[[nodiscard]] std::expected<void, Error> storeRefreshInFlightMarker(const PlatformBinding& binding,
                                                                    std::string_view token);
// The same through the account table's marker slot.
[[nodiscard]] std::expected<void, Error> storeRefreshInFlightMarker(const AccountPlatformTable& table,
                                                                    std::string_view token);

// The in-flight record: which attempt spends which token, under which credential generation.
struct RefreshInFlightRecord {
  std::uint64_t attemptId = 0;
  std::uint64_t generation = 0;
  std::uint8_t digest[32] = {};
  bool present = false;
};
// Fills the record for `token` (the old digest zeroed first); nothing without a token.
void rememberRefreshInFlight(RefreshInFlightRecord& record, std::uint64_t attemptId, std::uint64_t generation,
                             std::string_view token) noexcept;
// True when the record is present for this attempt and generation and names `token`.
[[nodiscard]] bool recordNamesToken(const RefreshInFlightRecord& record, std::uint64_t attemptId,
                                    std::uint64_t generation, std::string_view token) noexcept;

// The credential store's errors as the account's words: ReadFailed, WriteFailed, DeleteFailed,
// and account_operation_failed for any other.
[[nodiscard]] AccountErrorCode credentialErrorCode(Error error) noexcept;
// The start's own reading of the same errors, when the stored token or marker cannot be read or
// the marker deleted: credential_store_read_failed (ReadFailed), account_operation_failed
// (WriteFailed), credential_store_delete_failed (DeleteFailed), and recovery_state_invalid for
// any other (no memory, an entry too large for its buffer).
[[nodiscard]] AccountErrorCode startCredentialErrorCode(Error error) noexcept;

// What the start-up reading of the stored token and marker means.
enum class StoredCredentialStart : std::uint8_t {
  signedOut,         // no token, no marker
  markerWithoutToken,  // delete the marker, then signed out
  interrupted,       // the marker names the stored token: refresh in flight, token_refresh_failed
  useToken,          // no marker, or one naming another token (its deletion was lost)
  unreadable,        // a malformed marker, or a token of no usable length: credential_store_read_failed
};
// `token` and `marker` as read (empty when absent). The marker comparison takes the same time
// wherever the two differ.
[[nodiscard]] StoredCredentialStart classifyStoredCredentials(std::string_view token, std::string_view marker) noexcept;

}  // namespace app::account
