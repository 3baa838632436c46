// The models document and the secret masking pass under refused allocations. The program's
// operator new is replaced here (this file builds into a program of its own): while a thread has
// armed it, every allocation that thread makes is refused.
#include <cstdlib>
#include <new>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/models/catalog_page.h"
#include "app/models/models_coordinator.h"
#include "app/models/models_document.h"
#include "app/models/models_file.h"
#include "app/models/model_tests.h"
#include "app/models/models_open.h"
#include "app/models/redact_everywhere.h"
#include "app/models/sorvik_catalog.h"
#include "app/stores/budget.h"
#include "app/stores/workspace_registry.h"
#include "tests/support/matchers.h"
#include "tests/support/refused_allocations.h"
#include "tests/support/temp_dir.h"
#include "app/models/coordinator_fixture_test.h"

namespace app::models {
namespace {

using testing_support::RefusedAllocations;

using testing_support::ErrorIs;

constexpr std::string_view kDocument = R"({"schema":2,"sorvik":null,
 "default_selection":{"source_id":"custom-provider-a","model_id":"m1"},"selection_revision":3,
 "pending_credential_deletions":[],
 "custom_providers":[{"id":"custom-provider-a","display_name":"A",
   "normalized_base_url":"https://a.example.com/v1/messages","protocol":"anthropic_messages",
   "state":"ready","credential_status":"ready","enabled":true,"provider_revision":1,
   "source_generation":4,"catalog_generation":2,
   "models":[{"id":"m1","display_name":"","metadata":{},"metadata_provenance":"unknown","test_status":"connected","ready_source_generation":4},
             {"id":"m2","display_name":"","metadata":{},"metadata_provenance":"unknown","test_status":"untested","ready_source_generation":0}]}]})";

// View tables that cannot grow are an error the callers answer, not the end of the process; the
// tables are left empty (no view points into storage that was not made) and the next rebuild
// fills them.
TEST(ModelsOutOfMemory, ViewTablesThatCannotGrowAreAnError) {
  auto store = readModelsStoreDocument(kDocument);
  ASSERT_TRUE(store.has_value());
  // The tables' storage given back, so the rebuild must allocate.
  std::vector<ProviderView>().swap(store->providerViews);
  std::vector<ModelView>().swap(store->modelViews);
  std::expected<void, Error> rebuilt;
  {
    RefusedAllocations refused;
    rebuilt = customProviderView(*store);
  }
  EXPECT_THAT(rebuilt, ErrorIs(Error::OutOfMemory));
  EXPECT_TRUE(store->providerViews.empty());
  EXPECT_TRUE(store->modelViews.empty());
  ASSERT_TRUE(customProviderView(*store).has_value());
  ASSERT_EQ(store->providerViews.size(), 1u);
  EXPECT_EQ(store->providerViews[0].models.size(), 2u);
  // Reading a document while memory is refused answers the same.
  std::expected<ModelsStore, Error> read;
  {
    RefusedAllocations refused;
    read = readModelsStoreDocument(kDocument);
  }
  EXPECT_THAT(read, ErrorIs(Error::OutOfMemory));
}

// A commit whose document cannot be encoded for want of memory answers "local_resource_exhausted"
// before it looks at the folder, and keeps the current document.
TEST(ModelsOutOfMemory, ACommitThatCannotEncodeIsLocalResourceExhausted) {
  auto next = readModelsStoreDocument(kDocument);
  ASSERT_TRUE(next.has_value());
  ModelsStoreState state;
  state.usable = true;
  state.folderOpen = false;
  CommitOutcome done;
  {
    RefusedAllocations refused;
    done = commitModelsStore(state, *next, false);
  }
  EXPECT_FALSE(done.committed);
  EXPECT_EQ(done.reason, kReasonLocalResourceExhausted);
  EXPECT_TRUE(state.usable);
  EXPECT_TRUE(state.document.providers.empty());
  EXPECT_EQ(next->providers.size(), 1u);
}

