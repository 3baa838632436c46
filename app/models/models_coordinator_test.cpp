/*
 * Drives the models layer through its public calls and checks four things side by side: the
 * document in memory, the bytes of models.json, the fake key store and the execution slot. All but
 * two tests share one fixture, whose state is opened from a JSON text, edited or called, and then
 * compared. Data runs from the file into the store document, from there through a publish into the
 * slot, and stored bindings and tasks are then matched against that slot. Counters such as
 * revisions and generations tie the steps together, so a request built before a counter moved is
 * refused. A test that opens a second document closes the first one beforehand.
 */
#include "app/models/models_coordinator.h"

#include "app/models/coordinator_fixture_test.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/models/models_open.h"
#include "app/models/models_reply.h"
#include "app/models/models_view.h"
#include "app/models/task_readiness.h"
#include "app/models/sorvik_catalog.h"
#include "app/models/selection_methods.h"
#include "app/models/provider_creation.h"
#include "app/models/provider_credentials.h"
#include "app/models/model_tests.h"
#include "app/models/redact_everywhere.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace app::models {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;

// The fixed prefix followed by 32 lower-case hex digits is the form a provider id must have:
// creation refuses a drawn id of another form, and the key sweep deletes only keys whose ids have
// it.
constexpr std::string_view kId = "custom-provider-0123456789abcdef0123456789abcdef";
// Shaped like a real provider id but absent from every document opened here, so a refusal that
// involves it comes from the lookup and not from the id's form.
constexpr std::string_view kOther = "custom-provider-ffffffffffffffffffffffffffffffff";

// Builds a store with one ready provider and one connected model. The model id goes in twice, as
// the default selection and as the model's own id, so the default names a model that exists. The
// counters differ from each other (selection 77, provider 5, source 4, catalog 2), which makes a
// mix-up of two of them visible. The id is pasted in without JSON escaping, so it must be plain
// text.
std::string document(std::string_view modelId = "Model-One") {
  return R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + std::string(kId) + R"(","model_id":")" +
         std::string(modelId) +
         R"("},"selection_revision":77,"pending_credential_deletions":[],"custom_providers":[{"id":")" +
         std::string(kId) +
         R"(","display_name":"A","normalized_base_url":"http://127.0.0.1:4000/v1/messages",)"
         R"("protocol":"anthropic_messages","state":"ready","credential_status":"ready","enabled":true,)"
         R"("provider_revision":5,"source_generation":4,"catalog_generation":2,"models":[)"
         R"({"id":")" +
         std::string(modelId) +
         R"(","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected","ready_source_generation":4}]}]})";
}

// Hands the base the provider id and key that go with document(), so opening that text finds a key
// for its provider and can install it. Tests that need an empty key store clear keys_.keys first.
class CoordinatorTest : public testing::CoordinatorFixture {
 protected:
  CoordinatorTest() : CoordinatorFixture(kId, "sk-coordinator-key") {}
  // The binding that matches document() exactly: source generation 4, then selection revision 77.
  // Tests spoil one field of a fresh copy at a time. If the counters in document() change, these
  // two numbers must change with them.
  StoredBinding current() const {
    return StoredBinding{kId, "Model-One", 4, 77, ProviderProtocol::anthropic_messages};
  }
};

// No publish is called here: opening alone has to load the store, prepare the index and fill the
// slot with the key found for the default provider.
TEST_F(CoordinatorTest, OpeningPublishesTheDefaultSelection) {
  open(document());
  EXPECT_TRUE(state_.store.usable);
  ASSERT_NE(state_.index, nullptr);
  // Capacity is checked and not size, because the index is still empty at this point. The room for
  // a full catalog is already reserved when the store opens.
  EXPECT_GE(state_.index->entries.capacity(), kCatalogIndexEntries);
  EXPECT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.credential, "sk-coordinator-key");
  EXPECT_EQ(state_.catalog.sourceState, 0);  // the empty catalog: needs authentication
}

// The state root must be an absolute path. A relative one is refused with an error, unlike an
// absolute path to a folder that does not exist, where the open succeeds and the store merely
// reports itself unavailable.
TEST_F(CoordinatorTest, ARelativeStateRootIsRefused) {
  EXPECT_THAT(coordinator_.open(state_, posixStoreIo(), "state", keys_.callbacks()),
              ErrorIs(Error::CustomProvidersDirectoryUnavailable));
  // Takes the place of the refused open, after which the store can still be asked for its health.
  // The answer is unavailable and not recovery_required, as no folder is open in which anything
  // could be recovered.
  coordinator_.skipOpen(state_);
  EXPECT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::unavailable);
}

// Works through one shared state in stages: first the binding's own fields, then the health of the
// skill stores, then the key, then shutdown. The last two stages are not undone, so a new stage
// that needs a working configuration has to go before them.
TEST_F(CoordinatorTest, StoredBindingsAreCheckedAgainstWhatWouldRunNow) {
  open(document());
  ASSERT_TRUE(slot_.installed);
  EXPECT_TRUE(resolveRunModel(state_, current()).has_value());
  struct Case {
    const char* what;
    std::function<void(StoredBinding&)> edit;
    Error expected;
  };
  // Two refusals are told apart. A counter of 0 counts as no usable stamp and gives
  // ExecutionUnavailable; a counter that is set but different, such as revision 78 against the
  // current 77, gives ExecutionGenerationMismatch, as does a different model, protocol or source.
  const Case cases[] = {
      {"selection revision 0", [](StoredBinding& b) { b.selectionRevision = 0; }, Error::ExecutionUnavailable},
      {"source generation 0", [](StoredBinding& b) { b.sourceGeneration = 0; }, Error::ExecutionUnavailable},
      {"another selection revision", [](StoredBinding& b) { b.selectionRevision = 78; },
       Error::ExecutionGenerationMismatch},
      {"another source generation", [](StoredBinding& b) { b.sourceGeneration = 5; },
       Error::ExecutionGenerationMismatch},
      {"model id differing in case", [](StoredBinding& b) { b.modelId = "model-one"; },
       Error::ExecutionGenerationMismatch},
      {"another protocol", [](StoredBinding& b) { b.protocol = ProviderProtocol::openai_chat_completions; },
       Error::ExecutionGenerationMismatch},
      {"another provider", [](StoredBinding& b) { b.sourceId = kOther; }, Error::ExecutionGenerationMismatch},
      {"a Sorvik binding against the custom configuration", [](StoredBinding& b) { b.sourceId = kSorvikSourceId; },
       Error::ExecutionGenerationMismatch},
  };
  // Each pass starts from a fresh matching binding, so the one edited field is the sole cause of
  // the refusal.
  for (const Case& c : cases) {
    StoredBinding b = current();
    c.edit(b);
    EXPECT_THAT(resolveRunModel(state_, b), ErrorIs(c.expected)) << c.what;
  }
  // A skill store whose content cannot be trusted holds Runs back; a failed write does not.
  {
    auto stores = std::make_unique<ComposedStores>();
    wb_->stores = stores.get();
    using skills::SkillStoreHealth;
    struct Health {
      SkillStoreHealth enablement, management;
      bool runs;
    };
    // Either store can hold Runs back by itself, so each of the three blocking states is tried on
    // one side with the other side ready. The rows that let Runs through set both sides to the
    // same state.
    const Health healths[] = {
        {SkillStoreHealth::ready, SkillStoreHealth::ready, true},
        {SkillStoreHealth::unavailable, SkillStoreHealth::unavailable, true},
        {SkillStoreHealth::writeFailed, SkillStoreHealth::writeFailed, true},
        {SkillStoreHealth::readFailed, SkillStoreHealth::ready, false},
        {SkillStoreHealth::corrupt, SkillStoreHealth::ready, false},
        {SkillStoreHealth::outcomeUnknown, SkillStoreHealth::ready, false},
        {SkillStoreHealth::ready, SkillStoreHealth::readFailed, false},
        {SkillStoreHealth::ready, SkillStoreHealth::corrupt, false},
        {SkillStoreHealth::ready, SkillStoreHealth::outcomeUnknown, false},
    };
    for (const Health& h : healths) {
      stores->skills.stores.enablementHealth = h.enablement;
      stores->skills.stores.managementHealth = h.management;
      const auto resolved = resolveRunModel(state_, current());
      EXPECT_EQ(resolved.has_value(), h.runs) << static_cast<int>(h.enablement) << "/" << static_cast<int>(h.management);
      if (!h.runs) { EXPECT_THAT(resolved, ErrorIs(Error::ExecutionUnavailable)); }
    }
    // The Workbench only borrows this pointer. The stores are destroyed at the end of the block,
    // while the resolve calls below still go through the same Workbench.
    wb_->stores = nullptr;
  }
  // The key gone from the credential store: the build finds nothing to run.
  keys_.keys.clear();
  // Nothing was published since the key went away, so the slot still holds its copy. The refusal
  // shows that resolving looks the key up again and does not rely on what is installed.
  EXPECT_THAT(resolveRunModel(state_, current()), ErrorIs(Error::ExecutionUnavailable));
  // Shutting down, nothing runs.
  wb_->shuttingDown = 1;
  EXPECT_THAT(resolveRunModel(state_, current()), ErrorIs(Error::ExecutionUnavailable));
}

