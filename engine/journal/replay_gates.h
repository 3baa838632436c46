// Reading and replay of ten gate and decision records: progress_updates, stall_gate,
// check_gate, test_integrity, verification_final_gate, rule_bounds_overflow,
// test_weakening_candidate and rule_coverage_gap are checked for form only; rule_filter and
// formal_decision also feed the Run's replay state.
//
// A rule_filter must be sound in itself (schema, id length, proof rule, counts, lowercase hex
// digests), agree with every other filter of its dispatch on the rule binding, and be the only
// filter of its dispatch and phase; it then waits for the record that consumes it. A
// formal_decision goes through replayFormalDecision as a stand-alone decision.
#pragma once

#include <expected>
#include <span>

#include "engine/journal/replay_observations.h"

namespace engine::journal {

[[nodiscard]] std::span<const FieldSpec> progressUpdatesFields() noexcept;
[[nodiscard]] std::span<const FieldSpec> stallGateFields() noexcept;
[[nodiscard]] std::span<const FieldSpec> checkGateFields() noexcept;
[[nodiscard]] std::span<const FieldSpec> testIntegrityFields() noexcept;
[[nodiscard]] std::span<const FieldSpec> verificationFinalGateFields() noexcept;
[[nodiscard]] std::span<const FieldSpec> ruleBoundsOverflowFields() noexcept;
[[nodiscard]] std::span<const FieldSpec> testWeakeningCandidateFields() noexcept;
[[nodiscard]] std::span<const FieldSpec> ruleCoverageGapFields() noexcept;
[[nodiscard]] std::span<const FieldSpec> ruleFilterFields() noexcept;
[[nodiscard]] std::span<const FieldSpec> formalDecisionFields() noexcept;

[[nodiscard]] std::expected<void, Error> replayRuleFilter(ReplayState& state, const RecordFields& record);
[[nodiscard]] std::expected<void, Error> replayFormalDecisionRecord(ReplayState& state, const RecordFields& record);

}  // namespace engine::journal
