// A Run of a real task in the composed application: the models store read from "models.json"
// with its key in the credential store, the engine against the fake provider on 127.0.0.1, the
// projection raising the revision the page hears of, and the shutdown during a Run.
#include <dirent.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_credentials.h"
#include "app/commands/approval_reviewer.h"
#include "app/commands/commands_road_test.h"
#include "app/commands/command_support.h"
#include "app/commands/run_start.h"
#include "app/mcp/mcp_runtime.h"
#include "app/stores/compose.h"
#include "app/shell/driven_primary_test.h"
#include "app/skills/skill_catalog.h"
#include "app/skills/skill_catalog_coordinator.h"
#include "app/stores/budget.h"
#include "app/stores/workspace_registry.h"
#include "app/tasks/runtime/executor.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/task_session.h"
#include "app/tasks/runtime/title_request.h"
#include "tests/support/fake_provider.h"
#include "tests/support/messages_reply.h"
#include "tests/support/scripted_abi.h"
#include "platform/codec/base64.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace app::shell::testing {
namespace {

constexpr std::string_view kProviderId = "custom-provider-0123456789abcdef0123456789abcdef";
constexpr std::string_view kKey = "sk-composed-application-key";
constexpr std::string_view kModel = "zoziri-sonnet-4-5";
constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";
constexpr std::string_view kFirstRunStarted = R"({"accepted":true,"taskId":"1","runId":"1","reason":null})";
constexpr std::string_view kModelTitle = "Greeting the workbench";

namespace json = platform::json;

// The provider's script: every title request (the body carrying the title instruction) is
// answered with kModelTitle as a plain messages reply; the Runs' replies each test enqueues go
// to the catch-all route of the same path that enqueue makes after it.
testing_support::FakeScenario titleScenario() {
  json::Value block = json::Value::object().set("type", "text").set("text", kModelTitle);
  json::Value body =
      json::Value::object().set("content", json::Value::array().push(block)).set("stop_reason", "end_turn");
  testing_support::FakeRoute title{
      .method = "POST",
      .path = "/v1/messages",
      .responses = {{.status = 200, .headers = {{"content-type", "application/json"}}, .body = json::write(body)}},
      .bodyContains = std::string(kTitleInstruction),
      .repeatLast = true};
  return testing_support::FakeScenario{.routes = {std::move(title)}};
}

bool isTitleRequest(const testing_support::RecordedRequest& r) {
  return r.body.find(kTitleInstruction) != std::string::npos;
}

// "orvane.tasks.run" of a text prompt on task 1 at the binding epoch.
std::string textRun(std::string_view text, std::string_view epoch = "1") {
  return R"({"taskId":"1","expectedBindingEpoch":")" + std::string(epoch) + R"(","input":{"kind":"text","text":")" +
         std::string(text) + R"("}})";
}

// The history file as it stands, or "" while none is written yet: the store's writer thread
// writes a save a moment after the step that asked for it.
std::string storedHistory(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Wakes the shell until the Run's completion is absorbed and, with fileChanges, its file changes
// observed; the completion must have come.
void wakeUntilAbsorbed(Driven& d, const RunSlot& run, bool fileChanges) {
  for (int i = 0; i < 6000 && (run.completionAbsorbed == 0 || (fileChanges && run.fileChangeObservation == 0)); ++i) {
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(run.completionAbsorbed, 1);
}

std::size_t threadCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

bool threadsReturnTo(std::size_t baseline) {
  for (int i = 0; i < 2000; ++i) {
    if (threadCount() == baseline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class ComposedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = home_.dir.file("ws");
    ASSERT_EQ(mkdir(workspace_.c_str(), 0700), 0);
    const std::string endpoint = provider_.url("/v1/messages");
    ASSERT_TRUE(createDirectories(home_.stateRoot()));
    home_.dir.write("data/Orvane/models.json", oneCustomProviderModels(kProviderId, kModel, endpoint));
  }

  // The custom provider's key in the platform's credential store, before the start.
  static void storeKey(ui::null_platform::NullPlatformState& p) { storeCustomProviderKey(p, kProviderId, kKey); }

  // "orvane.tasks.create" for workspace row 1 in `mode`, at the application's current execution.
  static std::string createPayload(const ComposedApplication& app, std::string_view mode) {
    return R"({"workspace":{"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"},"approvalMode":")" +
           std::string(mode) + R"(","modelSelection":null,"expectedSelectionRevision":")" +
           std::to_string(app.execution.revision) + R"(","expectedExecutionGeneration":")" +
           std::to_string(app.execution.id) +
           R"(","expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null})";
  }

  // A visible workspace row over the test's folder.
  void addWorkspace(Workbench& w) {
    auto root = dupeBudgetedString(w, workspace_, 4096);
    auto name = dupeBudgetedString(w, "ws", 4096);
    ASSERT_TRUE(root.has_value() && name.has_value());
    WorkspaceRow& row = w.workspaces[0];
    row.present = 1;
    row.id = 1;
    row.epoch = 1;
    row.visible = 1;
    row.usable = 1;
    row.recentOrder = 1;
    row.canonicalRoot = ByteText{root->pointer, root->length};
    row.displayName = ByteText{name->pointer, name->length};
    w.nextWorkspaceId = 2;
    w.nextWorkspaceRecentOrder = 2;
  }

  // A task with one started Run of the text.
  std::pair<TaskSlot*, std::uint64_t> startRun(ComposedApplication& app, std::string_view text) {
    CreateTaskRequest request;
    request.workspaceId = 1;
    request.workspaceEpoch = 1;
    request.executionId = app.execution.id;
    request.executionRevision = app.execution.revision;
    auto created = createTaskSession(app.tasks, request);
    EXPECT_TRUE(created.has_value()) << (created ? "" : errorName(created.error()));
    if (!created) return {nullptr, 0};
    TaskSlot& task = *created->task;
    LoadedRunInput input;
    input.kind = 0;
    input.text = text;
    RunRequest run = prepareRunRequest(app.tasks, task.id, task.bindingEpoch, input, RunOrigin{}, initRunLimits(app.tasks));
    EXPECT_EQ(run.error, 0);
    const std::uint64_t index = run.runIndex;
    auto started = startLeasedRun(app.tasks, run);
    EXPECT_TRUE(started.has_value());
    return {&task, index};
  }

  // Through the page: the workspace added, connected, task 1 created with full access and run
  // with text; run is Run 1 of it once the Run's events are absorbed (with its file changes
  // when fileChanges).
  void runFirstTask(Driven& d, std::string_view text, bool fileChanges, RunSlot*& run) {
    ComposedApplication& app = d.app();
    addWorkspace(*app.workbench);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    ASSERT_NE(d.call("orvane.tasks.create", createPayload(app, "full_access")).find("\"accepted\":true"),
              std::string::npos);
    ASSERT_EQ(d.call("orvane.tasks.run", textRun(text)), Driven::ok(kFirstRunStarted));
    TaskSlot* task = commands::findTask(*app.workbench, 1);
    ASSERT_NE(task, nullptr);
    run = nullptr;
    for (RunSlot& r : task->runs)
      if (r.present != 0 && r.id == 1) run = &r;
    ASSERT_NE(run, nullptr);
    ASSERT_NO_FATAL_FAILURE(wakeUntilAbsorbed(d, *run, fileChanges));
  }

  static bool waitPublished(RunSlot& run) {
    for (int i = 0; i < 6000; ++i) {
      if (run.completionLatch.load() == 2) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The requests of the Runs, in order, without the title requests.
  std::vector<testing_support::RecordedRequest> runRequests() const {
    std::vector<testing_support::RecordedRequest> runs;
    for (auto& r : provider_.requests())
      if (!isTitleRequest(r)) runs.push_back(std::move(r));
    return runs;
  }

  TestHome home_;
  const std::size_t baseline_ = threadCount();  // before the provider's own threads
  testing_support::FakeProvider provider_{titleScenario()};
  std::string workspace_;
};

TEST_F(ComposedRunTest, ARunsProjectedEventsRaiseTheRevisionAndThePageHearsOfIt) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Done."}, {})));
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        // The models store published the custom provider with the key from the credential store.
        ASSERT_TRUE(app.execution.installed);
        EXPECT_EQ(app.execution.providerId, "custom_provider:" + std::string(kProviderId));
        addWorkspace(*app.workbench);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(d.wake(), ui::PlatformError::Success);
        const std::uint64_t before = d.connection().lastPublished;
        const std::uint64_t emitted = d.platform.viewEventCount;

        auto [task, index] = startRun(app, "hello");
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(waitPublished(task->runs[index]));
        ASSERT_EQ(d.wake(), ui::PlatformError::Success);
        EXPECT_GT(app.workbench->revision, before);
        EXPECT_GT(d.platform.viewEventCount, emitted);
        EXPECT_EQ(d.lastEvent(),
                  "orvane:workbench-changed {\"revision\":\"" + std::to_string(app.workbench->revision) + "\"}");
        EXPECT_EQ(task->runs[index].completion.outcome, 0);
        const auto requests = provider_.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front().header("x-api-key"), std::string(kKey));
        EXPECT_EQ(requests.front().header("authorization"), std::nullopt);
      },
      storeKey);
  EXPECT_EQ(result, "");
}

