/*
 * Hashes a refresh token with SHA-256 for two uses: a text marker written through the platform
 * table, and a binary digest kept in a record the caller owns. Neither can be turned back into the
 * token, so a match is found by hashing the candidate again. recordNamesToken does this for the
 * record, and classifyStoredCredentials does it for the stored pair, rebuilding the marker with
 * the same function that wrote it. Two switches turn store errors into account codes.
 */
#include "app/account/refresh_marker.h"

#include <cstring>

#include "app/oauth/wipe.h"
#include "app/stores/history_vocabulary.h"
#include "platform/crypto/sha256.h"

namespace app::account {

namespace {

// These 3 bytes and the 64 hexadecimal digits of a 32-byte digest fill the 67 bytes of a marker.
constexpr std::string_view kMarkerPrefix = "v1:";

bool isLowerHex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Fills the whole of `out` and leaves no terminating zero, so callers pass the length along with
// the buffer.
void buildRefreshInFlightMarker(std::string_view token, char (&out)[kRefreshMarkerBytes]) noexcept {
  platform::crypto::Sha256Digest digest = platform::crypto::sha256(token);
  std::memcpy(out, kMarkerPrefix.data(), kMarkerPrefix.size());
  hexEncodeDigest(out + kMarkerPrefix.size(), digest.data());
  oauth::wipe(digest.data(), digest.size());
}

std::expected<void, Error> storeRefreshInFlightMarker(const AccountPlatformTable& table, std::string_view token) {
  char marker[kRefreshMarkerBytes];
  buildRefreshInFlightMarker(token, marker);
  auto written = table.writeRefreshInFlightMarker(*table.context, std::string_view(marker, sizeof marker));
  oauth::wipe(marker, sizeof marker);
  return written;
}

std::expected<void, Error> storeRefreshInFlightMarker(const PlatformBinding& binding, std::string_view token) {
  return storeRefreshInFlightMarker(accountPlatformTable(binding), token);
}

void rememberRefreshInFlight(RefreshInFlightRecord& record, std::uint64_t attemptId, std::uint64_t generation,
                             std::string_view token) noexcept {
  // An empty token leaves the record untouched, so an earlier attempt stays present in it.
  if (token.empty()) return;
  oauth::wipe(record.digest, sizeof record.digest);
  platform::crypto::Sha256Digest digest = platform::crypto::sha256(token);
  std::memcpy(record.digest, digest.data(), sizeof record.digest);
  oauth::wipe(digest.data(), digest.size());
  record.attemptId = attemptId;
  record.generation = generation;
  record.present = true;
}

bool recordNamesToken(const RefreshInFlightRecord& record, std::uint64_t attemptId, std::uint64_t generation,
                      std::string_view token) noexcept {
  if (!record.present || record.attemptId != attemptId || record.generation != generation || token.empty()) {
    return false;
  }
  platform::crypto::Sha256Digest digest = platform::crypto::sha256(token);
  const bool same = std::memcmp(digest.data(), record.digest, sizeof record.digest) == 0;
  oauth::wipe(digest.data(), digest.size());
  return same;
}

AccountErrorCode credentialErrorCode(Error error) noexcept {
  switch (error) {
    case Error::ReadFailed: return AccountErrorCode::credential_store_read_failed;
    case Error::WriteFailed: return AccountErrorCode::credential_store_write_failed;
    case Error::DeleteFailed: return AccountErrorCode::credential_store_delete_failed;
    default: return AccountErrorCode::account_operation_failed;
  }
}

// Parts from credentialErrorCode only on WriteFailed and on the default.
AccountErrorCode startCredentialErrorCode(Error error) noexcept {
  switch (error) {
    case Error::ReadFailed: return AccountErrorCode::credential_store_read_failed;
    case Error::WriteFailed: return AccountErrorCode::account_operation_failed;
    case Error::DeleteFailed: return AccountErrorCode::credential_store_delete_failed;
    default: return AccountErrorCode::recovery_state_invalid;
  }
}

StoredCredentialStart classifyStoredCredentials(std::string_view token, std::string_view marker) noexcept {
  // The marker's shape is judged before the token's absence, so "junk" without a token is
  // unreadable, not markerWithoutToken. The length checked here also keeps the indexing of the
  // comparison loop in bounds.
  if (!marker.empty()) {
    if (marker.size() != kRefreshMarkerBytes || marker.substr(0, kMarkerPrefix.size()) != kMarkerPrefix) {
      return StoredCredentialStart::unreadable;
    }
    for (char c : marker.substr(kMarkerPrefix.size())) {
      if (!isLowerHex(c)) return StoredCredentialStart::unreadable;
    }
  }
  if (token.empty()) return marker.empty() ? StoredCredentialStart::signedOut : StoredCredentialStart::markerWithoutToken;
  if (token.size() > kMaxAccountTokenBytes) return StoredCredentialStart::unreadable;
  if (marker.empty()) return StoredCredentialStart::useToken;
  char expected[kRefreshMarkerBytes];
  buildRefreshInFlightMarker(token, expected);
  // Gathers differing bits over all 67 bytes with no early exit: '0' against '1' sets 0x01 in
  // `differ`, and equal bytes after it cannot clear it.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < kRefreshMarkerBytes; ++i) {
    differ = static_cast<unsigned char>(differ | (static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(marker[i])));
  }
  oauth::wipe(expected, sizeof expected);
  return differ == 0 ? StoredCredentialStart::interrupted : StoredCredentialStart::useToken;
}

}  // namespace app::account