// A reset whose file cannot be parsed for want of memory answers local_resource_exhausted (13)
// and changes nothing: the shortage says nothing about the file, which must not be replaced.
// The file is short enough to be read without an allocation, so the shortage meets the parse.
TEST(ModelsOutOfMemory, AResetThatCannotParseForWantOfMemoryChangesNothing) {
  testing_support::TempDir tmp;
  tmp.write("models.json", "{");
  ModelsCoordinatorState state;
  (void)makeModelsCoordinator(state);
  ASSERT_TRUE(openModelsCoordinator(state, posixStoreIo(), tmp.path(), {}).has_value());
  ASSERT_EQ(modelsStoreHealth(state.store), ModelsStoreHealth::recovery_required);
  tmp.write("models.json", R"({"schema":2})");
  ResetOutcome outcome;
  {
    RefusedAllocations refused;
    outcome = resetModelsStore(state, 0);
  }
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(outcome.code, 13);
  EXPECT_EQ(modelsStoreHealth(state.store), ModelsStoreHealth::recovery_required);
  EXPECT_EQ(testing_support::TempDir::read(tmp.file("models.json")), R"({"schema":2})");
  closeModelsCoordinator(state);
}

// A catalog page that cannot be parsed for want of memory is a shortage
// (local_resource_exhausted), not an invalid page.
TEST(ModelsOutOfMemory, ACatalogPageThatCannotBeParsedIsAShortage) {
  const std::string body =
      R"({"object":"list","data":[{"id":"m","object":"model","type":"model"}],"has_more":false})";
  std::expected<std::vector<CatalogModel>, Error> page = std::vector<CatalogModel>{};
  {
    RefusedAllocations refused;
    page = readModelCatalogPage(body);
  }
  EXPECT_THAT(page, ErrorIs(Error::OutOfMemory));
  EXPECT_EQ(catalogFetchOutcome(Error::OutOfMemory), 8);
  ASSERT_TRUE(readModelCatalogPage(body).has_value());
}

// A catalog that cannot be copied in for want of memory answers local_resource_exhausted and
// leaves the previous catalog installed whole: its models, its index, its credential and its
// generation. The ids are too long to be held without an allocation.
TEST(ModelsOutOfMemory, ACatalogThatCannotBeCopiedInKeepsThePreviousOne) {
  testing_support::TempDir tmp;
  tmp.write("models.json", std::string(kDocument));
  testing::TestProviderKeys keys;
  keys.keys["custom-provider-a"] = "sk-allocation-test-key";
  auto wb = std::make_unique<Workbench>();
  ExecutionConfigSlot slot;
  ModelsCoordinatorState state;
  ASSERT_TRUE(testing::attachCoordinatorWorkbench(*wb, slot, state));
  (void)makeModelsCoordinator(state);
  ASSERT_TRUE(openModelsCoordinator(state, posixStoreIo(), tmp.path(), keys.callbacks()).has_value());
  const std::string model = "service-model-number-one";
  const auto deliver = [&](bool refuse) {
    CatalogFetchStart f = beginCatalogFetch(state, "alice", 5);
    EXPECT_TRUE(f.accepted);
    ModelCatalogResult r;
    r.present = true;
    r.principal = "alice";
    r.credential = "service-access-credential-of-alice";
    r.models.push_back(CatalogModel{model, "Service model number one", {}, ProviderProtocol::anthropic_messages});
    std::uint8_t reason = 0;
    if (refuse) {
      RefusedAllocations refused;
      reason = deliverModelCatalog(state, f.attemptId, 5, r);
    } else {
      reason = deliverModelCatalog(state, f.attemptId, 5, r);
    }
    EXPECT_TRUE(r.credential.empty());
    return reason;
  };
  ASSERT_EQ(deliver(false), 0);
  const std::uint64_t generation = state.catalog.catalogGeneration;
  const std::string file = testing_support::TempDir::read(tmp.file("models.json"));

  EXPECT_EQ(deliver(true), 8);
  EXPECT_EQ(state.catalog.sourceState, 4);
  EXPECT_EQ(state.catalog.reason, 8);
  EXPECT_EQ(state.catalog.catalogGeneration, generation);
  EXPECT_EQ(state.catalog.serviceCredential, "service-access-credential-of-alice");
  EXPECT_TRUE(state.catalog.credentialPresent);
  ASSERT_EQ(state.catalog.models.size(), 1u);
  EXPECT_EQ(state.catalog.models[0].id, model);
  ASSERT_EQ(state.index->count, 1u);
  ASSERT_EQ(state.index->entries.size(), 1u);
  EXPECT_EQ(state.index->entries[0].id, model);
  EXPECT_EQ(catalogModelProtocol(state.catalog, model), std::optional(ProviderProtocol::anthropic_messages));
  EXPECT_EQ(testing_support::TempDir::read(tmp.file("models.json")), file);
  // Memory back, the next catalog installs.
  EXPECT_EQ(deliver(false), 0);
  EXPECT_EQ(state.catalog.sourceState, kCatalogReady);
  EXPECT_NE(state.catalog.catalogGeneration, generation);
  closeModelsCoordinator(state);
  releaseKnownSecretRecord(*wb);
}

