// The catalog fetch through the models front and the real bridge router, with the account
// service as an HTTPS fixture on loopback (a throw-away CA the client trusts).
#include "app/shell/models_catalog_fetch.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/models/coordinator_fixture_test.h"
#include "app/models/execution_config.h"
#include "app/models/models_open.h"
#include "app/models/redact_everywhere.h"
#include "app/shell/models_front.h"
#include "app/snapshot/models_member.h"
#include "app/stores/budget.h"
#include "app/tasks/runtime/models_router_test.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace app::shell {
namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using testing_support::TempDir;

constexpr std::string_view kAccess = "access-credential-1";

ScriptedResponse json(int status, std::string body) {
  return {.status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}
std::string page(std::string_view entries, std::string_view hasMore = "false") {
  return R"({"object":"list","data":[)" + std::string(entries) + R"(],"has_more":)" + std::string(hasMore) + "}";
}
std::string model(std::string_view id, std::string_view endpoints) {
  return R"({"id":")" + std::string(id) + R"(","object":"model","type":"model","capabilities":{"endpoints":)" +
         std::string(endpoints) + "}}";
}
const std::string kTwoModels = page(model("s-msg", R"({"messages":{"supported":true}})") + "," +
                                    model("s-img", R"({"responses":{"supported":true},"images_generations":{"supported":true}})"));

struct Wakes {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  static void wake(void* context) noexcept {
    auto& self = *static_cast<Wakes*>(context);
    std::lock_guard lock(self.m);
    ++self.count;
    self.cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  }
};

std::string q(std::string_view text) { return "\"" + std::string(text) + "\""; }

class CatalogFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    wb_ = std::make_unique<Workbench>();
    ASSERT_TRUE(models::testing::attachCoordinatorWorkbench(*wb_, slot_, state_));
    state_.serviceOrigin = service_.url("");
    coordinator_ = models::makeModelsCoordinator(state_);
    ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
    ASSERT_TRUE(composeModelsFront(front_, state_, {&wakes_, &Wakes::wake}, posixStoreIo(), {}).has_value());
    front_.catalog.request = account::accountRequestOperation(channel_);
    bridge_.composed = bridge_.connected = bridge_.connectionCurrent = true;
    bridge_.windowId = 1;
    context_ = ModelsBridgeContext{&bridge_, &state_, &front_.front};
    router_.start(modelsBridgeEntries(context_));
  }
  void TearDown() override {
    stopModelsFront(front_);
    service_.stop();
    router_.stop();
    coordinator_.close(state_);
    releaseKnownSecretRecord(*wb_);
  }
  void signIn(std::string_view principal, std::uint64_t generation) {
    front_.catalog.account.emplace();
    front_.catalog.account->principal = principal;
    front_.catalog.account->accessCredential = oauth::SecretBytes(kAccess);
    front_.catalog.account->generation = generation;
  }
  // Signed in as alice, a refresh whose request the service holds without an answer: the fetch
  // runs until something cuts it (its deadline is out of reach, so only its cancel can).
  void signInWithAHangingFetch() {
    signIn("alice", 7);
    front_.catalog.fetchDeadlineNs = UINT64_MAX;
    ScriptedResponse hang;
    hang.fault = ScriptedResponse::Fault::HangBeforeHead;
    service_.enqueue(hang);
    ASSERT_EQ(router_.call("orvane.models.refreshCatalog", "{}"), kAcceptedReply);
    ASSERT_TRUE(service_.waitForRequests(1, std::chrono::seconds(30)));
  }
  // Refreshes and folds the fetch in once its worker is done.
  std::string refreshAndFold() {
    const int before = wakes_.count;
    const std::string reply = router_.call("orvane.models.refreshCatalog", "{}");
    if (reply == kAcceptedReply) {
      EXPECT_TRUE(wakes_.waitFor(before + 1));
      foldModelsJobs(front_);
    }
    return reply;
  }
  std::string snapshot() {
    std::vector<char> buffer(1 << 20);
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    snapshot::SnapshotText t{nullptr, sink};
    EXPECT_TRUE(snapshot::writeModelsSnapshot(&state_, t).has_value());
    return std::string(buffer.data(), sink.length);
  }

  TempDir tmp_;
  testing_support::TestCa ca_;
  testing_support::ServerCertificate cert_ = ca_.issueServerCertificate();
  HttpServer service_{HttpServer::Options{.tls = &cert_}};
  account::AccountChannel channel_{service_.url(""), {.caFile = tmp_.write("ca.pem", ca_.certPem())}};
  ModelKeys keys_;
  std::unique_ptr<Workbench> wb_;
  ExecutionConfigSlot slot_;
  models::ModelsCoordinatorState state_;
  models::ModelsCoordinator coordinator_;
  Wakes wakes_;
  ModelsFrontState front_;
  BridgeMethodContext bridge_;
  ModelsBridgeContext context_;
  ModelsRouter router_;
};