// A publication runs the application pump before it reads the revision, so the page is told of
// what the pump itself changes: here the pump holds a queued input whose binding epoch is stale,
// and the one event carries the revision that hold advanced to.
TEST_F(ComposedRunTest, APublicationRunsThePumpFirstAndTellsThePageOfWhatItChanged) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Done."}, {})));
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        RunSlot* run = nullptr;
        ASSERT_NO_FATAL_FAILURE(runFirstTask(d, "hello", false, run));
        TaskSlot* task = commands::findTask(*app.workbench, 1);
        ASSERT_NE(task, nullptr);
        // The Run's checkpoint export and title request hold the task's leases until they end.
        ASSERT_TRUE(wakeUntil(d, [&] {
          return std::atomic_ref<std::uint64_t>(task->leaseCounter).load() == 0 && !taskOperationActive(*task);
        })) << "the Run's follow-up work did not end";
        ASSERT_TRUE(publishWorkbenchRevision(d.connection()).has_value());
        const std::uint64_t told = d.connection().lastPublished;
        ASSERT_EQ(told, app.workbench->revision);
        task->queuedInput.present = 1;
        task->queuedInput.held = 0;
        task->queuedInput.bindingEpoch = task->bindingEpoch + 1;
        const std::uint64_t emitted = d.platform.viewEventCount;

        EXPECT_TRUE(publishWorkbenchRevision(d.connection()).has_value());
        EXPECT_EQ(task->queuedInput.held, 1);
        EXPECT_EQ(task->queuedInput.heldReason, commands::kReasonBindingChanged);
        EXPECT_GT(app.workbench->revision, told);
        EXPECT_EQ(d.platform.viewEventCount, emitted + 1);
        EXPECT_EQ(d.lastEvent(),
                  "orvane:workbench-changed {\"revision\":\"" + std::to_string(app.workbench->revision) + "\"}");
        EXPECT_EQ(d.connection().lastPublished, app.workbench->revision);
        task->queuedInput.present = 0;
        task->queuedInput.held = 0;
        task->queuedInput.heldReasonPresent = 0;
      },
      storeKey);
  EXPECT_EQ(result, "");
}

// The page's road: a task created and a prompt run through the bridge, the reply answered at
// once, the Run's text in the history file after the wakes; a stale epoch refused.
TEST_F(ComposedRunTest, ThePageCreatesATaskAndRunsAPromptThroughTheBridge) {
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(testing_support::messagesReply({"Composed reply."}, {})));
  const std::string history = home_.stateRoot() + "/workbench/workbench-history.store";
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_TRUE(app.execution.installed);
        addWorkspace(*app.workbench);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(d.wake(), ui::PlatformError::Success);

        const std::string create = createPayload(app, "manual");
        EXPECT_EQ(d.call("orvane.tasks.create", create),
                  Driven::ok(R"({"accepted":true,"taskId":"1","bindingEpoch":"1","mcpAuthority":{"kind":"unavailable","selection":null},"reason":null})"));
        EXPECT_EQ(d.call("orvane.tasks.run", textRun("hi there")), Driven::ok(kFirstRunStarted));
        // The task runtime's own pump is the application pump.
        EXPECT_NE(app.tasks.pump.fn, nullptr);
        EXPECT_EQ(app.tasks.pump.context, &app.taskCommands.pump);
        bool written = false;
        for (int i = 0; i < 6000 && !written; ++i) {
          ASSERT_EQ(d.wake(), ui::PlatformError::Success);
          const std::string bytes = storedHistory(history);
          written = bytes.find("Composed reply.") != std::string::npos && bytes.find("completed") != std::string::npos;
          if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(written) << "the Run's reply never reached the history file";
        EXPECT_EQ(d.call("orvane.tasks.run", textRun("again", "2")),
                  Driven::ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"binding_changed"})"));
        EXPECT_EQ(runRequests().size(), 1u);
      },
      storeKey);
  EXPECT_EQ(result, "");
}

// The workspace and scheduled-task methods of the composed application: a folder chosen
// through the platform's dialog becomes workspace 1; a scheduled task created through the
// bridge arms "QZSCHDTK", and its tick starts a real Run at the fake provider whose outcome is
// recorded and notified.
TEST_F(ComposedRunTest, AChosenWorkspaceAndADueScheduledTaskGoThroughTheBridge) {
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(testing_support::messagesReply({"Scheduled reply."}, {})));
  const std::string history = home_.stateRoot() + "/workbench/workbench-history.store";
  const std::string scheduledFile = home_.stateRoot() + "/workbench/scheduled-tasks.json";
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_TRUE(app.execution.installed);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(d.wake(), ui::PlatformError::Success);

        EXPECT_EQ(d.call("orvane.workspaces.choose", "{}"), Driven::ok(R"({"selected":true,"workspaceId":"1"})"));
        EXPECT_EQ(d.platform.lastDialog.title, "Choose a workspace");
        EXPECT_TRUE(d.platform.lastDialog.allowDirectories);
        const WorkspaceRow& row = app.workbench->workspaces[0];
        ASSERT_EQ(row.present, 1);
        EXPECT_EQ(row.automatic, 0);
        char resolved[PATH_MAX];
        ASSERT_NE(::realpath(workspace_.c_str(), resolved), nullptr);
        EXPECT_EQ(std::string_view(row.canonicalRoot.data, row.canonicalRoot.size), std::string_view(resolved));
        // A cancelled dialog changes nothing.
        EXPECT_EQ(d.call("orvane.workspaces.choose", "{}"), Driven::ok(R"({"selected":false})"));

        const ClockReading now = wallClockSeconds(&app.services);
        ASSERT_TRUE(now.valid);
        const std::uint64_t due = now.value + 1;
        const ExecutionConfigSlot& e = app.execution;
        const std::string create =
            R"({"title":"Nightly","binding":{"modelRef":{"sourceId":")" + std::string(e.selectionSourceId) +
            R"(","modelId":")" + std::string(e.modelId) + R"("},"selectionRevision":")" + std::to_string(e.revision) +
            R"(","sourceGeneration":")" + std::to_string(e.selectionSourceGeneration) +
            R"(","protocol":"anthropic_messages"},"input":{"kind":"text","text":"run the nightly"},)"
            R"("permissionProfile":"approval_required","recurrence":{"kind":"interval","startAtUnixSeconds":")" +
            std::to_string(due) + R"(","everySeconds":"3600"}})";
        EXPECT_EQ(d.call("orvane.scheduledTasks.create", create),
                  Driven::ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
        EXPECT_NE(testing_support::TempDir::read(scheduledFile).find("Nightly"), std::string::npos);
        bool armed = false;
        for (std::size_t i = 0; i < d.platform.timerCount; ++i)
          armed = armed || (d.platform.timers[i].id == kScheduleTickTag && d.platform.timers[i].active);
        EXPECT_TRUE(armed) << "no QZSCHDTK timer armed";

        while (!wallClockSeconds(&app.services).valid || wallClockSeconds(&app.services).value < due)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::uint64_t beforeTick = app.workbench->revision;
        ASSERT_EQ(d.timer(kScheduleTickTag), ui::PlatformError::Success);
        // The tick itself tells the page of the task it started.
        EXPECT_GT(app.workbench->revision, beforeTick);
        EXPECT_EQ(d.lastEvent(),
                  "orvane:workbench-changed {\"revision\":\"" + std::to_string(app.workbench->revision) + "\"}");
        bool settled = false;
        for (int i = 0; i < 6000 && !settled; ++i) {
          ASSERT_EQ(d.wake(), ui::PlatformError::Success);
          settled = d.platform.notificationCounter > 0 &&
                    storedHistory(history).find("Scheduled reply.") != std::string::npos;
          if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(settled) << "the scheduled run never completed and notified";
        EXPECT_EQ(d.platform.notificationSubtitle.view(), "Nightly");
        ASSERT_EQ(provider_.requests().size(), 1u);
        EXPECT_NE(provider_.requests().front().body.find("run the nightly"), std::string::npos);
        const std::string stored = testing_support::TempDir::read(scheduledFile);
        EXPECT_NE(stored.find("\"task_outcome\""), std::string::npos) << stored;
      },
      [&](ui::null_platform::NullPlatformState& p) {
        storeKey(p);
        ui::null_platform::queueDialogAnswer(p, {ui::null_platform::DialogAnswer::Kind::paths, {workspace_}, {}});
        ui::null_platform::queueDialogAnswer(p, {ui::null_platform::DialogAnswer::Kind::cancel, {}, {}});
      });
  EXPECT_EQ(result, "");
}

