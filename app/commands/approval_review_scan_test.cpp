// The reviewer's scan over the real engine: a task in "auto_review" whose Run waits on a Bash
// request, the reviewer model a second fake provider on loopback.
#include "app/commands/approval_review_scan.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "app/commands/reviewer_prompt.h"
#include "app/commands/worker_pool_shutdown.h"
#include "app/modelcall/http_model_transport.h"
#include "app/snapshot/task_member.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/session_callbacks.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace app::road_test {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using testing_support::ScriptedResponse;

class ReviewScan : public RoadFixture {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    installReviewer();
  }
  void installReviewer() {
    auto t = HttpModelTransport::create({});
    ASSERT_TRUE(t.has_value());
    http_ = std::move(*t);
    reviewUrl_ = reviewer_.url("/v1/messages");
    runtime_.buildModelCallTarget = {this, &build};
  }
  void TearDown() override {
    workerPoolShutdown(runtime_);
    RoadFixture::TearDown();
  }
  static std::expected<ModelCallTarget*, Error> build(void* self, std::string_view, std::string_view modelId,
                                                     ModelCallFamily family, const StateAllocator& a) noexcept {
    auto* me = static_cast<ReviewScan*>(self);
    ++me->builds_;
    return makeModelCallTarget({.allocator = a, .transport = me->http_->transport(), .credential = "sk-reviewer",
                                .endpointUrl = me->reviewUrl_, .modelId = modelId, .family = family});
  }
  static ScriptedResponse verdict(std::string_view text) {
    json::Value body = json::Value::object()
                           .set("content", json::Value::array().push(
                                               json::Value::object().set("type", "text").set("text", text)))
                           .set("stop_reason", "end_turn");
    return {.status = 200, .headers = {{"content-type", "application/json"}}, .body = json::write(body)};
  }
  // A Run of the task waiting on its Bash request.
  RunSlot* runUntilPermission(TaskSlot& task, std::string_view prompt = "make a file named x") {
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", "{\"command\":\"touch x\"}"}})));
    RunRequest request = prepareText(task, prompt);
    EXPECT_EQ(request.error, 0);
    EXPECT_TRUE(startLeasedRun(runtime_, request).has_value());
    TaskSessionSlot& slot = *task.session.slot;
    for (int i = 0; i < 30000; ++i) {
      if (sessionState(slot) == 3) return &task.runs[request.runIndex];
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the Run never waited for its permission";
    return nullptr;
  }
  bool waitJobsDone() {
    for (int i = 0; i < 20000; ++i) {
      bool all = true;
      for (ApprovalReviewJob* job : runtime_.reviewSlots)
        if (job != nullptr && job->done.load() == 0) all = false;
      if (all) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void endRun(TaskSlot& task, RunSlot& run) {
    EXPECT_EQ(closeSessionSlot(*task.session.slot, 2), 0);
    EXPECT_TRUE(waitSettled(task, run));
  }
  // The task's "permissionReviewState" as the Workbench snapshot writes it.
  std::string shownReviewState(const TaskSlot& task) {
    std::string buffer(1 << 20, '\0');
    OutputSink sink{.data = buffer.data(), .capacity = buffer.size()};
    snapshot::SnapshotText text{wb_.get(), sink};
    if (!snapshot::writeTaskSnapshot(*wb_, text, {})) return "(not written)";
    auto tasks = json::parse("[" + buffer.substr(0, sink.length) + "]");
    if (!tasks) return "(not JSON)";
    for (const json::Value& t : *tasks->asArray()) {
      if (t.find("id")->asString() == std::to_string(task.id)) return std::string(*t.find("permissionReviewState")->asString());
    }
    return "(no such task)";
  }
  // The context text of the review request the reviewer received as its `index`th.
  std::string sentContext(std::size_t index) {
    auto body = json::parse(reviewer_.requests()[index].body);
    if (!body) return "(not JSON)";
    auto document = json::parse(*(*body->find("messages")->asArray())[0].find("content")->asString());
    if (!document) return "(not JSON)";
    return std::string(*document->find("evidence")->find("context")->asString());
  }

  testing_support::FakeProvider reviewer_;
  std::unique_ptr<HttpModelTransport> http_;
  std::string reviewUrl_;
  std::atomic<int> builds_{0};
};

// The process allocator, refusing every block of one size.
struct SizeRefusingAllocator {
  std::size_t refusedSize = 0;
  std::atomic<int> refusals{0};
  StateAllocator allocator{this, &allocateFn, nullptr, &freeFn};

  static void* allocateFn(void* self, std::size_t size, std::size_t alignment) {
    auto* me = static_cast<SizeRefusingAllocator*>(self);
    if (size == me->refusedSize) {
      ++me->refusals;
      return nullptr;
    }
    return systemStateAllocator().allocate(size, alignment);
  }
  static void freeFn(void*, void* block, std::size_t size, std::size_t alignment) {
    systemStateAllocator().free(block, size, alignment);
  }
};

TEST_F(ReviewScan, APendingRequestIsSentToTheReviewerOnceWhateverTheOutcome) {
  struct Case {
    std::string_view name;
    ScriptedResponse response;
  };
  const Case cases[] = {
      {"needs_user", verdict(R"({"decision":"needs_user","reason":"Unknown effect."})")},
      {"a malformed reply", verdict("I think it is fine")},
      {"HTTP 500", {.status = 500, .body = "{}"}},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reviewer_.enqueue("/v1/messages", c.response);
    TaskSlot* task = createTask(1);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->permissionReviewDelegated, 1);
    RunSlot* run = runUntilPermission(*task);
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(startApprovalReview(runtime_));
    EXPECT_EQ(task->review.state, 1);
    ASSERT_TRUE(reviewer_.waitForRequests(sent + 1, 10s));
    ASSERT_TRUE(waitJobsDone());
    EXPECT_TRUE(startApprovalReview(runtime_));  // collects the finished review
    EXPECT_EQ(task->review.state, 2);
    EXPECT_EQ(task->review.active, 0);
    TaskSessionSlot& slot = *task->session.slot;
    PendingHostRequestCopy copy = copyPendingHostRequest(slot, systemStateAllocator());
    EXPECT_EQ(copy.error, 0) << "the request is still the user's";
    EXPECT_EQ(task->review.lastReviewedRequest, copy.sequence);
    freePendingHostRequestCopy(copy);
    for (int i = 0; i < 3; ++i) (void)startApprovalReview(runtime_);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reviewer_.requests().size(), sent + 1) << "never sent again";
    ++sent;
    endRun(*task, *run);
  }

  // What the reviewer was sent.
  auto body = json::parse(reviewer_.requests()[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->find("system")->asString(), kReviewerSystemPrompt);
  EXPECT_EQ(body->find("max_tokens")->asUint64(), 1024u);
  const json::Value* messages = body->find("messages");
  ASSERT_EQ(messages->size(), 1u);
  auto document = json::parse(*(*messages->asArray())[0].find("content")->asString());
  ASSERT_TRUE(document.has_value());
  const json::Value* evidence = document->find("evidence");
  EXPECT_EQ(evidence->find("user_intent")->asString(), "make a file named x");
  EXPECT_EQ(json::write(*evidence->find("request")),
            R"({"tool_name":"Bash","arguments":{"command":"touch x"},"working_directory":")" + workspace_ + R"("})");
  EXPECT_EQ(evidence->find("context")->asString(), kNoCommentaryContext);
  EXPECT_EQ(reviewer_.requests()[0].header("x-api-key"), "sk-reviewer");
}

