/*
 * Checks how a model choice kept in the models store becomes an endpoint that can be called, and
 * when it becomes nothing or an error. The fixture tests write a JSON document into a temporary
 * folder, open the store over it with fake key callbacks, and often edit state_ in memory before
 * resolving. buildExecutionConfig, resolveModelEndpoint and resolveTaskModelEndpoint answer in two
 * layers: an error when resolving fails, and an empty optional when nothing can run now. A test
 * that opens the store several times closes it and replaces state_ between passes. The plain tests
 * call the document functions, the validators and the endpoint builder directly, with no store on
 * disk.
 */
#include "app/models/provider_endpoint.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/scripted_random_test.h"
#include "app/models/models_coordinator.h"
#include "app/models/models_open.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace app::models {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;

// Sixteen bytes of prefix and 32 hex digits in lower case. The case matters:
// CustomResolutionRefusals turns some digits to upper case and the id is refused as invalid data.
constexpr std::string_view kId = "custom-provider-0123456789abcdef0123456789abcdef";

// Builds a document with one custom provider. Model m1 is ready because its
// ready_source_generation 4 equals the provider's source_generation 4; m2 failed and stands at 0.
// The revisions and generations differ (77, 5, 4, 2), so a test notices when one is taken for
// another.
std::string document(std::string_view state = "ready", std::string_view credential = "ready",
                     std::string_view enabled = "true") {
  // The state and credential values land between JSON quotes, but enabled is inserted bare, so it
  // has to be a JSON literal such as true or false.
  return std::string(R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")") + std::string(kId) +
         R"(","model_id":"m1"},"selection_revision":77,"pending_credential_deletions":[],"custom_providers":[{"id":")" +
         std::string(kId) +
         R"(","display_name":"A","normalized_base_url":"http://127.0.0.1:4000/v1/messages",)"
         R"("protocol":"anthropic_messages","state":")" +
         std::string(state) + R"(","credential_status":")" + std::string(credential) + R"(","enabled":)" +
         std::string(enabled) +
         R"(,"provider_revision":5,"source_generation":4,"catalog_generation":2,"models":[)"
         R"({"id":"m1","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected","ready_source_generation":4},)"
         R"({"id":"m2","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"failed","ready_source_generation":0}]}]})";
}

// Stands in for the credential store. The flags choose what the next call answers and the counters
// record each call, including refused ones, so a test can prove that the store was not touched at
// all.
struct Keys {
  std::string key = "sk-test-key";
  // False means the read succeeds and finds no key, which is a different answer from a failed
  // read.
  bool present = true;
  std::optional<Error> failure;  // the read's own error
  int reads = 0;
  // The refused call still raises deletes before it returns its error.
  bool deleteRefused = false;
  int deletes = 0;

  ProviderCredentialCallbacks callbacks() {
    ProviderCredentialCallbacks c;
    // The lambdas capture nothing and reach this object only through context. The object must
    // therefore stay at its address and outlive the store that holds the callbacks; changing its
    // fields after open takes effect on the next call.
    c.context = this;
    c.deleteSecret = [](void* ctx, std::string_view) noexcept -> std::expected<void, Error> {
      auto& self = *static_cast<Keys*>(ctx);
      ++self.deletes;
      if (self.deleteRefused) return std::unexpected(Error::Unexpected);
      return {};
    };
    c.readSecret = [](void* ctx, std::string_view, std::span<char> buffer) noexcept
        -> std::expected<std::optional<std::string_view>, Error> {
      auto& self = *static_cast<Keys*>(ctx);
      ++self.reads;
      // Tested before present, so a set failure wins whatever present says.
      if (self.failure) return std::unexpected(*self.failure);
      // An empty optional inside a successful result says that the store was read and holds no
      // such key. The resolver acts on this answer by recording the key as missing, which it must
      // not do on an error.
      if (!self.present) return std::optional<std::string_view>{};
      std::memcpy(buffer.data(), self.key.data(), self.key.size());
      // The view points into the caller's buffer, not at key, so it is good only as long as that
      // buffer.
      return std::optional<std::string_view>(std::string_view(buffer.data(), self.key.size()));
    };
    return c;
  }
};

