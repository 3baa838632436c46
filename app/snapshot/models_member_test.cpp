// The "models" member over a real models coordinator opened on a real "models.json".
#include "app/snapshot/models_member.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/coordinator_fixture_test.h"
#include "app/models/execution_config.h"
#include "app/models/redact_everywhere.h"
#include "app/models/models_view.h"
#include "app/models/sorvik_catalog.h"
#include "app/stores/budget.h"
#include "app/tasks/runtime/models_router_test.h"
#include "platform/json/document.h"
#include "tests/support/temp_dir.h"

namespace app::snapshot {
namespace {

using testing_support::TempDir;

constexpr std::string_view kId = "custom-provider-00000000000000000000000000000abc";

// The presets as every form of the member writes them.
constexpr std::string_view kPresets =
    R"("builtinProviderPresets":[{"id":"deepseek","displayName":"DeepSeek","protocol":"openai_chat_completions",)"
    R"("defaultBaseUrl":"https://api.deepseek.com","apiKeyUrl":"https://platform.deepseek.com/api_keys",)"
    R"("documentationUrl":"https://api-docs.deepseek.com/"},{"id":"kimi","displayName":"Kimi",)"
    R"("protocol":"openai_chat_completions","defaultBaseUrl":"https://api.moonshot.cn/v1",)"
    R"("apiKeyUrl":"https://platform.moonshot.cn/console/api-keys","documentationUrl":"https://platform.moonshot.cn/docs"},)"
    R"({"id":"minimax","displayName":"MiniMax","protocol":"anthropic_messages",)"
    R"("defaultBaseUrl":"https://api.minimaxi.com/anthropic",)"
    R"("apiKeyUrl":"https://platform.minimaxi.com/user-center/basic-information/interface-key",)"
    R"("documentationUrl":"https://platform.minimaxi.com/document/introduction"},{"id":"glm",)"
    R"("displayName":"智谱 GLM","protocol":"openai_chat_completions","defaultBaseUrl":"https://open.bigmodel.cn/api/paas/v4",)"
    R"("apiKeyUrl":"https://open.bigmodel.cn/usercenter/apikeys","documentationUrl":"https://docs.bigmodel.cn/"}])";

constexpr std::string_view kEmptySource =
    R"("providers":[{"id":"sorvik","displayName":"Sorvik","recommended":true,"catalogState":"needs_authentication",)"
    R"("principalRef":"","models":[],"catalogGeneration":"0","sourceGeneration":"0","errorCode":"none",)"
    R"("safeDiagnostic":""}])";

constexpr std::string_view kUnsetMetadata =
    R"({"maxInputTokens":null,"maxOutputTokens":null,"capabilities":{"textInput":null,"audioInput":null,)"
    R"("videoInput":null,"output":{"text":null,"image":null,"audio":null,"video":null,"embedding":null},)"
    R"("imageInput":null,"pdfInput":null,"batch":null,"citations":null,"codeExecution":null,)"
    R"("structuredOutputs":null,"thinking":{"supported":null,"adaptive":null,"enabled":null},)"
    R"("effort":{"supported":null,"low":null,"medium":null,"high":null,"max":null},)"
    R"("contextManagement":{"supported":null,"clearThinking20251015":null,"clearToolUses20250919":null,)"
    R"("compact20260112":null}}})";

// A provider whose display name holds a secret, one model tested and ready, one whose test failed.
std::string document() {
  const std::string model = R"(","display_name":"","metadata":{},"metadata_provenance":1,"test_status":")";
  return R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":9,)"
         R"("pending_credential_deletions":[],"custom_providers":[{"id":")" +
         std::string(kId) + R"(","builtin_provider_id":"glm","display_name":"Mine sk-SECRET","normalized_base_url":"https://g.example/chat/completions",)"
         R"("protocol":"openai_chat_completions","state":"ready","credential_status":"ready","enabled":true,)"
         R"("provider_revision":5,"source_generation":4,"catalog_generation":2,"models":[{"id":"now)" +
         model + R"(connected","ready_source_generation":4},{"id":"before)" + model +
         R"(failed","ready_source_generation":0}]}]})";
}