// Masking a secret out of every kept text cannot fail: with every allocation refused, the state
// allocator's and operator new's alike, the workspace rows' shown texts still shrink to at most
// three '*' an occurrence, within their own blocks, and the other texts are masked; nothing is
// asked of either allocator and the charged bytes stay. The rows' texts, freed afterwards, give
// back exactly their charge (the test allocator aborts on a free by another size).
TEST(RedactEverywhereOutOfMemory, EveryTextIsMaskedAndNothingAllocated) {
  const std::string secret = "SECRET-42";
  TestStateAllocator alloc;
  auto wb = std::make_unique<Workbench>();
  wb->allocator = &alloc.allocator();
  const auto budgeted = [&](std::string_view text) {
    auto block = dupeBudgetedString(*wb, text, text.size());
    EXPECT_TRUE(block.has_value());
    return block ? ByteText{block->pointer, block->length} : ByteText{};
  };
  const std::string root = "/w/" + secret + "/src";
  for (std::size_t w : {0u, 7u}) {
    WorkspaceRow& row = wb->workspaces[w];
    row.present = 1;
    row.canonicalRoot = budgeted(root);
    row.displayRoot = budgeted(root);
    row.displayName = budgeted(w == 0 ? "src" : "ws " + secret);
  }
  std::string title = "fix " + secret;
  wb->tasks[2].present = 1;
  wb->tasks[2].title = byteText(title);
  const std::uint64_t charged = wb->budgetUsed;

  alloc.resetCounts();
  alloc.refuseAllFrom(1);
  {
    RefusedAllocations refused;
    redactSecretEverywhere(*wb, secret);
  }
  alloc.refuseRequest(0);
  EXPECT_EQ(alloc.requests(), 0u);
  EXPECT_EQ(wb->budgetUsed, charged);
  for (std::size_t w : {0u, 7u}) {
    SCOPED_TRACE(w);
    const WorkspaceRow& row = wb->workspaces[w];
    EXPECT_EQ(row.canonicalRoot.view(), root);
    EXPECT_EQ(row.displayRoot.view(), "/w/***/src");
    EXPECT_EQ(row.displayName.view(), w == 0 ? "src" : "ws ***");
    EXPECT_EQ(row.redacted, 1);
  }
  EXPECT_EQ(title, "fix " + std::string(secret.size(), '*'));
  EXPECT_EQ(wb->tasks[2].titleRedacted, 1);

  wb->tasks[2] = TaskSlot{};
  for (WorkspaceRow& row : wb->workspaces) releaseWorkspaceRowTexts(*wb, row);
  EXPECT_EQ(wb->budgetUsed, 0u);
  EXPECT_EQ(alloc.liveBlocks(), 0u);
}

// A test start refused for want of memory, wherever the shortage begins, leaves the model as it
// was in memory and on disk, so it can be tested again; an accepted start has its request whole.
// (A start whose request could not be made after the model was committed "testing" would leave
// it testing, and every later start refused, until the next opening.)
class ModelTestStartOutOfMemory : public testing::CoordinatorFixture {
 protected:
  ModelTestStartOutOfMemory() : CoordinatorFixture(testing::kReadyProviderId, "sk-allocation-key") {}
};

TEST_F(ModelTestStartOutOfMemory, ARefusedStartLeavesTheModelTestableAgain) {
  open(testing::readyProviderDocument("Model-One"));
  const ModelTestReference ref{testing::kReadyProviderId, "Model-One", 5, 4, 2};
  bool accepted = false;
  for (long n = 0; !accepted && n < 10000; ++n) {
    SCOPED_TRACE(n);
    const std::string before = file();
    ModelTestStart start;
    testing_support::tAllocationsBeforeRefusal = n;
    start = startModelTest(state_, ref);
    testing_support::tAllocationsBeforeRefusal = -1;
    const CustomModelRecord& m = state_.store.document.providers[0].models[0];
    accepted = start.outcome.accepted;
    if (!accepted) {
      EXPECT_FALSE(start.request.has_value());
      ASSERT_EQ(m.testStatus, ModelTestStatus::connected);
      ASSERT_EQ(file(), before);
      continue;
    }
    ASSERT_TRUE(start.request.has_value());
    EXPECT_EQ(start.request->providerId, testing::kReadyProviderId);
    EXPECT_EQ(start.request->modelId, "Model-One");
    EXPECT_EQ(start.request->endpoint.credential, "sk-allocation-key");
    EXPECT_EQ(m.testStatus, ModelTestStatus::testing);
    EXPECT_NE(file().find(R"("test_status":"testing")"), std::string::npos);
  }
  EXPECT_TRUE(accepted);
}

