// These tests run under cmake/with_keyring.sh: a private session bus and a gnome-keyring
// daemon with an unlocked default collection in a temporary HOME. The DISABLED_ test is the
// entry point of the "without a bus" CTest entry, which runs this binary with no session bus.
#include "platform/secret_store/secret_store.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace platform::secret_store {
namespace {

using testing_support::ErrorIs;

constexpr std::string_view kService = "app.orvane.test";

TEST(SecretStore, RoundTripsBinarySecretsUnderTheSecretService) {
  ASSERT_TRUE(secretLibraryLoaded());
  std::string secret(16'384, 'k');
  secret[0] = '\0';
  secret[100] = '\xff';
  secret[16'383] = '\0';
  ASSERT_THAT(storeSecret(kService, "big", "Orvane test", secret), IsOk());
  std::string buffer(20'000, 'x');
  auto n = lookupSecret(kService, "big", buffer);
  ASSERT_THAT(n, IsOkAndHolds(secret.size()));
  EXPECT_TRUE(std::string_view(buffer.data(), *n) == secret);
  EXPECT_THAT(lookupSecret(kService, "big", std::span<char>(buffer.data(), 16'383)), ErrorIs(SecretStoreError::TooLarge));
  // Entries are told apart by service and account.
  EXPECT_THAT(lookupSecret(kService, "other", buffer), ErrorIs(SecretStoreError::NotFound));
  EXPECT_THAT(lookupSecret("app.orvane.other", "big", buffer), ErrorIs(SecretStoreError::NotFound));
  ASSERT_THAT(storeSecret(kService, "big", "Orvane test", "replaced"), IsOk());
  EXPECT_THAT(lookupSecret(kService, "big", buffer), IsOkAndHolds(8u));
  EXPECT_THAT(removeSecret(kService, "big"), IsOk());
  EXPECT_THAT(lookupSecret(kService, "big", buffer), ErrorIs(SecretStoreError::NotFound));
  EXPECT_THAT(removeSecret(kService, "big"), ErrorIs(SecretStoreError::NotFound));
}

TEST(SecretStore, StoresTheEmptySecretAndRefusesZeroBytesInNames) {
  ASSERT_THAT(storeSecret(kService, "empty", "Orvane test", ""), IsOk());
  char buffer[8];
  EXPECT_THAT(lookupSecret(kService, "empty", buffer), IsOkAndHolds(0u));
  EXPECT_THAT(removeSecret(kService, "empty"), IsOk());
  EXPECT_THAT(storeSecret(std::string_view("a\0b", 3), "x", "l", "s"), ErrorIs(SecretStoreError::InvalidArgument));
  EXPECT_THAT(lookupSecret(kService, std::string_view("a\0b", 3), buffer), ErrorIs(SecretStoreError::InvalidArgument));
}

// Run by the "without a bus" entry: no session bus, so no service answers.
TEST(SecretStore, DISABLED_WithoutABusEveryCallIsUnavailable) {
  char buffer[8];
  EXPECT_THAT(storeSecret(kService, "x", "Orvane test", "s"), ErrorIs(SecretStoreError::Unavailable));
  EXPECT_THAT(lookupSecret(kService, "x", buffer), ErrorIs(SecretStoreError::Unavailable));
  EXPECT_THAT(removeSecret(kService, "x"), ErrorIs(SecretStoreError::Unavailable));
}

}  // namespace
}  // namespace platform::secret_store