// Gives each test its own folder, fake keys and store state. A loop that has already closed the
// store leaves a newly made state_ behind, so TearDown may close a state that was never opened.
class ProviderEndpointTest : public ::testing::Test {
 protected:
  void TearDown() override { closeModelsStore(state_); }
  // Goes through the real file functions, so the document has to pass the reader; states that the
  // reader refuses are made later by editing state_.document. A failed ASSERT here returns from
  // this helper only, not from the test that called it.
  void open(const std::string& bytes) {
    tmp_.write("models.json", bytes);
    ASSERT_TRUE(openModelsStore(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
    ASSERT_TRUE(state_.usable);
  }

  // Members are destroyed in reverse order, so state_ goes before the keys its callbacks point to
  // and before the folder its file lies in. Keep state_ last.
  TempDir tmp_;
  Keys keys_;
  ModelsStoreState state_;
};

TEST_F(ProviderEndpointTest, ReadyDefaultBecomesACustomCandidate) {
  open(document());
  auto config = buildExecutionConfig(state_);
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(config->has_value());
  // The first star opens the expected and the second the optional; both were asserted just above.
  const ProviderEndpoint& e = **config;
  // The endpoint's source id carries a prefix in front of the provider id. Selections and lookups
  // use the bare id.
  EXPECT_EQ(e.sourceId, "custom_provider:" + std::string(kId));
  EXPECT_EQ(e.modelId, "m1");
  EXPECT_EQ(e.endpointUrl, "http://127.0.0.1:4000/v1/messages");
  EXPECT_EQ(e.credential, keys_.key);
  EXPECT_EQ(e.sourceGeneration, 4u);
  EXPECT_EQ(e.protocol, ProviderProtocol::anthropic_messages);
  EXPECT_TRUE(e.custom);
  // The key travels only in the endpoint; resolving must not leave it in the models file.
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")).find(keys_.key), std::string::npos);
}

// Each change breaks one condition of a provider that would otherwise run. The answer is an empty
// optional and not an error, and it is settled from the document before the credential store is
// asked.
TEST_F(ProviderEndpointTest, UnusableProviderGivesNoneWithoutReadingTheKey) {
  // The reader refuses such providers in a file, so the loaded store is edited in memory to
  // reach each check.
  open(document());
  struct Case {
    std::string_view name;
    void (*change)(CustomProviderRecord&);
  };
  // In "model not ready" generation 0 no longer equals the provider's 4. In "model twice" the
  // failed m2 is renamed to m1, so one ready and one failed record share the id; the ready one is
  // not picked out.
  const Case kCases[] = {
      {"disabled", [](CustomProviderRecord& p) { p.enabled = false; }},
      {"credential invalid", [](CustomProviderRecord& p) { p.credentialStatus = CredentialStatus::invalid; }},
      {"configuring", [](CustomProviderRecord& p) { p.state = ProviderState::configuring; }},
      {"model not ready", [](CustomProviderRecord& p) { p.models[0].readySourceGeneration = 0; }},
      {"model twice", [](CustomProviderRecord& p) { p.models[1].id = "m1"; }},
  };
  // A full copy, put back at the start of each pass so that one case's damage does not hide the
  // next one's.
  const CustomProviderRecord original = state_.document.providers[0];
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    state_.document.providers[0] = original;
    c.change(state_.document.providers[0]);
    auto config = buildExecutionConfig(state_);
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(config->has_value());
  }
  EXPECT_EQ(keys_.reads, 0);
  state_.document.providers[0] = original;
  // The provider is whole again here, so the selection revision alone causes the refusal: 0 counts
  // as no selection even though the source and model ids are still set.
  state_.document.selectionRevision = 0;
  EXPECT_FALSE(buildExecutionConfig(state_)->has_value());
}

// The caller names provider, model and source generation itself. modelRunsNow and
// resolveModelEndpoint must agree: each case that the first denies, the second answers with an
// empty optional.
TEST_F(ProviderEndpointTest, AnyReadyModelOfAnEnabledProviderRunsWhateverTheDefaultIs) {
  open(document());
  // No default: a task's explicit model does not depend on it.
  state_.document.defaultSourceId.clear();
  state_.document.defaultModelId.clear();
  EXPECT_TRUE(modelRunsNow(state_, kId, "m1", 4));
  auto endpoint = resolveModelEndpoint(state_, kId, "m1", 4);
  ASSERT_TRUE(endpoint.has_value());
  ASSERT_TRUE(endpoint->has_value());
  EXPECT_EQ((*endpoint)->sourceId, "custom_provider:" + std::string(kId));
  EXPECT_EQ((*endpoint)->modelId, "m1");
  EXPECT_EQ((*endpoint)->endpointUrl, "http://127.0.0.1:4000/v1/messages");
  EXPECT_EQ((*endpoint)->credential, keys_.key);
  EXPECT_EQ((*endpoint)->protocol, ProviderProtocol::anthropic_messages);
  // The successful resolution above has already read the key, so the refusals below are measured
  // against this count and not against 0.
  const int reads = keys_.reads;

  struct Case {
    std::string_view name;
    std::string_view source;
    std::string_view model;
    std::uint64_t generation;
    void (*change)(CustomProviderRecord&);
  };
  // The generation given must equal the provider's 4, so 5 and 0 both fail. The model's own ready
  // generation must equal it too, so 3 fails although the caller passed 4. "Model twice" copies
  // the ready m1 over m2: two ready records of one id are still refused. The built-in source fails
  // because this test gives state_ no catalog.
  const Case kCases[] = {
      {"model not ready", kId, "m2", 4, nullptr},
      {"unknown model", kId, "m3", 4, nullptr},
      {"unknown provider", "custom-provider-ffffffffffffffffffffffffffffffff", "m1", 4, nullptr},
      {"other generation", kId, "m1", 5, nullptr},
      {"no generation", kId, "m1", 0, nullptr},
      {"disabled", kId, "m1", 4, [](CustomProviderRecord& p) { p.enabled = false; }},
      {"configuring", kId, "m1", 4, [](CustomProviderRecord& p) { p.state = ProviderState::configuring; }},
      {"key missing", kId, "m1", 4, [](CustomProviderRecord& p) { p.credentialStatus = CredentialStatus::missing; }},
      {"ready at another generation", kId, "m1", 4, [](CustomProviderRecord& p) { p.models[0].readySourceGeneration = 3; }},
      {"model twice", kId, "m1", 4, [](CustomProviderRecord& p) { p.models[1] = p.models[0]; }},
      {"no built-in catalog", kSorvikSourceId, "m1", 4, nullptr},
  };
  const CustomProviderRecord original = state_.document.providers[0];
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    state_.document.providers[0] = original;
    // With no change the document stays intact and only the arguments are wrong.
    if (c.change != nullptr) c.change(state_.document.providers[0]);
    EXPECT_FALSE(modelRunsNow(state_, c.source, c.model, c.generation));
    auto none = resolveModelEndpoint(state_, c.source, c.model, c.generation);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_EQ(keys_.reads, reads);  // a model that does not run never reads the key
  state_.document.providers[0] = original;
  // The same arguments ran at the top of the test, so the store's own flag is what stops them now.
  state_.usable = false;
  EXPECT_FALSE(modelRunsNow(state_, kId, "m1", 4));
  state_.usable = true;
}

// A task brought back after a restart knows its model id and protocol: the one source that runs
// that model now serves it, whichever provider is the default; none when no source, or more than
// one, runs it.
TEST_F(ProviderEndpointTest, ATasksModelIsFoundOnTheOneProviderThatRunsIt) {
  open(document());
  constexpr std::string_view kOther = "custom-provider-ffffffffffffffffffffffffffffffff";
  // A copy and not a reference: it is pushed into the same vector below, and the loop rebuilds the
  // provider list from it.
  CustomProviderRecord second = state_.document.providers[0];
  second.id = std::string(kOther);
  second.normalizedBaseUrl = "http://127.0.0.1:4100/v1/messages";
  // The provider and its first model move to 9 together. Raising only this one would leave the
  // model ready at 4 under a provider at 9, and it would not run.
  second.sourceGeneration = 9;
  second.models[0].id = "second-model";
  second.models[0].readySourceGeneration = 9;
  state_.document.providers.push_back(second);

  auto found = findTaskModelSource(state_, "second-model", ProviderProtocol::anthropic_messages);
  ASSERT_TRUE(found.has_value());
  // The finder returns the bare provider id, while the endpoint resolved for the same model has
  // the prefixed form.
  EXPECT_EQ(found->sourceId, kOther);
  EXPECT_EQ(found->sourceGeneration, 9u);
  auto endpoint = resolveTaskModelEndpoint(state_, "second-model", ProviderProtocol::anthropic_messages);
  ASSERT_TRUE(endpoint.has_value() && endpoint->has_value());
  EXPECT_EQ((*endpoint)->sourceId, "custom_provider:" + std::string(kOther));
  EXPECT_EQ((*endpoint)->endpointUrl, "http://127.0.0.1:4100/v1/messages");
  EXPECT_EQ((*endpoint)->credential, keys_.key);
  EXPECT_EQ((*endpoint)->sourceGeneration, 9u);
  // The first provider is still found by its own model. The added provider lists no m1, since its
  // copy of that model was renamed.
  ASSERT_TRUE(findTaskModelSource(state_, "m1", ProviderProtocol::anthropic_messages).has_value());
  EXPECT_EQ(findTaskModelSource(state_, "m1", ProviderProtocol::anthropic_messages)->sourceId, kId);
  const int reads = keys_.reads;

  struct Case {
    std::string_view name;
    std::string_view model;
    ProviderProtocol protocol;
    void (*change)(CustomProviderRecord& second);
  };
  // The "two providers run it" row has a change that does nothing; its third provider is added in
  // the loop, which picks the row out by its name. Renaming the row would drop that step.
  const Case kCases[] = {
      {"another protocol", "second-model", ProviderProtocol::openai_chat_completions, nullptr},
      {"not ready", "second-model", ProviderProtocol::anthropic_messages,
       [](CustomProviderRecord& p) { p.models[0].readySourceGeneration = 0; }},
      {"provider turned off", "second-model", ProviderProtocol::anthropic_messages,
       [](CustomProviderRecord& p) { p.enabled = false; }},
      {"unknown model", "third-model", ProviderProtocol::anthropic_messages, nullptr},
      {"two providers run it", "second-model", ProviderProtocol::anthropic_messages,
       [](CustomProviderRecord&) {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cuts back to the first provider, removing the second and, after the last case, the third, so
    // that each pass starts from the same two.
    state_.document.providers.resize(1);
    state_.document.providers.push_back(second);
    if (std::string_view(c.name) == "two providers run it") {
      // A third provider that runs the same model at the same generation under another id. With
      // two matches the finder chooses neither, not even the earlier one.
      CustomProviderRecord third = second;
      third.id = "custom-provider-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
      state_.document.providers.push_back(third);
    }
    // Index 1 is the second provider in each case, also when a third one follows it.
    if (c.change != nullptr) c.change(state_.document.providers[1]);
    EXPECT_FALSE(findTaskModelSource(state_, c.model, c.protocol).has_value());
    auto none = resolveTaskModelEndpoint(state_, c.model, c.protocol);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_EQ(keys_.reads, reads);  // nothing found, no key read
}

// A read that finds no key changes the store as well as the answer: the provider falls back to
// configuring, its models lose their test results, and the default is dropped. Memory and file
// must show the same outcome.
TEST_F(ProviderEndpointTest, VanishedKeyIsRecordedInTheCommittedStore) {
  open(document());
  keys_.present = false;
  auto config = buildExecutionConfig(state_);
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->has_value());
  EXPECT_TRUE(state_.usable);
  // Parsing the file again proves that the change was written and that the written form is one the
  // reader accepts.
  auto onDisk = readModelsStoreDocument(TempDir::read(tmp_.file("models.json")));
  ASSERT_TRUE(onDisk.has_value());
  for (const ModelsStore* store : {&state_.document, &*onDisk}) {
    ASSERT_EQ(store->providers.size(), 1u);
    const CustomProviderRecord& p = store->providers[0];
    EXPECT_EQ(p.state, ProviderState::configuring);
    EXPECT_EQ(p.credentialStatus, CredentialStatus::missing);
    for (const CustomModelRecord& m : p.models) {
      // This holds for both models: m1 loses "connected" and m2 loses "failed", because a result
      // obtained with the lost key says nothing any more.
      EXPECT_EQ(m.testStatus, ModelTestStatus::untested);
      EXPECT_EQ(m.readySourceGeneration, 0u);
    }
    EXPECT_FALSE(store->hasDefaultSelection());
    // The new revision is random, so only its limits can be checked here: it must differ from the
    // old 77 and from 0.
    EXPECT_NE(store->selectionRevision, 77u);
    EXPECT_NE(store->selectionRevision, 0u);
  }
}

// Recording a vanished key leaves the keys waiting for deletion to the drains that are meant
// for them: the resolution deletes nothing from the credential store.
TEST_F(ProviderEndpointTest, RecordingAVanishedKeyDeletesNoWaitingKey) {
  const std::string waiting = "custom-provider-00000000000000000000000000000000";
  std::string bytes = document();
  const std::string empty = R"("pending_credential_deletions":[])";
  // Swaps the empty list for one entry in the text of the document, so the waiting key arrives
  // through the reader like a stored one.
  bytes.replace(bytes.find(empty), empty.size(), R"("pending_credential_deletions":[")" + waiting + R"("])");
  keys_.deleteRefused = true;  // the drain at open keeps it listed
  open(bytes);
  ASSERT_EQ(state_.document.pendingCredentialDeletions, std::vector<std::string>{waiting});
  // From here a deletion would succeed and be counted. Without clearing the refusal and the count
  // left from opening, the zero below would not show that resolving made no attempt.
  keys_.deleteRefused = false;
  keys_.deletes = 0;
  keys_.present = false;
  auto config = buildExecutionConfig(state_);
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->has_value());
  EXPECT_EQ(state_.document.providers[0].credentialStatus, CredentialStatus::missing);
  EXPECT_EQ(keys_.deletes, 0);
  EXPECT_EQ(state_.document.pendingCredentialDeletions, std::vector<std::string>{waiting});
  auto onDisk = readModelsStoreDocument(TempDir::read(tmp_.file("models.json")));
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->pendingCredentialDeletions, std::vector<std::string>{waiting});
}

// The new selection revision is drawn until it is neither 0 nor the old one; when the vanished
// key cannot be recorded, the store stops answering rather than keep memory and file apart.
TEST_F(ProviderEndpointTest, AVanishedKeyThatCannotBeRecordedMakesTheStoreUnusable) {
  struct Case {
    std::string_view name;
    std::vector<std::uint64_t> draws;
    bool thenReal;
    bool folderOpen;
    bool usableAfter;
  };
  // In "recorded" the first draw, 77, is the current revision and the second is 0, so both are
  // passed over and 0x0102030405060708 is taken. In "no random bytes" no revision can be drawn. In
  // "file not writable" the draw is good but the closed folder stops the write.
  const Case kCases[] = {
      {"recorded", {77, 0, 0x0102030405060708}, true, true, true},
      {"no random bytes", {}, false, true, false},
      {"file not writable", {0x0102030405060708}, true, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    open(document());
    // Taken after opening, so it is the text that a failed recording must leave unchanged.
    const std::string before = TempDir::read(tmp_.file("models.json"));
    ScriptedRandom random{c.draws, c.thenReal};
    // Installed after open, so the scripted draws are kept for the resolution under test.
    state_.file.io = random.io();
    state_.folderOpen = c.folderOpen;
    keys_.present = false;
    auto config = buildExecutionConfig(state_);
    // Even when the recording fails the caller gets "none" and not an error; the failure shows
    // only in state_.usable.
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(config->has_value());
    EXPECT_EQ(state_.usable, c.usableAfter);
    if (c.usableAfter) {
      EXPECT_EQ(state_.document.selectionRevision, 0x0102030405060708u);
      EXPECT_FALSE(state_.document.hasDefaultSelection());
    } else {
      // A failed recording leaves the file byte for byte as it was, so the next open meets the old
      // document.
      EXPECT_EQ(TempDir::read(tmp_.file("models.json")), before);
    }
    state_.folderOpen = true;
    // The scripted source lives for this pass only, so state_ must not keep its io. The folder
    // flag and the io go back before the store is closed.
    state_.file.io = posixStoreIo();
    keys_.present = true;
    closeModelsStore(state_);
    // A fresh state clears the unusable flag and the edited document before the next open.
    state_ = ModelsStoreState{};
  }
}

// A credential store that cannot be read says nothing about the key: its error is the answer,
// and the provider is not marked as lacking its key.
TEST_F(ProviderEndpointTest, AKeyReadErrorIsTheAnswerAndNothingIsRecorded) {
  open(document());
  const std::string before = TempDir::read(tmp_.file("models.json"));
  // present is still true, but the fake tests failure first, so the read ends in this error.
  keys_.failure = Error::ReadFailed;
  EXPECT_THAT(buildExecutionConfig(state_), ErrorIs(Error::ReadFailed));
  EXPECT_TRUE(state_.usable);
  EXPECT_EQ(state_.document.providers[0].credentialStatus, CredentialStatus::ready);
  EXPECT_TRUE(state_.document.hasDefaultSelection());
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")), before);
}

// Calls the custom resolver directly. It reports an absent key as an error, where
// buildExecutionConfig answers the same situation with an empty optional.
TEST_F(ProviderEndpointTest, CustomResolutionRefusals) {
  open(document());
  auto selection = resolveDefaultSelection(state_.document);
  ASSERT_TRUE(selection.has_value());
  ResolvedCustomSelection upper = *selection;
  const std::string upperId = "custom-provider-0123456789ABCDEF0123456789abcdef";
  upper.providerId = upperId;
  // The key can still be read at this point, so the shape of the id is the only thing wrong.
  EXPECT_THAT(resolveCustomProviderEndpoint(state_, upper), ErrorIs(Error::InvalidData));
  keys_.present = false;
  EXPECT_THAT(resolveCustomProviderEndpoint(state_, *selection), ErrorIs(Error::CredentialNotFound));
  // The key is still absent as well, so getting this error shows that the store's availability is
  // tested before the key is looked up.
  state_.credentials.present = false;
  EXPECT_THAT(resolveCustomProviderEndpoint(state_, *selection), ErrorIs(Error::CredentialStoreUnavailable));
}

// The built-in source: its endpoint comes from the service catalog; a refusal of that endpoint
// is the source's fault (InvalidProvider), whatever the check that refused it.
TEST_F(ProviderEndpointTest, TheBuiltInSourcesRefusalsAreInvalidProvider) {
  struct Case {
    const char* name;
    std::string_view protocol;
    ProviderProtocol catalogProtocol;
    std::string_view origin;
    bool credential;
    std::optional<Error> error;  // none: an endpoint at `url`
    std::string_view url;
  };
  const Case cases[] = {
      {"a responses model", "openai_responses", ProviderProtocol::openai_responses, "https://service.test", true,
       std::nullopt, "https://service.test/v1/responses"},
      {"a messages model", "anthropic_messages", ProviderProtocol::anthropic_messages, "https://service.test", true,
       std::nullopt, "https://service.test/v1/messages"},
      {"a chat completions model", "openai_chat_completions", ProviderProtocol::openai_chat_completions,
       "https://service.test", true, std::nullopt, "https://service.test/v1/chat/completions"},
      {"a protocol the service does not serve", "gemini_native", ProviderProtocol::gemini_native,
       "https://service.test", true, Error::InvalidProvider, ""},
      {"no service origin", "openai_responses", ProviderProtocol::openai_responses, "", true, Error::InvalidProvider,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default names source "sorvik" and model "s1", and the source block repeats that model
    // with its protocol. Its source_generation of 5 is the value expected in the endpoint further
    // down.
    const std::string bytes = std::string(R"({"schema":2,"sorvik":{"principal_ref":"p","api_key_id":null,"model_id":"s1",)") +
                              R"("protocol":")" + std::string(c.protocol) +
                              R"(","source_generation":5,"selection_revision":9},)"
                              R"("default_selection":{"source_id":"sorvik","model_id":"s1"},"selection_revision":9,)"
                              R"("pending_credential_deletions":[],"custom_providers":[]})";
    open(bytes);
    SorvikCatalogState catalog;
    catalog.models.push_back({"s1", c.catalogProtocol});
    catalog.serviceCredential = "service-token";
    catalog.credentialPresent = c.credential;
    // Must equal principal_ref in the document. With another principal the answer would be none,
    // and the error cases would not reach their error.
    catalog.principal = "p";
    catalog.loaded = 1;
    catalog.hasData = 1;
    catalog.sourceState = kCatalogReady;
    // state_ keeps only a pointer to this local, so it has to be cleared before the end of the
    // pass.
    state_.catalog = &catalog;
    state_.serviceOrigin = c.origin;
    auto built = buildExecutionConfig(state_);
    if (c.error) {
      EXPECT_THAT(built, ErrorIs(*c.error));
    } else {
      ASSERT_TRUE(built.has_value()) << errorName(built.error());
      ASSERT_TRUE(built->has_value());
      EXPECT_EQ((*built)->endpointUrl, c.url);
      EXPECT_EQ((*built)->protocol, c.catalogProtocol);
      // The built-in source takes its credential from the catalog and not from the fake key store.
      EXPECT_EQ((*built)->credential, "service-token");
      EXPECT_EQ((*built)->sourceGeneration, 5u);
      EXPECT_FALSE((*built)->custom);
      releaseProviderEndpoint(**built);
    }
    state_.catalog = nullptr;
    closeModelsStore(state_);
    state_ = ModelsStoreState{};
  }
}

