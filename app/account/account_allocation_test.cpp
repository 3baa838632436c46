// Account operations while memory runs out. The program's operator new is replaced here (this
// file builds into a program of its own): while a thread has armed it, every allocation that
// thread makes is refused; other threads (the fake account service, the workers) are not touched.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "app/account/account_operations.h"
#include "app/account/account_runtime_test.h"
#include "app/account/network_attempt.h"
#include "app/account/token_grant.h"
#include "app/account/usage_summary.h"
#include "tests/support/refused_allocations.h"

namespace app::account {
namespace {

using testing_support::RefusedAllocations;

// A usage refresh whose credential cannot be copied says that resources ran out, not that the
// account is signed out; the account stays signed in and the next refresh starts.
TEST(AccountOperationsOutOfMemory, ACredentialThatCannotBeCopiedIsNotASignedOutAccount) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  auto copied = [&] {
    RefusedAllocations refused;
    return tryCopyAccountServiceCredential(t.runtime);
  }();
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), Error::OutOfMemory);
  AccountOperationResult r;
  {
    RefusedAllocations refused;
    r = executeAccountOperation(t.runtime, AccountOperation::refreshSummary);
  }
  EXPECT_FALSE(r.accepted);
  EXPECT_FALSE(r.hasAttempt);
  EXPECT_EQ(r.errorCode, AccountErrorCode::local_resource_exhausted);
  EXPECT_EQ(t.runtime.usage.attempt, nullptr);
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
  EXPECT_TRUE(executeAccountOperation(t.runtime, AccountOperation::refreshSummary).accepted);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
}

// A start that cannot keep the account id of its request for lack of memory is refused with
// local_resource_exhausted before it records anything, so it does not ask for the account view
// to be published again (only a start that recorded a request, running or failed, does).
TEST(AccountOperationsOutOfMemory, AStartThatRecordedNothingAsksForNoRepublish) {
  UsageSummaryState state;
  const UsageFetchServices services{true, posixStoreIo(), {}, {}, std::int64_t{1718164800}};
  ServiceCredential credential{"an-account-id-too-long-for-a-short-string", "access-1", 7};
  UsageStartResult r;
  {
    RefusedAllocations refused;
    r = startUsageSummaryFetch(state, services, std::move(credential));
  }
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.code, AccountErrorCode::local_resource_exhausted);
  EXPECT_FALSE(r.republish);
  EXPECT_FALSE(state.requested);
  EXPECT_FALSE(state.view.operation);
  EXPECT_EQ(state.requestCounter, 1u);
  EXPECT_EQ(state.attempt, nullptr);
}

// What a network attempt posted, kept without allocating (the post runs while allocations are
// refused).
struct PostedWithoutMemory {
  int count = 0;
  std::uint8_t kind = 0;
  AccountErrorCode failure = AccountErrorCode::none;
  bool intact = false;
  static bool post(void* self, std::uint64_t, NetworkResult& r) noexcept {
    auto& p = *static_cast<PostedWithoutMemory*>(self);
    ++p.count;
    p.kind = r.kind;
    p.failure = r.failure;
    p.intact = r.refreshTokenIntact;
    return true;
  }
};

// A network attempt whose fixed form and answer buffers cannot be had still posts its one
// result, local_resource_exhausted, with a refresh token it never sent kept intact; the thread
// body does not end the process.
TEST(NetworkAttemptOutOfMemory, BuffersThatCannotBeHadPostOneFailure) {
  for (const NetworkStep step : {NetworkStep::loginExchange, NetworkStep::tokenRefresh, NetworkStep::currentUser}) {
    SCOPED_TRACE(static_cast<int>(step));
    AccountNetworkAttempt attempt;
    attempt.step = step;
    attempt.attemptId = 9;
    attempt.refreshToken = "refresh-token-of-this-attempt";
    attempt.accessToken = "access-token-of-this-attempt";
    PostedWithoutMemory posted;
    attempt.sink = {&posted, &PostedWithoutMemory::post};
    {
      RefusedAllocations refused;
      runAccountNetworkAttempt(attempt);
    }
    EXPECT_EQ(posted.count, 1);
    EXPECT_EQ(posted.kind, kIdentityOrFailureResult);
    EXPECT_EQ(posted.failure, AccountErrorCode::local_resource_exhausted);
    EXPECT_EQ(posted.intact, step == NetworkStep::tokenRefresh);
    clearAccountNetworkAttempt(attempt);
  }
}

// A token answer whose owned copies cannot be made is OutOfMemory, which the exchanges then
// answer as a grant they could not take.
TEST(TokenGrantOutOfMemory, CopiesThatCannotBeMadeAreOutOfMemory) {
  const std::string body = R"({"access_token":"access-token-long-enough-for-the-heap","refresh_token":)"
                           R"("refresh-token-long-enough-for-the-heap","token_type":"bearer","expires_in":3600})";
  ASSERT_TRUE(parseAccountTokenGrant(body, 0).has_value());
  std::expected<TokenGrant, Error> got = [&] {
    RefusedAllocations refused;
    return parseAccountTokenGrant(body, 0);
  }();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace app::account