// The review input and the user intent's scratch are blocks of the runtime's allocator: a refused
// one marks the request reviewed before a call target is built, the request left to the user.
TEST_F(ReviewScan, ARefusedTextBufferMarksTheRequestReviewedWithoutATarget) {
  for (const std::size_t refused : {kReviewTextsBytes, kUserIntentBytes}) {
    SCOPED_TRACE(refused);
    builds_ = 0;
    TaskSlot* task = createTask(1);
    ASSERT_NE(task, nullptr);
    RunSlot* run = runUntilPermission(*task);
    ASSERT_NE(run, nullptr);
    const std::uint64_t generation = task->review.generation;
    const StateAllocator kept = host_->allocator;
    SizeRefusingAllocator refusing;
    refusing.refusedSize = refused;
    host_->allocator = refusing.allocator;
    const bool changed = startApprovalReview(runtime_);
    host_->allocator = kept;
    EXPECT_TRUE(changed);
    EXPECT_EQ(refusing.refusals.load(), 1);
    EXPECT_EQ(builds_.load(), 0) << "no call target is built";
    for (ApprovalReviewJob* job : runtime_.reviewSlots) EXPECT_EQ(job, nullptr);
    EXPECT_EQ(task->review.state, 2);
    EXPECT_EQ(task->review.active, 0);
    EXPECT_EQ(task->review.generation, generation + 1);
    PendingHostRequestCopy copy = copyPendingHostRequest(*task->session.slot, systemStateAllocator());
    EXPECT_EQ(copy.error, 0) << "the request is still the user's";
    EXPECT_EQ(task->review.lastReviewedRequest, copy.sequence);
    freePendingHostRequestCopy(copy);
    EXPECT_FALSE(startApprovalReview(runtime_)) << "never reviewed later";
    EXPECT_EQ(builds_.load(), 0);
    EXPECT_TRUE(reviewer_.requests().empty());
    endRun(*task, *run);
  }
}

// A verdict of a review that was cancelled is not applied, even while its binding is still
// current: the request stays with the user and is never reviewed again.
TEST_F(ReviewScan, ACancelledReviewsVerdictIsNotApplied) {
  reviewer_.enqueue("/v1/messages", verdict(R"({"decision":"deny","reason":"Not what was asked."})"));
  TaskSlot* task = createTask(1);
  ASSERT_NE(task, nullptr);
  RunSlot* run = runUntilPermission(*task);
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(startApprovalReview(runtime_));
  ASSERT_EQ(task->review.state, 1);
  ASSERT_TRUE(waitJobsDone());
  ApprovalReviewJob* job = nullptr;
  for (ApprovalReviewJob* j : runtime_.reviewSlots)
    if (j != nullptr) job = j;
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(job->outcome.failed, 0) << "the worker published a verdict";
  job->cancel.cancelled.store(1);
  EXPECT_TRUE(startApprovalReview(runtime_));
  for (ApprovalReviewJob* j : runtime_.reviewSlots) EXPECT_EQ(j, nullptr);
  EXPECT_EQ(task->uiHistory.count, 0) << "no answer recorded";
  EXPECT_EQ(task->review.state, 2);
  PendingHostRequestCopy copy = copyPendingHostRequest(*task->session.slot, systemStateAllocator());
  EXPECT_EQ(copy.error, 0) << "the request is still the user's";
  EXPECT_EQ(task->review.lastReviewedRequest, copy.sequence);
  freePendingHostRequestCopy(copy);
  EXPECT_FALSE(startApprovalReview(runtime_));
  EXPECT_EQ(reviewer_.requests().size(), 1u);
  endRun(*task, *run);
}

