/*
 * Runs the selection operations against a coordinator opened on a document with one custom
 * provider, and checks the answer together with the store, its file and the execution slot. The
 * fixture's request builders copy the counters current at the moment of the call, so a request is
 * up to date unless a test spoils it. The refusal tables spoil one condition a row, make the call,
 * restore the state and compare the code. Accepted calls are followed through to the written file
 * and the published slot, and a scripted random source makes the drawn counters predictable.
 */
#include "app/models/selection_methods.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/scripted_random_test.h"
#include "app/models/coordinator_fixture_test.h"
#include "app/models/sorvik_catalog.h"
#include "tests/support/matchers.h"

namespace app::models {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;

constexpr std::string_view kId = testing::kReadyProviderId;

// The default provider with a second model, never tested.
std::string document() {
  // The extra entry begins with a comma because it continues the model list after "Model-One". The
  // literals used in the tests come from this document: source generation 4, catalog generation 2,
  // provider revision 5 and selection revision 77. "Stale" has ready generation 0, so it cannot be
  // selected until a test raises that to 4.
  return testing::readyProviderDocument(
      "Model-One",
      R"(,{"id":"Stale","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"untested","ready_source_generation":0})");
}

using testing::catalogOf;

class SelectionTest : public testing::CoordinatorFixture {
 protected:
  SelectionTest() : CoordinatorFixture(kId, "sk-selection-key") {}
  void SetUp() override {
    CoordinatorFixture::SetUp();
    state_.serviceOrigin = "https://service.example";
    open(document());
    // The tests on republishing withdraw this configuration and expect it back, so it has to be
    // there from the start.
    ASSERT_TRUE(slot_.installed);
  }
  // A catalog for alice (the Sorvik source follows it), and the Sorvik source made the default.
  void deliverAndChooseSorvik() {
    CatalogFetchStart f = beginCatalogFetch(state_, "alice", 5);
    ASSERT_TRUE(f.accepted);
    // Two models share a protocol and the third has another, so a test can change the model with
    // or without changing the protocol.
    ModelCatalogResult r = catalogOf("alice", {{"s-one", ProviderProtocol::anthropic_messages},
                                               {"s-two", ProviderProtocol::anthropic_messages},
                                               {"s-three", ProviderProtocol::openai_responses}});
    ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
    // The delivery itself selects the first listed model, which gives sorvikRequest a model to
    // name.
    ASSERT_EQ(state_.store.document.sorvik.modelId, "s-one");
    ASSERT_TRUE(selectDefaultModel(state_, sorvikRequest()).accepted);
    ASSERT_EQ(state_.store.document.defaultSourceId, "sorvik");
  }
  // The model id is a view into the live document, so the request is meant to be used at once and
  // built again after a change.
  SelectDefaultRequest sorvikRequest() const {
    const ModelsStore& d = state_.store.document;
    return {kSorvikSourceId, d.sorvik.modelId, d.sorvik.sourceGeneration, d.selectionRevision,
            state_.catalog.catalogGeneration};
  }
  // Takes the revision of the Sorvik selection, not the document's selection revision that
  // sorvikRequest uses; the two counters move separately.
  SorvikSelectionRequest configure(std::string_view model) const {
    return {kSorvikSourceId, model, state_.store.document.sorvik.selectionRevision, state_.catalog.catalogGeneration};
  }
};