class ModelsMember : public ::testing::Test {
 protected:
  void SetUp() override {
    wb_ = std::make_unique<Workbench>();
    ASSERT_TRUE(models::testing::attachCoordinatorWorkbench(*wb_, slot_, state_));
    coordinator_ = models::makeModelsCoordinator(state_);
  }
  void TearDown() override {
    coordinator_.close(state_);
    releaseKnownSecretRecord(*wb_);
  }
  void open(std::string_view text) {
    tmp_.write("models.json", text);
    ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
  }
  std::string write(models::ModelsCoordinatorState* state, const Workbench* masking = nullptr) {
    std::vector<char> buffer(1 << 20);
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{masking, sink};
    EXPECT_TRUE(writeModelsSnapshot(state, t).has_value());
    const std::string out(buffer.data(), sink.length);
    EXPECT_TRUE(platform::json::parse(out).has_value()) << out;
    return out;
  }

  TempDir tmp_;
  ModelKeys keys_;
  std::unique_ptr<Workbench> wb_;
  ExecutionConfigSlot slot_;
  models::ModelsCoordinatorState state_;
  models::ModelsCoordinator coordinator_;
};

TEST_F(ModelsMember, TheUnloadedFormsTellTheStoresHealth) {
  const std::string unloaded = std::string(R"({"availability":"unavailable","persistenceHealth":"unavailable",)") +
                               std::string(kEmptySource) +
                               R"(,"sorvikSelection":null,"sorvikSelectionRevision":"0","defaultSelection":null,)"
                               R"("selectionRevision":"0","operation":"idle","errorCode":"persistence_unavailable",)" +
                               std::string(kPresets) + R"(,"customProviders":[]})";
  EXPECT_EQ(write(nullptr), unloaded);
  // An unreadable file: the folder is open, the store is not loaded.
  open("{");
  std::string recovery = unloaded;
  recovery.replace(recovery.find("\"unavailable\",\"providers"), 13, "\"recovery_required\"");
  EXPECT_EQ(write(&state_), recovery);
}

TEST_F(ModelsMember, ProvidersModelsAndLimitsAreWrittenWithEveryKey) {
  open(document());
  const std::string out = write(&state_);
  EXPECT_EQ(out.substr(0, 60), R"({"availability":"ready","persistenceHealth":"ready","provide)");
  EXPECT_NE(out.find(std::string(kEmptySource) +
                     R"(,"sorvikSelection":null,"sorvikSelectionRevision":"0","defaultSelection":null,)"
                     R"("selectionRevision":"9","operation":"idle","errorCode":"none",)" +
                     std::string(kPresets)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("customProviders":[{"id":")" + std::string(kId) +
                     R"(","builtinProviderId":"glm","displayName":"Mine sk-SECRET","protocol":"openai_chat_completions",)"
                     R"("normalizedBaseUrl":"https://g.example/chat/completions","state":"ready","credentialStatus":"ready",)"
                     R"("enabled":true,"providerRevision":"5","sourceGeneration":"4","catalogGeneration":"2",)"
                     R"("models":[{"id":"now","displayName":"","metadata":)" +
                     std::string(kUnsetMetadata) +
                     R"(,"metadataProvenance":"user_declared","testStatus":"connected","ready":true,"testFailure":null},)"
                     R"({"id":"before","displayName":"","metadata":)" +
                     std::string(kUnsetMetadata) +
                     R"(,"metadataProvenance":"user_declared","testStatus":"failed","ready":false,"testFailure":null}]}]})"),
            std::string::npos)
      << out;

  // Why a failed test failed is shown beside that model while it applies: not under another
  // source generation, not for a model that did not fail.
  struct FailureCase {
    const char* model;
    std::uint64_t generation;
    std::uint16_t status;
    const char* shown;  // what "before" shows
  };
  for (const FailureCase c : {FailureCase{"before", 4, 401, R"({"reason":"http_status","httpStatus":"401"})"},
                              FailureCase{"before", 4, 0, R"({"reason":"unreachable","httpStatus":null})"},
                              FailureCase{"before", 3, 401, "null"}, FailureCase{"now", 4, 401, "null"}}) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.generation));
    state_.lastTestFailure = models::ModelTestFailure{std::string(kId), c.model, c.generation,
                                                      c.status != 0 ? "http_status" : "unreachable", c.status};
    const std::string shown = write(&state_);
    EXPECT_NE(shown.find(R"("testStatus":"failed","ready":false,"testFailure":)" + std::string(c.shown) + "}"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(R"("testStatus":"connected","ready":true,"testFailure":null})"), std::string::npos) << shown;
  }
  state_.lastTestFailure.reset();

  // A known secret is masked wherever a text holds it.
  ASSERT_GE(wb_->knownSecrets.primaryCapacity, 9u);
  std::memcpy(wb_->knownSecrets.primary, "sk-SECRET", 9);
  wb_->knownSecrets.primaryLength = 9;
  state_.catalog.failureMessage = "refused sk-SECRET";
  const std::string masked = write(&state_, wb_.get());
  wb_->knownSecrets.primaryLength = 0;
  state_.catalog.failureMessage.clear();
  EXPECT_EQ(masked.find("sk-SECRET"), std::string::npos);
  EXPECT_NE(masked.find(R"("displayName":"Mine ***")"), std::string::npos) << masked;
  EXPECT_NE(masked.find(R"("safeDiagnostic":"refused ***")"), std::string::npos) << masked;
}

