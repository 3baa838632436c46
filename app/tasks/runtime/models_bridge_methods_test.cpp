// The models selection methods through the real bridge router on the null platform, over a real
// "models.json" opened by the models coordinator: the request as the page posts it, the reply as
// the page receives it.
#include "app/tasks/runtime/models_bridge_methods.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/execution_config.h"
#include "app/models/redact_everywhere.h"
#include "app/models/sorvik_catalog.h"
#include "app/stores/budget.h"
#include "tests/support/temp_dir.h"
#include "ui/bridge/bridge_test_support.h"

namespace app {
namespace {

using models::kSorvikSourceId;
using testing_support::TempDir;

constexpr std::string_view kId = "custom-provider-0123456789abcdef0123456789abcdef";

// One provider, ready, with a tested model "Model-One" (the default) and a tested "Model-Two".
std::string document() {
  const std::string model = R"(","display_name":"","metadata":{},"metadata_provenance":0,)"
                            R"("test_status":"connected","ready_source_generation":4})";
  return R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + std::string(kId) +
         R"(","model_id":"Model-One"},"selection_revision":77,"pending_credential_deletions":[],)"
         R"("custom_providers":[{"id":")" +
         std::string(kId) +
         R"(","display_name":"A","normalized_base_url":"http://127.0.0.1:4000/v1/messages",)"
         R"("protocol":"anthropic_messages","state":"ready","credential_status":"ready","enabled":true,)"
         R"("provider_revision":5,"source_generation":4,"catalog_generation":2,"models":[{"id":"Model-One)" +
         model + R"(,{"id":"Model-Two)" + model + "]}]}";
}

// The provider keys, kept in memory.
struct Keys {
  std::map<std::string, std::string, std::less<>> keys;
  models::ProviderCredentialCallbacks callbacks() {
    models::ProviderCredentialCallbacks c;
    c.context = this;
    c.present = true;
    c.deleteSecret = [](void* ctx, std::string_view id) noexcept -> std::expected<void, Error> {
      auto& self = *static_cast<Keys*>(ctx);
      if (auto it = self.keys.find(id); it != self.keys.end()) self.keys.erase(it);
      return {};
    };
    c.readSecret = [](void* ctx, std::string_view id, std::span<char> buffer) noexcept
        -> std::expected<std::optional<std::string_view>, Error> {
      auto& self = *static_cast<Keys*>(ctx);
      auto it = self.keys.find(id);
      if (it == self.keys.end()) return std::optional<std::string_view>{};
      std::memcpy(buffer.data(), it->second.data(), it->second.size());
      return std::optional<std::string_view>(std::string_view(buffer.data(), it->second.size()));
    };
    return c;
  }
};

// The router of the bridge tests over the two entries.
class Router {
 public:
  void start(const std::array<ui::bridge::BridgeHandlerEntry, 2>& entries) {
    platform_ = ui::null_platform::createNullPlatform();
    ASSERT_NE(platform_, nullptr);
    platform_->config.applicationName = ui::Text("Orvane");
    origins_ = {"orbel://app"};
    entries_ = entries;
    for (std::size_t i = 0; i < entries_.size(); ++i) policies_[i] = {entries_[i].name, {}, {origins_.data(), 1}};
    ui::bridge::BridgeSettings settings{};
    settings.admission.builtinAdmission = 1;
    settings.admission.builtinOrigins = {origins_.data(), origins_.size()};
    settings.config.present = true;
    settings.config.policy.policyEnabled = true;
    settings.config.policy.commandPolicies = {policies_.data(), policies_.size()};
    settings.config.dispatcher = {entries_.data(), entries_.size(), nullptr, 0};
    ui::RuntimeOptions options{};
    options.maxImagePixelBytes = ui::kMinImagePixelBytes;
    options.platform = ui::null_platform::nullPlatformInterface(*platform_);
    runtime_ = ui::allocateRuntimeState();
    ASSERT_NE(runtime_, nullptr);
    ui::initRuntimeState(*runtime_, options);
    router_ = ui::bridge::createBridgeRouter(*runtime_, descriptor_, settings);
    ASSERT_NE(router_, nullptr);
  }
  void stop() {
    router_.reset();
    if (runtime_ != nullptr) {
      ui::shutdownRuntime(*runtime_);
      ui::freeRuntimeState(runtime_);
      runtime_ = nullptr;
    }
    if (platform_ != nullptr) ui::null_platform::teardownNullPlatform(platform_);
    platform_ = nullptr;
  }
  // The reply the page gets for one request, without its id member.
  std::string call(std::string_view command, std::string_view payload, std::uint64_t windowId = 1) {
    const std::string message = "{\"id\":\"" + std::to_string(++id_) + "\",\"command\":\"" + std::string(command) +
                                "\",\"payload\":" + std::string(payload) + "}";
    platform_->bridgeReply.length = 0;
    platform_->bridgeReplyLength = 0;
    (void)ui::bridge::routeBridgeRequest(*router_, nullptr, {message, "orbel://app", windowId, "main"});
    std::string reply(platform_->bridgeReply.view());
    const std::string id = "\"id\":\"" + std::to_string(id_) + "\",";
    if (reply.compare(1, id.size(), id) == 0) reply.erase(1, id.size());
    return reply;
  }