// Every counter of a Sorvik default is checked before anything is copied; a refusal changes
// neither the store nor its file.
TEST_F(SelectionTest, ASorvikDefaultIsRefusedOnEveryStaleCounterAndStateBeforeAnythingChanges) {
  // The default is now exactly what sorvikRequest asks for. A row that got past its check would
  // reach the unchanged road and be accepted, so each refusal also shows that the check comes
  // before that shortcut.
  deliverAndChooseSorvik();
  // The qualifier is needed: inside its own initializer the local name already hides the method.
  const std::string file = this->file();
  const std::uint64_t revision = state_.store.document.selectionRevision;
  // A row spoils either the request through edit or the state through change; undo puts the state
  // back for the next row.
  struct Case {
    const char* what;
    std::function<void(SelectDefaultRequest&)> edit;
    std::function<void()> change;
    std::function<void()> undo;
    std::uint8_t code;
  };
  SorvikCatalogState& c = state_.catalog;
  const auto none = [] {};
  const Case cases[] = {
      {"a stale selection revision", [](SelectDefaultRequest& r) { r.expectedSelectionRevision += 1; }, none, none,
       kModelsGenerationMismatch},
      {"another source generation", [](SelectDefaultRequest& r) { r.expectedSourceGeneration += 1; }, none, none,
       kModelsGenerationMismatch},
      {"another catalog generation", [](SelectDefaultRequest& r) { r.expectedCatalogGeneration += 1; }, none, none,
       kModelsGenerationMismatch},
      {"a catalog model that is not the Sorvik selection", [](SelectDefaultRequest& r) { r.modelId = "s-two"; }, none,
       none, kModelsGenerationMismatch},
      {"a catalog that is not ready", [](SelectDefaultRequest&) {}, [&c] { c.sourceState = 4; },
       [&c] { c.sourceState = kCatalogReady; }, kModelsGenerationMismatch},
      {"a catalog of another principal", [](SelectDefaultRequest&) {}, [&c] { c.principal = "bob"; },
       [&c] { c.principal = "alice"; }, kModelsGenerationMismatch},
      {"a fetch in flight", [](SelectDefaultRequest&) {}, [&c] { c.fetchInFlight = true; },
       [&c] { c.fetchInFlight = false; }, kModelsOperationInProgress},
      {"a store not loaded", [](SelectDefaultRequest&) {}, [this] { state_.store.usable = false; },
       [this] { state_.store.usable = true; }, kModelsPersistenceUnavailable},
      {"shutting down", [](SelectDefaultRequest&) {}, [this] { wb_->shuttingDown = 1; },
       [this] { wb_->shuttingDown = 0; }, kModelsOperationInProgress},
      {"an execution configuration being replaced", [](SelectDefaultRequest&) {}, [this] { slot_.replacing = 1; },
       [this] { slot_.replacing = 0; }, kModelsOperationInProgress},
      {"a source generation of 0", [](SelectDefaultRequest& r) { r.expectedSourceGeneration = 0; }, none, none,
       kModelsCustomProviderInvalid},
  };
  for (const Case& k : cases) {
    // Built before change runs, so a row that alters the state meets a request that was current a
    // moment earlier.
    SelectDefaultRequest r = sorvikRequest();
    k.edit(r);
    k.change();
    const ModelsOutcome o = selectDefaultModel(state_, r);
    // Restored before the expectations, so the next row starts from the ready state whatever this
    // one answered.
    k.undo();
    EXPECT_FALSE(o.accepted) << k.what;
    EXPECT_EQ(o.code, k.code) << k.what;
  }
  // Comparing the revision as well as the file also catches a change made only in memory.
  EXPECT_EQ(state_.store.document.selectionRevision, revision);
  EXPECT_EQ(this->file(), file);
  // The same default again: accepted, nothing written.
  EXPECT_TRUE(selectDefaultModel(state_, sorvikRequest()).accepted);
  EXPECT_EQ(this->file(), file);
}

