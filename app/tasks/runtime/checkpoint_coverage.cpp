/*
 * Decides whether a task's checkpoint still matches its Runs and compactions, and moves a
 * checkpoint exported by a worker into the task. foldFollowUps passes each settled record to
 * foldFollowUp, which marks coverage, copies the texts into the byte budget, persists, and only
 * then swaps the checkpoint and deletes the superseded file. Steps before the swap can be undone,
 * so a refused or failed save leaves the old checkpoint and coverage in place. A record's atomic
 * state word is its hand-over point: it is read with acquire before the other fields and stored
 * with release after them.
 */
#include "app/tasks/runtime/checkpoint_coverage.h"

#include <cstring>
#include <string>

#include "app/base/app_log.h"
#include "app/stores/budget.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/durable_jobs.h"
#include "app/tasks/runtime/run_checkpoint.h"
#include "app/tasks/runtime/session_release.h"

namespace app {
namespace {

// A null pointer gives an empty view whatever the length says, so callers can pass a record's text
// fields without testing them first.
std::string_view textOf(const char* text, std::uint64_t length) noexcept {
  return text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(length));
}

// Spins while the latch is 1, so callers see only a settled value. The thread that put the latch
// at 1 must not call this before moving it on, or the loop would not end. The acquire load makes
// visible what was written before the latch's release.
std::uint8_t compactLatch(const CompactionRow& row) noexcept {
  std::uint8_t latch = row.resultLatch.load(std::memory_order_acquire);
  while (latch == 1) latch = row.resultLatch.load(std::memory_order_acquire);
  return latch;
}

const RunSlot* findRun(const TaskSlot& task, std::uint64_t id) noexcept {
  // Id 0 stands for "none" in a checkpoint, so it must not match a slot.
  if (id == 0) return nullptr;
  for (const RunSlot& run : task.runs)
    if (run.present != 0 && run.id == id) return &run;
  return nullptr;
}

const CompactionRow* findCompact(const TaskSlot& task, std::uint64_t id) noexcept {
  if (id == 0) return nullptr;
  for (const CompactionRow& row : task.compacts)
    if (row.present != 0 && row.id == id) return &row;
  return nullptr;
}

// Whether the Run made this checkpoint: its follow-up record holds it exported (state 3, or
// folded and adopted), or the Run came from the history (no worker ever ran it), where the
// history's checkpoint and coverage words stand for the record.
bool runCheckpointFlag(const RunSlot& run, const CheckpointRecord& checkpoint) noexcept {
  // The state is loaded once and first: in state 3 or 4 the record's checkpoint is then compared
  // with the one asked about. State 4 without adoption cannot match, because closeRecord has
  // cleared the checkpoint by then.
  const std::uint32_t state = run.followUp.state.load(std::memory_order_acquire);
  if (state == 3 || (state == 4 && run.followUp.adopted != 0)) return sameCheckpoint(run.followUp.checkpoint, checkpoint);
  return state == 0 && run.worker.workerState.load(std::memory_order_acquire) == 0 && peekRunCompletion(run).valid != 0;
}

// The anchor must be the id the checkpoint itself names for that kind. With lastRunId 12 and
// lastCompactId 4, kind 0 needs anchor 12 and kind 1 needs anchor 4. Kind 2 is accepted with any
// anchor here, since an approval revision can only be compared with the task; kinds above 2 fail.
bool anchorRuleHolds(const CheckpointRecord& c) noexcept {
  if (c.anchorKind == 1) return c.anchor == c.lastCompactId;
  if (c.anchorKind == 0) return c.anchor == c.lastRunId;
  return c.anchorKind == 2;
}

}  // namespace

// All or nothing: both texts are copied before `out` is touched, and the first copy is given back
// when the second does not fit. On false `out` is unchanged and nothing is left charged to the
// budget.
bool budgetedCheckpoint(Workbench& wb, const CheckpointRecord& r, TaskCheckpoint& out) noexcept {
  auto session = dupeBudgetedString(wb, textOf(r.sessionId, r.sessionIdLength), 4096);
  if (!session) return false;
  auto model = dupeBudgetedString(wb, textOf(r.modelName, r.modelNameLength), 256);
  if (!model) {
    freeBudgeted(wb, session->pointer, session->length);
    return false;
  }
  out = TaskCheckpoint{};
  out.blobGeneration = r.generation;
  out.blobByteSize = r.byteSize;
  std::memcpy(out.blobDigest, r.digest, sizeof out.blobDigest);
  out.logicalSessionId = ByteText{session->pointer, session->length};
  out.lastRunId = r.lastRunId;
  out.lastCompactId = r.lastCompactId;
  out.model = ByteText{model->pointer, model->length};
  // The anchor is kept under the terminal names, and taskCheckpointRecord maps it back. The
  // record's task id is not stored; it is taken from the task slot on the way back.
  out.terminalKind = r.anchorKind;
  out.terminalId = r.anchor;
  out.bindingEpoch = r.bindingEpoch;
  return true;
}

