// Every models.json an ordinary models command commits is one the next start loads: after each
// flow below, the file is read back exactly as the store's opening reads it.
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/models/coordinator_fixture_test.h"
#include "app/models/model_tests.h"
#include "app/models/models_document.h"
#include "app/models/models_operations.h"
#include "app/models/provider_credentials.h"
#include "app/models/provider_methods.h"

namespace app::models {
namespace {

constexpr std::string_view kId = testing::kReadyProviderId;

class ModelsReload : public testing::CoordinatorFixture {
 protected:
  ModelsReload() : CoordinatorFixture(kId, "sk-provider-key") { keys_.nextId = 900; }

  // The pointer leads into the live document and is null when the id is absent. Fetch it again
  // after a commit instead of keeping it.
  const CustomProviderRecord* provider(std::string_view id) const {
    return findCustomProvider(state_.store.document, id);
  }
  // Finds the preset by its set builtinProviderId, because its id is known only once the record
  // exists. The first match wins, and null means there is none.
  const CustomProviderRecord* preset() const {
    for (const CustomProviderRecord& p : state_.store.document.providers) {
      if (p.builtinProviderId) return &p;
    }
    return nullptr;
  }
  // The revision and generation are read at the moment of the call, so build each operation after
  // the previous one has been applied. The record for kId must still be in the document.
  ModelsOperation on(ModelsOperationKind kind) const {
    const CustomProviderRecord* p = provider(kId);
    ModelsOperation op;
    op.kind = kind;
    op.providerId = kId;
    op.expectedProviderRevision = p->providerRevision;
    op.expectedCatalogGeneration = p->catalogGeneration;
    return op;
  }
  // The model's test run to its end under the provider's current counters.
  void testModel(std::string_view id, std::string_view model, bool passes) {
    const CustomProviderRecord* p = provider(id);
    ASSERT_NE(p, nullptr);
    const std::string held(p->id);  // the commits replace the record the id was read from
    // One reference serves both start and finish, so both calls carry the counters as they stood
    // before the start.
    const ModelTestReference r{held, model, p->providerRevision, p->sourceGeneration, p->catalogGeneration};
    ModelTestStart started = startModelTest(state_, r);
    ASSERT_TRUE(started.outcome.accepted) << int(started.outcome.code);
    // Nothing is sent here: the endpoint a started request holds is released by hand, and the
    // verdict comes from the passes argument.
    if (started.request) releaseProviderEndpoint(started.request->endpoint);
    ASSERT_TRUE(finishModelTest(state_, r, passes).accepted);
  }
};

TEST_F(ModelsReload, EveryOrdinaryFlowLeavesAFileTheNextStartLoads) {
  struct Flow {
    std::string_view name;
    std::function<void()> run;
  };
  const Flow flows[] = {
      {"the default provider's key replaced, then its model tested again",
       [this] {
         ASSERT_TRUE(replaceCustomProviderCredential(state_, "sk-new", kId, 5).accepted);
         testModel(kId, "Model-One", true);
       }},
      {"the default provider's key replaced, its model not yet tested again",
       [this] { ASSERT_TRUE(replaceCustomProviderCredential(state_, "sk-new", kId, 5).accepted); }},
      {"the default provider's new key refused by the credential store",
       [this] {
         // The refusal is checked with EXPECT, not ASSERT, so the switch is turned back even if
         // the check fails. Left on, it would reach the later flows, which share keys_.
         keys_.refuseWrites = true;
         EXPECT_FALSE(replaceCustomProviderCredential(state_, "sk-new", kId, 5).accepted);
         keys_.refuseWrites = false;
       }},
      {"a preset created, its key replaced and its endpoint moved",
       [this] {
         ASSERT_TRUE(
             createBuiltinProvider(state_, "sk-glm", BuiltinProviderId::glm, "https://glm.example/api/paas/v4").accepted);
         // The id is copied out, and the revision is read anew for each call below, since a commit
         // may replace the record behind preset().
         const std::string id = preset()->id;
         ASSERT_TRUE(replaceCustomProviderCredential(state_, "sk-glm-2", id, preset()->providerRevision).accepted);
         ASSERT_TRUE(
             updateBuiltinProviderBaseUrl(state_, id, preset()->providerRevision, "https://glm.example/api/paas/v5").accepted);
       }},
      {"a model added, the default's model declared again under its id, the other removed",
       [this] {
         ModelsOperation add = on(ModelsOperationKind::addModel);
         add.definition.id = "Model-Two";
         ASSERT_TRUE(applyModelsOperation(state_, add).accepted);
         // Here modelId picks the entry to replace and definition.id names its successor. Both are
         // Model-One, so the default model keeps its id while its display name changes.
         ModelsOperation again = on(ModelsOperationKind::replaceModel);
         again.modelId = "Model-One";
         again.definition.id = "Model-One";
         again.definition.displayName = "One";
         ASSERT_TRUE(applyModelsOperation(state_, again).accepted);
         ModelsOperation drop = on(ModelsOperationKind::removeModel);
         drop.modelId = "Model-Two";
         ASSERT_TRUE(applyModelsOperation(state_, drop).accepted);
       }},
      {"the default provider's endpoint edited",
       [this] {
         ModelsOperation edit = on(ModelsOperationKind::updateProvider);
         edit.displayName = "B";
         edit.endpoint = "http://127.0.0.1:4001/v1/messages";
         edit.protocol = ProviderProtocol::anthropic_messages;
         ASSERT_TRUE(applyModelsOperation(state_, edit).accepted);
       }},
      {"the default provider's model failing a second test",
       [this] { testModel(kId, "Model-One", false); }},
      {"the default provider removed",
       [this] { ASSERT_TRUE(removeCustomProvider(state_, kId, 5).accepted); }},
  };
  // Each flow starts from a newly opened document, not from what the flow before it left.
  // SCOPED_TRACE puts the flow's name on any failure.
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    open(testing::readyProviderDocument("Model-One"));
    ASSERT_TRUE(state_.store.usable);
    // A failed ASSERT inside a flow returns from that lambda only, so the file checks below still
    // run.
    flow.run();
    const auto read = readModelsStoreDocument(file());
    // EXPECT with the guard below lets the remaining flows run when one file can't be read, and
    // prints that file's text.
    EXPECT_TRUE(read.has_value()) << file();
    if (read) {
      EXPECT_EQ(read->defaultSourceId, state_.store.document.defaultSourceId);
      EXPECT_EQ(read->defaultModelId, state_.store.document.defaultModelId);
      EXPECT_EQ(read->providers, state_.store.document.providers);
    }
    // And the store opens on it again, as the next start opens it.
    const std::string written = file();
    // The text is copied first and the store closed before it is opened again, so what follows
    // comes from the file's text and not from memory.
    coordinator_.close(state_);
    open(written);
    EXPECT_TRUE(state_.store.usable);
    // Opening must leave the text as it was, byte for byte: a file that loads but gets rewritten
    // on the way fails here.
    EXPECT_EQ(file(), written);
    coordinator_.close(state_);
  }
}

}  // namespace
}  // namespace app::models
