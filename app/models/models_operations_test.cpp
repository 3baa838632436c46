// The models operations and the custom model test against a real models.json: each refusal of a
// test start under the counters, the provider and its key, and of a test outcome; the attempt
// ids; the refusals of each model change and of a malformed request; a provider update refused
// for a built-in entry; the sweep of pending key deletions after a test outcome; and the limit of
// the pending deletions a provider removal may add to.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/scripted_random_test.h"
#include "app/models/coordinator_fixture_test.h"
#include "app/models/model_tests.h"
#include "app/models/models_coordinator.h"
#include "app/models/models_operations.h"
#include "app/models/models_reply.h"
#include "app/models/provider_endpoint.h"
#include "app/models/provider_credentials.h"
#include "app/models/redact_everywhere.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "tests/support/temp_dir.h"

namespace app::models {
namespace {

using testing_support::TempDir;

constexpr std::string_view kId = "custom-provider-0123456789abcdef0123456789abcdef";

std::string pendingId(int n) {
  char hex[33];
  std::snprintf(hex, sizeof hex, "%032x", n);
  return "custom-provider-" + std::string(hex);
}

// One enabled provider with its key ready and one connected model; `pending` ids wait for the
// deletion of their keys.
std::string document(int pending = 0) {
  std::string list;
  for (int i = 1; i <= pending; ++i) list += (i > 1 ? ",\"" : "\"") + pendingId(i) + "\"";
  return R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + std::string(kId) +
         R"(","model_id":"Model-One"},"selection_revision":77,"pending_credential_deletions":[)" + list +
         R"(],"custom_providers":[{"id":")" + std::string(kId) +
         R"(","display_name":"A","normalized_base_url":"http://127.0.0.1:4000/v1/messages",)"
         R"("protocol":"anthropic_messages","state":"ready","credential_status":"ready","enabled":true,)"
         R"("provider_revision":5,"source_generation":4,"catalog_generation":2,"models":[)"
         R"({"id":"Model-One","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected","ready_source_generation":4}]}]})";
}

class ModelsOperations : public testing::CoordinatorFixture {
 protected:
  ModelsOperations() : CoordinatorFixture(kId, "sk-operations-key") { keys_.nextId = 999; }
  CustomProviderRecord& provider() { return state_.store.document.providers[0]; }
  // An operation on the provider's model `modelId` under its current counters.
  ModelsOperation onModel(ModelsOperationKind kind, std::string_view modelId) {
    ModelsOperation op;
    op.kind = kind;
    op.providerId = kId;
    op.modelId = modelId;
    op.expectedProviderRevision = provider().providerRevision;
    op.expectedCatalogGeneration = provider().catalogGeneration;
    return op;
  }
  ModelsOperation adding(std::string_view id) {
    ModelsOperation op = onModel(ModelsOperationKind::addModel, {});
    op.definition.id = id;
    return op;
  }
  ModelTestReference testOf(std::string_view modelId) {
    return {kId, modelId, provider().providerRevision, provider().sourceGeneration, provider().catalogGeneration};
  }
  // A commit whose outcome is unknown: the new file is renamed into place, but neither its flush
  // nor the read-back can open it, which leaves the store not loaded.
  void commitWithUnknownOutcome(FaultingIo& faulting) {
    state_.store.file.io = faulting.io();
    faulting.arm(IoOp::openAt, 2, PlatformError::IoFailed, 2);
    EXPECT_EQ(applyModelsOperation(state_, adding("Model-Two")).code, kModelsPersistenceUnavailable);
    faulting.disarm();
  }
};

