// "orvane.tasks.selectModel" through the router over the real engine.
#include "app/commands/select_model_command.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"
#include "app/commands/restore_command.h"
#include "app/models/execution_config.h"
#include "app/models/models_coordinator.h"
#include "app/models/redact_everywhere.h"
#include "app/models/selection_methods.h"
#include "app/models/sorvik_catalog.h"
#include "app/tasks/runtime/models_router_test.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_release.h"

namespace app::commands::road_test {
namespace {

using SelectModelRoad = CommandRoad;

std::string selectPayload(std::string_view taskId, std::string_view expectedModel, std::string_view sourceId = "sorvik",
                          std::string_view catalogGeneration = "1") {
  return "{\"taskId\":\"" + std::string(taskId) + "\",\"expectedModel\":\"" + std::string(expectedModel) +
         "\",\"targetModelRef\":{\"sourceId\":\"" + std::string(sourceId) +
         "\",\"modelId\":\"zoziri-opus\"},\"expectedExecutionGeneration\":\"1\",\"expectedSourceGeneration\":\"1\","
         "\"expectedCatalogGeneration\":\"" +
         std::string(catalogGeneration) + "\"}";
}

TEST_F(SelectModelRoad, RefusalsAndPayloadFaults) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::string model(task->model.view());
  std::string upper = model;
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("1", upper)),
            router_.ok(R"({"accepted":false,"taskId":"1","model":null,"reason":"model_changed"})"));
  // The built-in catalog lists nothing yet: a selection that passes the other checks is stale.
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("1", model)),
            router_.ok(R"({"accepted":false,"taskId":"1","model":null,"reason":"stale_catalog"})"));
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("0", model)),
            router_.ok(R"({"accepted":false,"taskId":"0","model":null,"reason":"task_unavailable"})"));
  wb_->shuttingDown = 1;
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("1", model)),
            router_.ok(R"({"accepted":false,"taskId":"1","model":null,"reason":"shutting_down"})"));
  wb_->shuttingDown = 0;
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("1", model, "sorvik", "0")),
            router_.failed("InvalidBridgePayload"));
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("1", model, std::string(145, 's'))),
            router_.failed("InvalidBridgePayload"));
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("01", model, std::string(145, 's'))),
            router_.failed("InvalidBridgePayload"));
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("01", model)), router_.failed("InvalidBridgeId"));
  EXPECT_EQ(task->model.view(), model);
}

