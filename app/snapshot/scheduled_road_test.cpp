// A scheduled task over the real engine: the "QZSCHDTK" tick claims the occurrence on disk,
// starts a task in a fresh automatic workspace whose Run asks the fake provider, records the
// submission, and the task-state step records the Run's outcome and tells the user.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_registry_state.h"
#include "app/snapshot/scheduled_member.h"
#include "app/snapshot/scheduled_methods.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/history_file_store.h"
#include "app/stores/scheduled_file_store.h"
#include "app/tasks/runtime/automatic_workspace.h"
#include "app/tasks/runtime/automatic_root_fixture_test.h"
#include "app/tasks/runtime/task_state_step.h"

namespace app::snapshot {
namespace {

bool acceptsEveryModel(void*, std::string_view, std::string_view, std::uint64_t) noexcept { return true; }

class ScheduledRoad : public road_test::AutomaticRootRoad {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(holdAutomaticRoot(history_, io_));

    scheduledFile_.io = io_;
    scheduledFile_.folder = folder_;
    ScheduledTaskStore& s = stores_->scheduledTasks;
    s.file = scheduledTasksFileAccessFor(&scheduledFile_, nullptr, false);
    s.health = 1;
    auto list = createScheduledTaskList(*s.allocator);
    ASSERT_TRUE(list.has_value());
    s.list = *list;
    s.timerOps = {this,
                  [](void* self) noexcept -> std::optional<std::uint64_t> { return static_cast<ScheduledRoad*>(self)->now_; },
                  [](void* self, std::uint64_t deadline) noexcept {
                    static_cast<ScheduledRoad*>(self)->armed_.push_back(deadline);
                    return true;
                  },
                  [](void*) noexcept {}, 1};
    s.notify = {this,
                [](void* self, const ScheduledTaskNotification& n) noexcept {
                  static_cast<ScheduledRoad*>(self)->notified_.push_back(n);
                  return true;
                },
                1};
    s.schedulingActive = 1;

    exec_.selectionSourceId = "zoziri";
    exec_.selectionSourceGeneration = 3;
    exec_.catalog.accepts = acceptsEveryModel;
    installScheduledTaskSettlement(*wb_, &exec_);

    bridge_.connection = {1, 1, true};
    bridge_.inFlight = &inFlight_;
    methods_.bridge = &bridge_;
    methods_.workbench = wb_.get();
    methods_.execution = &exec_;
    methods_.run = taskRuntimeRunCallbacks(runtime_);
  }
  void TearDown() override {
    RoadFixture::TearDown();
    destroyScheduledTaskList(stores_->scheduledTasks.list);
    releaseAutomaticRoot();
  }

  void create(std::string_view title) {
    const std::string payload =
        R"({"title":")" + std::string(title) +
        R"(","binding":{"modelRef":{"sourceId":"zoziri","modelId":"zoziri-sonnet-4-5"},"selectionRevision":"1",)"
        R"("sourceGeneration":"3","protocol":"anthropic_messages"},"input":{"kind":"text","text":"Summarise the logs"},)"
        R"("permissionProfile":"approval_required","recurrence":{"kind":"interval","startAtUnixSeconds":"1000",)"
        R"("everySeconds":"60"}})";
    char reply[256];
    const BridgeMethodReply r = createScheduledTask(methods_, {payload, 1}, reply, sizeof reply);
    ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
  }

 public:
  std::string file() {
    std::ifstream in(temp_.path() + "/workbench/scheduled-tasks.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 protected:
  std::string member() {
    std::vector<char> buffer(1u << 20);
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{wb_.get(), sink};
    EXPECT_TRUE(writeScheduledTasksSnapshot(t, &stores_->scheduledTasks.list).has_value());
    return std::string(buffer.data(), sink.length);
  }
  HistoryFileStore history_;
  ScheduledTasksFileStore scheduledFile_;
  std::uint64_t inFlight_ = 0;  // the page connection's in-flight counter
  SnapshotBridgeContext bridge_;
  ScheduledTaskMethodsContext methods_;
  std::uint64_t now_ = 1000;
  std::vector<std::uint64_t> armed_;
  std::vector<ScheduledTaskNotification> notified_;
};

TEST_F(ScheduledRoad, ADueTaskStartsARealRunAndItsOutcomeIsRecorded) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(road_test::reply({"Logs summarised."})));
  create("Nightly");
  ASSERT_EQ(armed_.back(), 1000u);