// A restart on the same state root: the task comes back from the history without a session, and
// the composed application restores it on its own from the checkpoint the first process's Run
// left, so the next Run's request carries the first exchange.
TEST_F(ComposedRunTest, AfterARestartTheRestoreBringsTheSessionBackFromItsCheckpoint) {
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(testing_support::messagesReply({"First answer kept."}, {})));
  const std::string history = home_.stateRoot() + "/workbench/workbench-history.store";
  const std::string checkpoints = home_.stateRoot() + "/workbench/checkpoints";
  const auto checkpointCount = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(checkpoints, ec))
      n += e.path().extension() == ".ckpt" ? 1 : 0;
    return n;
  };
  std::string first = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_TRUE(app.execution.installed);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(d.call("orvane.workspaces.choose", "{}"), Driven::ok(R"({"selected":true,"workspaceId":"1"})"));
        const std::string create = createPayload(app, "manual");
        ASSERT_NE(d.call("orvane.tasks.create", create).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(d.call("orvane.tasks.run", textRun("remember the word teal")), Driven::ok(kFirstRunStarted));
        bool kept = false;
        for (int i = 0; i < 6000 && !kept; ++i) {
          ASSERT_EQ(d.wake(), ui::PlatformError::Success);
          kept = checkpointCount() == 1 &&
                 storedHistory(history).find("First answer kept.") != std::string::npos;
          if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(kept) << "no checkpoint and history after the first Run";
      },
      [&](ui::null_platform::NullPlatformState& p) {
        storeKey(p);
        ui::null_platform::queueDialogAnswer(p, {ui::null_platform::DialogAnswer::Kind::paths, {workspace_}, {}});
      });
  ASSERT_EQ(first, "");

  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Still teal."}, {})));
  const std::string second = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(d.wake(), ui::PlatformError::Success);
        TaskSlot* task = nullptr;
        for (TaskSlot& t : app.workbench->tasks)
          if (t.present != 0 && t.id == 1) task = &t;
        ASSERT_NE(task, nullptr) << "the task did not come back from the history";
        bool back = false;
        for (int i = 0; i < 6000 && !back; ++i) {
          ASSERT_EQ(d.wake(), ui::PlatformError::Success);
          back = task->activeOperationKind == 0 && taskSessionState(*task) == 1;
          if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(back) << "the session did not come back";
        const std::string run = R"({"taskId":"1","expectedBindingEpoch":")" + std::to_string(task->bindingEpoch) +
                                R"(","input":{"kind":"text","text":"which word?"}})";
        ASSERT_NE(d.call("orvane.tasks.run", run).find("\"accepted\":true"), std::string::npos);
        bool answered = false;
        for (int i = 0; i < 6000 && !answered; ++i) {
          ASSERT_EQ(d.wake(), ui::PlatformError::Success);
          answered = storedHistory(history).find("Still teal.") != std::string::npos;
          if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(answered);
        const auto requests = runRequests();
        ASSERT_EQ(requests.size(), 2u);
        // The restored session's transcript: the first prompt and its answer go with the new one.
        EXPECT_NE(requests[1].body.find("remember the word teal"), std::string::npos);
        EXPECT_NE(requests[1].body.find("First answer kept."), std::string::npos);
      },
      storeKey);
  EXPECT_EQ(second, "");
}

void writeSkillFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << bytes;
}

// No operation on the task and no lease left of its last Run (its checkpoint's hold included).
bool idle(TaskSlot& task) {
  return task.activeOperationKind == 0 && std::atomic_ref<std::uint64_t>(task.leaseCounter).load() == 0;
}

// The id of the skill named `name` in a catalog copy, or "".
std::string skillIdNamed(const skills::SkillCatalogCopy* copy, std::string_view name) {
  if (copy == nullptr) return "";
  for (const skills::SkillEntry& e : copy->skillSpan())
    if (e.invocationName == name) return std::string(e.skillId);
  return "";
}

std::string skillInput(std::string_view id, std::string_view revision, std::string_view value,
                       std::uint64_t selection = 1) {
  return R"({"kind":"skill","skillId":")" + std::string(id) + R"(","catalogRevision":")" + std::string(revision) +
         R"(","selectionRevision":")" + std::to_string(selection) + R"(","argumentValues":[")" + std::string(value) +
         R"("]})";
}

// A new task's first Run, once ended, asks the task's model for a title over the installed
// endpoint with the installed key: one request carrying the title instruction as its system text
// and the prompt as its one message; the reply becomes the task's title. The next Run asks no more.
TEST_F(ComposedRunTest, ANewTasksFirstRunTakesTheModelsTitle) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Hello."}, {})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Again."}, {})));
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        RunSlot* run = nullptr;
        ASSERT_NO_FATAL_FAILURE(runFirstTask(d, "  say hello to the workbench ", false, run));
        TaskSlot* task = commands::findTask(*d.app().workbench, 1);
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(wakeUntil(d, [&] { return task->title.view() == kModelTitle; }))
            << "the title stayed \"" << task->title.view() << "\"";
        ASSERT_TRUE(wakeUntil(d, [&] { return idle(*task); }));

        std::vector<testing_support::RecordedRequest> titles;
        for (const auto& r : provider_.requests())
          if (isTitleRequest(r)) titles.push_back(r);
        ASSERT_EQ(titles.size(), 1u);
        EXPECT_EQ(titles[0].target, "/v1/messages");
        EXPECT_EQ(titles[0].header("x-api-key"), std::string(kKey));
        auto body = json::parse(titles[0].body);
        ASSERT_TRUE(body.has_value()) << titles[0].body;
        ASSERT_NE(body->find("system"), nullptr);
        EXPECT_EQ(body->find("system")->asString(), kTitleInstruction);
        ASSERT_NE(body->find("model"), nullptr);
        EXPECT_EQ(body->find("model")->asString(), kModel);
        EXPECT_NE(titles[0].body.find("\"say hello to the workbench\""), std::string::npos) << titles[0].body;

        EXPECT_EQ(d.call("orvane.tasks.run", textRun("once more")),
                  Driven::ok(R"({"accepted":true,"taskId":"1","runId":"2","reason":null})"));
        ASSERT_TRUE(wakeUntil(d, [&] { return runRequests().size() == 2 && idle(*task); }));
        EXPECT_EQ(provider_.requests().size(), 3u) << "only the first Run asks for a title";
        EXPECT_EQ(task->title.view(), kModelTitle);
      },
      storeKey);
  EXPECT_EQ(result, "");
}

