// The checkpoint after a Run over the real engine, the fake provider and real files: the export
// into the checkpoint store, its adoption by the central step, and the ways an export fails.
#include "app/tasks/runtime/run_checkpoint.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <vector>

#include "app/tasks/documents/restore.h"
#include "app/tasks/runtime/session_release.h"

#include "app/tasks/runtime/checkpoint_fixture_test.h"

namespace app::road_test {
namespace {

// The engine's exportCheckpoint with knobs: a wrapper the scripted table calls instead.
struct ExportKnobs {
  const DuvadAvazAbi* real = nullptr;
  std::atomic<int> calls{0};
  bool addByte = false;                                  // the result reports one byte more
  bool addPart = false;                                  // the result reports one write call more
  int zeroIdentityWord = -1;                             // 0 to 3: that word of the identity zeroed
  bool oversizeDescription = false;  // describeSession answers a document past the reader's bound
  AbiStatus describeStatus = 0;      // non-zero: describeSession answers it, with no document
  // Instead of the engine: one chunk of the largest size, then one a byte longer, and the
  // engine's write-failure status; the sink's answers are kept.
  bool oversize = false;
  std::vector<int> answers;
  CheckpointLimitsV1 seenLimits{};  // the limits of the last export the engine was asked for
  // Before the engine streams: one chunk of no bytes and no data pointer, whose answer is kept,
  // counted in the result's write calls.
  bool emptyChunkFirst = false;
  AbiStatus status = 0;  // non-zero: the engine answers it at once, having streamed nothing
  std::atomic<std::uint8_t>* cancelBeforeStream = nullptr;  // set before the engine streams
  std::string occupyFolder;  // a file with the final name is made there before the commit
  // Held: the export says it reached the engine (entered) and waits for proceed before the
  // engine streams.
  bool hold = false;
  std::binary_semaphore entered{0};
  std::binary_semaphore proceed{0};
  std::atomic<bool> inEngine{false};  // between the export's entry into the engine and its return
  // The sink between the engine and the export, hashing what passes.
  const CheckpointSinkV1* innerSink = nullptr;
  platform::crypto::Sha256 hash;
};
ExportKnobs* gKnobs = nullptr;

int hashingWrite(void*, const std::uint8_t* bytes, std::uint64_t length) {
  gKnobs->hash.update(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(length)));
  return gKnobs->innerSink->write(gKnobs->innerSink->user_data, bytes, length);
}

AbiStatus scriptedExport(Session* session, const CheckpointExportConfigV1* config, CheckpointExportResultV1* result,
                         AbiBuffer* error) {
  ExportKnobs& k = *gKnobs;
  ++k.calls;
  k.inEngine.store(true);
  struct Leave {
    std::atomic<bool>& flag;
    ~Leave() { flag.store(false); }
  } leave{k.inEngine};
  if (config->limits != nullptr) k.seenLimits = *config->limits;
  if (k.cancelBeforeStream != nullptr) k.cancelBeforeStream->store(1);
  if (k.hold) {
    k.entered.release();
    k.proceed.acquire();
  }
  if (k.status != 0) return k.status;
  if (k.oversize) {
    const std::vector<std::uint8_t> chunk(config->limits->chunk_bytes + 1u, 0x5a);
    k.answers.push_back(config->sink->write(config->sink->user_data, chunk.data(), chunk.size() - 1));
    k.answers.push_back(config->sink->write(config->sink->user_data, chunk.data(), chunk.size()));
    (void)session;
    (void)result;
    (void)error;
    return 22;
  }
  if (k.emptyChunkFirst) k.answers.push_back(config->sink->write(config->sink->user_data, nullptr, 0));
  CheckpointExportConfigV1 own = *config;
  CheckpointSinkV1 sink = *config->sink;
  k.innerSink = config->sink;
  sink.write = &hashingWrite;
  own.sink = &sink;
  const AbiStatus status = k.real->settings->exportCheckpoint(session, &own, result, error);
  if (status == 0 && k.addByte) ++result->image_bytes;
  if (status == 0 && k.addPart) ++result->write_calls;
  if (status == 0 && k.emptyChunkFirst) ++result->write_calls;
  if (status == 0 && k.zeroIdentityWord >= 0) {
    std::memset(result->image_digest + 8 * k.zeroIdentityWord, 0, 8);
  }
  if (status == 0 && !k.occupyFolder.empty()) {
    const platform::crypto::Sha256Digest digest = k.hash.digest();
    std::ofstream(k.occupyFolder + "/" + nameOf(result->checkpoint_generation, digest.data()))
        << "already here";
  }
  return status;
}

AbiStatus scriptedDescribe(Session* session, AbiBuffer* out, AbiBuffer* error) {
  if (gKnobs->describeStatus != 0) return gKnobs->describeStatus;
  if (!gKnobs->oversizeDescription) return gKnobs->real->settings->describeSession(session, out, error);
  // Freed by the engine's buffer release, which frees with std::free.
  const std::size_t size = kMaxEngineDocumentBytes + 1;
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(size));
  if (bytes == nullptr) return 2;
  std::memset(bytes, ' ', size);
  out->bytes = bytes;
  out->length = size;
  return 0;
}

