#include "app/account/usage_summary.h"

#include <chrono>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "app/account/account_service_test.h"

namespace app::account {
namespace {

// 2024-06-12T04:00:00Z: the window 2023-06-12 .. 2024-06-12 of kWindow.
constexpr std::int64_t kNow = 1718164800;
const std::optional<std::string> kSignedIn = std::string("acct-1");

struct Summary {
  Service service;
  UsageSummaryState state;

  UsageFetchServices services(std::optional<std::int64_t> seconds = kNow, IoInterface io = posixStoreIo()) {
    return {true, io, accountRequestOperation(service.channel), {&service, &Service::countWake}, seconds};
  }
  static ServiceCredential credential(std::uint64_t generation = 7) { return {"acct-1", "access-1", generation}; }

  UsageStartResult start(std::uint64_t generation = 7) { return startUsageSummaryFetch(state, services(), credential(generation)); }
  // Waits until the fetch has written its outcome.
  void waitDone() {
    while (state.attempt != nullptr && state.attempt->done.load(std::memory_order_acquire) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Waits, then merges it.
  bool finish(std::uint64_t generation = 7, const std::optional<std::string>& signedIn = kSignedIn) {
    waitDone();
    return completeUsageSummaryFetch(state, generation, signedIn);
  }
  ~Summary() { stopUsageSummaryFetch(state); }
};

TEST(UsageSummary, AFetchLoadsThenShowsTheDaysReady) {
  Summary s;
  s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
  const UsageStartResult r = s.start();
  ASSERT_TRUE(r.accepted);
  EXPECT_EQ(r.requestId, 1u);
  EXPECT_TRUE(r.republish);
  EXPECT_EQ(s.state.view.history.status, kUsageLoading);
  EXPECT_TRUE(s.state.view.operation);
  EXPECT_EQ(s.state.view.eligibility, 2);
  ASSERT_TRUE(s.finish());
  const UsageHistory& h = s.state.view.history;
  EXPECT_EQ(h.status, kUsageReady);
  EXPECT_EQ(h.error, AccountErrorCode::none);
  EXPECT_EQ(h.syncedAt, "1718164800000");
  EXPECT_EQ(h.since, "2023-06-12");
  EXPECT_EQ(h.before, "2024-06-12");
  ASSERT_EQ(h.days.size(), 3u);
  EXPECT_EQ(h.days[0].date, "2024-02-29");
  const std::string expected[6] = {"10", "5", "1", "4", "20", "1.5"};
  for (int v = 0; v < 6; ++v) EXPECT_EQ(h.days[0].values[v], expected[v]) << v;
  EXPECT_FALSE(s.state.view.operation);
  EXPECT_FALSE(s.state.running);
  EXPECT_EQ(s.state.attempt, nullptr);
  EXPECT_EQ(s.state.requestCounter, 2u);
  // A signed-in view carrying it passes the view's own checks.
  AccountView view;
  view.state = AccountViewState::authenticated;
  view.accountId = "acct-1";
  view.usage = s.state.view;
  EXPECT_TRUE(validateAccountView(view).has_value());
}

TEST(UsageSummary, ARefreshOfTheSameCredentialKeepsTheDaysAndAFailureLeavesThemStale) {
  Summary s;
  s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
  ASSERT_TRUE(s.start().accepted);
  ASSERT_TRUE(s.finish());
  // A refresh of the same credential does not blank the days while it loads, a second request
  // while one runs is refused, and the failure leaves the old days stale with the error.
  s.service.server.enqueue({.status = 503, .body = "{}"});
  ASSERT_TRUE(s.start().accepted);
  EXPECT_EQ(s.state.view.history.status, kUsageReady);
  EXPECT_EQ(s.state.view.history.days.size(), 3u);
  const UsageStartResult busy = s.start();
  EXPECT_FALSE(busy.accepted);
  EXPECT_EQ(busy.code, AccountErrorCode::operation_in_progress);
  EXPECT_FALSE(busy.republish);
  ASSERT_TRUE(s.finish());
  EXPECT_EQ(s.state.view.history.status, kUsageStale);
  EXPECT_EQ(s.state.view.history.error, AccountErrorCode::sorvik_service_unavailable);
  EXPECT_EQ(s.state.view.history.days.size(), 3u);
  EXPECT_EQ(s.state.view.history.syncedAt, "1718164800000");
}

// A refresh of the credential whose first fetch failed, with no days to show, loads again with
// the old error cleared; a credential of another account at the same generation is another
// request, and starts from an empty summary.
TEST(UsageSummary, ARefreshWithNothingShownLoadsAgainAndAnotherAccountStartsOver) {
  Summary s;
  s.service.server.enqueue({.status = 503, .body = "{}"});
  ASSERT_TRUE(s.start().accepted);
  ASSERT_TRUE(s.finish());
  EXPECT_EQ(s.state.view.history.status, kUsageNone);
  EXPECT_EQ(s.state.view.history.error, AccountErrorCode::sorvik_service_unavailable);

  s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
  ASSERT_TRUE(s.start().accepted);
  EXPECT_EQ(s.state.view.history.status, kUsageLoading);
  EXPECT_EQ(s.state.view.history.error, AccountErrorCode::none);
  ASSERT_TRUE(s.finish());
  ASSERT_EQ(s.state.view.history.days.size(), 3u);

  s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
  ASSERT_TRUE(startUsageSummaryFetch(s.state, s.services(), {"acct-2", "access-2", 7}).accepted);
  EXPECT_EQ(s.state.markerAccountId, "acct-2");
  EXPECT_TRUE(s.state.view.history.days.empty());
  EXPECT_EQ(s.state.view.history.status, kUsageLoading);
  ASSERT_TRUE(s.finish(7, std::string("acct-2")));
  EXPECT_EQ(s.state.view.history.status, kUsageReady);
}

TEST(UsageSummary, AFetchThatNoLongerMatchesTheSignedInCredentialIsDropped) {
  const struct {
    const char* name;
    std::uint64_t generationNow;
    std::optional<std::string> signedIn;
  } cases[] = {{"a new credential generation", 8, kSignedIn}, {"signed out", 7, std::nullopt}};
  for (const auto& c : cases) {
    Summary s;
    s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
    ASSERT_TRUE(s.start().accepted);
    EXPECT_FALSE(s.finish(c.generationNow, c.signedIn)) << c.name;
    EXPECT_EQ(s.state.view.history.status, kUsageLoading) << c.name;
    EXPECT_TRUE(s.state.view.history.days.empty()) << c.name;
    EXPECT_EQ(s.state.attempt, nullptr) << c.name;
  }
  // A new credential clears what an older one loaded.
  Summary s;
  s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
  ASSERT_TRUE(s.start(7).accepted);
  ASSERT_TRUE(s.finish(7));
  s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
  ASSERT_TRUE(s.start(9).accepted);
  EXPECT_TRUE(s.state.view.history.days.empty());
  EXPECT_EQ(s.state.view.history.status, kUsageLoading);
  EXPECT_EQ(s.state.markerGeneration, 9u);
  ASSERT_TRUE(s.finish(9));
}

// A finished fetch that left no outcome (it could not copy what the merge compares) ends the
// request as account_operation_failed, the days kept as stale when there were any; one whose
// request is no longer the running one, or whose account is not the requested one, is dropped
// without a republish.
TEST(UsageSummary, AFetchWithoutAnOutcomeFailsAndOneForAnotherRequestIsDropped) {
  for (const bool hadData : {false, true}) {
    SCOPED_TRACE(hadData ? "after a success" : "first fetch");
    Summary s;
    if (hadData) {
      s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
      ASSERT_TRUE(s.start().accepted);
      ASSERT_TRUE(s.finish());
    }
    s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
    ASSERT_TRUE(s.start().accepted);
    s.waitDone();
    s.state.attempt->outcome.history = kUsagePartNone;
    EXPECT_TRUE(completeUsageSummaryFetch(s.state, 7, kSignedIn));
    EXPECT_EQ(s.state.view.history.error, AccountErrorCode::account_operation_failed);
    EXPECT_EQ(s.state.view.history.status, hadData ? kUsageStale : kUsageNone);
    EXPECT_EQ(s.state.view.history.days.size(), hadData ? 3u : 0u);
    EXPECT_FALSE(s.state.running);
    EXPECT_FALSE(s.state.view.operation);
    EXPECT_EQ(s.state.attempt, nullptr);

    // An outcome that holds another part but not the history is a protocol fault of the
    // history: the request ends and the days are kept stale as above.
    s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
    ASSERT_TRUE(s.start().accepted);
    s.waitDone();
    s.state.attempt->outcome.history = kUsagePartNone;
    s.state.attempt->outcome.wallet = kUsagePartOk;
    EXPECT_TRUE(completeUsageSummaryFetch(s.state, 7, kSignedIn));
    EXPECT_EQ(s.state.view.history.error, AccountErrorCode::sorvik_protocol_invalid);
    EXPECT_EQ(s.state.view.history.status, hadData ? kUsageStale : kUsageNone);
    EXPECT_EQ(s.state.view.history.days.size(), hadData ? 3u : 0u);
    EXPECT_FALSE(s.state.running);
    EXPECT_FALSE(s.state.view.operation);
    EXPECT_EQ(s.state.attempt, nullptr);
  }
  // (A fetch without an outcome is judged by its request alone: only the first three apply.)
  const struct {
    const char* name;
    void (*edit)(UsageSummaryState&);
    bool requestMoved;
  } stale[] = {
      {"the commit ended the request", [](UsageSummaryState& st) { st.running = false; st.requestId = 0; }, true},
      {"the request no longer running", [](UsageSummaryState& st) { st.running = false; }, true},
      {"another request id", [](UsageSummaryState& st) { ++st.requestId; }, true},
      {"another account requested", [](UsageSummaryState& st) { st.markerAccountId = "acct-2"; }, false},
      {"another generation requested", [](UsageSummaryState& st) { st.markerGeneration = 8; }, false},
  };
  // Whether or not the fetch left an outcome.
  for (const bool withOutcome : {true, false}) {
    for (const auto& c : stale) {
      if (!withOutcome && !c.requestMoved) continue;
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(withOutcome ? "with an outcome" : "without an outcome");
      Summary s;
      s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
      ASSERT_TRUE(s.start().accepted);
      s.waitDone();
      if (!withOutcome) s.state.attempt->outcome.history = kUsagePartNone;
      c.edit(s.state);
      const bool running = s.state.running;
      EXPECT_FALSE(completeUsageSummaryFetch(s.state, 7, kSignedIn));
      EXPECT_EQ(s.state.view.history.status, kUsageLoading);
      EXPECT_EQ(s.state.view.history.error, AccountErrorCode::none);
      EXPECT_TRUE(s.state.view.history.days.empty());
      EXPECT_EQ(s.state.running, running) << "another request is left as it was";
      EXPECT_EQ(s.state.attempt, nullptr);
    }
  }
  // Generation 0 belongs to no credential: its fetch is never applied.
  Summary s;
  s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
  ASSERT_TRUE(s.start(0).accepted);
  EXPECT_FALSE(s.finish(0));
  EXPECT_EQ(s.state.view.history.status, kUsageLoading);
  EXPECT_EQ(s.state.attempt, nullptr);
}

// A start that fails after an earlier success keeps the days, shown stale with the error.
TEST(UsageSummary, AStartThatFailsAfterASuccessLeavesTheDaysStale) {
  Summary s;
  s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
  ASSERT_TRUE(s.start().accepted);
  ASSERT_TRUE(s.finish());
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::threadStart, 1);
  const UsageStartResult r = startUsageSummaryFetch(s.state, s.services(kNow, faulting.io()), Summary::credential());
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.code, AccountErrorCode::local_resource_exhausted);
  EXPECT_EQ(s.state.view.history.error, AccountErrorCode::local_resource_exhausted);
  EXPECT_EQ(s.state.view.history.status, kUsageStale);
  EXPECT_EQ(s.state.view.history.days.size(), 3u);
  EXPECT_EQ(s.state.requestId, 0u);
  EXPECT_FALSE(s.state.running);
  EXPECT_FALSE(s.state.view.operation);
}

TEST(UsageSummary, StartRefusalsAndAThreadThatCannotStart) {
  Summary s;
  UsageFetchServices unbound = s.services();
  unbound.platformBound = false;
  // Refusals before anything is recorded leave the summary as it was and ask for no republish.
  const UsageStartResult refusals[] = {
      startUsageSummaryFetch(s.state, unbound, Summary::credential()),
      startUsageSummaryFetch(s.state, s.services(std::nullopt), Summary::credential()),
      startUsageSummaryFetch(s.state, s.services(-1), Summary::credential()),
      startUsageSummaryFetch(s.state, s.services(std::numeric_limits<std::int64_t>::max() / 100), Summary::credential()),
  };
  EXPECT_EQ(refusals[0].code, AccountErrorCode::invalid_state);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(refusals[i].code, AccountErrorCode::account_operation_failed) << i;
  for (const UsageStartResult& r : refusals) EXPECT_FALSE(r.republish);
  EXPECT_FALSE(s.state.requested);
  EXPECT_EQ(s.state.requestCounter, 1u);

  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::threadStart, 1);
  const UsageStartResult r = startUsageSummaryFetch(s.state, s.services(kNow, faulting.io()), Summary::credential());
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.code, AccountErrorCode::local_resource_exhausted);
  EXPECT_TRUE(r.republish) << "the failure is recorded on the summary";
  EXPECT_EQ(s.state.view.history.error, AccountErrorCode::local_resource_exhausted);
  EXPECT_EQ(s.state.view.history.status, kUsageNone);
  EXPECT_FALSE(s.state.running);
  EXPECT_FALSE(s.state.view.operation);
  EXPECT_EQ(s.state.attempt, nullptr);
  EXPECT_EQ(s.state.requestCounter, 2u) << "the id was used";
  EXPECT_TRUE(s.service.server.requests().empty());
}

