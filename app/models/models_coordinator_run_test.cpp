#include "app/models/models_coordinator.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/models/coordinator_fixture_test.h"
#include "app/models/models_open.h"
#include "app/models/sorvik_catalog.h"
#include "tests/support/matchers.h"

namespace app::models {
namespace {

using testing_support::ErrorIs;

constexpr std::string_view kId = testing::kReadyProviderId;

std::string document() { return testing::readyProviderDocument("Model-One"); }

class CoordinatorRunTest : public testing::CoordinatorFixture {
 protected:
  CoordinatorRunTest() : CoordinatorFixture(kId, "sk-run-key") {}
  // The Sorvik catalog for alice, and the built-in source as the default.
  void chooseSorvik() {
    state_.serviceOrigin = "https://service.example";
    open(document());
    CatalogFetchStart f = beginCatalogFetch(state_, "alice", 5);
    ASSERT_TRUE(f.accepted);
    ModelCatalogResult r;
    r.present = true;
    r.principal = "alice";
    r.credential = "service-access-credential";
    r.models.push_back(CatalogModel{"s-one", "S one", {}, ProviderProtocol::anthropic_messages});
    ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
    state_.store.document.defaultSourceId = std::string(kSorvikSourceId);
    state_.store.document.defaultModelId = "s-one";
    state_.store.document.selectionRevision = 91;
    publishExecutionConfig(state_.execution, false, false);
    ASSERT_TRUE(slot_.installed);
    ASSERT_EQ(installedConfigIsCustom(slot_), std::optional<bool>(false));
  }
  StoredBinding sorvikBinding() const {
    return {kSorvikSourceId, "s-one", state_.store.document.sorvik.sourceGeneration, 91,
            ProviderProtocol::anthropic_messages};
  }
};

// A stored Sorvik binding: the Sorvik selection, its catalog and the store must all still be
// what would run now.
TEST_F(CoordinatorRunTest, AStoredSorvikBindingNeedsTheCatalogTheSelectionAndALoadedStore) {
  chooseSorvik();
  ASSERT_TRUE(resolveRunModel(state_, sorvikBinding()).has_value());
  SorvikCatalogState& c = state_.catalog;
  SorvikSource& source = state_.store.document.sorvik;
  // The catalog now lists the model in another protocol than the selection's.
  c.models[0].protocol = ProviderProtocol::openai_responses;
  EXPECT_THAT(resolveRunModel(state_, sorvikBinding()), ErrorIs(Error::ExecutionGenerationMismatch));
  c.models[0].protocol = ProviderProtocol::anthropic_messages;
  // The catalog is loading again, or was fetched for another principal.
  c.sourceState = 1;
  EXPECT_THAT(resolveRunModel(state_, sorvikBinding()), ErrorIs(Error::ExecutionGenerationMismatch));
  c.sourceState = kCatalogReady;
  c.principal = "bob";
  EXPECT_THAT(resolveRunModel(state_, sorvikBinding()), ErrorIs(Error::ExecutionGenerationMismatch));
  c.principal = "alice";
  // The store could not be written back: nothing stored runs until it is loaded again.
  state_.store.usable = false;
  EXPECT_THAT(resolveRunModel(state_, sorvikBinding()), ErrorIs(Error::ExecutionGenerationMismatch));
  state_.store.usable = true;
  // A Sorvik selection without a protocol resolves nothing at all.
  const auto protocol = source.protocol;
  source.protocol.reset();
  EXPECT_THAT(resolveRunModel(state_, sorvikBinding()), ErrorIs(Error::ExecutionUnavailable));
  source.protocol = protocol;
  ASSERT_TRUE(resolveRunModel(state_, sorvikBinding()).has_value());
}

// A catalog that lists the model for the principal matches the selection whether or not it
// carries the service credential; without one it builds no endpoint, so a stored binding finds
// nothing that can run (not a binding that moved) and no task's model runs on it.
TEST_F(CoordinatorRunTest, ACatalogWithoutItsCredentialMatchesButRunsNothing) {
  chooseSorvik();
  SorvikCatalogState& c = state_.catalog;
  const std::uint64_t generation = state_.store.document.sorvik.sourceGeneration;
  ASSERT_TRUE(modelRunsNow(state_.store, kSorvikSourceId, "s-one", generation));
  c.serviceCredential.clear();
  c.credentialPresent = false;
  EXPECT_TRUE(modelRefMatches(c, "alice", "s-one"));
  EXPECT_FALSE(modelRefMatches(c, "alice", "s-two"));
  EXPECT_FALSE(modelRefMatches(c, "alicE", "s-one"));
  EXPECT_THAT(resolveRunModel(state_, sorvikBinding()), ErrorIs(Error::ExecutionUnavailable));
  auto built = buildExecutionConfig(state_.store);
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(built->has_value());
  EXPECT_FALSE(modelRunsNow(state_.store, kSorvikSourceId, "s-one", generation));
  // The credential back, the binding runs again.
  c.serviceCredential = "service-access-credential";
  c.credentialPresent = true;
  EXPECT_TRUE(resolveRunModel(state_, sorvikBinding()).has_value());
}

TEST_F(CoordinatorRunTest, TheSorvikHalfOfTheBindingCheckNeedsNonZeroGenerations) {
  chooseSorvik();
  const std::uint64_t generation = state_.store.document.sorvik.sourceGeneration;
  const std::uint64_t catalog = state_.catalog.catalogGeneration;
  const ProviderProtocol p = ProviderProtocol::anthropic_messages;
  ASSERT_TRUE(sorvikModelMatches(state_, kSorvikSourceId, "s-one", generation, catalog, p));
  state_.catalog.catalogGeneration = 0;
  EXPECT_FALSE(sorvikModelMatches(state_, kSorvikSourceId, "s-one", generation, 0, p));
  state_.catalog.catalogGeneration = catalog;
  state_.store.document.sorvik.sourceGeneration = 0;
  EXPECT_FALSE(sorvikModelMatches(state_, kSorvikSourceId, "s-one", 0, catalog, p));
  state_.store.document.sorvik.sourceGeneration = generation;
  state_.catalog.sourceState = 2;
  EXPECT_FALSE(sorvikModelMatches(state_, kSorvikSourceId, "s-one", generation, catalog, p));
  state_.catalog.sourceState = kCatalogReady;
  state_.catalog.loaded = 0;
  EXPECT_FALSE(sorvikModelMatches(state_, kSorvikSourceId, "s-one", generation, catalog, p));
  state_.catalog.loaded = 1;
  state_.store.document.sorvik.principalRef.clear();
  EXPECT_FALSE(sorvikModelMatches(state_, kSorvikSourceId, "s-one", generation, catalog, p));
  state_.store.document.sorvik.principalRef = "alice";
}

// First start whose fresh document cannot be written: nothing is loaded and no file is left.
TEST_F(CoordinatorRunTest, AFirstStartThatCannotWriteTheFreshDocumentLoadsNothing) {
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::randomBytes, 1);  // the temporary file's name: the write fails
  ASSERT_TRUE(coordinator_.open(state_, faulting.io(), tmp_.path(), keys_.callbacks()).has_value());
  state_.store.file.io = posixStoreIo();
  EXPECT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::recovery_required);
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("models.json")));
  // The reset then writes it.
  const ResetOutcome reset = coordinator_.reset(state_, wb_->revision);
  EXPECT_TRUE(reset.accepted);
  EXPECT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::ready);
  EXPECT_TRUE(std::filesystem::exists(tmp_.file("models.json")));
}