class RunCheckpointRoad : public CheckpointFixture {
 protected:
  void SetUp() override {
    openStores(&scripted_);
    knobs_.real = scripted_.real();
    gKnobs = &knobs_;
    scripted_.settings.exportCheckpoint = &scriptedExport;
    scripted_.settings.describeSession = &scriptedDescribe;
  }
  void TearDown() override {
    CheckpointFixture::TearDown();
    gKnobs = nullptr;
  }

  void answer(std::string_view text) {
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({std::string(text)})));
  }

  // The loaded history of the state root's file, or null.
  std::unique_ptr<Workbench> loadHistory() {
    auto bytes = readWorkbenchHistoryBytes(store_);
    if (!bytes) return nullptr;
    auto loaded = std::make_unique<Workbench>();
    if (!readWorkbenchHistory(*loaded, bytes->view()).has_value()) return nullptr;
    return loaded;
  }
  static void dropHistory(std::unique_ptr<Workbench>& loaded) {
    discardLoadedWorkbench(*loaded);
    freeRemovedTasks(*loaded);
  }

  bool noTemporaries(std::uint64_t taskId) const {
    for (const std::string& name : checkpointFiles(taskId))
      if (name.starts_with(".checkpoint.")) return false;
    return true;
  }

  // The export taken straight on the worker under a follow-up lease of the task's counter, which
  // the record keeps; the caller gives the lease back.
  void exportOnWorker(TaskSlot& task, const CheckpointFacts& facts, RunFollowUp& record) {
    std::atomic_ref<std::uint64_t>(task.leaseCounter).fetch_add(1);
    std::uint64_t* followUpCounter = &task.leaseCounter;
    bool followUpHeld = true;
    CheckpointParameters parameters = initRunLimits(runtime_).checkpoint;
    parameters.key = task.id;
    takeWorkerLease(parameters, *task.session.slot, record, facts, FollowUpReference{&followUpCounter, &followUpHeld},
                    systemStateAllocator());
  }

  testing_support::ScriptedAbi scripted_;
  ExportKnobs knobs_;
};

TEST_F(RunCheckpointRoad, ARunsCheckpointIsAdoptedAndTheNextOneReplacesIt) {
  answer("First answer.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot* first = runToFold(*task, "first question");
  ASSERT_NE(first, nullptr);

  // One content-addressed file whose SHA-256 is its name's, and no temporary.
  const std::vector<std::string> files = checkpointFiles(task->id);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0];
  ASSERT_TRUE(name.ends_with(".ckpt")) << name;
  const std::size_t dash = name.find('-');
  ASSERT_NE(dash, std::string::npos);
  const std::string bytes = testing_support::TempDir::read(taskFolder(task->id) + "/" + name);
  EXPECT_EQ(name.substr(dash + 1, 64), sha256Hex(bytes));

  // The task's checkpoint is that file, anchored at the Run.
  ASSERT_EQ(task->hasCheckpoint, 1);
  EXPECT_EQ(nameOf(task->checkpoint.blobGeneration, task->checkpoint.blobDigest), name);
  EXPECT_EQ(task->checkpoint.blobByteSize, bytes.size());
  EXPECT_EQ(task->checkpoint.terminalKind, 0);
  EXPECT_EQ(task->checkpoint.terminalId, first->id);
  EXPECT_EQ(task->checkpoint.lastRunId, first->id);
  EXPECT_EQ(task->checkpoint.bindingEpoch, task->bindingEpoch);
  EXPECT_EQ(task->checkpoint.model.view(), kModel);
  EXPECT_EQ(first->coverage, 1);
  EXPECT_EQ(task->checkpointAnchor, 1);
  EXPECT_EQ(task->checkpointAttempt, 0);
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_EQ(first->followUp.state.load(), 4u);
  CheckpointRecord current;
  ASSERT_TRUE(taskCheckpointRecord(*task, current));
  EXPECT_TRUE(checkpointCoversTask(*task, current));

  // The history file holds it.
  {
    auto loaded = loadHistory();
    ASSERT_NE(loaded, nullptr);
    const TaskSlot* back = nullptr;
    for (const TaskSlot& t : loaded->tasks)
      if (t.present != 0 && t.id == task->id) back = &t;
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->hasCheckpoint, 1);
    EXPECT_EQ(back->checkpoint.blobGeneration, task->checkpoint.blobGeneration);
    EXPECT_EQ(back->checkpointAnchor, 1);
    dropHistory(loaded);
  }

  // The next Run's checkpoint replaces it, and the first file goes.
  answer("Second answer.");
  RunSlot* second = runToFold(*task, "second question");
  ASSERT_NE(second, nullptr);
  settleJobs();
  const std::vector<std::string> after = checkpointFiles(task->id);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], name);
  EXPECT_EQ(task->checkpoint.terminalId, second->id);
  EXPECT_EQ(second->coverage, 1);
  EXPECT_EQ(first->coverage, 1);
  EXPECT_EQ(nameOf(task->checkpoint.blobGeneration, task->checkpoint.blobDigest), after[0]);
  EXPECT_EQ(task->leaseCounter, 0u);
}

