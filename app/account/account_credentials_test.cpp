/*
 * Drives the account module's platform calls (stored credentials, provider ids, timers, URL
 * opening, clock) against the null platform and checks what comes back. The fixture builds a fresh
 * platform state and binds it to the test thread; the calls go through that binding, and the
 * state's counters and timer list show what reached the platform. Tests that need a failing or
 * missing operation copy the interface or the operation table, change the copy and bind or point
 * to that, so the fixture's own stays whole. Limits are tested on both sides, and refusals are
 * checked against counters read beforehand.
 */
#include "app/account/account_credentials.h"

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "ui/null_platform/null_platform.h"

namespace app::account {
namespace {

using testing::Optional;
using testing_support::ErrorIs;

// The binding is made from the address of `platform_`, which in turn is built over `*state_`, so
// the three members belong together and live for one test. Each test gets a new fixture, so its
// counters start again.
class AccountCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = ui::null_platform::createNullPlatform();
    // A fatal failure here makes GoogleTest skip the test body, so the tests may dereference
    // `state_` without checking it.
    ASSERT_NE(state_, nullptr);
    platform_ = ui::null_platform::nullPlatformInterface(*state_);
    binding_ = bindPlatformOnThisThread(&platform_);
  }
  void TearDown() override { ui::null_platform::teardownNullPlatform(state_); }

  // Runs `f` on another thread and joins it before returning. The join lets `f` capture the test's
  // locals by reference, and lets the caller read the platform's counters afterwards without a
  // race.
  template <typename F>
  static void onWorker(F f) {
    std::thread t(f);
    t.join();
  }

