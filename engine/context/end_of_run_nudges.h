// The small operations and texts of the end-of-run nudges: when the model proposes to finish,
// the turn loop may send the run back once more with a host-written user message that names
// what is still missing (a verification after the last change, open ledger items, a rule the
// agent wrote in an earlier attempt, an unfinished knowledge-graph enumeration).
//
// Here: choosing and marking the next task obligation, the nudge texts, the knowledge-graph
// enumeration gate, and the nudges' log lines (module "agent", info). The order of the gates,
// their budgets in the run and the turn mechanics belong to the turn loop.
//
// Pure functions, except kgEnumerationGate, which takes the enumeration state's lock while it
// reads, and the log operations. Everything runs on the run's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/tool_schema.h"
#include "engine/run/task_obligations.h"
#include "engine/support/kg_state.h"

namespace engine::context {

inline constexpr std::uint8_t kMaxVerificationNudges = 2;
inline constexpr std::uint8_t kMaxLedgerNudges = 2;

// ---- task obligations ----

// The first obligation that is neither satisfied nor nudged; none at once when the table's
// nudges reached kMaxTaskObligationNudges.
[[nodiscard]] std::optional<std::size_t> nextUnmetObligation(const run::TaskObligationTable& table) noexcept;

// Sets the obligation's nudged flag and counts the nudge (saturating). An index past the table
// changes nothing.
void markObligationNudged(run::TaskObligationTable& table, std::size_t index) noexcept;

// The "[task obligation]" message: the rule the agent wrote, and the command text it requires.
[[nodiscard]] std::string taskObligationNudgeText(std::string_view rule, std::string_view needle);

// ---- requirement ledger and verification texts ----

// The "[requirement ledger]" message for `open` items still open on the ledger.
[[nodiscard]] std::string requirementLedgerNudge(std::uint64_t open);

// The verification obligation after a change, when the last verification failed and when none
// followed the change.
inline constexpr std::string_view kVerificationFailedNudgeText =
    "[verification obligation]\n"
    "You are about to finish, but the last verification attempt after your file mutations FAILED "
    "and no successful verification has followed. Before your final answer:\n"
    "1. Fix the failure and re-run the verification, or\n"
    "2. If the failure is expected or out of scope, state the failing status explicitly and "
    "honestly in your final answer.\n"
    "Do not imply the change was verified.";

inline constexpr std::string_view kVerificationMissingNudgeText =
    "[verification obligation]\n"
    "You are about to finish, but the last file mutation has not been followed by a successful "
    "verification run. Before your final answer:\n"
    "1. Run the most relevant verification command (the project's tests, the task's acceptance "
    "checks, or a direct execution of the changed code).\n"
    "2. If it fails, fix the code and verify again.\n"
    "3. Only then give your final answer.\n"
    "If no verification command can exist for this change, state that explicitly in your final "
    "answer instead of implying it was verified.";

// Every ledger item is closed but the ledger holds 1 to 3 items.
inline constexpr std::string_view kLedgerShallowNudgeText =
    "[requirement ledger]\n"
    "You are about to finish and every ledger item is closed \xE2\x80\x94 but the ledger is very "
    "short. Re-scan the task statement once before your final answer: every conditional clause, "
    "named edge case (empty/zero/duplicate/ordering/case), and requested output artifact should "
    "map to an item you verified by an executed check. Add and verify anything you missed; if the "
    "statement genuinely has this few requirements, state that explicitly and finish.";

// Files were changed and no ledger was ever recorded.
inline constexpr std::string_view kLedgerCoverageNudgeText =
    "[requirement ledger]\n"
    "You are about to finish after making changes, but never recorded a requirement ledger. "
    "Before your final answer: re-check the task statement and confirm each explicitly requested "
    "behavior is implemented \xE2\x80\x94 if there are multiple requirements, record and close them "
    "now; if it is a single requirement, state that explicitly.";

// ---- knowledge-graph enumeration ----

inline constexpr std::uint8_t kEnumerationNothingPending = 0;
inline constexpr std::uint8_t kEnumerationCoveragePending = 1;
inline constexpr std::uint8_t kEnumerationEvidencePending = 2;

// Whether a final answer must wait for an enumeration: nothing pending unless the run offers
// "KgRecall" and a governed seed was committed for a query that needs enumeration (the state's
// intent, or `intentOverride`, the side judge's answer). Then, once the expansion batch
// committed, evidence is pending when "KgContext" is offered, the batch returned candidates and
// none was verified; before that, coverage is pending. Reads the state under its lock.
[[nodiscard]] std::uint8_t kgEnumerationGate(const support::KgEnumerationState& state,
                                             std::span<const providers::ToolDefinition> offeredTools,
                                             bool intentOverride);

// The final-answer rejections for coverage and for evidence.
inline constexpr std::string_view kLexicalCoverageRejectedText =
    "[lexical-coverage-rejected-final] Your proposed final answer was rejected by the host because "
    "enumeration coverage is still pending. Do not answer yet. Call KgRecall now with "
    "lexical-query-plan-v3, intent=enumeration, stage=semantic_expansion, and one fixed batch of "
    "2-4 distinct non-exact variants. After the batch receipt, answer from the merged evidence.";

inline constexpr std::string_view kLexicalEvidenceRejectedText =
    "[lexical-evidence-rejected-final] Your proposed final answer was rejected because the "
    "enumeration candidates remain unverified. Do not repeat KgRecall. Call KgContext once on the "
    "best node_id returned by the governed recall batch, inspect its graph and governance receipt, "
    "then produce the final answer. Only inspect another node if the first result explicitly "
    "signals contradiction, supersession, truncation, or missing evidence.";

// ---- log lines ----
// Each *Line builds the text; the log operation writes it at info, module "agent". `n` is the
// nudge count after this nudge.

[[nodiscard]] std::string verificationGateNudgeLine(std::uint8_t n);
[[nodiscard]] std::string ledgerOpenNudgeLine(std::uint8_t n, std::uint64_t open);
[[nodiscard]] std::string ledgerShallowNudgeLine(std::uint8_t n, std::uint64_t items);
[[nodiscard]] std::string ledgerCoverageNudgeLine(std::uint8_t n);
[[nodiscard]] std::string taskObligationNudgeLine(std::uint8_t n, std::string_view needle);

void logVerificationGateNudge(std::uint8_t n) noexcept;
void logLedgerOpenNudge(std::uint8_t n, std::uint64_t open) noexcept;
void logLedgerShallowNudge(std::uint8_t n, std::uint64_t items) noexcept;
void logLedgerCoverageNudge(std::uint8_t n) noexcept;
void logTaskObligationNudge(std::uint8_t n, std::string_view needle) noexcept;

}  // namespace engine::context
