/*
 * Checks the availability decision at three depths: hand-made records, taskCanCompact with stub
 * callbacks, and records built from a real Workbench and TaskRuntime. The record tests start from
 * a state that allows recovery and change a few fields, so the expected code shows which rule won.
 * The stubs count calls or keep the request, which shows when the facts are asked for and with
 * what. The last test also holds the record and the decision against the runtime's own functions,
 * so a rule changed on one side alone fails here.
 */
#include "app/commands/compact_availability.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/session_restore.h"

namespace app::commands {
namespace {

// A record of a task without a session whose other facts all allow a recovery.
TaskAvailabilityRecord recoverable() {
  // The fields left at 0 matter as much: no session, no operation, not archived, no rebind and no
  // checkpoint. The fresh flag in field 7 makes up for the missing checkpoint. Unedited, this
  // record decides to {1, 3, 1}, the "recovery required" case below.
  TaskAvailabilityRecord r;
  r.fields[3] = 1;
  r.fields[4] = 1;
  r.fields[7] = 1;
  r.fields[11] = 1;
  r.fields[12] = 1;
  r.fields[13] = 1;
  return r;
}

TEST(CompactAvailabilityTest, DecidesByTheRulesInTheirOrder) {
  struct Case {
    const char* name;
    void (*edit)(TaskAvailabilityRecord&);
    ContinuationAvailability want;
  };
  // Many cases set two obstacles at once and want the code of the earlier rule. "archived" also
  // clears field 3 and still gives 2, not 6; "history not writable" also clears field 7 and gives
  // 6, not 7; "rebind required" also clears field 11 and gives 8, not 9. Reason 10 has two
  // sources: a running Run or compaction, judged before archived, and an unknown workspace, judged
  // after the runtime check. Dropping the second obstacle from a case would leave the order
  // untested there.
  const Case kCases[] = {
      {"open session, whatever else", [](TaskAvailabilityRecord& r) { r = {}; r.fields[1] = 1; r.fields[0] = 1; }, {0, 0, 0}},
      {"restart flag", [](TaskAvailabilityRecord& r) { r.fields[1] = 2; }, {1, 0, 0}},
      {"closing", [](TaskAvailabilityRecord& r) { r.fields[1] = 3; }, {1, 1, 0}},
      {"read-only history first",
       [](TaskAvailabilityRecord& r) { r = {}; r.fields[15] = 1; r.fields[2] = 3; r.fields[0] = 1; }, {1, 12, 0}},
      {"restore running", [](TaskAvailabilityRecord& r) { r.fields[2] = 3; r.fields[0] = 1; }, {1, 4, 0}},
      {"Run running", [](TaskAvailabilityRecord& r) { r.fields[2] = 1; }, {1, 10, 0}},
      {"compaction running", [](TaskAvailabilityRecord& r) { r.fields[2] = 2; r.fields[0] = 1; }, {1, 10, 0}},
      {"archived", [](TaskAvailabilityRecord& r) { r.fields[0] = 1; r.fields[3] = 0; }, {1, 2, 0}},
      {"history not writable", [](TaskAvailabilityRecord& r) { r.fields[3] = 0; r.fields[7] = 0; }, {1, 6, 0}},
      {"no checkpoint for a task that ran", [](TaskAvailabilityRecord& r) { r.fields[7] = 0; r.fields[6] = 1; }, {1, 7, 0}},
      {"rebind required", [](TaskAvailabilityRecord& r) { r.fields[6] = 1; r.fields[11] = 0; }, {1, 8, 0}},
      {"workspace gone", [](TaskAvailabilityRecord& r) { r.fields[12] = 0; r.fields[5] = 3; }, {1, 9, 0}},
      {"runtime unavailable", [](TaskAvailabilityRecord& r) { r.fields[5] = 4; r.fields[13] = 0; }, {1, 11, 0}},
      {"authority unavailable", [](TaskAvailabilityRecord& r) { r.fields[13] = 0; }, {1, 10, 0}},
      {"recovery required", [](TaskAvailabilityRecord&) {}, {1, 3, 1}},
      {"recovery failed before", [](TaskAvailabilityRecord& r) { r.fields[14] = 1; }, {1, 5, 1}},
      {"a checkpoint makes a task that ran recoverable",
       [](TaskAvailabilityRecord& r) { r.fields[7] = 0; r.fields[8] = r.fields[9] = r.fields[10] = 1; }, {1, 3, 1}},
      // A task that ran needs the run host and a checkpoint that is adopted, consistent and
      // covering: any one of the four missing keeps it from recovering.
      {"a task that ran, the run host closed",
       [](TaskAvailabilityRecord& r) { r.fields[7] = 0; r.fields[8] = r.fields[9] = r.fields[10] = 1; r.fields[4] = 0; },
       {1, 7, 0}},
      {"a task that ran, the checkpoint not adopted",
       [](TaskAvailabilityRecord& r) { r.fields[7] = 0; r.fields[9] = r.fields[10] = 1; }, {1, 7, 0}},
      {"a task that ran, the checkpoint not consistent",
       [](TaskAvailabilityRecord& r) { r.fields[7] = 0; r.fields[8] = r.fields[10] = 1; }, {1, 7, 0}},
      {"a task that ran, the checkpoint not covering",
       [](TaskAvailabilityRecord& r) { r.fields[7] = 0; r.fields[8] = r.fields[9] = 1; }, {1, 7, 0}},
      {"a fresh task needs no run host or checkpoint", [](TaskAvailabilityRecord& r) { r.fields[4] = 0; }, {1, 3, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case edits a new record, so the cases do not depend on one another or on their order.
    TaskAvailabilityRecord r = recoverable();
    c.edit(r);
    const ContinuationAvailability got = availabilityFromRecord(r);
    EXPECT_EQ(got.unavailable, c.want.unavailable);
    EXPECT_EQ(got.reason, c.want.reason);
    EXPECT_EQ(got.recoveryAvailable, c.want.recoveryAvailable);
  }
}

// The words the page shows for the reason codes, code by code; past 12 there is none.
TEST(CompactAvailabilityTest, EachReasonCodeHasItsWord) {
  // The position in this array is the reason code, so a new word belongs at the index of its code
  // and the bound of the loop below grows with it.
  const std::string_view kWords[] = {"session_poisoned",
                                     "closing",
                                     "task_archived",
                                     "session_recovery_required",
                                     "session_recovery_in_progress",
                                     "session_recovery_failed",
                                     "persistence_unavailable",
                                     "checkpoint_unavailable",
                                     "execution_rebind_required",
                                     "workspace_unavailable",
                                     "authority_unavailable",
                                     "runtime_unavailable",
                                     "history_read_only"};
  for (std::uint8_t code = 0; code < 13; ++code) EXPECT_EQ(continuationReasonWord(code), kWords[code]) << int(code);
  EXPECT_EQ(continuationReasonWord(13), "");
}

TEST(CompactAvailabilityTest, TaskCanCompactChecksTheTaskBeforeAskingForFacts) {
  auto wb = std::make_unique<Workbench>();
  int calls = 0;
  // The callback is a plain function pointer, so the lambda can capture nothing and reaches the
  // counter through the services' context.
  TaskServices services{&calls, [](void* c, const TaskFactsRequest&) noexcept {
                          ++*static_cast<int*>(c);
                          TaskAdmissionFacts f;
                          f.facts[kFactTaskStoreWritable] = 1;
                          return f;
                        }};
  // No slot is present yet, so id 0 and id 4 both end before the callback.
  EXPECT_FALSE(taskCanCompact(*wb, 0, services));
  EXPECT_FALSE(taskCanCompact(*wb, 4, services));
  // Id 0 names no task, even where a present slot holds 0 with an open session.
  TaskSlot& zero = wb->tasks[2];
  zero.present = 1;
  zero.session.present = 1;
  zero.session.slot = reinterpret_cast<TaskSessionSlot*>(&calls);
  EXPECT_FALSE(taskCanCompact(*wb, 0, services));
  // The slot is emptied again so that the made-up session does not reach the later checks.
  zero = TaskSlot{};
  // A slot that is no longer present is no task, whatever id it still holds.
  TaskSlot& gone = wb->tasks[1];
  gone.id = 4;
  gone.session.present = 1;
  gone.session.slot = reinterpret_cast<TaskSessionSlot*>(&calls);
  EXPECT_FALSE(taskCanCompact(*wb, 4, services));
  // Still zero after four refusals: the lookup fails before any facts are read.
  EXPECT_EQ(calls, 0);
  gone.id = 0;
  gone.session = {};
  TaskSlot& task = wb->tasks[0];
  task.present = 1;
  task.id = 4;
  task.session.present = 1;  // an open session (a slot the test never touches)
  task.session.slot = reinterpret_cast<TaskSessionSlot*>(&calls);
  EXPECT_TRUE(taskCanCompact(*wb, 4, services));
  // One question needs one reading of the facts.
  EXPECT_EQ(calls, 1);
  // From here each flag is set on a task that has just been found available and is cleared before
  // the next, so a false answer comes from that flag alone. The session stays attached throughout,
  // which by itself would read as available.
  task.closeRequested = 1;
  EXPECT_FALSE(taskCanCompact(*wb, 4, services));
  task.closeRequested = 0;
  task.deletionState = 1;
  EXPECT_FALSE(taskCanCompact(*wb, 4, services));
  task.deletionState = 0;
  task.sessionClosing = 1;
  EXPECT_FALSE(taskCanCompact(*wb, 4, services));
  task.sessionClosing = 0;
  // The task is back in its available state and only the facts differ now. This callback ignores
  // its context, so the counter no longer moves.
  services.readAdmissionFacts = [](void*, const TaskFactsRequest&) noexcept {
    TaskAdmissionFacts f;
    f.facts[kFactShuttingDown] = 1;
    return f;
  };
  EXPECT_FALSE(taskCanCompact(*wb, 4, services));
}


// The facts are asked about the task as it stands: its identity, binding and model, and whether
// its session is open or closing (a session left attached after its release is neither).
TEST(CompactAvailabilityTest, TaskCanCompactAsksAboutTheTaskAsItStands) {
  auto wb = std::make_unique<Workbench>();
  TaskFactsRequest seen;
  int calls = 0;
  // Both targets travel behind the single context pointer: the callback copies the request into
  // one and counts in the other.
  struct Probe {
    TaskFactsRequest* seen;
    int* calls;
  } probe{&seen, &calls};
  const TaskServices services{&probe, [](void* c, const TaskFactsRequest& request) noexcept {
                                auto* p = static_cast<Probe*>(c);
                                *p->seen = request;
                                ++*p->calls;
                                TaskAdmissionFacts f;
                                f.facts[kFactTaskStoreWritable] = 1;
                                return f;
                              }};
  TaskSlot& task = wb->tasks[0];
  task.present = 1;
  task.id = 9;
  task.workspaceId = 3;
  task.workspaceEpoch = 5;
  task.workspaceRoot = byteText("/work/project");
  task.executionGeneration = 11;
  task.protocol = 2;
  task.model = byteText("model-a");
  // A task without a session is never available, because the record answers yes for session class
  // 1 alone. The refusal comes after the facts are read, so the request has been captured by then.
  EXPECT_FALSE(taskCanCompact(*wb, 9, services));
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(seen.taskId, 9u);
  EXPECT_EQ(seen.workspaceId, 3u);
  EXPECT_EQ(seen.workspaceEpoch, 5u);
  EXPECT_EQ(seen.workspaceRoot, "/work/project");
  EXPECT_EQ(seen.executionGeneration, 11u);
  EXPECT_EQ(seen.protocol, 2);
  EXPECT_EQ(seen.modelName, "model-a");
  EXPECT_FALSE(seen.sessionOpenOrClosing);

  struct Case {
    const char* name;
    std::uint8_t attached, kind, closing;
    bool openOrClosing;
  };
  // Kind 0 is a live session; kinds 1 and 2 are sessions already closed or released, which no
  // longer count even while attached. The closing flag counts without an attached session too, as
  // the third case shows.
  const Case kCases[] = {
      {"open", 1, 0, 0, true},
      {"closing", 1, 0, 1, true},
      {"closing, the binding handed to the release", 0, 0, 1, true},
      {"released, still attached", 1, 2, 0, false},
      {"closed, still attached", 1, 1, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The session is rebuilt for each case, otherwise the third one, which attaches nothing, would
    // inherit the slot pointer of the second.
    task.session = {};
    if (c.attached != 0) {
      task.session.present = 1;
      task.session.slot = reinterpret_cast<TaskSessionSlot*>(&calls);  // never touched
    }
    task.session.kind = c.kind;
    task.sessionClosing = c.closing;
    // Cleared so that the request of the previous case cannot pass for this one's. The answer
    // itself is dropped, since it differs between the cases and is not what they test.
    seen = {};
    (void)taskCanCompact(*wb, 9, services);
    EXPECT_EQ(seen.sessionOpenOrClosing, c.openOrClosing);
  }
  task.session = {};
  task.sessionClosing = 0;
}

// The record is the one the restore reads, and the task's facts decide: a task without a session
// whose facts allow a restore can be brought back; its workspace gone or moved, it cannot.
TEST(CompactAvailabilityTest, TheRecordIsTheRestoresAndTheWorkspaceRowDecides) {
  auto wb = std::make_unique<Workbench>();
  // Health 1 lets the record say that the history is writable; the case below that sets 3 gets
  // reason 6.
  wb->historyHealth = 1;
  WorkspaceRow& row = wb->workspaces[0];
  row.present = 1;
  row.id = 3;
  // The row and the task agree on id 3 and epoch 2. The case that moves the row to epoch 5 leaves
  // the task at 2, and the workspace no longer matches: reason 9.
  row.epoch = 2;
  TaskRuntime runtime;
  runtime.workbench = wb.get();
  TaskSlot& task = wb->tasks[0];
  task.present = 1;
  task.id = 4;
  task.workspaceId = 3;
  task.workspaceEpoch = 2;
  // Runs the real path from the task through the facts and the record to the decision, and on the
  // way compares the sixteen bytes with those the restore reads.
  auto decide = [&] {
    const TaskAdmissionFacts facts = readTaskAdmissionFacts(&runtime, taskFactsRequest(task));
    const TaskAvailabilityRecord record = taskAvailabilityRecord(*wb, task, facts);
    const TaskAvailability restore = taskSessionAvailability(task, facts);
    EXPECT_EQ(std::memcmp(record.fields, restore.bytes, sizeof(record.fields)), 0);
    const ContinuationAvailability got = compactAvailability(*wb, task, facts);
    // The snapshot shows a task without a session by the runtime's reading of the same rules:
    // the two agree on the reason and on the recovery flag.
    const DetachedContinuation shown = detachedContinuation(task, facts);
    EXPECT_EQ(shown.reason, got.reason);
    EXPECT_EQ(shown.recovery ? 1 : 0, got.recoveryAvailable);
    return got;
  };
  struct Case {
    const char* name;
    void (*edit)(Workbench&, TaskSlot&);
    ContinuationAvailability want;
  };
  // No case attaches a session, so the decision comes from the runtime's rules for detached tasks.
  // Two of the cases with a running operation also set archived: a restore still gives 4 and a
  // compaction 10, not 2.
  const Case kCases[] = {
      {"fresh, nothing in the way", [](Workbench&, TaskSlot&) {}, {1, 3, 1}},
      {"an earlier recovery failed", [](Workbench&, TaskSlot& t) { t.recoveryFailed = 1; }, {1, 5, 1}},
      {"workspace being removed", [](Workbench& w, TaskSlot&) { w.workspaces[0].removalState = 1; }, {1, 9, 0}},
      {"workspace epoch moved", [](Workbench& w, TaskSlot&) { w.workspaces[0].epoch = 5; }, {1, 9, 0}},
      {"workspace row gone", [](Workbench& w, TaskSlot&) { w.workspaces[0].present = 0; }, {1, 9, 0}},
      {"history not writable", [](Workbench& w, TaskSlot&) { w.historyHealth = 3; }, {1, 6, 0}},
      {"archived", [](Workbench&, TaskSlot& t) { t.archived = 1; }, {1, 2, 0}},
      {"a restore running", [](Workbench&, TaskSlot& t) { t.activeOperationKind = 3; t.archived = 1; }, {1, 4, 0}},
      {"a Run running", [](Workbench&, TaskSlot& t) { t.activeOperationKind = 1; }, {1, 10, 0}},
      {"a compaction running", [](Workbench&, TaskSlot& t) { t.activeOperationKind = 2; t.archived = 1; }, {1, 10, 0}},
  };
  for (const Case& c : kCases) {
    c.edit(*wb, task);
    const ContinuationAvailability got = decide();
    EXPECT_EQ(got.unavailable, c.want.unavailable) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
    EXPECT_EQ(got.recoveryAvailable, c.want.recoveryAvailable) << c.name;
    // The cases edit one shared workbench, so what they touch is put back here: the row, the
    // history health and three task fields. A new case that changes another field needs its reset
    // added, or the cases after it start from a different state.
    row = WorkspaceRow{};
    row.present = 1;
    row.id = 3;
    row.epoch = 2;
    wb->historyHealth = 1;
    task.recoveryFailed = 0;
    task.archived = 0;
    task.activeOperationKind = 0;
  }
  // A task whose deletion is requested reads as closing.
  task.deletionState = 1;
  const ContinuationAvailability deleting =
      compactAvailability(*wb, task, readTaskAdmissionFacts(&runtime, taskFactsRequest(task)));
  // Reason 1 without recovery is what session class 3 gives, although this task has no session
  // attached. compactAvailability is asked directly, so the answer comes from the record and not
  // from taskCanCompact's own deletion check.
  EXPECT_EQ(deleting.unavailable, 1);
  EXPECT_EQ(deleting.reason, 1);
  EXPECT_EQ(deleting.recoveryAvailable, 0);
}

}  // namespace
}  // namespace app::commands