// A test starts only for an existing, enabled provider with its key ready, under its three
// counters, for a model it holds; each refusal changes neither the store nor the file.
TEST_F(ModelsOperations, ATestStartsOnlyUnderItsCountersForAReadyEnabledProvidersModel) {
  const ModelTestReference good{kId, "Model-One", 5, 4, 2};
  const struct {
    const char* name;
    ModelTestReference reference;
    std::function<void(CustomProviderRecord&)> change;
  } cases[] = {
      {"unknown provider", {"custom-provider-ffffffffffffffffffffffffffffffff", "Model-One", 5, 4, 2}, nullptr},
      {"provider revision", {kId, "Model-One", 6, 4, 2}, nullptr},
      {"source generation", {kId, "Model-One", 5, 3, 2}, nullptr},
      {"catalog generation", {kId, "Model-One", 5, 4, 1}, nullptr},
      {"unknown model", {kId, "Model-Two", 5, 4, 2}, nullptr},
      {"disabled", good, [](CustomProviderRecord& p) { p.enabled = false; }},
      {"key missing", good, [](CustomProviderRecord& p) { p.credentialStatus = CredentialStatus::missing; }},
      {"no models", good, [](CustomProviderRecord& p) { p.models.clear(); }},
  };
  open(document());
  const std::string before = file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CustomProviderRecord saved = provider();
    if (c.change) c.change(provider());
    const ModelTestStart start = startModelTest(state_, c.reference);
    EXPECT_FALSE(start.outcome.accepted);
    EXPECT_EQ(start.outcome.code, kModelsTestUnavailable);
    EXPECT_FALSE(start.request.has_value());
    EXPECT_EQ(file(), before);
    if (!c.change) { EXPECT_EQ(provider().models[0].testStatus, ModelTestStatus::connected); }
    provider() = std::move(saved);
  }
  // The operation entry has no test support at all.
  ModelsOperation test;
  test.kind = ModelsOperationKind::testModel;
  test.providerId = kId;
  test.modelId = "Model-One";
  test.expectedProviderRevision = 5;
  test.expectedSourceGeneration = 4;
  test.expectedCatalogGeneration = 2;
  EXPECT_EQ(applyModelsOperation(state_, test).code, kModelsTestUnavailable);
  EXPECT_EQ(file(), before);
  const ModelTestStart start = startModelTest(state_, good);
  ASSERT_TRUE(start.outcome.accepted);
  EXPECT_EQ(provider().models[0].testStatus, ModelTestStatus::testing);
}

// A successful outcome that comes back after the base URL changed no longer applies.
TEST_F(ModelsOperations, AnOutcomeAfterTheBaseUrlChangedIsAGenerationMismatch) {
  open(document());
  const ModelTestReference ref{kId, "Model-One", 5, 4, 2};
  ASSERT_TRUE(startModelTest(state_, ref).outcome.accepted);
  ModelsOperation update;
  update.kind = ModelsOperationKind::updateProvider;
  update.providerId = kId;
  update.expectedProviderRevision = 5;
  update.displayName = "A";
  update.endpoint = "http://127.0.0.1:4002/v1/messages";
  update.protocol = ProviderProtocol::anthropic_messages;
  ASSERT_TRUE(applyModelsOperation(state_, update).accepted);
  EXPECT_NE(provider().sourceGeneration, 4u);
  EXPECT_EQ(finishModelTest(state_, ref, true).code, kModelsGenerationMismatch);
  EXPECT_EQ(provider().models[0].readySourceGeneration, 0u);
  EXPECT_NE(provider().state, ProviderState::ready);
}

TEST_F(ModelsOperations, ABuiltInProvidersEntryIsNotUpdatedAsACustomProvider) {
  open(document());
  provider().builtinProviderId = BuiltinProviderId::deepseek;
  ModelsOperation update;
  update.kind = ModelsOperationKind::updateProvider;
  update.providerId = kId;
  update.expectedProviderRevision = 5;
  update.displayName = "Renamed";
  update.endpoint = "http://127.0.0.1:4000/v1/messages";
  update.protocol = ProviderProtocol::anthropic_messages;
  const std::string before = file();
  EXPECT_EQ(applyModelsOperation(state_, update).code, kModelsCustomProviderInvalid);
  EXPECT_EQ(provider().displayName, "A");
  EXPECT_EQ(provider().providerRevision, 5u);
  EXPECT_EQ(file(), before);
  provider().builtinProviderId.reset();
  EXPECT_TRUE(applyModelsOperation(state_, update).accepted);
  EXPECT_EQ(provider().displayName, "Renamed");
}