TEST_F(CatalogFetch, TheFirstCatalogBecomesTheSorvikSourceAndServesTheBuiltInRoad) {
  EXPECT_EQ(router_.call("orvane.models.refreshCatalog", "{}"), refusedReply("authorization_unavailable"));
  signIn("alice", 7);
  service_.enqueue(json(200, kTwoModels));
  ASSERT_EQ(refreshAndFold(), kAcceptedReply);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kAccess));

  ASSERT_EQ(state_.catalog.sourceState, models::kCatalogReady);
  ASSERT_EQ(state_.catalog.models.size(), 1u);
  EXPECT_EQ(state_.catalog.models[0].id, "s-msg");
  const models::SorvikSource& s = state_.store.document.sorvik;
  EXPECT_EQ(s.principalRef, "alice");
  EXPECT_EQ(s.modelId, "s-msg");
  EXPECT_EQ(s.protocol, models::ProviderProtocol::anthropic_messages);
  EXPECT_NE(s.sourceGeneration, 0u);
  EXPECT_NE(s.selectionRevision, 0u);
  EXPECT_NE(TempDir::read(tmp_.file("models.json")).find(R"("principal_ref":"alice")"), std::string::npos);
  const std::string shown = snapshot();
  EXPECT_NE(shown.find(R"("catalogState":"ready")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("models":[{"id":"s-msg")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("metadataProvenance":"provider_declared")"), std::string::npos);
  EXPECT_EQ(shown.find(kAccess), std::string::npos);

  // The built-in road: the selection, then the default, served at the service origin.
  const std::string generation = std::to_string(state_.catalog.catalogGeneration);
  ASSERT_EQ(router_.call("orvane.models.configureSorvikSelection",
                         R"({"sourceId":"sorvik","expectedSorvikSelectionRevision":)" +
                             q(std::to_string(s.selectionRevision)) + R"(,"modelId":"s-msg","expectedCatalogGeneration":)" +
                             q(generation) + "}"),
            kAcceptedReply);
  ASSERT_EQ(router_.call("orvane.models.selectDefault",
                         R"({"sourceId":"sorvik","modelId":"s-msg","expectedSourceGeneration":)" +
                             q(std::to_string(s.sourceGeneration)) + R"(,"expectedSelectionRevision":)" +
                             q(std::to_string(state_.store.document.selectionRevision)) +
                             R"(,"expectedCatalogGeneration":)" + q(generation) + "}"),
            kAcceptedReply);
  ASSERT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.baseUrl, service_.url("/v1/messages"));
  EXPECT_EQ(slot_.credential, kAccess);

  // The same principal again, the model now on another protocol: the selection keeps its model
  // and revision and takes a new source generation.
  const std::uint64_t revision = s.selectionRevision;
  const std::uint64_t source = s.sourceGeneration;
  service_.enqueue(json(200, page(model("s-msg", R"({"responses":{"supported":true}})"))));
  ASSERT_EQ(refreshAndFold(), kAcceptedReply);
  EXPECT_EQ(s.modelId, "s-msg");
  EXPECT_EQ(s.protocol, models::ProviderProtocol::openai_responses);
  EXPECT_EQ(s.selectionRevision, revision);
  EXPECT_NE(s.sourceGeneration, source);

  // Signing out withdraws the built-in configuration.
  front_.catalog.account.reset();
  syncModelCatalogFetch(front_);
  EXPECT_FALSE(slot_.installed);
  EXPECT_EQ(state_.catalog.sourceState, 0);
}

