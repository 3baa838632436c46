#include "app/models/models_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace app::models {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;

constexpr std::string_view kEmptyDocument =
    R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":0,)"
    R"("pending_credential_deletions":[],"custom_providers":[]})";

constexpr std::string_view kProviderA = "custom-provider-0123456789abcdef0123456789abcdef";
constexpr std::string_view kGone = "custom-provider-ffffffffffffffffffffffffffffffff";
constexpr std::string_view kGoneUpper = "custom-provider-FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

// A document with one provider whose two models are "connected" (ready) and `secondStatus`.
std::string document(std::string_view state, std::string_view secondStatus, std::string_view pending = "") {
  return std::string(R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":0,)") +
         R"("pending_credential_deletions":[)" + std::string(pending) + R"(],"custom_providers":[{"id":")" +
         std::string(kProviderA) +
         R"(","display_name":"A","normalized_base_url":"https://a.example.com/v1/messages",)"
         R"("protocol":"anthropic_messages","state":")" +
         std::string(state) +
         R"(","credential_status":"ready","enabled":true,"provider_revision":1,"source_generation":4,)"
         R"("catalog_generation":2,"models":[)"
         R"({"id":"m1","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected","ready_source_generation":4},)"
         R"({"id":"m2","display_name":"","metadata":{},"metadata_provenance":0,"test_status":")" +
         std::string(secondStatus) + R"(","ready_source_generation":0}]}]})";
}

struct Recorder {
  std::vector<std::string> deleted;
  std::vector<std::string> refuse;  // ids whose delete fails
  int publishes = 0;
  int persists = 0;

  ProviderCredentialCallbacks callbacks() {
    ProviderCredentialCallbacks c;
    c.context = this;
    c.deleteSecret = [](void* ctx, std::string_view id) noexcept -> std::expected<void, Error> {
      auto& self = *static_cast<Recorder*>(ctx);
      for (const std::string& r : self.refuse) {
        if (r == id) return std::unexpected(Error::IoFailed);
      }
      self.deleted.emplace_back(id);
      return {};
    };
    return c;
  }
  ModelsStoreHooks hooks() {
    ModelsStoreHooks h;
    h.context = this;
    h.publishExecutionConfig = [](void* ctx) noexcept { ++static_cast<Recorder*>(ctx)->publishes; };
    h.persistScheduledTasksWithMasking = [](void* ctx) noexcept { ++static_cast<Recorder*>(ctx)->persists; };
    return h;
  }
};

class ModelsOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { state_.hooks = recorder_.hooks(); }
  void TearDown() override { closeModelsStore(state_); }

  std::expected<void, Error> open() { return openModelsStore(state_, posixStoreIo(), tmp_.path(), recorder_.callbacks()); }
  std::string file() const { return TempDir::read(tmp_.file("models.json")); }

  TempDir tmp_;
  Recorder recorder_;
  ModelsStoreState state_;
};

TEST_F(ModelsOpenTest, FirstStartWritesTheEmptyDocument) {
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(file(), kEmptyDocument);
  EXPECT_EQ(modelsStoreHealth(state_), ModelsStoreHealth::ready);
  EXPECT_EQ(recorder_.publishes, 1);
  EXPECT_EQ(recorder_.persists, 1);
}

TEST_F(ModelsOpenTest, RelativeOrMissingStateRoot) {
  EXPECT_THAT(openModelsStore(state_, posixStoreIo(), "state", recorder_.callbacks()),
              ErrorIs(Error::CustomProvidersDirectoryUnavailable));
  EXPECT_THAT(openModelsStore(state_, posixStoreIo(), "", recorder_.callbacks()),
              ErrorIs(Error::CustomProvidersDirectoryUnavailable));
  EXPECT_EQ(recorder_.publishes, 0);
  EXPECT_EQ(modelsStoreHealth(state_), ModelsStoreHealth::unavailable);

  ASSERT_TRUE(openModelsStore(state_, posixStoreIo(), tmp_.file("absent"), recorder_.callbacks()).has_value());
  EXPECT_EQ(modelsStoreHealth(state_), ModelsStoreHealth::unavailable);
  EXPECT_EQ(recorder_.publishes, 1);
}

TEST_F(ModelsOpenTest, UnreadableOrInvalidFileIsLeftUntouched) {
  const std::string kFiles[] = {"{", "", document("ready", "untested").substr(1)};
  for (const std::string& bytes : kFiles) {
    SCOPED_TRACE(bytes.substr(0, 20));
    tmp_.write("models.json", bytes);
    ModelsStoreState state;
    ASSERT_TRUE(openModelsStore(state, posixStoreIo(), tmp_.path(), recorder_.callbacks()).has_value());
    EXPECT_EQ(modelsStoreHealth(state), ModelsStoreHealth::recovery_required);
    EXPECT_TRUE(state.document.providers.empty());
    EXPECT_TRUE(file() == bytes);
    closeModelsStore(state);
  }
}