// The export after a Run asks the engine for the store's six limits, in their order: 64 MiB in
// total, 16 MiB of transcript, 2 MiB of text, 4,096 items, 256 blocks and parts of 256 KiB.
TEST_F(RunCheckpointRoad, ARunsExportIsBoundByTheSixCheckpointLimits) {
  answer("Bounded answer.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NE(runToFold(*task, "bounded question"), nullptr);
  ASSERT_EQ(knobs_.calls.load(), 1);
  const CheckpointLimitsV1& l = knobs_.seenLimits;
  EXPECT_EQ(l.total_bytes, 67'108'864u);
  EXPECT_EQ(l.transcript_bytes, 16'777'216u);
  EXPECT_EQ(l.text_bytes, 2'097'152u);
  EXPECT_EQ(l.max_items, 4'096u);
  EXPECT_EQ(l.max_blocks, 256u);
  EXPECT_EQ(l.chunk_bytes, 262'144u);
  EXPECT_EQ(checkpointFiles(task->id).size(), 1u);
}

// The step that absorbs a finished Run and, in its pump, folds the Run's exported checkpoint
// replaces the history file once: the fold's save writes the whole Workbench, the Run's end with
// it, so the step makes no save of its own. The one file written holds both.
TEST_F(RunCheckpointRoad, TheStepThatFoldsARunsCheckpointReplacesTheHistoryOnce) {
  answer("Only answer.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  // The application's pump, as the wake runs it inside the Workbench step.
  wb_->applicationPump.context = &runtime_;
  wb_->applicationPump.fn = [](void* context, Workbench&) {
    (void)applyTaskStateMutation(*static_cast<TaskRuntime*>(context));
  };
  RunRequest request = prepareText(*task, "only question");
  ASSERT_EQ(request.error, 0) << errorName(static_cast<Error>(request.error));
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  for (int i = 0; i < 15000 && run.followUp.state.load() != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(run.followUp.state.load(), 3u) << "the checkpoint is exported, not yet folded";
  ASSERT_EQ(run.completionAbsorbed, 0);

  const std::uint64_t replacesBefore = storeFaults_.count(IoOp::renameAt);
  const std::uint64_t savesBefore = wb_->historySaves;
  runWorkbenchStep(*wb_);
  EXPECT_EQ(run.completionAbsorbed, 1);
  EXPECT_EQ(run.followUp.state.load(), 4u);
  EXPECT_EQ(run.coverage, 1);
  ASSERT_EQ(task->hasCheckpoint, 1);
  EXPECT_EQ(wb_->historyHealth, 1);
  EXPECT_EQ(storeFaults_.count(IoOp::renameAt) - replacesBefore, 1u) << "one replace of the history file";
  EXPECT_EQ(wb_->historySaves - savesBefore, 1u);

  const std::string file = testing_support::TempDir::read(workbenchPath() + "/" + std::string(kHistoryStoreFileName));
  EXPECT_NE(file.find("\"phase\":\"completed\""), std::string::npos) << file;
  EXPECT_NE(file.find("Only answer."), std::string::npos) << file;
  EXPECT_NE(file.find("\"checkpoint_anchor\":\"available\""), std::string::npos) << file;
  auto loaded = loadHistory();
  ASSERT_NE(loaded, nullptr);
  const TaskSlot* back = nullptr;
  for (const TaskSlot& t : loaded->tasks)
    if (t.present != 0 && t.id == task->id) back = &t;
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->hasCheckpoint, 1);
  EXPECT_EQ(back->checkpoint.terminalId, run.id);
  dropHistory(loaded);

  // A step that absorbs nothing and whose pump saves nothing writes nothing.
  runWorkbenchStep(*wb_);
  EXPECT_EQ(storeFaults_.count(IoOp::renameAt) - replacesBefore, 1u);
}

// A Run's checkpoint whose save meets a history write under way waits for it, and is saved on
// a later pass: the history left dirty by the refused save does not start another whole-history
// write first, which would refuse the checkpoint's save again on every pass and keep the task's
// lease held for good.
TEST_F(RunCheckpointRoad, ACheckpointWhoseSaveMetAHistoryWriteIsSavedBeforeTheNextWrite) {
  answer("Only answer.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "only question");
  ASSERT_EQ(request.error, 0) << errorName(static_cast<Error>(request.error));
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  for (int i = 0; i < 15000 && run.followUp.state.load() != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(run.followUp.state.load(), 3u) << "the checkpoint is exported, not yet folded";

  // A whole-history write is under way when the step folds the Run: the checkpoint's save is
  // refused and the history marked for another write.
  ASSERT_EQ(startHistoryWriteJob(runtime_, false), 0);
  step();
  EXPECT_EQ(run.completionAbsorbed, 1);
  EXPECT_EQ(run.followUp.state.load(), 3u) << "refused while the write is under way";

  ASSERT_TRUE(stepUntil(
      [&] {
        return run.followUp.state.load() == 4 && std::atomic_ref<std::uint64_t>(task->leaseCounter).load() == 0;
      },
      "the checkpoint saved and the lease released"));
  ASSERT_EQ(task->hasCheckpoint, 1);
  EXPECT_EQ(task->checkpoint.terminalId, run.id);
  EXPECT_EQ(run.coverage, 1);
  EXPECT_EQ(wb_->historyPersistDeferred, 0) << "the checkpoint's save wrote the whole history";
  settleJobs();
  auto loaded = loadHistory();
  ASSERT_NE(loaded, nullptr);
  const TaskSlot* back = nullptr;
  for (const TaskSlot& t : loaded->tasks)
    if (t.present != 0 && t.id == task->id) back = &t;
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->hasCheckpoint, 1);
  EXPECT_EQ(back->checkpoint.terminalId, run.id);
  dropHistory(loaded);
}

TEST_F(RunCheckpointRoad, AFailedFolderSyncLeavesTheOutcomeUnknownAndStopsEveryLaterExport) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  // The temporary file's sync, then the folder's after the rename.
  faults_.arm(IoOp::fsync, 2);
  RunSlot* run = runToFold(*task, "q");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->followUp.failure, 6);  // outcome_unknown
  EXPECT_EQ(wb_->checkpointHealth.load(), 2);
  EXPECT_EQ(task->hasCheckpoint, 0);
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_TRUE(noTemporaries(task->id));

  // No Run of any task exports now.
  faults_.disarm();
  answer("Two.");
  TaskSlot* other = createTask();
  ASSERT_NE(other, nullptr);
  const int calls = knobs_.calls.load();
  RunSlot* later = runToFold(*other, "q2");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(knobs_.calls.load(), calls);
  EXPECT_EQ(later->followUp.state.load(), 0u);
  EXPECT_EQ(later->coverage, 2);
  EXPECT_TRUE(checkpointFiles(other->id).empty());
}

TEST_F(RunCheckpointRoad, AResultThatMiscountsTheStreamPoisonsTheSessionAndLeavesNoFile) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  knobs_.addByte = true;
  RunSlot* run = runToFold(*task, "q");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->followUp.failure, 7);  // dependency_contract
  EXPECT_EQ(run->coverage, 0);          // still pending: the session is to be replaced
  EXPECT_TRUE(checkpointFiles(task->id).empty());
  EXPECT_EQ(task->hasCheckpoint, 0);
  EXPECT_EQ(sessionState(*task->session.slot), 7);  // poisoned
}

// The engine's result must agree with the stream in its part count as in its byte count, and
// carry an identity of four non-zero words: a result that does not is a broken contract, which
// poisons the session and leaves no file.
TEST_F(RunCheckpointRoad, AResultThatMiscountsItsPartsOrLacksAnIdentityWordIsABrokenContract) {
  struct Case {
    const char* name;
    bool addPart;
    int zeroWord;
  };
  const Case cases[] = {{"one write call more", true, -1}, {"the first identity word zero", false, 0},
                        {"the last identity word zero", false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("One.");
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    knobs_.addPart = c.addPart;
    knobs_.zeroIdentityWord = c.zeroWord;
    RunSlot* run = runToFold(*task, "q");
    knobs_.addPart = false;
    knobs_.zeroIdentityWord = -1;
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->followUp.failure, 7);  // dependency_contract
    EXPECT_TRUE(checkpointFiles(task->id).empty());
    EXPECT_EQ(task->hasCheckpoint, 0);
    EXPECT_EQ(sessionState(*task->session.slot), 7);  // poisoned
  }
}

TEST_F(RunCheckpointRoad, ACancelDuringTheStreamLeavesTheSessionUsable) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "q");
  ASSERT_EQ(request.error, 0);
  RunSlot& run = task->runs[request.runIndex];
  knobs_.cancelBeforeStream = &run.followUp.cancelled;
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  ASSERT_TRUE(waitSettled(*task, run));
  ASSERT_TRUE(stepUntil([&] { return run.followUp.state.load() == 4; }, "the follow-up folded"));
  EXPECT_EQ(run.followUp.failure, 3);  // cancelled
  EXPECT_EQ(sessionState(*task->session.slot), 0);
  EXPECT_EQ(task->restartSession, 0);
  EXPECT_TRUE(checkpointFiles(task->id).empty());
  EXPECT_EQ(task->checkpointAttempt, 0);  // the failure word stays in the record
  // The same session takes the next Run, whose checkpoint is adopted.
  knobs_.cancelBeforeStream = nullptr;
  answer("Two.");
  RunSlot* next = runToFold(*task, "again");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(task->hasCheckpoint, 1);
}