// A replacement that fails (the scheduled-task store cannot take the new credential) leaves the
// old configuration installed and matching, but records its failure: stored bindings are refused
// and tasks are not served until the next install succeeds. A withdrawal that fails the same way
// holds both back too.
TEST_F(CoordinatorTest, AFailedReplacementOrWithdrawalHoldsStoredBindingsBack) {
  open(document());
  ASSERT_TRUE(slot_.installed);
  ScheduledTaskStore scheduled;
  // The writer itself reports success, so the failures below come from the store's health value
  // alone and can be switched on and off by changing it between 5 and 1.
  scheduled.file.write = [](ScheduledTasksFileStore*, const char*, std::size_t) { return kStoreWritten; };
  scheduled.file.available = 1;
  scheduled.health = 5;  // a write of unknown outcome
  state_.execution.scheduled = &scheduled;
  // The task is pinned to the epoch of the configuration installed now. Failed publishes must
  // leave that epoch alone, so that the same task matches again after recovery without being bound
  // anew.
  const std::uint64_t epoch = slot_.epoch;
  // There is no executor in these inputs. That is enough here, because only configurationMismatch
  // is read from the answers.
  TaskReadinessInputs in{wb_.get(), &slot_, &state_, nullptr, true, false, true};
  TaskExecutionContext task;
  task.executionGeneration = epoch;
  task.modelId = "Model-One";
  task.protocol = ProviderProtocol::anthropic_messages;
  task.hasBinding = true;

  // The document still resolves to the configuration already installed, so the publish is forced
  // to make it attempt a replacement.
  app::publishExecutionConfig(state_.execution, /*force=*/true, false);
  // After the failure the slot still says installed and keeps its epoch, so those two fields alone
  // would make it look fit to serve. The failure is recorded in admissionReason and retireStatus.
  EXPECT_EQ(slot_.admissionReason, kAdmissionSchedulePersistenceOutcomeUnknown);
  EXPECT_EQ(slot_.retireStatus, kAdmissionSchedulePersistenceOutcomeUnknown);
  EXPECT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.epoch, epoch);
  EXPECT_THAT(resolveRunModel(state_, current()), ErrorIs(Error::ExecutionUnavailable));
  EXPECT_EQ(resolveTaskProviderModel(in, task).configurationMismatch, 1);

  // An install that succeeds clears it.
  scheduled.health = 1;
  app::publishExecutionConfig(state_.execution, /*force=*/true, false);
  EXPECT_EQ(slot_.retireStatus, kAdmissionNone);
  EXPECT_TRUE(resolveRunModel(state_, current()).has_value());
  EXPECT_EQ(resolveTaskProviderModel(in, task).configurationMismatch, 0);

  scheduled.health = 5;
  const std::string source = state_.store.document.defaultSourceId;
  state_.store.document.defaultSourceId.clear();  // nothing resolves: the configuration is withdrawn
  // No force is needed: going from an installed configuration to none is a change in itself.
  app::publishExecutionConfig(state_.execution, false, false);
  // Put back before the checks. With the default still empty, the refusals below would come from
  // the missing default and would prove nothing about the failed withdrawal.
  state_.store.document.defaultSourceId = source;
  // The withdrawal did not go through, so the old configuration is still in the slot, key
  // included. It is the recorded status that keeps it from being used.
  EXPECT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.credential, "sk-coordinator-key");
  EXPECT_EQ(slot_.retireStatus, kAdmissionSchedulePersistenceOutcomeUnknown);
  EXPECT_THAT(resolveRunModel(state_, current()), ErrorIs(Error::ExecutionUnavailable));
  EXPECT_EQ(resolveTaskProviderModel(in, task).configurationMismatch, 1);

  scheduled.health = 1;
  app::publishExecutionConfig(state_.execution, /*force=*/true, false);
  EXPECT_EQ(slot_.admissionReason, kAdmissionNone);
  EXPECT_EQ(slot_.retireStatus, kAdmissionNone);
  EXPECT_TRUE(resolveRunModel(state_, current()).has_value());
  EXPECT_EQ(resolveTaskProviderModel(in, task).configurationMismatch, 0);
  // The state outlives this local store, so the pointer is dropped before the store goes out of
  // scope.
  state_.execution.scheduled = nullptr;
}

// A stored binding of a custom provider whose configuration is still installed and matching is
// not what would run now once the provider is no longer ready, enabled and keyed, or the key
// service has gone: a mismatch, not a mere "nothing runs now".
TEST_F(CoordinatorTest, AStoredCustomBindingNeedsItsProviderReadyEnabledAndTheKeyService) {
  open(document());
  ASSERT_TRUE(slot_.installed);
  ASSERT_TRUE(resolveRunModel(state_, current()).has_value());
  // The edits below change the record in memory and are not published, so the slot stays installed
  // and the refusal has to come from the record. The reference stays valid because no provider is
  // added or removed meanwhile.
  CustomProviderRecord& p = state_.store.document.providers[0];
  // Each undo must restore exactly what its edit changed. The next case, and the final check, need
  // every other condition to hold.
  const struct {
    const char* what;
    std::function<void()> edit, undo;
  } cases[] = {
      {"disabled", [&] { p.enabled = false; }, [&] { p.enabled = true; }},
      {"configuring", [&] { p.state = ProviderState::configuring; }, [&] { p.state = ProviderState::ready; }},
      {"its key missing", [&] { p.credentialStatus = CredentialStatus::missing; },
       [&] { p.credentialStatus = CredentialStatus::ready; }},
      {"no key service", [&] { state_.store.credentials.present = false; },
       [&] { state_.store.credentials.present = true; }},
  };
  for (const auto& c : cases) {
    c.edit();
    EXPECT_THAT(resolveRunModel(state_, current()), ErrorIs(Error::ExecutionGenerationMismatch)) << c.what;
    c.undo();
  }
  // Resolves again once all edits are undone, so each refusal above belonged to its own edit and
  // nothing was left changed.
  EXPECT_TRUE(resolveRunModel(state_, current()).has_value());
}

// The file claims a ready key that the key store does not have. Opening still succeeds: it
// corrects the document, writes the correction back and installs nothing.
TEST_F(CoordinatorTest, NoConfigurationMeansUnavailable) {
  tmp_.write("models.json", document());
  keys_.keys.clear();
  ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
  // The vanished key was recorded and committed; the slot stays empty with reason 3.
  EXPECT_FALSE(slot_.installed);
  EXPECT_EQ(slot_.admissionReason, kAdmissionInvalidCandidate);
  // A key found missing at opening costs the provider its default selection. Replacing a key on
  // purpose is different: there the default stays and waits for a passing test.
  EXPECT_FALSE(state_.store.document.hasDefaultSelection());
  EXPECT_NE(TempDir::read(tmp_.file("models.json")).find(R"("credential_status":"missing")"), std::string::npos);
  EXPECT_THAT(resolveRunModel(state_, current()), ErrorIs(Error::ExecutionUnavailable));
}

TEST_F(CoordinatorTest, TheEmptySorvikCatalogMatchesNothing) {
  open(document());
  state_.store.document.sorvik.principalRef = "principal";
  // A match draws on two places: source generation 9 comes from the store document, the catalog
  // generation from the catalog in memory. With only the document filled in, there is no catalog
  // entry to match.
  state_.store.document.sorvik.sourceGeneration = 9;
  EXPECT_FALSE(sorvikModelMatches(state_, kSorvikSourceId, "m", 9, 1, ProviderProtocol::anthropic_messages));
  // A filled catalog matches only its exact model, protocol and generations.
  state_.catalog.models.push_back({"m", ProviderProtocol::anthropic_messages});
  // The catalog's principal has to equal the principalRef set in the document above. The flags,
  // state, generation and credential set next make up the rest of a usable catalog.
  state_.catalog.principal = "principal";
  state_.catalog.loaded = 1;
  state_.catalog.hasData = 1;
  state_.catalog.sourceState = kCatalogReady;
  state_.catalog.catalogGeneration = 3;
  state_.catalog.serviceCredential = "service";
  state_.catalog.credentialPresent = true;
  // The full match, with source generation 9 and catalog generation 3. Each of the next five calls
  // changes one argument: the model's case, the catalog generation, the source generation, the
  // protocol, and the source id.
  EXPECT_TRUE(sorvikModelMatches(state_, kSorvikSourceId, "m", 9, 3, ProviderProtocol::anthropic_messages));
  EXPECT_FALSE(sorvikModelMatches(state_, kSorvikSourceId, "M", 9, 3, ProviderProtocol::anthropic_messages));
  EXPECT_FALSE(sorvikModelMatches(state_, kSorvikSourceId, "m", 9, 4, ProviderProtocol::anthropic_messages));
  EXPECT_FALSE(sorvikModelMatches(state_, kSorvikSourceId, "m", 8, 3, ProviderProtocol::anthropic_messages));
  EXPECT_FALSE(sorvikModelMatches(state_, kSorvikSourceId, "m", 9, 3, ProviderProtocol::openai_responses));
  EXPECT_FALSE(sorvikModelMatches(state_, kId, "m", 9, 3, ProviderProtocol::anthropic_messages));
  EXPECT_TRUE(modelRefMatches(state_.catalog, "principal", "m"));
  // The principal is compared in full: "principal2" begins with the right text and still does not
  // match.
  EXPECT_FALSE(modelRefMatches(state_.catalog, "principal2", "m"));
  EXPECT_EQ(catalogModelProtocol(state_.catalog, "m"), ProviderProtocol::anthropic_messages);
  // Loaded but without its data, or not loaded, the catalog names no model.
  state_.catalog.hasData = 0;
  // The entry for "m" is still in the models list here. Readers must go by the flags and not by
  // the list being empty.
  EXPECT_FALSE(modelRefMatches(state_.catalog, "principal", "m"));
  EXPECT_EQ(catalogModelProtocol(state_.catalog, "m"), std::nullopt);
  EXPECT_FALSE(sorvikModelMatches(state_, kSorvikSourceId, "m", 9, 3, ProviderProtocol::anthropic_messages));
  state_.catalog.hasData = 1;
  // hasData was set back first, so loaded is the only flag that is off and each of the two is
  // shown to be enough alone.
  state_.catalog.loaded = 0;
  EXPECT_FALSE(modelRefMatches(state_.catalog, "principal", "m"));
  EXPECT_EQ(catalogModelProtocol(state_.catalog, "m"), std::nullopt);
  state_.catalog.loaded = 1;
}

TEST_F(CoordinatorTest, ResetRecoversOnlyAStoreThatCouldNotBeLoaded) {
  open("{");
  EXPECT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::recovery_required);
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")), "{");
  // A reset carries the Workbench revision its caller last saw. With 12 current, a request made
  // against 11 is stale and gets code 4.
  wb_->revision = 12;
  ResetOutcome stale = coordinator_.reset(state_, 11);
  EXPECT_FALSE(stale.accepted);
  EXPECT_EQ(stale.code, 4);
  state_.catalog.fetchInFlight = true;
  EXPECT_EQ(coordinator_.reset(state_, 12).code, 10);
  EXPECT_EQ(coordinator_.reset(state_, 11).code, 4);  // the revision is looked at before the fetch
  state_.catalog.fetchInFlight = false;
  // None of the refused resets has touched the damaged file, which is still the only copy of what
  // was there.
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")), "{");

  // A failed fetch left its message; the reset's fresh catalog drops it.
  state_.catalog.failureMessage = "catalog service said no";
  state_.catalog.reason = 3;
  // A static can be used in the hook without a capture. It is set to 0 separately because a static
  // keeps its value when the test runs more than once in one process.
  static int scheduledPersists;
  scheduledPersists = 0;
  state_.store.hooks.persistScheduledTasksWithMasking = [](void*) noexcept { ++scheduledPersists; };
  ResetOutcome done = coordinator_.reset(state_, 12);
  state_.store.hooks.persistScheduledTasksWithMasking = nullptr;
  EXPECT_TRUE(done.accepted);
  EXPECT_EQ(scheduledPersists, 1) << "the scheduled tasks are checked against the new binding";
  EXPECT_TRUE(state_.catalog.failureMessage.empty());
  EXPECT_EQ(state_.catalog.reason, 0);
  EXPECT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::ready);
  // Compared as whole text, so the order of the fields and the revision starting over at 0 are
  // fixed too. Other tests here open this same text as their empty store.
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")),
            R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":0,)"
            R"("pending_credential_deletions":[],"custom_providers":[]})");
  // The damaged document stays beside it under the recovery name, and nothing else is left.
  std::vector<std::string> kept;
  // Collects every other name in the folder, so a temporary file left by the write would show up
  // as a second entry and fail the count.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    const std::string n = e.path().filename().string();
    if (n != "models.json") kept.push_back(n);
  }
  ASSERT_EQ(kept.size(), 1u);
  // Of the 37 characters, ".models.recovery." takes 17 and ".bak" takes 4, which leaves 16 for the
  // part that varies from one recovery copy to the next.
  EXPECT_TRUE(kept[0].starts_with(".models.recovery.") && kept[0].ends_with(".bak") && kept[0].size() == 37) << kept[0];
  EXPECT_EQ(TempDir::read(tmp_.file(kept[0])), "{");
  // Loaded now: a second reset is refused.
  ResetOutcome again = coordinator_.reset(state_, 12);
  // Code 7 means the store is already loaded. It is kept apart from 4 for a stale revision and 10
  // for a fetch in progress.
  EXPECT_FALSE(again.accepted);
  EXPECT_EQ(again.code, 7);
}