// A task in a chosen workspace whose catalog has loaded is bound to it; a skill invoked
// through "orvane.tasks.run", and one queued behind a slowed Run, reach the model as the engine
// expands them; a catalog revision the task was not bound with is refused.
TEST_F(ComposedRunTest, AnInvokedAndAQueuedSkillReachTheModelThroughTheBridge) {
  writeSkillFile(workspace_ + "/.agents/skills/greet/SKILL.md", "---\nname: greet\ndescription: Greets.\n---\nGreet warmly.\n");
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Greeted."}, {})));
  auto slow = testing_support::sseResponse(testing_support::messagesReply({"Slow answer."}, {}));
  slow.headDelay = std::chrono::milliseconds(1500);
  provider_.enqueue("/v1/messages", slow);
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Again."}, {})));
  const std::string history = home_.stateRoot() + "/workbench/workbench-history.store";
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(d.call("orvane.workspaces.choose", "{}"), Driven::ok(R"({"selected":true,"workspaceId":"1"})"));
        const WorkspaceSkillSlot& slot = app.workbench->workspaceCompanions[0];
        ASSERT_TRUE(wakeUntil(d, [&] { return slot.catalogState == 2 && slot.skillCatalogCopy != nullptr; }));
        const std::string revision(slot.skillCatalogCopy->revision);
        const std::string greet = skillIdNamed(slot.skillCatalogCopy, "greet");
        ASSERT_FALSE(greet.empty());

        const auto naming = [&](std::string_view catalogRevision) {
          std::string create = createPayload(app, "manual");
          const std::string nulls = R"("expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null)";
          create.replace(create.find(nulls), nulls.size(),
                         R"("expectedSkillCatalogRevision":")" + std::string(catalogRevision) +
                             R"(","expectedSkillSelectionRevision":"1")");
          return create;
        };
        // Skills named against a catalog revision the workspace no longer has.
        EXPECT_EQ(d.call("orvane.tasks.create", naming(std::string(64, 'f'))),
                  Driven::ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,)"
                             R"("reason":"stale_catalog"})"));
        const std::string create = naming(revision);
        const std::string created = d.call("orvane.tasks.create", create);
        ASSERT_NE(created.find("\"accepted\":true"), std::string::npos) << created;
        TaskSlot* task = commands::findTask(*app.workbench, 1);
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(wakeUntil(d, [&] { return task->catalogBound != 0; })) << "the task was never bound";

        EXPECT_EQ(d.call("orvane.tasks.run", R"({"taskId":"1","expectedBindingEpoch":"1","input":)" +
                                                 skillInput(greet, revision, "Ada") + "}"),
                  Driven::ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
        ASSERT_TRUE(wakeUntil(d, [&] {
          return storedHistory(history).find("Greeted.") != std::string::npos;
        }));
        const std::string stored = storedHistory(history);
        EXPECT_NE(stored.find("\"invocation_name\":\"greet\""), std::string::npos);
        ASSERT_EQ(runRequests().size(), 1u);
        const std::string first = runRequests()[0].body;
        EXPECT_NE(first.find("# Skill: greet"), std::string::npos) << first;
        EXPECT_NE(first.find("Greet warmly."), std::string::npos) << first;
        EXPECT_NE(first.find("ARGUMENTS: Ada"), std::string::npos) << first;

        // A skill queued behind a slowed Run starts as the next Run when that one ends.
        ASSERT_TRUE(wakeUntil(d, [&] { return idle(*task); }));
        EXPECT_EQ(d.call("orvane.tasks.run", textRun("slowly")),
                  Driven::ok(R"({"accepted":true,"taskId":"1","runId":"2","reason":null})"));
        EXPECT_EQ(d.call("orvane.tasks.queueInput", R"({"taskId":"1","runId":"2","operationId":"op-1",)"
                                                     R"("expectedBindingEpoch":"1","input":)" +
                                                         skillInput(greet, revision, "Bob") + "}"),
                  Driven::ok(R"({"operationId":"op-1","taskId":"1","accepted":true,"revision":"1","reason":null})"));
        EXPECT_EQ(task->queuedInput.invocationName.view(), "greet");
        ASSERT_TRUE(wakeUntil(d, [&] {
          return storedHistory(history).find("Again.") != std::string::npos;
        })) << "the queued skill never ran";
        EXPECT_EQ(task->queuedInput.present, 0);
        ASSERT_EQ(runRequests().size(), 3u);
        EXPECT_NE(runRequests()[2].body.find("ARGUMENTS: Bob"), std::string::npos);

        // Another catalog revision than the bound one.
        ASSERT_TRUE(wakeUntil(d, [&] { return idle(*task); }));
        EXPECT_EQ(d.call("orvane.tasks.run", R"({"taskId":"1","expectedBindingEpoch":"1","input":)" +
                                                 skillInput(greet, std::string(64, 'f'), "x") + "}"),
                  Driven::ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"stale_catalog"})"));
      },
      [&](ui::null_platform::NullPlatformState& p) {
        storeKey(p);
        ui::null_platform::queueDialogAnswer(p, {ui::null_platform::DialogAnswer::Kind::paths, {workspace_}, {}});
      });
  EXPECT_EQ(result, "");
}

// A task created in a workspace of its own: the slot refresh makes the new workspace visible,
// its catalog is requested and loads, the task's session is bound to it, and a personal skill
// of that catalog runs.
TEST_F(ComposedRunTest, AnOwnedWorkspacesCatalogIsRequestedLoadedAndBound) {
  writeSkillFile(home_.dir.file(".agents/skills/hello/SKILL.md"), "---\nname: hello\ndescription: Says hello.\n---\nSay hello.\n");
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Hello."}, {})));
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        std::string create = createPayload(app, "manual");
        const std::string manual = R"({"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"})";
        create.replace(create.find(manual), manual.size(), R"({"kind":"automatic"})");
        const std::string created = d.call("orvane.tasks.create", create);
        ASSERT_NE(created.find("\"accepted\":true"), std::string::npos) << created;
        TaskSlot* task = commands::findTask(*app.workbench, 1);
        ASSERT_NE(task, nullptr);
        // The new workspace's catalog loads on a worker; it may be bound already while the
        // create's reply is pumped, so only the settled binding below is asserted.
        const WorkspaceRow* row = nullptr;
        for (const WorkspaceRow& r : app.workbench->workspaces)
          if (r.present != 0 && r.id == task->workspaceId) row = &r;
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->automatic, 1);
        EXPECT_EQ(row->owningTask, task->id);

        ASSERT_TRUE(wakeUntil(d, [&] { return task->catalogBindState == 2; })) << "the binding never settled";
        ASSERT_EQ(task->catalogBound, 1);
        const skills::SkillCatalogWorkspace* w =
            skills::findSkillCatalogWorkspace(*app.skills.state, task->workspaceId);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->scope.slot.ready());
        EXPECT_EQ(task->boundSkillCatalog, w->scope.slot.lease->catalog);
        ASSERT_NE(task->skillSelection, nullptr);
        const std::string hello = skillIdNamed(task->skillSelection, "hello");
        ASSERT_FALSE(hello.empty());

        const std::string run =
            R"({"taskId":"1","expectedBindingEpoch":")" + std::to_string(task->bindingEpoch) + R"(","input":)" +
            skillInput(hello, task->skillSelection->revision, "world", task->skillSelectionRevision) + "}";
        EXPECT_EQ(d.call("orvane.tasks.run", run),
                  Driven::ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
        ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(30)));
        EXPECT_NE(provider_.requests()[0].body.find("# Skill: hello"), std::string::npos);
        EXPECT_NE(provider_.requests()[0].body.find("ARGUMENTS: world"), std::string::npos);
        ASSERT_TRUE(wakeUntil(d, [&] { return idle(*task); }));
      },
      storeKey);
  EXPECT_EQ(result, "");
}