// A close that comes while the checkpoint export after a compaction is inside the engine ends
// that export at its next chunk, as it ends a Run's: the export ends cancelled and leaves no
// file, and once the central step has taken its lease back the session is released.
TEST_F(RunCheckpointRoad, ClosingTheTaskCancelsTheCheckpointExportAfterACompaction) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot* run = runToFold(*task, "q");
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(task->hasCheckpoint, 1);
  const std::vector<std::string> before = checkpointFiles(task->id);

  // The compaction as its job leaves the engine with the session usable: the row published and
  // taken in, the task leased for the export, the export marked due.
  CompactionRow& row = task->compacts[0];
  row.present = 1;
  row.id = 1;
  row.afterRunId = run->id;
  row.result.phase = 3;  // compacted
  row.absorbed = 1;
  row.workerState.store(3);
  row.resultLatch.store(2);
  std::atomic_ref<std::uint64_t>(task->leaseCounter).fetch_add(1);
  std::uint64_t* followUpCounter = &task->leaseCounter;
  bool followUpHeld = true;
  CheckpointParameters parameters = initRunLimits(runtime_).checkpoint;
  parameters.key = task->id;
  const CheckpointFacts facts{run->id, 1, 1, 1, task->bindingEpoch, task->model.view()};
  ASSERT_TRUE(markCheckpointDue(parameters, row.followUp));

  knobs_.hold = true;
  std::thread exporter([&] {
    takeWorkerLease(parameters, *task->session.slot, row.followUp, facts,
                    FollowUpReference{&followUpCounter, &followUpHeld}, systemStateAllocator());
  });
  knobs_.entered.acquire();  // the export is inside the engine's call
  EXPECT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  EXPECT_EQ(row.followUp.cancelled.load(), 1);
  knobs_.proceed.release();
  exporter.join();
  knobs_.hold = false;
  EXPECT_EQ(row.followUp.state.load(), 2u);
  EXPECT_EQ(row.followUp.failure, 3);  // cancelled
  EXPECT_TRUE(noTemporaries(task->id));
  EXPECT_EQ(checkpointFiles(task->id), before);

  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session released"));
  EXPECT_EQ(row.followUp.state.load(), 4u);
  EXPECT_EQ(std::atomic_ref<std::uint64_t>(task->leaseCounter).load(), 0u);
  EXPECT_EQ(row.coverage, 2);  // the closed session's compaction is left out of any checkpoint
}