// The Sorvik selection: another model of the same protocol keeps the source generation, another
// protocol or another principal draws a new one, and a default on the Sorvik source moves with
// it under a new selection revision.
TEST_F(SelectionTest, TheSorvikSelectionKeepsItsGenerationOnlyForTheSamePrincipalAndProtocolAndTakesTheDefault) {
  deliverAndChooseSorvik();
  // A reference into the live document, so it shows the new selection after each commit, while
  // generation and revision are copies kept for comparison.
  const SorvikSource& source = state_.store.document.sorvik;
  const std::uint64_t generation = source.sourceGeneration;
  std::uint64_t revision = state_.store.document.selectionRevision;

  // "s-one" and "s-two" both use anthropic_messages, so only the model changes and the generation
  // must hold.
  ASSERT_TRUE(configureSorvikSelection(state_, configure("s-two")).accepted);
  EXPECT_EQ(source.modelId, "s-two");
  EXPECT_EQ(source.sourceGeneration, generation);
  EXPECT_EQ(state_.store.document.defaultModelId, "s-two");
  // Revisions are drawn at random and not counted up, so a test can only ask that the value
  // differs.
  EXPECT_NE(state_.store.document.selectionRevision, revision);
  EXPECT_NE(file().find(R"("default_selection":{"source_id":"sorvik","model_id":"s-two"})"), std::string::npos);
  EXPECT_EQ(slot_.modelId, "s-two");
  // The slot carries the document's new selection revision, which shows that the commit was
  // followed by a publish.
  EXPECT_EQ(slot_.revision, state_.store.document.selectionRevision);

  // Taken again because the commit above replaced the earlier value; the old one would let a
  // missing change pass.
  revision = state_.store.document.selectionRevision;
  ASSERT_TRUE(configureSorvikSelection(state_, configure("s-three")).accepted);
  EXPECT_NE(source.sourceGeneration, generation);  // another protocol
  EXPECT_EQ(source.protocol, std::optional(ProviderProtocol::openai_responses));
  EXPECT_EQ(state_.store.document.defaultModelId, "s-three");
  EXPECT_NE(state_.store.document.selectionRevision, revision);

  // The same model and protocol under another principal: a new source generation too.
  const std::uint64_t before = source.sourceGeneration;
  // Only the principal changes. The catalog generation stays, so the request is still current, and
  // the differing principal alone keeps the call off the unchanged road.
  state_.catalog.principal = "bob";
  ASSERT_TRUE(configureSorvikSelection(state_, configure("s-three")).accepted);
  EXPECT_EQ(source.principalRef, "bob");
  EXPECT_NE(source.sourceGeneration, before);
  EXPECT_EQ(state_.store.document.defaultModelId, "s-three");

  // Nothing to change: accepted without a write.
  const std::string file = this->file();
  const std::uint64_t sorvikRevision = source.selectionRevision;
  // Principal, model and protocol now all match, so the call returns before any token is drawn;
  // the Sorvik revision compared below would otherwise have moved.
  EXPECT_TRUE(configureSorvikSelection(state_, configure("s-three")).accepted);
  EXPECT_EQ(this->file(), file);
  EXPECT_EQ(source.selectionRevision, sorvikRevision);
}

TEST_F(SelectionTest, TheSorvikSelectionRefusesInItsOrder) {
  CatalogFetchStart f = beginCatalogFetch(state_, "alice", 5);
  ModelCatalogResult r = catalogOf("alice", {{"s-one", ProviderProtocol::anthropic_messages},
                                             {"s-two", ProviderProtocol::anthropic_messages}});
  ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
  SorvikCatalogState& c = state_.catalog;
  // Kept by value because one row sets the catalog's generation to 0 and its undo needs the old
  // number.
  const std::uint64_t generation = c.catalogGeneration;
  const std::string file = this->file();
  struct Case {
    const char* what;
    std::function<void(SorvikSelectionRequest&)> edit;
    std::function<void()> change;
    std::function<void()> undo;
    std::uint8_t code;
  };
  const auto none = [] {};
  // In the row asking 0 for 0 the two generations agree, so only the separate test for zero can
  // refuse it. "S-two" differs from a listed model by case alone, which shows that ids are
  // compared exactly.
  const Case cases[] = {
      {"an execution configuration being replaced", [](SorvikSelectionRequest&) {}, [this] { slot_.replacing = 1; },
       [this] { slot_.replacing = 0; }, kModelsOperationInProgress},
      {"a fetch in flight", [](SorvikSelectionRequest&) {}, [&c] { c.fetchInFlight = true; },
       [&c] { c.fetchInFlight = false; }, kModelsOperationInProgress},
      {"a store not loaded", [](SorvikSelectionRequest&) {}, [this] { state_.store.usable = false; },
       [this] { state_.store.usable = true; }, kModelsPersistenceUnavailable},
      {"a catalog not ready", [](SorvikSelectionRequest&) {}, [&c] { c.sourceState = 1; },
       [&c] { c.sourceState = kCatalogReady; }, kModelsGenerationMismatch},
      {"another catalog generation", [](SorvikSelectionRequest& q) { q.expectedCatalogGeneration += 1; }, none, none,
       kModelsGenerationMismatch},
      {"a stale Sorvik selection revision", [](SorvikSelectionRequest& q) { q.expectedSorvikSelectionRevision += 1; },
       none, none, kModelsGenerationMismatch},
      {"a catalog generation of 0 asked as 0", [](SorvikSelectionRequest& q) { q.expectedCatalogGeneration = 0; },
       [&c] { c.catalogGeneration = 0; }, [&c, generation] { c.catalogGeneration = generation; },
       kModelsGenerationMismatch},
      {"a catalog without its credential", [](SorvikSelectionRequest&) {}, [&c] { c.credentialPresent = false; },
       [&c] { c.credentialPresent = true; }, kModelsNoModels},
      {"a model the catalog does not list", [](SorvikSelectionRequest& q) { q.modelId = "S-two"; }, none, none,
       kModelsNoModels},
      {"a source that is not sorvik", [](SorvikSelectionRequest& q) { q.sourceId = kId; }, none, none, kModelsNoModels},
      {"a catalog without a principal", [](SorvikSelectionRequest&) {}, [&c] { c.principal.clear(); },
       [&c] { c.principal = "alice"; }, kModelsCustomProviderInvalid},
  };
  for (const Case& k : cases) {
    // "s-two" is not the current selection, so a row wrongly let through would change the document
    // and fail the checks after the loop.
    SorvikSelectionRequest q = configure("s-two");
    k.edit(q);
    k.change();
    const ModelsOutcome o = configureSorvikSelection(state_, q);
    k.undo();
    EXPECT_FALSE(o.accepted) << k.what;
    EXPECT_EQ(o.code, k.code) << k.what;
  }
  EXPECT_EQ(state_.store.document.sorvik.modelId, "s-one");
  EXPECT_EQ(this->file(), file);
}