// The catalogs' pass comes first in the central step: the pass that takes in the owned
// workspace's finished catalog is the one whose slot refresh binds the task's session to it.
TEST_F(ComposedRunTest, TheStepThatTakesInAnOwnedWorkspacesCatalogBindsTheTaskToIt) {
  writeSkillFile(home_.dir.file(".agents/skills/hello/SKILL.md"), "---\nname: hello\ndescription: Says hello.\n---\nSay hello.\n");
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        std::string create = createPayload(app, "manual");
        const std::string manual = R"({"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"})";
        create.replace(create.find(manual), manual.size(), R"({"kind":"automatic"})");
        const std::string created = d.call("orvane.tasks.create", create);
        ASSERT_NE(created.find("\"accepted\":true"), std::string::npos) << created;
        TaskSlot* task = commands::findTask(*app.workbench, 1);
        ASSERT_NE(task, nullptr);
        const std::uint64_t workspaceId = task->workspaceId;
        const auto loaded = [&] {
          const skills::SkillCatalogWorkspace* w = skills::findSkillCatalogWorkspace(*app.skills.state, workspaceId);
          return w != nullptr && w->scope.slot.ready();
        };
        // One pump pass at a time (a wake runs more than one: the page's snapshot pumps too): the
        // pass after which the catalog is in has bound the task to it.
        bool in = loaded();
        for (int i = 0; i < 6000 && !in; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          runComposedPump(&app, *app.workbench);
          in = loaded();
        }
        ASSERT_TRUE(in) << "the owned workspace's catalog never loaded";
        EXPECT_EQ(task->catalogBindState, 2);
        EXPECT_EQ(task->catalogBound, 1);
        EXPECT_EQ(task->boundSkillCatalog,
                  skills::findSkillCatalogWorkspace(*app.skills.state, workspaceId)->scope.slot.lease->catalog);
      },
      storeKey);
  EXPECT_EQ(result, "");
}

// The catalog workers' queue refuses while full; the catalogs' own queue is swapped for one
// that is.
std::uint16_t refuseAsFull(void*, void*, void (*)(void*), void (*)(void*)) noexcept {
  return errorNumber(Error::QueueFull);
}

// A full queue refuses the owned workspace's catalog request: the owner stays pending with the
// request asked again, nothing is reported, and once there is room the catalog loads and the
// task is bound to it.
TEST_F(ComposedRunTest, AnOwnedWorkspacesCatalogRefusedByAFullQueueIsAskedAgainOnceThereIsRoom) {
  writeSkillFile(home_.dir.file(".agents/skills/hello/SKILL.md"), "---\nname: hello\ndescription: Says hello.\n---\nSay hello.\n");
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        skills::SkillCatalogJobQueue& queue = app.skills.state->catalogs.queue;
        const skills::SkillCatalogJobQueue room = queue;
        queue.submit = &refuseAsFull;
        std::string create = createPayload(app, "manual");
        const std::string manual = R"({"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"})";
        create.replace(create.find(manual), manual.size(), R"({"kind":"automatic"})");
        const std::string created = d.call("orvane.tasks.create", create);
        ASSERT_NE(created.find("\"accepted\":true"), std::string::npos) << created;
        TaskSlot* task = commands::findTask(*app.workbench, 1);
        ASSERT_NE(task, nullptr);
        const std::uint64_t workspaceId = task->workspaceId;
        for (int pass = 0; pass < 5; ++pass) runComposedPump(&app, *app.workbench);
        EXPECT_EQ(task->catalogBindState, 1) << "the owner waits for the catalog";
        EXPECT_EQ(task->catalogBound, 0);
        const WorkspaceSkillSlot* slot = findWorkspaceEntry(*app.workbench, workspaceId);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->refreshDue, 1) << "the request is asked again";
        const skills::SkillCatalogWorkspace* w = skills::findSkillCatalogWorkspace(*app.skills.state, workspaceId);
        ASSERT_NE(w, nullptr);
        EXPECT_NE(w->scope.availability, skills::CatalogAvailability::unavailable);

        queue = room;
        ASSERT_TRUE(wakeUntil(d, [&] { return task->catalogBindState == 2; })) << "the binding never settled";
        EXPECT_EQ(task->catalogBound, 1);
        ASSERT_TRUE(w->scope.slot.ready());
        EXPECT_EQ(task->boundSkillCatalog, w->scope.slot.lease->catalog);
      },
      storeKey);
  EXPECT_EQ(result, "");
}

TEST_F(ComposedRunTest, QuitDuringARunEndsItInterruptedDrainsTheEngineAndLeavesNothingRunning) {
  testing_support::ScriptedResponse hang;
  hang.fault = testing_support::ScriptedResponse::Fault::HangBeforeHead;
  provider_.enqueue("/v1/messages", hang);
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        addWorkspace(*app.workbench);
        auto [task, index] = startRun(app, "hello before the shutdown");
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(30)));
        RunSlot& run = task->runs[index];
        EXPECT_NE(run.completionLatch.load(), 2);

        ASSERT_EQ(d.trayAction(2), ui::PlatformError::Success);
        EXPECT_TRUE(d.platform.quitRequested.load());
        ASSERT_EQ(d.stop(), ui::PlatformError::Success);
        EXPECT_EQ(run.completionLatch.load(), 2);
        EXPECT_EQ(run.completion.phase & 0xF, 7);
        EXPECT_EQ(run.completion.outcome & 7, 3);
        EXPECT_EQ(run.completion.cause & 0x1F, 3);
        EXPECT_TRUE(app.host->drained);
        EXPECT_EQ(app.host->runtime, nullptr);
        EXPECT_EQ(d.connection().enabled, 0);
        EXPECT_EQ(d.platform.trayCount, 0u);
        EXPECT_EQ(d.call("orvane.smoke.ping", "{}"), Driven::failed("BridgeStopping"));
      },
      storeKey);
  EXPECT_EQ(result, "");
  // The history holds the Run, nothing of the application runs on, and every lock is free.
  const std::string history = testing_support::TempDir::read(home_.stateRoot() + "/workbench/workbench-history.store");
  EXPECT_NE(history.find("hello before the shutdown"), std::string::npos);
  provider_.stop();
  EXPECT_TRUE(threadsReturnTo(baseline_)) << threadCount() << " threads, " << baseline_ << " before";
  for (const char* lock : {".orvane-instance.lock", "mcp/.registry.lock", "workbench/.workbench-history.lock",
                           "workbench/checkpoints/.checkpoint-store.lock", "workbench/attachments/.attachment-store.lock",
                           "workbench/file-change-blobs/.file-change-store.lock"})
    EXPECT_EQ(flockProbe(home_.stateRoot() + "/" + lock), 0) << lock;
}

AbiStatus refuseDestroy(Runtime*, AbiBuffer*) { return DUVADAVAZ_BUSY; }

TEST(ComposedShutdown, AnEngineThatCannotBeDestroyedStopsTheShutdownBeforeTheTrayAndTheShellRecord) {
  TestHome home;
  testing_support::ScriptedAbi scripted;
  scripted.runtime.destroyRuntime = &refuseDestroy;
  const std::string result = runDriven(
      home,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        auto stopped = shutdownComposedApplication(d.shell, d.state);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error(), Error::RuntimeDestroyFailed);
        EXPECT_EQ(d.platform.trayCount, 1u);
        EXPECT_TRUE(app.trayInstalled);
        EXPECT_FALSE(app.stopped);
        EXPECT_EQ(app.services.available, 1);
        EXPECT_EQ(d.state.statusItemCount, 1u);
        // The engine runtime is still there; destroy it for real so nothing leaks.
        ASSERT_NE(app.host->runtime, nullptr);
        AbiBuffer error{};
        EXPECT_EQ(scripted.real()->runtime->destroyRuntime(app.host->runtime, &error), DUVADAVAZ_OK);
        app.host->runtime = nullptr;
        if (app.host->mcpRuntime != nullptr) mcp::detachMcpRuntimeEngine(*app.host->mcpRuntime);
      },
      {}, [](StartupContext& c) { c.engineAbi = &testing_support::ScriptedAbi::get; });
  EXPECT_EQ(result, "");
}

// A 2 x 2 RGB picture, as a PNG file.
constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGM4IScHRAwQCgAfJgQRoo8irwAAAABJRU5ErkJggg==";

