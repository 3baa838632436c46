// The refresh scheduler's hold on the lease it installs into, its retry time and its shutdown,
// over the real registry callbacks (the fixture of mcp_refresh_fixture_test.h).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "app/mcp/mcp_refresh_fixture_test.h"
#include "app/mcp/mcp_refresh_scheduler.h"

namespace app::mcp {
namespace {

using testing::McpRefreshSchedulerTest;

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

class McpRefreshLeaseClaimTest : public McpRefreshSchedulerTest {
 protected:
  // Runs the attempt already started to its collection.
  bool collectStarted() {
    for (int i = 0; i < 100; ++i) {
      const std::uint64_t seen = wakes_.seen();
      if (scheduleMcpTokenRefresh(*scheduler_)) return true;
      if (!wakes_.waitPast(seen, std::chrono::seconds(60))) return false;
    }
    return false;
  }
  McpSecretLease& lease() { return *runtime().leases.front(); }
  std::string currentBytes() {
    McpSharedSecret* s = takeCurrentSecret(lease());
    std::string bytes(s->bytes.view());
    dropSharedSecret(s);
    return bytes;
  }
  // Another secret made current, as a new authorization's binding would lend it.
  void replaceCurrent(std::string_view bytes, std::uint64_t epoch, std::uint64_t revision) {
    McpSharedSecret* next = makeSharedSecret(bytes, epoch, revision);
    ASSERT_NE(next, nullptr);
    lockSecretLease(lease());
    McpSharedSecret* old = lease().current;
    lease().current = next;
    unlockSecretLease(lease());
    dropSharedSecret(old);
  }
  // A refresh begun, the lease then changed in one way (0 its secret's token revision, 1 its
  // secret's consent epoch, 2 another refresh installing), and the refresh collected: the lease
  // keeps what it holds, the server is marked reauth_required, and the reference the refresh took
  // on the lease is given back.
  void raceWith(int change) {
    authorized();
    ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(HasFatalFailure());
    now_ = *oauth().grant->expires_at_unix_ms + 1;
    startDueMcpRefresh(*scheduler_);
    ASSERT_NE(scheduler_->attempt, nullptr);
    const McpSharedSecret* held = lease().current;
    const std::uint64_t epoch = held->consentEpoch, revision = held->tokenRevision;
    if (change == 0) replaceCurrent("other-token", epoch, revision + 1);
    if (change == 1) replaceCurrent("other-token", epoch + 1, revision);
    if (change == 2) {
      lockSecretLease(lease());
      lease().replacementPending = 1;
      unlockSecretLease(lease());
    }
    const std::string before = currentBytes();
    const std::uint64_t references = lease().references.load();
    ASSERT_TRUE(collectStarted());
    EXPECT_EQ(refreshRequests(), 1u);
    EXPECT_EQ(oauth().status, kOAuthReauthRequired);
    EXPECT_EQ(currentBytes(), before);
    EXPECT_NE(currentBytes(), fake_.lastAccessToken());
    EXPECT_EQ(lease().replacementPending, change == 2 ? 1 : 0);
    EXPECT_EQ(lease().references.load(), references);
    lease().replacementPending = 0;
  }
};

// A lease whose secret is no longer the one the refresh began from, or that another refresh is
// already installing into, is not overwritten.
TEST_F(McpRefreshLeaseClaimTest, ALeaseWhoseTokenRevisionChangedIsNotOverwritten) { raceWith(0); }
TEST_F(McpRefreshLeaseClaimTest, ALeaseWhoseConsentEpochChangedIsNotOverwritten) { raceWith(1); }
TEST_F(McpRefreshLeaseClaimTest, ALeaseWithAReplacementPendingIsNotOverwritten) { raceWith(2); }

// An order whose grant stands at the last token revision, which has no next one.
McpRefreshOrder beginAtTheLastRevision(McpManagementState& m, std::string_view id) noexcept {
  McpRefreshOrder order = beginDueRefresh(m, id);
  order.tokenRevision = kAllOnes;
  return order;
}

// New tokens for a grant at the last token revision are not installed (their revision would wrap
// to 0): the lease keeps its secret and the server is sent back to authorization.
TEST_F(McpRefreshLeaseClaimTest, TokensAtTheLastTokenRevisionAreNotInstalled) {
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  replaceCurrent("last-token", lease().current->consentEpoch, kAllOnes);
  scheduler_->callbacks.beginDueRefresh = beginAtTheLastRevision;
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  startDueMcpRefresh(*scheduler_);
  ASSERT_NE(scheduler_->attempt, nullptr);
  ASSERT_TRUE(collectStarted());
  EXPECT_EQ(refreshRequests(), 1u);
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
  EXPECT_EQ(currentBytes(), "last-token");
  EXPECT_EQ(lease().replacementPending, 0);
}

// A wake a millisecond before the due time only re-arms the timer for it; the wake at the due
// time itself starts the refresh.
TEST_F(McpRefreshLeaseClaimTest, AGrantIsRefreshedByTheWakeAtItsDueTime) {
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  const std::uint64_t due = *oauth().grant->expires_at_unix_ms;
  now_ = due - 1;
  startDueMcpRefresh(*scheduler_);
  EXPECT_EQ(scheduler_->attempt, nullptr);
  EXPECT_EQ(armedAt_, due);
  now_ = due;
  startDueMcpRefresh(*scheduler_);
  ASSERT_NE(scheduler_->attempt, nullptr);
  ASSERT_TRUE(collectStarted());
  EXPECT_EQ(refreshRequests(), 1u);
  EXPECT_EQ(oauth().grant->token_revision, 2u);
}

int deadlineAsks = 0;
McpRefreshDeadline deadlineCounted(McpManagementState& m) noexcept {
  ++deadlineAsks;
  return nextRefreshDeadline(m);
}

// Wakes and re-arms while a refresh runs do nothing: they ask the registry nothing and leave
// the timer alone; one request, one attempt.
TEST_F(McpRefreshLeaseClaimTest, WakesWhileARefreshRunsStartNothingNew) {
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  scheduler_->callbacks.nextRefreshDeadline = deadlineCounted;
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  startDueMcpRefresh(*scheduler_);
  const McpRefreshAttempt* first = scheduler_->attempt.get();
  ASSERT_NE(first, nullptr);
  const int asks = deadlineAsks, cancels = cancels_;
  const std::optional<std::uint64_t> armed = armedAt_;
  startDueMcpRefresh(*scheduler_);
  armMcpRefreshTimer(*scheduler_);
  startDueMcpRefresh(*scheduler_);
  armMcpRefreshTimer(*scheduler_);
  EXPECT_EQ(scheduler_->attempt.get(), first);
  EXPECT_EQ(deadlineAsks, asks);
  EXPECT_EQ(cancels_, cancels);
  EXPECT_EQ(armedAt_, armed);
  ASSERT_TRUE(collectStarted());
  EXPECT_EQ(refreshRequests(), 1u);
  EXPECT_EQ(oauth().grant->token_revision, 2u);
}

// A clock near the largest value: the retry time after a refresh that ended retryLater saturates
// instead of wrapping to a time long past.
TEST_F(McpRefreshLeaseClaimTest, TheRetryTimeSaturatesNearTheLargestClockValue) {
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  fake_.setKnob("prm", {.status = 500});
  now_ = kAllOnes - 10;
  startDueMcpRefresh(*scheduler_);
  ASSERT_NE(scheduler_->attempt, nullptr);
  ASSERT_TRUE(collectStarted());
  EXPECT_EQ(oauth().status, kOAuthReady);
  ASSERT_TRUE(scheduler_->retryAtMs);
  EXPECT_EQ(*scheduler_->retryAtMs, kAllOnes);
  ASSERT_TRUE(armedAt_);
  EXPECT_EQ(*armedAt_, kAllOnes);
  startDueMcpRefresh(*scheduler_);
  EXPECT_EQ(scheduler_->attempt, nullptr);
}

// Shutdown during a refresh whose token request hangs: the worker is cancelled and joined, its
// refresh (which may have reached the server) ends the grant, the timer is cancelled, and the
// lease's wake hook is cleared.
TEST_F(McpRefreshLeaseClaimTest, ShutdownDuringARefreshEndsTheGrantAndClearsTheWakeHooks) {
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  lockSecretLease(lease());
  lease().wakeHook = McpLeaseWakeHook{this, &McpRefreshSchedulerTest::wake, 1};
  unlockSecretLease(lease());
  fake_.setKnob("token", {.hang = true});
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  startDueMcpRefresh(*scheduler_);
  ASSERT_NE(scheduler_->attempt, nullptr);
  for (int i = 0; i < 2000 && refreshRequests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(refreshRequests(), 1u);
  const int cancels = cancels_;
  stopMcpTokenRefresh(*scheduler_);
  EXPECT_EQ(scheduler_->attempt, nullptr);
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_GT(cancels_, cancels);
  EXPECT_EQ(lease().wakeHook.wake, nullptr);
  EXPECT_EQ(lease().wakeHook.context, nullptr);
  EXPECT_EQ(lease().wakeHook.enabled, 0);
  // Stopped: a wake starts nothing.
  startDueMcpRefresh(*scheduler_);
  EXPECT_EQ(scheduler_->attempt, nullptr);
}

// A demand the registry cannot take now (a commit in flight: deferred; shutting down: not now)
// stays on its lease for a later review; one it takes is cleared and the review says so.
TEST_F(McpRefreshLeaseClaimTest, ADemandTheRegistryCannotTakeNowStaysOnItsLease) {
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  lockSecretLease(lease());
  lease().demand.consentEpoch = lease().current->consentEpoch;
  lease().demand.tokenRevision = lease().current->tokenRevision;
  lease().demand.pending = 1;
  unlockSecretLease(lease());
  management_->commitPending = 1;
  EXPECT_FALSE(reviewReauthorizationDemands(*scheduler_)) << "deferred";
  EXPECT_EQ(lease().demand.pending, 1) << "deferred";
  management_->commitPending = 0;
  management_->shuttingDown = true;
  EXPECT_FALSE(reviewReauthorizationDemands(*scheduler_)) << "not now";
  EXPECT_EQ(lease().demand.pending, 1) << "not now";
  management_->shuttingDown = false;
  EXPECT_EQ(oauth().status, kOAuthReady);
  EXPECT_TRUE(reviewReauthorizationDemands(*scheduler_));
  EXPECT_EQ(lease().demand.pending, 0);
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
}

bool noRandomBytes(void*, std::span<std::uint8_t>) noexcept { return false; }

// New tokens the registry refuses to store (here: no fresh locator can be drawn for them) end the
// grant: the refresh token is spent, so the server is sent back to authorization, its operation
// closed, and the lease keeps the token it held.
TEST_F(McpRefreshLeaseClaimTest, TokensTheRegistryRefusesToStoreEndTheGrant) {
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = currentBytes();
  now_ = *oauth().grant->expires_at_unix_ms + 1;
  startDueMcpRefresh(*scheduler_);
  ASSERT_NE(scheduler_->attempt, nullptr);
  for (int i = 0; i < 2000 && scheduler_->attempt->worker.finished.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(scheduler_->attempt->worker.finished.load(), 0);
  const McpRandomBytes random = management_->registry.locatorRandom;
  management_->registry.locatorRandom.fill = noRandomBytes;
  EXPECT_TRUE(scheduleMcpTokenRefresh(*scheduler_));
  management_->registry.locatorRandom = random;
  EXPECT_EQ(refreshRequests(), 1u);
  EXPECT_EQ(oauth().status, kOAuthReauthRequired);
  EXPECT_FALSE(management_->registry.document.oauth_operation);
  EXPECT_EQ(currentBytes(), before);
  EXPECT_EQ(lease().replacementPending, 0);
}

// What a connection does to the lease's demand while the registry reviews the copy of it: it
// may raise its token revision or merge the scopes a later refusal named, as a connection that
// is refused again does.
McpSecretLease* reviewedLease = nullptr;
std::function<void(McpReauthorizationDemand&)> changeDuringReview;
std::expected<std::uint8_t, Error> (*registryDemand)(McpManagementState&, const McpDemandReview&) noexcept = nullptr;
std::expected<std::uint8_t, Error> demandChangedMeanwhile(McpManagementState& m, const McpDemandReview& d) noexcept {
  auto code = registryDemand(m, d);
  lockSecretLease(*reviewedLease);
  if (changeDuringReview) changeDuringReview(reviewedLease->demand);
  unlockSecretLease(*reviewedLease);
  return code;
}

// A demand the registry took is cleared only when it is still the one reviewed: one that a
// connection changed meanwhile (consent epoch, token revision, whether it names scopes, or its
// scope list) stays pending for the next review.
TEST_F(McpRefreshLeaseClaimTest, ADemandChangedWhileItWasReviewedStaysPending) {
  authorized();
  ASSERT_FALSE(HasFatalFailure());
  reviewedLease = &lease();
  registryDemand = scheduler_->callbacks.applyReauthorizationDemand;
  scheduler_->callbacks.applyReauthorizationDemand = demandChangedMeanwhile;
  const std::string_view given[] = {"tracker.read", "tracker.write"};
  struct Case {
    const char* name;
    std::function<void(McpReauthorizationDemand&)> change;
    bool stillPending;
  };
  const Case cases[] = {
      {"unchanged", nullptr, false},
      {"consent epoch", [](McpReauthorizationDemand& d) { ++d.consentEpoch; }, true},
      {"token revision", [](McpReauthorizationDemand& d) { ++d.tokenRevision; }, true},
      {"scopes given", [](McpReauthorizationDemand& d) { d.scopesGiven = 0; }, true},
      {"a scope replaced", [](McpReauthorizationDemand& d) { d.scopes.back() = "tracker.zzz"; }, true},
      {"a scope merged", [](McpReauthorizationDemand& d) { d.scopes.emplace_back("tracker.zzz"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lockSecretLease(lease());
    McpReauthorizationDemand& d = lease().demand;
    releaseDemandScopes(d);
    d.consentEpoch = lease().current->consentEpoch;
    d.tokenRevision = lease().current->tokenRevision;
    auto scopes = sortUniqueStrings(&lease().memory, given, {});
    if (scopes) d.scopes = std::move(*scopes);
    d.listPresent = 1;
    d.scopesGiven = 1;
    d.pending = 1;
    unlockSecretLease(lease());
    ASSERT_TRUE(scopes.has_value());
    changeDuringReview = c.change;
    EXPECT_TRUE(reviewReauthorizationDemands(*scheduler_));
    EXPECT_EQ(lease().demand.pending, c.stillPending ? 1 : 0);
    EXPECT_EQ(lease().demand.listPresent, c.stillPending ? 1 : 0);
  }
  changeDuringReview = nullptr;
  lockSecretLease(lease());
  releaseDemandScopes(lease().demand);
  lease().demand = McpReauthorizationDemand{.scopes = std::pmr::vector<std::pmr::string>(&lease().memory)};
  unlockSecretLease(lease());
}

}  // namespace
}  // namespace app::mcp