// The reset recovers only a store whose folder is open: with the folder not open (health
// "unavailable") it is refused, and so is one whose "models.json" still cannot be read (0 bytes
// or more than 65,536 are read errors, not a missing file); the file is left as it is.
TEST_F(CoordinatorTest, AResetWithoutTheFolderOrWithAnUnreadableFileReplacesNothing) {
  // An absolute path to a folder that does not exist. Opening it is no error, but the store is
  // unavailable, and neither the open nor the reset may create the folder.
  const std::string missing = tmp_.path() + "/not-there";
  ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), missing, keys_.callbacks()).has_value());
  ASSERT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::unavailable);
  ResetOutcome refused = coordinator_.reset(state_, wb_->revision);
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(modelsErrorCodeWord(refused.code), "custom_provider_persistence_unavailable");
  EXPECT_FALSE(std::filesystem::exists(missing));
  coordinator_.close(state_);

  // The two sizes sit just outside the readable range: 0 bytes, and 65,537, one more than the
  // limit of 65,536.
  for (const std::size_t size : {std::size_t{0}, std::size_t{65'537}}) {
    SCOPED_TRACE(size);
    const std::string bytes(size, ' ');
    open(bytes);
    ASSERT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::recovery_required);
    refused = coordinator_.reset(state_, wb_->revision);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(modelsErrorCodeWord(refused.code), "custom_provider_persistence_unavailable");
    // The refusal has the same code word as the one for the absent folder, but the health stays
    // recovery_required, since this folder is open and a later reset can still work.
    EXPECT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::recovery_required);
    EXPECT_EQ(file(), bytes);
    coordinator_.close(state_);
  }
}

// Fills the catalog and its fetch fields with values that differ from the expected ones first, so
// each check after the close shows that the field really was cleared.
TEST_F(CoordinatorTest, ClosingLeavesTheCatalogUnauthorisedAndEmpty) {
  open("{");
  state_.catalog.serviceCredential = "catalog-credential";
  state_.catalog.credentialPresent = true;
  state_.catalog.failureMessage = "catalog service said no";
  state_.catalog.fetchInFlight = true;
  state_.catalog.fetchAttemptId = 4;
  state_.catalog.fetchPrincipal = "principal";
  state_.catalog.fetchRequestedGeneration = 9;
  state_.catalog.catalogGeneration = 3;
  coordinator_.close(state_);
  EXPECT_EQ(catalogReasonWord(state_.catalog.reason), "authorization_unavailable");
  EXPECT_EQ(state_.catalog.sourceState, 0);
  EXPECT_TRUE(state_.catalog.failureMessage.empty());
  EXPECT_TRUE(state_.catalog.serviceCredential.empty());
  EXPECT_FALSE(state_.catalog.credentialPresent);
  EXPECT_FALSE(state_.catalog.fetchInFlight);
  // With the attempt id back at 0, an answer still on its way for attempt 4 no longer names the
  // current attempt.
  EXPECT_EQ(state_.catalog.fetchAttemptId, 0u);
  EXPECT_TRUE(state_.catalog.fetchPrincipal.empty());
  EXPECT_EQ(state_.catalog.fetchRequestedGeneration, 0u);
  EXPECT_EQ(state_.catalog.catalogGeneration, 0u);
  EXPECT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::unavailable);
}

// The reset sets the damaged file aside before it replaces anything. If that copy cannot be made
// the whole reset stops, as going on would destroy the only copy.
TEST_F(CoordinatorTest, AResetThatCannotKeepTheDamagedFileAsideReplacesNothing) {
  open("{\"schema\":2,\"damaged");
  ASSERT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::recovery_required);
  // The copy's random name is the first draw of the reset: it fails, the write's would not.
  FaultingIo faulting(posixStoreIo());
  // Only the store's file calls go through the faulting layer, and only for this one reset. The
  // real calls are put back right after it, before the local object is gone.
  state_.store.file.io = faulting.io();
  faulting.arm(IoOp::randomBytes, 1);
  ResetOutcome refused = coordinator_.reset(state_, wb_->revision);
  state_.store.file.io = posixStoreIo();
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::recovery_required);
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")), "{\"schema\":2,\"damaged");
}

TEST_F(CoordinatorTest, AResetKeepsAFileThatBecameReadableAndListsLostProvidersForDeletion) {
  open("{");
  // The file was mended meanwhile: the reset reads and keeps it, and publishes its default.
  tmp_.write("models.json", document());
  // The reset reads the file again before it decides to start over, so a file that has become
  // valid since the open is loaded instead of replaced.
  ASSERT_TRUE(coordinator_.reset(state_, wb_->revision).accepted);
  EXPECT_EQ(state_.store.document.providers.size(), 1u);
  EXPECT_TRUE(slot_.installed);
  // Byte for byte the mended file: keeping it did not move a revision or generation.
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")), document());
  closeModelsCoordinator(state_);
  retireExecutionConfig(state_.execution);

  // A store that knew a provider and then met an invalid file starts over, deleting its key.
  open(document());
  ASSERT_TRUE(state_.store.usable);
  // The document in memory still lists the provider although the store is marked unusable. That
  // list is how the reset learns which key would be orphaned when it starts over.
  state_.store.usable = false;  // as after a write of unknown outcome
  tmp_.write("models.json", "not json");
  ASSERT_TRUE(coordinator_.reset(state_, wb_->revision).accepted);
  EXPECT_TRUE(state_.store.document.providers.empty());
  ASSERT_EQ(keys_.deleted.size(), 1u);
  EXPECT_EQ(keys_.deleted[0], kId);
  // The provider's id was listed for deletion, its key deleted and the id taken off the list
  // again, all within the one reset.
  EXPECT_TRUE(state_.store.document.pendingCredentialDeletions.empty());
  EXPECT_FALSE(slot_.installed);
}

// Starting over lists the lost providers' keys for deletion within the list's 32 entries: one
// more is refused as a full list is everywhere, and nothing is replaced.
TEST_F(CoordinatorTest, AResetThatWouldListMoreKeysThanTheListHoldsReplacesNothing) {
  struct Case {
    int waiting;
    bool accepted;
  };
  // The provider in document() adds its own key to those waiting: 32 + 1 = 33 is one too many,
  // while 31 + 1 = 32 just fits.
  for (const Case c : {Case{32, false}, Case{31, true}}) {
    SCOPED_TRACE(c.waiting);
    open(document());
    ASSERT_TRUE(state_.store.usable);
    for (int i = 0; i < c.waiting; ++i) {
      char hex[33];
      // Writes 32 hex digits with leading zeros, and the buffer has one byte more for the
      // terminator. The result is a well-formed provider id, which matters because the sweep would
      // skip others and the accepted case expects all 32 keys deleted.
      std::snprintf(hex, sizeof hex, "%032x", 0x1000 + i);
      state_.store.document.pendingCredentialDeletions.push_back("custom-provider-" + std::string(hex));
    }
    state_.store.usable = false;  // as after a write of unknown outcome
    tmp_.write("models.json", "not json");
    // The record of deleted keys adds up across passes, so it is emptied to count only what this
    // reset deletes.
    keys_.deleted.clear();
    const ResetOutcome r = coordinator_.reset(state_, wb_->revision);
    EXPECT_EQ(r.accepted, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(keys_.deleted.size(), 32u) << "every waiting key and the provider's own";
      EXPECT_TRUE(state_.store.document.providers.empty());
    } else {
      EXPECT_EQ(modelsErrorCodeWord(r.code), "custom_provider_invalid");
      EXPECT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::recovery_required);
      EXPECT_EQ(state_.store.document.providers.size(), 1u);
      EXPECT_EQ(TempDir::read(tmp_.file("models.json")), "not json");
      EXPECT_TRUE(keys_.deleted.empty());
    }
    closeModelsCoordinator(state_);
    retireExecutionConfig(state_.execution);
    // After the refused pass the document in memory still holds the provider and all waiting ids.
    // The next pass must not start with them.
    state_.store.document = ModelsStore{};
  }
}