// A stored binding checked while memory runs short, wherever the shortage begins: the answer
// is that it still runs or OutOfMemory, never that nothing can run, and the store stays as it
// was.
TEST_F(ModelTestStartOutOfMemory, AStoredBindingCheckedWithoutMemoryIsOutOfMemory) {
  open(testing::readyProviderDocument("Model-One"));
  ASSERT_TRUE(slot_.installed);
  const StoredBinding binding{testing::kReadyProviderId, "Model-One", 4, 77, ProviderProtocol::anthropic_messages};
  const std::string before = file();
  bool resolved = false;
  for (long n = 0; !resolved && n < 10000; ++n) {
    SCOPED_TRACE(n);
    testing_support::tAllocationsBeforeRefusal = n;
    auto answer = resolveRunModel(state_, binding);
    testing_support::tAllocationsBeforeRefusal = -1;
    ASSERT_TRUE(state_.store.usable);
    if (!answer) {
      ASSERT_EQ(answer.error(), Error::OutOfMemory);
      continue;
    }
    resolved = true;
  }
  EXPECT_TRUE(resolved);
  EXPECT_EQ(file(), before);
}

// A key replacement while memory runs short, wherever the shortage begins: a refusal is a
// shortage or another outcome of the step that failed, never that the provider is missing (it
// is there all along), and a later replacement goes through. The key write allocates nothing
// here, so the shortage can span it.
TEST_F(ModelTestStartOutOfMemory, AKeyReplacementWithoutMemoryNeverLosesTheProvider) {
  open(testing::readyProviderDocument("Model-One"));
  struct KeyWrite {
    int writes = 0;
    char key[32] = {};
  } written;
  state_.store.credentials.context = &written;
  state_.store.credentials.writeSecret = [](void* ctx, std::string_view, std::string_view secret) noexcept
      -> std::expected<void, Error> {
    auto& w = *static_cast<KeyWrite*>(ctx);
    ++w.writes;
    secret.copy(w.key, sizeof w.key - 1);
    return {};
  };
  bool accepted = false;
  bool refusedAfterTheWrite = false;
  for (long n = 0; !accepted && n < 10000; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(state_.store.usable);
    ASSERT_EQ(state_.store.document.providers.size(), 1u);
    const std::uint64_t revision = state_.store.document.providers[0].providerRevision;
    const int writesBefore = written.writes;
    testing_support::tAllocationsBeforeRefusal = n;
    const ModelsOutcome outcome = replaceCustomProviderCredential(state_, "sk-replaced", testing::kReadyProviderId, revision);
    testing_support::tAllocationsBeforeRefusal = -1;
    accepted = outcome.accepted;
    if (!accepted) {
      ASSERT_NE(outcome.code, kModelsCustomProviderNotFound);
      refusedAfterTheWrite = refusedAfterTheWrite || written.writes != writesBefore;
    }
  }
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(refusedAfterTheWrite);
  EXPECT_STREQ(written.key, "sk-replaced");
  const CustomProviderRecord& p = state_.store.document.providers[0];
  EXPECT_EQ(p.state, ProviderState::configuring);
  EXPECT_EQ(p.credentialStatus, CredentialStatus::ready);
}

// Resolving the default selection while memory runs short, wherever the shortage begins: the
// answer is the whole candidate or OutOfMemory (never "none", nor another error that would
// blame the provider), and the store stays as it was.
TEST(EndpointResolutionOutOfMemory, TheAnswerIsTheCandidateOrOutOfMemory) {
  testing_support::TempDir tmp;
  const std::string document = testing::readyProviderDocument("m1");
  tmp.write("models.json", document);
  testing::TestProviderKeys keys;
  keys.keys[std::string(testing::kReadyProviderId)] = "sk-endpoint-key";
  ModelsStoreState state;
  ASSERT_TRUE(openModelsStore(state, posixStoreIo(), tmp.path(), keys.callbacks()).has_value());
  bool built = false;
  for (long n = 0; !built && n < 10000; ++n) {
    SCOPED_TRACE(n);
    testing_support::tAllocationsBeforeRefusal = n;
    auto config = buildExecutionConfig(state);
    testing_support::tAllocationsBeforeRefusal = -1;
    ASSERT_TRUE(state.usable);
    if (!config) {
      ASSERT_EQ(config.error(), Error::OutOfMemory);
      continue;
    }
    ASSERT_TRUE(config->has_value());
    EXPECT_EQ((*config)->credential, "sk-endpoint-key");
    EXPECT_EQ((*config)->endpointUrl, "http://127.0.0.1:4000/v1/messages");
    built = true;
  }
  EXPECT_TRUE(built);
  EXPECT_EQ(testing_support::TempDir::read(tmp.file("models.json")), document);
  closeModelsStore(state);
}