// A compaction stopped before it reached the engine is no compaction of the session: the next
// Run's checkpoint carries the engine's last compaction, and the session stays usable.
TEST_F(RunCheckpointRoad, ACompactionStoppedBeforeTheEngineIsNotTheCheckpointsLastCompaction) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot* first = runToFold(*task, "q");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(task->hasCheckpoint, 1);

  // The row as the step leaves a compaction cancelled while it was queued.
  CompactionRow& row = task->compacts[0];
  row.present = 1;
  row.id = 7;
  row.afterRunId = first->id;
  row.result.phase = 6;  // aborted by the user
  row.result.causePresent = 1;
  row.stopRequested = 1;
  row.stopKind.store(1);
  row.notRun = 1;
  row.absorbed = 1;
  row.coverage = 2;
  row.workerState.store(3);
  row.resultLatch.store(2);
  EXPECT_EQ(lastCompletedCompactId(*task), 0u);

  answer("Two.");
  RunSlot* second = runToFold(*task, "again");
  ASSERT_NE(second, nullptr);
  settleJobs();
  EXPECT_EQ(second->followUp.failure, 0);
  EXPECT_EQ(task->checkpoint.terminalId, second->id);
  EXPECT_EQ(task->checkpoint.lastCompactId, 0u);
  ASSERT_NE(task->session.slot, nullptr);
  EXPECT_EQ(task->session.slot->state, 0);  // idle, not poisoned

  // Once it ran, the compaction is the last one.
  row.notRun = 0;
  row.coverage = 1;
  EXPECT_EQ(lastCompletedCompactId(*task), 7u);
}

// A chunk longer than the largest the export allows is a broken contract: the sink refuses it,
// the export fails as such, the session is poisoned and no file is left.
TEST_F(RunCheckpointRoad, AChunkAboveThePartLimitBreaksTheExportsContract) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  knobs_.oversize = true;
  RunSlot* run = runToFold(*task, "q");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(knobs_.answers, (std::vector<int>{0, 2}));
  EXPECT_EQ(run->followUp.failure, 7);  // dependency_contract
  EXPECT_TRUE(checkpointFiles(task->id).empty());
  EXPECT_EQ(task->hasCheckpoint, 0);
  EXPECT_EQ(task->leaseCounter, 0u);
}

// A chunk of no bytes needs no data pointer: the sink takes it, counts it as a part, and the
// export whose result counts it too is published.
TEST_F(RunCheckpointRoad, AnEmptyChunkWithoutDataIsTakenAndCountedAsAPart) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  knobs_.emptyChunkFirst = true;
  RunSlot* run = runToFold(*task, "q");
  knobs_.emptyChunkFirst = false;
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(knobs_.answers, (std::vector<int>{0}));
  EXPECT_EQ(run->followUp.failure, 0);
  EXPECT_EQ(task->hasCheckpoint, 1);
  EXPECT_EQ(checkpointFiles(task->id).size(), 1u);
  EXPECT_EQ(sessionState(*task->session.slot), 0);
}

// The session's description read back after the export must confirm every fact the checkpoint
// will carry: a Run id, a compaction id or a model it contradicts is a broken contract, which
// poisons the session and leaves no file.
TEST_F(RunCheckpointRoad, ADescriptionThatContradictsTheFactsPoisonsTheSession) {
  struct Case {
    const char* name;
    std::uint64_t runAhead;
    std::uint64_t compactId;
    std::string_view model;
  };
  const Case cases[] = {{"run id", 1, 0, kModel}, {"compaction id", 0, 1, kModel}, {"model", 0, 0, "other-model"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("One.");
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    RunSlot* run = runToFold(*task, "q");
    ASSERT_NE(run, nullptr);
    const std::vector<std::string> before = checkpointFiles(task->id);

    const CheckpointFacts facts{run->id + c.runAhead, c.compactId, 0, run->id, task->bindingEpoch, c.model};
    RunFollowUp record;
    exportOnWorker(*task, facts, record);
    EXPECT_EQ(record.state.load(), 2u);
    EXPECT_EQ(record.failure, 7);  // dependency_contract
    EXPECT_EQ(task->session.slot->state, 7);
    EXPECT_TRUE(noTemporaries(task->id));
    EXPECT_EQ(checkpointFiles(task->id), before);
    ASSERT_EQ(record.lease, &task->leaseCounter);
    std::atomic_ref<std::uint64_t>(task->leaseCounter).fetch_sub(1);
  }
}

// A description the reader refuses for its size is a resource limit of the description step:
// "resource_limit", the session poisoned, no file.
TEST_F(RunCheckpointRoad, ADescriptionPastTheReadersBoundIsAResourceLimit) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  knobs_.oversizeDescription = true;
  RunSlot* run = runToFold(*task, "q");
  knobs_.oversizeDescription = false;
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->followUp.failure, 4);  // resource_limit
  EXPECT_TRUE(checkpointFiles(task->id).empty());
  EXPECT_EQ(task->hasCheckpoint, 0);
  EXPECT_EQ(sessionState(*task->session.slot), 7);
}