// Stopping a fetch the service holds cancels it. The fetch's clock is moved so that its
// deadline never comes: only the cancel can end it (a stop that only waited would hang, so the
// test waits a bounded time and then cancels itself).
TEST(UsageSummary, StoppingAFetchTheServiceHoldsCancelsIt) {
  Summary s;
  IoOperations farClock = *posixStoreIo().operations;
  farClock.monotonicNs = [](void*, std::uint64_t* out) {
    *out = std::numeric_limits<std::uint64_t>::max() - kUsageFetchDeadlineNs;
    return PlatformError::Success;
  };
  s.service.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  ASSERT_TRUE(startUsageSummaryFetch(s.state, s.services(kNow, {nullptr, &farClock}), Summary::credential()).accepted);
  ASSERT_TRUE(s.service.server.waitForRequests(1, std::chrono::seconds(10)));
  UsageFetchAttempt* attempt = s.state.attempt;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stopUsageSummaryFetch(s.state);
    stopped.store(true);
  });
  for (int i = 0; i < 1000 && !stopped.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stopped.load()) << "the stop did not end the fetch";
  if (!stopped.load()) {
    attempt->cancelWord.store(1);
    (void)farClock.futexWake(nullptr, &attempt->cancelWord, std::numeric_limits<std::uint32_t>::max());
  }
  stopper.join();
  EXPECT_EQ(s.state.attempt, nullptr);
}

TEST(UsageSummary, ClearingForgetsAllButTheCounter) {
  Summary s;
  EXPECT_FALSE(clearUsageSummary(s.state));
  s.service.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  ASSERT_TRUE(s.start().accepted);
  // Once the service holds the request, clearing cancels it.
  while (s.service.server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(clearUsageSummary(s.state));
  EXPECT_EQ(s.state.attempt, nullptr);
  EXPECT_FALSE(s.state.requested);
  EXPECT_EQ(s.state.view, UsageView{});
  EXPECT_EQ(s.state.requestCounter, 2u);
  EXPECT_FALSE(clearUsageSummary(s.state));
  // The counter wraps from the largest value to 1.
  s.state.requestCounter = std::numeric_limits<std::uint64_t>::max();
  s.service.server.enqueue({.status = 200, .body = Answer{}.json()});
  EXPECT_EQ(s.start().requestId, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.state.requestCounter, 1u);
  ASSERT_TRUE(s.finish());
}

}  // namespace
}  // namespace app::account
