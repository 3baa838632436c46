/*
 * Checks the marker's text, its trip through the store, the in-memory record, the start-up
 * classification and the general error mapping. The null platform serves as the credential store.
 * markerOf supplies markers built by the code under test; the first test pins that text to the
 * prefix, sha256 and toHex, so the later cases can lean on it.
 */
#include "app/account/refresh_marker.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "ui/null_platform/null_platform.h"

namespace app::account {
namespace {

// The string is made from an explicit length because the buffer has no terminating zero.
std::string markerOf(std::string_view token) {
  char out[kRefreshMarkerBytes];
  buildRefreshInFlightMarker(token, out);
  return std::string(out, sizeof out);
}

TEST(RefreshMarker, NamesTheTokenByItsDigestOnly) {
  for (const std::string& token : {std::string("r"), std::string("refresh-1"), std::string(4'096, 'x')}) {
    const std::string marker = markerOf(token);
    EXPECT_EQ(marker.size(), 67u);
    EXPECT_EQ(marker, "v1:" + platform::crypto::toHex(platform::crypto::sha256(token)));
    // For "r" this looks for a single letter, which cannot occur among "v1:", 0-9 and a-f; substr
    // cuts the 8 down to the token's length.
    EXPECT_EQ(marker.find(token.substr(0, 8)), std::string::npos);
  }
  EXPECT_NE(markerOf("refresh-1"), markerOf("refresh-2"));
}

TEST(RefreshMarker, TheStoredMarkerIsTheTokensAndAFailedWriteIsTheStoresError) {
  ui::null_platform::NullPlatformState* state = ui::null_platform::createNullPlatform();
  ASSERT_NE(state, nullptr);
  const ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(*state);
  // The binding belongs to the thread that runs this line, which the refused write below depends
  // on.
  const PlatformBinding binding = bindPlatformOnThisThread(&platform);
  ASSERT_TRUE(storeRefreshInFlightMarker(binding, "refresh-1").has_value());
  char buffer[128];
  auto read = readRefreshInFlightMarker(binding, buffer);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, markerOf("refresh-1"));
  // From another thread the write reaches no store and is the store's error.
  std::expected<void, Error> refused;
  // The join comes before `refused` is read, so the check cannot race with the other thread's
  // write to it.
  std::thread([&] { refused = storeRefreshInFlightMarker(binding, "refresh-2"); }).join();
  EXPECT_FALSE(refused.has_value());
  read = readRefreshInFlightMarker(binding, buffer);
  ASSERT_TRUE(read.has_value());
  // The refused write must leave the first marker in place.
  EXPECT_EQ(*read, markerOf("refresh-1"));
  ui::null_platform::teardownNullPlatform(state);
}

TEST(RefreshMarker, TheRecordTiesAnAttemptToItsTokenAndGeneration) {
  RefreshInFlightRecord record;
  rememberRefreshInFlight(record, 3, 9, "");
  EXPECT_FALSE(record.present) << "nothing without a token";
  rememberRefreshInFlight(record, 3, 9, "refresh-1");
  EXPECT_TRUE(recordNamesToken(record, 3, 9, "refresh-1"));
  // This line and the next two each change one of attempt, generation and token, so a comparison
  // dropped from recordNamesToken fails on a line of its own.
  EXPECT_FALSE(recordNamesToken(record, 4, 9, "refresh-1"));
  EXPECT_FALSE(recordNamesToken(record, 3, 10, "refresh-1"));
  EXPECT_FALSE(recordNamesToken(record, 3, 9, "refresh-2"));
  rememberRefreshInFlight(record, 5, 10, "refresh-2");
  EXPECT_TRUE(recordNamesToken(record, 5, 10, "refresh-2"));
  // The second call replaced the digest, so the old token no longer matches even under the new
  // attempt and generation.
  EXPECT_FALSE(recordNamesToken(record, 5, 10, "refresh-1"));
}

TEST(RefreshMarker, TheStartUpReadingOfTokenAndMarker) {
  const std::string token = "refresh-1";
  std::string otherMarker = markerOf("refresh-0");
  std::string lastByteOff = markerOf(token);
  // Index 66 is the last of the 67 bytes. The replacement is another valid digit, so this marker
  // passes the shape check and differs only in the final comparison.
  lastByteOff[66] = lastByteOff[66] == '0' ? '1' : '0';
  std::string upper = markerOf(token);
  // Taking 32 away turns 'a' into 'A' in ASCII. The 'v' of the prefix lies outside a-f and stays,
  // so the refusal comes from the digits alone.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
  // One character just outside each range of the 64 digits: '/' and ':' around 0-9, '`' and 'g'
  // around a-f.
  const auto withLast = [&](char c) {
    std::string m = markerOf(token);
    m[66] = c;
    return m;
  };
  const struct {
    const char* name;
    std::string token, marker;
    StoredCredentialStart start;
  } cases[] = {
      {"nothing stored", "", "", StoredCredentialStart::signedOut},
      {"a marker without a token", "", markerOf(token), StoredCredentialStart::markerWithoutToken},
      {"the marker names the stored token", token, markerOf(token), StoredCredentialStart::interrupted},
      {"a marker of the token before", token, otherMarker, StoredCredentialStart::useToken},
      {"one byte off at the end", token, lastByteOff, StoredCredentialStart::useToken},
      {"a token alone", token, "", StoredCredentialStart::useToken},
      {"the longest token", std::string(4'096, 't'), "", StoredCredentialStart::useToken},
      {"a token too long", std::string(4'097, 't'), "", StoredCredentialStart::unreadable},
      {"a marker of 66 bytes", token, markerOf(token).substr(0, 66), StoredCredentialStart::unreadable},
      {"another prefix", token, "v2:" + markerOf(token).substr(3), StoredCredentialStart::unreadable},
      {"upper-case digits", token, upper, StoredCredentialStart::unreadable},
      {"a digit before 0", token, withLast('/'), StoredCredentialStart::unreadable},
      {"a digit past 9", token, withLast(':'), StoredCredentialStart::unreadable},
      {"a letter before a", token, withLast('`'), StoredCredentialStart::unreadable},
      {"a letter past f", token, withLast('g'), StoredCredentialStart::unreadable},
      {"a malformed marker without a token", "", "junk", StoredCredentialStart::unreadable},
  };
  // The row's name is printed on a failure, since the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(classifyStoredCredentials(c.token, c.marker), c.start) << c.name;
}

TEST(RefreshMarker, CredentialErrorsAsWords) {
  EXPECT_EQ(credentialErrorCode(Error::ReadFailed), AccountErrorCode::credential_store_read_failed);
  EXPECT_EQ(credentialErrorCode(Error::WriteFailed), AccountErrorCode::credential_store_write_failed);
  EXPECT_EQ(credentialErrorCode(Error::DeleteFailed), AccountErrorCode::credential_store_delete_failed);
  // OutOfMemory serves as the example of an error that falls to the default branch.
  EXPECT_EQ(credentialErrorCode(Error::OutOfMemory), AccountErrorCode::account_operation_failed);
}

}  // namespace
}  // namespace app::account
