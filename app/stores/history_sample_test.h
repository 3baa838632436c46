// Test helper: a valid Workbench with two tasks that touches every record of the history, and
// the storage its texts and lists live in.
//
// Task 7 (workspace 3, manual): title the single byte 0xFF, a checkpoint, one compaction, a full
// UI-history ring (head 3) with a reviewer's answer and permission blocks, and three Runs:
//   11 completed: text input, two tool rows (file references with and without a range), a
//      modified change with an artifact and a moved change; generation 9007199254740993;
//   12 failed (tool_failure): skill input with two argument values;
//   13 running, the active operation: multimodal input with an image and a file.
// Its next run generation is 18446744073709551615.
// Task 8 (workspace 5, automatic, archived): no runs, no operation, no checkpoint.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/stores/workbench.h"

namespace app::testing_sample {

// Owns the Workbench together with the bytes and arrays that its ByteText and List fields point
// into. Those fields hold only a pointer and a length, so they are valid only while this object
// lives. The containers are deques because push_back on a deque leaves earlier elements where they
// are, so views taken before stay good.
struct SampleWorkbench {
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
  std::deque<std::string> texts;
  std::deque<std::vector<std::uint64_t>> u64s;
  std::deque<std::vector<ByteText>> textLists;
  std::deque<std::vector<RunAttachment>> attachments;
  std::deque<std::vector<FileRef>> fileRefs;
  std::deque<std::vector<ToolRow>> tools;
  std::deque<std::vector<FileChange>> changes;
  std::unique_ptr<RunSlot[]> runs;
  std::unique_ptr<CompactionRow[]> compacts;

  // Moves the string into texts and returns a view of the stored copy. A short string may keep its
  // characters inside the string object itself, so a vector here could break earlier views when it
  // grows. Empty input gives a view of length 0 with a non-null pointer.
  ByteText keep(std::string s) {
    texts.push_back(std::move(s));
    return ByteText{texts.back().data(), texts.back().size()};
  }
  // Records the vector's current pointer and size, so call it on a vector already in its final
  // place and filled. Growing or reassigning that vector afterwards would leave the List stale.
  template <typename T>
  static List<T> listOf(std::vector<T>& v) {
    return List<T>{v.data(), v.size()};
  }

