#include "app/models/sorvik_catalog.h"

#include "app/models/coordinator_fixture_test.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/execution_config.h"
#include "app/models/models_open.h"
#include "app/models/models_view.h"
#include "app/models/selection_methods.h"

namespace app::models {
namespace {

using testing_support::TempDir;

constexpr std::string_view kId = testing::kReadyProviderId;

// One ready custom provider with one model, the default selection on it; no Sorvik source.
std::string document() { return testing::readyProviderDocument("m1"); }

using testing::catalogOf;

class SorvikCatalogTest : public testing::CoordinatorFixture {
 protected:
  SorvikCatalogTest() : CoordinatorFixture(kId, "sk-catalog-test-key") {}

  // Begins a fetch for `principal` and delivers `models` to it; the delivery's reason.
  std::uint8_t deliver(std::string_view principal, std::vector<std::pair<std::string, ProviderProtocol>> models) {
    CatalogFetchStart f = beginCatalogFetch(state_, principal, 5);
    EXPECT_TRUE(f.accepted);
    ModelCatalogResult r = catalogOf(principal, std::move(models));
    return deliverModelCatalog(state_, f.attemptId, 5, r);
  }
  // Puts the default on the Sorvik source's model and installs it.
  void selectSorvikDefault(std::uint64_t revision) {
    state_.store.document.defaultSourceId = std::string(kSorvikSourceId);
    state_.store.document.defaultModelId = state_.store.document.sorvik.modelId;
    state_.store.document.selectionRevision = revision;
    publishExecutionConfig(state_.execution, false, false);
  }
  std::size_t sorvikViewModels() {
    auto view = builtinProviderView(state_);
    EXPECT_TRUE(view.has_value());
    return view ? view->builtinProviders[0].models.size() : 0;
  }
};

// A store installed by a reset starts with no catalog: the index of the previous catalog is
// emptied with it, so the Sorvik source shows none of its models.
TEST_F(SorvikCatalogTest, AResetEmptiesTheCatalogIndex) {
  open(document());
  ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages},
                              {"s-two", ProviderProtocol::openai_responses}}),
            0);
  ASSERT_EQ(sorvikViewModels(), 2u);
  // The index's views are the catalog's models as the service serves them: provider_declared
  // and connected.
  for (const ModelView& m : builtinProviderView(state_)->builtinProviders[0].models) {
    EXPECT_EQ(m.provenance, MetadataProvenance::provider_declared) << m.id;
    EXPECT_EQ(m.testStatus, ModelTestStatus::connected) << m.id;
  }
  // A commit of unknown outcome leaves the store to be recovered.
  state_.store.usable = false;
  ASSERT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::recovery_required);
  ASSERT_TRUE(coordinator_.reset(state_, wb_->revision).accepted);
  EXPECT_EQ(state_.catalog.sourceState, 0);
  EXPECT_EQ(state_.catalog.reason, 0);
  EXPECT_EQ(state_.catalog.catalogGeneration, 0u);
  EXPECT_TRUE(state_.catalog.serviceCredential.empty());
  EXPECT_EQ(state_.index->count, 0u);
  EXPECT_EQ(sorvikViewModels(), 0u);
}

// A delivery belongs to one fetch: another requested generation, or a fetch the signing out
// abandoned, is released and changes neither the catalog nor its state nor the store.
TEST_F(SorvikCatalogTest, ADeliveryOfAnotherFetchIsReleasedAndIgnored) {
  open(document());
  ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages}}), 0);
  const std::uint64_t generation = state_.catalog.catalogGeneration;
  const std::string stored = file();

  CatalogFetchStart f = beginCatalogFetch(state_, "alice", 5);
  ModelCatalogResult r = catalogOf("alice", {{"other", ProviderProtocol::openai_responses}});
  EXPECT_EQ(deliverModelCatalog(state_, f.attemptId, 6, r), 4);
  EXPECT_TRUE(r.credential.empty());
  EXPECT_FALSE(r.present);
  EXPECT_TRUE(state_.catalog.fetchInFlight);
  EXPECT_EQ(state_.catalog.sourceState, 1);
  EXPECT_EQ(state_.catalog.catalogGeneration, generation);
  ASSERT_EQ(state_.index->count, 1u);
  EXPECT_EQ(state_.index->entries[0].id, "s-one");

  // Signed out meanwhile: the fetch record is gone, so its result is late.
  clearSorvikCatalog(state_);
  r = catalogOf("alice", {{"other", ProviderProtocol::openai_responses}});
  EXPECT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 4);
  EXPECT_TRUE(r.credential.empty());
  EXPECT_EQ(state_.catalog.sourceState, 0);
  EXPECT_EQ(state_.catalog.reason, 1);
  EXPECT_EQ(state_.index->count, 0u);
  EXPECT_TRUE(state_.catalog.serviceCredential.empty());
  EXPECT_EQ(file(), stored);

  // A holder that carries no catalog result: refused as invalid, the fetch record cleared.
  f = beginCatalogFetch(state_, "alice", 5);
  ModelCatalogResult none;
  EXPECT_EQ(deliverModelCatalog(state_, f.attemptId, 5, none), 4);
  EXPECT_FALSE(state_.catalog.fetchInFlight);
  EXPECT_EQ(state_.catalog.sourceState, 4);
  EXPECT_EQ(state_.catalog.reason, 4);
}