// The outcome's commit is followed by the sweep of the keys waiting for deletion.
TEST_F(ModelsOperations, ATestOutcomeSweepsTheKeysWaitingForDeletion) {
  keys_.refuseDeletes = true;
  open(document(2));
  ASSERT_EQ(state_.store.document.pendingCredentialDeletions.size(), 2u);
  const ModelTestReference ref{kId, "Model-One", 5, 4, 2};
  ASSERT_TRUE(startModelTest(state_, ref).outcome.accepted);
  keys_.refuseDeletes = false;
  ASSERT_TRUE(finishModelTest(state_, ref, true).accepted);
  EXPECT_EQ(keys_.deleted, (std::vector<std::string>{pendingId(1), pendingId(2)}));
  EXPECT_TRUE(state_.store.document.pendingCredentialDeletions.empty());
  EXPECT_NE(file().find(R"("pending_credential_deletions":[])"), std::string::npos);
  EXPECT_EQ(provider().models[0].testStatus, ModelTestStatus::connected);
  EXPECT_EQ(provider().models[0].readySourceGeneration, 4u);
}

// A removal adds the provider's key to the pending deletions, which hold at most 32.
TEST_F(ModelsOperations, ARemovalIsRefusedWhenThePendingDeletionsAreFull) {
  keys_.refuseDeletes = true;
  for (const int pending : {31, 32}) {
    SCOPED_TRACE(pending);
    open(document(pending));
    ASSERT_EQ(state_.store.document.pendingCredentialDeletions.size(), static_cast<std::size_t>(pending));
    const std::string before = file();
    const ModelsOutcome removed = removeCustomProvider(state_, kId, 5);
    if (pending == 32) {
      EXPECT_EQ(removed.code, kModelsLimitReached);
      EXPECT_EQ(state_.store.document.providers.size(), 1u);
      EXPECT_EQ(file(), before);
    } else {
      ASSERT_TRUE(removed.accepted);
      EXPECT_TRUE(state_.store.document.providers.empty());
      ASSERT_EQ(state_.store.document.pendingCredentialDeletions.size(), 32u);
      EXPECT_EQ(state_.store.document.pendingCredentialDeletions.back(), kId);
      EXPECT_FALSE(state_.store.document.hasDefaultSelection());
    }
    coordinator_.close(state_);
  }
}

// A provider switched off in the file (no command switches one off) keeps taking model changes:
// it stays disabled when its last model goes (and is stored configuring, as a provider without
// models is) and when a model comes again, and each change is written in a file that reads again.
TEST_F(ModelsOperations, AProviderSwitchedOffLosesItsLastModelAndTakesOneAgain) {
  std::string stored = document();
  const auto replace = [&stored](std::string_view from, std::string_view to) {
    stored.replace(stored.find(from), from.size(), to);
  };
  replace(R"("default_selection":{"source_id":")" + std::string(kId) + R"(","model_id":"Model-One"})",
          R"("default_selection":null)");
  replace(R"("state":"ready")", R"("state":"disabled")");
  replace(R"("enabled":true)", R"("enabled":false)");
  replace(R"("test_status":"connected","ready_source_generation":4)", R"("test_status":"failed","ready_source_generation":0)");
  open(stored);
  ASSERT_EQ(provider().state, ProviderState::disabled);
  const ModelsOutcome removed = applyModelsOperation(state_, onModel(ModelsOperationKind::removeModel, "Model-One"));
  ASSERT_TRUE(removed.accepted) << int(removed.code);
  EXPECT_TRUE(provider().models.empty());
  EXPECT_EQ(provider().state, ProviderState::disabled);
  auto onDisk = readModelsStoreDocument(file());
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_TRUE(onDisk->providers[0].models.empty());
  EXPECT_EQ(onDisk->providers[0].state, ProviderState::configuring);
  const ModelsOutcome added = applyModelsOperation(state_, adding("Model-Two"));
  ASSERT_TRUE(added.accepted) << int(added.code);
  EXPECT_EQ(provider().state, ProviderState::disabled);
  onDisk = readModelsStoreDocument(file());
  ASSERT_TRUE(onDisk.has_value());
  ASSERT_EQ(onDisk->providers[0].models.size(), 1u);
  EXPECT_EQ(onDisk->providers[0].state, ProviderState::disabled);
}