// Delivering a catalog can install a new execution configuration, and the install runs the
// application pump, which folds the models' jobs again (as the composed pump does): the nested
// fold finds no job, and the finished one is released once.
TEST_F(CatalogFetch, ACatalogDeliveredWhileThePumpFoldsTheJobsAgainIsReleasedOnce) {
  struct Pump {
    ModelsFrontState* front;
    int runs = 0;
  } pump{&front_};
  wb_->applicationPump = ApplicationPumpSlot{[](void* context, Workbench&) {
                                               auto& p = *static_cast<Pump*>(context);
                                               ++p.runs;
                                               foldModelsJobs(*p.front);
                                             },
                                             &pump};
  signIn("alice", 7);
  service_.enqueue(json(200, kTwoModels));
  ASSERT_EQ(refreshAndFold(), kAcceptedReply);
  const models::SorvikSource& s = state_.store.document.sorvik;
  const std::string generation = std::to_string(state_.catalog.catalogGeneration);
  ASSERT_EQ(router_.call("orvane.models.configureSorvikSelection",
                         R"({"sourceId":"sorvik","expectedSorvikSelectionRevision":)" +
                             q(std::to_string(s.selectionRevision)) + R"(,"modelId":"s-msg","expectedCatalogGeneration":)" +
                             q(generation) + "}"),
            kAcceptedReply);
  ASSERT_EQ(router_.call("orvane.models.selectDefault",
                         R"({"sourceId":"sorvik","modelId":"s-msg","expectedSourceGeneration":)" +
                             q(std::to_string(s.sourceGeneration)) + R"(,"expectedSelectionRevision":)" +
                             q(std::to_string(state_.store.document.selectionRevision)) +
                             R"(,"expectedCatalogGeneration":)" + q(generation) + "}"),
            kAcceptedReply);
  ASSERT_TRUE(slot_.installed);
  // The model on another protocol: its delivery installs a configuration for it, pumping.
  const int before = pump.runs;
  service_.enqueue(json(200, page(model("s-msg", R"({"responses":{"supported":true}})"))));
  ASSERT_EQ(refreshAndFold(), kAcceptedReply);
  EXPECT_GT(pump.runs, before);
  EXPECT_EQ(front_.catalog.job, nullptr);
  EXPECT_EQ(s.protocol, models::ProviderProtocol::openai_responses);
  ASSERT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.credential, kAccess);
  // A later fetch still starts and is folded.
  service_.enqueue(json(200, kTwoModels));
  ASSERT_EQ(refreshAndFold(), kAcceptedReply);
  EXPECT_EQ(front_.catalog.job, nullptr);
  wb_->applicationPump = ApplicationPumpSlot{};
}

TEST_F(CatalogFetch, EveryFailureOfTheServiceHasItsReason) {
  signIn("alice", 7);
  const struct {
    const char* what;
    ScriptedResponse response;
    std::uint8_t state;
    std::string_view reason;
  } cases[] = {
      {"has_more", json(200, page(model("a", R"({"messages":{"supported":true}})"), "true")), 4, "catalog_invalid"},
      {"404", json(404, "{}"), 4, "catalog_invalid"},
      {"an entry that is a list", json(200, page(R"({"id":"a","object":"list","type":"model"})")), 4, "catalog_invalid"},
      {"a string limit", json(200, page(R"({"id":"a","object":"model","type":"model","max_tokens":"4096"})")), 4,
       "catalog_invalid"},
      {"513 entries", json(200, [] {
         std::string e;
         for (int i = 0; i < 513; ++i) e += (i ? "," : "") + model("m" + std::to_string(i), "null");
         return page(e);
       }()),
       4 + 0, "catalog_too_large"},
      {"an id of 257 bytes", json(200, page(model(std::string(257, 'i'), "null"))), 4, "catalog_too_large"},
      {"an empty body", json(200, ""), 4, "catalog_too_large"},
      {"401", json(401, "{}"), 0, "authorization_unavailable"},
      {"403", json(403, "{}"), 0, "authorization_unavailable"},
      {"429", json(429, "{}"), 4, "catalog_unavailable"},
      {"500", json(500, "{}"), 4, "catalog_unavailable"},
      {"503", json(503, "{}"), 4, "catalog_unavailable"},
      {"599", json(599, "{}"), 4, "catalog_unavailable"},
      {"499", json(499, "{}"), 4, "catalog_invalid"},
      {"201 with a valid page", json(201, kTwoModels), 4, "catalog_invalid"},
  };
  for (const auto& c : cases) {
    service_.enqueue(c.response);
    ASSERT_EQ(refreshAndFold(), kAcceptedReply) << c.what;
    EXPECT_EQ(state_.catalog.sourceState, c.state) << c.what;
    EXPECT_EQ(models::catalogReasonWord(state_.catalog.reason), c.reason) << c.what;
    EXPECT_FALSE(state_.store.document.hasSorvikSource()) << c.what;
  }
}