// Checks the view twice: over a store that could not be loaded, where it still has to come back
// with the built-in source and the presets, and over a loaded one with a catalog entry and a
// custom provider.
TEST_F(CoordinatorTest, TheViewPutsSorvikFirstAndReportsTheStoresHealth) {
  open("{");
  auto unloaded = builtinProviderView(state_);
  ASSERT_TRUE(unloaded.has_value());
  EXPECT_EQ(unloaded->catalogState, 5);
  EXPECT_EQ(unloaded->persistenceHealth, 1);  // recovery_required: the folder is open
  EXPECT_EQ(unloaded->lastError, 2);
  ASSERT_EQ(unloaded->builtinProviders.size(), 1u);
  EXPECT_EQ(unloaded->builtinProviders[0].sourceId, "sorvik");
  EXPECT_EQ(unloaded->builtinProviders[0].displayName, "Sorvik");
  EXPECT_TRUE(unloaded->builtinProviders[0].models.empty());
  ASSERT_EQ(unloaded->presets.size(), 4u);
  EXPECT_EQ(unloaded->presets[1], BuiltinProviderId::kimi);
  coordinator_.close(state_);

  open(document());
  // The view takes the built-in source's models from the index; the catalog's own model list stays
  // empty here. The index keeps its count apart from its entries, so both are set together.
  state_.index->entries.push_back({"catalog-model", "Catalog Model", {}});
  state_.index->count = 1;
  state_.catalog.catalogGeneration = 6;
  auto view = builtinProviderView(state_);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->catalogState, 3);
  EXPECT_EQ(view->persistenceHealth, 0);
  EXPECT_TRUE(view->defaultSelectionPresent);
  EXPECT_EQ(view->defaultSourceId, kId);
  EXPECT_EQ(view->selectionRevision, 77u);
  EXPECT_FALSE(view->sorvikSelectionPresent);
  const SorvikProviderView& sorvik = view->builtinProviders[0];
  ASSERT_EQ(sorvik.models.size(), 1u);
  EXPECT_EQ(sorvik.models[0].id, "catalog-model");
  EXPECT_EQ(sorvik.models[0].provenance, MetadataProvenance::provider_declared);
  EXPECT_EQ(sorvik.catalogGeneration, 6u);
  ASSERT_EQ(view->customProviders.size(), 1u);
  EXPECT_EQ(view->customProviders[0].id, kId);
  ASSERT_EQ(view->customProviders[0].models.size(), 1u);
  // Model-One is connected, and its ready_source_generation 4 equals the provider's
  // source_generation 4, so the view shows it as ready.
  EXPECT_TRUE(view->customProviders[0].models[0].ready);
}

TEST_F(CoordinatorTest, TaskReadinessAnswersEachField) {
  open(document());
  ASSERT_TRUE(slot_.installed);
  std::string root = "/work/space";
  // The row sits at position 2 but carries id 5, and the task asks for 5: workspaces are found by
  // their id, not by their place in the table.
  WorkspaceRow& row = wb_->workspaces[2];
  row.present = 1;
  row.id = 5;
  row.epoch = 3;
  row.canonicalRoot = byteText(root);
  wb_->historyHealth = 1;
  auto executor = createJobQueue(posixStoreIo(), systemStateAllocator(), 1, 2);
  ASSERT_TRUE(executor.has_value());
  // The one false among the three flags is runStopped. Each field that a case needs to be wrong
  // starts out right here.
  TaskReadinessInputs in{wb_.get(), &slot_, &state_, *executor, true, false, true};
  TaskExecutionContext task;
  task.workspaceId = 5;
  task.workspaceEpoch = 3;
  task.canonicalRoot = root;
  // Tasks are pinned to the slot's epoch. Stored bindings carry the source generation and
  // selection revision instead, so the two kinds of number must not be exchanged.
  task.executionGeneration = slot_.epoch;
  task.modelId = "Model-One";
  task.protocol = ProviderProtocol::anthropic_messages;
  task.hasBinding = true;

  TaskExecutionReadiness r = resolveTaskProviderModel(in, task);
  EXPECT_EQ(r.shuttingDown, 0);
  EXPECT_EQ(r.taskStoreWritable, 1);
  EXPECT_EQ(r.runHostOpen, 1);
  EXPECT_EQ(r.configurationMismatch, 0);
  EXPECT_EQ(r.workspaceMatches, 1);
  EXPECT_EQ(r.workspaceEpochCurrent, 1);
  EXPECT_EQ(r.workerAvailability, 0);
  EXPECT_EQ(r.workspaceKnown, 1);
  EXPECT_EQ(r.executionStatus, 5);  // a custom provider's configuration

  // A case checks only the fields it is about, because a single edit can move several: another
  // protocol changes both configurationMismatch and executionStatus.
  struct Case {
    const char* what;
    std::function<void(TaskExecutionContext&, TaskReadinessInputs&)> edit;
    std::function<bool(const TaskExecutionReadiness&)> holds;
  };
  // executionStatus is 5 when everything matches, 4 when the task has no binding, and 6 when the
  // epoch or the protocol differs. A different model id, even if just in case, shows in
  // configurationMismatch.
  const Case cases[] = {
      {"no binding", [](TaskExecutionContext& t, TaskReadinessInputs&) { t.hasBinding = false; },
       [](const TaskExecutionReadiness& x) { return x.executionStatus == 4; }},
      {"another epoch", [](TaskExecutionContext& t, TaskReadinessInputs&) { t.executionGeneration += 1; },
       [](const TaskExecutionReadiness& x) { return x.executionStatus == 6; }},
      {"model differing in case", [](TaskExecutionContext& t, TaskReadinessInputs&) { t.modelId = "model-one"; },
       [](const TaskExecutionReadiness& x) { return x.configurationMismatch == 1; }},
      {"another protocol",
       [](TaskExecutionContext& t, TaskReadinessInputs&) { t.protocol = ProviderProtocol::openai_responses; },
       [](const TaskExecutionReadiness& x) { return x.configurationMismatch == 1 && x.executionStatus == 6; }},
      {"another root", [](TaskExecutionContext& t, TaskReadinessInputs&) { t.canonicalRoot = "/elsewhere"; },
       [](const TaskExecutionReadiness& x) { return x.workspaceMatches == 0 && x.workspaceEpochCurrent == 1; }},
      {"another workspace epoch", [](TaskExecutionContext& t, TaskReadinessInputs&) { t.workspaceEpoch = 4; },
       [](const TaskExecutionReadiness& x) { return x.workspaceEpochCurrent == 0; }},
      {"workspace being removed", [&row](TaskExecutionContext&, TaskReadinessInputs&) { row.removalState = 1; },
       [](const TaskExecutionReadiness& x) { return x.workspaceMatches == 0 && x.workspaceEpochCurrent == 1; }},
      {"unknown workspace", [](TaskExecutionContext& t, TaskReadinessInputs&) { t.workspaceId = 6; },
       [](const TaskExecutionReadiness& x) { return x.workspaceMatches == 0 && x.workspaceKnown == 0; }},
      {"run host stopped", [](TaskExecutionContext&, TaskReadinessInputs& i) { i.runStopped = true; },
       [](const TaskExecutionReadiness& x) { return x.runHostOpen == 0; }},
      {"no executor", [](TaskExecutionContext&, TaskReadinessInputs& i) { i.executor = nullptr; },
       [](const TaskExecutionReadiness& x) { return x.workerAvailability == 3; }},
      {"a row that pins no epoch",
       [&row](TaskExecutionContext& t, TaskReadinessInputs&) {
         // A row with epoch 0 accepts any task epoch: task epoch 4 counts as current here,
         // although it is refused when the row says 3.
         row.epoch = 0;
         t.workspaceEpoch = 4;
       },
       [](const TaskExecutionReadiness& x) { return x.workspaceEpochCurrent == 1 && x.workspaceMatches == 1; }},
      {"the composition has not run", [](TaskExecutionContext&, TaskReadinessInputs& i) { i.composed = false; },
       [](const TaskExecutionReadiness& x) { return x.workspaceKnown == 0 && x.workspaceMatches == 1; }},
      {"the configuration's own copy of its model differs",
       [this](TaskExecutionContext&, TaskReadinessInputs&) { slot_.customBinding.modelId = "Model-Two"; },
       [](const TaskExecutionReadiness& x) { return x.configurationMismatch == 1 && x.executionStatus == 5; }},
  };
  const std::string boundModel = slot_.customBinding.modelId;
  for (const Case& c : cases) {
    // The task and the inputs are copies, but the workspace row and the slot are shared by all
    // cases. What a case changes in those two is put back by hand after the check; a new case that
    // edits another shared field must restore it as well.
    TaskExecutionContext t = task;
    TaskReadinessInputs i = in;
    c.edit(t, i);
    EXPECT_TRUE(c.holds(resolveTaskProviderModel(i, t))) << c.what;
    row.removalState = 0;
    row.epoch = 3;
    slot_.customBinding.modelId = boundModel;
  }
  wb_->shuttingDown = 1;
  r = resolveTaskProviderModel(in, task);
  // The executor is still open at this moment, yet the answer is 4 and not 0: shutting down takes
  // precedence over the state of the queue.
  EXPECT_EQ(r.workerAvailability, 4);
  EXPECT_EQ(r.workspaceKnown, 0);
  EXPECT_EQ(r.executionStatus, 6);
  wb_->shuttingDown = 0;
  closeJobQueue(*executor);
  // A closed queue is answered like no queue at all, with 3. The check has to come between the
  // close and the destroy, since it still looks at the queue.
  EXPECT_EQ(resolveTaskProviderModel(in, task).workerAvailability, 3);
  destroyJobQueue(*executor);
  row = WorkspaceRow{};
}

using testing::catalogOf;

TEST_F(CoordinatorTest, FetchesBeginOnlyOnALoadedStoreOneAtATime) {
  open("{");
  // The arguments are valid, so reason 2 comes from the store not being loaded. On a loaded store,
  // reason 1 stands for an empty or too long principal or a generation of 0, and 7 for a fetch
  // already running.
  EXPECT_EQ(beginCatalogFetch(state_, "alice", 1).reason, 2);
  coordinator_.close(state_);
  open(document());
  EXPECT_EQ(beginCatalogFetch(state_, "", 1).reason, 1);
  EXPECT_EQ(beginCatalogFetch(state_, std::string(257, 'p'), 1).reason, 1);
  EXPECT_EQ(beginCatalogFetch(state_, "alice", 0).reason, 1);
  CatalogFetchStart first = beginCatalogFetch(state_, "alice", 1);
  ASSERT_TRUE(first.accepted);
  EXPECT_EQ(state_.catalog.sourceState, 1);
  EXPECT_EQ(beginCatalogFetch(state_, "alice", 1).reason, 7);
}