// Every review the scan retires, starts or finishes advances the Workbench revision by one, up
// to its largest value: one pass that collects a finished review and starts the next counts two.
TEST_F(ReviewScan, EachRetiredAndStartedReviewAdvancesTheRevision) {
  const struct {
    std::uint64_t before;
    std::uint64_t after;
  } cases[] = {{5, 7}, {UINT64_MAX - 1, UINT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const std::size_t sent = reviewer_.requests().size();
    reviewer_.enqueue("/v1/messages", verdict(R"({"decision":"needs_user","reason":"Unknown effect."})"));
    reviewer_.enqueue("/v1/messages", verdict(R"({"decision":"needs_user","reason":"Unknown effect."})"));
    TaskSlot* first = createTask(1);
    ASSERT_NE(first, nullptr);
    RunSlot* firstRun = runUntilPermission(*first);
    ASSERT_NE(firstRun, nullptr);
    EXPECT_TRUE(startApprovalReview(runtime_));
    ASSERT_TRUE(reviewer_.waitForRequests(sent + 1, 10s));
    ASSERT_TRUE(waitJobsDone());
    TaskSlot* second = createTask(1);
    ASSERT_NE(second, nullptr);
    RunSlot* secondRun = runUntilPermission(*second);
    ASSERT_NE(secondRun, nullptr);

    wb_->revision = c.before;
    EXPECT_TRUE(startApprovalReview(runtime_));
    EXPECT_EQ(wb_->revision, c.after) << "one for the retired review, one for the started one";
    EXPECT_EQ(first->review.state, 2);
    EXPECT_EQ(second->review.state, 1);
    ASSERT_TRUE(reviewer_.waitForRequests(sent + 2, 10s));
    ASSERT_TRUE(waitJobsDone());
    EXPECT_TRUE(startApprovalReview(runtime_));
    EXPECT_EQ(wb_->revision, c.after == UINT64_MAX ? UINT64_MAX : c.after + 1) << "the second review retired";
    // A pass with nothing to retire, start or finish leaves the revision where it is, or the
    // page would pull a new snapshot at every pump.
    const std::uint64_t settled = wb_->revision;
    EXPECT_FALSE(startApprovalReview(runtime_));
    EXPECT_EQ(wb_->revision, settled) << "a quiet pass";
    endRun(*first, *firstRun);
    endRun(*second, *secondRun);
  }
}

// The context is the text of the Run's last closed commentary segment, from the end of the one
// before it: an empty last segment is sent empty, not as the text for a Run without commentary.
TEST_F(ReviewScan, TheContextIsTheLastClosedCommentarySegment) {
  const std::string commentary = "Let me create it.";
  const struct {
    const char* what;
    std::vector<std::uint64_t> ends;
    std::string context;
  } cases[] = {
      {"one segment", {commentary.size()}, commentary},
      {"the last of two", {4, commentary.size()}, commentary.substr(4)},
      {"an empty last segment", {commentary.size(), commentary.size()}, ""},
  };
  wb_->sessionHost = host_;  // the step projects the Runs' events
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reviewer_.enqueue("/v1/messages", verdict(R"({"decision":"needs_user","reason":"Unknown effect."})"));
    // A first turn that says something and reads a file (no permission asked), then the Bash
    // call the Run waits on: the first turn's text is then a closed commentary segment.
    std::filesystem::path notes = std::filesystem::path(workspace_) / "notes.txt";
    std::ofstream(notes) << "buy milk\n";
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply(
                                          {commentary}, {{"Read", "{\"file_path\":\"" + notes.string() + "\"}"}})));
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", "{\"command\":\"touch x\"}"}})));
    TaskSlot* task = createTask(1);
    ASSERT_NE(task, nullptr);
    RunRequest request = prepareText(*task, "make a file named x");
    ASSERT_EQ(request.error, 0);
    ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
    RunSlot* run = &task->runs[request.runIndex];
    ASSERT_TRUE(stepUntil([&] { return sessionState(*task->session.slot) == 3 && run->commentaryEnds.count == 1; },
                          "the Run waits after its commentary"));
    ASSERT_EQ(std::string_view(run->assistant.data, run->assistant.length), commentary);
    // The boundaries the case describes over the same text, for the scan's one pass.
    std::vector<std::uint64_t> ends = c.ends;
    const List<std::uint64_t> kept = run->commentaryEnds;
    run->commentaryEnds = List<std::uint64_t>{ends.data(), ends.size()};
    EXPECT_TRUE(startApprovalReview(runtime_));
    run->commentaryEnds = kept;
    ASSERT_EQ(task->review.state, 1);
    ASSERT_TRUE(reviewer_.waitForRequests(++sent, 10s));
    EXPECT_EQ(sentContext(sent - 1), c.context);
    ASSERT_TRUE(waitJobsDone());
    EXPECT_TRUE(startApprovalReview(runtime_));
    endRun(*task, *run);
  }
}