// Words beyond their tables take the last word; the default selection is written when the
// store holds one; a provider not made from a preset has a null preset id, and one without
// models an empty array (a provider switched off reads as disabled once opened).
TEST_F(ModelsMember, FallbackWordsSelectionsAndAnEmptyProvider) {
  constexpr std::string_view kPlain = "custom-provider-00000000000000000000000000000def";
  std::string text = document();
  text.replace(text.rfind("]}"), 2,
               R"(,{"id":")" + std::string(kPlain) +
                   R"(","builtin_provider_id":null,"display_name":"Plain","normalized_base_url":"https://p.example/v1/messages",)"
                   R"("protocol":"anthropic_messages","state":"configuring","credential_status":"missing","enabled":false,)"
                   R"("provider_revision":1,"source_generation":1,"catalog_generation":1,"models":[]}]})");
  open(text);
  ASSERT_EQ(state_.store.document.providers.size(), 2u);
  state_.store.document.defaultSourceId = std::string(kId);
  state_.store.document.defaultModelId = "now";
  std::string out = write(&state_);
  EXPECT_NE(out.find(R"("defaultSelection":{"sourceId":")" + std::string(kId) + R"(","modelId":"now"},"selectionRevision":"9",)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"id":")" + std::string(kPlain) +
                     R"(","builtinProviderId":null,"displayName":"Plain","protocol":"anthropic_messages",)"
                     R"("normalizedBaseUrl":"https://p.example/v1/messages","state":"disabled",)"
                     R"("credentialStatus":"missing","enabled":false,"providerRevision":"1","sourceGeneration":"1",)"
                     R"("catalogGeneration":"1","models":[]}]})"),
            std::string::npos)
      << out;

  state_.store.document.providers[0].state = static_cast<models::ProviderState>(7);
  state_.catalog.sourceState = 9;
  state_.catalog.reason = 12;
  out = write(&state_);
  EXPECT_NE(out.find(R"("catalogState":"unavailable",)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("errorCode":"local_resource_exhausted","safeDiagnostic")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("operation":"idle","errorCode":"local_resource_exhausted",)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("state":"disabled","credentialStatus":"ready")"), std::string::npos) << out;
}

// Every value of a provider's preset kind, protocol and credential status, and of a model's
// provenance and test status, is written with its own word.
TEST_F(ModelsMember, EveryEnumeratedValueIsWrittenWithItsOwnWord) {
  open(document());
  struct Row {
    const char* kind;
    const char* protocol;
    const char* credential;
    const char* provenance;
    const char* test;
  };
  const Row rows[] = {{"deepseek", "openai_responses", "missing", "unknown", "untested"},
                      {"kimi", "anthropic_messages", "ready", "user_declared", "testing"},
                      {"minimax", "openai_chat_completions", "invalid", "provider_declared", "connected"},
                      {"glm", "gemini_native", "capture_unavailable", "runtime_verified", "failed"}};
  for (std::uint8_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.kind);
    models::CustomProviderRecord& p = state_.store.document.providers[0];
    p.builtinProviderId = static_cast<models::BuiltinProviderId>(i);
    p.protocol = static_cast<models::ProviderProtocol>(i);
    p.credentialStatus = static_cast<models::CredentialStatus>(i);
    p.models[0].provenance = static_cast<models::MetadataProvenance>(i);
    p.models[0].testStatus = static_cast<models::ModelTestStatus>(i);
    const std::string out = write(&state_);
    EXPECT_NE(out.find(R"("builtinProviderId":")" + std::string(r.kind) + R"(","displayName":"Mine sk-SECRET","protocol":")" +
                       r.protocol + R"(",)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("credentialStatus":")" + std::string(r.credential) + R"(","enabled")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("metadataProvenance":")" + std::string(r.provenance) + R"(","testStatus":")" + r.test +
                       R"(","ready":true,)"),
              std::string::npos)
        << out;
  }
}

