#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "app/account/account_runtime.h"
#include "app/account/account_runtime_test.h"
#include "app/account/refresh_marker.h"
#include "app/base/io.h"

namespace app::account {
namespace {

std::size_t tokenRequests(Runtime& t) {
  std::size_t n = 0;
  for (const auto& r : t.service.http().requests()) n += r.target == "/api/oauth/token" ? 1 : 0;
  return n;
}

std::string markerOf(std::string_view token) {
  char out[kRefreshMarkerBytes];
  buildRefreshInFlightMarker(token, out);
  return std::string(out, sizeof out);
}

// A credential store that refuses every write.
ui::PlatformError refuseWrite(void*, const ui::CredentialRecord*) { return ui::PlatformError::IoFailed; }

// A refresh whose request thread cannot start never sent the token: the failure leaves it
// intact, so its marker is deleted, the account stays signed in, and the next refresh spends the
// same token.
TEST(AccountRefreshStart, ARefreshWhoseThreadCannotStartLeavesTheTokenIntact) {
  FaultingIo faulting(posixStoreIo());  // outlives the runtime, which uses it to its end
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.view.history.status == kUsageReady; }));
  ASSERT_EQ(tokenRequests(t), 1u);
  t.runtime.binding.io = faulting.io();
  faulting.arm(IoOp::threadStart, 1);
  handleAccountRefreshTimer(t.runtime);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
  EXPECT_EQ(faulting.count(IoOp::threadStart), 1u);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::local_resource_exhausted);
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
  EXPECT_EQ(t.stored(true), "") << "the marker of the unspent token is deleted";
  EXPECT_EQ(t.stored(), "refresh-1");
  EXPECT_EQ(tokenRequests(t), 1u) << "nothing was sent";
  ASSERT_FALSE(t.runtime.refreshInFlight);

  faulting.disarm();
  handleAccountRefreshTimer(t.runtime);
  ASSERT_TRUE(t.runtime.refreshInFlight) << "the next refresh begins";
  ASSERT_TRUE(t.pumpUntil([&] { return !t.runtime.refreshInFlight && t.runtime.machine.phase == AccountPhase::idle; }));
  EXPECT_EQ(t.stored(), "refresh-2");
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
  EXPECT_EQ(tokenRequests(t), 2u);
}

// The marker a refresh writes before it sends anything, and its in-flight record, name the token
// it spends: the held one once signed in, the stored one at a start that holds none yet. Only
// the pump removes the marker, so until then the store shows what the start wrote.
TEST(AccountRefreshStart, TheMarkerAndTheRecordNameTheTokenBeingSpent) {
  {
    Runtime t;
    t.signIn();
    ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.view.history.status == kUsageReady; }));
    handleAccountRefreshTimer(t.runtime);
    ASSERT_TRUE(t.runtime.refreshInFlight);
    EXPECT_EQ(t.stored(true), markerOf("refresh-1"));
    EXPECT_TRUE(recordNamesToken(t.runtime.attemptCredential, t.runtime.machine.attemptId,
                                 t.runtime.credentialGeneration, "refresh-1"));
    ASSERT_TRUE(t.pumpUntil([&] { return !t.runtime.refreshInFlight && t.runtime.machine.phase == AccountPhase::idle; }));
    EXPECT_EQ(t.stored(), "refresh-2");
    EXPECT_EQ(t.stored(true), "");
  }
  {
    Runtime t;
    ASSERT_TRUE(writeRefreshToken(t.runtime.binding, "stored-token").has_value());
    t.service.setRefreshToken("stored-token");
    startAccountRuntime(t.runtime);
    ASSERT_TRUE(t.runtime.refreshInFlight);
    EXPECT_FALSE(t.runtime.credentials.held);
    EXPECT_EQ(t.stored(true), markerOf("stored-token"));
    EXPECT_TRUE(recordNamesToken(t.runtime.attemptCredential, t.runtime.machine.attemptId,
                                 t.runtime.credentialGeneration, "stored-token"));
    ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::authenticated; }));
    EXPECT_EQ(t.stored(true), "");
  }
}

// A marker the store will not take starts nothing: no in-flight record, no flag, no request, and
// the attempt ends with the store's write failure.
TEST(AccountRefreshStart, AMarkerTheStoreRefusesStartsNoRefresh) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.view.history.status == kUsageReady; }));
  ASSERT_FALSE(t.runtime.attemptCredential.present);
  const auto write = t.platform.slots.setCredential;
  t.platform.slots.setCredential = &refuseWrite;
  handleAccountRefreshTimer(t.runtime);
  t.platform.slots.setCredential = write;
  EXPECT_FALSE(t.runtime.attemptCredential.present);
  EXPECT_FALSE(t.runtime.refreshInFlight);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
  EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_write_failed);
  EXPECT_EQ(t.stored(true), "");
  EXPECT_EQ(t.stored(), "refresh-1");
  EXPECT_EQ(tokenRequests(t), 1u) << "nothing was sent";
}

// A refresh asked for while another is marked in flight fails with token_refresh_failed and
// leaves the credential store as it was: the marker of the refresh in flight stays.
TEST(AccountRefreshStart, ARefreshWhileOneIsInFlightTouchesNoCredential) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.view.history.status == kUsageReady; }));
  t.runtime.refreshInFlight = true;  // as an earlier refresh left it
  const std::uint64_t stores = t.state->credentialStores;
  const std::uint64_t deletes = t.state->credentialDeletes;
  ASSERT_TRUE(t.operate(beginTokenRefresh(t.runtime.machine)).accepted);
  EXPECT_EQ(t.state->credentialStores, stores);
  EXPECT_EQ(t.state->credentialDeletes, deletes);
  EXPECT_FALSE(t.runtime.attemptCredential.present);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
  EXPECT_EQ(t.view().lastError, AccountErrorCode::token_refresh_failed);
  EXPECT_EQ(t.stored(), "refresh-1");
  EXPECT_EQ(tokenRequests(t), 1u) << "nothing was sent";
}

// A refresh that cannot read the wall clock has no issue time for its answer: it ends with
// account_operation_failed before it marks anything, sends nothing, and the stored token stays.
TEST(AccountRefreshStart, ARefreshWithoutAWallClockEndsBeforeItsMarker) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.view.history.status == kUsageReady; }));
  const std::uint64_t stores = t.state->credentialStores;
  const WallClock clock = t.runtime.binding.clock;
  t.runtime.binding.clock = WallClock{};
  handleAccountRefreshTimer(t.runtime);
  EXPECT_EQ(t.state->credentialStores, stores) << "no marker is written";
  EXPECT_FALSE(t.runtime.refreshInFlight);
  EXPECT_FALSE(t.runtime.attemptCredential.present);
  EXPECT_FALSE(t.runtime.network.started);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
  t.runtime.binding.clock = clock;
  EXPECT_EQ(t.runtime.machine.lastError, AccountErrorCode::account_operation_failed);
  EXPECT_EQ(t.stored(true), "");
  EXPECT_EQ(t.stored(), "refresh-1");
  EXPECT_EQ(tokenRequests(t), 1u) << "nothing was sent";
}

}  // namespace
}  // namespace app::account
