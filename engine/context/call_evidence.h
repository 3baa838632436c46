// What the finishing gates read from one finished tool call of a batch, in one place so that
// the verification scan, the exploration count and the gate recorders agree on it:
//
// - a call ran when the batch ran it (status Pending: the loop neither answered nor deferred
//   it) and it is not waiting on the host (`pending`);
// - it has file-change evidence when it ran, is not an error and applied at least one change;
// - it produced something when it has file-change evidence, when its change set overflowed or
//   lost a report (a change may have gone unrecorded), or when one of its changes was applied.
//
// Pure reads of the record; safe on any thread that owns the batch.
#pragma once

#include <algorithm>

#include "engine/tools/core/queued_call.h"

namespace engine::context {

[[nodiscard]] inline bool callRan(const tools::QueuedToolCall& call) noexcept {
  return call.status == tools::QueuedCallStatus::Pending && !call.pending;
}

[[nodiscard]] inline bool isAppliedChange(const tools::FileChange& change) noexcept {
  return change.status == tools::FileChangeStatus::Applied;
}

[[nodiscard]] inline bool hasAppliedChange(const tools::QueuedToolCall& call) noexcept {
  return std::any_of(call.fileChanges.begin(), call.fileChanges.end(), isAppliedChange);
}

[[nodiscard]] inline bool hasFileChangeEvidence(const tools::QueuedToolCall& call) noexcept {
  return callRan(call) && !call.isError && hasAppliedChange(call);
}

[[nodiscard]] inline bool callProduced(const tools::QueuedToolCall& call) noexcept {
  return hasFileChangeEvidence(call) || call.changesOverflowed || call.changesLost ||
         hasAppliedChange(call);
}

}  // namespace engine::context