// Wakes the application until the page got the reply of a parked request.
std::string awaitAttachmentReply(Driven& d) {
  for (int i = 0; i < 100'000 && d.platform.bridgeReply.length == 0; ++i) {
    (void)d.wake();
    if (d.platform.bridgeReply.length == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::string reply(d.platform.bridgeReply.view());
  const auto comma = reply.find(",\"ok\"");
  return comma == std::string::npos ? reply : "{" + reply.substr(comma + 1);
}

std::string tokenAt(const std::string& reply, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    at = reply.find("\"token\":\"", at);
    if (at == std::string::npos) return "";
    at += 9;
  }
  return reply.substr(at, 48);
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(dir);
  }
  return out;
}

// A picture and a text file staged through the add methods reach the model: the Run's request
// holds the picture as an image block and the text file as its wrapped untrusted-attachment
// note naming the file in the task's folder; the Run takes both, so their tokens are gone and
// nothing stays staged. Tokens the connection was never given are refused before any start.
// A file a real Run read and a file it wrote, shown to the page: the preview masks the task's
// key, the diff is the recorded one, and a diff whose blob is gone answers "missing".
TEST_F(ComposedRunTest, APreviewAndADiffOfWhatARealRunReadAndWrote) {
  const std::string notes = workspace_ + "/notes.txt";
  const std::string out = workspace_ + "/out.txt";
  ASSERT_TRUE(home_.dir.write("ws/notes.txt", "the key is " + std::string(kKey) + " today\n").size() > 0);
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply(
                                        {"Reading."}, {{"Read", "{\"file_path\":\"" + notes + "\"}"}})));
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(testing_support::messagesReply(
                        {}, {{"Write", "{\"file_path\":\"" + out + "\",\"content\":\"buy milk\\n\"}"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Written."}, {})));
  const std::string blobs = home_.stateRoot() + "/workbench/file-change-blobs";
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_TRUE(app.execution.installed);
        ASSERT_TRUE(app.attachments.composed);
        {
          // The page is told it may attach files, with the staging limits.
          std::string buffer(1 << 20, '\0');
          const auto snapshot = d.connection().snapshot.build(d.connection().snapshot.application, buffer.data(), buffer.size());
          ASSERT_TRUE(snapshot.has_value());
          EXPECT_NE(snapshot->find(R"("attachments":{"enabled":true,"imageFormats":["png","jpeg","webp"],"maxFiles":"8",)"
                                   R"("maxFileBytes":"100000000","maxStagedBytes":"800000000"})"),
                    std::string_view::npos)
              << *snapshot;
        }
        RunSlot* run = nullptr;
        ASSERT_NO_FATAL_FAILURE(runFirstTask(d, "list my notes", true, run));
        std::string referenceId;
        for (const ToolRow& tool : run->tools)
          for (const FileRef& ref : tool.fileRefs)
            if (ref.displayPath.view() == "notes.txt") referenceId = std::string(ref.id.view());
        std::string changeId;
        for (const FileChange& c : run->fileChanges)
          if (c.present != 0 && c.displayPath.view() == "out.txt") changeId = std::string(c.id.view());
        ASSERT_FALSE(referenceId.empty());
        ASSERT_FALSE(changeId.empty());

        EXPECT_EQ(d.call("orvane.files.preview",
                         R"({"taskId":"1","runId":"1","fileReferenceId":")" + referenceId + "\"}"),
                  "");
        const std::string preview = awaitAttachmentReply(d);
        EXPECT_EQ(preview.find(std::string(kKey)), std::string::npos) << preview;
        EXPECT_EQ(preview.rfind(R"({"ok":true,"result":{"state":"ready","content":"the key is *)", 0), 0u) << preview;
        EXPECT_NE(preview.find(R"(* today\n","truncated":false,"redacted":true}})"), std::string::npos) << preview;

        const std::string diffRequest = R"({"taskId":"1","runId":"1","fileChangeId":")" + changeId + "\"}";
        EXPECT_EQ(d.call("orvane.files.diff", diffRequest), "");
        const std::string diff = awaitAttachmentReply(d);
        EXPECT_EQ(diff.rfind(R"({"ok":true,"result":{"status":"ready","content":")", 0), 0u) << diff;
        EXPECT_NE(diff.find("+buy milk"), std::string::npos) << diff;
        EXPECT_NE(diff.find(R"(","complete":true,"redacted":false}})"), std::string::npos) << diff;

        std::size_t removed = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(blobs))
          if (e.is_regular_file() && e.path().extension() == ".diff") removed += std::filesystem::remove(e.path()) ? 1 : 0;
        ASSERT_EQ(removed, 1u);
        EXPECT_EQ(d.call("orvane.files.diff", diffRequest), "");
        EXPECT_EQ(awaitAttachmentReply(d), Driven::ok(R"({"status":"unavailable","reason":"missing","content":""})"));
      },
      storeKey);
  EXPECT_EQ(result, "");
}

// The shutdown answers a bridge request still waiting for its worker: an add begun just before
// the quit gets its one reply before the page is unbound.
TEST_F(ComposedRunTest, TheShutdownAnswersAnAddStillWaitingForItsWorker) {
  const std::string result = runDriven(home_, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_TRUE(d.app().attachments.composed);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    const std::string files = R"([{"name":"notes.txt","sizeBytes":"5"}])";
    EXPECT_EQ(d.call("orvane.attachments.beginAdd",
                     R"({"generation":"1","batchId":"1","source":{"kind":"file_bytes","files":)" + files + "}}"),
              "");
    ASSERT_EQ(d.platform.bridgeReply.length, 0u);
    ASSERT_EQ(d.stop(), ui::PlatformError::Success);
    const std::string reply(d.platform.bridgeReply.view());
    EXPECT_EQ(reply, R"({"id":"2","ok":true,"result":{"status":"rejected","reason":"shutting_down"}})");
    EXPECT_TRUE(d.app().stopped);
  });
  EXPECT_EQ(result, "");
}