// The const_casts undo the read-only view ByteText gives of memory that budgetedCheckpoint
// allocated. Both texts are emptied afterwards, so a second call frees nothing.
void freeTaskCheckpointTexts(Workbench& wb, TaskCheckpoint& c) noexcept {
  if (c.logicalSessionId.data != nullptr) freeBudgeted(wb, const_cast<char*>(c.logicalSessionId.data), c.logicalSessionId.size);
  if (c.model.data != nullptr) freeBudgeted(wb, const_cast<char*>(c.model.data), c.model.size);
  c.logicalSessionId = ByteText{};
  c.model = ByteText{};
}

namespace {

// Gives up the record's hold on the task's lease counter.
void releaseFollowUpLease(RunFollowUp& record) noexcept {
  // A record without a lease is left alone, so closing it needs no test by the caller. A record
  // that claims a lease but has no counter is a broken invariant and is treated as fatal.
  if (record.leaseHeld == 0) return;
  if (record.lease == nullptr) failTaskRuntime("WorkerLease released more than once");
  std::uint64_t* counter = record.lease;
  record.lease = nullptr;
  record.leaseHeld = 0;
  // The counter is dropped last, after the record has let go of the pointer. With acquire-release
  // order, a thread that reads the lower count with acquire also sees the record's earlier writes.
  std::atomic_ref<std::uint64_t>(*counter).fetch_sub(1, std::memory_order_acq_rel);
}

// The record folded: its texts freed (numbers kept, for the checkpoint flag), state 4, lease
// released.
void closeRecord(RunFollowUp& record, bool adopted) noexcept {
  // The order matters: texts are freed and the fields settled before state 4 is published, and the
  // lease goes last, so the count does not drop while the record is still being changed.
  if (record.allocator != nullptr) freeCheckpointTexts(*record.allocator, record.checkpoint);
  // An adopted record keeps its generation, size and digest because runCheckpointFlag compares
  // them later, when the task's coverage is checked again.
  if (!adopted) record.checkpoint = CheckpointRecord{};
  record.adopted = adopted ? 1 : 0;
  record.state.store(4, std::memory_order_release);
  releaseFollowUpLease(record);
}

// The context must be the TaskRuntime that runtimeFollowUpCallbacks stored; the cast has no way to
// check it.
std::uint8_t persistThunk(void* context, const CheckpointOverride& override) noexcept {
  return persistForFollowUp(*static_cast<TaskRuntime*>(context)->workbench, override);
}

void deleteThunk(void* context, const CheckpointRecord& reference) noexcept {
  deleteCheckpointIfStoreOpen(*static_cast<TaskRuntime*>(context), reference);
}

TaskSlot* findTask(Workbench& wb, std::uint64_t id) noexcept {
  if (id == 0) return nullptr;
  for (TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == id) return &t;
  return nullptr;
}

}  // namespace

// For records that own their texts. A record filled by taskCheckpointRecord only borrows the
// task's texts, which belong to the byte budget, and must not be passed here.
void freeCheckpointTexts(const StateAllocator& allocator, CheckpointRecord& record) noexcept {
  if (record.sessionId != nullptr) allocator.free(record.sessionId, record.sessionIdLength, 1);
  if (record.modelName != nullptr) allocator.free(record.modelName, record.modelNameLength, 1);
  record.sessionId = nullptr;
  record.sessionIdLength = 0;
  record.modelName = nullptr;
  record.modelNameLength = 0;
}