// The review generation at its largest value still lets one review start; finishing it sets the
// exhausted flag instead of moving the generation, and from then on no review starts.
TEST_F(ReviewScan, AReviewStartsAtTheLargestGenerationAndExhaustsIt) {
  reviewer_.enqueue("/v1/messages", verdict(R"({"decision":"needs_user","reason":"Unknown effect."})"));
  TaskSlot* task = createTask(1);
  ASSERT_NE(task, nullptr);
  task->review.generation = UINT64_MAX;
  RunSlot* run = runUntilPermission(*task);
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(startApprovalReview(runtime_));
  ASSERT_EQ(task->review.state, 1) << "the review started";
  EXPECT_EQ(reviewIdentityOf(task->review).reviewGeneration, UINT64_MAX);
  ASSERT_TRUE(reviewer_.waitForRequests(1, 10s));
  ASSERT_TRUE(waitJobsDone());
  EXPECT_TRUE(startApprovalReview(runtime_));
  EXPECT_EQ(task->review.state, 2);
  EXPECT_EQ(task->review.generation, UINT64_MAX);
  EXPECT_EQ(task->review.generationExhausted, 1);
  endRun(*task, *run);
}

// A Run bound to another execution than its task's now cannot be reviewed: the request is marked
// reviewed before a call target is built, and stays with the user.
TEST_F(ReviewScan, ARunOfAnotherExecutionIsMarkedReviewedWithoutATarget) {
  TaskSlot* task = createTask(1);
  ASSERT_NE(task, nullptr);
  RunSlot* run = runUntilPermission(*task);
  ASSERT_NE(run, nullptr);
  const std::uint64_t generation = task->review.generation;
  ++task->executionGeneration;
  EXPECT_TRUE(startApprovalReview(runtime_));
  --task->executionGeneration;
  EXPECT_EQ(builds_.load(), 0) << "no call target is built";
  EXPECT_EQ(task->review.state, 2);
  EXPECT_EQ(task->review.active, 0);
  EXPECT_EQ(task->review.generation, generation + 1);
  EXPECT_NE(task->review.lastReviewedRequest, 0u);
  EXPECT_FALSE(startApprovalReview(runtime_)) << "never reviewed later";
  EXPECT_TRUE(reviewer_.requests().empty());
  endRun(*task, *run);
}

// Every secret the application knows is masked in the texts the reviewer is sent, not only the
// task's own credential.
TEST_F(ReviewScan, AKnownSecretInTheUserIntentIsMaskedInTheReviewRequest) {
  static constexpr std::string_view kSecret = "zq-known-secret-7731";
  ASSERT_TRUE(rememberKnownSecret("review-scan-intent", kSecret));
  struct Forget {
    ~Forget() { forgetKnownSecret("review-scan-intent"); }
  } forget;
  reviewer_.enqueue("/v1/messages", verdict(R"({"decision":"needs_user","reason":"Unknown effect."})"));
  TaskSlot* task = createTask(1);
  ASSERT_NE(task, nullptr);
  RunSlot* run = runUntilPermission(*task, "make a file named x with " + std::string(kSecret));
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(startApprovalReview(runtime_));
  ASSERT_TRUE(reviewer_.waitForRequests(1, 10s));
  ASSERT_TRUE(waitJobsDone());
  const std::string body = reviewer_.requests()[0].body;
  EXPECT_EQ(body.find(kSecret), std::string::npos) << body;
  auto sent = json::parse(body);
  ASSERT_TRUE(sent.has_value());
  auto document = json::parse(*(*sent->find("messages")->asArray())[0].find("content")->asString());
  ASSERT_TRUE(document.has_value());
  const std::string_view intent = *document->find("evidence")->find("user_intent")->asString();
  EXPECT_TRUE(intent.starts_with("make a file named x with ")) << intent;
  EXPECT_GT(intent.size(), std::string_view("make a file named x with ").size()) << "masked, not dropped";
  EXPECT_TRUE(startApprovalReview(runtime_));
  endRun(*task, *run);
}

// A workspace whose removal is under way is still present, usable and of the bound epoch: the
// review of its task's pending request starts and stays current.
TEST_F(ReviewScan, AReviewInAWorkspaceBeingRemovedGoesOn) {
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  reviewer_.enqueue("/v1/messages", hang);
  TaskSlot* task = createTask(1);
  ASSERT_NE(task, nullptr);
  RunSlot* run = runUntilPermission(*task);
  ASSERT_NE(run, nullptr);
  wb_->workspaces[0].removalState = 1;
  EXPECT_TRUE(startApprovalReview(runtime_));
  EXPECT_EQ(task->review.state, 1) << "the review started";
  ASSERT_TRUE(reviewer_.waitForRequests(1, 10s));
  (void)startApprovalReview(runtime_);
  ApprovalReviewJob* job = nullptr;
  for (ApprovalReviewJob* j : runtime_.reviewSlots)
    if (j != nullptr) job = j;
  ASSERT_NE(job, nullptr) << "the review is still running";
  EXPECT_EQ(job->cancel.cancelled.load(), 0u) << "and was not cancelled";
  EXPECT_EQ(task->review.state, 1);
  wb_->workspaces[0].removalState = 0;
  endRun(*task, *run);
}