 private:
  ui::null_platform::NullPlatformState* platform_ = nullptr;
  ui::RuntimeState* runtime_ = nullptr;
  ui::HostDescriptor descriptor_{};
  std::vector<std::string_view> origins_;
  std::array<ui::bridge::BridgeHandlerEntry, 2> entries_{};
  std::array<ui::bridge::CommandPolicy, 2> policies_{};
  std::unique_ptr<ui::bridge::BridgeRouter> router_;
  int id_ = 0;
};

std::string ok(std::string_view result) { return "{\"ok\":true,\"result\":" + std::string(result) + "}"; }
std::string failed(std::string_view name) {
  return "{\"ok\":false,\"error\":{\"code\":\"handler_failed\",\"message\":\"" + std::string(name) + "\"}}";
}
std::string refused(std::string_view word) {
  return ok("{\"accepted\":false,\"errorCode\":\"" + std::string(word) + "\",\"attemptId\":null}");
}
const std::string kAccepted = ok(R"({"accepted":true,"errorCode":"none","attemptId":null})");

std::string selectPayload(std::string_view source, std::string_view model, std::string_view sourceGeneration,
                          std::string_view selectionRevision, std::string_view catalogGeneration) {
  return R"({"sourceId":")" + std::string(source) + R"(","modelId":")" + std::string(model) +
         R"(","expectedSourceGeneration":")" + std::string(sourceGeneration) + R"(","expectedSelectionRevision":")" +
         std::string(selectionRevision) + R"(","expectedCatalogGeneration":")" + std::string(catalogGeneration) +
         "\"}";
}
std::string sorvikPayload(std::string_view source, std::string_view model, std::string_view revision,
                          std::string_view catalogGeneration) {
  return R"({"sourceId":")" + std::string(source) + R"(","expectedSorvikSelectionRevision":")" +
         std::string(revision) + R"(","modelId":")" + std::string(model) + R"(","expectedCatalogGeneration":")" +
         std::string(catalogGeneration) + "\"}";
}

class ModelsMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_.keys[std::string(kId)] = "sk-methods-key";
    wb_ = std::make_unique<Workbench>();
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
    installRedactSecretEverywhere(*wb_);
    attachExecutionConfigSlot(slot_, wb_->knownSecrets);
    state_.execution.workbench = wb_.get();
    state_.execution.slot = &slot_;
    state_.execution.io = posixStoreIo();
    state_.serviceOrigin = "https://service.example";
    coordinator_ = models::makeModelsCoordinator(state_);
    tmp_.write("models.json", document());
    ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
    bridge_.composed = true;
    bridge_.connected = true;
    bridge_.connectionCurrent = true;
    bridge_.connectionId = 3;
    bridge_.windowId = 1;
    context_.bridge = &bridge_;
    context_.coordinator = &state_;
    router_.start(modelsSelectionBridgeEntries(context_));
  }
  void TearDown() override {
    router_.stop();
    coordinator_.close(state_);
    releaseKnownSecretRecord(*wb_);
  }
  std::string file() const { return TempDir::read(tmp_.file("models.json")); }

  TempDir tmp_;
  Keys keys_;
  std::unique_ptr<Workbench> wb_;
  ExecutionConfigSlot slot_;
  models::ModelsCoordinatorState state_;
  models::ModelsCoordinator coordinator_;
  BridgeMethodContext bridge_;
  ModelsBridgeContext context_;
  Router router_;
};