bool taskCheckpointRecord(const TaskSlot& task, CheckpointRecord& out) noexcept {
  out = CheckpointRecord{};
  // `out` has already been reset, so a caller that ignores the answer still holds an empty record
  // rather than old values.
  if (task.hasCheckpoint == 0) return false;
  const TaskCheckpoint& c = task.checkpoint;
  out.taskId = task.id;
  out.generation = c.blobGeneration;
  out.byteSize = c.blobByteSize;
  std::memcpy(out.digest, c.blobDigest, sizeof out.digest);
  out.sessionId = const_cast<char*>(c.logicalSessionId.data);
  out.sessionIdLength = c.logicalSessionId.size;
  out.lastRunId = c.lastRunId;
  out.lastCompactId = c.lastCompactId;
  out.modelName = const_cast<char*>(c.model.data);
  out.modelNameLength = c.model.size;
  out.anchor = c.terminalId;
  out.anchorKind = c.terminalKind;
  out.bindingEpoch = c.bindingEpoch;
  return true;
}

bool sameCheckpoint(const CheckpointRecord& a, const CheckpointRecord& b) noexcept {
  return a.taskId == b.taskId && a.generation == b.generation && a.byteSize == b.byteSize &&
         std::memcmp(a.digest, b.digest, sizeof a.digest) == 0;
}

bool taskIsFresh(const TaskSlot& task) noexcept {
  if (task.hasCheckpoint != 0) return false;
  // Coverage below 2 means pending or covered. A task whose Runs and compactions are all at 2
  // therefore still counts as fresh.
  for (const RunSlot& run : task.runs)
    if (run.present != 0 && run.coverage < 2) return false;
  for (const CompactionRow& row : task.compacts)
    if (row.present != 0 && row.coverage < 2) return false;
  return true;
}

bool checkpointCoversTask(const TaskSlot& task, const CheckpointRecord& c) noexcept {
  std::uint64_t highestRun = 0;
  std::uint64_t highestCompact = 0;
  for (const RunSlot& run : task.runs) {
    if (run.present == 0) continue;
    if (run.coverage == 0) return false;
    // Rows at coverage 2 do not count towards the highest id. With Runs 5 and 6 covered and Run 7
    // at 2, the checkpoint must name Run 6; naming 7 fails the comparison below. With no covered
    // row the highest id stays 0, and the checkpoint must say 0 too.
    if (run.coverage == 1 && run.id > highestRun) highestRun = run.id;
  }
  for (const CompactionRow& row : task.compacts) {
    if (row.present == 0) continue;
    if (row.coverage == 0) return false;
    if (row.coverage == 1 && row.id > highestCompact) highestCompact = row.id;
  }
  if (c.lastRunId != highestRun || c.lastCompactId != highestCompact) return false;
  switch (c.anchorKind) {
    case 2:
      // A later approval revision than the anchor is accepted, an earlier one is not: anchor 3
      // stands at revision 3 or 4 but fails at 2. The model must also still be the task's.
      return task.approvalRevision >= c.anchor && textOf(c.modelName, c.modelNameLength) == task.model.view();
    case 1: {
      if (c.anchor != c.lastCompactId) return false;
      const CompactionRow* row = findCompact(task, c.anchor);
      // Coverage alone is not enough: the compaction's result latch must have settled at 2, the
      // same value foldFollowUps waits for.
      return row != nullptr && row->coverage == 1 && compactLatch(*row) == 2;
    }
    case 0: {
      if (c.anchor != c.lastRunId || c.anchor == 0) return false;
      const RunSlot* run = findRun(task, c.anchor);
      // The anchor Run's completion must already be folded into the task before its export is
      // compared with the checkpoint.
      if (run == nullptr || run->coverage != 1 || run->completionFolded == 0) return false;
      return runCheckpointFlag(*run, c);
    }
    default: return false;
  }
}

// Looks only at the checkpoint's own fields and the task's identity, not at the Runs and
// compactions; checkpointCoversTask does that part. A changed binding epoch is enough to fail it.
bool checkpointConsistent(const TaskSlot& task, const CheckpointRecord& c) noexcept {
  return c.generation != 0 && c.byteSize != 0 && c.sessionId != nullptr && c.sessionIdLength != 0 &&
         c.modelName != nullptr && c.modelNameLength != 0 && c.taskId == task.id && c.bindingEpoch != 0 &&
         c.bindingEpoch == task.bindingEpoch && c.anchor != 0 && anchorRuleHolds(c);
}

