// Reporting the file changes of one batch of tool calls.
//
// After each batch the turn loop calls publishBatchFileChanges. For every call not yet
// published it:
// - derives the would-be changes of a call the loop refused before it ran (status Resolved,
//   no changes of its own): the files an ApplyPatch envelope names, or the target of a Write,
//   Edit or NotebookEdit, all with status Rejected; other tools have none;
// - reports the call's changes to the host as one "file changes" status notice (kind 9);
// - copies them into the run's change log, within its bounds;
// - frees the call's own change entries.
//
// Publishing never fails a call or the turn: a derivation that fails yields no changes, and a
// change log that runs out of room or memory is marked truncated.
//
// Runs on the turn loop's thread; the change log's lock serialises appends with its readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "engine/run/run_status.h"
#include "engine/tools/core/change_set.h"
#include "engine/tools/core/queued_call.h"

namespace engine::tools {

// The run's copies of every published change, for the host and the run's end.
struct RunChangeLog {
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::uint64_t kMaxDiffBytes = 8388608;

  std::mutex mutex;
  std::vector<FileChange> entries;
  // Bytes of the diffs kept in entries; at most kMaxDiffBytes.
  std::uint64_t totalDiffBytes = 0;
  // A change was left out, or kept without its diff.
  bool truncated = false;
};

// Publishes the changes of every call whose changesPublished flag is clear (see above) and sets
// the flag. The notice goes to the queue's reportStatus with the run tag. The log may be null.
void publishBatchFileChanges(std::span<QueuedToolCall> calls, const ToolContext& context,
                             const run::UserMessageQueue& queue, const run::RunTag& runTag,
                             RunChangeLog* log) noexcept;

// The would-be changes of an ApplyPatch call that never ran: one per operation of its envelope
// ("patch", else "input"), created, deleted, modified or moved (locator the move target, from
// locator the old path), status Rejected, without sizes or diff. Paths resolve with the path-
// policy flag clear and relative results join the context's working directory; an operation
// whose path does not resolve is skipped. Nothing for an argument that is missing, cannot be
// decoded or does not parse.
void deriveApplyPatchChanges(ChangeSet& set, const ToolContext& context,
                             std::string_view input) noexcept;

}  // namespace engine::tools