// Each member of the request at its bounds and past them, and the payload faults of the nested
// model reference: a text past its bound, an empty text or a generation of 0 is a payload fault,
// a text at its bound is read and judged (here refused), and every id is decoded before a zero
// generation is looked at.
TEST_F(SelectModelRoad, TheRequestsBoundsAndShapes) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::string model(task->model.view());
  struct Fields {
    std::string expectedModel;
    std::string ref;
    std::string execution = "\"1\"";
    std::string source = "\"1\"";
    std::string catalog = "\"1\"";
  };
  const auto ref = [](std::string_view sourceId, std::string_view modelId) {
    return "{\"sourceId\":\"" + std::string(sourceId) + "\",\"modelId\":\"" + std::string(modelId) + "\"}";
  };
  const auto payload = [](const Fields& f) {
    return "{\"taskId\":\"1\",\"expectedModel\":\"" + f.expectedModel + "\",\"targetModelRef\":" + f.ref +
           ",\"expectedExecutionGeneration\":" + f.execution + ",\"expectedSourceGeneration\":" + f.source +
           ",\"expectedCatalogGeneration\":" + f.catalog + "}";
  };
  const std::string changed = router_.ok(R"({"accepted":false,"taskId":"1","model":null,"reason":"model_changed"})");
  const std::string stale = router_.ok(R"({"accepted":false,"taskId":"1","model":null,"reason":"stale_catalog"})");
  const std::string bad = router_.failed("InvalidBridgePayload");
  const std::string badId = router_.failed("InvalidBridgeId");
  const struct {
    const char* what;
    Fields fields;
    std::string reply;
  } kCases[] = {
      {"an expected model of 256 bytes", {std::string(256, 'a'), ref("sorvik", "m")}, changed},
      {"an expected model of 257 bytes", {std::string(257, 'a'), ref("sorvik", "m")}, bad},
      {"an empty expected model", {"", ref("sorvik", "m")}, bad},
      {"a source id of 144 bytes", {model, ref(std::string(144, 's'), "m")}, stale},
      {"an empty source id", {model, ref("", "m")}, bad},
      {"a model id of 256 bytes", {model, ref("sorvik", std::string(256, 'm'))}, stale},
      {"a model id of 257 bytes", {model, ref("sorvik", std::string(257, 'm'))}, bad},
      {"an empty model id", {model, ref("sorvik", "")}, bad},
      {"execution generation 0", {model, ref("sorvik", "m"), "\"0\""}, bad},
      {"source generation 0", {model, ref("sorvik", "m"), "\"1\"", "\"0\""}, bad},
      {"generation 0 before a later id that is not canonical",
       {model, ref("sorvik", "m"), "\"0\"", "\"1\"", "\"01\""}, badId},
      {"a generation as a number", {model, ref("sorvik", "m"), "1"}, bad},
      {"a reference that is a string", {model, "\"sorvik/m\""}, bad},
      {"a reference without its model id", {model, "{\"sourceId\":\"sorvik\"}"}, bad},
      {"a reference with another member",
       {model, "{\"sourceId\":\"sorvik\",\"modelId\":\"m\",\"label\":\"x\"}"}, bad},
      {"a reference with a repeated member",
       {model, "{\"sourceId\":\"sorvik\",\"modelId\":\"m\",\"modelId\":\"n\"}"}, bad},
      {"a model id that is a number", {model, "{\"sourceId\":\"sorvik\",\"modelId\":7}"}, bad},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(router_.call(kSelectModelMethod, payload(c.fields)), c.reply) << c.what;
  }
  EXPECT_EQ(task->model.view(), model);
}

TEST_F(SelectModelRoad, ASelectionDuringARunIsKeptAsThePendingModel) {
  auto slow = testing_support::sseResponse(reply({"slow"}));
  slow.headDelay = std::chrono::milliseconds(600);
  provider_.enqueue("/v1/messages", slow);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::string model(task->model.view());
  ASSERT_NE(router_.call(kRunMethod, runPayload(1, 1, "hi")).find("\"accepted\":true"), std::string::npos);
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, "other", "m-2"), errorNumber(Error::TaskModelMismatch));
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, model, "m-2"), 0);
  EXPECT_EQ(task->model.view(), model);
  EXPECT_EQ(task->pendingModel.view(), "m-2");
  // The second choice replaces the first, whose bytes go back to the budget.
  const std::uint64_t used = wb_->budgetUsed;
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, model, "m-3x"), 0);
  EXPECT_EQ(task->pendingModel.view(), "m-3x");
  EXPECT_EQ(wb_->budgetUsed, used + 1);
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, model, "m-3"), 0);
  EXPECT_EQ(task->pendingModel.view(), "m-3");
  EXPECT_EQ(wb_->budgetUsed, used);
  ASSERT_TRUE(runFolded(*task, 1));
  // Idle: the session takes the model at once.
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, model, "m-4"), 0);
  EXPECT_EQ(task->model.view(), "m-4");
  EXPECT_EQ(applyTaskModelSelection(runtime_, 7, "m-4", "m-5"), errorNumber(Error::UnknownTask));
}

