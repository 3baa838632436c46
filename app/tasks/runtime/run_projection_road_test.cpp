// The projection over real Runs: the engine's events for a Run the fake provider streams are
// projected by the Workbench step, and an event that breaks the output-segment contract while
// the Run is held open in the engine ends it with exactly one abort.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/stores/blob_jobs.h"
#include "app/stores/blob_writer.h"
#include "app/stores/budget.h"
#include "app/stores/history_discard.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_load.h"
#include "app/stores/job_queue.h"
#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/run_projection.h"

namespace app::road_test {
namespace {

class ProjectionRoad : public RoadFixture {
 protected:
  void SetUp() override {
    open(&scripted_);
    wb_->sessionHost = host_;
  }

  void holdNextStream(const std::vector<std::string>& texts) {
    testing_support::ScriptedResponse held = testing_support::sseResponse(reply(texts));
    testing_support::setBodyFault(held, testing_support::ScriptedResponse::Fault::HangInBody, 3);
    provider_.enqueue("/v1/messages", held);
  }

  // Runs Workbench steps until the Run shows streamed text in its open segment.
  ::testing::AssertionResult stepUntilStreaming(RunSlot& run) {
    for (int i = 0; i < 30000; ++i) {
      runWorkbenchStep(*wb_);
      if (run.projection.segmentOpen != 0 && run.projection.segmentText.buffer.length != 0)
        return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << "no streamed text was projected";
  }

  void inject(const TaskSlot& task, const RunSlot& run, const std::string& doc) {
    RunEventQueueItem it;
    it.slotSerial = task.boundSessionKey;
    it.runId = run.id;
    it.event = parseRunEvent(host_->allocator, doc);
    ASSERT_EQ(it.event.error, 0) << doc;
    it.document = static_cast<char*>(host_->allocator.allocate(doc.size()));
    std::memcpy(it.document, doc.data(), doc.size());
    it.documentLength = doc.size();
    it.size = doc.size();
    it.allocator = &host_->allocator;
    ASSERT_EQ(enqueueRunEvent(*host_->intake, it, 1'000'000'000), 0);
  }

  testing_support::ScriptedAbi scripted_;
};

TEST_F(ProjectionRoad, AStreamedRunIsProjectedAndAbsorbed) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"All done here."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  wb_->nextTaskRecentOrder = 10;
  RunRequest request = prepareText(*task, "say it");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  runWorkbenchStep(*wb_);
  EXPECT_EQ(run.completionAbsorbed, 1);
  EXPECT_EQ(std::string(run.assistant.data, run.assistant.length), "All done here.");
  EXPECT_EQ(run.hasAssistantOutputKind, 1);
  EXPECT_EQ(run.assistantOutputKind, 0);
  EXPECT_EQ(run.forcedCompletion.present, 0);
  EXPECT_EQ(run.usage.inputTokens, 12u);
  EXPECT_EQ(run.usage.outputTokens, 5u);
  EXPECT_EQ(task->recentOrder, 11u);  // the preparation took 10, the absorption the next
  const RunStatusView view = readRunCompletion(run);
  EXPECT_EQ(view.completionPhase, 4);
  EXPECT_EQ(wb_->lateRunEvents, 0u);
  EXPECT_EQ(scripted_.abortRunCalls.load(), 0);
}

TEST_F(ProjectionRoad, AContractBreakDuringAHeldRunAbortsItOnce) {
  struct Case {
    const char* name;
    std::string (*event)(const RunSlot& run);
  };
  const Case cases[] = {
      {"an end whose byte count differs",
       [](const RunSlot& run) {
         const RunProjectionState& p = run.projection;
         return R"({"output_segment_end":{"index":)" + std::to_string(p.segmentIndex) + R"(,"turn":)" +
                std::to_string(p.segmentTurn) + R"(,"group":)" + std::to_string(p.segmentGroup) +
                R"(,"disposition":"final","bytes":)" + std::to_string(p.segmentBytes + 1) + "}}";
       }},
      {"a begin whose index skips one",
       [](const RunSlot& run) {
         return R"({"output_segment_begin":{"index":)" + std::to_string(run.projection.nextSegmentIndex + 1) +
                R"(,"turn":1,"group":1}})";
       }},
  };
  int aborts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holdNextStream({"partial"});
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    RunRequest request = prepareText(*task, "stream slowly");
    ASSERT_EQ(request.error, 0);
    ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
    RunSlot& run = task->runs[request.runIndex];
    ASSERT_TRUE(stepUntilStreaming(run));
    inject(*task, run, c.event(run));
    runWorkbenchStep(*wb_);
    EXPECT_EQ(run.forcedCompletion.present, 1);
    EXPECT_EQ(run.forcedCompletion.value, 1);
    ASSERT_TRUE(waitSettled(*task, run));
    EXPECT_EQ(scripted_.abortRunCalls.load(), ++aborts);
    runWorkbenchStep(*wb_);
    EXPECT_EQ(run.completionAbsorbed, 1);
    const RunStatusView view = readRunCompletion(run);
    EXPECT_EQ(view.completionPhase, 8);
    EXPECT_EQ(view.outcome, 5);
    EXPECT_EQ(view.cause, 18);
    // The session's end cause is the projection's.
    TaskSessionSlot& slot = *task->session.slot;
    lockTaskSessionSlot(slot);
    EXPECT_TRUE(slot.endCauseSet);
    EXPECT_EQ(slot.endCause.kind, 3);
    EXPECT_EQ(slot.endCause.reason, 4);
    unlockTaskSessionSlot(slot);
    destroyTaskSlot(runtime_, *task);
  }
}

// A Run that reads and writes in its workspace, projected whole: its texts by segment, its tool
// rows with their file references, its file change with the diff stored as a blob, and the
// history saved with it.
class ProjectionScenario : public ProjectionRoad {
 protected:
  void SetUp() override {
    ProjectionRoad::SetUp();
    wb_->workspaces[0].displayName = byteText("ws");
    wb_->workspaces[0].recentOrder = 1;
    wb_->nextWorkspaceId = 2;
    ASSERT_EQ(::mkdir((temp_.path() + "/file-change-blobs").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((temp_.path() + "/workbench").c_str(), 0700), 0);
    blobFolder_ = ::open((temp_.path() + "/file-change-blobs").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    historyFolder_ = ::open((temp_.path() + "/workbench").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(blobFolder_, 0);
    ASSERT_GE(historyFolder_, 0);
    auto q = createJobQueue(io_, systemStateAllocator(), 1, 16);
    ASSERT_TRUE(q.has_value());
    blobQueue_ = *q;
    blobs_.io = io_;
    blobs_.allocator = systemStateAllocator();
    blobs_.folder = blobFolder_;
    blobs_.wakeContext = &blobWakes_;
    blobs_.wake = [](void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); };
    blobs_.submitContext = blobQueue_;
    blobs_.open = true;
    wb_->fileChangeBlobs = &blobs_;
    history_.io = io_;
    history_.folder = historyFolder_;
    wb_->historyFile = historyFileAccessFor(&history_);
    wb_->historyHealth = 1;
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
  }
  void TearDown() override {
    shutDownFileChangeBlobStore(*wb_, blobQueue_);
    destroyJobQueue(blobQueue_);
    ProjectionRoad::TearDown();
    releaseKnownSecretRecord(*wb_);
    ::close(blobFolder_);
    ::close(historyFolder_);
  }

  std::string blobs_path() const { return temp_.path() + "/file-change-blobs"; }

  int blobFolder_ = -1, historyFolder_ = -1;
  JobQueue* blobQueue_ = nullptr;
  FileChangeBlobStore blobs_;
  std::atomic<int> blobWakes_{0};
  HistoryFileStore history_;
};

TEST_F(ProjectionScenario, AReadAndAWriteAreProjectedWithTheirFilesAndSaved) {
  temp_.write("ws/notes.txt", "remember the milk\n");
  const std::string notes = workspace_ + "/notes.txt";
  const std::string out = workspace_ + "/out.txt";
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply(
                                        {"Reading the notes first."}, {{"Read", "{\"file_path\":\"" + notes + "\"}"}})));
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(reply(
                        {}, {{"Write", "{\"file_path\":\"" + out + "\",\"content\":\"buy milk\\n\"}"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"The list is in out.txt."})));
  TaskSlot* task = createTask(2);  // full_access: the write needs no answer
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "turn my notes into a list");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  // Every save on the way is accepted (a published Run not yet absorbed is saved as running).
  int refusedSaves = 0;
  for (int i = 0; i < 20000 && (run.completionAbsorbed == 0 || run.fileChangeObservation == 0); ++i) {
    runWorkbenchStep(*wb_);
    refusedSaves += wb_->historyHealth != 1 ? 1 : 0;
    (void)drainFileChangeBlobJobs(*wb_);
    refusedSaves += wb_->historyHealth != 1 ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(run.completionAbsorbed, 1);
  EXPECT_EQ(refusedSaves, 0);
  EXPECT_EQ(testing_support::TempDir::read(out), "buy milk\n");

  // Texts: the commentary, then the answer as the final output segment.
  const std::string assistant(run.assistant.data, run.assistant.length);
  EXPECT_EQ(assistant, "Reading the notes first.The list is in out.txt.");
  ASSERT_EQ(run.commentaryEnds.count, 1u);
  EXPECT_EQ(run.commentaryEnds[0], std::string_view("Reading the notes first.").size());
  EXPECT_EQ(run.hasAssistantOutputKind, 1);
  EXPECT_EQ(run.assistantOutputKind, 0);  // final
  ASSERT_EQ(run.assistantOutputStart.present, 1);
  EXPECT_EQ(run.assistantOutputStart.value, run.commentaryEnds[0]);

  // Tool rows, in activity order.
  std::vector<const ToolRow*> rows;
  for (const ToolRow& r : run.tools)
    if (r.present != 0) rows.push_back(&r);
  std::sort(rows.begin(), rows.end(), [](const ToolRow* a, const ToolRow* b) { return a->order < b->order; });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->id.view(), "tool-1");
  EXPECT_EQ(rows[0]->name.view(), "Read");
  EXPECT_EQ(rows[0]->state, 1);
  ASSERT_EQ(rows[0]->fileRefs.count, 1u);
  const std::string refId = "file-" + std::to_string(task->id) + "-1-1-1";
  EXPECT_EQ(rows[0]->fileRefs[0].id.view(), refId);
  EXPECT_EQ(rows[0]->fileRefs[0].displayPath.view(), "notes.txt");
  EXPECT_EQ(rows[0]->fileRefs[0].kind.view(), "read");
  EXPECT_EQ(rows[1]->id.view(), "tool-2");
  EXPECT_EQ(rows[1]->name.view(), "Write");

