// The account's commits in the composed application while memory runs out. The program's
// operator new is replaced here (this file builds into a program of its own): on the UI thread,
// from the moment a commit of the signed-in account is stored until the composition's sink
// returns (the part where the models' catalog fetch is brought in step with the account), the
// Nth allocation is refused, for N = 0, 1, ... until a sign-in goes through without reaching N.
// The process must go on, and the catalog must still come to follow the signed-in account: a
// credential that could not be copied for want of memory is not a sign-out, and until the
// catalog follows again a refresh of it is refused for want of memory. A fetch that could not
// be started leaves no fetch in flight behind it.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/account_composition.h"
#include "app/shell/driven_primary_test.h"
#include "app/shell/models_front.h"
#include "tests/support/fake_account_service.h"
#include "tests/support/fake_browser.h"
#include "tests/support/thread_refusal.h"

namespace app::shell::testing {
namespace {

using testing_support::kRefuseNothing;
using testing_support::ThreadRefusal;
using testing_support::tThreadRefusal;

constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";
constexpr std::int64_t kNow = 1'718'164'800;  // 2024-06-12T04:00:00Z

account::WallNanoseconds fixedClock(void*) { return {0, static_cast<std::uint64_t>(kNow) * 1'000'000'000}; }

// Wraps the composition's sink and its store's post-commit step: the first commit of a round
// that stores the signed-in account arms the refusal once it is stored, and the sink disarms it
// when it returns.
struct RefusalAroundFollow {
  AccountComposition* account = nullptr;
  account::AccountFactSink sink;
  account::AccountPostCommit postCommit;
  long refuseAt = kRefuseNothing;
  bool pending = false;  // the round's commit of the signed-in account is still to come
  bool armed = false;
  bool refused = false;  // the armed refusal happened
  // Rounds whose sign-in the catalog could not follow, and what a catalog refresh answered then.
  int behind = 0;
  std::vector<std::string> refreshedBehind;

  void install(AccountComposition& a) {
    account = &a;
    sink = a.runtime.sink;
    postCommit = a.store.postCommit;
    a.runtime.sink = {this, &commit};
    a.store.postCommit = {this, &afterStore};
  }
  static void commit(void* self, const account::AccountFact& fact) noexcept {
    auto& r = *static_cast<RefusalAroundFollow*>(self);
    r.sink.commit(r.sink.context, fact);
    if (!r.armed) return;
    r.refused = tThreadRefusal.refused != 0;
    tThreadRefusal = ThreadRefusal{};
    r.armed = false;
    const ModelCatalogController& catalog = r.account->models->catalog;
    // A fetch the front could not start for want of memory (its job or its thread) is reported
    // to the coordinator as failed: no fetch stays in flight there without a job to end it.
    EXPECT_EQ(r.account->models->coordinator->catalog.fetchInFlight, catalog.job != nullptr)
        << "the catalog fetch stays in flight with no job";
    if (r.refused && (!catalog.account || catalog.account->generation != r.account->runtime.credentialGeneration)) {
      // The catalog still holds the account as it was before the sign-in: a refresh now does not
      // answer for it, as if nobody were signed in.
      ++r.behind;
      const models::ModelsOutcome o = r.account->models->front.refreshCatalog(r.account->models->front.context);
      r.refreshedBehind.emplace_back(o.accepted ? "accepted" : models::modelsErrorCodeWord(o.code));
    }
  }
  static void afterStore(void* self) noexcept {
    auto& r = *static_cast<RefusalAroundFollow*>(self);
    r.postCommit.run(r.postCommit.context);
    if (!r.pending || r.account->store.fact.view.state != account::AccountViewState::authenticated) return;
    r.pending = false;
    r.armed = true;
    tThreadRefusal = ThreadRefusal{r.refuseAt, 0, 0};
  }
};

TEST(ComposedAccountOutOfMemory, TheCatalogFollowsASignInWhoseCredentialCouldNotBeCopied) {
  TestHome home;
  testing_support::FakeAccountService service;
  RefusalAroundFollow refusal;
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        d.app().account.clientConfig.caFile = service.caFile();
        d.app().account.clockForTesting = account::WallClock{nullptr, &fixedClock};
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_TRUE(app.modelsFrontComposed);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        refusal.install(app.account);
        const ModelCatalogController& catalog = app.modelsFront.catalog;
        for (long n = 0;; ++n) {
          SCOPED_TRACE("allocation " + std::to_string(n));
          ASSERT_LT(n, 500) << "the step never completed";
          refusal.refuseAt = n;
          refusal.pending = true;
          refusal.refused = false;
          const std::string begun = d.call("orvane.account.beginLogin", "{}");
          ASSERT_NE(begun.find("\"accepted\":true"), std::string::npos) << begun;
          testing_support::FakeBrowser browser({.caFile = service.caFile()});
          ASSERT_EQ(browser.open(std::string(d.platform.openedUrl.view())).status, 200);
          ASSERT_TRUE(wakeUntil(d, [&] { return app.account.store.record.signInState == 3; }));
          ASSERT_FALSE(refusal.pending);
          // The commits after the sign-in (the account's usage) bring the catalog in step.
          ASSERT_TRUE(wakeUntil(d, [&] {
            return catalog.account && catalog.account->generation == app.account.runtime.credentialGeneration;
          })) << "the catalog lost the signed-in account";
          EXPECT_EQ(catalog.account->principal, "acct-9");
          EXPECT_EQ(catalog.account->accessCredential.view(), service.lastAccessToken());
          ASSERT_NE(d.call("orvane.account.logout", "{}").find("\"accepted\":true"), std::string::npos);
          ASSERT_TRUE(wakeUntil(d, [&] { return app.account.store.record.signInState == 1; }));
          EXPECT_FALSE(catalog.account.has_value()) << "the catalog follows the sign-out";
          if (refusal.refused) {
            // The sign-out was read: a refresh answers for it again, not for want of memory.
            const models::ModelsOutcome o = app.modelsFront.front.refreshCatalog(app.modelsFront.front.context);
            EXPECT_EQ(o.accepted ? std::string("accepted") : std::string(models::modelsErrorCodeWord(o.code)),
                      "authorization_unavailable");
          }
          if (!refusal.refused) {
            // The copy of the credential and the catalog's own copy both allocate.
            EXPECT_GE(n, 2) << "too few allocations were refused to reach the catalog's copy";
            std::printf("%ld allocations refused, one a round\n", n);
            break;
          }
        }
      },
      {}, [&](StartupContext& c) { c.environment.set(account::kAccountBaseUrlVariable, service.origin()); });
  EXPECT_EQ(result, "");
  EXPECT_GT(refusal.behind, 0) << "no refusal left the catalog behind the sign-in";
  for (const std::string& answer : refusal.refreshedBehind) EXPECT_EQ(answer, "local_resource_exhausted");
}

}  // namespace
}  // namespace app::shell::testing