TEST_F(SelectModelRoad, APendingApprovalChangeKeepsTheModelAndThePendingModel) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::string model(task->model.view());
  // The change an accepted approval-mode command leaves until its checkpoint is written.
  task->approvalChange.present = 1;
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, model, "m-2"), errorNumber(Error::TaskBusy));
  EXPECT_EQ(task->model.view(), model);
  EXPECT_EQ(task->pendingModel.size, 0u);
  EXPECT_EQ(modelSelectionReason(errorNumber(Error::TaskBusy)), "task_busy");
  task->approvalChange.present = 0;
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, model, "m-2"), 0);
  EXPECT_EQ(task->model.view(), "m-2");
}

// The task's session must be idle and open: a task without an open session is closing, a task
// whose Run leases are out is busy unless the checkpoint store failed its start-up check; none
// of them changes the model.
TEST_F(SelectModelRoad, AClosedOrLeasedTaskKeepsItsModel) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::string model(task->model.view());
  task->leaseCounter = 1;
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, model, "m-2"), errorNumber(Error::TaskBusy));
  EXPECT_EQ(task->model.view(), model);
  wb_->checkpointHealth.store(1);
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, model, "m-2"), 0);
  EXPECT_EQ(task->model.view(), "m-2");
  wb_->checkpointHealth.store(0);
  task->leaseCounter = 0;

  // A session that is closing, though still attached, takes no model.
  task->sessionClosing = 1;
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, "m-2", "m-3"), errorNumber(Error::TaskClosing));
  task->sessionClosing = 0;
  EXPECT_EQ(task->model.view(), "m-2");

  // Without an open session the task is closing, and the command begins its close.
  ASSERT_EQ(beginTaskClose(runtime_, 1, initRunLimits(runtime_)) & 0xFFFF, 0u);
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session released"));
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, "m-2", "m-3"), errorNumber(Error::TaskClosing));
  EXPECT_EQ(task->model.view(), "m-2");
  EXPECT_EQ(task->pendingModel.size, 0u);
}

TEST(ModelSelectionReasonTest, TheReasonWordsOfBothCommands) {
  struct Case {
    Error error;
    std::optional<std::string_view> select;
    std::optional<std::string_view> restore;
  };
  const Case kCases[] = {
      {Error::OutOfMemory, "capacity_reached", "capacity_reached"},
      {Error::ProjectionCapacity, "capacity_reached", "capacity_reached"},
      {Error::QueueFull, std::nullopt, "capacity_reached"},
      {Error::RestoreAttemptExhausted, std::nullopt, "capacity_reached"},
      {Error::ExecutorShuttingDown, "shutting_down", "shutting_down"},
      {Error::SessionNotIdle, "task_busy", std::nullopt},
      {Error::TaskBusy, "task_busy", std::nullopt},
      {Error::UnknownTask, "task_unavailable", "task_unavailable"},
      {Error::TaskClosing, "task_unavailable", std::nullopt},
      {Error::StaleCatalog, "stale_catalog", std::nullopt},
      {Error::TaskModelMismatch, "model_changed", std::nullopt},
      {Error::QueuedInputPresent, std::nullopt, "queued_input_present"},
      {Error::BindingEpochMismatch, std::nullopt, "binding_changed"},
      {Error::RecoveryUnavailable, std::nullopt, "recovery_unavailable"},
      {Error::RestoreBusy, std::nullopt, std::nullopt},
      {Error::CoreCallFailed, std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(errorName(c.error));
    EXPECT_EQ(modelSelectionReason(errorNumber(c.error)), c.select);
    EXPECT_EQ(restoreRefusalWord(errorNumber(c.error)), c.restore);
  }
}

TEST(TaskModelSelectionReplyTest, WritesTheModelAndRefusesInconsistentReplies) {
  char buffer[128];
  const BridgeMethodReply ok = writeTaskModelSelectionReply(buffer, sizeof buffer, true, 3, "m\"1", {});
  ASSERT_EQ(ok.error, 0);
  EXPECT_EQ(std::string_view(buffer, ok.length), R"({"accepted":true,"taskId":"3","model":"m\"1","reason":null})");
  EXPECT_EQ(writeTaskModelSelectionReply(buffer, sizeof buffer, true, 3, std::nullopt, {}).error,
            errorNumber(Error::InvalidTaskModelSelectionResult));
  EXPECT_EQ(writeTaskModelSelectionReply(buffer, sizeof buffer, true, 3, "", {}).error,
            errorNumber(Error::InvalidTaskModelSelectionResult));
  EXPECT_EQ(writeTaskModelSelectionReply(buffer, sizeof buffer, false, 3, "m", "x").error,
            errorNumber(Error::InvalidTaskModelSelectionResult));
  EXPECT_EQ(writeTaskModelSelectionReply(buffer, sizeof buffer, false, 3, std::nullopt, {}).error,
            errorNumber(Error::InvalidTaskModelSelectionResult));
  EXPECT_EQ(writeTaskModelSelectionReply(buffer, 20, true, 3, "m", {}).error, errorNumber(Error::NoSpaceLeft));
}