TEST_F(CatalogFetch, ARunningFetchHoldsTheFrontAndAnAccountChangeCancelsIt) {
  ASSERT_NO_FATAL_FAILURE(signInWithAHangingFetch());
  EXPECT_NE(snapshot().find(R"("operation":"refreshing_catalog")"), std::string::npos);
  EXPECT_EQ(router_.call("orvane.models.refreshCatalog", "{}"), refusedReply("operation_in_progress"));
  // The reset answers the running job before anything else: a stale revision, a loaded store or
  // one that needs its recovery, with or without the catalog state showing the fetch.
  const std::string current = R"({"expectedRevision":)" + q(std::to_string(wb_->revision)) + "}";
  EXPECT_EQ(router_.call("orvane.models.resetStore", R"({"expectedRevision":"0"})"),
            refusedReply("operation_in_progress"));
  EXPECT_EQ(router_.call("orvane.models.resetStore", current), refusedReply("operation_in_progress"));
  state_.store.usable = false;  // a later write left the file's content uncertain
  state_.catalog.fetchInFlight = false;
  EXPECT_EQ(router_.call("orvane.models.resetStore", current), refusedReply("operation_in_progress"));
  state_.catalog.fetchInFlight = true;
  state_.store.usable = true;
  // Signed out before the front was brought in step: the running job still answers first, and
  // the catalog it is fetching is not cleared under it.
  std::optional<AccountSignIn> account = std::move(front_.catalog.account);
  front_.catalog.account.reset();
  EXPECT_EQ(router_.call("orvane.models.refreshCatalog", "{}"), refusedReply("operation_in_progress"));
  EXPECT_TRUE(state_.catalog.fetchInFlight);
  front_.catalog.account = std::move(account);

  // Another account: the hanging request is cut, the job joined and reported as an
  // authorization failure, and a fetch starts for the new account.
  service_.enqueue(json(200, kTwoModels));
  signIn("bob", 8);
  syncModelCatalogFetch(front_);
  EXPECT_FALSE(state_.store.document.hasSorvikSource());
  ASSERT_NE(front_.catalog.job, nullptr);
  EXPECT_EQ(front_.catalog.job->requestedGeneration, 8u);
  ASSERT_TRUE(wakes_.waitFor(2));
  foldModelsJobs(front_);
  EXPECT_EQ(state_.store.document.sorvik.principalRef, "bob");
}

// A fetch that finished for an earlier sign-in is not delivered once the account has moved on,
// even when the front has not been brought in step yet: the catalog is cleared instead.
TEST_F(CatalogFetch, AFetchFinishedForAnEarlierSignInIsNotDelivered) {
  signIn("alice", 7);
  service_.enqueue(json(200, kTwoModels));
  const int before = wakes_.count;
  ASSERT_EQ(router_.call("orvane.models.refreshCatalog", "{}"), kAcceptedReply);
  ASSERT_TRUE(wakes_.waitFor(before + 1));
  front_.catalog.account->generation = 8;
  foldModelsJobs(front_);
  EXPECT_EQ(front_.catalog.job, nullptr);
  EXPECT_FALSE(state_.store.document.hasSorvikSource());
  EXPECT_FALSE(state_.catalog.fetchInFlight);
}

