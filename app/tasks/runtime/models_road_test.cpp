// The whole road from "models.json" to the provider: the store opened from its file, the default
// selection published into the execution configuration slot, a task created and run on that
// configuration against the fake provider.
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/models/execution_config.h"
#include "app/models/models_open.h"
#include "app/models/redact_everywhere.h"
#include "app/stores/budget.h"
#include "app/tasks/runtime/road_fixture_test.h"

namespace app::road_test {
namespace {

constexpr std::string_view kProviderId = "custom-provider-0123456789abcdef0123456789abcdef";
constexpr std::string_view kStoredKey = "sk-stored-in-the-credential-store";

// The callbacks carry a raw pointer to this object, so it has to stay in place while the store may
// call them. Reading and deleting are supplied here, and deleting leaves the map as it is; writing
// a key and making a provider id are not set.
struct StoredKeys {
  std::map<std::string, std::string, std::less<>> keys;
  models::ProviderCredentialCallbacks callbacks() {
    models::ProviderCredentialCallbacks c;
    c.context = this;
    c.present = true;
    c.deleteSecret = [](void*, std::string_view) noexcept -> std::expected<void, Error> { return {}; };
    c.readSecret = [](void* ctx, std::string_view id, std::span<char> buffer) noexcept
        -> std::expected<std::optional<std::string_view>, Error> {
      auto& self = *static_cast<StoredKeys*>(ctx);
      auto it = self.keys.find(id);
      // An id without a key is a success holding an empty optional, not an error, which lets the
      // caller tell "no key" from a failed read.
      if (it == self.keys.end()) return std::optional<std::string_view>{};
      std::memcpy(buffer.data(), it->second.data(), it->second.size());
      return std::optional<std::string_view>(std::string_view(buffer.data(), it->second.size()));
    };
    return c;
  }
};

class ModelsRoadTest : public RoadFixture {
 protected:
  // endpoint_ becomes the provider's base URL, so the run reaches the fake server. The model is
  // ready at generation 12, equal to the provider's source_generation, while selection_revision 41
  // and provider_revision 3 differ, so the test can tell which of them was published.
  std::string modelsJson() const {
    return R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + std::string(kProviderId) +
           R"(","model_id":")" + std::string(kModel) +
           R"("},"selection_revision":41,"pending_credential_deletions":[],"custom_providers":[{"id":")" +
           std::string(kProviderId) + R"(","display_name":"Local","normalized_base_url":")" + endpoint_ +
           R"(","protocol":"anthropic_messages","state":"ready","credential_status":"ready","enabled":true,)"
           R"("provider_revision":3,"source_generation":12,"catalog_generation":2,"models":[{"id":")" +
           std::string(kModel) +
           R"(","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected",)"
           R"("ready_source_generation":12}]}]})";
  }
  // wb_ is still used after the base TearDown, so that one must leave the workbench alive.
  void TearDown() override {
    RoadFixture::TearDown();
    releaseKnownSecretRecord(*wb_);
    models::closeModelsStore(models_);
  }

  testing_support::TempDir stateRoot_;
  StoredKeys stored_;
  models::ModelsStoreState models_;
  ExecutionConfigSlot slot_;
};

TEST_F(ModelsRoadTest, APublishedCustomProviderCarriesTheStoredKeyToTheProvider) {
  stored_.keys[std::string(kProviderId)] = std::string(kStoredKey);
  stateRoot_.write("models.json", modelsJson());
  ASSERT_TRUE(models::openModelsStore(models_, io_, stateRoot_.path(), stored_.callbacks()).has_value());
  ASSERT_TRUE(models_.usable);

  // The record comes first because the slot is attached to wb_->knownSecrets, and both steps come
  // before publishing, which fills the slot.
  ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
  installRedactSecretEverywhere(*wb_);
  attachExecutionConfigSlot(slot_, wb_->knownSecrets);
  ExecutionContext context{wb_.get(), &models_, &slot_, nullptr, io_};
  // Returns no result, so success is read from slot_.installed before the other fields are
  // compared.
  publishExecutionConfig(context, false, false);
  ASSERT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.providerId, "custom_provider:" + std::string(kProviderId));
  EXPECT_EQ(slot_.baseUrl, endpoint_);
  EXPECT_EQ(slot_.admissionReason, kAdmissionNone);
  EXPECT_EQ(slot_.revision, 41u);
  keys_.key = std::string(kStoredKey);

  runtime_.execution = &slot_;
  // The reply is queued before the run starts, so the fake server has an answer waiting when the
  // request arrives.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  CreateTaskRequest request;
  request.workspaceId = 1;
  request.workspaceEpoch = 1;
  request.executionId = slot_.id;
  request.executionRevision = slot_.revision;
  auto created = createTaskSession(runtime_, request);
  ASSERT_TRUE(created.has_value()) << errorName(created.error());
  TaskSlot& task = *created->task;
  RunRequest run = prepareText(task, "hello");
  ASSERT_EQ(run.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, run).has_value());
  // The run may still be going when startLeasedRun returns, so its completion is read after this
  // wait.
  ASSERT_TRUE(waitSettled(task, task.runs[run.runIndex]));
  EXPECT_EQ(task.runs[run.runIndex].completion.outcome, 0);

  const auto requests = provider_.requests();
  ASSERT_FALSE(requests.empty());
  // The engine's session sends the key in the messages family's own header, as the connection
  // test does.
  const auto key = requests.front().header("x-api-key");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, std::string(kStoredKey));
  EXPECT_EQ(requests.front().header("authorization"), std::nullopt);
  EXPECT_NE(requests.front().body.find(kModel), std::string::npos);
  // The key was read through the callback and sent to the provider, yet the file on disk must not
  // contain it, even after a full run.
  EXPECT_EQ(testing_support::TempDir::read(stateRoot_.file("models.json")).find(kStoredKey), std::string::npos);
  // A configuration of another epoch is refused.
  request.executionId = slot_.id + 1;
  // Workspace, epoch and revision 41 are still those of the request that succeeded, so the id is
  // the one difference between the accepted request and this one.
  EXPECT_FALSE(createTaskSession(runtime_, request).has_value());
}

}  // namespace
}  // namespace app::road_test