// The built-in catalog of the models coordinator over a real "models.json": a catalog delivered
// for a signed-in principal, the built-in model the default selection, and the execution
// configuration the coordinator publishes from it (its endpoint is the fake provider).
class SelectBuiltinModelRoad : public CommandRoad {
 protected:
  static constexpr std::string_view kServiceCredential = "service-access-credential";

  void SetUp() override {
    CommandRoad::SetUp();
    std::filesystem::create_directories(temp_.path() + "/models");
    installRedactSecretEverywhere(*wb_);
    attachExecutionConfigSlot(slot_, wb_->knownSecrets);
    state_.execution.workbench = wb_.get();
    state_.execution.slot = &slot_;
    state_.execution.io = posixStoreIo();
    // The service's endpoint for the messages protocol is the fake provider's "/v1/messages".
    state_.serviceOrigin = endpoint_.substr(0, endpoint_.size() - std::string_view("/v1/messages").size());
    coordinator_ = models::makeModelsCoordinator(state_);
    ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), temp_.path() + "/models", keys_.callbacks()).has_value());
    opened_ = true;
    const models::CatalogFetchStart fetch = models::beginCatalogFetch(state_, "alice", 5);
    ASSERT_TRUE(fetch.accepted);
    models::ModelCatalogResult catalog;
    catalog.present = true;
    catalog.principal = "alice";
    catalog.credential = std::string(kServiceCredential);
    for (const char* id : {"zoziri-sonnet-4-5", "zoziri-opus"})
      catalog.models.push_back({id, id, {}, models::ProviderProtocol::anthropic_messages});
    catalog.models.push_back({"zoziri-responses", "r", {}, models::ProviderProtocol::openai_responses});
    ASSERT_EQ(models::deliverModelCatalog(state_, fetch.attemptId, 5, catalog), 0);
    const models::ModelsOutcome chosen =
        models::selectDefaultModel(state_, {models::kSorvikSourceId, "zoziri-sonnet-4-5", sourceGeneration(),
                                            state_.store.document.selectionRevision, catalogGeneration()});
    ASSERT_TRUE(chosen.accepted);
    ASSERT_TRUE(slot_.installed);
    ASSERT_EQ(slot_.baseUrl, endpoint_);
    runtime_.execution = &slot_;
    runtime_.models = &state_;
  }
  void TearDown() override {
    runtime_.models = nullptr;
    if (opened_) coordinator_.close(state_);
    CommandRoad::TearDown();
  }

  std::uint64_t sourceGeneration() const { return state_.store.document.sorvik.sourceGeneration; }
  std::uint64_t catalogGeneration() const { return state_.catalog.catalogGeneration; }

  TaskSlot* createBuiltinTask() {
    CreateTaskRequest request;
    request.workspaceId = 1;
    request.workspaceEpoch = 1;
    request.executionId = slot_.id;
    request.executionRevision = slot_.revision;
    auto created = createTaskSession(runtime_, request);
    EXPECT_TRUE(created.has_value()) << (created ? "" : errorName(created.error()));
    return created ? created->task : nullptr;
  }

  struct Selection {
    std::string sourceId = "sorvik";
    std::string modelId = "zoziri-opus";
    std::uint64_t executionGeneration = 0;
    std::uint64_t sourceGeneration = 0;
    std::uint64_t catalogGeneration = 0;
  };
  // The payload the page posts for the task, its generations the current ones unless given.
  std::string payload(const TaskSlot& task, Selection s) const {
    auto d = [](std::uint64_t value, std::uint64_t current) { return std::to_string(value != 0 ? value : current); };
    return "{\"taskId\":\"" + std::to_string(task.id) + "\",\"expectedModel\":\"" + std::string(task.model.view()) +
           "\",\"targetModelRef\":{\"sourceId\":\"" + s.sourceId + "\",\"modelId\":\"" + s.modelId +
           "\"},\"expectedExecutionGeneration\":\"" + d(s.executionGeneration, task.executionGeneration) +
           "\",\"expectedSourceGeneration\":\"" + d(s.sourceGeneration, sourceGeneration()) +
           "\",\"expectedCatalogGeneration\":\"" + d(s.catalogGeneration, catalogGeneration()) + "\"}";
  }

  ModelKeys keys_;
  ExecutionConfigSlot slot_;
  models::ModelsCoordinatorState state_;
  models::ModelsCoordinator coordinator_;
  bool opened_ = false;
};