// A task that fails one start condition after its Run waits is skipped without change.
TEST_F(ReviewScan, ATaskFailingAStartConditionIsNotReviewed) {
  struct Case {
    std::string_view name;
    std::function<void(TaskSlot&, std::uint8_t)> set;
  };
  const Case cases[] = {
      {"full access", [](TaskSlot& t, std::uint8_t on) { t.permissionProfile = on; }},
      {"noninteractive", [](TaskSlot& t, std::uint8_t on) { t.permissionInteraction = on; }},
      {"not delegated", [](TaskSlot& t, std::uint8_t on) { t.permissionReviewDelegated = on ? 0 : 1; }},
      {"archived", [](TaskSlot& t, std::uint8_t on) { t.archived = on; }},
      {"a stop requested", [](TaskSlot& t, std::uint8_t on) { t.stopRequested = on; }},
      {"an approval-mode change pending", [](TaskSlot& t, std::uint8_t on) { t.approvalChange.present = on; }},
      {"deletion requested", [](TaskSlot& t, std::uint8_t on) { t.deletionState = on; }},
      {"its close requested", [](TaskSlot& t, std::uint8_t on) { t.closeRequested = on; }},
      {"the review generation exhausted", [](TaskSlot& t, std::uint8_t on) { t.review.generationExhausted = on; }},
      {"the session poisoned",
       [](TaskSlot& t, std::uint8_t on) {
         lockTaskSessionSlot(*t.session.slot);
         t.session.slot->poisoned = on != 0;
         unlockTaskSessionSlot(*t.session.slot);
       }},
      {"its Run asked to stop",
       [](TaskSlot& t, std::uint8_t on) {
         for (RunSlot& r : t.runs)
           if (r.present != 0 && r.id == t.activeOperationId) r.worker.abortReason.store(on);
       }},
      // A row of the task's history already answers the request (the user's answer on its way).
      {"a history row for the request",
       [](TaskSlot& t, std::uint8_t on) {
         UiHistoryRing& h = t.uiHistory;
         if (on == 0) {
           --h.count;
           return;
         }
         PendingHostRequestCopy copy = copyPendingHostRequest(*t.session.slot, systemStateAllocator());
         ASSERT_EQ(copy.error, 0);
         UiHistoryEntry& row = h.entries[(h.head + h.count) % kUiHistoryRing];
         row = UiHistoryEntry{};
         row.requestId = copy.sequence;
         row.runId = t.activeOperationId;
         ++h.count;
         freePendingHostRequestCopy(copy);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSlot* task = createTask(1);
    ASSERT_NE(task, nullptr);
    RunSlot* run = runUntilPermission(*task);
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(stepUntil([&] { return task->pendingRequestId != 0; }, "the request is the task's pending one"));
    c.set(*task, 1);
    EXPECT_FALSE(startApprovalReview(runtime_));
    EXPECT_EQ(task->review.state, 0);
    EXPECT_EQ(task->review.lastReviewedRequest, 0u);
    c.set(*task, 0);
    endRun(*task, *run);
  }
  EXPECT_TRUE(reviewer_.requests().empty());
}

// A running review whose workspace or binding moves on is no longer current: the next scan
// cancels it, retires it once its worker ends, and the request stays with the user.
TEST_F(ReviewScan, AReviewThatIsNoLongerCurrentIsCancelledAndRetired) {
  struct Case {
    std::string_view name;
    std::function<void(TaskSlot&, WorkspaceRow&, int)> change;  // +1 makes it, -1 undoes it
  };
  const Case cases[] = {
      {"the workspace's epoch", [](TaskSlot&, WorkspaceRow& w, int d) { d > 0 ? ++w.epoch : --w.epoch; }},
      {"the workspace unusable", [](TaskSlot&, WorkspaceRow& w, int d) { w.availability = d > 0 ? 1 : 0; }},
      {"the binding epoch", [](TaskSlot& t, WorkspaceRow&, int d) { d > 0 ? ++t.bindingEpoch : --t.bindingEpoch; }},
  };
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reviewer_.enqueue("/v1/messages", hang);
    TaskSlot* task = createTask(1);
    ASSERT_NE(task, nullptr);
    RunSlot* run = runUntilPermission(*task);
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(startApprovalReview(runtime_));
    ASSERT_EQ(task->review.state, 1);
    ASSERT_TRUE(reviewer_.waitForRequests(++sent, 10s));
    c.change(*task, wb_->workspaces[0], 1);
    bool retired = false;
    for (int i = 0; i < 5000 && !retired; ++i) {
      (void)startApprovalReview(runtime_);
      retired = true;
      for (ApprovalReviewJob* job : runtime_.reviewSlots) retired = retired && job == nullptr;
      if (!retired) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(retired) << "the review was cancelled and retired";
    EXPECT_EQ(task->uiHistory.count, 0);
    c.change(*task, wb_->workspaces[0], -1);
    EXPECT_NE(task->review.state, 1);
    endRun(*task, *run);
  }
}

TEST_F(ReviewScan, ATaskInManualModeIsNotReviewedAndNoTargetFinishesWithoutAVerdict) {
  TaskSlot* manual = createTask(0);
  ASSERT_NE(manual, nullptr);
  RunSlot* run = runUntilPermission(*manual);
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(startApprovalReview(runtime_));
  EXPECT_EQ(manual->review.state, 0);
  endRun(*manual, *run);

  runtime_.buildModelCallTarget = {};
  TaskSlot* task = createTask(1);
  ASSERT_NE(task, nullptr);
  run = runUntilPermission(*task);
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(startApprovalReview(runtime_));
  EXPECT_EQ(task->review.state, 2) << "finished without a verdict";
  EXPECT_NE(task->review.lastReviewedRequest, 0u);
  EXPECT_FALSE(startApprovalReview(runtime_));
  EXPECT_TRUE(reviewer_.requests().empty());
  endRun(*task, *run);
}

TEST_F(ReviewScan, ANinthRequestFindsNoSlotAndIsNeverReviewedLater) {
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  for (int i = 0; i < 8; ++i) reviewer_.enqueue("/v1/messages", hang);
  std::vector<TaskSlot*> tasks;
  std::vector<RunSlot*> runs;
  for (int i = 0; i < 9; ++i) {
    TaskSlot* task = createTask(1);
    ASSERT_NE(task, nullptr);
    RunSlot* run = runUntilPermission(*task);
    ASSERT_NE(run, nullptr);
    tasks.push_back(task);
    runs.push_back(run);
  }
  EXPECT_TRUE(startApprovalReview(runtime_));
  ASSERT_TRUE(reviewer_.waitForRequests(8, 10s));
  int reviewing = 0;
  for (TaskSlot* t : tasks) reviewing += t->review.state == 1 ? 1 : 0;
  EXPECT_EQ(reviewing, 8);
  TaskSlot* ninth = nullptr;
  for (TaskSlot* t : tasks)
    if (t->review.state == 2) ninth = t;
  ASSERT_NE(ninth, nullptr) << "the ninth request was finished without a verdict";
  EXPECT_NE(ninth->review.lastReviewedRequest, 0u);

  // A slot frees: the first reviewing task is archived, so its review is no longer current.
  TaskSlot* first = tasks[0] == ninth ? tasks[1] : tasks[0];
  first->archived = 1;
  for (int i = 0; i < 2000; ++i) {
    (void)startApprovalReview(runtime_);
    bool freed = false;
    for (ApprovalReviewJob* job : runtime_.reviewSlots) freed = freed || job == nullptr;
    if (freed) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(first->review.state, 2);
  (void)startApprovalReview(runtime_);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reviewer_.requests().size(), 8u) << "the ninth request is not reviewed when a slot frees";
  EXPECT_EQ(ninth->review.state, 2);

  workerPoolShutdown(runtime_);
  for (ApprovalReviewJob* job : runtime_.reviewSlots) EXPECT_EQ(job, nullptr);
  first->archived = 0;
  // The shutdown stopped the waiting Runs and waited for them.
  for (std::size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(runs[i]->completionLatch.load(), 2);
}

// The engine's table with startRun scripted: the Run asks for the permission the test writes
// and waits for its answer as the engine's tool gate does, for requests a real engine's Bash
// call does not make.
class ScriptedRequestReviewScan : public ReviewScan {
 protected:
  void SetUp() override {
    scripted_.startRun = [this](Session* session, std::uint64_t runId, const RunInputV1*, const RunOptionsV1*,
                                RunResultV1* result, AbiBuffer*) -> AbiStatus {
      static const std::string sessionId(24, 'b');
      const std::string document =
          "{\"type\":\"permission\",\"request_id\":\"" + std::string(64, 'a') + "\",\"session_id\":\"" + sessionId +
          "\",\"run_id\":" + std::to_string(runId) + ",\"tool_call_id\":\"toolu_01\",\"tool\":" + tool_ +
          ",\"canonical_arguments_digest\":\"" + std::string(64, 'c') +
          "\",\"policy_generation\":\"3\",\"arguments_json\":" + json::write(json::Value(arguments_)) +
          ",\"responses\":[\"deny_once\",\"allow_once\"],\"candidate\":null}";
      HostRequestV1 id{};
      id.struct_size = 56;
      id.session = session;
      id.run_id = runId;
      id.session_id = reinterpret_cast<const std::uint8_t*>(sessionId.data());
      id.session_id_length = sessionId.size();
      HostReplyV1 answer{};
      (void)onHostRequest(asked_, &id, reinterpret_cast<const std::uint8_t*>(document.data()), document.size(),
                          &answer);
      releaseEngineBuffer(asked_, &answer);
      *result = RunResultV1{};
      result->struct_size = RUN_RESULT_V1_SIZE;
      result->stop_reason = 1;
      return 0;
    };
    open(&scripted_);
    installReviewer();
  }

  testing_support::ScriptedAbi scripted_;
  TaskSessionSlot* asked_ = nullptr;  // the session whose Run asks
  std::string tool_;                  // the request's "tool" object
  std::string arguments_;             // its arguments' JSON text
};

// Only requests of built-in tools are reviewed, and only arguments without a known secret in a
// number or a key: any other request is finished without being sent, stays with the user and
// shows as needing the user.
TEST_F(ScriptedRequestReviewScan, ARequestThatCannotBeReviewedIsNotSent) {
  // A secret of the application other than the task's own credential.
  ASSERT_TRUE(rememberKnownSecret("review-test-number", "9876543210123"));
  const auto tool = [](std::string_view ns, std::string_view name, char binding) {
    return "{\"namespace\":\"" + std::string(ns) + "\",\"name\":\"" + std::string(name) + "\",\"binding\":\"" +
           std::string(64, binding) + "\"}";
  };
  const struct {
    const char* what;
    std::string tool;
    std::string arguments;
  } cases[] = {
      {"a host tool", tool("host", "Notify", '7'), R"({"command":"touch x"})"},
      {"an MCP tool", tool("mcp", "mcp__files__write", '7'), R"({"command":"touch x"})"},
      {"a known secret in an argument's number", tool("builtin", "Bash", '0'),
       R"({"command":"touch x","timeout":9876543210123})"},
      // The copy of the review texts masks every known secret: one in a key is still refused,
      // not sent with the key turned into asterisks, the task's own credential too.
      {"a known secret in an argument's key", tool("builtin", "Bash", '0'),
       R"({"command":"touch x","env":{"T9876543210123":"1"}})"},
      {"the task's credential in an argument's key", tool("builtin", "Bash", '0'),
       R"({"command":"touch x","env":{")" + std::string(kKey) + R"(":"1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tool_ = c.tool;
    arguments_ = c.arguments;
    reviewer_.enqueue("/v1/messages", verdict(R"({"decision":"allow_once","reason":"Writes one file."})"));
    TaskSlot* task = createTask(1);
    ASSERT_NE(task, nullptr);
    asked_ = task->session.slot;
    RunSlot* run = runUntilPermission(*task);
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(stepUntil([&] { return task->pendingRequestId != 0; }, "the request is the task's pending one"));
    EXPECT_TRUE(startApprovalReview(runtime_));
    EXPECT_EQ(task->review.state, 2) << "finished without a verdict";
    PendingHostRequestCopy copy = copyPendingHostRequest(*task->session.slot, systemStateAllocator());
    EXPECT_EQ(copy.error, 0) << "the request is still the user's";
    EXPECT_EQ(task->review.lastReviewedRequest, copy.sequence);
    freePendingHostRequestCopy(copy);
    for (ApprovalReviewJob* job : runtime_.reviewSlots) EXPECT_EQ(job, nullptr);
    EXPECT_EQ(shownReviewState(*task), "needs_user");
    endRun(*task, *run);
  }
  forgetKnownSecret("review-test-number");
  EXPECT_TRUE(reviewer_.requests().empty());
}

// The scripted requests over a task-history store, so the row of an applied verdict is saved.
class ScriptedRequestSavedReviewScan : public ScriptedRequestReviewScan {
 protected:
  void SetUp() override {
    ScriptedRequestReviewScan::SetUp();
    ASSERT_NO_FATAL_FAILURE(attachHistoryStore(store_, folder_, posixStoreIo()));
  }
  void TearDown() override {
    ScriptedRequestReviewScan::TearDown();
    if (wb_ != nullptr) releaseKnownSecretRecord(*wb_);
    if (folder_ >= 0) ::close(folder_);
  }
  int folder_ = -1;
  HistoryFileStore store_;
};

// A request without a rule candidate offers only deny once and allow once: a verdict answers it
// with the one of those it stands for, as the reviewer's answer; "needs_user" leaves it pending.
TEST_F(ScriptedRequestSavedReviewScan, AVerdictAnswersARequestThatOffersNoSessionAnswer) {
  const struct {
    const char* what;
    std::string verdict;
    bool applied;
    std::uint8_t rowState;  // 0 allowed once, 2 denied once
  } cases[] = {
      {"needs_user", R"({"decision":"needs_user","reason":"Unknown effect."})", false, 0},
      {"allow_once", R"({"decision":"allow_once","reason":"One file."})", true, 0},
      {"deny", R"({"decision":"deny","reason":"Not asked."})", true, 2},
  };
  tool_ = "{\"namespace\":\"builtin\",\"name\":\"Bash\",\"binding\":\"" + std::string(64, '0') + "\"}";
  arguments_ = R"({"command":"touch x"})";
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reviewer_.enqueue("/v1/messages", verdict(c.verdict));
    TaskSlot* task = createTask(1);
    ASSERT_NE(task, nullptr);
    asked_ = task->session.slot;
    RunSlot* run = runUntilPermission(*task);
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(startApprovalReview(runtime_));
    ASSERT_TRUE(reviewer_.waitForRequests(++sent, 10s));
    ASSERT_TRUE(waitJobsDone());
    EXPECT_TRUE(startApprovalReview(runtime_));
    EXPECT_EQ(task->review.state, 2);
    if (!c.applied) {
      EXPECT_EQ(task->uiHistory.count, 0) << "no answer recorded";
      PendingHostRequestCopy copy = copyPendingHostRequest(*task->session.slot, systemStateAllocator());
      EXPECT_EQ(copy.error, 0) << "the request is still the user's";
      freePendingHostRequestCopy(copy);
      endRun(*task, *run);
      continue;
    }
    ASSERT_EQ(task->uiHistory.count, 1) << "the verdict answered the request";
    const UiHistoryEntry& row = task->uiHistory.entries[task->uiHistory.head];
    EXPECT_EQ(row.state, c.rowState);
    EXPECT_EQ(row.answeredBy, 1) << "answered by the reviewer";
    EXPECT_TRUE(waitSettled(*task, *run)) << "the answered Run ended";
  }
}

// A verdict whose row was saved but whose answer cannot reach the session (here the answer's
// scratch is refused) is rolled back, and the history is saved again: the saved row of an answer
// that was never given does not stay on disk.
TEST_F(ScriptedRequestSavedReviewScan, AVerdictThatCannotBeDeliveredIsUndoneOnDiskToo) {
  static constexpr std::string_view kReason = "Touches the marker file only.";
  tool_ = "{\"namespace\":\"builtin\",\"name\":\"Bash\",\"binding\":\"" + std::string(64, '0') + "\"}";
  arguments_ = R"({"command":"touch x"})";
  reviewer_.enqueue("/v1/messages", verdict(R"({"decision":"allow_once","reason":")" + std::string(kReason) + "\"}"));
  TaskSlot* task = createTask(1);
  ASSERT_NE(task, nullptr);
  asked_ = task->session.slot;
  RunSlot* run = runUntilPermission(*task);
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(startApprovalReview(runtime_));
  ASSERT_TRUE(reviewer_.waitForRequests(1, 10s));
  ASSERT_TRUE(waitJobsDone());
  const StateAllocator kept = host_->allocator;
  SizeRefusingAllocator refusing;
  refusing.refusedSize = static_cast<std::size_t>(host_->limits.answerCapacity);
  host_->allocator = refusing.allocator;
  EXPECT_TRUE(startApprovalReview(runtime_));
  host_->allocator = kept;
  EXPECT_EQ(refusing.refusals.load(), 1) << "the answer's scratch";
  EXPECT_EQ(task->uiHistory.count, 0) << "the row is rolled back";
  EXPECT_EQ(task->review.state, 2);
  PendingHostRequestCopy copy = copyPendingHostRequest(*task->session.slot, systemStateAllocator());
  EXPECT_EQ(copy.error, 0) << "the request is still the user's";
  freePendingHostRequestCopy(copy);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path() + "/workbench")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kReason), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0u) << "the history was saved";
  endRun(*task, *run);
}