TEST_F(ModelsOpenTest, TestingModelLoadsFailedAndIsWrittenBack) {
  tmp_.write("models.json", document("ready", "testing"));
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(modelsStoreHealth(state_), ModelsStoreHealth::ready);
  ASSERT_EQ(state_.document.providers.size(), 1u);
  EXPECT_EQ(state_.document.providers[0].models[1].testStatus, ModelTestStatus::failed);
  auto onDisk = readModelsStoreDocument(file());
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->providers[0].models[1].testStatus, ModelTestStatus::failed);
  EXPECT_TRUE(file() == *encodeModelsDocument(state_.document));
}

// The settled document cannot be written back: it is what the store holds, but the store is not
// loaded, the file keeps its "testing" model, and the reset is what recovers it.
TEST_F(ModelsOpenTest, ASettledDocumentThatCannotBeWrittenBackIsHeldButNotLoaded) {
  const std::string stored = document("ready", "testing");
  tmp_.write("models.json", stored);
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::randomBytes, 1);  // the temporary's name: the write-back fails
  ASSERT_TRUE(openModelsStore(state_, faulting.io(), tmp_.path(), recorder_.callbacks()).has_value());
  state_.file.io = posixStoreIo();
  EXPECT_EQ(modelsStoreHealth(state_), ModelsStoreHealth::recovery_required);
  ASSERT_EQ(state_.document.providers.size(), 1u);
  EXPECT_EQ(state_.document.providers[0].models[1].testStatus, ModelTestStatus::failed);
  EXPECT_TRUE(file() == stored);
  EXPECT_EQ(recorder_.publishes, 1);
  EXPECT_EQ(recorder_.persists, 1);
}

TEST_F(ModelsOpenTest, RecomputedProviderStateAloneIsNotWritten) {
  // A provider that is not "ready" holds no ready model, so it recomputes to "configuring".
  std::string stored = document("disabled", "untested");
  const std::string ready = R"("test_status":"connected","ready_source_generation":4)";
  stored.replace(stored.find(ready), ready.size(), R"("test_status":"failed","ready_source_generation":0)");
  tmp_.write("models.json", stored);
  ASSERT_TRUE(open().has_value());
  ASSERT_EQ(state_.document.providers.size(), 1u);
  EXPECT_EQ(state_.document.providers[0].state, ProviderState::configuring);
  EXPECT_TRUE(file() == stored);
}

TEST_F(ModelsOpenTest, PendingKeysAreDeletedAndTheirIdsCommittedAway) {
  recorder_.refuse = {std::string(kGone)};
  const std::string pending = "\"other-id\",\"" + std::string(kGone) + "\",\"" + std::string(kGoneUpper) +
                              "\",\"custom-provider-00000000000000000000000000000000\"";
  tmp_.write("models.json", document("ready", "untested", pending));
  ASSERT_TRUE(open().has_value());
  // The foreign and upper-case ids are skipped, the refused one is kept, the last one is gone.
  EXPECT_EQ(recorder_.deleted, std::vector<std::string>{"custom-provider-00000000000000000000000000000000"});
  const std::vector<std::string> left = {"other-id", std::string(kGone), std::string(kGoneUpper)};
  EXPECT_EQ(state_.document.pendingCredentialDeletions, left);
  auto onDisk = readModelsStoreDocument(file());
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->pendingCredentialDeletions, left);
}