// While one export holds the session inside the engine, another export of it is refused before
// the engine is called ("export_failed") and leaves the first one's state alone.
TEST_F(RunCheckpointRoad, AnExportOfASessionAlreadyExportingIsRefusedBeforeTheEngine) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot* run = runToFold(*task, "q");
  ASSERT_NE(run, nullptr);
  const std::vector<std::string> before = checkpointFiles(task->id);
  const CheckpointFacts facts{run->id, 0, 0, run->id, task->bindingEpoch, kModel};

  knobs_.hold = true;
  knobs_.status = 3;  // the first export, once let go, ends busy: nothing is written
  RunFollowUp first;
  std::thread exporter([&] { exportOnWorker(*task, facts, first); });
  knobs_.entered.acquire();
  knobs_.hold = false;
  const int calls = knobs_.calls.load();
  RunFollowUp second;
  exportOnWorker(*task, facts, second);
  EXPECT_EQ(second.state.load(), 2u);
  EXPECT_EQ(second.failure, 1);  // export_failed
  EXPECT_EQ(knobs_.calls.load(), calls);
  EXPECT_EQ(sessionState(*task->session.slot), 6);  // still the first export's
  knobs_.proceed.release();
  exporter.join();
  knobs_.status = 0;
  EXPECT_EQ(first.state.load(), 2u);
  EXPECT_EQ(sessionState(*task->session.slot), 0);
  EXPECT_TRUE(noTemporaries(task->id));
  EXPECT_EQ(checkpointFiles(task->id), before);
  std::atomic_ref<std::uint64_t>(task->leaseCounter).fetch_sub(2);
}