TEST_F(SelectBuiltinModelRoad, AModelOfTheBuiltInCatalogIsSelectedAndTheNextRunAsksForIt) {
  TaskSlot* task = createBuiltinTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->model.view(), "zoziri-sonnet-4-5");
  const std::string refused = R"({"accepted":false,"taskId":"1","model":null,"reason":"stale_catalog"})";
  const struct {
    const char* what;
    Selection selection;
    std::string reply;
  } cases[] = {
      {"a model the catalog does not list", {.modelId = "zoziri-haiku"}, refused},
      {"a model of another protocol", {.modelId = "zoziri-responses"}, refused},
      {"a custom provider's source", {.sourceId = "custom-provider-0123456789abcdef0123456789abcdef"}, refused},
      {"the source id in other letters", {.sourceId = "Sorvik"}, refused},
      {"an older source generation", {.sourceGeneration = sourceGeneration() + 1}, refused},
      {"an older catalog", {.catalogGeneration = catalogGeneration() + 1}, refused},
      {"another execution generation",
       {.executionGeneration = task->executionGeneration + 1},
       R"({"accepted":false,"taskId":"1","model":null,"reason":"model_changed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router_.call(kSelectModelMethod, payload(*task, c.selection)), router_.ok(c.reply)) << c.what;
    EXPECT_EQ(task->model.view(), "zoziri-sonnet-4-5") << c.what;
  }

  const int wakes = uiWakes_;
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(router_.call(kSelectModelMethod, payload(*task, {})),
            router_.ok(R"({"accepted":true,"taskId":"1","model":"zoziri-opus","reason":null})"));
  EXPECT_EQ(task->model.view(), "zoziri-opus");
  // The task's history holds the new model before the page is answered.
  EXPECT_NE(historyBytes().find("zoziri-opus"), std::string::npos);
  EXPECT_EQ(task->pendingModel.view(), "");
  EXPECT_GT(uiWakes_, wakes);
  EXPECT_GT(wb_->revision, revision);

  // The next Run of the task asks the provider for the selected model.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"done"})));
  ASSERT_NE(router_.call(kRunMethod, runPayload(task->id, task->bindingEpoch, "hi")).find("\"accepted\":true"),
            std::string::npos);
  ASSERT_TRUE(runFolded(*task, 1));
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("\"model\":\"zoziri-opus\""), std::string::npos) << requests[0].body;

  // A catalog being fetched again lists nothing until it is delivered.
  ASSERT_TRUE(models::beginCatalogFetch(state_, "alice", 6).accepted);
  EXPECT_EQ(router_.call(kSelectModelMethod, payload(*task, {.modelId = "zoziri-sonnet-4-5"})),
            router_.ok(R"({"accepted":false,"taskId":"1","model":null,"reason":"stale_catalog"})"));
  EXPECT_EQ(task->model.view(), "zoziri-opus");
}