TEST_F(ModelsMethods, ArgumentsAndAdmissionFailOrRefuseBeforeAnythingChanges) {
  const std::string before = file();
  const std::string max = "18446744073709551615";
  std::string padded = selectPayload(kId, "Model-Two", "4", "77", "2");
  padded.insert(padded.size() - 1, std::string(kModelsMethodPayloadLimit + 1 - padded.size(), ' '));
  std::string exact = padded;
  exact.erase(exact.size() - 2, 1);  // 4096 bytes: read, and stale
  exact.replace(exact.find("\"77\""), 4, "\"76\"");
  const struct {
    const char* what;
    std::string_view method;
    std::string payload;
    std::string reply;
  } cases[] = {
      {"a stale selection revision", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "76", "2"),
       refused("generation_mismatch")},
      {"4096 bytes are read", kSelectDefaultMethod, exact, refused("generation_mismatch")},
      {"a counter of 0 never matches", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "0", "2"),
       refused("generation_mismatch")},
      {"a catalog generation of 0", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "77", "0"),
       refused("custom_provider_invalid")},
      {"the largest counter", kSelectDefaultMethod, selectPayload(kId, "Model-Two", max, "77", "2"),
       refused("generation_mismatch")},
      {"an id no provider has", kSelectDefaultMethod, selectPayload("custom-provider-x", "Model-Two", "4", "77", "2"),
       refused("custom_provider_invalid")},
      {"a leading zero", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "077", "2"),
       failed("InvalidBridgeId")},
      {"an empty counter", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "", "77", "2"),
       failed("InvalidBridgeId")},
      {"2^64", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "77", "18446744073709551616"),
       failed("InvalidBridgeId")},
      {"a number", kSelectDefaultMethod,
       R"({"sourceId":"a","modelId":"b","expectedSourceGeneration":4,"expectedSelectionRevision":"77",)"
       R"("expectedCatalogGeneration":"2"})",
       failed("InvalidBridgePayload")},
      {"an unknown member", kSelectDefaultMethod,
       R"({"x":1,)" + selectPayload(kId, "Model-Two", "4", "77", "2").substr(1), failed("InvalidBridgePayload")},
      {"a member given twice instead of another", kSelectDefaultMethod,
       R"({"sourceId":"a","sourceId":"a","expectedSourceGeneration":"4","expectedSelectionRevision":"77",)"
       R"("expectedCatalogGeneration":"2"})",
       failed("InvalidBridgePayload")},
      {"a missing member", kSelectDefaultMethod,
       R"({"sourceId":"a","modelId":"b","expectedSourceGeneration":"4","expectedSelectionRevision":"77"})",
       failed("InvalidBridgePayload")},
      {"not an object", kSelectDefaultMethod, "[]", failed("InvalidBridgePayload")},
      {"4097 bytes", kSelectDefaultMethod, padded, failed("InvalidBridgePayload")},
      {"an empty source id", kSelectDefaultMethod, selectPayload("", "Model-Two", "4", "77", "2"),
       failed("InvalidBridgePayload")},
      {"a model id of 257 bytes", kSelectDefaultMethod, selectPayload(kId, std::string(257, 'm'), "4", "77", "2"),
       failed("InvalidBridgePayload")},
      {"a source id of 145 bytes", kConfigureSorvikSelectionMethod,
       sorvikPayload(std::string(145, 's'), "m", "0", "1"), failed("InvalidBridgePayload")},
      {"the selection payload", kConfigureSorvikSelectionMethod, selectPayload(kId, "Model-Two", "4", "77", "2"),
       failed("InvalidBridgePayload")},
      {"a leading zero", kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "m", "0", "01"),
       failed("InvalidBridgeId")},
      {"no catalog yet", kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "m", "0", "1"),
       refused("generation_mismatch")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router_.call(c.method, c.payload), c.reply) << c.what;
    EXPECT_EQ(bridge_.inUse, 0u) << c.what;
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(state_.store.document.defaultModelId, "Model-One");

  // Admission comes before the payload; a missing coordinator only after it was read.
  const std::string good = selectPayload(kId, "Model-Two", "4", "77", "2");
  EXPECT_EQ(router_.call(kSelectDefaultMethod, good, 2), failed("EventWindowMismatch"));
  bridge_.connectionCurrent = false;
  EXPECT_EQ(router_.call(kSelectDefaultMethod, "[]"), failed("StaleConnection"));
  bridge_.connected = false;
  EXPECT_EQ(router_.call(kSelectDefaultMethod, "[]"), failed("NoConnection"));
  bridge_.connected = bridge_.connectionCurrent = true;
  bridge_.inUse = UINT64_MAX;
  EXPECT_EQ(router_.call(kSelectDefaultMethod, good), failed("BridgeCallbackCapacity"));
  bridge_.inUse = 0;
  context_.coordinator = nullptr;
  EXPECT_EQ(router_.call(kSelectDefaultMethod, "[]"), failed("InvalidBridgePayload"));
  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "077", "2")),
            failed("DispatcherUnavailable"));
  EXPECT_EQ(router_.call(kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "m", "0", "1")),
            failed("DispatcherUnavailable"));
  context_.coordinator = &state_;
  bridge_.stopping = true;
  EXPECT_EQ(router_.call(kSelectDefaultMethod, good), failed("BridgeStopping"));
  EXPECT_EQ(bridge_.inUse, 0u);
  EXPECT_EQ(file(), before);
}