// Each failure status of the engine's export gives its failure word, and poisons the session
// exactly when it leaves the session in doubt; none leaves a file.
TEST_F(RunCheckpointRoad, EachExportStatusGivesItsFailureWordAndPoisonsOnlyWhenInDoubt) {
  // A broken contract (22 with the stream untouched, an unknown status) also marks the slot
  // itself poisoned; the engine's own failures leave that mark to the state.
  struct Case {
    AbiStatus status;
    std::uint8_t word;
    bool poisons;
    bool contract;
  };
  const Case cases[] = {{1, 1, false, false}, {2, 1, true, false},   {3, 1, false, false},
                        {6, 1, true, false},  {7, 1, true, false},   {10, 4, false, false},
                        {22, 7, true, true},  {99, 7, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    answer("One.");
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    RunSlot* run = runToFold(*task, "q");
    ASSERT_NE(run, nullptr);
    const std::vector<std::string> before = checkpointFiles(task->id);

    const CheckpointFacts facts{run->id, 0, 0, run->id, task->bindingEpoch, kModel};
    RunFollowUp record;
    knobs_.status = c.status;
    exportOnWorker(*task, facts, record);
    knobs_.status = 0;
    EXPECT_EQ(record.state.load(), 2u);
    EXPECT_EQ(record.failure, c.word);
    EXPECT_EQ(task->session.slot->state, c.poisons ? 7 : 0);
    EXPECT_EQ(task->session.slot->poisoned, c.contract);
    EXPECT_TRUE(noTemporaries(task->id));
    EXPECT_EQ(checkpointFiles(task->id), before);
    std::atomic_ref<std::uint64_t>(task->leaseCounter).fetch_sub(1);
  }
}

// A description the engine fails to give takes the failure class its status has in the export
// (out of memory 1, resource limit 2, busy 3, engine error 4, invalid state 5), else 8; every
// one poisons the session, and its word is "describe_failed", or "resource_limit" for class 2.
TEST_F(RunCheckpointRoad, AFailedDescriptionTakesTheFailureClassOfItsStatus) {
  struct Case {
    AbiStatus status;
    std::uint8_t failureClass;
    std::uint8_t word;
  };
  const Case cases[] = {{2, 1, 2}, {10, 2, 4}, {3, 3, 2}, {7, 4, 2}, {6, 5, 2}, {1, 8, 2}, {99, 8, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    answer("One.");
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    RunSlot* run = runToFold(*task, "q");
    ASSERT_NE(run, nullptr);
    const std::vector<std::string> before = checkpointFiles(task->id);
    const CheckpointParameters parameters = initRunLimits(runtime_).checkpoint;
    auto temp = openCheckpointTempFile(parameters.io, parameters.root, task->id, parameters.limits.totalBytes);
    ASSERT_TRUE(temp.has_value());
    knobs_.describeStatus = c.status;
    const SessionCheckpointExport exported =
        exportSessionCheckpoint(*task->session.slot, parameters.limits, *temp, run->id, 0, kModel);
    knobs_.describeStatus = 0;
    releaseCheckpointTemp(*temp);
    EXPECT_EQ(exported.error, 0);
    EXPECT_TRUE(exported.failed);
    EXPECT_TRUE(exported.describeFailed);
    EXPECT_EQ(exported.failureClass, c.failureClass);
    EXPECT_TRUE(exported.poisoned);
    EXPECT_EQ(exportFailureWord(exported), c.word);
    EXPECT_EQ(sessionState(*task->session.slot), 7);
    EXPECT_TRUE(noTemporaries(task->id));
    EXPECT_EQ(checkpointFiles(task->id), before);
  }
}

// An export counts itself on the slot for as long as it runs, whoever called it: a close that
// comes while the export is inside the engine waits for it, and the engine session is destroyed
// only after the engine's export call has returned.
TEST_F(RunCheckpointRoad, AnExportHoldsTheSlotOpenUntilItEnds) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot* run = runToFold(*task, "q");
  ASSERT_NE(run, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  std::atomic<bool> destroyedInsideEngine{false};
  scripted_.destroySessionStatus = [&] {
    destroyedInsideEngine.store(knobs_.inEngine.load());
    return AbiStatus{0};
  };
  lockTaskSessionSlot(slot);
  const std::uint64_t references = slot.references;
  unlockTaskSessionSlot(slot);

  knobs_.hold = true;
  knobs_.status = 3;  // let go, the engine answers busy without touching the session
  const CheckpointFacts facts{run->id, 0, 0, run->id, task->bindingEpoch, kModel};
  RunFollowUp record;
  std::thread exporter([&] { exportOnWorker(*task, facts, record); });
  knobs_.entered.acquire();
  knobs_.hold = false;
  lockTaskSessionSlot(slot);
  EXPECT_EQ(slot.references, references + 1);
  unlockTaskSessionSlot(slot);
  std::thread closer([&] { (void)closeSessionSlot(slot, 2); });
  // The close has begun once the slot reads closing; the export is still inside the engine.
  for (int i = 0; i < 30000 && sessionState(slot) != 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sessionState(slot), 8);
  knobs_.proceed.release();
  exporter.join();
  closer.join();
  knobs_.status = 0;
  EXPECT_EQ(record.state.load(), 2u);
  EXPECT_EQ(record.failure, 1);  // export_failed
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
  EXPECT_FALSE(destroyedInsideEngine.load());
  EXPECT_EQ(sessionState(slot), 9);
  EXPECT_EQ(slot.references, references);
  EXPECT_TRUE(noTemporaries(task->id));
  std::atomic_ref<std::uint64_t>(task->leaseCounter).fetch_sub(1);
}

// An export whose follow-up was cancelled before it began ends "cancelled" before a temporary
// file is made or the engine is called, and keeps the lease it took over.
TEST_F(RunCheckpointRoad, AnExportCancelledBeforeItBeginsNeverReachesTheEngine) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot* run = runToFold(*task, "q");
  ASSERT_NE(run, nullptr);
  const std::vector<std::string> before = checkpointFiles(task->id);
  const CheckpointFacts facts{run->id, 0, 0, run->id, task->bindingEpoch, kModel};
  const int calls = knobs_.calls.load();
  RunFollowUp record;
  record.cancelled.store(1);
  exportOnWorker(*task, facts, record);
  EXPECT_EQ(record.state.load(), 2u);
  EXPECT_EQ(record.failure, 3);  // cancelled
  EXPECT_EQ(record.leaseHeld, 1);
  EXPECT_EQ(knobs_.calls.load(), calls);
  EXPECT_EQ(checkpointFiles(task->id), before);
  EXPECT_EQ(sessionState(*task->session.slot), 0);
  std::atomic_ref<std::uint64_t>(task->leaseCounter).fetch_sub(1);
}

// The model name the description must confirm is 1 to 256 bytes of UTF-8: an empty one, one a byte
// longer, or one that is not UTF-8 fails the export as "export_failed" before the engine is
// called, leaves no file and keeps the session usable; one of 256 bytes is not refused for its
// length (it reaches the engine, whose description then names another model).
TEST_F(RunCheckpointRoad, AModelNameOutsideItsRulesFailsTheExportBeforeTheEngine) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot* run = runToFold(*task, "q");
  ASSERT_NE(run, nullptr);
  const std::vector<std::string> before = checkpointFiles(task->id);
  const std::string longest(256, 'm');
  const std::string tooLong(257, 'm');
  struct Case {
    const char* name;
    std::string_view model;
    std::uint8_t failure;
    bool engineCalled;
  };
  const Case cases[] = {{"empty", "", 1, false},
                        {"257 bytes", tooLong, 1, false},
                        {"not UTF-8", "model-\xff", 1, false},
                        {"256 bytes", longest, 7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckpointFacts facts{run->id, 0, 0, run->id, task->bindingEpoch, c.model};
    const int calls = knobs_.calls.load();
    RunFollowUp record;
    exportOnWorker(*task, facts, record);
    EXPECT_EQ(record.state.load(), 2u);
    EXPECT_EQ(record.failure, c.failure);
    EXPECT_EQ(knobs_.calls.load(), c.engineCalled ? calls + 1 : calls);
    EXPECT_TRUE(noTemporaries(task->id));
    EXPECT_EQ(checkpointFiles(task->id), before);
    std::atomic_ref<std::uint64_t>(task->leaseCounter).fetch_sub(1);
    // The mismatch of the last case is a broken contract, which poisons the session.
    EXPECT_EQ(task->session.slot->state, c.engineCalled ? 7 : 0);
  }
}

// The store's interface with random bytes that are always zero, so the temporary file's name is
// known beforehand.
PlatformError zeroRandom(void*, void* out, std::size_t length) {
  std::memset(out, 0, length);
  return PlatformError::Success;
}

// The temporary file is created exclusively: a file of its name already there fails the export as
// "io_failed" before the engine is called, and is left as it was.
TEST_F(RunCheckpointRoad, ATemporaryNameAlreadyTakenFailsTheExportAndLeavesThatFile) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const IoInterface posix = posixStoreIo();
  IoOperations table = *posix.operations;
  table.randomBytes = &zeroRandom;
  const IoInterface saved = runtime_.io;
  runtime_.io = IoInterface{posix.context, &table};
  std::filesystem::create_directories(taskFolder(task->id));
  const std::string taken = taskFolder(task->id) + "/.checkpoint.0000000000000000.tmp";
  std::ofstream(taken) << "not ours";
  const int calls = knobs_.calls.load();
  RunSlot* run = runToFold(*task, "q");
  runtime_.io = saved;
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->followUp.failure, 5);  // io_failed
  EXPECT_EQ(knobs_.calls.load(), calls);
  EXPECT_EQ(testing_support::TempDir::read(taken), "not ours");
  EXPECT_EQ(checkpointFiles(task->id), std::vector<std::string>{".checkpoint.0000000000000000.tmp"});
  EXPECT_EQ(sessionState(*task->session.slot), 0);
}