// An archived task is not read-only: it takes the model and keeps its session, so that it runs
// again once it is brought back. A task whose session is gone is refused "task_unavailable" and
// keeps its model.
TEST_F(SelectBuiltinModelRoad, AnArchivedTaskTakesTheModelAndASessionlessOneIsUnavailable) {
  TaskSlot* task = createBuiltinTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(taskSessionState(*task), 1);
  task->archived = 1;
  EXPECT_EQ(router_.call(kSelectModelMethod, payload(*task, {})),
            router_.ok(R"({"accepted":true,"taskId":"1","model":"zoziri-opus","reason":null})"));
  EXPECT_EQ(task->model.view(), "zoziri-opus");
  step();
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->releaseThread, nullptr);

  ASSERT_EQ(beginTaskClose(runtime_, 1, initRunLimits(runtime_)) & 0xFFFF, 0u);
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session released"));
  EXPECT_EQ(router_.call(kSelectModelMethod, payload(*task, {.modelId = "zoziri-sonnet-4-5"})),
            router_.ok(R"({"accepted":false,"taskId":"1","model":null,"reason":"task_unavailable"})"));
  EXPECT_EQ(task->model.view(), "zoziri-opus");
}

// The engine's model setting as the scripted table gives it: each call's model noted, answered
// with the next listed status, or by the real engine when the list names none.
struct ScriptedModelSetting {
  static inline std::vector<std::optional<AbiStatus>> answers;
  static inline std::vector<std::string> asked;
  static inline SetSessionModelFn real = nullptr;
  static AbiStatus entry(Session* session, const std::uint8_t* model, std::uint64_t length, AbiBuffer* error) {
    asked.emplace_back(reinterpret_cast<const char*>(model), static_cast<std::size_t>(length));
    std::optional<AbiStatus> answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.erase(answers.begin());
    }
    return answer ? *answer : real(session, model, length, error);
  }
};