// The failures of a delivery before the catalog is installed, each with its state and reason;
// the previous catalog stays installed and the store as it was.
TEST_F(SorvikCatalogTest, AFailedDeliveryKeepsThePreviousCatalog) {
  open(document());
  ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages}}), 0);
  const std::uint64_t generation = state_.catalog.catalogGeneration;
  const SorvikSource source = state_.store.document.sorvik;
  const std::string stored = file();
  auto unchanged = [&](const char* what) {
    EXPECT_FALSE(state_.catalog.fetchInFlight) << what;
    EXPECT_EQ(state_.catalog.catalogGeneration, generation) << what;
    ASSERT_EQ(state_.index->count, 1u) << what;
    EXPECT_EQ(state_.index->entries[0].id, "s-one") << what;
    EXPECT_EQ(state_.catalog.serviceCredential, "service-access-credential") << what;
    EXPECT_EQ(state_.store.document.sorvik, source) << what;
    EXPECT_EQ(file(), stored) << what;
  };

  // The catalog generation cannot be drawn: local_resource_exhausted.
  FaultingIo faulting(posixStoreIo());
  state_.store.file.io = faulting.io();
  faulting.arm(IoOp::randomBytes, 1);
  EXPECT_EQ(deliver("alice", {{"s-one", ProviderProtocol::openai_responses}}), 8);
  EXPECT_EQ(state_.catalog.sourceState, 4);
  EXPECT_EQ(state_.catalog.reason, 8);
  unchanged("no random value");

  // The Sorvik source must change (another protocol) but its commit is refused:
  // persistence_unavailable with state failed.
  faulting.arm(IoOp::renameAt, 1);
  EXPECT_EQ(deliver("alice", {{"s-one", ProviderProtocol::openai_responses}}), 2);
  EXPECT_EQ(state_.catalog.sourceState, 4);
  EXPECT_EQ(state_.catalog.reason, 2);
  unchanged("commit refused");
  state_.store.file.io = posixStoreIo();

  // No catalog index: unavailable.
  auto index = std::move(state_.index);
  EXPECT_EQ(deliver("alice", {{"s-one", ProviderProtocol::openai_responses}}), 2);
  EXPECT_EQ(state_.catalog.sourceState, 5);
  EXPECT_EQ(state_.catalog.reason, 2);
  state_.index = std::move(index);
  unchanged("no index");
}

// A principal's first catalog names the Sorvik model; a default that followed the source's
// model moves with it to the new principal's first model under a new selection revision.
TEST_F(SorvikCatalogTest, ADefaultThatFollowedTheSourceMovesWithIt) {
  state_.serviceOrigin = "https://service.example";
  open(document());
  ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages}}), 0);
  selectSorvikDefault(90);
  ASSERT_TRUE(slot_.installed);
  ASSERT_EQ(slot_.providerId, "sorvik");
  const SorvikSource before = state_.store.document.sorvik;

  ASSERT_EQ(deliver("bob", {{"s-two", ProviderProtocol::anthropic_messages}}), 0);
  const ModelsStore& d = state_.store.document;
  EXPECT_EQ(d.sorvik.principalRef, "bob");
  EXPECT_EQ(d.sorvik.modelId, "s-two");
  EXPECT_NE(d.sorvik.sourceGeneration, before.sourceGeneration);
  EXPECT_NE(d.sorvik.selectionRevision, before.selectionRevision);
  EXPECT_NE(d.sorvik.selectionRevision, 0u);
  EXPECT_EQ(d.defaultSourceId, "sorvik");
  EXPECT_EQ(d.defaultModelId, "s-two");
  EXPECT_NE(d.selectionRevision, 90u);
  EXPECT_NE(d.selectionRevision, 0u);
  EXPECT_NE(file().find(R"("default_selection":{"source_id":"sorvik","model_id":"s-two"})"), std::string::npos);
  // The configuration follows the moved default.
  EXPECT_EQ(slot_.modelId, "s-two");
  EXPECT_EQ(slot_.revision, d.selectionRevision);
}