// The service's candidate comes from the catalog alone: the model listed, and a service
// credential both flagged and non-empty.
TEST(ServiceEndpoint, TheCatalogMustListTheModelAndHoldItsCredential) {
  SorvikCatalogState catalog;
  catalog.models.push_back({"s1", ProviderProtocol::anthropic_messages});
  catalog.serviceCredential = "service-token";
  catalog.credentialPresent = true;
  auto served = resolveServiceEndpoint(catalog, "https://service.test", "s1", 5);
  ASSERT_TRUE(served.has_value()) << errorName(served.error());
  EXPECT_EQ(served->sourceId, "sorvik");
  EXPECT_EQ(served->endpointUrl, "https://service.test/v1/messages");
  EXPECT_EQ(served->credential, "service-token");
  EXPECT_THAT(resolveServiceEndpoint(catalog, "https://service.test", "s2", 5), ErrorIs(Error::ModelNotFound));
  catalog.credentialPresent = false;  // bytes left behind without the flag are no credential
  EXPECT_THAT(resolveServiceEndpoint(catalog, "https://service.test", "s1", 5), ErrorIs(Error::SourceCandidateInvalid));
  // The flag is raised again so that the empty credential is the only fault in the last check.
  catalog.credentialPresent = true;
  catalog.serviceCredential.clear();
  EXPECT_THAT(resolveServiceEndpoint(catalog, "https://service.test", "s1", 5), ErrorIs(Error::SourceCandidateInvalid));
}