// Follows one principal through a chain of deliveries. Each step builds on the document and
// catalog left by the step before, so the steps cannot be reordered on their own.
TEST_F(CoordinatorTest, DeliveriesKeepTheSorvikSourceInStep) {
  open(document());
  CatalogFetchStart f = beginCatalogFetch(state_, "alice", 5);
  ASSERT_TRUE(f.accepted);
  ModelCatalogResult r = catalogOf("alice", {{"s-one", ProviderProtocol::anthropic_messages},
                                             {"s-two", ProviderProtocol::openai_responses}});
  ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
  // The delivery empties the credential in the result it was given. This holds for refused
  // deliveries too, so the caller is not left with a copy.
  EXPECT_TRUE(r.credential.empty());
  // A reference into the document, so it shows every later change. Where an earlier state is
  // needed for comparison, a copy is taken instead, as with "before" further down.
  const SorvikSource& source = state_.store.document.sorvik;
  EXPECT_EQ(source.principalRef, "alice");
  // The principal had no model chosen yet, so the first model of the catalog is selected, along
  // with its protocol.
  EXPECT_EQ(source.modelId, "s-one");
  EXPECT_EQ(source.protocol, std::optional(ProviderProtocol::anthropic_messages));
  EXPECT_NE(source.sourceGeneration, 0u);
  EXPECT_NE(source.selectionRevision, 0u);
  EXPECT_NE(TempDir::read(tmp_.file("models.json")).find(R"("principal_ref":"alice")"), std::string::npos);
  EXPECT_EQ(state_.catalog.sourceState, kCatalogReady);
  EXPECT_EQ(state_.catalog.reason, 0);
  EXPECT_EQ(state_.index->count, 2u);
  EXPECT_EQ(state_.catalog.serviceCredential, "service-access-credential");
  EXPECT_TRUE(sorvikModelMatches(state_, kSorvikSourceId, "s-one", source.sourceGeneration,
                                 state_.catalog.catalogGeneration, ProviderProtocol::anthropic_messages));

  // The same principal and protocol: the store is not touched, the catalog generation moves.
  const std::string file = TempDir::read(tmp_.file("models.json"));
  const std::uint64_t generation = state_.catalog.catalogGeneration;
  const SorvikSource before = source;
  f = beginCatalogFetch(state_, "alice", 5);
  r = catalogOf("alice", {{"s-one", ProviderProtocol::anthropic_messages}});
  ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
  // The whole text is the same, so nothing was committed. The catalog generation moves in memory
  // only.
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")), file);
  EXPECT_NE(state_.catalog.catalogGeneration, generation);
  EXPECT_EQ(state_.store.document.sorvik, before);

  // The selected model changes protocol: same model and Sorvik revision, a new source generation.
  f = beginCatalogFetch(state_, "alice", 5);
  r = catalogOf("alice", {{"s-one", ProviderProtocol::openai_responses}});
  ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
  EXPECT_EQ(state_.store.document.sorvik.modelId, "s-one");
  // The choice of model has not changed, so its revision stays. The new source generation alone is
  // what makes bindings to the old protocol stop matching.
  EXPECT_EQ(state_.store.document.sorvik.selectionRevision, before.selectionRevision);
  EXPECT_NE(state_.store.document.sorvik.sourceGeneration, before.sourceGeneration);
  EXPECT_EQ(state_.store.document.sorvik.protocol, std::optional(ProviderProtocol::openai_responses));

  // A late delivery of an earlier attempt is released and changes nothing.
  const std::uint64_t late = f.attemptId;
  f = beginCatalogFetch(state_, "alice", 5);
  r = catalogOf("alice", {{"other", ProviderProtocol::anthropic_messages}});
  EXPECT_EQ(deliverModelCatalog(state_, late, 5, r), 4);
  EXPECT_TRUE(r.credential.empty());
  // The refused late answer leaves the newer fetch running, and the next step delivers its result
  // under that same attempt.
  EXPECT_TRUE(state_.catalog.fetchInFlight);
  EXPECT_EQ(state_.store.document.sorvik.modelId, "s-one");

  // An empty catalog installs as ready with reason no_models; the source stays.
  r = catalogOf("alice", {});
  ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
  EXPECT_EQ(state_.catalog.sourceState, kCatalogReady);
  EXPECT_EQ(state_.catalog.reason, 6);
  // A catalog with no models does not discard the stored choice, so the choice is still there if
  // the model comes back.
  EXPECT_EQ(state_.store.document.sorvik.modelId, "s-one");

  // A catalog for another principal than the fetch's: needs authentication.
  f = beginCatalogFetch(state_, "alice", 5);
  r = catalogOf("bob", {{"s-one", ProviderProtocol::anthropic_messages}});
  EXPECT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 1);
  EXPECT_EQ(state_.catalog.sourceState, 0);

  clearSorvikCatalog(state_);
  EXPECT_EQ(state_.catalog.sourceState, 0);
  EXPECT_EQ(state_.catalog.reason, 1);
  EXPECT_TRUE(state_.catalog.serviceCredential.empty());
  EXPECT_EQ(state_.catalog.catalogGeneration, 0u);
  EXPECT_EQ(state_.index->count, 0u);
  // Clearing drops the catalog, its credential and the index, all of them in memory. The source in
  // the document keeps its model.
  EXPECT_EQ(state_.store.document.sorvik.modelId, "s-one");
}

TEST_F(CoordinatorTest, FailureReportsSetStateReasonAndMessage) {
  open(document());
  // The columns are the reported outcome, the length of the message, and the expected state and
  // reason. A message of 512 bytes is kept, while one of 600 is dropped entirely rather than cut
  // short.
  const struct {
    std::uint8_t outcome;
    std::size_t messageBytes;
    std::uint8_t state, reason;
    bool keepsMessage;
  } cases[] = {{1, 10, 0, 1, true}, {3, 600, 4, 3, false}, {0, 512, 4, 4, true}};
  for (const auto& c : cases) {
    CatalogFetchStart f = beginCatalogFetch(state_, "alice", 2);
    ASSERT_TRUE(f.accepted);
    // The id of another attempt must not end the running fetch. If it did, the real report after
    // it would have nothing to act on.
    failCatalogFetch(state_, f.attemptId + 1, 2, c.outcome, "ignored");  // another attempt: nothing
    EXPECT_TRUE(state_.catalog.fetchInFlight);
    failCatalogFetch(state_, f.attemptId, 2, c.outcome, std::string(c.messageBytes, 'm'));
    EXPECT_FALSE(state_.catalog.fetchInFlight);
    EXPECT_EQ(state_.catalog.sourceState, c.state);
    EXPECT_EQ(state_.catalog.reason, c.reason);
    EXPECT_EQ(state_.catalog.failureMessage.size(), c.keepsMessage ? c.messageBytes : 0u);
  }
  EXPECT_EQ(catalogStateWord(9), "unavailable");
  EXPECT_EQ(catalogReasonWord(5), "catalog_too_large");
}

TEST_F(CoordinatorTest, TheBuiltInSourceIsServedFromItsCatalogAndWithdrawnWhenItIsCleared) {
  // Set before anything is published, because the endpoint is put together from this origin and
  // the path of the model's protocol, here /v1/messages.
  state_.serviceOrigin = "https://service.example";
  open(document());
  ASSERT_TRUE(slot_.installed);  // the custom default first
  CatalogFetchStart f = beginCatalogFetch(state_, "alice", 5);
  ModelCatalogResult r = catalogOf("alice", {{"s-one", ProviderProtocol::anthropic_messages}});
  ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
  // The default moves to the Sorvik source.
  state_.store.document.defaultSourceId = std::string(kSorvikSourceId);
  state_.store.document.defaultModelId = "s-one";
  state_.store.document.selectionRevision = 91;
  // Taken while the custom provider is still installed, to show that a change of endpoint gives
  // the slot a new epoch.
  const std::uint64_t customEpoch = slot_.epoch;
  // The default was changed directly in the document, without a call that commits and publishes,
  // so the slot only follows once this is called.
  publishExecutionConfig(state_.execution, false, false);
  ASSERT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.providerId, "sorvik");
  EXPECT_EQ(slot_.baseUrl, "https://service.example/v1/messages");
  EXPECT_EQ(slot_.credential, "service-access-credential");
  EXPECT_EQ(installedConfigIsCustom(slot_), std::optional<bool>(false));
  EXPECT_NE(slot_.epoch, customEpoch);
  EXPECT_EQ(slot_.selectionSourceId, "sorvik");
  // Signing out withdraws it: the slot empties and its buffer is zero.
  clearSorvikCatalog(state_);
  EXPECT_FALSE(slot_.installed);
  // Scans the buffer's whole capacity and not just the length of the last credential, so leftovers
  // of a longer earlier one would be found too.
  for (std::uint64_t i = 0; i < slot_.credentialCapacity; ++i) ASSERT_EQ(slot_.credentialBuffer[i], 0);

  // A catalog model without a service path (gemini_native) never becomes the endpoint.
  f = beginCatalogFetch(state_, "alice", 5);
  r = catalogOf("alice", {{"s-one", ProviderProtocol::gemini_native}});
  // The delivery itself succeeds, because the catalog is valid. It is the publish that finds no
  // endpoint for this protocol and records an invalid candidate.
  ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
  EXPECT_FALSE(slot_.installed);
  EXPECT_EQ(slot_.admissionReason, kAdmissionInvalidCandidate);
}

TEST_F(CoordinatorTest, SelectDefaultChecksInOrderAndCommitsOnlyAChange) {
  open(document());
  ASSERT_TRUE(slot_.installed);
  // Two more models in memory: a ready one and an untested one.
  CustomProviderRecord& p = state_.store.document.providers[0];
  // A copy, not a reference: adding to the models list below can move its elements. The provider
  // reference p is unaffected, since the provider list does not grow.
  CustomModelRecord two = p.models[0];
  two.id = "Model-Two";
  CustomModelRecord three = p.models[0];
  three.id = "Model-Three";
  three.testStatus = ModelTestStatus::untested;
  three.readySourceGeneration = 0;
  p.models.push_back(two);
  p.models.push_back(three);
  const std::uint64_t epoch = slot_.epoch;
  // After the model id come source generation 4, selection revision 77 and catalog generation 2,
  // the values in document(). This request would succeed as it stands, so each case fails through
  // its one edit.
  SelectDefaultRequest base{kId, "Model-Two", 4, 77, 2};
  struct Case {
    const char* what;
    std::function<void(SelectDefaultRequest&)> edit;
    std::uint8_t code;
  };
  // A model that exists but is untested gives a different code from one that is not listed, and
  // "model-two" counts as not listed because ids are compared with their case. A catalog
  // generation of 0 is an invalid request, not a stale one.
  const Case cases[] = {
      {"stale selection revision", [](SelectDefaultRequest& r) { r.expectedSelectionRevision = 76; },
       kModelsGenerationMismatch},
      {"unknown provider", [](SelectDefaultRequest& r) { r.sourceId = kOther; }, kModelsCustomProviderInvalid},
      {"another source generation", [](SelectDefaultRequest& r) { r.expectedSourceGeneration = 5; },
       kModelsGenerationMismatch},
      {"catalog generation 0", [](SelectDefaultRequest& r) { r.expectedCatalogGeneration = 0; },
       kModelsCustomProviderInvalid},
      {"an untested model", [](SelectDefaultRequest& r) { r.modelId = "Model-Three"; }, kModelsCustomProviderInvalid},
      {"an unknown model", [](SelectDefaultRequest& r) { r.modelId = "model-two"; }, kModelsNoModels},
      {"sorvik without a selection", [](SelectDefaultRequest& r) { r.sourceId = kSorvikSourceId; },
       kModelsCustomProviderInvalid},
  };
  for (const Case& c : cases) {
    SelectDefaultRequest r = base;
    c.edit(r);
    const ModelsOutcome o = selectDefaultModel(state_, r);
    EXPECT_FALSE(o.accepted) << c.what;
    EXPECT_EQ(o.code, c.code) << c.what;
  }
  EXPECT_EQ(state_.store.document.defaultModelId, "Model-One");

  const std::string before = TempDir::read(tmp_.file("models.json"));
  SelectDefaultRequest same = base;
  same.modelId = "Model-One";
  // Choosing the model that is already the default is accepted without a write or a new revision.
  // Otherwise the request below, which still expects revision 77, would be refused as stale.
  EXPECT_TRUE(selectDefaultModel(state_, same).accepted);
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")), before);

  ASSERT_TRUE(selectDefaultModel(state_, base).accepted);
  EXPECT_EQ(state_.store.document.defaultModelId, "Model-Two");
  EXPECT_NE(state_.store.document.selectionRevision, 77u);
  // The closing brace ties the match to the default selection, as entries in the models list name
  // their model under "id" and not "model_id".
  EXPECT_NE(TempDir::read(tmp_.file("models.json")).find(R"("model_id":"Model-Two"})"), std::string::npos);
  EXPECT_EQ(slot_.modelId, "Model-Two");
  // The slot takes over the new model and selection revision in place.
  EXPECT_EQ(slot_.revision, state_.store.document.selectionRevision);
  EXPECT_EQ(slot_.epoch, epoch);  // the same endpoint
}