  // Takes a position, not a run id: run(0) is the run with id 11. Valid only after
  // makeSampleWorkbench has allocated the three slots. The task accessors likewise map ids 7 and 8
  // to table slots 2 and 5, so ids and positions differ.
  RunSlot& run(std::size_t i) { return runs[i]; }
  TaskSlot& task7() { return wb->tasks[2]; }
  TaskSlot& task8() { return wb->tasks[5]; }
};

// Puts a run into its finished state by taking the latch from 0 through 1 to 2 around the write of
// the completion. Expects a run whose latch is still 0. The last two flags mark the result as
// already absorbed and folded.
inline void publish(RunSlot& r, std::uint8_t phase, std::uint8_t outcome, std::uint8_t cause, bool causePresent) {
  RunCompletion c;
  c.present = 1;
  c.phase = phase;
  c.outcome = outcome;
  c.cause = cause;
  c.causePresent = causePresent ? 1 : 0;
  std::uint8_t expected = 0;
  r.completionLatch.compare_exchange_strong(expected, 1);
  r.completion = c;
  // The release store must follow the write of completion: a thread that reads 2 with acquire
  // order then sees the whole record.
  r.completionLatch.store(2, std::memory_order_release);
  r.completionAbsorbed = 1;
  r.completionFolded = 1;
}

// Fills the two workspaces first, then task 7 with its runs, compaction and ring, then task 8.
// Only the allocator's address is stored, so the allocator must outlive the returned sample. Ids,
// epochs and activity orders refer to each other across records, so a change to one usually needs
// a change to its partners.
inline std::unique_ptr<SampleWorkbench> makeSampleWorkbench(const StateAllocator& allocator) {
  auto s = std::make_unique<SampleWorkbench>();
  Workbench& wb = *s->wb;
  wb.allocator = &allocator;
  // Each counter is one above the highest value used below: workspace id 5, workspace recent order
  // 4, task id 8 and task recent order 11.
  wb.nextWorkspaceId = 6;
  wb.nextWorkspaceRecentOrder = 5;
  wb.nextTaskId = 9;
  wb.nextTaskRecentOrder = 12;
  wb.defaultApprovalMode = 1;

  WorkspaceRow& manual = wb.workspaces[1];
  manual.present = 1;
  manual.id = 3;
  manual.epoch = 2;
  manual.canonicalRoot = s->keep("/home/user/project");
  manual.displayName = s->keep("project");
  manual.visible = 1;
  manual.recentOrder = 4;
  WorkspaceRow& automatic = wb.workspaces[4];
  automatic.present = 1;
  automatic.id = 5;
  automatic.epoch = 1;
  automatic.automatic = 1;
  automatic.canonicalRoot = s->keep("/home/user/.orvane/automatic/t8");
  automatic.displayName = s->keep("t8");
  // The link runs both ways: task 8 names workspace 5 with the same epoch and root path.
  automatic.owningTask = 8;

  // Fixed arrays rather than vectors, because the rows contain atomic latches and cannot be moved
  // by a growing container.
  s->runs = std::make_unique<RunSlot[]>(3);
  s->compacts = std::make_unique<CompactionRow[]>(1);

  TaskSlot& t = s->task7();
  t.present = 1;
  t.id = 7;
  t.recentOrder = 10;
  t.completionSeenRunId = {11, 1};
  t.workspaceId = 3;
  t.workspaceEpoch = 2;
  t.workspaceRoot = s->keep("/home/user/project");
  // The byte 0xFF never occurs in valid UTF-8, so this title shows whether code keeps raw bytes
  // intact.
  t.title = s->keep("\xFF");
  t.approvalRevision = 3;
  t.bindingEpoch = 4;
  t.executionGeneration = 2;
  t.protocol = 1;
  t.model = s->keep("model-large");
  t.bindingState = 2;
  // The largest 64-bit unsigned value; adding one would wrap to 0.
  t.nextRunGeneration = 18446744073709551615ULL;
  t.activeOperationId = 13;
  t.activeOperationKind = 1;
  t.hasCheckpoint = 1;
  t.checkpoint.blobGeneration = 2;
  t.checkpoint.blobByteSize = 4096;
  // Gives the bytes 0xA0 to 0xBF, all different, so a swapped or dropped byte shows up.
  for (int i = 0; i < 32; ++i) t.checkpoint.blobDigest[i] = static_cast<std::uint8_t>(0xA0 + i);
  t.checkpoint.logicalSessionId = s->keep("session-7");
  // Run 11 and compaction 1 both exist below, and the checkpoint's binding epoch equals the
  // task's.
  t.checkpoint.lastRunId = 11;
  t.checkpoint.lastCompactId = 1;
  t.checkpoint.model = s->keep("model-large");
  t.checkpoint.terminalKind = 1;
  t.checkpoint.terminalId = 1;
  t.checkpoint.bindingEpoch = 4;
  t.checkpointAnchor = 1;
  // The lists can be set before the rows are filled, since they point at the arrays and the arrays
  // do not move.
  t.runs = {s->runs.get(), 3};
  t.compacts = {s->compacts.get(), 1};

  // Sets the fields all three runs share; execution generation, protocol and model repeat the
  // task's own values.
  auto common = [&](RunSlot& r, std::uint64_t id, std::uint64_t generation) {
    r.present = 1;
    r.id = id;
    r.generation = generation;
    r.executionGeneration = 2;
    r.executionProtocol = 1;
    r.executionModel = s->keep("model-large");
  };

  // Run 11: completed, with tool rows and file changes.
  RunSlot& r1 = s->run(0);
  // This is 2^53 + 1, which a double cannot hold: a trip through one would give 9007199254740992.
  common(r1, 11, 9007199254740993ULL);
  r1.coverage = 1;
  r1.input.kind = 0;
  r1.input.text = s->keep("fix the \"quoted\" bug\n\ttabbed \x01 control");
  // Offsets into this text count bytes. "Looking..." is 10 bytes and the euro sign 3, so 13 falls
  // right after the sign, though only 11 characters precede it. The full length is 19, and
  // capacity equals length, so the buffer has no spare room.
  s->texts.push_back("Looking...\xE2\x82\xAC Done.");
  r1.assistant.data = s->texts.back().data();
  r1.assistant.length = r1.assistant.capacity = s->texts.back().size();
  s->u64s.push_back({13});
  r1.commentaryEnds = SampleWorkbench::listOf(s->u64s.back());
  s->u64s.push_back({1});  // the piece came before the first tool row
  r1.commentaryOrders = SampleWorkbench::listOf(s->u64s.back());
  r1.hasAssistantOutputKind = 1;
  r1.assistantOutputKind = 0;
  r1.assistantOutputStart = {13, 1};
  // Equals the finish time minus the submit time set below.
  r1.elapsedMs = {1200, 1};
  r1.submittedAtUnixMs = {1700000000000, 1};
  r1.finishedAtUnixMs = {1700000001200, 1};
  r1.usage = {100, 200, 300, 400};
  s->fileRefs.push_back({});
  {
    FileRef withRange;
    withRange.id = s->keep("ref-1");
    withRange.title = s->keep("main.cpp");
    withRange.displayPath = s->keep("src/main.cpp");
    withRange.kind = s->keep("file");
    withRange.locatorKind = 0;
    withRange.locator = s->keep("src/main.cpp");
    withRange.range = {{12, 1}, {14, 7}};
    withRange.hasRange = 1;
    // The copy keeps the range 12 to 14, but hasRange is cleared below, so the flag and not the
    // numbers decides whether a range exists.
    FileRef plain = withRange;
    plain.id = s->keep("ref-2");
    plain.locatorKind = 2;
    plain.locator = s->keep("https://example.invalid/doc");
    plain.hasRange = 0;
    s->fileRefs.back() = {withRange, plain};
  }
  s->tools.push_back({});
  {
    ToolRow read;
    read.present = 1;
    read.id = s->keep("tool-1");
    read.order = 1;
    read.name = s->keep("Read");
    read.input = s->keep("{\"path\":\"src/main.cpp\"}");
    read.progress = s->keep("");
    read.content = s->keep("int main() {}\n");
    read.state = 1;
    read.elapsedMs = 15;
    read.fileRefs = SampleWorkbench::listOf(s->fileRefs.back());
    read.hasFileRefs = 1;
    ToolRow bash;
    bash.present = 1;
    bash.id = s->keep("tool-2");
    bash.order = 2;
    bash.name = s->keep("Bash");
    bash.input = s->keep("make");
    bash.progress = s->keep("building");
    bash.content = s->keep("error: nope");
    bash.state = 2;
    bash.isError = 1;
    bash.elapsedMs = 900;
    bash.contentTruncated = 1;
    bash.redacted = 1;
    s->tools.back() = {read, bash};
  }
  r1.tools = SampleWorkbench::listOf(s->tools.back());
  s->changes.push_back({});
  {
    FileChange modified;
    modified.present = 1;
    // The id is built from the task id, the run generation and the change order, and the artifact
    // repeats the last two; keep them in step.
    modified.id = s->keep("change-7-9007199254740993-3");
    modified.order = 3;
    modified.kind = 1;
    modified.displayPath = s->keep("src/main.cpp");
    modified.beforeBytes = 14;
    modified.afterBytes = 20;
    modified.hasArtifact = 1;
    modified.artifact.runGeneration = 9007199254740993ULL;
    modified.artifact.changeOrder = 3;
    modified.artifact.byteSize = 77;
    // XOR with distinct indexes gives distinct bytes, from 0xAB at 0 to 0xB4 at 31, in a different
    // pattern from the checkpoint digest.
    for (int i = 0; i < 32; ++i) modified.artifact.digest[i] = static_cast<std::uint8_t>(0xAB ^ i);
    modified.diffComplete = 1;
    FileChange moved;
    moved.present = 1;
    moved.id = s->keep("change-7-9007199254740993-4");
    moved.order = 4;
    moved.kind = 3;
    moved.status = 1;
    moved.displayPath = s->keep("docs/new.md");
    moved.fromDisplayPath = s->keep("docs/old.md");
    moved.beforeBytes = 5;
    moved.afterBytes = 5;
    s->changes.back() = {modified, moved};
  }
  r1.fileChanges = SampleWorkbench::listOf(s->changes.back());
  r1.hasFileChangeObservation = 1;
  r1.fileChangeObservation = 1;
  r1.diagnostic = s->keep("");
  // One past the highest order used in this run: tool rows take 1 and 2, file changes 3 and 4, and
  // UI-history entries 5 to 7.
  r1.nextActivityOrder = 8;
  // Cause 0 with causePresent false means no cause, as opposed to a cause whose value is 0.
  publish(r1, 4, 0, 0, false);

  // Run 12: failed, skill input.
  RunSlot& r2 = s->run(1);
  common(r2, 12, 9007199254740994ULL);
  r2.coverage = 2;
  r2.input.kind = 1;
  r2.input.skillId = s->keep("skill.review");
  r2.input.catalogRevision = s->keep("rev-9");
  r2.input.invocationName = s->keep("review");
  r2.input.displayName = s->keep("Review");
  // The second value is empty but still counts, so the list has length 2.
  s->textLists.push_back({s->keep("a"), s->keep("")});
  r2.input.argumentValues = SampleWorkbench::listOf(s->textLists.back());
  r2.diagnostic = s->keep("tool failed");
  r2.diagnosticTruncated = 1;
  r2.finishedAtUnixMs = {1700000005000, 1};
  r2.nextActivityOrder = 3;
  publish(r2, 8, 4, 10, true);

  // Run 13: running, multimodal input.
  RunSlot& r3 = s->run(2);
  common(r3, 13, 9007199254740995ULL);
  // The phase is set directly and publish is not called, so this run has no completion, matching
  // its role as the active operation.
  r3.phase = 1;
  r3.input.kind = 2;
  r3.input.text = s->keep("what is in this picture?");
  s->attachments.push_back({});
  {
    RunAttachment image;
    image.kind = 0;
    image.format = 0;
    // Format 0 is a real value here; the file below leaves this flag unset to show a missing
    // format.
    image.hasFormat = 1;
    image.displayName = s->keep("shot.png");
    image.sizeBytes = 1234;
    RunAttachment file;
    file.kind = 1;
    file.displayName = s->keep("notes.txt");
    file.sizeBytes = 10;
    file.redacted = 1;
    s->attachments.back() = {image, file};
  }
  r3.input.attachments = SampleWorkbench::listOf(s->attachments.back());
  r3.submittedAtUnixMs = {1700000010000, 1};
  r3.diagnostic = s->keep("");
  r3.nextActivityOrder = 4;

  CompactionRow& k = s->compacts[0];
  k.present = 1;
  k.id = 1;
  k.coverage = 1;
  k.afterRunId = 11;
  k.workerState.store(3);
  k.result.phase = 3;
  // Stored after result.phase, in the same order as in publish.
  k.resultLatch.store(2);
  k.beforeContextTokens = 90000;
  k.afterContextTokens = 12000;
  k.usage = {5, 6, 7, 8};
  k.diagnostic = s->keep("compacted 40 turns");

  // A full ring: slot (3 + i) % 8 holds the i-th oldest entry.
  struct Entry { std::uint64_t run, order; std::uint8_t state; int answer; };  // answer: -1 none, 0 user, 1 reviewer
  // Sorted by run and then by order, oldest first. The states cover 0 to 4, and the orders stay
  // below each run's nextActivityOrder.
  const Entry entries[8] = {{11, 5, 0, 1}, {11, 6, 2, 0}, {11, 7, 4, -1}, {12, 1, 1, 0},
                            {12, 2, 3, 0}, {13, 1, 0, -1}, {13, 2, 2, 1}, {13, 3, 4, -1}};
  UiHistoryRing& ring = t.uiHistory;
  ring.head = 3;
  ring.count = 8;
  for (int i = 0; i < 8; ++i) {
    // The entries wrap: i = 0 to 4 fill slots 3 to 7, and i = 5 to 7 fill slots 0 to 2.
    UiHistoryEntry& e = ring.entries[(3 + i) % 8];
    e.requestId = 100 + static_cast<std::uint64_t>(i);
    e.runId = entries[i].run;
    e.order = entries[i].order;
    e.state = entries[i].state;
    e.detail = s->keep("Run command #" + std::to_string(i));
    e.itemCount = 31 + static_cast<std::uint32_t>(i);
    e.agentRequestId = s->keep("agent-req-" + std::to_string(i));
    // The check keeps -1 from being cast to 255, while 0 still counts as an answer.
    if (entries[i].answer >= 0) {
      e.hasAnsweredBy = 1;
      e.answeredBy = static_cast<std::uint8_t>(entries[i].answer);
    }
    if (entries[i].answer == 1) e.reviewReason = s->keep("reads only inside the workspace");
    if (i % 2 == 0) {
      e.hasPermission = 1;
      PermissionBlock& p = e.permission;
      // Needs agentRequestId to be set already; both fields carry the same id.
      p.requestId = e.agentRequestId;
      // Entry 0 has an empty rule id; entries 2, 4 and 6 get rule-2, rule-4 and rule-6.
      p.matchedRuleId = s->keep(i == 0 ? "" : "rule-" + std::to_string(i));
      p.toolNamespace = static_cast<std::uint8_t>(i % 3);
      p.toolName = s->keep("Bash");
      p.toolBinding = s->keep("builtin:Bash");
      p.canonicalArgumentsDigest = s->keep("sha256:00ff");
      p.decision = 1;
      p.source = static_cast<std::uint8_t>(i);
      p.policyGeneration = 17;
      p.usedSessionRule = i == 2 ? 1 : 0;
      if (i == 4) {
        p.hasCallbackOutcome = 1;
        p.callbackOutcome = 1;
      }
    }
  }

  TaskSlot& b = s->task8();
  b.present = 1;
  b.id = 8;
  b.recentOrder = 11;
  b.workspaceId = 5;
  b.workspaceEpoch = 1;
  b.workspaceRoot = s->keep("/home/user/.orvane/automatic/t8");
  b.title = s->keep("second");
  b.archived = 1;
  b.permissionProfile = 1;
  b.permissionInteraction = 1;
  b.approvalRevision = 5;
  b.bindingEpoch = 1;
  b.executionGeneration = 1;
  b.protocol = 3;
  b.model = s->keep("gemini-model");
  b.nextRunGeneration = 1;
  b.checkpointAnchor = 2;
  b.checkpointAttempt = 5;
  // Returning the pointer moves only ownership; the sample stays at its heap address, so every
  // view into it remains valid.
  return s;
}

}  // namespace app::testing_sample