// Fixes the order of the checks as well as the rule itself: general limits, then the source id,
// then the protocol, and the URL last.
TEST(ServiceEndpoint, OnlyTheServiceUrlOfTheProtocolUnderTheOriginPasses) {
  using P = ProviderProtocol;
  const std::string_view origin = "https://service.test";
  struct Case {
    std::string_view name;
    std::string source, url;
    P protocol;
    std::uint64_t generation;
    std::optional<Error> want;
  };
  // The rows on order carry several faults at once: an empty source beats a bad URL and protocol,
  // and "sorvikx" beats gemini_native. The same-length rows defeat a check by length: both origins
  // have 20 bytes and both paths 13. "A longer path" starts with the origin and ends with the
  // right path, so testing both ends is not enough; the URL must be exactly origin plus path.
  const Case kCases[] = {
      {"responses", "sorvik", "https://service.test/v1/responses", P::openai_responses, 5, std::nullopt},
      {"messages", "sorvik", "https://service.test/v1/messages", P::anthropic_messages, 5, std::nullopt},
      {"chat completions", "sorvik", "https://service.test/v1/chat/completions", P::openai_chat_completions, 5,
       std::nullopt},
      {"the general limits first", "", "https://other.test/x", P::gemini_native, 5, Error::FieldEmpty},
      {"generation 0", "sorvik", "https://service.test/v1/responses", P::openai_responses, 0, Error::InvalidGeneration},
      {"a custom source id", "custom_provider:p", "https://service.test/v1/responses", P::openai_responses, 5,
       Error::InconsistentState},
      {"the source id before the protocol", "sorvikx", "https://service.test", P::gemini_native, 5,
       Error::InconsistentState},
      {"gemini_native", "sorvik", "https://service.test", P::gemini_native, 5, Error::UnsupportedProtocol},
      {"another protocol's path", "sorvik", "https://service.test/v1/messages", P::openai_responses, 5,
       Error::InvalidBaseUrl},
      {"another origin of the same length", "sorvik", "https://evilhost.com/v1/responses", P::openai_responses, 5,
       Error::InvalidBaseUrl},
      {"another path of the same length", "sorvik", "https://service.test/v2/responses", P::openai_responses, 5,
       Error::InvalidBaseUrl},
      {"a longer path", "sorvik", "https://service.test/x/v1/responses", P::openai_responses, 5, Error::InvalidBaseUrl},
      {"a trailing slash", "sorvik", "https://service.test/v1/responses/", P::openai_responses, 5,
       Error::InvalidBaseUrl},
      {"the path without the origin", "sorvik", "/v1/responses", P::openai_responses, 5, Error::InvalidBaseUrl},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = validateServiceEndpoint(c.source, "s1", c.url, c.protocol, "token", c.generation, origin);
    if (c.want) {
      EXPECT_THAT(r, ErrorIs(*c.want));
    } else {
      EXPECT_TRUE(r.has_value()) << errorName(r.error());
    }
  }
  // With an empty origin this URL equals origin plus path exactly, so the empty origin needs a
  // refusal of its own.
  EXPECT_THAT(validateServiceEndpoint("sorvik", "s1", "/v1/responses", P::openai_responses, "token", 5, ""),
              ErrorIs(Error::InvalidBaseUrl));
}