TEST_F(CoordinatorTest, TheSorvikSelectionAndItsDefault) {
  state_.serviceOrigin = "https://service.example";
  open(document());
  CatalogFetchStart f = beginCatalogFetch(state_, "alice", 5);
  ModelCatalogResult r = catalogOf("alice", {{"s-one", ProviderProtocol::anthropic_messages},
                                             {"s-two", ProviderProtocol::openai_responses}});
  ASSERT_EQ(deliverModelCatalog(state_, f.attemptId, 5, r), 0);
  const SorvikSource& source = state_.store.document.sorvik;
  const std::uint64_t catalogGeneration = state_.catalog.catalogGeneration;

  // The revision here is the built-in source's own, not the document's selection revision. The two
  // refused requests that follow do not move it, so this one is still current when it is sent.
  SorvikSelectionRequest choose{kSorvikSourceId, "s-two", source.selectionRevision, catalogGeneration};
  EXPECT_EQ(configureSorvikSelection(state_, {kSorvikSourceId, "s-two", source.selectionRevision + 1,
                                              catalogGeneration}).code,
            kModelsGenerationMismatch);
  EXPECT_EQ(configureSorvikSelection(state_, {kSorvikSourceId, "nope", source.selectionRevision, catalogGeneration})
                .code,
            kModelsNoModels);
  // Copied out now, because source is a reference and will show the new generation after the call.
  const std::uint64_t oldGeneration = source.sourceGeneration;
  ASSERT_TRUE(configureSorvikSelection(state_, choose).accepted);
  EXPECT_EQ(source.modelId, "s-two");
  EXPECT_EQ(source.protocol, std::optional(ProviderProtocol::openai_responses));
  EXPECT_NE(source.sourceGeneration, oldGeneration);  // another protocol

  // Built after the model was chosen, since that call gave the source a new generation and a
  // request prepared earlier would carry the old one. The catalog generation has not moved.
  SelectDefaultRequest sorvik{kSorvikSourceId, "s-two", source.sourceGeneration,
                              state_.store.document.selectionRevision, catalogGeneration};
  ASSERT_TRUE(selectDefaultModel(state_, sorvik).accepted);
  EXPECT_EQ(state_.store.document.defaultSourceId, "sorvik");
  ASSERT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.baseUrl, "https://service.example/v1/responses");
  EXPECT_EQ(slot_.credential, "service-access-credential");
}

// Counts the stored keys after each way a creation can end: one key per provider that exists, and
// none from a refused attempt.
TEST_F(CoordinatorTest, ACreatedProviderOwnsItsKeyAndNoFailureLeavesOneBehind) {
  keys_.keys.clear();
  open(R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":0,)"
       R"("pending_credential_deletions":[],"custom_providers":[]})");
  const std::string key(3000, 'k');
  ProviderDescription d{"Local", "http://127.0.0.1:4000/v1/messages", std::nullopt,
                        ProviderProtocol::anthropic_messages};
  std::string id;
  const std::uint64_t revision = wb_->revision;
  ASSERT_TRUE(insertProviderRecord(state_, key, d, &id).accepted);
  // What the snapshot shows changed: the Workbench revision says so, for the page to pull.
  EXPECT_GT(wb_->revision, revision);
  EXPECT_EQ(keys_.keys.at(id), key);
  ASSERT_EQ(state_.store.document.providers.size(), 1u);
  EXPECT_EQ(state_.store.document.providers[0].state, ProviderState::configuring);
  EXPECT_EQ(state_.store.document.providers[0].credentialStatus, CredentialStatus::ready);
  EXPECT_TRUE(state_.store.document.pendingCredentialDeletions.empty());
  const std::string file = TempDir::read(tmp_.file("models.json"));
  // Looks for just the first 64 bytes of the key, so even a shortened copy in the file would be
  // noticed.
  EXPECT_EQ(file.find(key.substr(0, 64)), std::string::npos);
  EXPECT_NE(file.find(id), std::string::npos);

  // The same protocol and endpoint again: refused, and the key written for it deleted again.
  const ModelsOutcome twin = insertProviderRecord(state_, "twin-key", d);
  EXPECT_FALSE(twin.accepted);
  EXPECT_EQ(twin.code, kModelsCustomProviderInvalid);
  // Still one key: the refusal did not leave the second one in the key store.
  EXPECT_EQ(keys_.keys.size(), 1u);
  EXPECT_TRUE(state_.store.document.pendingCredentialDeletions.empty());

  // A refused key write: no record, no key, nothing pending.
  keys_.refuseWrites = true;
  d.endpoint = "http://127.0.0.1:4001/v1/messages";
  const ModelsOutcome refusedWrite = insertProviderRecord(state_, "k2", d);
  EXPECT_EQ(refusedWrite.code, kModelsCredentialStoreWriteFailed);
  EXPECT_EQ(state_.store.document.providers.size(), 1u);
  EXPECT_EQ(keys_.keys.size(), 1u);
  EXPECT_TRUE(state_.store.document.pendingCredentialDeletions.empty());
  keys_.refuseWrites = false;

  // Up to eight providers; the ninth is refused.
  for (int port = 4002; state_.store.document.providers.size() < kMaxCustomProviders; ++port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/messages";
    d.endpoint = url;
    ASSERT_TRUE(insertProviderRecord(state_, "k", d).accepted);
  }
  d.endpoint = "http://127.0.0.1:4999/v1/messages";
  EXPECT_EQ(insertProviderRecord(state_, "k", d).code, kModelsLimitReached);
  // Eight keys for eight providers, so the refused ninth attempt left none of its own.
  EXPECT_EQ(keys_.keys.size(), kMaxCustomProviders);

  // A full pending list refuses before any key is written.
  closeModelsCoordinator(state_);
  std::string pending;
  // These ids deliberately lack the provider id form. The sweep deletes only ids of that form, so
  // all 32 stay listed after the open and the list really is full.
  for (int i = 0; i < 32; ++i) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", 1000 + i);
    pending += std::string(i == 0 ? "" : ",") + "\"ext-" + hex + "\"";
  }
  open(R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":0,"pending_credential_deletions":[)" +
       pending + R"(],"custom_providers":[]})");
  ASSERT_TRUE(state_.store.usable);
  const int writes = keys_.writes;
  d.endpoint = "http://127.0.0.1:5000/v1/messages";
  EXPECT_EQ(insertProviderRecord(state_, "k", d).code, kModelsCustomProviderInvalid);
  // The number of writes has not changed, so the refusal came before the key store was touched.
  EXPECT_EQ(keys_.writes, writes);
}

// The key is written only under an id the file already lists for deletion, and a last commit
// that cannot be written leaves no key behind.
TEST_F(CoordinatorTest, ACreationsKeyIsListedForDeletionUntilItsRecordIsWritten) {
  keys_.keys.clear();
  open(R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":0,)"
       R"("pending_credential_deletions":[],"custom_providers":[]})");
  const ProviderDescription d{"Local", "http://127.0.0.1:4000/v1/messages", std::nullopt,
                              ProviderProtocol::anthropic_messages};
  std::string onDisk;
  std::string written;
  // Runs at the moment the key is about to be stored and takes a copy of models.json as it is
  // then, which makes the order of the commits visible.
  keys_.beforeWrite = [&](std::string_view id) {
    written.assign(id);
    onDisk = file();
  };
  std::string id;
  ASSERT_TRUE(insertProviderRecord(state_, "first-key", d, &id).accepted);
  EXPECT_EQ(written, id);
  EXPECT_NE(onDisk.find(R"("pending_credential_deletions":[")" + id + R"("])"), std::string::npos) << onDisk;
  // At that moment the id is in the pending list but there is no provider record yet. If the
  // process stopped here, the file would still say which key to delete.
  EXPECT_EQ(onDisk.find(R"("id":")" + id), std::string::npos) << onDisk;
  EXPECT_NE(file().find(R"("pending_credential_deletions":[])"), std::string::npos);

  // The last commit fails (models.json cannot be replaced) while the store stays loaded: the
  // sweep deletes the key that was written.
  const std::string path = tmp_.file("models.json");
  // Runs after the first commit and before the last one. It puts a directory in the file's place,
  // and a rename cannot replace a directory with a file, so exactly the last commit fails.
  keys_.beforeWrite = [&](std::string_view) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    tmp_.write("models.json/keep", "x");
  };
  const ProviderDescription other{"Other", "http://127.0.0.1:4001/v1/messages", std::nullopt,
                                  ProviderProtocol::anthropic_messages};
  const ModelsOutcome failed = insertProviderRecord(state_, "second-key", other);
  EXPECT_FALSE(failed.accepted);
  EXPECT_EQ(failed.code, kModelsPersistenceUnavailable);
  // The failed commit has a known outcome, so the store stays loaded and can sweep right away.
  // What remains is the first provider and its key.
  ASSERT_TRUE(state_.store.usable);
  EXPECT_EQ(keys_.keys.size(), 1u);
  EXPECT_EQ(keys_.keys.count(id), 1u);
  EXPECT_EQ(state_.store.document.providers.size(), 1u);
  keys_.beforeWrite = nullptr;
  std::filesystem::remove_all(path);
}

