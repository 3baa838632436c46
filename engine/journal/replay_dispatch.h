// The replay of the two records that open a tool call's life in the journal: dispatch_started
// (the call was dispatched) and formal_decision_batch (the checker decided a batch of candidates
// of one dispatch, before or after it ran).
//
// dispatch_started needs a valid replay class, an id not yet started in the Run, its pre-phase
// rule filter settled, and, when the dispatch received formal pre decisions, an admitted cycle
// with no batch open; it records the dispatch's identity for its dispatch_finished. A batch
// needs a known schema version (1 to 4 or 6), a sound size, its version-6 rule filter, and
// passes every decision through replayFormalDecision in order.
#pragma once

#include <expected>

#include "engine/journal/observation_codec.h"
#include "engine/journal/replay_state.h"

namespace engine::journal {

// dispatchKey, when given, is digestText(record.id), already worked out by the caller.
[[nodiscard]] std::expected<void, Error> replayDispatchStarted(ReplayState& state, const tools::DispatchStarted& record,
                                                               const JournalKey* dispatchKey = nullptr);
[[nodiscard]] std::expected<void, Error> replayFormalDecisionBatch(ReplayState& state,
                                                                   const FormalDecisionBatchRecord& record);

}  // namespace engine::journal
