// The reviewer end to end in the composed task commands: a task in "auto_review" whose Run
// waits on a Bash "touch x", the pump starting the review, the reviewer model a second fake
// provider, and the verdict answering the request through the user's answer path.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "app/commands/approval_review_scan.h"
#include "app/commands/commands_road_test.h"
#include "app/commands/respond_command.h"
#include "app/commands/reviewer_prompt.h"
#include "app/commands/task_commands.h"
#include "app/commands/worker_pool_shutdown.h"
#include "app/modelcall/http_model_transport.h"
#include "app/models/other_provider_catalog_test.h"
#include "app/models/provider_endpoint.h"
#include "app/tasks/runtime/task_session.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace app::commands::road_test {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;

class ReviewRoad : public CommandRoad {
 protected:
  void SetUp() override {
    CommandRoad::SetUp();
    auto t = HttpModelTransport::create({});
    ASSERT_TRUE(t.has_value());
    http_ = std::move(*t);
    reviewUrl_ = reviewer_.url("/v1/messages");
    runtime_.buildModelCallTarget = {this, &build};
    // The pump's review slot is the reviewer's own pass by default: nothing to install.
  }
  void TearDown() override {
    workerPoolShutdown(runtime_);
    CommandRoad::TearDown();
  }
  static std::expected<ModelCallTarget*, Error> build(void* self, std::string_view, std::string_view modelId,
                                                     ModelCallFamily family, const StateAllocator& a) noexcept {
    auto* me = static_cast<ReviewRoad*>(self);
    return makeModelCallTarget({.allocator = a, .transport = me->http_->transport(), .credential = "sk-reviewer",
                                .endpointUrl = me->reviewUrl_, .modelId = modelId, .family = family});
  }
  static testing_support::ScriptedResponse verdict(std::string_view text) {
    json::Value body = json::Value::object()
                           .set("content", json::Value::array().push(
                                               json::Value::object().set("type", "text").set("text", text)))
                           .set("stop_reason", "end_turn");
    return {.status = 200, .headers = {{"content-type", "application/json"}}, .body = json::write(body)};
  }

  testing_support::FakeProvider reviewer_;
  std::unique_ptr<HttpModelTransport> http_;
  std::string reviewUrl_;
};

TEST_F(ReviewRoad, AVerdictAnswersTheRequestOnceAsTheReviewer) {
  static constexpr std::string_view kOtherSecret = "ghp-review-road-known-secret-0451";
  struct Case {
    std::string_view name;
    std::string reply;
    std::uint8_t state;  // the history row: 0 allowed once, 2 denied once
    std::string_view reason;
    std::uint8_t redacted;
    bool fileMade;
  };
  const Case cases[] = {
      {"deny", R"({"decision":"deny","reason":"Not what was asked."})", 2, "Not what was asked.", 0, false},
      {"a reason holding the credential",
       std::string(R"({"decision":"deny","reason":"Would print )") + std::string(kKey) + R"( to the log."})", 2,
       "Would print ", 1, false},
      // A secret the application knows that is not the task's own credential: masked as the
      // reviewer's reason is taken, before the task's credential is.
      {"a reason holding another known secret",
       std::string(R"({"decision":"deny","reason":"Would send )") + std::string(kOtherSecret) + R"( away."})", 2,
       "Would send ", 1, false},
      {"allow_once", R"({"decision":"allow_once","reason":"Creates one file in the workspace."})", 0,
       "Creates one file in the workspace.", 0, true},
  };
  ASSERT_TRUE(rememberKnownSecret("review-road-reason", kOtherSecret));
  struct Forget {
    ~Forget() { forgetKnownSecret("review-road-reason"); }
  } forget;
  std::uint64_t taskId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(workspace_ + "/x");
    reviewer_.enqueue("/v1/messages", verdict(c.reply));
    provider_.enqueue("/v1/messages",
                      testing_support::sseResponse(reply({}, {{"Bash", R"({"command":"touch x"})"}})));
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
    TaskSlot* task = createTask(1);
    ASSERT_NE(task, nullptr);
    taskId = task->id;
    const std::string started = router_.call(kRunMethod, runPayload(taskId, 1, "make a file named x"));
    ASSERT_NE(started.find("\"accepted\":true"), std::string::npos) << started;
    ASSERT_TRUE(stepUntil(
        [&] {
          RunSlot* r = findRun(*task, 1);
          return r != nullptr && r->completionLatch.load() == 2 && task->leaseCounter == 0;
        },
        "the answered Run ended"));
    // Either way the Run goes on to its end: a denied command never ran, an allowed one did.
    ASSERT_TRUE(runFolded(*task, 1));
    EXPECT_EQ(findRun(*task, 1)->completion.phase, 4);
    EXPECT_EQ(reviewer_.requests().size(), static_cast<std::size_t>(&c - cases + 1)) << "reviewed once";
    if (!c.fileMade) {
      EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x")) << "a denied command never ran";
    }
    ASSERT_EQ(task->uiHistory.count, 1);
    const UiHistoryEntry& row = task->uiHistory.entries[task->uiHistory.head];
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.hasAnsweredBy, 1);
    EXPECT_EQ(row.answeredBy, 1) << "answered by the reviewer";
    EXPECT_TRUE(row.reviewReason.view().starts_with(c.reason)) << row.reviewReason.view();
    EXPECT_EQ(row.reviewReason.view().find(kKey), std::string_view::npos);
    EXPECT_EQ(row.reviewReason.view().find(kOtherSecret), std::string_view::npos);
    EXPECT_EQ(row.redacted, c.redacted);
    EXPECT_EQ(task->review.state, 2);
  }
}