// A new id that the credential service failed to draw, or that is not of the provider id form,
// refuses the creation before anything is written: a malformed id listed for deletion would stay
// listed for good, since the sweep deletes only ids of that form.
TEST_F(CoordinatorTest, ANewIdNotOfTheProviderFormRefusesBeforeAnythingIsWritten) {
  keys_.keys.clear();
  open(R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":0,)"
       R"("pending_credential_deletions":[],"custom_providers":[]})");
  const std::string before = file();
  const ProviderDescription d{"Local", "http://127.0.0.1:4000/v1/messages", std::nullopt,
                              ProviderProtocol::anthropic_messages};
  const std::string kHex(32, 'a');
  // Each id is wrong in one way only. "31 digits" and "33 digits" break the length, "a digit past
  // f" keeps 32 characters with one bad digit, and "another prefix" has an s where the dash
  // belongs, so its total length is still right.
  const struct {
    const char* what;
    std::expected<std::string, Error> id;
  } cases[] = {
      {"no id drawn", std::unexpected(Error::IoFailed)},
      {"upper-case digits", "custom-provider-" + std::string(32, 'A')},
      {"a digit past f", "custom-provider-" + kHex.substr(1) + "g"},
      {"31 digits", "custom-provider-" + kHex.substr(1)},
      {"33 digits", "custom-provider-" + kHex + "a"},
      {"another prefix", "custom-providers" + kHex},
  };
  for (const auto& c : cases) {
    keys_.drawId = [&] { return c.id; };
    const ModelsOutcome outcome = insertProviderRecord(state_, "k", d);
    EXPECT_FALSE(outcome.accepted) << c.what;
    // The code is the one for a failed key store write even though no write was attempted: a bad
    // id is reported as a fault of the credential service.
    EXPECT_EQ(outcome.code, kModelsCredentialStoreWriteFailed) << c.what;
    EXPECT_EQ(keys_.writes, 0) << c.what;
    EXPECT_TRUE(state_.store.document.pendingCredentialDeletions.empty()) << c.what;
    EXPECT_EQ(file(), before) << c.what;
  }
  // The same request with a well-formed id succeeds, so the refusals above were due to the id.
  keys_.drawId = [&]() -> std::expected<std::string, Error> { return "custom-provider-" + kHex; };
  EXPECT_TRUE(insertProviderRecord(state_, "k", d).accepted);
  EXPECT_EQ(keys_.keys.count("custom-provider-" + kHex), 1u);
}

// What refuses a creation before its key is written, each leaving models.json, the keys and the
// pending list as they were: a store that is not loaded (a damaged file is not overwritten), a key
// of 0 or 4,097 bytes, a credential service that cannot draw ids or write keys, and a first commit
// (the one that lists the new id) that cannot be written.
TEST_F(CoordinatorTest, ACreationRefusedBeforeItsKeyIsWrittenChangesNothing) {
  keys_.keys.clear();
  const std::string empty = R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":0,)"
                            R"("pending_credential_deletions":[],"custom_providers":[]})";
  const ProviderDescription d{"Local", "http://127.0.0.1:4000/v1/messages", std::nullopt,
                              ProviderProtocol::anthropic_messages};
  FaultingIo faulting(posixStoreIo());
  // Every row has one fault. The edit changes the callbacks before the open, while failFirstRename
  // concerns the file layer and is applied after it.
  const struct {
    const char* what;
    std::string stored;
    std::size_t keyBytes;
    void (*edit)(ProviderCredentialCallbacks&);
    bool failFirstRename;
    std::uint8_t code;
  } cases[] = {
      {"a damaged store", "{\"schema\":2,\"damaged", 1, nullptr, false, kModelsPersistenceUnavailable},
      {"an empty key", empty, 0, nullptr, false, kModelsCustomProviderInvalid},
      {"a key of 4,097 bytes", empty, 4097, nullptr, false, kModelsCustomProviderInvalid},
      {"no key writer", empty, 1, [](ProviderCredentialCallbacks& c) { c.writeSecret = nullptr; }, false,
       kModelsCaptureUnavailable},
      {"no new ids", empty, 1, [](ProviderCredentialCallbacks& c) { c.newProviderId = nullptr; }, false,
       kModelsCaptureUnavailable},
      {"a first commit that cannot be written", empty, 1, nullptr, true, kModelsPersistenceUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    coordinator_.close(state_);
    tmp_.write("models.json", c.stored);
    ProviderCredentialCallbacks callbacks = keys_.callbacks();
    if (c.edit != nullptr) c.edit(callbacks);
    ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), callbacks).has_value());
    if (c.failFirstRename) {
      // Swapped in only after the open, so the first rename counted is that of the creation's
      // first commit, the one that lists the new id.
      state_.store.file.io = faulting.io();
      faulting.arm(IoOp::renameAt, 1);
    }
    // Read after the open, so the comparison covers the creation alone.
    const std::string before = file();
    const ModelsOutcome outcome = insertProviderRecord(state_, std::string(c.keyBytes, 'k'), d);
    faulting.disarm();
    state_.store.file.io = posixStoreIo();
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(keys_.writes, 0);
    EXPECT_TRUE(keys_.keys.empty());
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(state_.store.document.providers.empty());
    EXPECT_TRUE(state_.store.document.pendingCredentialDeletions.empty());
  }
  // The same store takes the longest key once nothing is at fault.
  coordinator_.close(state_);
  open(empty);
  // At 4,096 bytes the key is one byte shorter than the one refused above.
  EXPECT_TRUE(insertProviderRecord(state_, std::string(4096, 'k'), d).accepted);
  EXPECT_EQ(keys_.keys.size(), 1u);
}

// The guards of the provider list and of the pending deletions, each refusal on a store that
// takes the same record once the one fault is gone.
TEST(ProviderListGuards, EachRuleRefusesItsRecord) {
  constexpr std::string_view kNew = "custom-provider-00000000000000000000000000000009";
  const ProviderDescription custom{"New", "http://127.0.0.1:4100/v1/messages", std::nullopt,
                                   ProviderProtocol::anthropic_messages};
  const ProviderDescription kimi{"Kimi", "https://kimi.example/v1/messages", BuiltinProviderId::kimi,
                                 ProviderProtocol::anthropic_messages};
  // Builds a list by appending: the provider at position i gets the id ending in i + 1 and port
  // 5000 + i, and only the first has a built-in kind. The cases below rely on these values to
  // collide with an entry on purpose.
  auto storeWith = [&](std::size_t providers) {
    ModelsStore s;
    for (std::size_t i = 0; i < providers; ++i) {
      char hex[33];
      std::snprintf(hex, sizeof hex, "%032zx", i + 1);
      const std::string url = "http://127.0.0.1:" + std::to_string(5000 + i) + "/v1/messages";
      EXPECT_TRUE(appendProviderRecord(s, "custom-provider-" + std::string(hex),
                                       {"P", url, i == 0 ? std::optional(BuiltinProviderId::kimi) : std::nullopt,
                                        ProviderProtocol::anthropic_messages},
                                       1, 2, 3));
    }
    return s;
  };
  const std::string full(129, 'x');
  // Each row breaks one rule. Port 5000 is the first provider's endpoint, and the id ending in 2
  // is the second provider's, which is why that row needs two. Only the full list answers
  // Capacity; the other rows answer InvalidProvider.
  const struct {
    const char* what;
    std::size_t providers;
    std::string_view id;
    ProviderDescription description;
    std::uint64_t revision, source, catalog;
    Error error;
  } cases[] = {
      {"a ninth provider", 8, kNew, custom, 1, 2, 3, Error::Capacity},
      {"an empty display name", 1, kNew, {"", custom.endpoint, std::nullopt, custom.protocol}, 1, 2, 3, Error::InvalidProvider},
      {"an endpoint of another protocol", 1, kNew, {"N", custom.endpoint, std::nullopt, ProviderProtocol::openai_responses}, 1, 2, 3, Error::InvalidProvider},
      {"a zero revision", 1, kNew, custom, 0, 2, 3, Error::InvalidProvider},
      {"a zero source generation", 1, kNew, custom, 1, 0, 3, Error::InvalidProvider},
      {"a zero catalog generation", 1, kNew, custom, 1, 2, 0, Error::InvalidProvider},
      {"the same protocol and endpoint", 1, kNew, {"N", "http://127.0.0.1:5000/v1/messages", std::nullopt, custom.protocol}, 1, 2, 3, Error::InvalidProvider},
      {"a second built-in of one kind", 1, kNew, kimi, 1, 2, 3, Error::InvalidProvider},
      {"an empty id", 1, "", custom, 1, 2, 3, Error::InvalidProvider},
      {"an id of 129 bytes", 1, full, custom, 1, 2, 3, Error::InvalidProvider},
      {"an id in use", 2, "custom-provider-00000000000000000000000000000002", custom, 1, 2, 3, Error::InvalidProvider},
  };
  for (const auto& c : cases) {
    ModelsStore s = storeWith(c.providers);
    EXPECT_THAT(appendProviderRecord(s, c.id, c.description, c.revision, c.source, c.catalog), ErrorIs(c.error)) << c.what;
    // A refused append leaves the list as long as it was.
    EXPECT_EQ(s.providers.size(), c.providers) << c.what;
  }
  ModelsStore seven = storeWith(7);
  ASSERT_TRUE(appendProviderRecord(seven, kNew, custom, 1, 2, 3));
  EXPECT_EQ(seven.providers.back().state, ProviderState::configuring);
  ModelsStore another = storeWith(1);
  // The same endpoint and protocol as the refused built-in, under a kind not used yet, is
  // accepted. So it was the repeated kind that was refused.
  EXPECT_TRUE(appendProviderRecord(another, kNew, {"Kimi", kimi.endpoint, BuiltinProviderId::glm, kimi.protocol}, 1, 2, 3));

  // Pending deletions: 1 to 128 bytes, not a provider's id, not listed yet, at most 32.
  ModelsStore s = storeWith(1);
  EXPECT_THAT(addPendingCredentialDeletion(s, ""), ErrorIs(Error::InvalidProvider));
  EXPECT_THAT(addPendingCredentialDeletion(s, full), ErrorIs(Error::InvalidProvider));
  EXPECT_THAT(addPendingCredentialDeletion(s, s.providers[0].id), ErrorIs(Error::InvalidProvider));
  EXPECT_TRUE(addPendingCredentialDeletion(s, std::string(128, 'y')));
  EXPECT_THAT(addPendingCredentialDeletion(s, std::string(128, 'y')), ErrorIs(Error::InvalidProvider));
  // Together with the 128-byte id already listed, these 31 make 32. The next one is refused with
  // InvalidProvider, not with the Capacity error of a full provider list.
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(addPendingCredentialDeletion(s, "id-" + std::to_string(i))) << i;
  EXPECT_THAT(addPendingCredentialDeletion(s, "id-32"), ErrorIs(Error::InvalidProvider));
  EXPECT_EQ(s.pendingCredentialDeletions.size(), 32u);
}

