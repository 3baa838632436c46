// The models front through the real bridge router: a custom provider created with its key, a
// model added and tested against the fake provider on loopback, the pump's fold taking the
// outcome back, and the tested model selected as the default.
#include "app/shell/models_front.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/models/coordinator_fixture_test.h"
#include "app/models/execution_config.h"
#include "app/models/models_open.h"
#include "app/models/redact_everywhere.h"
#include "app/stores/budget.h"
#include "app/tasks/runtime/models_router_test.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace app::shell {
namespace {

using testing_support::ScriptedResponse;
using testing_support::TempDir;

constexpr std::string_view kKey = "sk-front-road-key";

ScriptedResponse messagesReply(std::string_view stopReason) {
  return {.status = 200,
          .headers = {{"content-type", "application/json"}},
          .body = R"({"content":[{"type":"text","text":"OK"}],"stop_reason":")" + std::string(stopReason) + "\"}"};
}

// The completion wake: counts wakes, and lets the test wait for one.
struct Wakes {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  static void wake(void* context) noexcept {
    auto& self = *static_cast<Wakes*>(context);
    std::lock_guard lock(self.m);
    ++self.count;
    self.cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  }
};

std::string q(std::string_view text) { return "\"" + std::string(text) + "\""; }

class ModelsFrontRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    wb_ = std::make_unique<Workbench>();
    ASSERT_TRUE(models::testing::attachCoordinatorWorkbench(*wb_, slot_, state_));
    coordinator_ = models::makeModelsCoordinator(state_);
    ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
    ASSERT_TRUE(composeModelsFront(front_, state_, {&wakes_, &Wakes::wake}, posixStoreIo(), {}).has_value());
    bridge_.composed = bridge_.connected = bridge_.connectionCurrent = true;
    bridge_.windowId = 1;
    context_ = ModelsBridgeContext{&bridge_, &state_, &front_.front};
    router_.start(modelsBridgeEntries(context_));
  }
  void TearDown() override {
    stopModelsFront(front_);
    router_.stop();
    coordinator_.close(state_);
    releaseKnownSecretRecord(*wb_);
  }

  const models::CustomProviderRecord& provider() const { return state_.store.document.providers.at(0); }
  const models::CustomModelRecord& model() const { return provider().models.at(0); }

  // A provider on the fake provider with one untested model.
  void createProviderWithModel() {
    ASSERT_EQ(router_.call("orvane.models.customProviders.create",
                           R"({"displayName":"Local","normalizedBaseUrl":)" + q(fake_.url("/v1/messages")) +
                               R"(,"protocol":"anthropic_messages","apiKey":)" + q(kKey) + "}"),
              kAcceptedReply);
    ASSERT_EQ(router_.call("orvane.models.customModels.add",
                           R"({"providerId":)" + q(provider().id) + R"(,"model":{"id":"claude-road"},)" +
                               R"("expectedProviderRevision":)" + q(std::to_string(provider().providerRevision)) +
                               R"(,"expectedCatalogGeneration":)" + q(std::to_string(provider().catalogGeneration)) +
                               "}"),
              kAcceptedReply);
  }
  std::string testPayload() const {
    const models::CustomProviderRecord& p = provider();
    return R"({"model":{"sourceId":)" + q(p.id) + R"(,"modelId":"claude-road"},"expectedProviderRevision":)" +
           q(std::to_string(p.providerRevision)) + R"(,"expectedSourceGeneration":)" +
           q(std::to_string(p.sourceGeneration)) + R"(,"expectedCatalogGeneration":)" +
           q(std::to_string(p.catalogGeneration)) + "}";
  }

  TempDir tmp_;
  ModelKeys keys_;
  std::unique_ptr<Workbench> wb_;
  ExecutionConfigSlot slot_;
  models::ModelsCoordinatorState state_;
  models::ModelsCoordinator coordinator_;
  Wakes wakes_;
  ModelsFrontState front_;
  BridgeMethodContext bridge_;
  ModelsBridgeContext context_;
  ModelsRouter router_;
  testing_support::FakeProvider fake_;
};