// New metadata under the model's own id keeps its test result, its readiness and the default
// selection that names it: nothing that runs changes.
TEST_F(ModelsOperations, ReplacingTheDefaultModelUnderItsOwnIdKeepsItReadyAndTheDefault) {
  open(document());
  ASSERT_TRUE(slot_.installed);
  ModelsOperation replace = onModel(ModelsOperationKind::replaceModel, "Model-One");
  replace.definition.id = "Model-One";
  replace.definition.displayName = "One, with limits";
  replace.definition.metadata.maxOutputTokens = 8192;
  ASSERT_TRUE(applyModelsOperation(state_, replace).accepted);
  const CustomModelRecord& m = provider().models[0];
  EXPECT_EQ(m.displayName, "One, with limits");
  EXPECT_EQ(m.metadata.maxOutputTokens, std::optional<std::uint64_t>(8192));
  EXPECT_EQ(m.provenance, MetadataProvenance::user_declared);
  EXPECT_EQ(m.testStatus, ModelTestStatus::connected);
  EXPECT_EQ(m.readySourceGeneration, 4u);
  EXPECT_NE(provider().providerRevision, 5u);
  EXPECT_NE(provider().catalogGeneration, 2u);
  EXPECT_EQ(provider().state, ProviderState::ready);
  EXPECT_EQ(state_.store.document.defaultSourceId, kId);
  EXPECT_EQ(state_.store.document.defaultModelId, "Model-One");
  EXPECT_EQ(state_.store.document.selectionRevision, 77u);
  EXPECT_TRUE(slot_.installed);
}

// A default selection on a model whose id goes (removed, or replaced under another id) is
// forgotten under a new selection revision, in memory and in the file.
TEST_F(ModelsOperations, RemovingOrRenamingTheDefaultModelForgetsTheDefault) {
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "replaced under another id" : "removed");
    open(document());
    ASSERT_EQ(state_.store.document.defaultModelId, "Model-One");
    ModelsOperation op = onModel(rename ? ModelsOperationKind::replaceModel : ModelsOperationKind::removeModel, "Model-One");
    if (rename) op.definition.id = "Model-Two";
    const ModelsOutcome changed = applyModelsOperation(state_, op);
    ASSERT_TRUE(changed.accepted) << int(changed.code);
    EXPECT_FALSE(state_.store.document.hasDefaultSelection());
    EXPECT_TRUE(state_.store.document.defaultSourceId.empty());
    EXPECT_TRUE(state_.store.document.defaultModelId.empty());
    EXPECT_NE(state_.store.document.selectionRevision, 77u);
    auto onDisk = readModelsStoreDocument(file());
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_FALSE(onDisk->hasDefaultSelection());
    EXPECT_EQ(onDisk->selectionRevision, state_.store.document.selectionRevision);
    coordinator_.close(state_);
  }
}