// Each counter a selection draws is drawn again while it is 0 or repeats the one it replaces;
// a random source that fails refuses the change with local_resource_exhausted, on every road
// that draws, and leaves the store and its file as they were.
TEST_F(SelectionTest, EachDrawnCounterIsRedrawnWhileItRepeatsAndAFailingSourceChangesNothing) {
  deliverAndChooseSorvik();
  ScriptedRandom random;
  // The store's own source comes back however the test ends, before the scripted one goes.
  struct Restore {
    // A failed ASSERT returns from the test at once, so the source is put back by a destructor and
    // not by a last statement. Being declared after random, this object is destroyed before it.
    ModelsStoreState& store;
    IoInterface io;
    ~Restore() { store.file.io = io; }
  } restore{state_.store, state_.store.file.io};
  state_.store.file.io = random.io();
  const ModelsStore& d = state_.store.document;
  // Another protocol: the source generation, the Sorvik selection revision and, since the
  // default follows the Sorvik source, the selection revision; the commit draws from the real
  // source after them.
  random.values = {d.sorvik.sourceGeneration, 0, 1001, d.sorvik.selectionRevision, 1002, d.selectionRevision, 1003};
  random.thenReal = true;
  // The script is used up in order. For the source generation its present value and 0 are both
  // passed over and 1001 is kept; the Sorvik revision skips its own value and takes 1002; the
  // selection revision does the same and takes 1003.
  ASSERT_TRUE(configureSorvikSelection(state_, configure("s-three")).accepted);
  EXPECT_EQ(d.sorvik.sourceGeneration, 1001u);
  EXPECT_EQ(d.sorvik.selectionRevision, 1002u);
  EXPECT_EQ(d.selectionRevision, 1003u);

  // With an empty script and no fallback to the real source, the next draw fails.
  random.values.clear();
  random.next = 0;
  random.thenReal = false;
  const std::string file = this->file();
  // Both calls pass the checks with current counters, 1003 being the selection revision just
  // committed, so they fail at the draw. Going back to "s-one" changes the protocol again, so
  // there the first draw is the one for the source generation.
  const struct {
    const char* what;
    std::function<ModelsOutcome()> call;
  } failing[] = {
      {"a provider default", [this] { return selectDefaultModel(state_, {kId, "Model-One", 4, 1003, 2}); }},
      {"a Sorvik selection on another protocol", [this] { return configureSorvikSelection(state_, configure("s-one")); }},
  };
  for (const auto& c : failing) {
    const ModelsOutcome o = c.call();
    EXPECT_FALSE(o.accepted) << c.what;
    EXPECT_EQ(o.code, kModelsResourceExhausted) << c.what;
  }
  EXPECT_EQ(this->file(), file);
  EXPECT_EQ(d.defaultModelId, "s-three");

  // 1003 repeats the current selection revision and is passed over, so 1004 is kept. The real
  // source is allowed again for what the commit draws.
  random.values = {1003, 1004};
  random.next = 0;
  random.thenReal = true;
  ASSERT_TRUE(selectDefaultModel(state_, {kId, "Model-One", 4, 1003, 2}).accepted);
  EXPECT_EQ(d.selectionRevision, 1004u);
  random.values.clear();
  random.next = 0;
  random.thenReal = false;
  // The default is on the provider now, so choosing Sorvik is a real change and has to draw; on
  // the unchanged road the failing source would not be noticed.
  const ModelsOutcome o = selectDefaultModel(state_, sorvikRequest());
  EXPECT_FALSE(o.accepted);
  EXPECT_EQ(o.code, kModelsResourceExhausted);
  EXPECT_EQ(d.defaultModelId, "Model-One");
}