// The same principal's catalog no longer lists the selected model but lists others: the source
// keeps its model and the store is not written; the catalog is installed.
TEST_F(SorvikCatalogTest, ASelectedModelGoneFromTheCatalogLeavesTheSource) {
  open(document());
  ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages},
                              {"s-two", ProviderProtocol::anthropic_messages}}),
            0);
  const SorvikSource before = state_.store.document.sorvik;
  ASSERT_EQ(before.modelId, "s-one");
  const std::string written = file();
  ASSERT_EQ(deliver("alice", {{"s-two", ProviderProtocol::openai_responses},
                              {"s-three", ProviderProtocol::anthropic_messages}}),
            0);
  EXPECT_EQ(state_.store.document.sorvik, before);
  EXPECT_EQ(file(), written);
  EXPECT_EQ(state_.catalog.sourceState, kCatalogReady);
  EXPECT_EQ(state_.index->count, 2u);
}

// A source of the same principal and protocol is still rewritten when it holds no source
// generation: it gets a new one, and keeps its Sorvik selection revision unless that is 0.
TEST_F(SorvikCatalogTest, ASourceWithoutAGenerationIsRewritten) {
  const struct {
    const char* what;
    bool revisionZero;
  } cases[] = {{"a source generation 0", false}, {"a source generation and revision 0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(document());
    ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages}}), 0);
    SorvikSource& source = state_.store.document.sorvik;
    const std::uint64_t revision = source.selectionRevision;
    source.sourceGeneration = 0;
    if (c.revisionZero) source.selectionRevision = 0;
    const std::string written = file();
    ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages}}), 0);
    const SorvikSource& after = state_.store.document.sorvik;
    EXPECT_NE(after.sourceGeneration, 0u);
    EXPECT_EQ(after.modelId, "s-one");
    if (c.revisionZero) {
      EXPECT_NE(after.selectionRevision, 0u);
    } else {
      EXPECT_EQ(after.selectionRevision, revision);
    }
    EXPECT_NE(file(), written);
    coordinator_.close(state_);
  }
}

// Another principal whose catalog starts with the same model still takes the source under a
// new Sorvik selection revision and a new source generation.
TEST_F(SorvikCatalogTest, AnotherPrincipalTakesTheSourceUnderANewRevision) {
  open(document());
  ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages}}), 0);
  const SorvikSource before = state_.store.document.sorvik;
  ASSERT_EQ(deliver("bob", {{"s-one", ProviderProtocol::anthropic_messages}}), 0);
  const SorvikSource& after = state_.store.document.sorvik;
  EXPECT_EQ(after.principalRef, "bob");
  EXPECT_EQ(after.modelId, "s-one");
  EXPECT_NE(after.selectionRevision, before.selectionRevision);
  EXPECT_NE(after.selectionRevision, 0u);
  EXPECT_NE(after.sourceGeneration, before.sourceGeneration);
  EXPECT_NE(file().find(R"("principal_ref":"bob")"), std::string::npos);
  EXPECT_EQ(state_.store.document.defaultSourceId, kId);  // a default elsewhere stays
}

// Every delivered catalog rebuilds the installed built-in configuration, even when its binding
// still matches: the new catalog's credential replaces the old one, the endpoint and its epoch
// stay, and the old credential is masked out of the kept texts.
TEST_F(SorvikCatalogTest, ADeliveryRebuildsAMatchingBuiltInConfiguration) {
  state_.serviceOrigin = "https://service.example";
  open(document());
  ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages}}), 0);
  selectSorvikDefault(90);
  ASSERT_TRUE(slot_.installed);
  ASSERT_EQ(slot_.credential, "service-access-credential");
  const std::uint64_t epoch = slot_.epoch;
  std::string title = "uses service-access-credential";
  wb_->tasks[0].present = 1;
  wb_->tasks[0].title = byteText(title);

  CatalogFetchStart f = beginCatalogFetch(state_, "alice", 5);
  ModelCatalogResult r = catalogOf("alice", {{"s-one", ProviderProtocol::anthropic_messages}});
  r.credential = "renewed-access-credential";
  ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
  EXPECT_EQ(slot_.credential, "renewed-access-credential");
  EXPECT_EQ(slot_.epoch, epoch);
  EXPECT_EQ(slot_.admissionReason, kAdmissionNone);
  EXPECT_EQ(title.find("service-access-credential"), std::string::npos) << title;
  EXPECT_EQ(wb_->tasks[0].titleRedacted, 1);
  wb_->tasks[0] = TaskSlot{};
}