// Checks everything before it marks anything, so an early refusal has nothing to put back. Take a
// previous Run id of 5 and a new one of 8: pending Runs 6 and 8 pass, while a pending Run 9 or 5,
// or a Run 6 already covered, refuses the checkpoint. Compactions follow the same rule with their
// own ids.
CoverageRange applyCheckpointCoverage(TaskSlot& task, const CheckpointRecord& c) noexcept {
  if (c.taskId != task.id || c.byteSize == 0 || c.sessionIdLength == 0 || c.modelNameLength == 0 || c.anchor == 0 ||
      c.bindingEpoch == 0 || c.bindingEpoch != task.bindingEpoch || !anchorRuleHolds(c)) {
    return {};
  }
  CoverageRange range;
  // Without a current checkpoint the previous ids stay 0, so the range starts from the first id.
  if (task.hasCheckpoint != 0) {
    range.previousRunId = task.checkpoint.lastRunId;
    range.previousCompactId = task.checkpoint.lastCompactId;
  }
  range.runId = c.lastRunId;
  range.compactId = c.lastCompactId;
  // Neither id may go backwards. Equal ids are allowed: a checkpoint taken after a compaction may
  // name the same last Run as before.
  if (range.runId < range.previousRunId || range.compactId < range.previousCompactId) return {};
  for (const RunSlot& run : task.runs) {
    if (run.present == 0) continue;
    if (run.coverage == 0 && (run.id <= range.previousRunId || run.id > range.runId)) return {};
    // Nothing beyond the previous id may be covered yet. This is what lets undoCheckpointCoverage
    // tell by range alone which rows were marked here.
    if (run.coverage == 1 && run.id > range.previousRunId) return {};
  }
  for (const CompactionRow& row : task.compacts) {
    if (row.present == 0) continue;
    if (row.coverage == 0 && (row.id <= range.previousCompactId || row.id > range.compactId)) return {};
    if (row.coverage == 1 && row.id > range.previousCompactId) return {};
  }
  // The loops above have shown that every pending row lies in the range, so marking all pending
  // rows marks exactly those the checkpoint takes in.
  for (RunSlot& run : task.runs)
    if (run.present != 0 && run.coverage == 0) run.coverage = 1;
  for (CompactionRow& row : task.compacts)
    if (row.present != 0 && row.coverage == 0) row.coverage = 1;
  // The covering test needs the new marks, so it runs after them. It catches what the range check
  // lets through: if the checkpoint names Run 9 but the highest covered Run is 8, the marks are
  // taken back.
  if (!checkpointCoversTask(task, c)) {
    undoCheckpointCoverage(task, range);
    return {};
  }
  range.ok = true;
  return range;
}

// Takes the range applyCheckpointCoverage worked out, before any other coverage change. With
// previous id 5 and new id 8, covered Runs 6 to 8 become pending and Run 5 stays covered; rows at
// coverage 2 are not touched.
void undoCheckpointCoverage(TaskSlot& task, const CoverageRange& range) noexcept {
  for (RunSlot& run : task.runs) {
    if (run.present != 0 && run.coverage == 1 && run.id > range.previousRunId && run.id <= range.runId) run.coverage = 0;
  }
  for (CompactionRow& row : task.compacts) {
    if (row.present != 0 && row.coverage == 1 && row.id > range.previousCompactId && row.id <= range.compactId) {
      row.coverage = 0;
    }
  }
}

TaskAvailability taskSessionAvailability(const TaskSlot& task, const TaskAdmissionFacts& facts) noexcept {
  TaskAvailability a;
  std::uint8_t* b = a.bytes;
  b[0] = task.archived != 0 ? 1 : 0;
  const std::uint8_t session = taskSessionState(task);
  // Closing or a requested deletion wins over an open session, and the restart flag counts only
  // while the session is open.
  b[1] = task.deletionState == 1 || session == 2 ? 3 : session == 1 ? (task.restartSession != 0 ? 2 : 1) : 0;
  b[2] = task.activeOperationKind & 3;
  b[3] = facts.facts[kFactTaskStoreWritable];
  b[4] = facts.facts[kFactRunHostOpen];
  b[5] = facts.facts[kFactWorkerAvailability] & 7;
  b[6] = facts.facts[kFactConfigurationMismatch];
  b[7] = taskIsFresh(task) ? 1 : 0;
  CheckpointRecord current;
  // Bytes 8 to 10 stay 0 when the task has no checkpoint. The record borrows the task's texts, so
  // it is used only within this call.
  if (taskCheckpointRecord(task, current)) {
    b[8] = task.checkpointAnchor == 1 ? 1 : 0;
    b[9] = checkpointConsistent(task, current) ? 1 : 0;
    b[10] = checkpointCoversTask(task, current) ? 1 : 0;
  }
  b[11] = facts.facts[kFactWorkspaceMatches];
  b[12] = facts.facts[kFactWorkspaceEpochCurrent];
  b[13] = facts.facts[kFactWorkspaceKnown];
  b[14] = task.recoveryFailed != 0 ? 1 : 0;
  // No state of this application makes a task's history read-only: an archived task is byte 0,
  // with a reason of its own after this byte's.
  b[15] = 0;
  return a;
}