  // What is on disk when the task runtime is asked to start the task: the claim.
  struct Watch {
    ScheduledRoad* test;
    ScheduledRunCallbacks real;
    std::string seen;
  } watch{this, methods_.run, {}};
  ScheduledRunCallbacks observed = watch.real;
  observed.context = &watch;
  observed.taskBusy = [](void* c, std::uint64_t id) noexcept {
    auto* w = static_cast<Watch*>(c);
    return w->real.taskBusy(w->real.context, id);
  };
  observed.start = [](void* c, const ScheduledRunStart& request) noexcept {
    auto* w = static_cast<Watch*>(c);
    w->seen = w->test->file();
    return w->real.start(w->real.context, request);
  };
  ASSERT_TRUE(runScheduledTaskTick(*wb_, &exec_, observed));
  EXPECT_NE(watch.seen.find(R"("result":"claimed","task_id":0)"), std::string::npos) << watch.seen;

  // Every commit installs a new list: the record is read afresh each time.
  const auto current = [this]() -> const ScheduledTaskRecord& { return stores_->scheduledTasks.list.records[0]; };
  const ScheduledTaskRecord& record = current();
  ASSERT_EQ(record.occurrenceCount, 1u);
  const std::uint64_t taskId = record.occurrences[0].taskId;
  ASSERT_NE(taskId, 0u) << member();
  EXPECT_EQ(record.occurrences[0].result, kOccurrenceSubmitted);
  EXPECT_EQ(record.nextRun.value, 1060u);
  EXPECT_EQ(armed_.back(), 1060u);
  EXPECT_NE(file().find(R"("result":"submitted","task_id":)" + std::to_string(taskId)), std::string::npos);
  TaskSlot* t = task(taskId);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title.view(), "Nightly");

  RunSlot* run = nullptr;
  for (RunSlot& r : t->runs)
    if (r.present != 0) run = &r;
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(waitSettled(*t, *run));
  for (int i = 0; i < 1000 && current().occurrences[0].notificationSent == 0; ++i) {
    (void)applyTaskStateMutation(runtime_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string shown = member();
  EXPECT_NE(shown.find(R"("result":"submitted","taskId":")" + std::to_string(taskId) +
                       R"(","reason":null,"taskOutcome":"completed"})"),
            std::string::npos)
      << shown;
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].kind, kNotifyCompleted);
  EXPECT_EQ(notified_[0].taskId, taskId);
  // The Run went out under the installed execution configuration: its endpoint, its key and
  // the model the stored binding names; the task took that configuration's generation.
  const auto requests = provider_.requests();
  ASSERT_NE(requests.size(), 0u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key").value_or(""), std::string(kKey));
    EXPECT_EQ(r.header("authorization"), std::nullopt);
    EXPECT_NE(r.body.find(R"("model":"zoziri-sonnet-4-5")"), std::string::npos) << r.body;
  }
  EXPECT_EQ(t->model.view(), "zoziri-sonnet-4-5");
  EXPECT_EQ(t->executionGeneration, exec_.revision);
  EXPECT_NE(providerBodies().find("Summarise the logs"), std::string::npos);
  EXPECT_NE(file().find(R"("task_outcome":"completed","notification_sent":true)"), std::string::npos);
}