// Signing out while a fetch runs cuts its request, joins and releases the worker before the
// account is gone, and leaves the catalog asking for a sign-in.
TEST_F(CatalogFetch, SigningOutStopsARunningFetchAndClearsTheCatalog) {
  ASSERT_NO_FATAL_FAILURE(signInWithAHangingFetch());
  ASSERT_TRUE(state_.catalog.fetchInFlight);
  front_.catalog.account.reset();
  syncModelCatalogFetch(front_);
  EXPECT_EQ(front_.catalog.job, nullptr) << "joined and released, not left running";
  EXPECT_EQ(front_.catalog.requestedGeneration, 0u);
  EXPECT_FALSE(state_.catalog.fetchInFlight);
  EXPECT_EQ(state_.catalog.sourceState, 0);
  EXPECT_EQ(state_.catalog.reason, 1) << "authorization_unavailable";
  EXPECT_EQ(service_.requests().size(), 1u);
  // Signed out, a refresh asks nothing and answers that there is no account.
  EXPECT_EQ(router_.call("orvane.models.refreshCatalog", "{}"), refusedReply("authorization_unavailable"));
  EXPECT_EQ(front_.catalog.job, nullptr);
}

// A worker stopped from outside (shutdown) is joined and reported with the outcome it was
// stopped with: an authorization failure leaves the catalog asking for a sign-in.
TEST_F(CatalogFetch, AStoppedWorkerIsReportedWithTheOutcomeItWasStoppedWith) {
  ASSERT_NO_FATAL_FAILURE(signInWithAHangingFetch());
  releaseModelCatalogWorker(front_, 1);
  EXPECT_EQ(front_.catalog.job, nullptr);
  EXPECT_FALSE(state_.catalog.fetchInFlight);
  EXPECT_EQ(state_.catalog.sourceState, 0);
  EXPECT_EQ(state_.catalog.reason, 1);
  releaseModelCatalogWorker(front_, 1);  // no worker: nothing to do
  EXPECT_EQ(state_.catalog.reason, 1);
}

// Without the completion wake no fetch could ever be folded in: the refresh clears the catalog
// and answers catalog_unavailable, and asks the service nothing.
TEST_F(CatalogFetch, ARefreshWithoutTheCompletionWakeClearsTheCatalog) {
  signIn("alice", 7);
  service_.enqueue(json(200, kTwoModels));
  ASSERT_EQ(refreshAndFold(), kAcceptedReply);
  ASSERT_EQ(state_.catalog.sourceState, models::kCatalogReady);
  const ModelsCompletionWake wake = front_.wake;
  front_.wake = {};
  EXPECT_EQ(router_.call("orvane.models.refreshCatalog", "{}"), refusedReply("catalog_unavailable"));
  front_.wake = wake;
  EXPECT_EQ(front_.catalog.job, nullptr);
  EXPECT_EQ(state_.catalog.sourceState, 0);
  EXPECT_TRUE(state_.catalog.models.empty());
  EXPECT_EQ(state_.catalog.catalogGeneration, 0u);
  EXPECT_EQ(service_.requests().size(), 1u);
}

// A reset that recovers the store brings the fetch in step with the account again: the
// signed-in account gets a new catalog for the recovered store.
TEST_F(CatalogFetch, AnAcceptedResetFetchesTheSignedInAccountsCatalogAgain) {
  coordinator_.close(state_);
  tmp_.write("models.json", "{");
  ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
  ASSERT_EQ(models::modelsStoreHealth(state_.store), models::ModelsStoreHealth::recovery_required);
  signIn("alice", 7);
  front_.catalog.requestedGeneration = 7;  // in step with the account before the reset
  service_.enqueue(json(200, kTwoModels));
  const int before = wakes_.count;
  ASSERT_EQ(router_.call("orvane.models.resetStore", R"({"expectedRevision":)" + q(std::to_string(wb_->revision)) + "}"),
            kAcceptedReply);
  ASSERT_NE(front_.catalog.job, nullptr);
  ASSERT_TRUE(wakes_.waitFor(before + 1));
  foldModelsJobs(front_);
  EXPECT_EQ(state_.catalog.sourceState, models::kCatalogReady);
  EXPECT_EQ(state_.store.document.sorvik.principalRef, "alice");
}