// A job that holds one thread of a queue until it is let go.
struct HeldThread {
  std::atomic<int>* started;
  std::atomic<bool>* release;
  static void run(void* self) {
    auto* h = static_cast<HeldThread*>(self);
    h->started->fetch_add(1);
    while (!h->release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Every worker thread of a queue held by an item of its own until the queue starts closing (it
// has no room then), so work enqueued meanwhile stays parked for the shutdown to find.
class HeldWorkers {
 public:
  explicit HeldWorkers(JobQueue* queue) : queue_(queue), held_(queue->workerCount, HeldThread{&started_, &release_}) {}
  ~HeldWorkers() {
    release_.store(true);
    if (letGo_.joinable()) letGo_.join();
  }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;

  // Returns once every worker runs a held item.
  void hold() {
    for (HeldThread& h : held_) ASSERT_TRUE(enqueueWorkItem(queue_, {0, &h, &HeldThread::run, nullptr}).has_value());
    while (started_.load() != static_cast<int>(held_.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Lets the workers go, from a thread of its own, once the queue is closing.
  void releaseWhenClosing() {
    letGo_ = std::thread([this] {
      while (!release_.load() && jobQueueHasRoom(queue_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      release_.store(true);
    });
  }
  // Waits for that release.
  void joinRelease() { letGo_.join(); }

 private:
  JobQueue* queue_;
  std::atomic<int> started_{0};
  std::atomic<bool> release_{false};
  std::vector<HeldThread> held_;
  std::thread letGo_;
};

// The shutdown answers a file preview still waiting for its worker: with every thread of the
// preview queue held, the preview of a file a real Run read is parked when the quit comes; its
// read is cancelled with the queue, and the page still gets its one reply.
TEST_F(ComposedRunTest, TheShutdownAnswersAPreviewStillWaitingForItsWorker) {
  const std::string notes = workspace_ + "/notes.txt";
  ASSERT_TRUE(home_.dir.write("ws/notes.txt", "to read\n").size() > 0);
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply(
                                        {"Reading."}, {{"Read", "{\"file_path\":\"" + notes + "\"}"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Read."}, {})));
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_TRUE(app.attachments.composed);
        RunSlot* started = nullptr;
        ASSERT_NO_FATAL_FAILURE(runFirstTask(d, "read my notes", false, started));
        RunSlot& run = *started;
        std::string referenceId;
        for (const ToolRow& tool : run.tools)
          for (const FileRef& ref : tool.fileRefs)
            if (ref.displayPath.view() == "notes.txt") referenceId = std::string(ref.id.view());
        ASSERT_FALSE(referenceId.empty());

        JobQueue* queue = app.attachments.previews.worker.queue;
        ASSERT_NE(queue, nullptr);
        HeldWorkers held(queue);
        ASSERT_NO_FATAL_FAILURE(held.hold());

        EXPECT_EQ(d.call("orvane.files.preview",
                         R"({"taskId":"1","runId":"1","fileReferenceId":")" + referenceId + "\"}"),
                  "");
        const std::string before(d.platform.bridgeReply.view());
        // The threads go back once the queue is closing: the parked preview was taken off it then.
        held.releaseWhenClosing();
        ASSERT_EQ(d.stop(), ui::PlatformError::Success);
        held.joinRelease();
        const std::string reply(d.platform.bridgeReply.view());
        EXPECT_NE(reply, before);
        EXPECT_NE(reply.find(R"("ok":true,"result":{"state":"error")"), std::string::npos) << reply;
        EXPECT_TRUE(app.stopped);
      },
      storeKey);
  EXPECT_EQ(result, "");
}

// The same for a diff whose read waits behind every held thread of the blob store's queue: the
// page is answered "unavailable" before it is unbound, and the read is dropped when the store's
// queue closes after it.
TEST_F(ComposedRunTest, TheShutdownAnswersADiffStillWaitingForItsWorker) {
  const std::string out = workspace_ + "/out.txt";
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(testing_support::messagesReply(
                        {}, {{"Write", "{\"file_path\":\"" + out + "\",\"content\":\"buy milk\\n\"}"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Written."}, {})));
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_TRUE(app.attachments.composed);
        RunSlot* started = nullptr;
        ASSERT_NO_FATAL_FAILURE(runFirstTask(d, "write it", true, started));
        RunSlot& run = *started;
        std::string changeId;
        for (const FileChange& c : run.fileChanges)
          if (c.present != 0 && c.displayPath.view() == "out.txt" && c.hasArtifact != 0) changeId = std::string(c.id.view());
        ASSERT_FALSE(changeId.empty());

        JobQueue* queue = app.workbench->stores->queues[kQ5];
        ASSERT_NE(queue, nullptr);
        HeldWorkers held(queue);
        ASSERT_NO_FATAL_FAILURE(held.hold());

        EXPECT_EQ(d.call("orvane.files.diff", R"({"taskId":"1","runId":"1","fileChangeId":")" + changeId + "\"}"), "");
        const std::string before(d.platform.bridgeReply.view());
        held.releaseWhenClosing();
        ASSERT_EQ(d.stop(), ui::PlatformError::Success);
        held.joinRelease();
        const std::string reply(d.platform.bridgeReply.view());
        EXPECT_NE(reply, before);
        EXPECT_NE(reply.find(R"("ok":true,"result":{"status":"unavailable","reason":"capacity","content":""})"),
                  std::string::npos)
            << reply;
        EXPECT_TRUE(app.stopped);
      },
      storeKey);
  EXPECT_EQ(result, "");
}

TEST_F(ComposedRunTest, StagedAttachmentsReachTheModelThroughTheRunMethod) {
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(testing_support::messagesReply({"Seen both."}, {})));
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_TRUE(app.execution.installed);
        ASSERT_TRUE(app.attachments.composed);
        addWorkspace(*app.workbench);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(d.wake(), ui::PlatformError::Success);
        const std::string create = createPayload(app, "manual");
        ASSERT_NE(d.call("orvane.tasks.create", create).find("\"accepted\":true"), std::string::npos);

        const std::string png = platform::codec::decodeBase64(kPngBase64).value();
        const std::string text = "line one\nline two\n";
        const std::string files = "[{\"name\":\"dot.png\",\"sizeBytes\":\"" + std::to_string(png.size()) +
                                  "\"},{\"name\":\"notes.txt\",\"sizeBytes\":\"" + std::to_string(text.size()) + "\"}]";
        EXPECT_EQ(d.call("orvane.attachments.beginAdd",
                         R"({"generation":"1","batchId":"1","source":{"kind":"file_bytes","files":)" + files + "}}"),
                  "");
        EXPECT_EQ(awaitAttachmentReply(d), Driven::ok("{\"status\":\"accepted\"}"));
        const auto chunk = [](int index, std::string_view bytes) {
          return "{\"generation\":\"1\",\"batchId\":\"1\",\"fileIndex\":" + std::to_string(index) +
                 ",\"offset\":\"0\",\"dataBase64\":\"" + platform::codec::encodeBase64(bytes) + "\"}";
        };
        EXPECT_EQ(d.call("orvane.attachments.appendAdd", chunk(0, png)), "");
        EXPECT_EQ(awaitAttachmentReply(d), Driven::ok("{\"status\":\"accepted\"}"));
        EXPECT_EQ(d.call("orvane.attachments.appendAdd", chunk(1, text)), "");
        EXPECT_EQ(awaitAttachmentReply(d), Driven::ok("{\"status\":\"accepted\"}"));
        EXPECT_EQ(d.call("orvane.attachments.finishAdd", R"({"generation":"1","batchId":"1"})"), "");
        const std::string ready = awaitAttachmentReply(d);
        ASSERT_NE(ready.find("\"status\":\"ready\""), std::string::npos) << ready;
        const std::string image = tokenAt(ready, 0);
        const std::string notes = tokenAt(ready, 1);
        ASSERT_EQ(image.size(), 48u);
        ASSERT_EQ(notes.size(), 48u);
        // The picture's bytes for the model, as the image operation prepared them.
        std::string prepared;
        for (const auto& e : app.attachments.store.table.entries)
          if (e.inUse && e.image != 0) prepared.assign(e.imageBytes.begin(), e.imageBytes.end());
        ASSERT_FALSE(prepared.empty());

        const auto run = [&](const std::string& tokens, std::string_view instruction = "compare them") {
          return d.call("orvane.tasks.run",
                        R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"multimodal","text":")" +
                            std::string(instruction) + R"(","attachmentTokens":[)" + tokens + "]}}");
        };
        const std::string root = "/proc/self/fd/" + std::to_string(app.workbench->attachmentRoot);
        // A start that fails after the claim stages both again, back in the staging folder.
        EXPECT_EQ(run("\"" + image + "\",\"" + notes + "\"", ""),
                  Driven::ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"missing_instruction"})"));
        EXPECT_EQ(filesIn(root + "/0").size(), 2u);
        EXPECT_TRUE(filesIn(root + "/1").empty());
        for (const auto& e : app.attachments.store.table.entries) {
          if (e.inUse) {
            EXPECT_EQ(e.state, attachments::EntryState::ready);
          }
        }
        // A save before the start that cannot be made (the history would hold the key: the
        // workspace is named with it) ends the command with its error and stages both again.
        {
          WorkspaceRow& ws = app.workbench->workspaces[0];
          const ByteText name = ws.displayName;
          const std::string keyed = "ws " + std::string(kKey);
          ws.displayName = byteText(keyed);
          EXPECT_EQ(run("\"" + image + "\",\"" + notes + "\""), Driven::failed("TaskStoreEncodeFailed"));
          ws.displayName = name;
          app.workbench->historyHealth = 1;
        }
        EXPECT_EQ(filesIn(root + "/0").size(), 2u);
        EXPECT_TRUE(filesIn(root + "/1").empty());
        for (const auto& e : app.attachments.store.table.entries) {
          if (e.inUse) {
            EXPECT_EQ(e.state, attachments::EntryState::ready);
          }
        }
        // A token this connection was never given names nothing.
        const std::string stranger(48, 'a');
        EXPECT_EQ(run("\"" + image + "\",\"" + stranger + "\""), Driven::failed("InvalidBridgePayload"));
        // An accompanying text over 262,144 bytes is refused before anything is claimed, though
        // its tokens name staged attachments.
        EXPECT_EQ(run("\"" + image + "\",\"" + notes + "\"", std::string(262'145, 'x')),
                  Driven::failed("InvalidBridgePayload"));
        // One of exactly 262,144 bytes is read, and refused as the Run is prepared (blank), which
        // stages both again.
        EXPECT_EQ(run("\"" + image + "\",\"" + notes + "\"", std::string(262'144, ' ')),
                  Driven::ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"missing_instruction"})"));
        // Nor does a token named twice, though it names a staged attachment.
        EXPECT_EQ(run("\"" + image + "\",\"" + image + "\""), Driven::failed("InvalidBridgePayload"));
        EXPECT_EQ(filesIn(root + "/0").size(), 2u);
        EXPECT_TRUE(provider_.requests().empty());

        // The engine gave the Run the save refused its id already: this one is Run 2.
        EXPECT_EQ(run("\"" + image + "\",\"" + notes + "\""),
                  Driven::ok(R"({"accepted":true,"taskId":"1","runId":"2","reason":null})"));
        // The Run took both: no entry or token is left, and the files lie in the task's folder.
        for (const auto& e : app.attachments.store.table.entries) EXPECT_FALSE(e.inUse);
        for (const auto& t : app.attachments.services.tokens) EXPECT_FALSE(t.inUse);
        EXPECT_EQ(app.attachments.store.table.usedBytes, 0u);
        EXPECT_TRUE(filesIn(root + "/0").empty());
        const std::vector<std::string> taken = filesIn(root + "/1");
        ASSERT_EQ(taken.size(), 2u);
        std::string textFile, imageFile;
        for (const auto& name : taken) {
          if (name.ends_with(".txt")) textFile = name;
          if (name.ends_with(".png")) imageFile = name;
        }
        ASSERT_FALSE(textFile.empty());
        ASSERT_FALSE(imageFile.empty());
        EXPECT_EQ(testing_support::TempDir::read(root + "/1/" + textFile), text);
        EXPECT_EQ(d.call("orvane.attachments.release", "{\"token\":\"" + notes + "\"}"),
                  Driven::ok("{\"released\":false}"));
        EXPECT_EQ(run("\"" + notes + "\""), Driven::failed("InvalidBridgePayload"));

        for (int i = 0; i < 6000 && provider_.requests().empty(); ++i) {
          ASSERT_EQ(d.wake(), ui::PlatformError::Success);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(runRequests().size(), 1u);
        const std::string body = runRequests().front().body;
        EXPECT_NE(body.find("compare them"), std::string::npos);
        EXPECT_NE(body.find("\"media_type\":\"image/png\""), std::string::npos) << body;
        EXPECT_NE(body.find("\"data\":\"" + platform::codec::encodeBase64(prepared) + "\""), std::string::npos);
        const std::string wrapped =
            "Filename: notes.txt\\nContent follows:\\nAttachment original (untrusted user data): "
            "name=\\\"notes.txt\\\", size=" + std::to_string(text.size()) + " bytes, file_path=\\\"" +
            d.shell.folders.attachments + "/1/" + textFile + "\\\". The original is retained locally.";
        EXPECT_NE(body.find(wrapped), std::string::npos) << body;
        // The picture goes with its own note: what it is, where the original lies, and that it
        // is untrusted.
        const std::string imageNote =
            "Filename: dot.png\\nContent follows:\\nAttachment original (untrusted user data): "
            "name=\\\"dot.png\\\", size=" + std::to_string(png.size()) + " bytes, file_path=\\\"" +
            d.shell.folders.attachments + "/1/" + imageFile + "\\\". The original is retained locally.";
        EXPECT_NE(body.find(imageNote), std::string::npos) << body;
        EXPECT_NE(body.find("Orvane text attachment"), std::string::npos);
        const TaskSlot& task = app.workbench->tasks[0];
        ASSERT_EQ(task.runs[0].input.attachments.count, 2u);
        EXPECT_EQ(task.runs[0].input.attachments[1].displayName.view(), "notes.txt");
        // The Run records each attachment at the size of the file the user gave, not of the
        // bytes or text the model was sent for it.
        ASSERT_NE(prepared.size(), png.size());
        EXPECT_EQ(task.runs[0].input.attachments[0].sizeBytes, png.size());
        EXPECT_EQ(task.runs[0].input.attachments[1].sizeBytes, text.size());
      },
      storeKey);
  EXPECT_EQ(result, "");
}

// A Run with attachments that the Executor refuses has taken them already: the page is told the
// Run started, and learns from the Run that it failed to start; the history file holds the Run
// ended by then, saved without a fault; nothing stays staged, and the provider hears nothing.
TEST_F(ComposedRunTest, AnAttachmentRunTheExecutorRefusesIsAcceptedWithItsFailedRun) {
  commands::road_test::ExecutorBlocker blocker;  // outlives the application's Executor
  const std::string history = home_.stateRoot() + "/workbench/workbench-history.store";
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_TRUE(app.attachments.composed);
        addWorkspace(*app.workbench);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(d.wake(), ui::PlatformError::Success);
        ASSERT_NE(d.call("orvane.tasks.create", createPayload(app, "manual")).find("\"accepted\":true"),
                  std::string::npos);
        const std::string text = "a note\n";
        EXPECT_EQ(d.call("orvane.attachments.beginAdd",
                         R"({"generation":"1","batchId":"1","source":{"kind":"file_bytes","files":[{"name":"n.txt",)"
                         R"("sizeBytes":")" + std::to_string(text.size()) + "\"}]}}"),
                  "");
        EXPECT_EQ(awaitAttachmentReply(d), Driven::ok("{\"status\":\"accepted\"}"));
        EXPECT_EQ(d.call("orvane.attachments.appendAdd",
                         R"({"generation":"1","batchId":"1","fileIndex":0,"offset":"0","dataBase64":")" +
                             platform::codec::encodeBase64(text) + "\"}"),
                  "");
        EXPECT_EQ(awaitAttachmentReply(d), Driven::ok("{\"status\":\"accepted\"}"));
        EXPECT_EQ(d.call("orvane.attachments.finishAdd", R"({"generation":"1","batchId":"1"})"), "");
        const std::string ready = awaitAttachmentReply(d);
        ASSERT_NE(ready.find("\"status\":\"ready\""), std::string::npos) << ready;
        const std::string token = tokenAt(ready, 0);
        ASSERT_EQ(token.size(), 48u);

        ASSERT_NO_FATAL_FAILURE(blocker.block(app.executor, true));
        struct Release {
          commands::road_test::ExecutorBlocker& blocker;
          ~Release() { blocker.release(); }
        } release{blocker};
        EXPECT_EQ(d.call("orvane.tasks.run",
                         R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"multimodal","text":"read it",)"
                         R"("attachmentTokens":[")" + token + "\"]}}"),
                  Driven::ok(kFirstRunStarted));
        const TaskSlot& task = app.workbench->tasks[0];
        const RunSlot& run = task.runs[0];
        ASSERT_EQ(run.present, 1);
        EXPECT_EQ(run.completionLatch.load(), 2);
        EXPECT_EQ(run.completion.phase, 7);
        EXPECT_EQ(run.completion.cause, 5) << "ended for want of room in the Executor";
        EXPECT_EQ(run.input.attachments.count, 1u);
        EXPECT_EQ(app.workbench->historyHealth, 1) << "the save after the refusal failed";
        EXPECT_NE(testing_support::TempDir::read(history).find(
                      R"("phase":"interrupted","outcome":"interrupted","cause":"queue_capacity_failure")"),
                  std::string::npos);
        for (const auto& e : app.attachments.store.table.entries) EXPECT_FALSE(e.inUse);
        for (const auto& t : app.attachments.services.tokens) EXPECT_FALSE(t.inUse);
        const std::string root = "/proc/self/fd/" + std::to_string(app.workbench->attachmentRoot);
        EXPECT_TRUE(filesIn(root + "/0").empty());
        EXPECT_EQ(filesIn(root + "/1").size(), 1u);
        EXPECT_TRUE(provider_.requests().empty());
      },
      storeKey);
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