TEST_F(ScheduledRoad, AFullAccessTaskStartsItsTaskWithFullAccess) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(road_test::reply({"Done."})));
  for (const char* profile : {"full_access", "approval_required"}) {
    SCOPED_TRACE(profile);
    const std::string payload =
        R"({"title":"Profiled","binding":{"modelRef":{"sourceId":"zoziri","modelId":"zoziri-sonnet-4-5"},)"
        R"("selectionRevision":"1","sourceGeneration":"3","protocol":"anthropic_messages"},)"
        R"("input":{"kind":"text","text":"Summarise the logs"},"permissionProfile":")" + std::string(profile) +
        R"(","recurrence":{"kind":"interval","startAtUnixSeconds":"5000","everySeconds":"60"}})";
    char reply[256];
    ASSERT_EQ(createScheduledTask(methods_, {payload, 1}, reply, sizeof reply).error, 0);
    const std::uint64_t id = stores_->scheduledTasks.list.nextId - 1;
    auto started = submitScheduledTaskRun(stores_->scheduledTasks, id, now_, now_, kOccurrenceManual, methods_.run,
                                          scheduledCommitCallbacks(*wb_));
    ASSERT_TRUE(started.has_value()) << errorName(started.error());
    const TaskSlot* t = task(*started);
    ASSERT_NE(t, nullptr);
    const bool full = std::string_view(profile) == "full_access";
    EXPECT_EQ(t->permissionProfile, full ? 1 : 0);
    EXPECT_EQ(t->permissionInteraction, 1);
  }
}

// A paused task can be run by hand: its task starts and the scheduled task stays paused. A start
// that the task runtime refuses after it made the task (here: no executor takes the Run) records
// that task's id in the rejected occurrence, and the user is told that the task needs attention.
TEST_F(ScheduledRoad, APausedTaskRunsByHandAndARefusedStartKeepsItsTaskId) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(road_test::reply({"Done by hand."})));
  create("By hand");
  char reply[256];
  const auto say = [&](BridgeMethodReply r) {
    return r.error != 0 ? std::string(errorName(static_cast<Error>(r.error))) : std::string(reply, r.length);
  };
  ASSERT_EQ(say(setScheduledTaskEnabled(methods_, {R"({"scheduledTaskId":"1","expectedEpoch":"1","enabled":false})", 1},
                                        reply, sizeof reply)),
            R"({"scheduledTaskId":"1","epoch":"2","enabled":false})");
  const auto current = [this]() -> const ScheduledTaskRecord& { return stores_->scheduledTasks.list.records[0]; };
  const std::string reference = R"({"scheduledTaskId":"1","expectedEpoch":"2"})";
  const std::string started = say(runScheduledTaskNow(methods_, {reference, 1}, reply, sizeof reply));
  ASSERT_EQ(current().occurrenceCount, 1u);
  const std::uint64_t taskId = current().occurrences[0].taskId;
  ASSERT_NE(taskId, 0u) << started;
  EXPECT_EQ(started, R"({"scheduledTaskId":"1","taskId":")" + std::to_string(taskId) + R"(","accepted":true})");
  EXPECT_EQ(current().occurrences[0].result, kOccurrenceSubmitted);
  EXPECT_EQ(current().occurrences[0].source, kOccurrenceManual);
  EXPECT_EQ(current().enabled, 0);
  EXPECT_EQ(current().health, kScheduledPaused);
  EXPECT_EQ(current().nextRun.present, 0);
  EXPECT_EQ(current().epoch, 2u);
  TaskSlot* t = task(taskId);
  ASSERT_NE(t, nullptr);
  RunSlot* run = nullptr;
  for (RunSlot& r : t->runs)
    if (r.present != 0) run = &r;
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(waitSettled(*t, *run));
  for (int i = 0; i < 1000 && current().occurrences[0].notificationSent == 0; ++i) {
    (void)applyTaskStateMutation(runtime_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(current().occurrences[0].notificationSent, 1);
  notified_.clear();
  step();  // the central step takes the Run in, so the task's operation ends

  JobQueue* executor = runtime_.executor;
  runtime_.executor = nullptr;
  const std::string refused = say(runScheduledTaskNow(methods_, {reference, 1}, reply, sizeof reply));
  runtime_.executor = executor;
  EXPECT_EQ(refused, "ExecutorShuttingDown");
  ASSERT_EQ(current().occurrenceCount, 2u);
  const ScheduledOccurrence& rejected = current().occurrences[1];
  EXPECT_EQ(rejected.result, kOccurrenceRejected);
  EXPECT_NE(rejected.taskId, 0u);
  EXPECT_NE(rejected.taskId, taskId);
  EXPECT_NE(task(rejected.taskId), nullptr);
  EXPECT_EQ(rejected.reason.present, 1);
  EXPECT_EQ(rejected.reason.value, kReasonCapacityReached);
  EXPECT_EQ(current().lastOccurrence.taskId, rejected.taskId);
  EXPECT_EQ(current().health, kScheduledNeedsAttention);
  EXPECT_EQ(current().failureReason.value, kReasonCapacityReached);
  EXPECT_NE(file().find(R"("result":"rejected","task_id":)" + std::to_string(rejected.taskId) +
                        R"(,"reason":"capacity_reached")"),
            std::string::npos)
      << file();
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].kind, kNotifyNeedsAttention);
  EXPECT_EQ(notified_[0].taskId, 0u);
}

