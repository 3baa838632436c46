// Queued tool calls of one turn and the batch that runs them.
//
// - QueuedToolCall: one tool call from the model's tool_use block to its result, status and
//   file changes. The turn loop owns the list; the batch fills the result fields in place.
// - runToolBatchParallel: runs the pending calls in the model's order, grouping neighbouring
//   calls of equal parallel eligibility; a group of two or more eligible calls runs on worker
//   threads (parallel_batch.h), everything else one call after another on the caller's thread.
//   After each group (and for each pre-executed call) it records task evidence.
// - isParallelEligible: read-only host tools, Task/Agent with a run provider, WebSearch with a
//   child-run provider factory, and the read-only built-in names.
// - releaseQueuedCall and two text probes used around a batch: containsAssertionWord and
//   findJsonBoolField.
//
// A batch stops at the first withdrawn call (HostToolFatal) or executor failure (OutOfMemory);
// calls after it keep their empty results. The batch never changes a call's status.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/spool.h"
#include "engine/tools/core/change_set.h"
#include "engine/tools/core/file_tool_reference.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/core/tool_input.h"

namespace engine::tools {

struct ToolContext;

enum class QueuedCallStatus : std::uint8_t {
  // To be run by the batch.
  Pending = 0,
  // The turn loop already produced the output (isError as the loop set it).
  Resolved = 1,
  // A ReadArtifact call over the recovery allowance; the loop answers it.
  Deferred = 2,
};

struct QueuedToolCall {
  std::string toolName;
  std::string toolUseId;
  // The raw JSON object of the call (possibly replaced by a hook before the batch).
  std::string input;
  // The one decode of `input` that the permission decision read, handed to the tool in turn;
  // null (or another text than `input`): the batch decodes `input` itself.
  std::shared_ptr<const OwnedToolInput> decodedInput;
  // What the model will see as the tool_result content; empty until resolved.
  std::string outputText;
  // The artifact-backed part of a completed result.
  PendingCaptures captures;
  std::optional<PublishedArtifact> artifact;
  std::uint64_t durationMs = 0;
  // Pending results only.
  std::string pendingKind;
  std::string pendingPayload;
  std::vector<ToolFileReference> fileReferences;
  std::vector<FileChange> fileChanges;
  // The pre- and post-state of the call's target file (a completed result's).
  TargetObservation targetObservation;
  QueuedCallStatus status = QueuedCallStatus::Pending;
  bool isError = false;
  // The executor returned a pending result: a host request must be answered first.
  bool pending = false;
  bool changesOverflowed = false;
  bool changesLost = false;
  // Set once the file-change reporting published the changes.
  bool changesPublished = false;
  // The turn loop adopted the result of an early run of this call; it is not run again.
  bool preExecuted = false;
  // Copied from the completed result (the target observation's marker flag).
  bool marker = false;
};

// One call being run. `requestId` is the 12-character id of the model request.
struct BatchCallSlot {
  QueuedToolCall* call = nullptr;
  const ToolContext* context = nullptr;
  std::string_view requestId;
  bool done = false;
  // The call was withdrawn: the batch must stop with HostToolFatal.
  bool fatal = false;
  // The executor failed: the batch must stop with OutOfMemory.
  bool outOfMemory = false;
};

// Runs the slot's call through executeTool and maps the result into the record: completed
// results fill the output, duration, file activity, target observation, changes, body, flags;
// pending results the pending kind, payload and duration and the pending flag; withdrawn
// results only the changes and their flags, and set the slot's fatal flag. An executor failure
// sets the out-of-memory flag. Sets done.
void runQueuedCall(BatchCallSlot& slot) noexcept;

// Moves a completed result into the call's record: output, duration, file activity, target
// observation, changes, captures, body and flags. What runQueuedCall does for a completed call,
// for callers that ran the call elsewhere (an early start).
void takeCompletedResult(QueuedToolCall& call, CompletedCall& result);

// Whether the call may run beside its neighbours on a worker thread.
[[nodiscard]] bool isParallelEligible(const ToolContext& context, const QueuedToolCall& call);

// Runs the batch. Success, HostToolFatal (a withdrawn call) or OutOfMemory (an executor
// failure); the records are updated in place.
[[nodiscard]] std::expected<void, Error> runToolBatchParallel(std::span<QueuedToolCall> calls,
                                                              const ToolContext& context,
                                                              std::string_view requestId);

// Releases what the call owns: unpublished capture spool files are deleted (published blobs
// stay), texts, file activity and changes are cleared. Safe on a call in any state, and twice.
void releaseQueuedCall(QueuedToolCall& call) noexcept;

// True when some six-byte window of the text reads "assert" or "expect", ASCII letters compared
// without regard to case.
[[nodiscard]] bool containsAssertionWord(std::string_view text) noexcept;

// The boolean after the first `"key":` in the text (spaces and tabs skipped): present when the
// value begins with "true" or "false" (the word's end is not examined), else none.
[[nodiscard]] std::optional<bool> findJsonBoolField(std::string_view json,
                                                    std::string_view key) noexcept;

}  // namespace engine::tools