// A default selection on the built-in source is "none", and no candidate, while its catalog
// cannot serve it as the models store names it.
TEST_F(ProviderEndpointTest, TheBuiltInSourceIsNoneWhileItsCatalogCannotServeTheDefault) {
  struct Case {
    const char* name;
    void (*change)(SorvikCatalogState&);
  };
  // The document says principal "p", model "s1" and protocol openai_responses, and the catalog
  // must agree on all three. A source state of one less than kCatalogReady already counts as not
  // ready.
  const Case cases[] = {
      {"served", [](SorvikCatalogState&) {}},
      {"catalog not ready", [](SorvikCatalogState& c) { c.sourceState = kCatalogReady - 1; }},
      {"catalog not loaded", [](SorvikCatalogState& c) { c.loaded = 0; }},
      {"model not listed", [](SorvikCatalogState& c) { c.models[0].id = "s2"; }},
      {"another principal", [](SorvikCatalogState& c) { c.principal = "q"; }},
      {"no service credential", [](SorvikCatalogState& c) { c.credentialPresent = false; }},
      {"empty service credential", [](SorvikCatalogState& c) { c.serviceCredential.clear(); }},
      {"another protocol", [](SorvikCatalogState& c) { c.models[0].protocol = ProviderProtocol::anthropic_messages; }},
  };
  const std::string bytes = R"({"schema":2,"sorvik":{"principal_ref":"p","api_key_id":null,"model_id":"s1",)"
                            R"("protocol":"openai_responses","source_generation":5,"selection_revision":9},)"
                            R"("default_selection":{"source_id":"sorvik","model_id":"s1"},"selection_revision":9,)"
                            R"("pending_credential_deletions":[],"custom_providers":[]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(bytes);
    SorvikCatalogState catalog;
    catalog.models.push_back({"s1", ProviderProtocol::openai_responses});
    catalog.serviceCredential = "service-token";
    catalog.credentialPresent = true;
    catalog.principal = "p";
    catalog.loaded = 1;
    catalog.hasData = 1;
    catalog.sourceState = kCatalogReady;
    c.change(catalog);
    state_.catalog = &catalog;
    state_.serviceOrigin = "https://service.test";
    auto built = buildExecutionConfig(state_);
    ASSERT_TRUE(built.has_value()) << errorName(built.error());
    // The rows are told apart by name, so "served" must keep its spelling or the one positive case
    // would be expected to fail.
    EXPECT_EQ(built->has_value(), std::string_view(c.name) == "served");
    if (built->has_value()) {
      EXPECT_EQ((*built)->sourceId, "sorvik");
    }
    state_.catalog = nullptr;
    closeModelsStore(state_);
    state_ = ModelsStoreState{};
  }
  // The source block as the store holds it (edited in memory: the reader refuses these in a
  // file): without a protocol or a source generation it serves nothing, whatever the catalog.
  struct SourceCase {
    const char* name;
    void (*change)(SorvikSource&);
  };
  // The catalog is complete in both rows, so the refusal can come only from the source block.
  const SourceCase sourceCases[] = {
      {"no protocol", [](SorvikSource& s) { s.protocol.reset(); }},
      {"source generation 0", [](SorvikSource& s) { s.sourceGeneration = 0; }},
  };
  for (const SourceCase& c : sourceCases) {
    SCOPED_TRACE(c.name);
    open(bytes);
    SorvikCatalogState catalog;
    catalog.models.push_back({"s1", ProviderProtocol::openai_responses});
    catalog.serviceCredential = "service-token";
    catalog.credentialPresent = true;
    catalog.principal = "p";
    catalog.loaded = 1;
    catalog.hasData = 1;
    catalog.sourceState = kCatalogReady;
    state_.catalog = &catalog;
    state_.serviceOrigin = "https://service.test";
    // Done after open, on the loaded copy; the file keeps its valid block.
    c.change(state_.document.sorvik);
    auto built = buildExecutionConfig(state_);
    ASSERT_TRUE(built.has_value()) << errorName(built.error());
    EXPECT_FALSE(built->has_value());
    state_.catalog = nullptr;
    closeModelsStore(state_);
    state_ = ModelsStoreState{};
  }

  // A default on the service naming another catalog model than the source's (edited in memory:
  // the reader refuses it in a file) is none as well.
  open(bytes);
  SorvikCatalogState catalog;
  // Both models are listed with the right protocol, so the refusal of "s2" cannot come from the
  // catalog. It comes from the source block, which still names "s1".
  catalog.models = {{"s1", ProviderProtocol::openai_responses}, {"s2", ProviderProtocol::openai_responses}};
  catalog.serviceCredential = "service-token";
  catalog.credentialPresent = true;
  catalog.principal = "p";
  catalog.loaded = 1;
  catalog.hasData = 1;
  catalog.sourceState = kCatalogReady;
  state_.catalog = &catalog;
  state_.serviceOrigin = "https://service.test";
  state_.document.defaultModelId = "s2";
  auto built = buildExecutionConfig(state_);
  ASSERT_TRUE(built.has_value()) << errorName(built.error());
  EXPECT_FALSE(built->has_value());
  // TearDown closes state_ after this function's locals are gone, so the pointer must not be left
  // on the catalog.
  state_.catalog = nullptr;
}