// Start-up armed nothing while new tasks were not admitted; once they are, the task-state step
// arms the due task's timer (an occurrence missed while the application was closed runs late).
TEST_F(ScheduledRoad, ADueTaskIsArmedOnceNewTasksAreAdmitted) {
  create("Missed");
  ScheduledTaskStore& s = stores_->scheduledTasks;
  ASSERT_EQ(s.timer.armed, 1);
  armNextScheduledTaskTimer(s, false, scheduledCommitCallbacks(*wb_));
  EXPECT_EQ(s.timer.armed, 0);
  const std::size_t arms = armed_.size();
  exec_.changing = true;  // not admitted: the step arms nothing
  (void)applyTaskStateMutation(runtime_);
  EXPECT_EQ(armed_.size(), arms);
  exec_.changing = false;
  (void)applyTaskStateMutation(runtime_);
  ASSERT_EQ(armed_.size(), arms + 1);
  EXPECT_EQ(armed_.back(), 1000u);
  EXPECT_EQ(s.timer.armed, 1);
  (void)applyTaskStateMutation(runtime_);
  EXPECT_EQ(armed_.size(), arms + 1);
  now_ = 1300;
  ASSERT_TRUE(runScheduledTaskTick(*wb_, &exec_, methods_.run));
  const ScheduledTaskRecord& r = s.list.records[0];
  ASSERT_EQ(r.occurrenceCount, 1u);
  EXPECT_EQ(r.occurrences[0].plannedAt, 1000u);
  EXPECT_EQ(r.occurrences[0].triggeredAt, 1300u);
  EXPECT_EQ(r.occurrences[0].source, kOccurrenceTimer);
}