TEST_F(ModelsFrontRoad, ATestedModelBecomesConnectedAndServesAsTheDefault) {
  createProviderWithModel();
  fake_.enqueue("/v1/messages", messagesReply("end_turn"));
  ASSERT_EQ(router_.call("orvane.models.customModels.test", testPayload()), kAcceptedReply);
  EXPECT_EQ(model().testStatus, models::ModelTestStatus::testing);
  EXPECT_NE(TempDir::read(tmp_.file("models.json")).find(R"("test_status":"testing")"), std::string::npos);
  ASSERT_TRUE(wakes_.waitFor(1));
  // Until the pump folds it in, the test still holds the front.
  EXPECT_EQ(router_.call("orvane.models.customModels.test", testPayload()), refusedReply("operation_in_progress"));
  foldModelsJobs(front_);
  EXPECT_EQ(model().testStatus, models::ModelTestStatus::connected);
  EXPECT_EQ(model().readySourceGeneration, provider().sourceGeneration);
  EXPECT_EQ(provider().state, models::ProviderState::ready);

  // One request, the fixed prompt, the stored key.
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_NE(requests[0].body.find(R"({"role":"user","content":"Reply with OK."})"), std::string::npos);
  EXPECT_EQ(requests[0].header("x-api-key"), kKey);

  const models::CustomProviderRecord& p = provider();
  ASSERT_EQ(router_.call("orvane.models.selectDefault",
                         R"({"sourceId":)" + q(p.id) + R"(,"modelId":"claude-road","expectedSourceGeneration":)" +
                             q(std::to_string(p.sourceGeneration)) + R"(,"expectedSelectionRevision":)" +
                             q(std::to_string(state_.store.document.selectionRevision)) +
                             R"(,"expectedCatalogGeneration":)" + q(std::to_string(p.catalogGeneration)) + "}"),
            kAcceptedReply);
  ASSERT_TRUE(slot_.installed);
  EXPECT_EQ(slot_.baseUrl, fake_.url("/v1/messages"));
  EXPECT_EQ(slot_.modelId, "claude-road");
  EXPECT_EQ(slot_.credential, kKey);
}

TEST_F(ModelsFrontRoad, AnAnswerCutAtItsTokenLimitFailsTheTest) {
  createProviderWithModel();
  fake_.enqueue("/v1/messages", messagesReply("max_tokens"));
  ASSERT_EQ(router_.call("orvane.models.customModels.test", testPayload()), kAcceptedReply);
  ASSERT_TRUE(wakes_.waitFor(1));
  foldModelsJobs(front_);
  EXPECT_EQ(model().testStatus, models::ModelTestStatus::failed);
  EXPECT_EQ(model().readySourceGeneration, 0u);
  EXPECT_EQ(provider().state, models::ProviderState::configuring);
}

TEST_F(ModelsFrontRoad, OnlyAnAnswerThatEndedOfItselfPassesTheTest) {
  // The test names no stop sequence: an answer that ended at one, like one the provider refused
  // to finish, did not end the ordinary way, though it carries text.
  createProviderWithModel();
  const struct {
    std::string_view stopReason;
    models::ModelTestStatus status;
  } cases[] = {
      {"stop_sequence", models::ModelTestStatus::failed},
      {"refusal", models::ModelTestStatus::failed},
      {"end_turn", models::ModelTestStatus::connected},
  };
  int wakes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopReason);
    fake_.enqueue("/v1/messages", messagesReply(c.stopReason));
    ASSERT_EQ(router_.call("orvane.models.customModels.test", testPayload()), kAcceptedReply);
    ASSERT_TRUE(wakes_.waitFor(++wakes));
    foldModelsJobs(front_);
    EXPECT_EQ(model().testStatus, c.status);
    EXPECT_EQ(model().readySourceGeneration != 0, c.status == models::ModelTestStatus::connected);
  }
}