  // The file change, its diff stored under the task's blob folder, its artifact filled.
  const FileChange* change = nullptr;
  for (const FileChange& c : run.fileChanges)
    if (c.present != 0) change = &c;
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->id.view(), "change-" + std::to_string(task->id) + "-1-3");
  EXPECT_EQ(change->displayPath.view(), "out.txt");
  EXPECT_EQ(change->kind, 0);  // created
  EXPECT_EQ(change->hasArtifact, 1);
  EXPECT_EQ(change->artifact.changeOrder, 3u);
  EXPECT_EQ(run.fileChangeObservation, 1);  // complete
  std::vector<std::string> diffs;
  for (const auto& e : std::filesystem::directory_iterator(blobs_path() + "/" + std::to_string(task->id)))
    diffs.push_back(e.path().filename().string());
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_TRUE(diffs[0].ends_with(".diff")) << diffs[0];
  EXPECT_EQ(std::filesystem::file_size(blobs_path() + "/" + std::to_string(task->id) + "/" + diffs[0]),
            change->artifact.byteSize);

  // Usage sums the three turns; the task is the most recent one.
  EXPECT_EQ(run.usage.inputTokens, 36u);
  EXPECT_EQ(run.usage.outputTokens, 15u);
  EXPECT_EQ(task->recentOrder + 1, wb_->nextTaskRecentOrder);