// What the engine answers decides: busy is "task_busy", another failure fails the method. A
// model name the task has no budget for, even with the old name's bytes given back, is taken
// back in the engine ("capacity_reached"); when the engine refuses to take it back, the session
// is marked for restart and the task's close begins ("task_unavailable"). Only the accepted
// change changes the task's model.
TEST_F(SelectBuiltinModelRoad, TheEnginesAnswerToTheChange) {
  ScriptedModelSetting::real = scripted_.settings.setSessionModel;
  scripted_.settings.setSessionModel = &ScriptedModelSetting::entry;
  const std::string refused = R"({"accepted":false,"taskId":"ID","model":null,"reason":"REASON"})";
  const struct {
    const char* what;
    std::vector<std::optional<AbiStatus>> answers;
    int budget;          // 0 as it is, 1 just enough once the old name is given back, 2 less
    std::string reason;  // empty: the method fails with CoreCallFailed; "accepted": the change
    std::vector<std::string> asked;
    std::uint8_t restart;
  } cases[] = {
      {"busy", {DUVADAVAZ_BUSY}, 0, "task_busy", {"zoziri-opus"}, 0},
      {"an engine error", {DUVADAVAZ_ENGINE_ERROR}, 0, "", {"zoziri-opus"}, 0},
      {"the old name's bytes make room", {}, 1, "accepted", {"zoziri-opus"}, 0},
      {"no budget, taken back", {}, 2, "capacity_reached", {"zoziri-opus", "zoziri-sonnet-4-5"}, 0},
      {"no budget, not taken back", {std::nullopt, DUVADAVAZ_ENGINE_ERROR}, 2, "task_unavailable",
       {"zoziri-opus", "zoziri-sonnet-4-5"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSlot* task = createBuiltinTask();
    ASSERT_NE(task, nullptr);
    ScriptedModelSetting::answers = c.answers;
    ScriptedModelSetting::asked.clear();
    const std::uint64_t limit = wb_->limits.budgetLimit;
    const std::uint64_t room = wb_->budgetUsed - task->model.size;  // the old name given back
    if (c.budget == 1) wb_->limits.budgetLimit = room + std::string_view("zoziri-opus").size();
    if (c.budget == 2) wb_->limits.budgetLimit = room + std::string_view("zoziri-opus").size() - 1;
    const std::string reply = router_.call(kSelectModelMethod, payload(*task, {}));
    wb_->limits.budgetLimit = limit;
    if (c.reason.empty()) {
      EXPECT_EQ(reply, router_.failed("CoreCallFailed"));
    } else if (c.reason == "accepted") {
      EXPECT_EQ(reply, router_.ok(R"({"accepted":true,"taskId":")" + std::to_string(task->id) +
                                  R"(","model":"zoziri-opus","reason":null})"));
    } else {
      std::string want = refused;
      want.replace(want.find("ID"), 2, std::to_string(task->id));
      want.replace(want.find("REASON"), 6, c.reason);
      EXPECT_EQ(reply, router_.ok(want));
    }
    EXPECT_EQ(ScriptedModelSetting::asked, c.asked);
    EXPECT_EQ(task->model.view(), c.reason == "accepted" ? "zoziri-opus" : "zoziri-sonnet-4-5");
    EXPECT_EQ(task->restartSession, c.restart);
    if (c.restart != 0) {
      EXPECT_NE(taskSessionState(*task), 1) << "the close begins before the reply";
      EXPECT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                            "the session released"));
    } else {
      EXPECT_EQ(taskSessionState(*task), 1);
    }
  }
  scripted_.settings.setSessionModel = ScriptedModelSetting::real;
}

// The model kept while a Run went is taken in when the next Run is prepared, as an idle
// selection is: the old name's bytes given back first, and a change the engine will not take
// back marks the session for restart.
TEST_F(SelectModelRoad, TheNextRunTakesInThePendingModelAsAnIdleSelectionWould) {
  ScriptedModelSetting::real = scripted_.settings.setSessionModel;
  scripted_.settings.setSessionModel = &ScriptedModelSetting::entry;
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  // A selection while a Run has not been taken in yet is kept as the pending model.
  const auto pendDuringARun = [&](std::string_view id) {
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"ok"})));
    ASSERT_NE(router_.call(kRunMethod, runPayload(1, task->bindingEpoch, "hi")).find("\"accepted\":true"),
              std::string::npos);
    const std::uint64_t runId = task->activeOperationId;
    ASSERT_EQ(applyTaskModelSelection(runtime_, 1, task->model.view(), id), 0);
    ASSERT_EQ(task->pendingModel.view(), id);
    ASSERT_TRUE(runFolded(*task, runId));
  };
  const std::uint64_t limit = wb_->limits.budgetLimit;

  pendDuringARun("m-2");
  ScriptedModelSetting::asked.clear();
  // Room for the new name only once the old one's bytes are given back (the Run's own texts
  // then find none, which ends this preparation later).
  wb_->limits.budgetLimit = wb_->budgetUsed - task->model.size + 3;
  const std::uint64_t used = wb_->budgetUsed;
  const std::uint64_t oldName = task->model.size;
  RunRequest taken = prepareText(*task, "again");
  wb_->limits.budgetLimit = limit;
  EXPECT_EQ(task->model.view(), "m-2");
  EXPECT_EQ(task->pendingModel.size, 0u);
  EXPECT_EQ(ScriptedModelSetting::asked, std::vector<std::string>{"m-2"});
  if (taken.error == 0) abandonPreparedRun(taken);
  // The old name's bytes were given back once: the budget holds the new name where the old name
  // and the pending one were.
  EXPECT_EQ(wb_->budgetUsed, used - oldName);

  pendDuringARun("m-3");
  ScriptedModelSetting::asked.clear();
  ScriptedModelSetting::answers = {std::nullopt, DUVADAVAZ_ENGINE_ERROR};
  wb_->limits.budgetLimit = wb_->budgetUsed - task->model.size + 2;
  RunRequest refused = prepareText(*task, "once more");
  wb_->limits.budgetLimit = limit;
  EXPECT_EQ(refused.error, errorNumber(Error::TaskClosing));
  EXPECT_EQ(ScriptedModelSetting::asked, (std::vector<std::string>{"m-3", "m-2"}));
  EXPECT_EQ(task->model.view(), "m-2");
  EXPECT_EQ(task->restartSession, 1) << "the session is restarted";
  scripted_.settings.setSessionModel = ScriptedModelSetting::real;
}