// A provider default: each stale counter and an unknown provider are refused before anything is
// copied, and a catalog fetch in flight, which concerns only the Sorvik source, does not hold it.
TEST_F(SelectionTest, AProviderDefaultIsRefusedOnEachStaleCounterButNotHeldByACatalogFetch) {
  // Edited in the live document so that "Stale" is ready at the provider's source generation, 4.
  // The base request is then acceptable, and the refusals below can only come from what each row
  // spoils.
  CustomModelRecord& stale = state_.store.document.providers[0].models[1];
  stale.testStatus = ModelTestStatus::connected;
  stale.readySourceGeneration = 4;
  const std::string file = this->file();
  const SelectDefaultRequest base{kId, "Stale", 4, 77, 2};
  // Each row differs from base in one field: 76 for 77, 5 for 4, 3 for 2, or a provider id the
  // document lacks.
  const struct {
    const char* what;
    SelectDefaultRequest request;
    std::uint8_t code;
  } cases[] = {
      {"a stale selection revision", {kId, "Stale", 4, 76, 2}, kModelsGenerationMismatch},
      {"another source generation", {kId, "Stale", 5, 77, 2}, kModelsGenerationMismatch},
      {"another catalog generation", {kId, "Stale", 4, 77, 3}, kModelsGenerationMismatch},
      {"an id no provider has", {"custom-provider-ffffffffffffffffffffffffffffffff", "Stale", 4, 77, 2},
       kModelsCustomProviderInvalid},
  };
  for (const auto& c : cases) {
    const ModelsOutcome o = selectDefaultModel(state_, c.request);
    EXPECT_FALSE(o.accepted) << c.what;
    EXPECT_EQ(o.code, c.code) << c.what;
  }
  state_.store.usable = false;
  EXPECT_EQ(selectDefaultModel(state_, base).code, kModelsPersistenceUnavailable);
  state_.store.usable = true;
  EXPECT_EQ(this->file(), file);
  EXPECT_EQ(state_.store.document.defaultModelId, "Model-One");

  // The same base request that was refused while the store was not usable now passes, although a
  // Sorvik request would be refused in this state.
  state_.catalog.fetchInFlight = true;
  ASSERT_TRUE(selectDefaultModel(state_, base).accepted);
  state_.catalog.fetchInFlight = false;
  EXPECT_NE(this->file().find(R"("model_id":"Stale"})"), std::string::npos);
  EXPECT_NE(state_.store.document.selectionRevision, 77u);
  EXPECT_EQ(slot_.modelId, "Stale");
}