// A run due at start (one missed while the application was closed) waits for the MCP authority's
// first selection, so that its task is offered the MCP tools: it starts once the selection is
// published, or once the wait has lasted its bound; later runs do not wait again.
TEST_F(ScheduledRoad, ARunDueAtStartWaitsForTheFirstMcpSelectionWithABound) {
  mcp::McpManagementState mcp;
  mcp.present = true;
  mcp.authority.initialized = true;
  mcp.authority.managementAvailable = true;
  mcp.authority.selection.tag = 1;
  mcp.authority.selection.authorityClass = mcp::McpAuthorityClass::unavailable;
  mcp.registry.loaded = true;
  mcp::McpServerRecord server;
  server.id = "s1";
  server.enabled = true;
  server.connection_approval = mcp::McpConnectionApproval{"fp"};
  mcp.registry.document.servers.push_back(server);
  runtime_.mcp = &mcp;
  struct Restore {
    TaskRuntime& runtime;
    mcp::McpManagementState& mcp;
    ~Restore() {
      runtime.mcp = nullptr;
      mcp.authority.selection = mcp::McpAuthoritySelection{};
    }
  } restore{runtime_, mcp};

  create("Missed");
  ScheduledTaskStore& s = stores_->scheduledTasks;
  // Every commit installs a new list: the record is read afresh each time.
  auto r = [&]() -> const ScheduledTaskRecord& { return s.list.records[0]; };
  now_ = 1300;
  const std::size_t arms = armed_.size();
  EXPECT_FALSE(runScheduledTaskTick(*wb_, &exec_, methods_.run));
  EXPECT_EQ(r().occurrenceCount, 0u);
  // The timer, armed for the past due time, wakes the tick again.
  ASSERT_EQ(armed_.size(), arms + 1);
  EXPECT_EQ(armed_.back(), 1000u);
  now_ = 1300 + kScheduledMcpWaitSeconds - 1;
  EXPECT_FALSE(runScheduledTaskTick(*wb_, &exec_, methods_.run));
  EXPECT_EQ(r().occurrenceCount, 0u);

  // The bound has passed, the selection still pending: the run starts, planned at its due time.
  now_ = 1300 + kScheduledMcpWaitSeconds;
  ASSERT_TRUE(runScheduledTaskTick(*wb_, &exec_, methods_.run));
  ASSERT_EQ(r().occurrenceCount, 1u);
  EXPECT_EQ(r().occurrences[0].plannedAt, 1000u);
  EXPECT_EQ(r().occurrences[0].triggeredAt, now_);

  // A later run of the same application run no longer waits.
  now_ = r().nextRun.value;
  ASSERT_TRUE(runScheduledTaskTick(*wb_, &exec_, methods_.run));
  ASSERT_EQ(r().occurrenceCount, 2u);

  // As at the next start: the run waits, and starts on the first tick after the selection is
  // published.
  s.mcpWaitSince = 0;
  s.mcpWaitOver = 0;
  now_ = r().nextRun.value;
  EXPECT_FALSE(runScheduledTaskTick(*wb_, &exec_, methods_.run));
  EXPECT_EQ(r().occurrenceCount, 2u);
  mcp.authority.selection.tag = 0;
  now_ += 1;
  ASSERT_TRUE(runScheduledTaskTick(*wb_, &exec_, methods_.run));
  ASSERT_EQ(r().occurrenceCount, 3u);
  EXPECT_EQ(r().occurrences[2].triggeredAt, now_);
  mcp.authority.selection.tag = 1;

  // The bound: a wait that began at 2000 ends at 2000 + the bound.
  EXPECT_TRUE(scheduledRunWaitsForMcp(&mcp, 0, 2000));
  EXPECT_TRUE(scheduledRunWaitsForMcp(&mcp, 2000, 2000 + kScheduledMcpWaitSeconds - 1));
  EXPECT_FALSE(scheduledRunWaitsForMcp(&mcp, 2000, 2000 + kScheduledMcpWaitSeconds));
  EXPECT_FALSE(scheduledRunWaitsForMcp(&mcp, 2000, 1999));
  EXPECT_FALSE(scheduledRunWaitsForMcp(nullptr, 0, 2000));

  // What makes the selection pending: every case but the first publishes nothing to wait for.
  struct Case {
    const char* what;
    void (*change)(mcp::McpManagementState&);
    bool pending;
  };
  const Case kCases[] = {
      {"no selection yet", [](mcp::McpManagementState&) {}, true},
      {"a selection held", [](mcp::McpManagementState& m) { m.authority.selection.tag = 0; }, false},
      {"management unavailable", [](mcp::McpManagementState& m) { m.authority.managementAvailable = false; }, false},
      {"shutting down", [](mcp::McpManagementState& m) { m.authority.shuttingDown = true; }, false},
      {"the registry in recovery", [](mcp::McpManagementState& m) { m.registry.recovery = 1; }, false},
      {"the server disabled", [](mcp::McpManagementState& m) { m.registry.document.servers[0].enabled = false; }, false},
      {"the server not approved",
       [](mcp::McpManagementState& m) { m.registry.document.servers[0].connection_approval.reset(); }, false},
  };
  for (const Case& c : kCases) {
    mcp.authority.selection.tag = 1;
    mcp.authority.managementAvailable = true;
    mcp.authority.shuttingDown = false;
    mcp.registry.recovery = 0;
    mcp.registry.document.servers[0].enabled = true;
    mcp.registry.document.servers[0].connection_approval = mcp::McpConnectionApproval{"fp"};
    c.change(mcp);
    EXPECT_EQ(mcpFirstSelectionPending(&mcp), c.pending) << c.what;
  }
}

}  // namespace
}  // namespace app::snapshot