TEST_F(ModelsFrontRoad, AnOutcomeAfterTheProviderChangedIsNotTaken) {
  createProviderWithModel();
  fake_.enqueue("/v1/messages", messagesReply("end_turn"));
  ASSERT_EQ(router_.call("orvane.models.customModels.test", testPayload()), kAcceptedReply);
  ASSERT_TRUE(wakes_.waitFor(1));
  // The endpoint moves while the outcome waits for the pump.
  const models::CustomProviderRecord& p = provider();
  ASSERT_EQ(router_.call("orvane.models.customProviders.update",
                         R"({"providerId":)" + q(p.id) + R"(,"expectedProviderRevision":)" +
                             q(std::to_string(p.providerRevision)) +
                             R"(,"displayName":"Local","normalizedBaseUrl":"http://127.0.0.1:1/v1/messages","protocol":"anthropic_messages"})"),
            kAcceptedReply);
  foldModelsJobs(front_);
  EXPECT_EQ(front_.test, nullptr);
  EXPECT_NE(model().testStatus, models::ModelTestStatus::connected);
  EXPECT_EQ(model().readySourceGeneration, 0u);
}

TEST_F(ModelsFrontRoad, StoppingTheFrontCutsATestInFlight) {
  createProviderWithModel();
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  fake_.enqueue("/v1/messages", hang);
  ASSERT_EQ(router_.call("orvane.models.customModels.test", testPayload()), kAcceptedReply);
  ASSERT_TRUE(fake_.waitForRequests(1, std::chrono::seconds(30)));
  stopModelsFront(front_);  // returns once the worker has ended
  EXPECT_EQ(front_.test, nullptr);
  EXPECT_EQ(model().testStatus, models::ModelTestStatus::testing);  // settled as failed on the next opening
}

TEST_F(ModelsFrontRoad, ATestThatEndedBeforeTheStopKeepsItsOutcome) {
  // The model answered and the worker ended, but the application quits before the pump's step
  // folded the outcome in: the stop takes it, so the model is not shown failed on the next start.
  createProviderWithModel();
  fake_.enqueue("/v1/messages", messagesReply("end_turn"));
  ASSERT_EQ(router_.call("orvane.models.customModels.test", testPayload()), kAcceptedReply);
  ASSERT_TRUE(wakes_.waitFor(1));
  stopModelsFront(front_);
  EXPECT_EQ(front_.test, nullptr);
  EXPECT_EQ(model().testStatus, models::ModelTestStatus::connected);
  EXPECT_NE(TempDir::read(tmp_.file("models.json")).find(R"("test_status":"connected")"), std::string::npos);
}

// A test needs both the completion wake and the HTTP client: a front lacking either refuses it
// before the model is marked as being tested, and no request goes out.
TEST_F(ModelsFrontRoad, AFrontWithoutItsWakeOrItsClientOffersNoTest) {
  createProviderWithModel();
  const std::string before = TempDir::read(tmp_.file("models.json"));
  std::unique_ptr<HttpModelTransport> transport = std::move(front_.transport);
  EXPECT_EQ(router_.call("orvane.models.customModels.test", testPayload()),
            refusedReply("custom_model_test_unavailable"));
  front_.transport = std::move(transport);
  const ModelsCompletionWake wake = front_.wake;
  front_.wake.wake = nullptr;
  EXPECT_EQ(router_.call("orvane.models.customModels.test", testPayload()),
            refusedReply("custom_model_test_unavailable"));
  front_.wake = wake;
  EXPECT_NE(model().testStatus, models::ModelTestStatus::testing);
  EXPECT_EQ(TempDir::read(tmp_.file("models.json")), before);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ModelsFrontRoad, TheResetAndTheRefreshAnswerFromTheFront) {
  // A loaded store is not reset; with nobody signed in a refresh clears the catalog.
  EXPECT_EQ(router_.call("orvane.models.resetStore", R"({"expectedRevision":"0"})"),
            refusedReply("custom_provider_persistence_unavailable"));
  EXPECT_EQ(router_.call("orvane.models.refreshCatalog", "{}"), refusedReply("authorization_unavailable"));
  // With the front there, a reset's expected revision must be a canonical decimal.
  for (const std::string_view bad :
       {R"({"expectedRevision":"007"})", R"({"expectedRevision":""})", R"({"expectedRevision":"0x1"})",
        R"({"expectedRevision":"18446744073709551616"})"}) {
    EXPECT_EQ(router_.call("orvane.models.resetStore", bad), failedReply("InvalidBridgeId")) << bad;
  }
  EXPECT_EQ(state_.catalog.sourceState, 0);
  EXPECT_EQ(state_.catalog.reason, 1);
}

}  // namespace
}  // namespace app::shell