// A delivered catalog that no longer lists the default's model leaves the installed built-in
// configuration in place with reason 3: only signing out withdraws it.
TEST_F(SorvikCatalogTest, ACatalogWithoutTheDefaultsModelKeepsTheBuiltInConfiguration) {
  state_.serviceOrigin = "https://service.example";
  open(document());
  ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages}}), 0);
  selectSorvikDefault(90);
  ASSERT_TRUE(slot_.installed);
  ASSERT_EQ(installedConfigIsCustom(slot_), std::optional<bool>(false));
  const std::uint64_t epoch = slot_.epoch;
  ASSERT_EQ(deliver("alice", {}), 0);
  ASSERT_EQ(state_.store.document.sorvik.modelId, "s-one");
  EXPECT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.epoch, epoch);
  EXPECT_EQ(slot_.credential, "service-access-credential");
  EXPECT_EQ(slot_.admissionReason, kAdmissionInvalidCandidate);
  clearSorvikCatalog(state_);
  EXPECT_FALSE(slot_.installed);
}

// Signing out withdraws a built-in configuration but keeps a custom one, with reason 3, when
// the default (here moved to the Sorvik source, not yet installed) no longer resolves.
TEST_F(SorvikCatalogTest, ClearingTheCatalogKeepsACustomConfiguration) {
  open(document());
  ASSERT_TRUE(slot_.installed);
  ASSERT_EQ(installedConfigIsCustom(slot_), std::optional<bool>(true));
  ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages}}), 0);
  const std::uint64_t epoch = slot_.epoch;
  state_.store.document.defaultSourceId = std::string(kSorvikSourceId);
  state_.store.document.defaultModelId = "s-one";
  state_.store.document.selectionRevision = 91;
  clearSorvikCatalog(state_);
  EXPECT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.epoch, epoch);
  EXPECT_EQ(slot_.credential, "sk-catalog-test-key");
  EXPECT_EQ(slot_.admissionReason, kAdmissionInvalidCandidate);
}

// A failure report keeps its message only when it is at most 512 bytes of UTF-8.
TEST_F(SorvikCatalogTest, AFailureMessageOfInvalidTextIsDropped) {
  open(document());
  const struct {
    std::string message;
    bool kept;
  } cases[] = {{std::string(512, 'm'), true}, {std::string(513, 'm'), false}, {"bad \xc3", false},
               {"caf\xc3\xa9", true}};
  for (const auto& c : cases) {
    CatalogFetchStart f = beginCatalogFetch(state_, "alice", 2);
    ASSERT_TRUE(f.accepted);
    state_.catalog.failureMessage = "earlier";
    failCatalogFetch(state_, f.attemptId, 2, 3, c.message);
    EXPECT_EQ(state_.catalog.failureMessage, c.kept ? c.message : std::string()) << c.message.size();
  }
  // A report for the requested generation of another fetch changes nothing.
  CatalogFetchStart f = beginCatalogFetch(state_, "alice", 2);
  failCatalogFetch(state_, f.attemptId, 3, 3, "ignored");
  EXPECT_TRUE(state_.catalog.fetchInFlight);
  EXPECT_EQ(state_.catalog.sourceState, 1);
}