// A file that became readable with a model still "testing" is settled and must be written back
// before it is installed: a failed write installs nothing and the store stays to be recovered.
TEST_F(CoordinatorRunTest, AResetInstallsASettledFileOnlyOnceItIsWrittenBack) {
  open("{");
  const std::string mended = testing::readyProviderDocument(
      "Model-One", R"(,{"id":"Model-Two","display_name":"","metadata":{},"metadata_provenance":0,)"
                   R"("test_status":"testing","ready_source_generation":0})");
  tmp_.write("models.json", mended);
  FaultingIo faulting(posixStoreIo());
  state_.store.file.io = faulting.io();
  faulting.arm(IoOp::randomBytes, 1);  // the temporary's name: the write-back fails
  const ResetOutcome refused = coordinator_.reset(state_, wb_->revision);
  state_.store.file.io = posixStoreIo();
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.code, kModelsPersistenceUnavailable);
  EXPECT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::recovery_required);
  EXPECT_TRUE(state_.store.document.providers.empty());
  EXPECT_FALSE(slot_.installed);
  EXPECT_EQ(file(), mended);

  ASSERT_TRUE(coordinator_.reset(state_, wb_->revision).accepted);
  ASSERT_EQ(state_.store.document.providers.size(), 1u);
  EXPECT_EQ(state_.store.document.providers[0].models[1].testStatus, ModelTestStatus::failed);
  EXPECT_EQ(file().find(R"("test_status":"testing")"), std::string::npos);
  EXPECT_NE(file().find(R"("test_status":"failed")"), std::string::npos);
  EXPECT_TRUE(slot_.installed) << "the kept file's default runs";
}

TEST_F(CoordinatorRunTest, AResetWhileShuttingDownIsInProgressBeforeItsRevisionIsLookedAt) {
  open("{");
  wb_->revision = 12;
  wb_->shuttingDown = 1;
  const ResetOutcome outcome = coordinator_.reset(state_, 11);
  wb_->shuttingDown = 0;
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(outcome.code, kModelsOperationInProgress);
  EXPECT_EQ(file(), "{");
  // A models operation in progress, after the revision.
  slot_.replacing = 1;
  EXPECT_EQ(coordinator_.reset(state_, 11).code, kModelsGenerationMismatch);
  EXPECT_EQ(coordinator_.reset(state_, 12).code, kModelsOperationInProgress);
  slot_.replacing = 0;
  EXPECT_EQ(file(), "{");
}

TEST_F(CoordinatorRunTest, ClosingZeroesTheCatalogCredential) {
  chooseSorvik();
  std::string& credential = state_.catalog.serviceCredential;
  ASSERT_EQ(credential, "service-access-credential");
  const char* bytes = credential.data();
  const std::size_t length = credential.size();
  coordinator_.close(state_);
  ASSERT_EQ(credential.data(), bytes);  // the buffer the credential was in, still ours
  for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_FALSE(state_.catalog.credentialPresent);
}

}  // namespace
}  // namespace app::models