// Each rule of the export configuration, broken, fails the export as "export_failed" before the
// engine is called and leaves no file; a configuration at the rules' bounds exports.
TEST_F(RunCheckpointRoad, AnExportConfigurationOutsideItsRulesFailsBeforeTheEngine) {
  using Limits = CheckpointExportLimits;
  constexpr std::uint64_t kGiB = 1ull << 30, kMiB = 1ull << 20;
  struct Case {
    const char* name;
    void (*apply)(Limits&);
  };
  const Case cases[] = {
      {"a total above 1 GiB", [](Limits& l) { l.totalBytes = kGiB + 1; }},
      {"no transcript limit", [](Limits& l) { l.transcriptBytes = 0; }},
      {"no text limit", [](Limits& l) { l.textBytes = 0; }},
      {"no item limit", [](Limits& l) { l.maxItems = 0; }},
      {"no block limit", [](Limits& l) { l.maxBlocks = 0; }},
      {"a transcript limit above the total", [](Limits& l) { l.transcriptBytes = l.totalBytes + 1; }},
      {"a text limit above the transcript's", [](Limits& l) { l.textBytes = l.transcriptBytes + 1; }},
      {"a part limit above 1 MiB", [](Limits& l) { l.chunkBytes = kMiB + 1; }},
      {"a part limit above the total", [](Limits& l) {
         l.totalBytes = 4096;
         l.transcriptBytes = 4096;
         l.textBytes = 4096;
         l.chunkBytes = 4097;
       }},
  };
  answer("Zero.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("One.");
    RunLimits limits = initRunLimits(runtime_);
    c.apply(limits.checkpoint.limits);
    const int calls = knobs_.calls.load();
    RunSlot* run = runToFold(*task, "q", &limits);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->followUp.failure, 1);  // export_failed
    EXPECT_EQ(knobs_.calls.load(), calls);
    EXPECT_TRUE(checkpointFiles(task->id).empty());
    EXPECT_EQ(sessionState(*task->session.slot), 0);
  }
  // No total is no byte limit for the temporary file either, which fails first.
  answer("One.");
  RunLimits none = initRunLimits(runtime_);
  none.checkpoint.limits.totalBytes = 0;
  const int calls = knobs_.calls.load();
  RunSlot* unlimited = runToFold(*task, "q", &none);
  ASSERT_NE(unlimited, nullptr);
  EXPECT_EQ(unlimited->followUp.failure, 5);  // io_failed
  EXPECT_EQ(knobs_.calls.load(), calls);
  EXPECT_TRUE(checkpointFiles(task->id).empty());

  answer("Two.");
  RunLimits bounds = initRunLimits(runtime_);
  bounds.checkpoint.limits.totalBytes = kGiB;
  bounds.checkpoint.limits.transcriptBytes = kGiB;
  bounds.checkpoint.limits.textBytes = kGiB;
  bounds.checkpoint.limits.chunkBytes = kMiB;
  RunSlot* run = runToFold(*task, "q", &bounds);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->followUp.failure, 0);
  EXPECT_EQ(task->hasCheckpoint, 1);
}

TEST_F(RunCheckpointRoad, ExportsRefusedBeforeTheEngineOrAtTheCommitLeaveNoTemporary) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunLimits limits = initRunLimits(runtime_);
  limits.checkpoint.limits.chunkBytes = 0;
  RunSlot* run = runToFold(*task, "q", &limits);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->followUp.failure, 1);  // export_failed
  EXPECT_EQ(knobs_.calls.load(), 0);
  EXPECT_TRUE(checkpointFiles(task->id).empty());

  // A final name that exists already: io_failed, and that file stays as it was.
  answer("Two.");
  knobs_.occupyFolder = taskFolder(task->id);
  RunSlot* second = runToFold(*task, "again");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->followUp.failure, 5);  // io_failed
  const std::vector<std::string> files = checkpointFiles(task->id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(testing_support::TempDir::read(taskFolder(task->id) + "/" + files[0]), "already here");
  EXPECT_EQ(task->hasCheckpoint, 0);
  EXPECT_EQ(task->leaseCounter, 0u);
}

}  // namespace
}  // namespace app::road_test