// From the start of the application's shutdown, before its worker pool is stopped, no review
// starts and a running one is cancelled and retired; the request stays with the user.
TEST_F(ReviewScan, AnApplicationShuttingDownStartsNoReviewAndEndsARunningOne) {
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  reviewer_.enqueue("/v1/messages", hang);
  TaskSlot* task = createTask(1);
  ASSERT_NE(task, nullptr);
  RunSlot* run = runUntilPermission(*task);
  ASSERT_NE(run, nullptr);
  wb_->shuttingDown = 1;
  EXPECT_FALSE(startApprovalReview(runtime_));
  EXPECT_EQ(task->review.state, 0);
  wb_->shuttingDown = 0;

  EXPECT_TRUE(startApprovalReview(runtime_));
  ASSERT_EQ(task->review.state, 1);
  ASSERT_TRUE(reviewer_.waitForRequests(1, 10s));
  wb_->shuttingDown = 1;
  bool retired = false;
  for (int i = 0; i < 5000 && !retired; ++i) {
    (void)startApprovalReview(runtime_);
    retired = true;
    for (ApprovalReviewJob* job : runtime_.reviewSlots) retired = retired && job == nullptr;
    if (!retired) std::this_thread::sleep_for(1ms);
  }
  wb_->shuttingDown = 0;
  EXPECT_TRUE(retired) << "the review was cancelled and retired";
  EXPECT_EQ(task->review.state, 2);
  EXPECT_EQ(task->uiHistory.count, 0);
  EXPECT_EQ(reviewer_.requests().size(), 1u);
  endRun(*task, *run);
}

TEST_F(ReviewScan, AStoppedWorkerPoolStartsNoReview) {
  reviewer_.enqueue("/v1/messages", verdict(R"({"decision":"deny","reason":"x"})"));
  TaskSlot* task = createTask(1);
  ASSERT_NE(task, nullptr);
  RunSlot* run = runUntilPermission(*task);
  ASSERT_NE(run, nullptr);
  workerPoolShutdown(runtime_);
  EXPECT_FALSE(startApprovalReview(runtime_));
  EXPECT_EQ(task->review.state, 0);
  EXPECT_EQ(run->completionLatch.load(), 2) << "the shutdown stopped the waiting Run";
}

}  // namespace
}  // namespace app::road_test