// A call that finds the selection as asked writes nothing, yet still brings the execution
// configuration in line with the store and re-checks the scheduled tasks: a withdrawn
// configuration comes back for the same default, on each of the three roads that skip the write.
TEST_F(SelectionTest, AnUnchangedSelectionWritesNothingButRepublishesAndRechecksTheScheduledTasks) {
  int rechecked = 0;
  // The lambda captures nothing so that it can serve as a plain function pointer; the counter
  // reaches it through the context argument.
  state_.scheduledRecheck = {&rechecked, [](void* c) noexcept { ++*static_cast<int*>(c); }};
  // Its result is asserted before each call, since finding the slot installed afterwards proves
  // something only if it was empty before.
  const auto withdrawn = [this] {
    retireExecutionConfig(state_.execution);
    return !slot_.installed;
  };

  ASSERT_TRUE(withdrawn());
  std::string file = this->file();
  // These are the document's own counters and its present default, so the call takes the provider
  // road that skips the write.
  EXPECT_TRUE(selectDefaultModel(state_, {kId, "Model-One", 4, 77, 2}).accepted);
  EXPECT_EQ(this->file(), file);
  EXPECT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.modelId, "Model-One");
  EXPECT_EQ(rechecked, 1);

  deliverAndChooseSorvik();
  // Choosing Sorvik as the default goes through accept and runs the recheck too, so the count
  // starts again here.
  rechecked = 0;
  ASSERT_TRUE(withdrawn());
  file = this->file();
  EXPECT_TRUE(selectDefaultModel(state_, sorvikRequest()).accepted);
  EXPECT_EQ(this->file(), file);
  EXPECT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.modelId, "s-one");
  EXPECT_EQ(rechecked, 1);

  ASSERT_TRUE(withdrawn());
  // The delivery already selected "s-one" for alice with this protocol, so nothing differs and no
  // write follows.
  EXPECT_TRUE(configureSorvikSelection(state_, configure("s-one")).accepted);
  EXPECT_EQ(this->file(), file);
  EXPECT_TRUE(slot_.installed);
  // The count was not reset after the second road, so 2 means one recheck for each of the last two
  // calls.
  EXPECT_EQ(rechecked, 2);
}

// A key whose deletion the credential store refused earlier is deleted again with the next
// committed selection, and leaves the file's list.
TEST_F(SelectionTest, ACommittedSelectionSweepsTheKeysStillWaitingForDeletion) {
  constexpr std::string_view kGone = "custom-provider-ffffffffffffffffffffffffffffffff";
  // SetUp has already opened the plain document, so the state is closed before another one is
  // opened in its place.
  coordinator_.close(state_);
  keys_.keys[std::string(kGone)] = "sk-removed-provider";
  // Set before the open, so that neither the opening nor the catalog delivery can delete the key
  // ahead of the selection under test.
  keys_.refuseDeletes = true;
  std::string pending = document();
  const std::string empty = R"("pending_credential_deletions":[])";
  pending.replace(pending.find(empty), empty.size(),
                  R"("pending_credential_deletions":[")" + std::string(kGone) + R"("])");
  open(pending);
  CatalogFetchStart f = beginCatalogFetch(state_, "alice", 5);
  ASSERT_TRUE(f.accepted);
  ModelCatalogResult r = catalogOf("alice", {{"s-one", ProviderProtocol::anthropic_messages}});
  ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
  // Confirms that the id is still listed after the delivery; otherwise the last checks could pass
  // without the selection sweeping anything.
  ASSERT_EQ(file().find(empty), std::string::npos);

  keys_.refuseDeletes = false;
  // The default moves from the provider to Sorvik, which makes this a real commit; the unchanged
  // road writes nothing and would not sweep.
  ASSERT_TRUE(selectDefaultModel(state_, sorvikRequest()).accepted);
  EXPECT_EQ(keys_.keys.count(kGone), 0u);
  EXPECT_NE(file().find(empty), std::string::npos);
  EXPECT_NE(file().find(R"("default_selection":{"source_id":"sorvik","model_id":"s-one"})"), std::string::npos);
}

