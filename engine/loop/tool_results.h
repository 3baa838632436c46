// What the turn loop does with a batch's results before the next turn: the texts it may add to
// the tool-result message after the results, each at most once per run, and the rules that read
// a result (an obligation's Bash run, an environment fault).
//
// Texts follow the results in this order: the PostToolUse context, the verification checkpoint
// (694 bytes), the requirement-ledger instruction (1734 bytes), the verification freshness
// reminder (317 bytes), a lexical obligation (420 or 441 bytes).
#pragma once

#include <cstdint>
#include <string_view>

namespace engine::loop {

// The run stops with tool_loop once this many results were non-recoverable system errors.
inline constexpr std::uint32_t kEnvironmentFaultLimit = 3;

// True when a Bash call's output is a "quarniks.bash-result.v2" document whose top-level
// "exit_code" is 0. A command that only prints such text does not count.
[[nodiscard]] bool bashResultSucceeded(std::string_view output);

inline constexpr std::string_view kVerificationCheckpointText =
    "[verification checkpoint]\n"
    "A post-mutation verification command succeeded. Before doing more work:\n"
    "1. Re-read the ORIGINAL task statement and check each explicitly requested behavior "
    "or requirement is actually implemented \xE2\x80\x94"
    " visible tests passing does not prove the statement is satisfied (test suites "
    "routinely cover less than what was asked).\n"
    "2. Compare the implementation and exact user-visible behavior with the nearest "
    "existing repository tests/contracts.\n"
    "3. If the requested behavior is satisfied, run at most one proportionate regression "
    "check and finish.\n"
    "4. Continue editing only when a concrete failure or unmet requirement justifies it.\n"
    "Do not add unrelated tests, docs, or refactors.";

inline constexpr std::string_view kRequirementLedgerInstructionText =
    "[requirement ledger]\n"
    "Before going further: decompose the task statement AND every host-injected "
    "requirement (the attempt-history verdict note and any task obligations, when "
    "present) into your task list (TaskCreate) \xE2\x80\x94"
    " these are your acceptance criteria, one item per explicitly requested behavior or "
    "requirement, including edge conditions the statement names. Every conditional "
    "clause, named boundary (empty/zero/duplicate/ordering/case), requested output "
    "artifact, and artifact a verifier reason names as missing is a candidate item \xE2\x80\x94"
    " a statement with many clauses deserves many items. Your Definition of Done: every "
    "acceptance criterion verified by a check you actually executed in this session (a "
    "command, a test, an observed output) \xE2\x80\x94"
    " asserting it works without running anything is not verification. Close inapplicable "
    "items with a short reason. Keep the ledger current as you work.\n"
    "When your plan fixes a concrete choice (a level, a format, an algorithm, a name), "
    "record it as a one-line decision (KgRemember, kind=decision). Before your final "
    "answer, re-check each recorded decision against your actual changes: honored, or "
    "explicitly revised with a reason. If you discover a defect you decide not to fix, "
    "record it as an open task item instead of prose. When a convention is NOT stated by "
    "the task (accepted input values, an output field's exact shape, an argv form), "
    "search the repository for prior art before inventing one \xE2\x80\x94"
    " existing tests, caches, and sibling call sites usually already pin it. Prior art "
    "only fills gaps: when any explicit signal in your inputs conflicts with repository "
    "convention, the input wins \xE2\x80\x94"
    " Garbage In, Garbage Out \xE2\x80\x94"
    " so audit what your inputs actually say before reaching for convention.";

inline constexpr std::string_view kVerificationFreshnessText =
    "[verification freshness]\n"
    "This mutation happened after a successful verification; that verification no longer "
    "covers the current state.\n"
    "1. Re-run the relevant verification before finishing.\n"
    "2. Verification is for confirming behavior \xE2\x80\x94"
    " do not rewrite already-passing implementations without a concrete failing reason.";

inline constexpr std::string_view kLexicalCoverageObligationText =
    "[lexical-coverage-obligation] The current user query requires enumeration coverage. "
    "A governed KgRecall seed committed, but no lexical-query-plan-v3 semantic_expansion "
    "batch has committed. Before any final answer or abstention, call KgRecall once with "
    "intent=enumeration and 2-4 distinct non-exact variants; the host will execute the "
    "whole batch. A seed miss or partial hit cannot justify completeness or "
    "unavailability.";

inline constexpr std::string_view kLexicalEvidenceObligationText =
    "[lexical-evidence-obligation] The enumeration batch committed and returned "
    "candidates, but no recalled node has been verified through KgContext. Call KgContext "
    "once on the best node_id from the governed recall result and inspect its "
    "authoritative text, graph scope, evidence, freshness, and supersession signals. Do "
    "not fan out to more nodes unless that result explicitly signals contradiction, "
    "supersession, truncation, or missing evidence.";

}  // namespace engine::loop