// A failed test makes no model ready; a model change while a test runs ends that test as failed,
// and its late outcome no longer applies.
TEST_F(ModelsOperations, AFailedTestReadiesNothingAndAModelChangeEndsATestInFlight) {
  open(document());
  ASSERT_TRUE(applyModelsOperation(state_, adding("Model-Two")).accepted);
  ASSERT_EQ(provider().models.size(), 2u);
  EXPECT_EQ(provider().models[1].testStatus, ModelTestStatus::untested);
  EXPECT_EQ(provider().models[1].provenance, MetadataProvenance::user_declared);
  const ModelTestReference two = testOf("Model-Two");
  ASSERT_TRUE(startModelTest(state_, two).outcome.accepted);
  ASSERT_TRUE(finishModelTest(state_, two, false).accepted);
  EXPECT_EQ(provider().models[1].testStatus, ModelTestStatus::failed);
  EXPECT_EQ(provider().models[1].readySourceGeneration, 0u);
  EXPECT_FALSE(modelRunsNow(state_.store, kId, "Model-Two", 4));
  EXPECT_TRUE(modelRunsNow(state_.store, kId, "Model-One", 4));
  EXPECT_NE(file().find(R"("test_status":"failed","ready_source_generation":0)"), std::string::npos);

  const ModelTestReference again = testOf("Model-Two");
  ASSERT_TRUE(startModelTest(state_, again).outcome.accepted);
  ASSERT_TRUE(applyModelsOperation(state_, adding("Model-Three")).accepted);
  EXPECT_EQ(provider().models[1].testStatus, ModelTestStatus::failed);
  EXPECT_EQ(finishModelTest(state_, again, true).code, kModelsGenerationMismatch);
  EXPECT_EQ(provider().models[1].readySourceGeneration, 0u);
  EXPECT_EQ(file().find(R"("test_status":"testing")"), std::string::npos);
}

// The start of a test and its accepted outcome each recommit the scheduled tasks; a refused
// outcome does not.
TEST_F(ModelsOperations, ATestStartAndItsOutcomeEachRecommitTheScheduledTasks) {
  open(document());
  static int persists;
  persists = 0;
  state_.store.hooks.persistScheduledTasksWithMasking = [](void*) noexcept { ++persists; };
  const ModelTestReference ref = testOf("Model-One");
  ASSERT_TRUE(startModelTest(state_, ref).outcome.accepted);
  EXPECT_EQ(persists, 1);
  ModelTestReference stale = ref;
  stale.catalogGeneration = 1;
  EXPECT_EQ(finishModelTest(state_, stale, true).code, kModelsGenerationMismatch);
  EXPECT_EQ(persists, 1);
  ASSERT_TRUE(finishModelTest(state_, ref, false).accepted);
  EXPECT_EQ(persists, 2);
  state_.store.hooks.persistScheduledTasksWithMasking = nullptr;
}