// After each deleted key the document is committed without its id. A commit that fails while
// the store stays usable keeps that id listed and the drain goes on; one whose outcome is
// unknown leaves the store unusable, and the drain stops before the next key.
TEST_F(ModelsOpenTest, ADrainGoesOnAfterAFailedCommitAndStopsWhenTheStoreIsUnusable) {
  const std::string first = "custom-provider-00000000000000000000000000000001";
  const std::string second = "custom-provider-00000000000000000000000000000002";
  struct Case {
    std::string_view name;
    IoOp op;
    std::uint32_t times;
    bool usableAfter;
    std::vector<std::string> deleted;
    std::vector<std::string> left;
  };
  const Case kCases[] = {
      // The rename of the first commit fails; the second commit goes through.
      {"a failed write", IoOp::renameAt, 1, true, {first, second}, {first}},
      // The flush under the final name and the read-back both fail: the outcome is unknown.
      {"an unknown outcome", IoOp::openAt, 2, false, {first}, {first, second}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    recorder_.refuse = {first, second};
    recorder_.deleted.clear();
    tmp_.write("models.json", document("ready", "untested", "\"" + first + "\",\"" + second + "\""));
    ASSERT_TRUE(open().has_value());
    ASSERT_TRUE(recorder_.deleted.empty());
    recorder_.refuse.clear();
    FaultingIo faulting(posixStoreIo());
    state_.file.io = faulting.io();
    // The first commit's second open (the flush under the final name) and, for the unknown
    // outcome, the read-back after it.
    faulting.arm(c.op, c.op == IoOp::openAt ? 2 : 1, PlatformError::IoFailed, c.times);
    drainPendingCredentialDeletions(state_);
    faulting.disarm();
    EXPECT_EQ(state_.usable, c.usableAfter);
    EXPECT_EQ(recorder_.deleted, c.deleted);
    if (!c.usableAfter) {
      // A later drain of the unusable store deletes nothing: its file may hold either document.
      drainPendingCredentialDeletions(state_);
      EXPECT_EQ(recorder_.deleted, c.deleted);
    }
    if (c.usableAfter) {
      EXPECT_EQ(state_.document.pendingCredentialDeletions, c.left);
      auto onDisk = readModelsStoreDocument(file());
      ASSERT_TRUE(onDisk.has_value());
      EXPECT_EQ(onDisk->pendingCredentialDeletions, c.left);
    }
    state_.file.io = posixStoreIo();
    closeModelsStore(state_);
    state_ = ModelsStoreState{};
    state_.hooks = recorder_.hooks();
  }
}

TEST(ModelsSettle, ProviderStatesFollowEnabledCredentialAndReadyModels) {
  auto store = readModelsStoreDocument(document("ready", "untested"));
  ASSERT_TRUE(store.has_value());
  CustomProviderRecord& p = store->providers[0];
  p.enabled = false;
  EXPECT_FALSE(settleModelsStore(*store));
  EXPECT_EQ(p.state, ProviderState::disabled);
  p.enabled = true;
  p.credentialStatus = CredentialStatus::invalid;
  settleModelsStore(*store);
  EXPECT_EQ(p.state, ProviderState::configuring);
  p.credentialStatus = CredentialStatus::ready;
  p.models[0].readySourceGeneration = 0;
  settleModelsStore(*store);
  EXPECT_EQ(p.state, ProviderState::configuring);
  p.models[0].readySourceGeneration = p.sourceGeneration;
  settleModelsStore(*store);
  EXPECT_EQ(p.state, ProviderState::ready);
}

// A hand-edited file that switches off a provider without models loads with the provider
// disabled, and the store it settles to can still be written (the provider stored configuring,
// as a provider without models is), so the next change of the models (here the drain of a
// deleted key) is committed and the file read again.
TEST_F(ModelsOpenTest, AProviderWithoutModelsSwitchedOffSettlesDisabledAndTheStoreStaysWritable) {
  const std::string stored =
      R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":0,)"
      R"("pending_credential_deletions":["custom-provider-00000000000000000000000000000000"],)"
      R"("custom_providers":[{"id":")" + std::string(kProviderA) +
      R"(","display_name":"A","normalized_base_url":"https://a.example.com/v1/messages",)"
      R"("protocol":"anthropic_messages","state":"configuring","credential_status":"ready","enabled":false,)"
      R"("provider_revision":1,"source_generation":4,"catalog_generation":2,"models":[]}]})";
  tmp_.write("models.json", stored);
  ASSERT_TRUE(open().has_value());
  ASSERT_EQ(state_.document.providers.size(), 1u);
  EXPECT_EQ(state_.document.providers[0].state, ProviderState::disabled);
  EXPECT_EQ(recorder_.deleted, std::vector<std::string>{"custom-provider-00000000000000000000000000000000"});
  EXPECT_TRUE(state_.document.pendingCredentialDeletions.empty());
  auto onDisk = readModelsStoreDocument(file());
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_TRUE(onDisk->pendingCredentialDeletions.empty());
  EXPECT_FALSE(onDisk->providers[0].enabled);
  EXPECT_EQ(onDisk->providers[0].state, ProviderState::configuring);
}

TEST(ModelsIds, ApplicationProviderIds) {
  EXPECT_TRUE(isApplicationProviderId(kProviderA));
  EXPECT_FALSE(isApplicationProviderId(kGoneUpper));
  EXPECT_FALSE(isApplicationProviderId(std::string(kProviderA) + "0"));
  EXPECT_FALSE(isApplicationProviderId(kProviderA.substr(0, 47)));
  EXPECT_FALSE(isApplicationProviderId("custom-providex-0123456789abcdef0123456789abcdef"));
}

}  // namespace
}  // namespace app::models