TEST_F(CoordinatorTest, ReplacingTheDefaultProvidersKeyKeepsItsModelsAndTheDefaultUntilATestPassesWithTheNewKey) {
  open(document());
  ASSERT_TRUE(slot_.installed);
  // The last argument is the provider revision the caller expects, 5 in document(). None of the
  // three refusals moves it, so the valid request below can still use 5.
  EXPECT_EQ(replaceCustomProviderCredential(state_, "new-key", kId, 4).code, kModelsGenerationMismatch);
  EXPECT_EQ(replaceCustomProviderCredential(state_, "new-key", kOther, 5).code, kModelsCustomProviderNotFound);
  EXPECT_EQ(replaceCustomProviderCredential(state_, std::string(4097, 'k'), kId, 5).code,
            kModelsCustomProviderInvalid);
  const std::string key(4096, 'n');
  ASSERT_TRUE(replaceCustomProviderCredential(state_, key, kId, 5).accepted);
  EXPECT_EQ(keys_.keys.at(std::string(kId)), key);
  const ModelsStore& d = state_.store.document;
  // The default still names the provider's model, under a new selection revision.
  EXPECT_TRUE(d.hasDefaultSelection());
  EXPECT_EQ(d.defaultSourceId, kId);
  EXPECT_EQ(d.defaultModelId, "Model-One");
  EXPECT_NE(d.selectionRevision, 77u);
  ASSERT_EQ(d.providers[0].models.size(), 1u);
  const CustomProviderRecord& p = d.providers[0];
  EXPECT_EQ(p.state, ProviderState::configuring);
  EXPECT_EQ(p.credentialStatus, CredentialStatus::ready);
  EXPECT_NE(p.providerRevision, 5u);
  EXPECT_NE(p.sourceGeneration, 4u);
  // The model stays in the list, but its passed test belonged to the old key. It goes back to
  // untested with a ready generation of 0, and so cannot be served until it is tested again.
  EXPECT_EQ(p.models[0].testStatus, ModelTestStatus::untested);
  EXPECT_EQ(p.models[0].readySourceGeneration, 0u);
  EXPECT_FALSE(slot_.installed);  // republished: nothing resolves
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")).find(key.substr(0, 32)), std::string::npos);

  // A passing test with the new key brings the default back, with the new key, and no new choice.
  {
    // The counters are read from the record after the replacement. Those from document(), 5 and 4,
    // are out of date by now.
    const ModelTestReference ref{kId, "Model-One", p.providerRevision, p.sourceGeneration, p.catalogGeneration};
    ModelTestStart start = startModelTest(state_, ref);
    ASSERT_TRUE(start.outcome.accepted) << int(start.outcome.code);
    EXPECT_EQ(start.request->endpoint.credential, key);
    ASSERT_TRUE(finishModelTest(state_, ref, true).accepted);
    // Finishing the test publishes as well: the slot was empty before and is filled here without a
    // call to select the default.
    EXPECT_TRUE(slot_.installed);
    EXPECT_EQ(slot_.credential, key);
    EXPECT_EQ(slot_.modelId, "Model-One");
  }

  // A refused write leaves the first commit: the key missing.
  keys_.refuseWrites = true;
  const ModelsOutcome refusedWrite =
      replaceCustomProviderCredential(state_, "k", kId, state_.store.document.providers[0].providerRevision);
  EXPECT_EQ(refusedWrite.code, kModelsCredentialStoreWriteFailed);
  // The replacement first commits the key as missing, then writes it. When the write fails, the
  // file does not claim a working key, and the provider has to be given one again.
  EXPECT_EQ(state_.store.document.providers[0].credentialStatus, CredentialStatus::missing);
  EXPECT_EQ(state_.store.document.providers[0].state, ProviderState::configuring);
}

TEST_F(CoordinatorTest, RemovingTheDefaultProviderClearsTheDefaultAndDeletesItsKey) {
  open(document());
  ASSERT_TRUE(slot_.installed);
  EXPECT_EQ(removeCustomProvider(state_, kId, 4).code, kModelsGenerationMismatch);
  EXPECT_EQ(removeCustomProvider(state_, kOther, 5).code, kModelsCustomProviderNotFound);
  // The refused attempts changed nothing, so provider revision 5 is still the right one to send.
  ASSERT_TRUE(removeCustomProvider(state_, kId, 5).accepted);
  EXPECT_TRUE(state_.store.document.providers.empty());
  EXPECT_FALSE(state_.store.document.hasDefaultSelection());
  // The revision changes even though the default is now empty, so a binding made under 77 cannot
  // match a later default.
  EXPECT_NE(state_.store.document.selectionRevision, 77u);
  ASSERT_EQ(keys_.deleted.size(), 1u);
  EXPECT_EQ(keys_.deleted[0], kId);
  EXPECT_TRUE(state_.store.document.pendingCredentialDeletions.empty());
  EXPECT_FALSE(slot_.installed);
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")).find(kId), std::string::npos);
}

TEST_F(CoordinatorTest, AModelTestRunsFromTestingToItsOutcomeUnderItsCounters) {
  open(document());
  // Provider revision 5, source generation 4 and catalog generation 2, as in document(). The same
  // reference serves for every test below, because starting and finishing a test moves none of the
  // three.
  ModelTestReference ref{kId, "Model-One", 5, 4, 2};
  ModelTestStart start = startModelTest(state_, ref);
  ASSERT_TRUE(start.outcome.accepted) << int(start.outcome.code);
  ASSERT_TRUE(start.request.has_value());
  EXPECT_NE(start.request->attemptId, 0u);
  EXPECT_EQ(start.request->endpoint.credential, "sk-coordinator-key");
  EXPECT_EQ(start.request->endpoint.endpointUrl, "http://127.0.0.1:4000/v1/messages");
  EXPECT_EQ(state_.store.document.providers[0].models[0].testStatus, ModelTestStatus::testing);
  // The testing state is committed when the test starts, not only kept in memory.
  EXPECT_NE(TempDir::read(tmp_.file("models.json")).find(R"("test_status":"testing")"), std::string::npos);
  // A second test of a model under test is refused.
  EXPECT_FALSE(startModelTest(state_, ref).outcome.accepted);
  // A late outcome under other counters is refused and the model stays testing.
  ModelTestReference stale = ref;
  stale.sourceGeneration = 3;
  std::uint64_t revision = wb_->revision;
  EXPECT_EQ(finishModelTest(state_, stale, true).code, kModelsGenerationMismatch);
  EXPECT_EQ(state_.store.document.providers[0].models[0].testStatus, ModelTestStatus::testing);
  EXPECT_EQ(wb_->revision, revision);  // nothing changed
  // The ids are left empty and the generation is 0. Finishing the test fills them in from the
  // reference, which is why the stored failure is found by model and shows source generation 4.
  const ModelTestFailure refusedKey{"", "", 0, "http_status", 401};
  ASSERT_TRUE(finishModelTest(state_, ref, false, &refusedKey).accepted);
  EXPECT_GT(wb_->revision, revision);  // the outcome is shown
  const CustomModelRecord& m = state_.store.document.providers[0].models[0];
  EXPECT_EQ(m.testStatus, ModelTestStatus::failed);
  // Its reason is kept for that model, under the counters it ran with.
  const ModelTestFailure* why = modelTestFailure(state_, kId, "Model-One");
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->httpStatus, 401);
  EXPECT_EQ(why->sourceGeneration, 4u);
  EXPECT_EQ(modelTestFailure(state_, kId, "Model-Two"), nullptr);
  // A passing test forgets it.
  ASSERT_TRUE(startModelTest(state_, ref).outcome.accepted);
  // A failure is passed along with a passing result on purpose: the pass wins, and no reason is
  // kept.
  ASSERT_TRUE(finishModelTest(state_, ref, true, &refusedKey).accepted);
  EXPECT_EQ(modelTestFailure(state_, kId, "Model-One"), nullptr);
  EXPECT_FALSE(state_.lastTestFailure.has_value());
  ASSERT_TRUE(startModelTest(state_, ref).outcome.accepted);
  ASSERT_TRUE(finishModelTest(state_, ref, false).accepted);
  EXPECT_EQ(state_.store.document.providers[0].state, ProviderState::ready);  // still ready from before
  EXPECT_EQ(finishModelTest(state_, ref, true).code, kModelsCustomProviderInvalid);  // not testing any more

  // Without a key the test is unavailable.
  keys_.keys.clear();
  // The key is looked up when the test starts, so taking it away after earlier successful tests is
  // enough to refuse this one.
  EXPECT_EQ(startModelTest(state_, ref).outcome.code, kModelsTestUnavailable);
}

TEST(ProviderEndpointNormalization, SchemeAndAuthorityAreLowerCased) {
  // Scheme and host are lower-cased but the path keeps its case, as in /V1/responses. A
  // gemini_native endpoint is a bare origin: a lone trailing slash is dropped and a path is
  // refused. Plain http passes for localhost but not for example.com, and a percent escape in the
  // host or a path belonging to another protocol is refused.
  const struct {
    ProviderProtocol protocol;
    std::string_view in;
    std::string_view out;  // empty: refused
  } cases[] = {
      {ProviderProtocol::anthropic_messages, "HTTP://LocalHost:4000/v1/messages", "http://localhost:4000/v1/messages"},
      {ProviderProtocol::openai_responses, "https://API.Example.com/V1/responses", "https://api.example.com/V1/responses"},
      {ProviderProtocol::gemini_native, "https://G.example/", "https://g.example"},
      {ProviderProtocol::gemini_native, "https://G.example", "https://g.example"},
      {ProviderProtocol::gemini_native, "https://g.example/v1beta", ""},
      {ProviderProtocol::openai_chat_completions, "https://A.example:8443/Path/chat/completions",
       "https://a.example:8443/Path/chat/completions"},
      {ProviderProtocol::anthropic_messages, "https://a%41.example/v1/messages", ""},
      {ProviderProtocol::anthropic_messages, "https://api.example.com/v1/chat/completions", ""},
      {ProviderProtocol::anthropic_messages, "http://example.com/v1/messages", ""},
  };
  for (const auto& c : cases) {
    auto n = normalizeProviderEndpoint(c.protocol, c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(n.has_value()) << c.in;
    } else {
      ASSERT_TRUE(n.has_value()) << c.in;
      EXPECT_EQ(*n, c.out);
    }
  }
}

}  // namespace
}  // namespace app::models