// Every report of a fetch ends with the scheduled tasks' re-check, whatever became of it: an
// installed catalog, a late or invalid delivery, a failure of this fetch or of another, and the
// clearing on signing out.
TEST_F(SorvikCatalogTest, EveryCatalogReportEndsWithTheScheduledTasksRecheck) {
  open(document());
  int rechecks = 0;
  state_.scheduledRecheck = {&rechecks, [](void* c) noexcept { ++*static_cast<int*>(c); }};
  ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages}}), 0);
  ASSERT_GE(rechecks, 1);
  const struct {
    const char* what;
    void (*report)(ModelsCoordinatorState&);
  } cases[] = {
      {"a catalog installed",
       [](ModelsCoordinatorState& s) {
         CatalogFetchStart f = beginCatalogFetch(s, "alice", 5);
         ModelCatalogResult r = catalogOf("alice", {{"s-one", ProviderProtocol::anthropic_messages}});
         EXPECT_EQ(deliverModelCatalog(s, f.attemptId, 5, r), 0);
       }},
      {"a late delivery",
       [](ModelsCoordinatorState& s) {
         ModelCatalogResult r = catalogOf("alice", {{"s-one", ProviderProtocol::anthropic_messages}});
         EXPECT_EQ(deliverModelCatalog(s, 999, 5, r), 4);
       }},
      {"a holder without a catalog",
       [](ModelsCoordinatorState& s) {
         CatalogFetchStart f = beginCatalogFetch(s, "alice", 5);
         ModelCatalogResult none;
         EXPECT_EQ(deliverModelCatalog(s, f.attemptId, 5, none), 4);
       }},
      {"a failure of this fetch",
       [](ModelsCoordinatorState& s) {
         CatalogFetchStart f = beginCatalogFetch(s, "alice", 5);
         failCatalogFetch(s, f.attemptId, 5, 3, "");
         EXPECT_FALSE(s.catalog.fetchInFlight);
       }},
      {"a failure of another fetch",
       [](ModelsCoordinatorState& s) {
         failCatalogFetch(s, 999, 5, 3, "");
         EXPECT_EQ(s.catalog.sourceState, 4);
       }},
      {"signed out", [](ModelsCoordinatorState& s) { clearSorvikCatalog(s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = rechecks;
    c.report(state_);
    EXPECT_EQ(rechecks, before + 1);
  }
  state_.scheduledRecheck = {};
}

// A failure's message is shown until the next fetch begins; an installed catalog never shows one.
TEST_F(SorvikCatalogTest, AFailureMessageLastsUntilTheNextFetch) {
  open(document());
  CatalogFetchStart f = beginCatalogFetch(state_, "alice", 5);
  failCatalogFetch(state_, f.attemptId, 5, 3, "the service said no");
  ASSERT_EQ(state_.catalog.failureMessage, "the service said no");
  f = beginCatalogFetch(state_, "alice", 5);
  ASSERT_TRUE(f.accepted);
  EXPECT_EQ(state_.catalog.failureMessage, "");
  EXPECT_EQ(state_.catalog.sourceState, 1);
  EXPECT_EQ(state_.catalog.reason, 0);
  // A message left by whatever ran meanwhile goes with the installed catalog.
  state_.catalog.failureMessage = "earlier";
  ModelCatalogResult r = catalogOf("alice", {{"s-one", ProviderProtocol::anthropic_messages}});
  ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
  EXPECT_EQ(state_.catalog.failureMessage, "");
}

// The words the views show for each catalog state and reason, and for the values past them.
TEST(SorvikCatalogWords, EveryStateAndReasonHasItsWord) {
  const std::string_view states[] = {"needs_authentication", "loading", "choosing", "ready", "failed", "unavailable"};
  for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(catalogStateWord(i), states[i]) << int(i);
  EXPECT_EQ(catalogStateWord(255), "unavailable");
  const std::string_view reasons[] = {"none",
                                      "authorization_unavailable",
                                      "persistence_unavailable",
                                      "catalog_unavailable",
                                      "catalog_invalid",
                                      "catalog_too_large",
                                      "no_models",
                                      "operation_in_progress",
                                      "local_resource_exhausted"};
  for (std::uint8_t i = 0; i < 9; ++i) EXPECT_EQ(catalogReasonWord(i), reasons[i]) << int(i);
  EXPECT_EQ(catalogReasonWord(9), "local_resource_exhausted");
  EXPECT_EQ(catalogReasonWord(255), "local_resource_exhausted");
}

// The attempt counter goes on at 1 after its largest value.
TEST_F(SorvikCatalogTest, TheAttemptCounterContinuesAtOne) {
  open(document());
  state_.catalog.nextAttemptId = UINT64_MAX;
  CatalogFetchStart last = beginCatalogFetch(state_, "alice", 2);
  ASSERT_TRUE(last.accepted);
  EXPECT_EQ(last.attemptId, UINT64_MAX);
  failCatalogFetch(state_, last.attemptId, 2, 3, "");
  CatalogFetchStart next = beginCatalogFetch(state_, "alice", 2);
  ASSERT_TRUE(next.accepted);
  EXPECT_EQ(next.attemptId, 1u);
}

}  // namespace
}  // namespace app::models