// Only the runtime's address is kept, so the runtime must outlive the returned callbacks.
FollowUpCallbacks runtimeFollowUpCallbacks(TaskRuntime& runtime) noexcept { return {&runtime, &persistThunk, &deleteThunk}; }

// foldFollowUp acts differently on each answer: 3 leaves the record for another pass, 1 and 2
// close it, and 2 also sets the task's mark to 6.
std::uint8_t persistForFollowUp(Workbench& wb, const CheckpointOverride& override) noexcept {
  auto saved = persistWorkbench(wb, override);
  if (saved) return 0;
  if (saved.error() == Error::TaskPersistenceOutcomeUnknown) return 2;
  if (saved.error() == Error::TaskBusy) return 3;
  return 1;
}

void deleteCheckpointIfStoreOpen(TaskRuntime& runtime, const CheckpointRecord& reference) noexcept {
  // A negative folder descriptor means the store is not open; the file is then left where it is.
  if (runtime.workbench->checkpointFolder < 0) return;
  deleteCheckpointFile(runtime.io, runtime.workbench->checkpointFolder, reference);
}

// A checkpoint that could not be written is said in the log with its reason; the Run's record
// keeps the failure for the page until the next checkpoint covers the Run.
void logFailedExport(std::uint64_t taskId, std::uint8_t failure) noexcept {
  const auto words = vocab::kCheckpointAttempt.words;
  const std::size_t i = failure & 7;
  // The mask limits the index to 0 to 7, and the size test covers a shorter word list, which falls
  // back to a general word.
  const std::string_view word = i < words.size() ? words[i] : std::string_view("export_failed");
  // Building the message allocates and can throw, which would end the program in a noexcept
  // function. The fallback is a fixed text that needs no joining.
  try {
    appLog(LogLevel::Warn, "Checkpoint export failed task=" + std::to_string(taskId) + " reason=" + std::string(word));
  } catch (...) {
    appLog(LogLevel::Warn, "Checkpoint export failed");
  }
}

