// The replay of the two gate records that feed the Run's replay state: rule_filter and
// formal_decision. (The other gate and judge records need nothing beyond their strict reading.)
//
// A rule_filter must be sound in itself (schema, id length, proof rule, counts, lowercase hex
// digests), agree with every other filter of its dispatch on the rule binding, and be the only
// filter of its dispatch and phase; it then waits for the record that consumes it. A
// formal_decision goes through replayFormalDecision as a stand-alone decision.
#pragma once

#include <expected>

#include "engine/journal/gate_records.h"
#include "engine/journal/replay_state.h"

namespace engine::journal {

[[nodiscard]] std::expected<void, Error> replayRuleFilter(ReplayState& state, const RuleFilterRecord& record);
[[nodiscard]] std::expected<void, Error> replayFormalDecisionRecord(ReplayState& state,
                                                                    const FormalDecisionRecord& record);

}  // namespace engine::journal