// The default resolves only to exactly one model of its id, and only while that model's test
// result belongs to the provider's current source generation. The stores are edited in memory:
// the reader refuses both faults in a file.
TEST(DefaultSelectionResolution, ExactlyOneReadyModelOfTheCurrentGeneration) {
  auto loaded = readModelsStoreDocument(document());
  ASSERT_TRUE(loaded.has_value());
  const ModelsStore& base = *loaded;
  auto resolved = resolveDefaultSelection(base);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->providerId, kId);
  EXPECT_EQ(resolved->modelId, "m1");
  EXPECT_EQ(resolved->endpointUrl, "http://127.0.0.1:4000/v1/messages");
  EXPECT_EQ(resolved->providerRevision, 5u);
  EXPECT_EQ(resolved->sourceGeneration, 4u);
  EXPECT_EQ(resolved->protocol, ProviderProtocol::anthropic_messages);
  struct Case {
    std::string_view name;
    void (*change)(ModelsStore&);
  };
  // Copying m1 over m2 gives two ready records of one id, and the first is not preferred. Ready
  // generation 3 against the provider's 4 is a stale result. Model ids are compared byte for byte,
  // so "M1" does not find "m1".
  const Case kCases[] = {
      {"the id twice, both ready",
       [](ModelsStore& s) {
         s.providers[0].models[1] = s.providers[0].models[0];
       }},
      {"tested under an older source generation",
       [](ModelsStore& s) { s.providers[0].models[0].readySourceGeneration = 3; }},
      {"selection revision 0", [](ModelsStore& s) { s.selectionRevision = 0; }},
      {"no model id", [](ModelsStore& s) { s.defaultModelId.clear(); }},
      {"another letter case", [](ModelsStore& s) { s.defaultModelId = "M1"; }},
      {"an unknown provider", [](ModelsStore& s) { s.defaultSourceId = "custom-provider-other"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own clone, so base stays valid for the rows after it.
    auto store = cloneModelsDocument(base);
    ASSERT_TRUE(store.has_value());
    c.change(*store);
    EXPECT_FALSE(resolveDefaultSelection(*store).has_value());
  }
}

// Marking a provider's key missing: each refusal leaves the store exactly as it was; the
// default selection on the provider takes a new revision and is cleared, one elsewhere stays.
TEST(CredentialMissing, RefusalsChangeNothingAndTheDefaultFollowsTheProvider) {
  auto loaded = readModelsStoreDocument(document());
  ASSERT_TRUE(loaded.has_value());
  // Encoding the whole document makes one comparison cover each stored field, so a stray change
  // anywhere shows.
  const std::string before = *encodeModelsDocument(*loaded);
  struct Refusal {
    std::string_view name;
    std::string_view provider;
    std::uint64_t revision;
    std::optional<std::uint64_t> newSelection;
    bool defaultElsewhere;
    Error want;
  };
  // The provider is at revision 5 and the selection at 77. So 6 is stale, while 0 and 77 are no
  // new selection revisions; 78 would do, but not when the default lies elsewhere. In the first
  // row 5 and 78 are both good, which leaves the unknown id as the cause.
  const Refusal kRefusals[] = {
      {"an unknown provider", "custom-provider-other", 5, 78, false, Error::ProviderNotFound},
      {"a stale revision", kId, 6, std::nullopt, false, Error::GenerationMismatch},
      {"the default's provider without a new revision", kId, 5, std::nullopt, false, Error::InvalidProvider},
      {"the default's provider with revision 0", kId, 5, 0, false, Error::InvalidProvider},
      {"the default's provider with the current revision", kId, 5, 77, false, Error::InvalidProvider},
      {"another provider's default with a new revision", kId, 5, 78, true, Error::InvalidProvider},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    auto store = cloneModelsDocument(*loaded);
    ASSERT_TRUE(store.has_value());
    if (r.defaultElsewhere) store->defaultSourceId = "sorvik";
    // Taken after the default has been moved, so the comparison covers only what the refused call
    // did.
    const std::string start = *encodeModelsDocument(*store);
    EXPECT_THAT(markCustomCredentialMissing(*store, r.provider, r.revision, r.newSelection), ErrorIs(r.want));
    EXPECT_EQ(*encodeModelsDocument(*store), start);
  }

  // The state that a provider must have once its key is marked missing, shared by the three
  // successful cases below.
  auto marked = [](const CustomProviderRecord& p) {
    EXPECT_EQ(p.state, ProviderState::configuring);
    EXPECT_EQ(p.credentialStatus, CredentialStatus::missing);
    for (const CustomModelRecord& m : p.models) {
      EXPECT_EQ(m.testStatus, ModelTestStatus::untested);
      EXPECT_EQ(m.readySourceGeneration, 0u);
    }
  };
  {
    auto store = cloneModelsDocument(*loaded);
    ASSERT_TRUE(markCustomCredentialMissing(*store, kId, 5, 78).has_value());
    marked(store->providers[0]);
    EXPECT_FALSE(store->hasDefaultSelection());
    EXPECT_TRUE(store->defaultModelId.empty());
    EXPECT_EQ(store->selectionRevision, 78u);
    // Marking the key missing moves the selection revision from 77 to 78 but leaves the provider's
    // own revision alone.
    EXPECT_EQ(store->providers[0].providerRevision, 5u);
  }
  {
    auto store = cloneModelsDocument(*loaded);
    store->defaultSourceId = "sorvik";
    // The default is elsewhere, so no new revision is passed and the selection keeps its source,
    // its model and its 77.
    ASSERT_TRUE(markCustomCredentialMissing(*store, kId, 5, std::nullopt).has_value());
    marked(store->providers[0]);
    EXPECT_EQ(store->defaultSourceId, "sorvik");
    EXPECT_EQ(store->defaultModelId, "m1");
    EXPECT_EQ(store->selectionRevision, 77u);
  }
  {
    // Two records of one id (which no stored document holds): the first is the provider.
    auto store = cloneModelsDocument(*loaded);
    store->defaultSourceId = "sorvik";
    store->providers.push_back(store->providers[0]);
    // The two records now differ in revision, so the number passed shows which of them the call
    // looked at.
    store->providers[1].providerRevision = 9;
    // Revision 9 fits the second record, yet the call fails: the search stops at the first record
    // of the id, compares 9 with its 5 and does not go on.
    EXPECT_THAT(markCustomCredentialMissing(*store, kId, 9, std::nullopt), ErrorIs(Error::GenerationMismatch));
    ASSERT_TRUE(markCustomCredentialMissing(*store, kId, 5, std::nullopt).has_value());
    marked(store->providers[0]);
    EXPECT_EQ(store->providers[1].credentialStatus, CredentialStatus::ready);
  }
  // All the work was done on clones, and the loaded document must not have changed through any of
  // them.
  EXPECT_EQ(*encodeModelsDocument(*loaded), before);
}

// The limits are 144 bytes for the source, 256 for the model, 2048 for the URL and 4096 for the
// key, and the generation must be at least 1. A value of exactly the limit passes. "u" is enough
// as a URL here, since its form is not checked.
TEST(ExecutionConfigLimits, FirstFailureWins) {
  const std::string s144(144, 's'), m256(256, 'm'), u2048(2048, 'u'), k4096(4096, 'k');
  EXPECT_TRUE(validateExecutionConfig(s144, m256, u2048, k4096, 1).has_value());
  struct Case {
    std::string_view name;
    std::string source, model, url, key;
    std::uint64_t generation;
    Error want;
  };
  // The fields are judged in the order of the arguments, each one fully before the next. The last
  // four rows are bad from one field onwards, so the error names the first of them. The byte 0xff
  // never occurs in UTF-8 and a lone 0xc3 is a cut-off sequence. A key with such a byte passes,
  // and the row fails only on its generation 0.
  const Case kCases[] = {
      {"empty source", "", "m", "u", "k", 1, Error::FieldEmpty},
      {"long source", s144 + "s", "m", "u", "k", 1, Error::FieldTooLarge},
      {"bad source", "\xff", "m", "u", "k", 1, Error::InvalidEncoding},
      {"empty model", "s", "", "u", "k", 1, Error::FieldEmpty},
      {"long model", "s", m256 + "m", "u", "k", 1, Error::FieldTooLarge},
      {"long url", "s", "m", u2048 + "u", "k", 1, Error::FieldTooLarge},
      {"empty key", "s", "m", "u", "", 1, Error::FieldEmpty},
      {"long key", "s", "m", "u", k4096 + "k", 1, Error::FieldTooLarge},
      {"key bytes not inspected", "s", "m", "u", "\xff\x00", 0, Error::InvalidGeneration},
      {"bad model", "s", "\xc3", "u", "k", 1, Error::InvalidEncoding},
      {"empty url", "s", "m", "", "k", 1, Error::FieldEmpty},
      {"bad url", "s", "m", "u\xc3", "k", 1, Error::InvalidEncoding},
      {"the source before the rest", s144 + "s", "", "", "", 0, Error::FieldTooLarge},
      {"the model before the url", "s", m256 + "m", "", "", 0, Error::FieldTooLarge},
      {"the url before the key", "s", "m", u2048 + "u", "", 0, Error::FieldTooLarge},
      {"the key before the generation", "s", "m", "u", k4096 + "k", 0, Error::FieldTooLarge},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(validateExecutionConfig(c.source, c.model, c.url, c.key, c.generation), ErrorIs(c.want));
  }
}

// The custom flag and the provider id have to agree: a built-in endpoint takes no provider id and
// a custom one needs it. A generation of 0 is refused with the same error.
TEST(ProviderEndpointBuild, SourceIdsAndRelease) {
  EXPECT_THAT(buildProviderEndpoint(false, ProviderProtocol::openai_responses, "m", "https://h/v1/responses", 1, "k", "p"),
              ErrorIs(Error::InvalidSourceCandidate));
  EXPECT_THAT(buildProviderEndpoint(true, ProviderProtocol::openai_responses, "m", "https://h/v1/responses", 1, "k", ""),
              ErrorIs(Error::InvalidSourceCandidate));
  EXPECT_THAT(buildProviderEndpoint(true, ProviderProtocol::openai_responses, "m", "https://h/v1/responses", 0, "k", "p"),
              ErrorIs(Error::InvalidSourceCandidate));
  // A provider id of 128 bytes makes a source id of exactly 144; one byte more, or an id that
  // is not UTF-8, is refused.
  const std::string id128(128, 'p');
  auto longest = buildProviderEndpoint(true, ProviderProtocol::openai_responses, "m", "https://h/v1/responses", 1, "k", id128);
  ASSERT_TRUE(longest.has_value()) << errorName(longest.error());
  // The prefix takes 16 bytes, so 16 + 128 gives the 144 that validateExecutionConfig allows for a
  // source id.
  EXPECT_EQ(longest->sourceId, "custom_provider:" + id128);
  EXPECT_TRUE(longest->custom);
  EXPECT_THAT(buildProviderEndpoint(true, ProviderProtocol::openai_responses, "m", "https://h/v1/responses", 1, "k",
                                    id128 + "p"),
              ErrorIs(Error::InvalidSourceCandidate));
  EXPECT_THAT(buildProviderEndpoint(true, ProviderProtocol::openai_responses, "m", "https://h/v1/responses", 1, "k",
                                    "p\xff"),
              ErrorIs(Error::InvalidSourceCandidate));
  auto builtin = buildProviderEndpoint(false, ProviderProtocol::openai_responses, "m", "https://h/v1/responses", 1, "k", "");
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(builtin->sourceId, "sorvik");
  EXPECT_FALSE(builtin->custom);
  // Releasing empties the strings inside the endpoint, so whatever is still needed from it has to
  // be copied out first.
  releaseProviderEndpoint(*builtin);
  EXPECT_TRUE(builtin->credential.empty());
  EXPECT_TRUE(builtin->sourceId.empty());
}

}  // namespace
}  // namespace app::models