// True means the record was closed and the task may have changed; false means the record was left
// as it was, either because it holds no result or because the save must wait.
bool foldFollowUp(Workbench& wb, TaskSlot& task, RunFollowUp& record, const FollowUpCallbacks& callbacks) noexcept {
  const std::uint32_t state = record.state.load(std::memory_order_acquire);
  if (state == 2) {
    // Failure 3 is folded like the others but leaves no line in the log.
    if (record.resultTag == 1 && record.failure != 3) logFailedExport(task.id, record.failure);
    // A failed export (or a mark to set): the task's mark takes the record's value, which a
    // failed export leaves at the task's current mark, so nothing else changes.
    const std::uint8_t value = record.resultTag == 1 ? task.checkpointAttempt : static_cast<std::uint8_t>(record.value & 7);
    if (value != task.checkpointAttempt) {
      const std::uint8_t old = task.checkpointAttempt;
      task.checkpointAttempt = value;
      // The new mark is set before the save so that the save contains it, and put back if the save
      // does not succeed. The record is closed either way, so this mark is not tried again.
      if (callbacks.persist == nullptr || callbacks.persist(callbacks.context, CheckpointOverride{}) != 0) {
        task.checkpointAttempt = old;
      }
    }
    closeRecord(record, false);
    return true;
  }
  if (state != 3) return false;
  const CheckpointRecord& exported = record.checkpoint;
  const CoverageRange range = applyCheckpointCoverage(task, exported);
  if (!range.ok) {
    // It does not continue the task's history: dropped, and its file with it.
    task.checkpointAttempt = 7;
    if (callbacks.persist != nullptr) (void)callbacks.persist(callbacks.context, CheckpointOverride{});
    // `exported` refers into the record, and closing the record clears its numbers. The copy keeps
    // the generation, size and digest that name the file to delete.
    const CheckpointRecord reference = exported;
    closeRecord(record, false);
    if (callbacks.deleteFile != nullptr) callbacks.deleteFile(callbacks.context, reference);
    return true;
  }
  TaskCheckpoint fresh;
  if (!budgetedCheckpoint(wb, exported, fresh)) {
    // No room to keep it: as a failed persist.
    undoCheckpointCoverage(task, range);
    closeRecord(record, false);
    return true;
  }
  // Coverage is already marked here, so the Workbench being saved agrees with the checkpoint given
  // as the override. Without a persist callback the answer counts as a plain failure.
  const std::uint8_t answer = callbacks.persist == nullptr
                                  ? 1
                                  : callbacks.persist(callbacks.context, CheckpointOverride{task.id, &fresh, 1, 1});
  // The copied texts and the coverage marks are taken back, but the record keeps state 3, its own
  // texts and its lease. The next pass therefore starts from the same point.
  if (answer == 3) {
    // Refused only because another write is under way: the record waits for a later pass.
    freeTaskCheckpointTexts(wb, fresh);
    undoCheckpointCoverage(task, range);
    return false;
  }
  if (answer != 0) {
    freeTaskCheckpointTexts(wb, fresh);
    undoCheckpointCoverage(task, range);
    // After an unknown outcome the saved history may already name the new file, so the mark
    // records the doubt and the file is not deleted here.
    if (answer == 2) task.checkpointAttempt = 6;
    closeRecord(record, false);
    return true;
  }
  // The old checkpoint's numbers are copied out before it is overwritten, for the file deletion
  // below. The text pointers are cleared because they are borrowed from texts freed just after.
  CheckpointRecord superseded;
  const bool hadOld = taskCheckpointRecord(task, superseded);
  superseded.sessionId = nullptr;
  superseded.modelName = nullptr;
  if (hadOld) freeTaskCheckpointTexts(wb, task.checkpoint);
  // This hands the budgeted texts in `fresh` over to the task, so `fresh` must not be freed after
  // this line.
  task.checkpoint = fresh;
  task.hasCheckpoint = 1;
  task.checkpointAnchor = 1;
  task.checkpointAttempt = 0;
  closeRecord(record, true);
  // Runs after the save, so the stored history no longer needs the old file. If both records name
  // the same file, deleting it would remove the checkpoint just adopted. The comparison relies on
  // closeRecord having kept the numbers of an adopted record.
  if (hadOld && !sameCheckpoint(superseded, record.checkpoint) && callbacks.deleteFile != nullptr) {
    callbacks.deleteFile(callbacks.context, superseded);
  }
  return true;
}

FollowUpSweep foldFollowUps(TaskRuntime& runtime, const std::uint8_t* runsDue) noexcept {
  Workbench& wb = *runtime.workbench;
  const FollowUpCallbacks callbacks = runtimeFollowUpCallbacks(runtime);
  FollowUpSweep out;
  for (std::size_t index = 0; index < kTaskRows; ++index) {
    TaskSlot& task = wb.tasks[index];
    if (task.present == 0) continue;
    if (runsDue == nullptr || runsDue[index] != 0) for (RunSlot& run : task.runs) {
      // A Run's record is folded only after its completion was absorbed; until then it is skipped
      // and a later sweep picks it up.
      if (run.present == 0 || run.completionAbsorbed == 0) continue;
      if (foldFollowUp(wb, task, run.followUp, callbacks)) out.changed = true;
    }
    for (CompactionRow& row : task.compacts) {
      if (row.present == 0 || compactLatch(row) != 2) continue;
      if (foldFollowUp(wb, task, row.followUp, callbacks)) out.changed = true;
    }
  }
  return out;
}

// The tests on Runs and compactions repeat those in foldFollowUps and must stay in step with them,
// or this could report a wait for a record that the sweep never reaches.
bool followUpAwaitsSave(const Workbench& wb) noexcept {
  for (const TaskSlot& task : wb.tasks) {
    if (task.present == 0) continue;
    for (const RunSlot& run : task.runs) {
      if (run.present != 0 && run.completionAbsorbed != 0 && run.followUp.state.load(std::memory_order_acquire) == 3) {
        return true;
      }
    }
    for (const CompactionRow& row : task.compacts) {
      if (row.present != 0 && compactLatch(row) == 2 && row.followUp.state.load(std::memory_order_acquire) == 3) {
        return true;
      }
    }
  }
  return false;
}