  ui::null_platform::NullPlatformState* state_ = nullptr;
  ui::PlatformInterface platform_{};
  PlatformBinding binding_{};
  // Much larger than the longest accepted credential (2,560 bytes), so a failed read into the
  // whole buffer is not a matter of space.
  char buffer_[20'000];
};

TEST_F(AccountCredentials, RefreshTokenRoundTripsAtTheLimitAndIsRefusedOutsideIt) {
  // An entry that is not there reads as success with an empty text, not as an error.
  EXPECT_THAT(readRefreshToken(binding_, buffer_), IsOkAndHolds(std::string_view()));
  EXPECT_THAT(deleteRefreshToken(binding_), IsOk()) << "deleting what is not there succeeds";
  // 2,560 bytes is the last accepted length; 2,561 below is the first one refused.
  const std::string longest(2'560, 'r');
  ASSERT_THAT(writeRefreshToken(binding_, longest), IsOk());
  EXPECT_THAT(readRefreshToken(binding_, buffer_), IsOkAndHolds(std::string_view(longest)));
  // Taken after the accepted write, so an unchanged count below shows that both refusals came
  // before the store.
  const std::uint64_t stores = state_->credentialStores;
  // Since an absent token reads as empty text, a stored empty token could not be told from none.
  EXPECT_THAT(writeRefreshToken(binding_, ""), ErrorIs(Error::WriteFailed));
  EXPECT_THAT(writeRefreshToken(binding_, std::string(2'561, 'r')), ErrorIs(Error::WriteFailed));
  EXPECT_EQ(state_->credentialStores, stores) << "the store is not called";
  // The refused writes leave the earlier token in place.
  EXPECT_THAT(readRefreshToken(binding_, buffer_), IsOkAndHolds(std::string_view(longest)));
  // A buffer too small for the entry is a failed read, not a cut token.
  EXPECT_THAT(readRefreshToken(binding_, std::span<char>(buffer_, 100)), ErrorIs(Error::ReadFailed));
  EXPECT_THAT(deleteRefreshToken(binding_), IsOk());
  EXPECT_THAT(readRefreshToken(binding_, buffer_), IsOkAndHolds(std::string_view()));
}

TEST_F(AccountCredentials, MarkerIsExactlySixtySevenBytes) {
  // One byte short and one byte over: the length must match exactly, unlike the token's, which has
  // only an upper limit.
  EXPECT_THAT(writeRefreshInFlightMarker(binding_, std::string(66, 'm')), ErrorIs(Error::WriteFailed));
  EXPECT_THAT(writeRefreshInFlightMarker(binding_, std::string(68, 'm')), ErrorIs(Error::WriteFailed));
  // Nothing has been written yet in this test, so the count can be compared with zero directly.
  EXPECT_EQ(state_->credentialStores, 0u);
  // The prefix is 3 bytes and the digits 64, which gives the 67 the write accepts.
  const std::string marker = "v1:" + std::string(64, 'a');
  ASSERT_THAT(writeRefreshInFlightMarker(binding_, marker), IsOk());
  EXPECT_THAT(readRefreshInFlightMarker(binding_, buffer_), IsOkAndHolds(std::string_view(marker)));
  EXPECT_THAT(readRefreshToken(binding_, buffer_), IsOkAndHolds(std::string_view())) << "a separate entry";
  EXPECT_THAT(deleteRefreshInFlightMarker(binding_), IsOk());
}

TEST_F(AccountCredentials, ForeignThreadsNeverReachTheStore) {
  ASSERT_THAT(writeRefreshToken(binding_, "token"), IsOk());
  ASSERT_THAT(writeCustomProviderSecret(binding_, "custom-provider-x", "key"), IsOk());
  // The two writes above are already counted, so any later rise would come from the worker.
  const std::uint64_t stores = state_->credentialStores, deletes = state_->credentialDeletes;
  onWorker([&] {
    // 64 bytes would hold the stored 5-byte token, so the failed read is due to the thread and not
    // to the buffer.
    char buffer[64];
    char id[kCustomProviderIdBytes];
    EXPECT_THAT(readRefreshToken(binding_, buffer), ErrorIs(Error::ReadFailed));
    EXPECT_THAT(writeRefreshToken(binding_, "t"), ErrorIs(Error::WriteFailed));
    EXPECT_THAT(deleteRefreshToken(binding_), ErrorIs(Error::DeleteFailed));
    EXPECT_THAT(readRefreshInFlightMarker(binding_, buffer), ErrorIs(Error::ReadFailed));
    // 67 bytes is the accepted marker length, so only the thread can cause this refusal.
    EXPECT_THAT(writeRefreshInFlightMarker(binding_, std::string(67, 'm')), ErrorIs(Error::WriteFailed));
    EXPECT_THAT(deleteRefreshInFlightMarker(binding_), ErrorIs(Error::DeleteFailed));
    // From here on a foreign thread is named as such with WrongThread, or gives no value for the
    // clock. The token and marker calls above fold it into their ordinary read, write and delete
    // errors.
    EXPECT_THAT(openAccountUrl(binding_, "https://x.test"), ErrorIs(Error::WrongThread));
    EXPECT_THAT(armAccountTimer(binding_, 1, 1, 0), ErrorIs(Error::WrongThread));
    EXPECT_THAT(cancelAccountTimer(binding_, 1), ErrorIs(Error::WrongThread));
    EXPECT_EQ(readAccountClock(binding_), std::nullopt);
    EXPECT_THAT(newCustomProviderId(binding_, id), ErrorIs(Error::WrongThread));
    EXPECT_THAT(writeCustomProviderSecret(binding_, "custom-provider-x", "k"), ErrorIs(Error::WrongThread));
    EXPECT_THAT(readCustomProviderSecret(binding_, "custom-provider-x", buffer), ErrorIs(Error::WrongThread));
    EXPECT_THAT(deleteCustomProviderSecret(binding_, "custom-provider-x"), ErrorIs(Error::WrongThread));
  });
  // The worker has been joined, so these counts are final. Equal counts mean that neither its
  // writes nor its deletes got through.
  EXPECT_EQ(state_->credentialStores, stores);
  EXPECT_EQ(state_->credentialDeletes, deletes);
  // The same calls succeed on the binding's own thread, which shows that the entry survived and
  // that the thread alone made the difference.
  EXPECT_THAT(readRefreshToken(binding_, buffer_), IsOkAndHolds(std::string_view("token")));
  EXPECT_TRUE(readAccountClock(binding_).has_value());
}

TEST_F(AccountCredentials, CustomProviderSecrets) {
  char a[kCustomProviderIdBytes], b[kCustomProviderIdBytes];
  ASSERT_THAT(newCustomProviderId(binding_, a), IsOk());
  ASSERT_THAT(newCustomProviderId(binding_, b), IsOk());
  // The ids carry no terminating zero, so the views take their length from the arrays.
  const std::string_view ida(a, sizeof a), idb(b, sizeof b);
  EXPECT_NE(ida, idb);
  for (std::string_view id : {ida, idb}) {
    EXPECT_TRUE(id.starts_with("custom-provider-"));
    // The prefix "custom-provider-" is 16 bytes long; what follows must be lowercase hexadecimal
    // digits only.
    EXPECT_EQ(id.substr(16).find_first_not_of("0123456789abcdef"), std::string_view::npos) << id;
  }
  ASSERT_THAT(writeCustomProviderSecret(binding_, ida, ""), IsOk()) << "an empty key is stored";
  // For a secret, empty and absent are different answers: `ida` holds a present but empty text,
  // while `idb`, not yet written, reads as no value. The refresh token makes no such distinction.
  EXPECT_THAT(readCustomProviderSecret(binding_, ida, buffer_), IsOkAndHolds(Optional(std::string_view())));
  EXPECT_THAT(readCustomProviderSecret(binding_, idb, buffer_), IsOkAndHolds(std::nullopt));
  const std::uint64_t stores = state_->credentialStores;
  // Secrets share the token's upper limit of 2,560 bytes, but have no lower one.
  EXPECT_THAT(writeCustomProviderSecret(binding_, idb, std::string(2'561, 'k')), ErrorIs(Error::WriteFailed));
  EXPECT_EQ(state_->credentialStores, stores) << "the store is not called";
  ASSERT_THAT(writeCustomProviderSecret(binding_, idb, std::string(2'560, 'k')), IsOk());
  EXPECT_THAT(readCustomProviderSecret(binding_, idb, buffer_), IsOkAndHolds(Optional(std::string_view(std::string(2'560, 'k')))));
  // The preceding read was the last store call, so this is the service name it used.
  EXPECT_EQ(state_->lastCredentialService.view(), kCustomProviderService);
  EXPECT_THAT(deleteCustomProviderSecret(binding_, idb), IsOk());
  // The second delete finds nothing and still succeeds, so a caller can repeat it.
  EXPECT_THAT(deleteCustomProviderSecret(binding_, idb), IsOk());
  EXPECT_THAT(readCustomProviderSecret(binding_, idb, buffer_), IsOkAndHolds(std::nullopt));
}

TEST_F(AccountCredentials, MissingOperationsAndTheClockRange) {
  // A copy, so that clearing its slots leaves the fixture's interface usable.
  ui::PlatformInterface bare = platform_;
  bare.slots.setCredential = nullptr;
  bare.slots.getCredential = nullptr;
  bare.slots.deleteCredential = nullptr;
  bare.slots.openUrl = nullptr;
  bare.slots.setTimer = nullptr;
  PlatformBinding b = bindPlatformOnThisThread(&bare);
  // A missing credential operation looks to the caller like a store that failed. A missing URL or
  // timer operation is reported as UnsupportedService instead.
  EXPECT_THAT(writeRefreshToken(b, "t"), ErrorIs(Error::WriteFailed));
  EXPECT_THAT(readRefreshToken(b, buffer_), ErrorIs(Error::ReadFailed));
  EXPECT_THAT(deleteRefreshToken(b), ErrorIs(Error::DeleteFailed));
  EXPECT_THAT(openAccountUrl(b, "https://x.test"), ErrorIs(Error::UnsupportedService));
  EXPECT_THAT(armAccountTimer(b, 1, 1, 0), ErrorIs(Error::UnsupportedService));
  // `t` is a signed 128-bit count of nanoseconds, high half first; `want` is the whole seconds it
  // gives, or no value when out of range.
  struct Case {
    WallNanoseconds t;
    std::optional<std::uint64_t> want;
  };
  // The first case rounds down: 1,999,999,999 ns is 1 second. The second is -1 ns, before the
  // epoch. The last is 500,000,000 * 2^64 / 10^9 = 2^63 seconds, one more than a signed 64-bit
  // number can hold, while the case before it still fits.
  const Case cases[] = {
      {{0, 1'999'999'999}, 1},
      {{-1, ~0ull}, std::nullopt},
      {{499'999'999, 0}, 9'223'372'018'408'031'734u},  // (499,999,999 << 64) / 10^9
      {{500'000'000, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Static because the clock is a plain function pointer: its lambda can capture nothing. The
    // value is assigned separately, since a static's initializer would run for the first case
    // only.
    static WallNanoseconds now;
    now = c.t;
    b.clock = WallClock{nullptr, [](void*) { return now; }};
    EXPECT_EQ(readAccountClock(b), c.want);
  }
}

// Every credential-store failure reaches the callers as the one error they tell apart; "not
// found" is an absent read and a successful delete.
TEST_F(AccountCredentials, StoreErrorsAreReducedToTheCallersErrors) {
  // Static so that the lambdas below, which become plain function pointers, can read it without a
  // capture. Changing it changes what all three operations answer, with no new binding.
  static ui::PlatformError answer;
  ui::PlatformInterface failing = platform_;
  failing.slots.setCredential = [](void*, const ui::CredentialRecord*) { return answer; };
  // Leaves the output arguments untouched, so the results below can come only from the error code.
  failing.slots.getCredential = [](void*, const ui::CredentialKey*, char*, std::size_t, ui::Text*) { return answer; };
  failing.slots.deleteCredential = [](void*, const ui::CredentialKey*) { return answer; };
  const PlatformBinding b = bindPlatformOnThisThread(&failing);
  // Of the accepted length, so the write gets as far as the store and meets its error rather than
  // the length check.
  const std::string marker(kRefreshMarkerBytes, 'm');
  const std::string_view id = "custom-provider-00112233445566778899aabbccddeeff";
  for (const ui::PlatformError e : {ui::PlatformError::AccessDenied, ui::PlatformError::CredentialFieldTooLarge,
                                    ui::PlatformError::CredentialStoreFailed, ui::PlatformError::UnsupportedService}) {
    // UnsupportedService is reduced like the rest when the store itself answers it.
    answer = e;
    SCOPED_TRACE(static_cast<int>(e));
    EXPECT_THAT(writeRefreshToken(b, "t"), ErrorIs(Error::WriteFailed));
    EXPECT_THAT(readRefreshToken(b, buffer_), ErrorIs(Error::ReadFailed));
    EXPECT_THAT(deleteRefreshToken(b), ErrorIs(Error::DeleteFailed));
    EXPECT_THAT(writeRefreshInFlightMarker(b, marker), ErrorIs(Error::WriteFailed));
    EXPECT_THAT(readRefreshInFlightMarker(b, buffer_), ErrorIs(Error::ReadFailed));
    EXPECT_THAT(deleteRefreshInFlightMarker(b), ErrorIs(Error::DeleteFailed));
    EXPECT_THAT(writeCustomProviderSecret(b, id, "k"), ErrorIs(Error::WriteFailed));
    EXPECT_THAT(readCustomProviderSecret(b, id, buffer_), ErrorIs(Error::ReadFailed));
    EXPECT_THAT(deleteCustomProviderSecret(b, id), ErrorIs(Error::DeleteFailed));
  }
  // The one answer that is not a failure: token and marker read as empty text, a secret as no
  // value, and the deletes succeed.
  answer = ui::PlatformError::CredentialNotFound;
  EXPECT_THAT(readRefreshToken(b, buffer_), IsOkAndHolds(std::string_view()));
  EXPECT_THAT(readRefreshInFlightMarker(b, buffer_), IsOkAndHolds(std::string_view()));
  EXPECT_THAT(deleteRefreshToken(b), IsOk());
  EXPECT_THAT(deleteRefreshInFlightMarker(b), IsOk());
  EXPECT_THAT(readCustomProviderSecret(b, id, buffer_), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(deleteCustomProviderSecret(b, id), IsOk());
}

// A random source that fails gives its own error, and no id is made from what it left.
TEST_F(AccountCredentials, NewProviderIdAnswersTheRandomSourcesError) {
  IoOperations operations = *binding_.io.operations;
  operations.randomBytes = [](void*, void*, std::size_t) { return ui::PlatformError::NoSpaceLeft; };
  PlatformBinding b = binding_;
  // `b` points to the local table, so replacing `randomBytes` further down takes effect without
  // touching `b` again. The table must outlive its use here.
  b.io.operations = &operations;
  // Zeroed first, so that any byte written during the failed call would show in the comparison
  // below.
  char id[kCustomProviderIdBytes] = {};
  EXPECT_THAT(newCustomProviderId(b, id), ErrorIs(Error::NoSpaceLeft));
  EXPECT_EQ(std::string_view(id, sizeof id), std::string(sizeof id, '\0'));
  operations.randomBytes = [](void*, void* out, std::size_t n) {
    std::memset(out, 0xA5, n);
    return ui::PlatformError::Success;
  };
  ASSERT_THAT(newCustomProviderId(b, id), IsOk());
  // Each random byte becomes two lowercase digits, so 0xA5 repeated gives "a5" repeated after the
  // prefix.
  EXPECT_EQ(std::string_view(id, sizeof id), "custom-provider-a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5");
}

// Only bit 0 of the repeat flag asks for a repeating timer; the tag and delay pass unchanged.
TEST_F(AccountCredentials, TheTimerRepeatsOnlyForBitZero) {
  struct Case {
    std::uint8_t repeat;
    bool repeats;
  };
  // 2 and 0xFE are nonzero but have bit 0 clear, so a plain test for nonzero would wrongly make
  // them repeat. 3 has bit 0 set along with another bit and does repeat.
  const Case cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {0xFE, false}};
  std::uint64_t tag = 0x5141434354524600ull;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.repeat));
    // A new tag for each case, so the search below finds this case's timer and not one armed
    // earlier.
    ++tag;
    // 7,000,000,000 does not fit in 32 bits, so a delay narrowed on the way would show up in
    // `intervalNs`.
    ASSERT_THAT(armAccountTimer(binding_, tag, 7'000'000'000ull, c.repeat), IsOk());
    const ui::null_platform::TimerEntry* armed = nullptr;
    for (std::size_t i = 0; i < state_->timerCount; ++i) {
      if (state_->timers[i].id == tag) armed = &state_->timers[i];
    }
    // Fatal, because the lines below dereference the entry.
    ASSERT_NE(armed, nullptr);
    EXPECT_EQ(armed->repeat, c.repeats);
    EXPECT_EQ(armed->intervalNs, 7'000'000'000ull);
    EXPECT_TRUE(armed->active);
  }
}

TEST_F(AccountCredentials, TheTablesCallThroughToTheSameEntriesAndTimers) {
  // Each table entry is called with the context the table carries for it. Writing through the
  // table and reading through the binding shows that both reach the same store.
  const AccountPlatformTable t = accountPlatformTable(binding_);
  ASSERT_THAT(t.writeRefreshToken(*t.context, "via-table"), IsOk());
  EXPECT_THAT(readRefreshToken(binding_, buffer_), IsOkAndHolds(std::string_view("via-table")));
  ASSERT_THAT(t.armTimer(*t.timerContext, 0x5141434354524641ull, 1'000'000'000, 0), IsOk());
  // Only one timer has been set in this test, so the count shows that the table's call reached the
  // platform once.
  EXPECT_EQ(state_->timerSets, 1u);
  ASSERT_THAT(t.cancelTimer(*t.timerContext, 0x5141434354524641ull), IsOk());
  ASSERT_THAT(t.openBillingUrl(*t.billingUrlContext, "https://billing.example.test/"), IsOk());
  EXPECT_EQ(state_->openedUrl.view(), "https://billing.example.test/");
  EXPECT_TRUE(t.readClock(*t.clockContext).has_value());
  const CustomProviderTable c = customProviderTable(binding_);
  char id[kCustomProviderIdBytes];
  ASSERT_THAT(c.newProviderId(*c.context, std::span<char, kCustomProviderIdBytes>(id)), IsOk());
  // Takes a secret under the new id through write, read and delete, all by way of the table.
  ASSERT_THAT(c.writeSecret(*c.context, std::string_view(id, sizeof id), "key"), IsOk());
  EXPECT_THAT(c.readSecret(*c.context, std::string_view(id, sizeof id), std::span<char>(buffer_)), IsOkAndHolds(Optional(std::string_view("key"))));
  EXPECT_THAT(c.deleteSecret(*c.context, std::string_view(id, sizeof id)), IsOk());
}

}  // namespace
}  // namespace app::account