// The two mutations on a copy, each refusal on its own.
TEST_F(SelectionTest, TheDefaultMutationsRefuseEachUnfitSelection) {
  struct Case {
    const char* what;
    std::function<void(ModelsStore&)> edit;
    std::string_view provider;
    std::uint64_t providerRevision;
    std::string_view model;
    std::uint64_t selectionRevision;
    Error error;
  };
  const auto none = [](ModelsStore&) {};
  // Provider revision 5 and selection revision 78 are the values that fit, the document itself
  // being at 77. A row departs from them, or from a ready provider and model, in one respect, so
  // its error belongs to that respect.
  const Case cases[] = {
      {"a selection revision of 0", none, kId, 5, "Model-One", 0, Error::InvalidProvider},
      {"the store's own selection revision", none, kId, 5, "Model-One", 77, Error::InvalidProvider},
      {"an unknown provider", none, "custom-provider-ffffffffffffffffffffffffffffffff", 5, "Model-One", 78,
       Error::ProviderNotFound},
      {"another provider revision", none, kId, 6, "Model-One", 78, Error::GenerationMismatch},
      {"a provider still configuring", [](ModelsStore& s) { s.providers[0].state = ProviderState::configuring; }, kId,
       5, "Model-One", 78, Error::InvalidProvider},
      {"a provider without its key", [](ModelsStore& s) { s.providers[0].credentialStatus = CredentialStatus::missing; },
       kId, 5, "Model-One", 78, Error::InvalidProvider},
      {"a disabled provider", [](ModelsStore& s) { s.providers[0].enabled = false; }, kId, 5, "Model-One", 78,
       Error::InvalidProvider},
      {"a model id differing in case", none, kId, 5, "model-one", 78, Error::ModelNotFound},
      {"a provider without models", [](ModelsStore& s) { s.providers[0].models.clear(); }, kId, 5, "Model-One", 78,
       Error::ModelNotFound},
      {"an untested model", none, kId, 5, "Stale", 78, Error::InvalidProvider},
      {"a model tested for an earlier endpoint",
       [](ModelsStore& s) {
         // Marked as connected, yet ready for generation 3 while the source is at 4: the status
         // does not help when the generation is old.
         s.providers[0].models[1].testStatus = ModelTestStatus::connected;
         s.providers[0].models[1].readySourceGeneration = 3;
       },
       kId, 5, "Stale", 78, Error::InvalidProvider},
  };
  for (const Case& c : cases) {
    // A fresh clone for each row keeps one row's edit out of the next and leaves the live document
    // alone.
    auto copy = cloneModelsDocument(state_.store.document);
    ASSERT_TRUE(copy.has_value());
    c.edit(*copy);
    EXPECT_THAT(selectCustomDefault(*copy, c.provider, c.providerRevision, c.model, c.selectionRevision),
                ErrorIs(c.error))
        << c.what;
    // A refused mutation must leave the copy itself unchanged, not just return an error.
    EXPECT_EQ(copy->defaultModelId, "Model-One") << c.what;
    EXPECT_EQ(copy->selectionRevision, 77u) << c.what;
  }
  auto copy = cloneModelsDocument(state_.store.document);
  ASSERT_TRUE(copy.has_value());
  // Only the ready generation is raised and the test status stays untested: selectCustomDefault
  // decides by the generation and does not read the status.
  copy->providers[0].models[1].readySourceGeneration = 4;
  ASSERT_TRUE(selectCustomDefault(*copy, kId, 5, "Stale", 78).has_value());
  EXPECT_EQ(copy->defaultSourceId, kId);
  EXPECT_EQ(copy->defaultModelId, "Stale");
  EXPECT_EQ(copy->selectionRevision, 78u);

  // The Sorvik default needs a Sorvik selection and a new selection revision.
  EXPECT_THAT(selectSorvikDefault(*copy, 79), ErrorIs(Error::InvalidData));
  // With principal and model set the copy has a Sorvik selection, so the next two refusals come
  // from the revision alone: 0, and 78, which the copy took on just above.
  copy->sorvik.principalRef = "alice";
  copy->sorvik.modelId = "s-one";
  EXPECT_THAT(selectSorvikDefault(*copy, 0), ErrorIs(Error::InvalidData));
  EXPECT_THAT(selectSorvikDefault(*copy, 78), ErrorIs(Error::InvalidData));
  ASSERT_TRUE(selectSorvikDefault(*copy, 79).has_value());
  EXPECT_EQ(copy->defaultSourceId, "sorvik");
  // The caller passed no model; this one was taken from the copy's Sorvik selection.
  EXPECT_EQ(copy->defaultModelId, "s-one");
  EXPECT_EQ(copy->selectionRevision, 79u);
}

}  // namespace
}  // namespace app::models