// The builder a composed application installs: the review goes to the task's model at the
// installed configuration's endpoint with its credential (here the Run's own fake provider).
class ReviewThroughConfigurationRoad : public ReviewRoad {
 protected:
  void SetUp() override {
    ReviewRoad::SetUp();
    targets_ = ExecutionReviewTargets{&exec_, http_.get()};
    runtime_.buildModelCallTarget = executionReviewTargetBuilder(targets_);
  }
  // A task in "auto_review" whose Run 1 waits on a Bash "touch x"; the provider answers the
  // turn, then `review` (when given) and the turn after the answer.
  TaskSlot* waitingTask(std::optional<std::string_view> review, const std::function<void()>& beforeRun = {}) {
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", R"({"command":"touch x"})"}})));
    if (review) provider_.enqueue("/v1/messages", verdict(*review));
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
    TaskSlot* task = createTask(1);
    if (task == nullptr) return nullptr;
    if (beforeRun) beforeRun();
    EXPECT_NE(router_.call(kRunMethod, runPayload(task->id, 1, "make a file named x")).find("\"accepted\":true"),
              std::string::npos);
    return task;
  }
  // The user's deny of the request the Run waits for, and the Run's end.
  void denyAsTheUser(TaskSlot& task) {
    const std::string payload = R"({"taskId":")" + std::to_string(task.id) + R"(","runId":"1","requestId":")" +
                                std::to_string(task.pendingRequestId) + R"(","kind":"permission","permission":"deny_once"})";
    EXPECT_NE(router_.call(kRespondUiMethod, payload).find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(runFolded(task, 1));
    EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
  }

  ExecutionReviewTargets targets_;
};

TEST_F(ReviewThroughConfigurationRoad, TheReviewAsksTheTasksModelWithTheConfigurationsCredential) {
  TaskSlot* task = waitingTask(R"({"decision":"allow_once","reason":"Creates the file asked for."})");
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_TRUE(std::filesystem::exists(workspace_ + "/x")) << "the allowed command ran";
  ASSERT_EQ(task->uiHistory.count, 1);
  const UiHistoryEntry& row = task->uiHistory.entries[task->uiHistory.head];
  EXPECT_EQ(row.answeredBy, 1) << "answered by the reviewer";
  EXPECT_EQ(row.reviewReason.view(), "Creates the file asked for.");
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("x-api-key"), kKey);
  auto body = json::parse(requests[1].body);
  ASSERT_TRUE(body.has_value()) << requests[1].body;
  EXPECT_EQ(body->find("system")->asString(), kReviewerSystemPrompt);
  EXPECT_EQ(body->find("model")->asString(), kModel);
  EXPECT_EQ(reviewer_.requests().size(), 0u);
}