// While the account's last change could not be read, the account the front holds may be one
// that has signed out or whose credential was replaced: an accepted reset starts no fetch for
// it, and the change read later brings the fetch in step.
TEST_F(CatalogFetch, AnAcceptedResetWhileTheAccountsChangeIsUnreadFetchesNothing) {
  coordinator_.close(state_);
  tmp_.write("models.json", "{");
  ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
  signIn("alice", 7);
  front_.catalog.requestedGeneration = 7;
  front_.catalog.accountUnread = true;
  ASSERT_EQ(router_.call("orvane.models.resetStore", R"({"expectedRevision":)" + q(std::to_string(wb_->revision)) + "}"),
            kAcceptedReply);
  EXPECT_EQ(front_.catalog.job, nullptr) << "no fetch for the account as read before";
  EXPECT_FALSE(state_.catalog.fetchInFlight);
  EXPECT_TRUE(service_.requests().empty());

  service_.enqueue(json(200, kTwoModels));
  front_.catalog.accountUnread = false;
  signIn("bob", 8);
  const int before = wakes_.count;
  syncModelCatalogFetch(front_);
  ASSERT_NE(front_.catalog.job, nullptr);
  ASSERT_TRUE(wakes_.waitFor(before + 1));
  foldModelsJobs(front_);
  EXPECT_EQ(state_.store.document.sorvik.principalRef, "bob");
}

// Bringing the fetch in step with the account it already follows changes nothing: the running
// fetch goes on. A refresh that finds the account signed out before the front was brought in
// step clears the catalog and forgets the account it followed, so the same sign-in read again
// fetches its catalog anew.
TEST_F(CatalogFetch, TheSameSignInKeepsItsFetchAndASignedOutRefreshForgetsIt) {
  ASSERT_NO_FATAL_FAILURE(signInWithAHangingFetch());
  const std::uint64_t attempt = front_.catalog.job->attemptId;
  syncModelCatalogFetch(front_);
  ASSERT_NE(front_.catalog.job, nullptr);
  EXPECT_EQ(front_.catalog.job->attemptId, attempt);
  EXPECT_TRUE(state_.catalog.fetchInFlight);
  releaseModelCatalogWorker(front_, 1);
  EXPECT_EQ(service_.requests().size(), 1u);

  std::optional<AccountSignIn> account = std::move(front_.catalog.account);
  front_.catalog.account.reset();
  EXPECT_EQ(router_.call("orvane.models.refreshCatalog", "{}"), refusedReply("authorization_unavailable"));
  EXPECT_EQ(front_.catalog.requestedGeneration, 0u);
  front_.catalog.account = std::move(account);
  service_.enqueue(json(200, kTwoModels));
  const int before = wakes_.count;
  syncModelCatalogFetch(front_);
  ASSERT_NE(front_.catalog.job, nullptr);
  ASSERT_TRUE(wakes_.waitFor(before + 1));
  foldModelsJobs(front_);
  EXPECT_EQ(state_.catalog.sourceState, models::kCatalogReady);
  EXPECT_EQ(state_.store.document.sorvik.principalRef, "alice");
}

// While the account's last change could not be read, neither the refresh method nor a start of
// its own fetches for the account read before or clears the catalog as if it had signed out:
// both answer local_resource_exhausted and leave the catalog as it was.
TEST_F(CatalogFetch, AStartWhileTheAccountsChangeIsUnreadAnswersResourceExhausted) {
  signIn("alice", 7);
  service_.enqueue(json(200, kTwoModels));
  ASSERT_EQ(refreshAndFold(), kAcceptedReply);
  ASSERT_EQ(state_.catalog.sourceState, models::kCatalogReady);
  const std::uint64_t generation = state_.catalog.catalogGeneration;
  front_.catalog.accountUnread = true;
  for (const bool signedIn : {true, false}) {
    SCOPED_TRACE(signedIn ? "signed in as read before" : "signed out as read before");
    if (!signedIn) front_.catalog.account.reset();
    EXPECT_EQ(router_.call("orvane.models.refreshCatalog", "{}"), refusedReply("local_resource_exhausted"));
    const models::ModelsOutcome started = startModelCatalogForAccount(front_);
    EXPECT_FALSE(started.accepted);
    EXPECT_EQ(started.code, models::kModelsResourceExhausted);
    EXPECT_EQ(front_.catalog.job, nullptr);
    EXPECT_EQ(front_.catalog.requestedGeneration, 7u);
    EXPECT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(state_.catalog.sourceState, models::kCatalogReady);
    EXPECT_EQ(state_.catalog.catalogGeneration, generation);
  }
}