// Does nothing when the task is unknown or has no change under way, so a second end without
// `recover` has no effect.
void endApprovalChangeRecord(Workbench& wb, std::uint64_t taskId, std::uint8_t code, bool recover) noexcept {
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr || task->approvalChange.present == 0) return;
  ApprovalChangeRecord& change = task->approvalChange;
  if (change.writeBytes != nullptr) {
    std::memset(change.writeBytes, 0, change.writeLength);
    wb.allocator->free(change.writeBytes, change.writeLength, 1);
  }
  change.writeBytes = nullptr;
  change.writeLength = 0;
  change.hasWriteBytes = 0;
  freeCheckpointTexts(*wb.allocator, change.pending);
  change.pending = CheckpointRecord{};
  change.hasPending = 0;
  if (recover) {
    change.endCode = code & 15;
    change.hasEndCode = 1;
    change.state = 5;
    return;
  }
  // `change` refers into the task, so its identity has to be copied into the summary before the
  // record is cleared.
  task->endedApprovalChange = EndedApprovalChange{1, change.identity, code, {1, 1, 1}};
  change = ApprovalChangeRecord{};
}

void endApprovalChange(TaskRuntime& runtime, std::uint64_t taskId, std::uint8_t code, bool recover) noexcept {
  Workbench& wb = *runtime.workbench;
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr || task->approvalChange.present == 0) return;
  CheckpointRecord pending;
  // The pending checkpoint's numbers are taken now because endApprovalChangeRecord clears them.
  // The text pointers are dropped from the copy, since that call also frees the texts.
  const bool hadPending = task->approvalChange.hasPending != 0;
  if (hadPending) {
    pending = task->approvalChange.pending;
    pending.sessionId = nullptr;
    pending.modelName = nullptr;
  }
  CheckpointRecord current;
  const bool hasCurrent = taskCheckpointRecord(*task, current);
  endApprovalChangeRecord(wb, taskId, code, recover);
  // If the task has adopted the pending checkpoint, both records name one file, and deleting it
  // would leave the task pointing at nothing.
  if (!hadPending || taskRuntimeShuttingDown(runtime) || (hasCurrent && sameCheckpoint(current, pending))) return;
  if (wb.checkpointFolder >= 0) startCheckpointDeleteJob(runtime, pending);
}

void endApprovalChangeOnReleaseFailure(Workbench& wb, std::uint64_t taskId) noexcept {
  TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr) return;
  // Only an open session is marked for restart. Both flags are set even if no approval change is
  // under way, in which case the last call does nothing.
  if (taskSessionState(*task) == 1) task->restartSession = 1;
  task->releaseFailed = 1;
  endApprovalChangeRecord(wb, taskId, 7, false);
}

bool executionBindingUsable(const ExecutionConfigSlot& e) noexcept {
  return e.installed && e.ready && !e.changing && e.revision != 0 && !e.providerId.empty() && !e.credential.empty() &&
         !e.modelId.empty() && e.admissionReason == kAdmissionNone;
}

bool executionBindingMatches(const ExecutionConfigSlot& e, std::uint8_t protocol, std::string_view model, bool a,
                             bool b) noexcept {
  if (!executionBindingUsable(e) || static_cast<std::uint8_t>(e.protocol) != protocol) return false;
  // With no selection source recorded, the given model is not compared at all and the caller's two
  // answers decide.
  if (e.selectionSourceId.empty()) return a && b;
  return model == e.modelId;
}

bool executionConfigReady(const TaskRuntime& runtime) noexcept {
  return runtime.execution != nullptr && executionBindingUsable(*runtime.execution) &&
         runtime.execution->selectionSourceId.empty() && runtime.execution->catalog.accepts != nullptr;
}

PendingHostRequestFacts pendingHostRequestFacts(TaskSessionSlot& slot) noexcept {
  PendingHostRequestFacts facts;
  // The lock keeps the run id and the sequence from the same request. They are copied out so that
  // the caller works without the lock; with no request pending, the zero defaults are returned.
  lockTaskSessionSlot(slot);
  if (slot.requestPending) {
    facts.runId = slot.currentRunId;
    facts.sequence = slot.requestSequence;
    facts.present = true;
  }
  unlockTaskSessionSlot(slot);
  return facts;
}

}  // namespace app