// A verdict whose history row cannot be saved is not delivered: the row goes again and the
// request waits for the user, who answers it.
TEST_F(ReviewThroughConfigurationRoad, AVerdictIsDeliveredOnlyOnceItsRowIsSaved) {
  faulting_.arm(IoOp::fsync, 1, PlatformError::IoFailed, 100000);
  TaskSlot* task = waitingTask(R"({"decision":"allow_once","reason":"Creates the file asked for."})");
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(stepUntil([&] { return task->review.state == 2 && provider_.requests().size() == 2; },
                        "the review collected"));
  for (int i = 0; i < 10; ++i) step();
  faulting_.disarm();
  EXPECT_EQ(task->uiHistory.count, 0) << "the reviewer's row was taken back";
  ASSERT_NE(task->pendingRequestId, 0u);
  EXPECT_EQ(task->review.lastReviewedRequest, task->pendingRequestId);
  EXPECT_EQ(provider_.requests().size(), 2u) << "the Run still waits";
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
  denyAsTheUser(*task);
}

// A configuration installed after the Run was bound is not the task's, and one that is not
// complete and settled serves no review: no review is sent, and the request is the user's.
TEST_F(ReviewThroughConfigurationRoad, AReplacedConfigurationGetsNoReview) {
  struct Case {
    std::string_view name;
    std::function<void(ExecutionConfigSlot&, bool)> change;  // made (true) and undone (false)
  };
  const Case cases[] = {
      {"another selection revision", [](ExecutionConfigSlot& e, bool on) { e.revision += on ? 1 : -1; }},
      {"another protocol",
       [](ExecutionConfigSlot& e, bool on) { e.protocol = on ? ExecutionProtocol::chat : ExecutionProtocol::messages; }},
      {"a configuration changing", [](ExecutionConfigSlot& e, bool on) { e.changing = on; }},
      {"a replacement under way", [](ExecutionConfigSlot& e, bool on) { e.replacing = on ? 1 : 0; }},
      {"a configuration not ready", [](ExecutionConfigSlot& e, bool on) { e.ready = !on; }},
      {"no configuration installed", [](ExecutionConfigSlot& e, bool on) { e.installed = !on; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sent = provider_.requests().size();
    TaskSlot* task = waitingTask(std::nullopt, [&] { c.change(exec_, true); });
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(stepUntil([&] { return task->review.state == 2; }, "the review finished"));
    c.change(exec_, false);
    for (int i = 0; i < 10; ++i) step();
    EXPECT_EQ(provider_.requests().size(), sent + 1) << "no review was sent";
    EXPECT_EQ(task->review.lastReviewedRequest, task->pendingRequestId);
    denyAsTheUser(*task);
  }
}

// A task bound to a model of another provider runs at that provider's endpoint with its key: the
// installed configuration is not the one its Run was bound with, so no review goes to the
// configuration's endpoint, and the request is the user's.
TEST_F(ReviewThroughConfigurationRoad, ATaskRunningAtAnotherProviderGetsNoReview) {
  testing_support::FakeProvider otherProvider;
  OtherProviderCatalog other{otherProvider.url("/v1/messages")};
  exec_.catalog = other.acceptor();
  otherProvider.enqueue("/v1/messages",
                        testing_support::sseResponse(reply({}, {{"Bash", R"({"command":"touch x"})"}})));
  otherProvider.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  CreateTaskRequest request;
  request.workspaceId = 1;
  request.workspaceEpoch = 1;
  request.executionId = 1;
  request.executionRevision = 1;
  request.approvalMode = 1;
  request.model = {"custom_provider:other", "other-model", 3, 1, ExecutionProtocol::messages};
  auto created = createTaskSession(runtime_, request);
  ASSERT_TRUE(created.has_value()) << errorName(created.error());
  TaskSlot* task = created->task;
  ASSERT_EQ(task->protocol, static_cast<std::uint8_t>(exec_.protocol)) << "the same protocol as the configuration";
  ASSERT_NE(router_.call(kRunMethod, runPayload(task->id, 1, "make a file named x")).find("\"accepted\":true"),
            std::string::npos);
  ASSERT_TRUE(stepUntil([&] { return task->review.state == 2; }, "the review finished"));
  for (int i = 0; i < 10; ++i) step();
  ASSERT_EQ(otherProvider.requests().size(), 1u) << "the Run waits at its own provider";
  EXPECT_EQ(otherProvider.requests()[0].header("x-api-key"), "sk-other-provider-credential");
  EXPECT_EQ(provider_.requests().size(), 0u) << "nothing was sent to the configuration's endpoint";
  EXPECT_EQ(task->review.lastReviewedRequest, task->pendingRequestId);
  denyAsTheUser(*task);
  EXPECT_EQ(otherProvider.requests().size(), 2u);
}

}  // namespace
}  // namespace app::commands::road_test