// A commit whose outcome is unknown (the new file was renamed into place, but neither its flush
// nor the read-back could open it) leaves the store not loaded: every operation, test start and
// test outcome then answers custom_provider_persistence_unavailable and writes nothing.
TEST_F(ModelsOperations, AfterACommitOfUnknownOutcomeEveryOperationAndTestIsRefusedUnwritten) {
  open(document());
  const ModelTestReference ref = testOf("Model-One");
  ASSERT_TRUE(startModelTest(state_, ref).outcome.accepted);
  FaultingIo faulting(posixStoreIo());
  commitWithUnknownOutcome(faulting);
  ASSERT_FALSE(state_.store.usable);
  const std::string written = file();

  ModelsOperation update = onModel(ModelsOperationKind::updateProvider, {});
  update.displayName = "Renamed";
  update.endpoint = "http://127.0.0.1:4002/v1/messages";
  update.protocol = ProviderProtocol::anthropic_messages;
  ModelsOperation replace = onModel(ModelsOperationKind::replaceModel, "Model-One");
  replace.definition.id = "Model-Uno";
  const struct {
    const char* name;
    ModelsOperation op;
  } cases[] = {
      {"add", adding("Model-Three")},
      {"replace", replace},
      {"remove model", onModel(ModelsOperationKind::removeModel, "Model-One")},
      {"update provider", update},
      {"remove provider", onModel(ModelsOperationKind::removeProvider, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applyModelsOperation(state_, c.op).code, kModelsPersistenceUnavailable);
  }
  const ModelTestStart start = startModelTest(state_, ref);
  EXPECT_EQ(start.outcome.code, kModelsPersistenceUnavailable);
  EXPECT_FALSE(start.request.has_value());
  EXPECT_EQ(finishModelTest(state_, ref, true).code, kModelsPersistenceUnavailable);
  EXPECT_EQ(file(), written);
  EXPECT_GT(faulting.count(IoOp::openAt), 0u);
  EXPECT_EQ(faulting.count(IoOp::renameAt), 1u) << "only the commit of unknown outcome reached the folder";
}

// Each model change and provider update refused by the current store answers its code (a missing
// provider, stale counters, a missing model, a clash of ids, a failing random source) and leaves
// the store and the file as they were.
TEST_F(ModelsOperations, EachRefusedChangeAnswersItsCodeAndLeavesStoreAndFileAsTheyWere) {
  open(document());
  ASSERT_TRUE(applyModelsOperation(state_, adding("Model-Two")).accepted);
  const auto with = [](ModelsOperation op, const std::function<void(ModelsOperation&)>& change) {
    change(op);
    return op;
  };
  const std::string unknown = pendingId(7);
  const ModelsOperation replaceOne = with(onModel(ModelsOperationKind::replaceModel, "Model-One"),
                                          [](ModelsOperation& op) { op.definition.id = "Model-Uno"; });
  ModelsOperation update = onModel(ModelsOperationKind::updateProvider, {});
  update.displayName = "A";
  update.endpoint = "http://127.0.0.1:4002/v1/messages";
  update.protocol = ProviderProtocol::anthropic_messages;
  const struct {
    const char* name;
    ModelsOperation op;
    std::uint8_t want;
  } cases[] = {
      {"add to an unknown provider", with(adding("Model-Three"), [&](ModelsOperation& op) { op.providerId = unknown; }),
       kModelsCustomProviderNotFound},
      {"add under a stale provider revision",
       with(adding("Model-Three"), [](ModelsOperation& op) { --op.expectedProviderRevision; }), kModelsGenerationMismatch},
      {"add under a stale catalog generation",
       with(adding("Model-Three"), [](ModelsOperation& op) { --op.expectedCatalogGeneration; }), kModelsGenerationMismatch},
      {"add an id the provider holds", adding("Model-Two"), kModelsCustomProviderInvalid},
      {"replace an unknown model", with(replaceOne, [](ModelsOperation& op) { op.modelId = "Model-Nine"; }),
       kModelsNoModels},
      {"replace a model named in broken UTF-8", with(replaceOne, [](ModelsOperation& op) { op.modelId = "Model-\xc3"; }),
       kModelsCustomProviderInvalid},
      {"replace under the id of another model",
       with(replaceOne, [](ModelsOperation& op) { op.definition.id = "Model-Two"; }), kModelsCustomProviderInvalid},
      {"replace under a stale catalog generation",
       with(replaceOne, [](ModelsOperation& op) { --op.expectedCatalogGeneration; }), kModelsGenerationMismatch},
      {"replace in an unknown provider", with(replaceOne, [&](ModelsOperation& op) { op.providerId = unknown; }),
       kModelsCustomProviderNotFound},
      {"remove an unknown model", onModel(ModelsOperationKind::removeModel, "Model-Nine"), kModelsNoModels},
      {"remove under a stale provider revision",
       with(onModel(ModelsOperationKind::removeModel, "Model-Two"), [](ModelsOperation& op) { --op.expectedProviderRevision; }),
       kModelsGenerationMismatch},
      {"update an unknown provider", with(update, [&](ModelsOperation& op) { op.providerId = unknown; }),
       kModelsCustomProviderNotFound},
      {"update under a stale provider revision", with(update, [](ModelsOperation& op) { --op.expectedProviderRevision; }),
       kModelsGenerationMismatch},
  };
  const CustomProviderRecord before = provider();
  const std::string written = file();
  const auto unchanged = [&] {
    EXPECT_EQ(provider().providerRevision, before.providerRevision);
    EXPECT_EQ(provider().catalogGeneration, before.catalogGeneration);
    EXPECT_EQ(provider().sourceGeneration, before.sourceGeneration);
    ASSERT_EQ(provider().models.size(), 2u);
    EXPECT_EQ(provider().models[0].id, "Model-One");
    EXPECT_EQ(provider().models[1].id, "Model-Two");
    EXPECT_EQ(state_.store.document.defaultModelId, "Model-One");
    EXPECT_EQ(file(), written);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applyModelsOperation(state_, c.op).code, c.want);
    unchanged();
  }
  // Every change draws new counters (a provider revision, then a catalog or source generation,
  // then a selection revision when the default goes): a random source that fails at any of
  // these draws makes it local_resource_exhausted.
  ScriptedRandom failing;
  state_.store.file.io = failing.io();
  const struct {
    const char* name;
    ModelsOperation op;
    std::size_t draws;
  } drawing[] = {
      {"add", adding("Model-Three"), 2},
      {"renaming the default model", replaceOne, 3},
      {"remove", onModel(ModelsOperationKind::removeModel, "Model-Two"), 2},
      {"moving the default provider's endpoint", update, 3},
  };
  for (const auto& c : drawing) {
    for (std::size_t given = 0; given < c.draws; ++given) {
      SCOPED_TRACE(std::string(c.name) + ", failing at draw " + std::to_string(given + 1));
      failing.values.assign(given, 1000 + given);
      failing.next = 0;
      EXPECT_EQ(applyModelsOperation(state_, c.op).code, kModelsResourceExhausted);
      unchanged();
    }
  }
  state_.store.file.io = posixStoreIo();
  EXPECT_TRUE(applyModelsOperation(state_, replaceOne).accepted);
}