// Each condition of a selectable reference on its own: the configuration settled and installed,
// at the page's execution generation and of the task's protocol, its catalog free of errors, at
// the page's source generation, and the built-in catalog listing the model.
TEST_F(SelectBuiltinModelRoad, EachConditionOfASelectableReference) {
  TaskSlot* task = createBuiltinTask();
  ASSERT_NE(task, nullptr);
  const ModelRef ref{"sorvik", "zoziri-opus"};
  const auto selectable = [&](std::uint64_t execution, std::uint8_t protocol, std::uint64_t source) {
    return modelRefSelectable(runtime_, execution, protocol, ref, source, catalogGeneration());
  };
  const std::uint64_t execution = task->executionGeneration;
  const std::uint8_t protocol = task->protocol;
  ASSERT_TRUE(selectable(execution, protocol, sourceGeneration()));
  EXPECT_FALSE(selectable(execution + 1, protocol, sourceGeneration()));
  EXPECT_FALSE(selectable(execution, static_cast<std::uint8_t>(protocol ^ 1), sourceGeneration()));
  EXPECT_FALSE(selectable(execution, protocol, sourceGeneration() + 1));
  // A task of another protocol than the configuration's, asking for a model the catalog lists
  // for the task's protocol.
  const auto responses = static_cast<std::uint8_t>(models::ProviderProtocol::openai_responses);
  ASSERT_NE(responses, protocol);
  EXPECT_FALSE(modelRefSelectable(runtime_, execution, responses, ModelRef{"sorvik", "zoziri-responses"},
                                  sourceGeneration(), catalogGeneration()));
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const Case kCases[] = {
      {"a replacement running", [&] { slot_.changing = true; }, [&] { slot_.changing = false; }},
      {"a replacement staged", [&] { slot_.replacing = 1; }, [&] { slot_.replacing = 0; }},
      {"not ready", [&] { slot_.ready = false; }, [&] { slot_.ready = true; }},
      {"not installed", [&] { slot_.installed = false; }, [&] { slot_.installed = true; }},
      {"a catalog error", [&] { state_.catalog.reason = 1; }, [&] { state_.catalog.reason = 0; }},
      {"a custom provider's configuration at the same source generation",
       [&] { slot_.selectionSourceId = "custom-provider-0123456789abcdef0123456789abcdef"; },
       [&] { slot_.selectionSourceId = models::kSorvikSourceId; }},
      {"the configuration at another source generation",
       [&] { ++slot_.selectionSourceGeneration; }, [&] { --slot_.selectionSourceGeneration; }},
  };
  for (const Case& c : kCases) {
    c.change();
    EXPECT_FALSE(selectable(execution, protocol, sourceGeneration())) << c.name;
    c.undo();
    EXPECT_TRUE(selectable(execution, protocol, sourceGeneration())) << c.name;
  }
}

}  // namespace
}  // namespace app::commands::road_test