// The worker on its own: the principal is checked before anything is asked, the credential
// after a valid page, and on every road the job keeps neither the credential nor the principal
// text, is marked done and not running, and has woken its controller exactly once.
TEST_F(CatalogFetch, TheWorkerChecksPrincipalAndCredentialAndKeepsNeitherInTheJob) {
  const std::string longPrincipal(200, 'p');
  const std::string longCredential(4096, 'c');
  const std::string tooLongCredential(4097, 'c');
  const struct {
    const char* what;
    std::string principal;
    std::string_view credential;
    bool asked;
    std::uint8_t outcome;
  } cases[] = {
      {"an empty principal", "", kAccess, false, 4},
      {"a principal that is not UTF-8", "\xff", kAccess, false, 4},
      {"a principal of 257 bytes", std::string(257, 'p'), kAccess, false, 5},
      {"a credential holding a space", longPrincipal, "access credential", true, 4},
      {"a credential holding a DEL", longPrincipal, "access\x7f", true, 4},
      // Past 4096 bytes the account service is not even asked.
      {"a credential of 4097 bytes", longPrincipal, tooLongCredential, false, 4},
      {"a credential of 4096 bytes", longPrincipal, longCredential, true, 0},
      {"a valid fetch", longPrincipal, kAccess, true, 0},
      {"a principal of 256 bytes", std::string(256, 'p'), kAccess, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t askedBefore = service_.requests().size();
    if (c.asked) service_.enqueue(json(200, kTwoModels));
    ModelCatalogJob job;
    job.request = front_.catalog.request;
    job.wake = {&wakes_, &Wakes::wake};
    job.principal = c.principal;
    job.credential = oauth::SecretBytes(c.credential);
    job.running.store(1);
    const int wakes = wakes_.count;
    runModelCatalogFetch(job);
    EXPECT_EQ(service_.requests().size(), askedBefore + (c.asked ? 1 : 0));
    EXPECT_EQ(job.outcome, c.outcome);
    EXPECT_EQ(job.result.present, c.outcome == 0);
    EXPECT_EQ(job.result.models.size(), c.outcome == 0 ? 1u : 0u);
    EXPECT_EQ(job.result.credential, c.outcome == 0 ? std::string(c.credential) : std::string());
    EXPECT_EQ(job.result.principal, c.outcome == 0 ? c.principal : std::string());
    EXPECT_EQ(job.result.status, c.outcome == 0 ? 200 : 0);
    EXPECT_TRUE(job.credential.view().empty());
    EXPECT_TRUE(job.principal.empty());
    EXPECT_LT(job.principal.capacity(), longPrincipal.size());
    EXPECT_EQ(job.done.load(), 1);
    EXPECT_EQ(job.running.load(), 0);
    EXPECT_EQ(wakes_.count, wakes + 1);
    releaseModelCatalogJob(job);
    EXPECT_FALSE(job.result.present);
    EXPECT_TRUE(job.result.credential.empty());
    EXPECT_EQ(job.result.models.capacity(), 0u) << "the model list is freed with the result";
    EXPECT_EQ(job.result.status, 0);
  }
}

TEST(CatalogFetchRefusal, EachReasonTheCoordinatorGivesHasItsAnswerCode) {
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {
      {0, models::kModelsAuthorizationUnavailable}, {1, models::kModelsAuthorizationUnavailable},
      {2, models::kModelsPersistenceUnavailable},   {3, models::kModelsCatalogUnavailable},
      {4, models::kModelsCatalogUnavailable},       {5, models::kModelsCatalogUnavailable},
      {6, models::kModelsCatalogUnavailable},       {7, models::kModelsOperationInProgress},
      {8, models::kModelsResourceExhausted},        {9, models::kModelsAuthorizationUnavailable},
  };
  for (const auto& [reason, code] : cases) EXPECT_EQ(catalogFetchRefusalCode(reason), code) << int(reason);
  EXPECT_EQ(models::kModelsResourceExhausted, 13);
  EXPECT_EQ(models::kModelsOperationInProgress, 10);
}

}  // namespace
}  // namespace app::shell