// A request's texts are checked before the store: a malformed one is custom_provider_invalid
// even while the store is not loaded, which every well-formed operation finds first.
TEST_F(ModelsOperations, AMalformedRequestIsInvalidBeforeTheStoreIsLookedAt) {
  open(document());
  FaultingIo faulting(posixStoreIo());
  commitWithUnknownOutcome(faulting);
  ASSERT_FALSE(state_.store.usable);
  const std::string written = file();
  ModelsOperation update = onModel(ModelsOperationKind::updateProvider, {});
  update.displayName = "A";
  update.endpoint = "http://127.0.0.1:4002/v1/messages";
  update.protocol = ProviderProtocol::anthropic_messages;
  const auto with = [](ModelsOperation op, const std::function<void(ModelsOperation&)>& change) {
    change(op);
    return op;
  };
  const std::string name256(256, 'n');
  const std::string longName(257, 'n');
  const std::string url2048 = "http://127.0.0.1:4002/" + std::string(2048 - 34, 'p') + "/v1/messages";
  const std::string longUrl = "http://127.0.0.1:4002/" + std::string(2048 - 33, 'p') + "/v1/messages";
  ASSERT_EQ(url2048.size(), 2048u);
  ASSERT_EQ(longUrl.size(), 2049u);
  const struct {
    const char* name;
    ModelsOperation op;
    std::uint8_t want;
  } cases[] = {
      {"a well-formed update", update, kModelsPersistenceUnavailable},
      {"an update at the longest name and endpoint", with(update, [&](ModelsOperation& op) {
         op.displayName = name256;
         op.endpoint = url2048;
       }),
       kModelsPersistenceUnavailable},
      {"an update with an empty name", with(update, [](ModelsOperation& op) { op.displayName = {}; }),
       kModelsCustomProviderInvalid},
      {"an update with a name of 257 bytes", with(update, [&](ModelsOperation& op) { op.displayName = longName; }),
       kModelsCustomProviderInvalid},
      {"an update with a name in broken UTF-8", with(update, [](ModelsOperation& op) { op.displayName = "\xc3"; }),
       kModelsCustomProviderInvalid},
      {"an update with an endpoint of 2,049 bytes", with(update, [&](ModelsOperation& op) { op.endpoint = longUrl; }),
       kModelsCustomProviderInvalid},
      {"an update with an endpoint of another protocol",
       with(update, [](ModelsOperation& op) { op.endpoint = "http://127.0.0.1:4002/v1/responses"; }),
       kModelsCustomProviderInvalid},
      {"a provider id in broken UTF-8", with(update, [](ModelsOperation& op) { op.providerId = "\xff"; }),
       kModelsCustomProviderInvalid},
      {"a removal of a provider named in broken UTF-8",
       with(onModel(ModelsOperationKind::removeProvider, {}), [](ModelsOperation& op) { op.providerId = "\xff"; }),
       kModelsCustomProviderInvalid},
      {"a model reference in broken UTF-8", onModel(ModelsOperationKind::removeModel, "Model-\xc3"),
       kModelsCustomProviderInvalid},
      {"a definition without an id", adding({}), kModelsCustomProviderInvalid},
      {"a definition with an output limit of 0",
       with(adding("Model-Two"), [](ModelsOperation& op) { op.definition.metadata.maxOutputTokens = 0; }),
       kModelsCustomProviderInvalid},
      {"a test, which this entry cannot run", onModel(ModelsOperationKind::testModel, "Model-One"),
       kModelsTestUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applyModelsOperation(state_, c.op).code, c.want);
  }
  EXPECT_EQ(file(), written);
}