// While the store is not loaded the member's error is the store's, whatever the source says.
TEST_F(ModelsMember, AnUnloadedStoreHidesTheSourcesOwnError) {
  open("{");
  state_.catalog.reason = 3;
  const std::string out = write(&state_);
  EXPECT_NE(out.find(R"("errorCode":"catalog_unavailable","safeDiagnostic")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("operation":"idle","errorCode":"persistence_unavailable",)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"availability":"unavailable","persistenceHealth":"recovery_required",)"), std::string::npos)
      << out;
}

// A writer that cannot take the whole member ends it with SnapshotTooLarge wherever it runs
// out, and what it took is the member's own beginning.
TEST_F(ModelsMember, AWriterThatRunsOutEndsTheMemberWithSnapshotTooLarge) {
  open(document());
  const std::string whole = write(&state_);
  ASSERT_GT(whole.size(), 1000u);
  std::vector<char> buffer(whole.size());
  for (std::size_t room = 0; room < whole.size(); room += 7) {
    SCOPED_TRACE(room);
    OutputSink sink{buffer.data(), room, 0, nullptr, nullptr};
    SnapshotText t{nullptr, sink};
    const auto r = writeModelsSnapshot(&state_, t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::SnapshotTooLarge);
    ASSERT_LE(sink.length, room);
    EXPECT_EQ(std::string_view(buffer.data(), sink.length), std::string_view(whole).substr(0, sink.length));
  }
  OutputSink exact{buffer.data(), whole.size(), 0, nullptr, nullptr};
  SnapshotText t{nullptr, exact};
  EXPECT_TRUE(writeModelsSnapshot(&state_, t).has_value());
  EXPECT_EQ(std::string_view(buffer.data(), exact.length), whole);
}

