#include "app/models/task_readiness.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/coordinator_fixture_test.h"
#include "app/models/sorvik_catalog.h"

namespace app::models {
namespace {

constexpr std::string_view kId = testing::kReadyProviderId;

std::string document() { return testing::readyProviderDocument("Model-One"); }

class TaskReadinessTest : public testing::CoordinatorFixture {
 protected:
  TaskReadinessTest() : CoordinatorFixture(kId, "sk-readiness-key") {}
  void SetUp() override {
    CoordinatorFixture::SetUp();
    in_.workbench = wb_.get();
    state_.serviceOrigin = "https://service.example";
    open(document());
    // The Sorvik catalog, and the built-in source as the default: the built-in configuration.
    CatalogFetchStart f = beginCatalogFetch(state_, "alice", 5);
    ASSERT_TRUE(f.accepted);
    ModelCatalogResult r;
    r.present = true;
    r.principal = "alice";
    r.credential = "service-access-credential";
    r.models.push_back(CatalogModel{"s-one", "S one", {}, ProviderProtocol::anthropic_messages});
    r.models.push_back(CatalogModel{"s-two", "S two", {}, ProviderProtocol::openai_responses});
    ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
    state_.store.document.defaultSourceId = std::string(kSorvikSourceId);
    state_.store.document.defaultModelId = "s-one";
    state_.store.document.selectionRevision = 91;
    publishExecutionConfig(state_.execution, false, false);
    ASSERT_TRUE(slot_.installed);
    ASSERT_EQ(installedConfigIsCustom(slot_), std::optional<bool>(false));
    task_.executionGeneration = slot_.epoch;
    task_.modelId = "s-one";
    task_.protocol = ProviderProtocol::anthropic_messages;
    task_.hasBinding = true;
  }
  TaskExecutionReadiness resolve() { return resolveTaskProviderModel(in_, task_); }

  TaskReadinessInputs in_{nullptr, &slot_, &state_, nullptr, true, false, true};
  TaskExecutionContext task_;
};

// The built-in configuration serves every model of the ready catalog in its own protocol; its
// execution status follows the catalog's state.
TEST_F(TaskReadinessTest, TheBuiltInConfigurationFollowsTheCatalogsState) {
  TaskExecutionReadiness r = resolve();
  EXPECT_EQ(r.configurationMismatch, 0);
  EXPECT_EQ(r.executionStatus, 0);
  // Another catalog model, in its own protocol, is served too; one the catalog lacks is not.
  task_.modelId = "s-two";
  task_.protocol = ProviderProtocol::openai_responses;
  EXPECT_EQ(resolve().configurationMismatch, 1);  // the configuration speaks another protocol
  task_.protocol = ProviderProtocol::anthropic_messages;
  EXPECT_EQ(resolve().configurationMismatch, 1);  // the catalog lists s-two in another protocol
  task_.modelId = "s-three";
  EXPECT_EQ(resolve().configurationMismatch, 1);
  task_.modelId = "s-one";

  const struct {
    std::uint8_t catalogState;
    std::uint8_t status;
    std::uint8_t mismatch;
  } states[] = {{0, 2, 1}, {1, 1, 1}, {2, 1, 1}, {3, 0, 0}, {4, 2, 1}, {5, 2, 1}, {7, 2, 1}};
  for (const auto& s : states) {
    state_.catalog.sourceState = s.catalogState;
    r = resolve();
    EXPECT_EQ(r.executionStatus, s.status) << int(s.catalogState);
    EXPECT_EQ(r.configurationMismatch, s.mismatch) << int(s.catalogState);
  }
  state_.catalog.sourceState = kCatalogReady;
  // Ready, but with no models in its view or no catalog generation: 2.
  const std::size_t count = state_.index->count;
  state_.index->count = 0;
  EXPECT_EQ(resolve().executionStatus, 2);
  state_.index->count = count;
  const std::uint64_t generation = state_.catalog.catalogGeneration;
  state_.catalog.catalogGeneration = 0;
  EXPECT_EQ(resolve().executionStatus, 2);
  state_.catalog.catalogGeneration = generation;
  EXPECT_EQ(resolve().executionStatus, 0);
  // The built-in configuration is not usable: selection revision 0, or a retire status.
  const std::uint64_t revision = slot_.boundSelectionRevision;
  slot_.boundSelectionRevision = 0;
  r = resolve();
  EXPECT_EQ(r.executionStatus, 6);
  EXPECT_EQ(r.configurationMismatch, 1);
  slot_.boundSelectionRevision = revision;
  slot_.retireStatus = kAdmissionSchedulePersistenceFailed;
  EXPECT_EQ(resolve().executionStatus, 6);
  slot_.retireStatus = kAdmissionNone;
  // Being retired: 3.
  slot_.replacing = 1;
  EXPECT_EQ(resolve().executionStatus, 3);
  slot_.replacing = 0;
}

TEST_F(TaskReadinessTest, ATaskWithoutAModelBindingIsAlwaysStatusFour) {
  task_.hasBinding = false;
  EXPECT_EQ(resolve().executionStatus, 4);
  wb_->shuttingDown = 1;
  EXPECT_EQ(resolve().executionStatus, 4);
  task_.hasBinding = true;
  EXPECT_EQ(resolve().executionStatus, 6);
  wb_->shuttingDown = 0;
  task_.hasBinding = false;
  slot_.replacing = 1;
  EXPECT_EQ(resolve().executionStatus, 4);
  slot_.replacing = 0;
  state_.catalog.sourceState = 1;
  EXPECT_EQ(resolve().executionStatus, 4);
}

}  // namespace
}  // namespace app::models