TEST_F(ModelsMethods, SelectDefaultCommitsAChangeAndRepublishesEvenWithoutOne) {
  const std::string before = file();
  // The store's hooks share one context: the re-check is counted on the side for these two calls.
  const models::ModelsStoreHooks hooks = state_.store.hooks;
  int republished = 0;
  state_.store.hooks.context = &republished;
  state_.store.hooks.publishExecutionConfig = nullptr;
  state_.store.hooks.persistScheduledTasksWithMasking = [](void* c) noexcept { ++*static_cast<int*>(c); };
  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-One", "4", "77", "2")), kAccepted);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(republished, 1);  // the scheduled tasks are re-checked though nothing was written
  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-One", "4", "76", "2")),
            refused("generation_mismatch"));
  EXPECT_EQ(republished, 1);
  state_.store.hooks = hooks;

  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "77", "2")), kAccepted);
  const std::uint64_t revision = state_.store.document.selectionRevision;
  EXPECT_NE(revision, 77u);
  EXPECT_NE(file().find(R"("model_id":"Model-Two"})"), std::string::npos);
  EXPECT_EQ(slot_.modelId, "Model-Two");
  EXPECT_EQ(slot_.revision, revision);
  // The page's old view of the selection is now stale.
  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-One", "4", "77", "2")),
            refused("generation_mismatch"));
  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-One", "4", std::to_string(revision), "2")),
            kAccepted);
  EXPECT_EQ(slot_.modelId, "Model-One");
}

TEST_F(ModelsMethods, TheSorvikSelectionIsConfiguredAndBecomesTheDefault) {
  models::CatalogFetchStart f = models::beginCatalogFetch(state_, "alice", 5);
  models::ModelCatalogResult catalog;
  catalog.present = true;
  catalog.principal = "alice";
  catalog.credential = "service-access-credential";
  catalog.models.push_back({"s-one", "Name s-one", {}, models::ProviderProtocol::anthropic_messages});
  catalog.models.push_back({"s-two", "Name s-two", {}, models::ProviderProtocol::anthropic_messages});
  ASSERT_EQ(models::deliverModelCatalog(state_, f.attemptId, 5, catalog), 0);
  const models::SorvikSource& source = state_.store.document.sorvik;
  const std::string generation = std::to_string(state_.catalog.catalogGeneration);
  const std::string revision = std::to_string(source.selectionRevision);
  const std::uint64_t sourceGeneration = source.sourceGeneration;

  EXPECT_EQ(router_.call(kConfigureSorvikSelectionMethod, sorvikPayload("custom", "s-two", revision, generation)),
            refused("no_models"));
  EXPECT_EQ(router_.call(kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "s-three", revision, generation)),
            refused("no_models"));
  EXPECT_EQ(router_.call(kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "s-two", "1", generation)),
            refused("generation_mismatch"));
  EXPECT_EQ(router_.call(kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "s-two", revision, generation)),
            kAccepted);
  EXPECT_EQ(source.modelId, "s-two");
  EXPECT_EQ(source.sourceGeneration, sourceGeneration);  // the same principal and protocol
  EXPECT_NE(std::to_string(source.selectionRevision), revision);
  EXPECT_NE(file().find("s-two"), std::string::npos);

  EXPECT_EQ(router_.call(kSelectDefaultMethod,
                         selectPayload(kSorvikSourceId, "s-two", std::to_string(source.sourceGeneration),
                                       std::to_string(state_.store.document.selectionRevision), generation)),
            kAccepted);
  EXPECT_EQ(state_.store.document.defaultSourceId, "sorvik");
  ASSERT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.baseUrl, "https://service.example/v1/messages");
  EXPECT_EQ(slot_.credential, "service-access-credential");
}

}  // namespace
}  // namespace app