// The same for the maker service's source: a shortage while its endpoint is made is
// OutOfMemory, not the source's fault (InvalidProvider).
TEST(EndpointResolutionOutOfMemory, TheServiceSourceAnswersOutOfMemory) {
  testing_support::TempDir tmp;
  tmp.write("models.json", R"({"schema":2,"sorvik":{"principal_ref":"p","api_key_id":null,"model_id":"s1",)"
                           R"("protocol":"openai_responses","source_generation":5,"selection_revision":9},)"
                           R"("default_selection":{"source_id":"sorvik","model_id":"s1"},"selection_revision":9,)"
                           R"("pending_credential_deletions":[],"custom_providers":[]})");
  ModelsStoreState state;
  ASSERT_TRUE(openModelsStore(state, posixStoreIo(), tmp.path(), {}).has_value());
  SorvikCatalogState catalog;
  catalog.models.push_back({"s1", ProviderProtocol::openai_responses});
  catalog.serviceCredential = "service-token-of-some-length";
  catalog.credentialPresent = true;
  catalog.principal = "p";
  catalog.loaded = 1;
  catalog.hasData = 1;
  catalog.sourceState = kCatalogReady;
  state.catalog = &catalog;
  state.serviceOrigin = "https://service.test";
  bool built = false;
  for (long n = 0; !built && n < 10000; ++n) {
    SCOPED_TRACE(n);
    testing_support::tAllocationsBeforeRefusal = n;
    auto config = buildExecutionConfig(state);
    testing_support::tAllocationsBeforeRefusal = -1;
    if (!config) {
      ASSERT_EQ(config.error(), Error::OutOfMemory);
      continue;
    }
    ASSERT_TRUE(config->has_value());
    EXPECT_EQ((*config)->endpointUrl, "https://service.test/v1/responses");
    EXPECT_EQ((*config)->credential, "service-token-of-some-length");
    built = true;
  }
  EXPECT_TRUE(built);
  state.catalog = nullptr;
  closeModelsStore(state);
}

// A vanished key found while memory runs short: the correction is either committed whole, or
// the store reports itself unusable with its file as it was; memory and file never disagree
// while the store still answers.
TEST(EndpointResolutionOutOfMemory, AVanishedKeyIsRecordedOrTheStoreStopsAnswering) {
  testing_support::TempDir tmp;
  const std::string document = testing::readyProviderDocument("m1");
  testing::TestProviderKeys keys;  // no key stored
  bool recorded = false;
  for (long n = 0; !recorded && n < 10000; ++n) {
    SCOPED_TRACE(n);
    tmp.write("models.json", document);
    ModelsStoreState state;
    ASSERT_TRUE(openModelsStore(state, posixStoreIo(), tmp.path(), keys.callbacks()).has_value());
    testing_support::tAllocationsBeforeRefusal = n;
    auto config = buildExecutionConfig(state);
    testing_support::tAllocationsBeforeRefusal = -1;
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(config->has_value());
    const std::string file = testing_support::TempDir::read(tmp.file("models.json"));
    if (state.usable) {
      ASSERT_FALSE(state.document.hasDefaultSelection());
      ASSERT_EQ(state.document.providers[0].credentialStatus, CredentialStatus::missing);
      auto onDisk = readModelsStoreDocument(file);
      ASSERT_TRUE(onDisk.has_value());
      ASSERT_FALSE(onDisk->hasDefaultSelection());
      ASSERT_EQ(onDisk->providers[0].credentialStatus, CredentialStatus::missing);
      recorded = true;
    } else {
      ASSERT_EQ(file, document);
    }
    closeModelsStore(state);
  }
  EXPECT_TRUE(recorded);
}

}  // namespace
}  // namespace app::models