// An outcome is taken only for the provider and model it was started for, under the three
// counters it was started with; each refusal leaves the model testing and the file as it was.
TEST_F(ModelsOperations, AnOutcomeIsTakenOnlyUnderTheCountersItWasStartedWith) {
  open(document());
  const ModelTestReference ref = testOf("Model-One");
  ASSERT_TRUE(startModelTest(state_, ref).outcome.accepted);
  const std::string written = file();
  const auto with = [&ref](const std::function<void(ModelTestReference&)>& change) {
    ModelTestReference r = ref;
    change(r);
    return r;
  };
  const std::string unknown = pendingId(7);
  const struct {
    const char* name;
    ModelTestReference reference;
    std::uint8_t want;
  } cases[] = {
      {"unknown provider", with([&](ModelTestReference& r) { r.providerId = unknown; }), kModelsCustomProviderNotFound},
      {"provider revision", with([](ModelTestReference& r) { ++r.providerRevision; }), kModelsGenerationMismatch},
      {"source generation", with([](ModelTestReference& r) { ++r.sourceGeneration; }), kModelsGenerationMismatch},
      {"catalog generation", with([](ModelTestReference& r) { ++r.catalogGeneration; }), kModelsGenerationMismatch},
      {"unknown model", with([](ModelTestReference& r) { r.modelId = "Model-Two"; }), kModelsNoModels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finishModelTest(state_, c.reference, true).code, c.want);
    EXPECT_EQ(provider().models[0].testStatus, ModelTestStatus::testing);
    EXPECT_EQ(file(), written);
  }
  EXPECT_TRUE(finishModelTest(state_, ref, true).accepted);
  EXPECT_EQ(provider().models[0].testStatus, ModelTestStatus::connected);
}

// A test's attempt id is drawn anew, never 0 and never the last test's; without a random source
// the start is local_resource_exhausted and the model stays as it was.
TEST_F(ModelsOperations, EachTestTakesANewAttemptIdOrNoneWithoutARandomSource) {
  open(document());
  const std::string written = file();
  const ModelTestReference ref = testOf("Model-One");
  ScriptedRandom random;
  state_.store.file.io = random.io();
  const ModelTestStart refused = startModelTest(state_, ref);
  EXPECT_EQ(refused.outcome.code, kModelsResourceExhausted);
  EXPECT_FALSE(refused.request.has_value());
  EXPECT_EQ(provider().models[0].testStatus, ModelTestStatus::connected);
  EXPECT_EQ(file(), written);

  random.thenReal = true;  // the commits' temporary names
  random.values = {0, 7};
  random.next = 0;
  const ModelTestStart first = startModelTest(state_, ref);
  ASSERT_TRUE(first.outcome.accepted);
  EXPECT_EQ(first.request->attemptId, 7u);
  ASSERT_TRUE(finishModelTest(state_, testOf("Model-One"), true).accepted);
  random.values = {7, 9};
  random.next = 0;
  const ModelTestStart second = startModelTest(state_, testOf("Model-One"));
  ASSERT_TRUE(second.outcome.accepted);
  EXPECT_EQ(second.request->attemptId, 9u);
  state_.store.file.io = posixStoreIo();
}

}  // namespace
}  // namespace app::models