TEST_F(ModelsMember, TheServiceCatalogIsShownOnceDelivered) {
  open(document());
  models::CatalogFetchStart f = models::beginCatalogFetch(state_, "alice", 5);
  EXPECT_NE(write(&state_).find(R"("catalogState":"loading")"), std::string::npos);
  EXPECT_NE(write(&state_).find(R"("operation":"refreshing_catalog")"), std::string::npos);
  models::ModelCatalogResult catalog;
  catalog.present = true;
  catalog.principal = "alice";
  catalog.credential = "service-credential";
  models::ModelMetadata limits;
  limits.maxOutputTokens = 4096;
  limits.capabilities[static_cast<std::size_t>(models::Capability::batch)] = models::TriState::no;
  catalog.models.push_back({"s-one", "Service One", limits, models::ProviderProtocol::anthropic_messages});
  ASSERT_EQ(models::deliverModelCatalog(state_, f.attemptId, 5, catalog), 0);
  const std::string out = write(&state_);
  const models::SorvikSource& s = state_.store.document.sorvik;
  EXPECT_NE(out.find(R"("catalogState":"ready","principalRef":"alice","models":[{"id":"s-one","displayName":"Service One",)"
                     R"("metadata":{"maxInputTokens":null,"maxOutputTokens":"4096",)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("batch":false,)"), std::string::npos);
  EXPECT_NE(out.find(R"("metadataProvenance":"provider_declared"}],"catalogGeneration":")" +
                     std::to_string(state_.catalog.catalogGeneration) + R"(","sourceGeneration":")" +
                     std::to_string(s.sourceGeneration) + R"(","errorCode":"none")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("sorvikSelection":{"sourceId":"sorvik","modelId":"s-one"},"sorvikSelectionRevision":")" +
                     std::to_string(s.selectionRevision) + "\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("service-credential"), std::string::npos);
}

// A service source without a principal reference shows no selection, and "0" for its selection
// revision and its source generation, whatever the record still holds.
TEST_F(ModelsMember, AServiceSourceWithoutAPrincipalShowsNoSelectionAndZeroes) {
  open(document());
  models::SorvikSource& s = state_.store.document.sorvik;
  s.principalRef.clear();
  s.modelId = "left-over";
  s.sourceGeneration = 7;
  s.selectionRevision = 8;
  const std::string out = write(&state_);
  EXPECT_NE(out.find(R"("principalRef":"","models":[],"catalogGeneration":"0","sourceGeneration":"0",)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("sorvikSelection":null,"sorvikSelectionRevision":"0","defaultSelection":)"), std::string::npos)
      << out;

  // A ready source generation of 0 never makes a model ready, even beside a provider generation
  // of 0, which no stored provider has.
  state_.store.document.providers[0].sourceGeneration = 0;
  const std::string zero = write(&state_);
  EXPECT_NE(zero.find(R"("testStatus":"failed","ready":false,)"), std::string::npos) << zero;
  EXPECT_EQ(zero.find(R"("ready":true)"), std::string::npos) << zero;
}

// The custom providers' writer writes the objects of the member's array, and nothing for an
// empty list; the metadata writer and the error words stand on their own.
TEST_F(ModelsMember, TheProvidersMetadataAndErrorWordWritersStandAlone) {
  open(document());
  const std::string whole = write(&state_);
  auto view = models::builtinProviderView(state_);
  ASSERT_TRUE(view.has_value());
  std::vector<char> buffer(1 << 20);
  {
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{nullptr, sink};
    ASSERT_TRUE(writeCustomProvidersSnapshot(&state_, t, view->customProviders).has_value());
    const std::string providers(buffer.data(), sink.length);
    EXPECT_EQ(providers.substr(0, 7), R"({"id":")");
    EXPECT_NE(whole.find(R"("customProviders":[)" + providers + "]}"), std::string::npos) << providers;
  }
  {
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{nullptr, sink};
    ASSERT_TRUE(writeCustomProvidersSnapshot(&state_, t, {}).has_value());
    EXPECT_EQ(sink.length, 0u);
  }
  {
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{nullptr, sink};
    ASSERT_TRUE(writeModelMetadataSnapshot(t, models::ModelMetadata{}).has_value());
    EXPECT_EQ(std::string_view(buffer.data(), sink.length), kUnsetMetadata);
    OutputSink small{buffer.data(), 40, 0, nullptr, nullptr};
    SnapshotText s{nullptr, small};
    const auto r = writeModelMetadataSnapshot(s, models::ModelMetadata{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::SnapshotTooLarge);
  }
  const std::string_view words[] = {"none",           "authorization_unavailable", "persistence_unavailable",
                                    "catalog_unavailable", "catalog_invalid",    "catalog_too_large",
                                    "no_models",      "operation_in_progress",    "local_resource_exhausted",
                                    "local_resource_exhausted"};
  for (std::uint8_t code = 0; code < std::size(words); ++code) EXPECT_EQ(modelsErrorCodeWord(code), words[code]);
  EXPECT_EQ(modelsErrorCodeWord(255), "local_resource_exhausted");
}

// Every capability key carries its own flag: neighbours are given different values, so a key
// written with another's flag, or two keys in each other's places, show.
TEST(ModelsMemberMetadata, EachCapabilityKeyCarriesItsOwnFlag) {
  models::ModelMetadata m;
  m.maxInputTokens = 123456789012;
  for (std::size_t c = 0; c < models::kCapabilityCount; ++c) m.capabilities[c] = static_cast<models::TriState>((c + 1) % 3);
  std::vector<char> buffer(4096);
  OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
  SnapshotText t{nullptr, sink};
  ASSERT_TRUE(writeModelMetadataSnapshot(t, m).has_value());
  EXPECT_EQ(std::string_view(buffer.data(), sink.length),
            R"({"maxInputTokens":"123456789012","maxOutputTokens":null,"capabilities":{"textInput":false,)"
            R"("audioInput":true,"videoInput":null,"output":{"text":false,"image":true,"audio":null,"video":false,)"
            R"("embedding":true},"imageInput":null,"pdfInput":false,"batch":true,"citations":null,)"
            R"("codeExecution":false,"structuredOutputs":true,"thinking":{"supported":null,"adaptive":false,)"
            R"("enabled":true},"effort":{"supported":null,"low":false,"medium":true,"high":null,"max":false},)"
            R"("contextManagement":{"supported":true,"clearThinking20251015":null,"clearToolUses20250919":false,)"
            R"("compact20260112":true}}})");
}

}  // namespace
}  // namespace app::snapshot