  // The saved history, read back into a fresh Workbench, holds the Run.
  ASSERT_TRUE(persistWorkbench(*wb_).has_value());
  auto bytes = readWorkbenchHistoryBytes(history_);
  ASSERT_TRUE(bytes.has_value());
  auto loaded = std::make_unique<Workbench>();
  ASSERT_TRUE(readWorkbenchHistory(*loaded, bytes->view()).has_value());
  const TaskSlot* back = nullptr;
  for (const TaskSlot& t : loaded->tasks)
    if (t.present != 0 && t.id == task->id) back = &t;
  ASSERT_NE(back, nullptr);
  const RunSlot* backRun = nullptr;
  for (const RunSlot& r : back->runs)
    if (r.present != 0 && r.id == run.id) backRun = &r;
  ASSERT_NE(backRun, nullptr);
  EXPECT_EQ(std::string(backRun->assistant.data, backRun->assistant.length), assistant);
  EXPECT_EQ(backRun->completion.phase, 4);
  std::size_t backTools = 0, backChanges = 0;
  for (const ToolRow& r : backRun->tools) backTools += r.present;
  for (const FileChange& c : backRun->fileChanges) backChanges += c.present;
  EXPECT_EQ(backTools, 2u);
  EXPECT_EQ(backChanges, 1u);
  discardLoadedWorkbench(*loaded);
  freeRemovedTasks(*loaded);
}


// What one task of a prompt, one command and an answer keeps of the state's byte budget: its
// texts, and nothing for the fixed tables its Run writes its tool rows and file changes into;
// the same after the history is read back, and everything given back when the task goes.
TEST_F(ProjectionScenario, ATaskOfOneCommandChargesItsTextsAndNoTables) {
  temp_.write("ws/notes.txt", "build: bash scripts/build ci|release [targets...]\ntest: bash scripts/test\n");
  provider_.enqueue("/v1/messages",
                    testing_support::sseResponse(reply({"I'll read notes.txt first."},
                                                       {{"Bash", R"({"command":"cat notes.txt","description":"Show notes.txt"})"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply(
                                        {"The notes say the build runs through scripts/build and the tests through scripts/test."})));
  const std::uint64_t empty = wb_->budgetUsed;
  TaskSlot* task = createTask(2);
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "What do the notes in notes.txt say about building and testing?");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  for (int i = 0; i < 20000 && run.completionAbsorbed == 0; ++i) {
    runWorkbenchStep(*wb_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(run.completionAbsorbed, 1);
  ASSERT_EQ(readRunCompletion(run).completionPhase, 4);

  // Every text the task and its Run hold, and the lists at the length they use.
  std::uint64_t texts = task->title.size + task->model.size + task->workspaceRoot.size + task->bindingSecret.size +
                        task->checkpoint.logicalSessionId.size + task->checkpoint.model.size + run.input.text.size +
                        run.executionModel.size + run.assistant.capacity + run.diagnostic.size +
                        (run.commentaryEnds.count + run.commentaryOrders.count) * sizeof(std::uint64_t);
  std::size_t tools = 0;
  for (const ToolRow& r : run.tools) {
    if (r.present == 0) continue;
    ++tools;
    texts += sizeof(ToolRow) + r.id.size + r.name.size + r.input.size + r.progress.size + r.content.size +
             r.fileRefs.count * sizeof(FileRef);
  }
  ASSERT_EQ(tools, 1u);
  const std::uint64_t charged = wb_->budgetUsed - empty;
  std::printf("one task of one command: %llu bytes charged, %llu of them texts\n",
              static_cast<unsigned long long>(charged), static_cast<unsigned long long>(texts));
  EXPECT_EQ(charged, texts);
  // Fifty such tasks fit the budget with room to spare.
  EXPECT_LT(charged * 50, wb_->limits.budgetLimit / 2);

  // Read back, the task charges its texts again, and no more.
  ASSERT_TRUE(persistWorkbench(*wb_).has_value());
  auto bytes = readWorkbenchHistoryBytes(history_);
  ASSERT_TRUE(bytes.has_value());
  auto loaded = std::make_unique<Workbench>();
  ASSERT_TRUE(readWorkbenchHistory(*loaded, bytes->view()).has_value());
  // The workspace row comes back with the task, its texts charged too.
  std::uint64_t workspaceTexts = 0;
  for (const WorkspaceRow& row : loaded->workspaces)
    if (row.present != 0) workspaceTexts += row.canonicalRoot.size + row.displayRoot.size + row.displayName.size;
  EXPECT_LE(loaded->budgetUsed - workspaceTexts, charged);
  std::printf("after reading the history back: %llu bytes charged\n", static_cast<unsigned long long>(loaded->budgetUsed));
  discardLoadedWorkbench(*loaded);
  freeRemovedTasks(*loaded);
  EXPECT_EQ(loaded->budgetUsed, 0u);

  // The task given back: everything it charged goes with it.
  destroyTaskSlot(runtime_, *task);
  EXPECT_EQ(wb_->budgetUsed, empty);
}

}  // namespace
}  // namespace app::road_test
