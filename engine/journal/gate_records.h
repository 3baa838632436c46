// The fourteen gate and decision records of the tool observation journal: what the finishing
// gates, the side-model judge, the test-edit watch and the project-rule and formal-decision
// checks report around a Run. Each record is plain data; its fields are listed by
// visitGateFields in the order the journal writes them, so that the writer and the reader of
// observation_codec.h derive from one description. Also the value vocabularies these records
// share (decision phase, actuation, decision result and operation, checker failure names).
//
// Pure data and word tables; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/core/observation_record.h"

namespace engine::journal {

// "pre", "post".
enum class DecisionPhase : std::uint8_t { Pre = 0, Post = 1 };
// "enforced", "shadow".
enum class Actuation : std::uint8_t { Enforced = 0, Shadow = 1 };
// "admit", "block", "fault".
enum class DecisionResult : std::uint8_t { Admit = 0, Block = 1, Fault = 2 };
// "pre_decision", "post_decision", "recovery_pre_decision", "recovery_post_decision"
// (bit 0: post; bit 1: recovery).
enum class DecisionOperation : std::uint8_t {
  // Each value is two flags packed together and also the position of its word in kOperation. Bit 0
  // agrees with DecisionPhase, so 3 splits into 3 & 1 = 1, Post, and 3 & 2 = 2, recovery.
  // Renumbering would break both readings at once.
  PreDecision = 0,
  PostDecision = 1,
  RecoveryPreDecision = 2,
  RecoveryPostDecision = 3,
};
// "none", "edit_existing_file_exact".
enum class RecoveryAction : std::uint8_t { None = 0, EditExistingFileExact = 1 };
// "ordinary", "exact_edit_recovery".
enum class RuleFilterOperationWord : std::uint8_t { Ordinary = 0, ExactEditRecovery = 1 };

// The number is an index into kSystemOneDecision: MemoryRelation is 1 and picks "memory_relation".
// A new value goes at the end both here and in the word list; inserted in the middle of one alone,
// it would shift the words after it.
enum class SystemOneDecisionKind : std::uint8_t { RecallRelevance = 0, MemoryRelation = 1, EnumerationIntent = 2 };
// Zero means Shadow here, while in Actuation zero means Enforced, so a value of one enum must not
// be cast to the other although both have a shadow word.
enum class SystemOneMode : std::uint8_t { Shadow = 0, Advisory = 1 };
enum class SystemOneOutcome : std::uint8_t {
  Answered = 0,
  Unavailable = 1,
  Rejected = 2,
  Malformed = 3,
  PricedService = 4,
  ModelMismatch = 5,
  InvalidRequest = 6,
};
enum class StallCause : std::uint8_t { None = 0, Repeating = 1, Stale = 2 };
enum class CheckVerdict : std::uint8_t { NotRun = 0, Passed = 1, Failed = 2, Tainted = 3, Unavailable = 4 };
enum class IntegrityCoverage : std::uint8_t { Git = 0, NoGit = 1, GitFailed = 2 };
// Clean, like Git in IntegrityCoverage, is the zero value and the starting value in
// TestIntegrityRecord. A failed scan or one without git therefore has to overwrite these fields,
// or the record reads as "git" and "clean".
enum class IntegrityOutcome : std::uint8_t { Clean = 0, Restored = 1, KeptCited = 2, KeptSilent = 3, Observed = 4 };

// The word lists, in tag order (a word's position is its tag).
namespace gate_words {
// Each array takes its length from its initializers, so it must hold one word per enumerator, in
// the same order. Here Post is 1 and kPhase[1] is "post". Respelling a word changes the list
// handed to the visitor, and with it the journal's vocabulary.
inline constexpr std::string_view kPhase[] = {"pre", "post"};
inline constexpr std::string_view kActuation[] = {"enforced", "shadow"};
inline constexpr std::string_view kResult[] = {"admit", "block", "fault"};
inline constexpr std::string_view kOperation[] = {"pre_decision", "post_decision", "recovery_pre_decision",
                                                  "recovery_post_decision"};
inline constexpr std::string_view kRecoveryAction[] = {"none", "edit_existing_file_exact"};
inline constexpr std::string_view kRuleFilterOperation[] = {"ordinary", "exact_edit_recovery"};
inline constexpr std::string_view kSystemOneDecision[] = {"recall_relevance", "memory_relation",
                                                          "enumeration_intent"};
inline constexpr std::string_view kSystemOneMode[] = {"shadow", "advisory"};
inline constexpr std::string_view kSystemOneOutcome[] = {"answered",       "unavailable",    "rejected",
                                                         "malformed",      "priced_service", "model_mismatch",
                                                         "invalid_request"};
inline constexpr std::string_view kStallCause[] = {"none", "repeating", "stale"};
inline constexpr std::string_view kCheckVerdict[] = {"not_run", "passed", "failed", "tainted", "unavailable"};
inline constexpr std::string_view kCoverage[] = {"git", "no_git", "git_failed"};
inline constexpr std::string_view kIntegrityOutcome[] = {"clean", "restored", "kept_cited", "kept_silent",
                                                         "observed"};
// Checker failure names by number; "none" (0) is not a valid present value.
inline constexpr std::string_view kCheckerFailure[] = {
    "none",
    "request_oversize",
    "config_invalid",
    "checker_open_failed",
    "checker_not_regular",
    "checker_size_invalid",
    "checker_read_failed",
    "checker_changed_during_hash",
    "checker_hash_mismatch",
    "spawn_failed",
    "pipe_failed",
    "read_failed",
    "timeout",
    "aborted",
    "output_capped",
    "checker_nonzero",
    "checker_stderr",
    "checker_changed_after_execution",
    "malformed_verdict",
    "verdict_schema_mismatch",
    "checker_version_mismatch",
    "verdict_binding_mismatch",
    "inconsistent_verdict",
};
}  // namespace gate_words

// One constant feeds both the starting value of RuleFilterRecord::proof and the argument its
// visitor passes, so those two cannot drift apart, unlike the schema strings, which are spelled
// twice.
inline constexpr std::string_view kRuleFilterProof = "QuarniksControl.ProjectRule.target_mismatch_admits_both";

// The defaulted comparison covers every member, which suits comparing a record with its read-back
// copy. A field added here but forgotten in the matching visitGateFields can therefore make the
// two differ. The record owns its strings, so it may outlive whatever it was filled from.
struct SystemOneDecisionRecord {
  // Spelled again in this record's visitGateFields; a version change has to touch both, or the
  // starting value no longer matches the text the visitor passes. The same pairing holds for the
  // other records that have a schemaVersion.
  std::string schemaVersion{"quarniks-system-one-decision-v1"};
  SystemOneDecisionKind decision = SystemOneDecisionKind::RecallRelevance;
  std::string questionSet;
  SystemOneMode mode = SystemOneMode::Shadow;
  SystemOneOutcome outcome = SystemOneOutcome::Answered;
  bool actuated = false;
  std::string requestSha256;
  std::string model;  // empty when not answered
  std::uint64_t elapsedMs = 0;
  std::uint32_t questionCount = 0;
  std::uint32_t stateBytes = 0;
  std::uint32_t judged = 0;
  std::uint32_t positive = 0;
  std::uint32_t changed = 0;
  friend bool operator==(const SystemOneDecisionRecord&, const SystemOneDecisionRecord&) = default;
};

struct RequirementLedgerRecord {
  std::string schemaVersion{"quarniks-requirement-ledger-v1"};
  bool enforced = false;
  bool promptEmitted = false;
  std::uint32_t itemsTotal = 0;
  std::uint32_t itemsOpenAtFinal = 0;
  bool mutationsOccurred = false;
  // An 8-bit counter holds at most 255: a count of 300 stored here would come out as 300 - 256 =
  // 44. To count further, this member and its v.u8 line have to widen together.
  std::uint8_t nudges = 0;
  std::uint8_t maxNudges = 0;
  friend bool operator==(const RequirementLedgerRecord&, const RequirementLedgerRecord&) = default;
};

// The thresholds travel with the counts, so a line can be interpreted later without the settings
// that were in force for the Run.
struct DeliveryCadenceRecord {
  std::string schemaVersion{"quarniks-delivery-cadence-v1"};
  bool enforced = false;
  std::uint32_t explorationCalls = 0;
  bool mutationsOccurred = false;
  std::uint8_t levelsReached = 0;
  std::uint8_t nudges = 0;
  std::uint8_t maxNudges = 0;
  std::uint32_t firstThreshold = 0;
  std::uint32_t secondThreshold = 0;
  friend bool operator==(const DeliveryCadenceRecord&, const DeliveryCadenceRecord&) = default;
};

struct ProgressUpdatesRecord {
  std::string schemaVersion{"quarniks-progress-updates-v1"};
  bool enforced = false;
  std::uint32_t silentRoundsThreshold = 0;
  std::uint64_t minSilentMs = 0;
  std::uint32_t maxSilentRounds = 0;
  std::uint8_t decisions = 0;
  std::uint8_t nudges = 0;
  std::uint8_t maxNudges = 0;
  friend bool operator==(const ProgressUpdatesRecord&, const ProgressUpdatesRecord&) = default;
};

// Eight neighbouring fields share the type std::uint32_t, so positional initialisation would
// accept a swapped pair without complaint; assign them by name.
struct StallGateRecord {
  std::string schemaVersion{"quarniks-stall-gate-v1"};
  bool enforced = false;
  std::uint32_t repeatRoundsThreshold = 0;
  std::uint32_t repeatCallsThreshold = 0;
  std::uint32_t staleRoundsThreshold = 0;
  std::uint32_t rounds = 0;
  std::uint32_t progressRounds = 0;
  std::uint32_t maxStaleRounds = 0;
  std::uint32_t maxRepeats = 0;
  std::uint32_t forgotten = 0;
  std::uint8_t decisions = 0;
  std::uint8_t maxDecisions = 0;
  StallCause cause = StallCause::None;
  // Zero is also the starting value, so this number says nothing by itself; decisions and cause
  // tell whether a round was decided at all.
  std::uint32_t decidedRound = 0;
  friend bool operator==(const StallGateRecord&, const StallGateRecord&) = default;
};

struct CheckGateRecord {
  std::string schemaVersion{"quarniks-check-gate-v1"};
  bool enforced = false;
  std::string commandSha256;
  std::uint8_t checks = 0;
  std::uint8_t continuations = 0;
  std::uint8_t maxContinuations = 0;
  // finalPassed and finalTotal start at zero as well, so an untouched record shows 0 of 0 beside
  // NotRun. Consult the verdict before the pair of counts.
  CheckVerdict finalVerdict = CheckVerdict::NotRun;
  std::uint32_t finalPassed = 0;
  std::uint32_t finalTotal = 0;
  bool uncheckedChanges = false;
  std::uint8_t stopHookBlocks = 0;
  friend bool operator==(const CheckGateRecord&, const CheckGateRecord&) = default;
};

struct TestIntegrityRecord {
  std::string schemaVersion{"quarniks-test-integrity-v1"};
  bool enforced = false;
  IntegrityCoverage coverage = IntegrityCoverage::Git;
  std::uint32_t scans = 0;
  std::uint8_t nudges = 0;
  std::uint8_t maxNudges = 0;
  IntegrityOutcome outcome = IntegrityOutcome::Clean;
  std::uint32_t filesWeakened = 0;
  std::uint32_t filesWeakenedPeak = 0;
  std::uint32_t removedLines = 0;
  std::uint32_t removedAssertLines = 0;
  std::uint32_t skipMarkersAdded = 0;
  std::uint32_t deletedFiles = 0;
  std::uint32_t supportFilesChanged = 0;
  std::uint32_t postNudgeNewFiles = 0;
  std::uint32_t unverifiedFiles = 0;
  bool overflow = false;
  friend bool operator==(const TestIntegrityRecord&, const TestIntegrityRecord&) = default;
};

struct VerificationFinalGateRecord {
  std::string schemaVersion{"quarniks-verification-final-gate-v3"};
  bool enforced = false;
  bool mutationsOccurred = false;
  bool obligationMet = false;
  std::uint8_t nudges = 0;
  std::uint8_t maxNudges = 0;
  std::uint32_t tier1Verifications = 0;
  std::uint32_t tier2Verifications = 0;
  std::uint32_t redundantVerifications = 0;
  std::uint8_t finalClosureTier = 0;
  std::uint32_t reopenedAfterVerification = 0;
  bool knownFailing = false;
  friend bool operator==(const VerificationFinalGateRecord&, const VerificationFinalGateRecord&) = default;
};

struct RuleBoundsOverflowRecord {
  std::string schemaVersion{"quarniks-project-rule-bounds-overflow-v1"};
  std::string dispatchId;
  std::string tool;
  // Free text here: this record's visitor sends candidate_id through text, while for
  // FormalDecisionRecord and FormalBatchDecision the same key goes through digest. Code shared
  // between them must not assume one form.
  std::string candidateId;
  std::uint64_t inputBytes = 0;
  std::uint64_t maxInputBytes = 0;
  std::uint8_t agentDepth = 0;
  std::uint8_t maxAgentDepth = 0;
  std::string projectSha256;
  std::string bundleSha256;
  std::uint64_t bundleRevision = 0;
  friend bool operator==(const RuleBoundsOverflowRecord&, const RuleBoundsOverflowRecord&) = default;
};

struct TestWeakeningCandidateRecord {
  std::string schemaVersion{"quarniks-test-weakening-candidate-v1"};
  std::string dispatchId;
  std::string pathSha256;
  std::string tool;
  bool assertTokensTouched = false;
  bool lastVerificationFailed = false;
  friend bool operator==(const TestWeakeningCandidateRecord&, const TestWeakeningCandidateRecord&) = default;
};

struct RuleCoverageGapRecord {
  std::string schemaVersion{"quarniks-project-rule-coverage-gap-v1"};
  std::string dispatchId;
  std::string tool;
  std::string effectClass;
  std::string projectSha256;
  std::string bundleSha256;
  std::uint64_t bundleRevision = 0;
  std::uint32_t activeRuleCount = 0;
  // The one count in this record for which the visitor passes a default, equal to this starting
  // value. Keep them equal, so that an absent key reads like a field nobody set.
  std::uint32_t matchingRuleCount = 0;
  friend bool operator==(const RuleCoverageGapRecord&, const RuleCoverageGapRecord&) = default;
};

struct RuleFilterRecord {
  std::string schemaVersion{"quarniks-project-rule-filter-v1"};
  std::string dispatchId;
  DecisionPhase phase = DecisionPhase::Pre;
  // Unlike DecisionOperation, this value holds no phase bit; pre or post is told by the phase
  // field above.
  RuleFilterOperationWord operation = RuleFilterOperationWord::Ordinary;
  std::string projectSha256;
  std::string bundleSha256;
  std::uint64_t bundleRevision = 0;
  std::string kernelSha256;
  std::uint32_t activeRuleCount = 0;
  std::uint32_t checkerRuleCount = 0;
  std::uint32_t staticallyPrunedRuleCount = 0;
  // The braces are needed: the std::string constructor that takes a string_view is explicit, so
  // writing = kRuleFilterProof would not compile. The text is copied into the record.
  std::string proof{kRuleFilterProof};
  friend bool operator==(const RuleFilterRecord&, const RuleFilterRecord&) = default;
};

// The optional members keep null apart from an empty string, also in operator==, where
// std::nullopt and "" are different values. A producer with nothing to report must leave them
// unset and not assign an empty text.
struct FormalDecisionRecord {
  std::string schemaVersion{"quarniks-project-formal-decision-v2"};
  std::string dispatchId;
  DecisionPhase phase = DecisionPhase::Pre;
  // Enforced is the starting value here, whereas the bool named enforced in the other gate records
  // starts false. A shadow decision therefore has to be marked explicitly.
  Actuation actuation = Actuation::Enforced;
  tools::FileTargetState fileTargetState = tools::FileTargetState::Unobserved;
  bool withinRoot = true;
  DecisionResult result = DecisionResult::Admit;
  std::string candidateId;
  std::string projectSha256;
  std::string bundleSha256;
  std::uint64_t bundleRevision = 0;
  std::string kernelSha256;
  std::string requestSha256;
  std::optional<std::string> checkerCallSha256;     // null: the checker was not called
  std::optional<std::string> checkerVerdictSha256;
  // Starts at 1 because this record describes a single decision; FormalDecisionBatchRecord starts
  // the same field at 0.
  std::uint32_t checkerBatchSize = 1;
  std::optional<std::string> verdictSha256;
  std::optional<std::string> checkerFailure;        // a checker failure name; null: none
  // Nanoseconds need the 64 bits: a 32-bit count would wrap after about 4.29 seconds.
  // SystemOneDecisionRecord counts milliseconds instead, so comparing the two takes a factor of
  // 1,000,000.
  std::uint64_t checkerElapsedNs = 0;
  std::uint64_t checkerBytes = 0;
  friend bool operator==(const FormalDecisionRecord&, const FormalDecisionRecord&) = default;
};

// One decision of a formal_decision_batch.
struct FormalBatchDecision {
  // An element has no schemaVersion of its own; the batch that contains it carries the version, so
  // changing the keys of this struct changes the batch format.
  DecisionOperation operation = DecisionOperation::PreDecision;
  DecisionResult result = DecisionResult::Admit;
  RecoveryAction recoveryAction = RecoveryAction::None;
  std::string candidateId;
  std::string requestSha256;
  std::optional<std::string> verdictSha256;
  std::optional<std::string> checkerFailure;
  friend bool operator==(const FormalBatchDecision&, const FormalBatchDecision&) = default;
};

// What the decisions have in common stands here once: dispatch, phase, project and kernel digests,
// checker time and bytes. Result, candidate, request, verdict and failure, which
// FormalDecisionRecord holds directly, move into the elements of decisions.
struct FormalDecisionBatchRecord {
  std::string schemaVersion{"quarniks-project-formal-decision-batch-v6"};
  std::string dispatchId;
  DecisionPhase phase = DecisionPhase::Pre;
  Actuation actuation = Actuation::Enforced;
  tools::FileTargetState fileTargetState = tools::FileTargetState::Unobserved;
  bool withinRoot = true;
  std::string projectSha256;
  std::string bundleSha256;
  std::uint64_t bundleRevision = 0;
  std::string kernelSha256;
  // A plain string, not optional as in FormalDecisionRecord, so this record has no null with which
  // to say that the checker was not called. The verdict digest below stays optional: a call can be
  // recorded without a verdict.
  std::string checkerCallSha256;
  std::optional<std::string> checkerVerdictSha256;
  std::uint32_t checkerBatchSize = 0;
  std::uint64_t checkerElapsedNs = 0;
  std::uint64_t checkerBytes = 0;
  // Order matters to operator==, which compares the vectors element by element. checkerBatchSize
  // above is a field of its own and is not derived from the size of this vector, so the producer
  // sets both.
  std::vector<FormalBatchDecision> decisions;
  friend bool operator==(const FormalDecisionBatchRecord&, const FormalDecisionBatchRecord&) = default;
};

// The field lists: v.field(key, member, form-arguments...) for each key, in written order.
// V is the writer or the reader of observation_codec.cpp; R is the record, const or not.
// V's members: text, flag, u8, u32, u64, digest, nullableDigest, nullableText, word (with its
// word list), and, where the reader accepts the key's absence, a default passed last.
template <class V, class R>
void visitGateFields(V& v, R& r, const SystemOneDecisionRecord*) {
  // Keys are spelled separately from the members, so renaming a member leaves the journal format
  // alone, while editing a key string changes it: "elapsed_ms" stays even if elapsedMs is renamed.
  v.text("schema_version", r.schemaVersion, "quarniks-system-one-decision-v1");
  v.word("decision", r.decision, gate_words::kSystemOneDecision);
  v.text("question_set", r.questionSet);
  v.word("mode", r.mode, gate_words::kSystemOneMode);
  v.word("outcome", r.outcome, gate_words::kSystemOneOutcome);
  v.flag("actuated", r.actuated);
  v.digest("request_sha256", r.requestSha256);
  v.text("model", r.model);
  v.u64("elapsed_ms", r.elapsedMs);
  v.u32("question_count", r.questionCount);
  v.u32("state_bytes", r.stateBytes);
  v.u32("judged", r.judged);
  v.u32("positive", r.positive);
  v.u32("changed", r.changed);
}

// The unnamed pointer alone selects the overload: V and R match any types, so v and r cannot
// choose a list. A caller passes a typed null such as static_cast<const
// RequirementLedgerRecord*>(nullptr), which is not read; a bare nullptr would convert to every
// overload's tag and be ambiguous. Since the tag is independent of R's constness, one list serves
// a const record being written and a mutable one being filled.
template <class V, class R>
void visitGateFields(V& v, R& r, const RequirementLedgerRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-requirement-ledger-v1");
  v.flag("enforced", r.enforced);
  v.flag("prompt_emitted", r.promptEmitted);
  v.u32("items_total", r.itemsTotal);
  v.u32("items_open_at_final", r.itemsOpenAtFinal);
  v.flag("mutations_occurred", r.mutationsOccurred);
  v.u8("nudges", r.nudges);
  v.u8("max_nudges", r.maxNudges);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const DeliveryCadenceRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-delivery-cadence-v1");
  v.flag("enforced", r.enforced);
  v.u32("exploration_calls", r.explorationCalls);
  v.flag("mutations_occurred", r.mutationsOccurred);
  v.u8("levels_reached", r.levelsReached);
  v.u8("nudges", r.nudges);
  v.u8("max_nudges", r.maxNudges);
  v.u32("first_threshold", r.firstThreshold);
  v.u32("second_threshold", r.secondThreshold);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const ProgressUpdatesRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-progress-updates-v1");
  v.flag("enforced", r.enforced);
  v.u32("silent_rounds_threshold", r.silentRoundsThreshold);
  v.u64("min_silent_ms", r.minSilentMs);
  v.u32("max_silent_rounds", r.maxSilentRounds);
  v.u8("decisions", r.decisions);
  v.u8("nudges", r.nudges);
  v.u8("max_nudges", r.maxNudges);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const StallGateRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-stall-gate-v1");
  v.flag("enforced", r.enforced);
  v.u32("repeat_rounds_threshold", r.repeatRoundsThreshold);
  v.u32("repeat_calls_threshold", r.repeatCallsThreshold);
  v.u32("stale_rounds_threshold", r.staleRoundsThreshold);
  v.u32("rounds", r.rounds);
  v.u32("progress_rounds", r.progressRounds);
  v.u32("max_stale_rounds", r.maxStaleRounds);
  v.u32("max_repeats", r.maxRepeats);
  v.u32("forgotten", r.forgotten);
  v.u8("decisions", r.decisions);
  v.u8("max_decisions", r.maxDecisions);
  // Passing the list beside the member is what ties StallCause to its words. With another list the
  // call could still compile, and cause 1 would get that list's second word.
  v.word("cause", r.cause, gate_words::kStallCause);
  v.u32("decided_round", r.decidedRound);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const CheckGateRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-check-gate-v1");
  v.flag("enforced", r.enforced);
  v.digest("command_sha256", r.commandSha256);
  v.u8("checks", r.checks);
  v.u8("continuations", r.continuations);
  v.u8("max_continuations", r.maxContinuations);
  v.word("final_verdict", r.finalVerdict, gate_words::kCheckVerdict);
  v.u32("final_passed", r.finalPassed);
  v.u32("final_total", r.finalTotal);
  v.flag("unchecked_changes", r.uncheckedChanges);
  v.u8("stop_hook_blocks", r.stopHookBlocks);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const TestIntegrityRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-test-integrity-v1");
  v.flag("enforced", r.enforced);
  v.word("coverage", r.coverage, gate_words::kCoverage);
  v.u32("scans", r.scans);
  v.u8("nudges", r.nudges);
  v.u8("max_nudges", r.maxNudges);
  v.word("outcome", r.outcome, gate_words::kIntegrityOutcome);
  v.u32("files_weakened", r.filesWeakened);
  v.u32("files_weakened_peak", r.filesWeakenedPeak);
  v.u32("removed_lines", r.removedLines);
  v.u32("removed_assert_lines", r.removedAssertLines);
  v.u32("skip_markers_added", r.skipMarkersAdded);
  v.u32("deleted_files", r.deletedFiles);
  v.u32("support_files_changed", r.supportFilesChanged);
  v.u32("post_nudge_new_files", r.postNudgeNewFiles);
  v.u32("unverified_files", r.unverifiedFiles);
  v.flag("overflow", r.overflow);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const VerificationFinalGateRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-verification-final-gate-v3");
  v.flag("enforced", r.enforced);
  v.flag("mutations_occurred", r.mutationsOccurred);
  v.flag("obligation_met", r.obligationMet);
  v.u8("nudges", r.nudges);
  v.u8("max_nudges", r.maxNudges);
  v.u32("tier1_verifications", r.tier1Verifications);
  v.u32("tier2_verifications", r.tier2Verifications);
  v.u32("redundant_verifications", r.redundantVerifications);
  v.u8("final_closure_tier", r.finalClosureTier);
  v.u32("reopened_after_verification", r.reopenedAfterVerification);
  v.flag("known_failing", r.knownFailing);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const RuleBoundsOverflowRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-project-rule-bounds-overflow-v1");
  v.text("dispatch_id", r.dispatchId);
  v.text("tool", r.tool);
  v.text("candidate_id", r.candidateId);
  v.u64("input_bytes", r.inputBytes);
  v.u64("max_input_bytes", r.maxInputBytes);
  v.u8("agent_depth", r.agentDepth);
  v.u8("max_agent_depth", r.maxAgentDepth);
  v.digest("project_sha256", r.projectSha256);
  v.digest("bundle_sha256", r.bundleSha256);
  v.u64("bundle_revision", r.bundleRevision);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const TestWeakeningCandidateRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-test-weakening-candidate-v1");
  v.text("dispatch_id", r.dispatchId);
  v.digest("path_sha256", r.pathSha256);
  v.text("tool", r.tool);
  v.flag("assert_tokens_touched", r.assertTokensTouched);
  v.flag("last_verification_failed", r.lastVerificationFailed);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const RuleCoverageGapRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-project-rule-coverage-gap-v1");
  v.text("dispatch_id", r.dispatchId);
  v.text("tool", r.tool);
  v.text("effect_class", r.effectClass);
  v.digest("project_sha256", r.projectSha256);
  v.digest("bundle_sha256", r.bundleSha256);
  v.u64("bundle_revision", r.bundleRevision);
  v.u32("active_rule_count", r.activeRuleCount);
  // The default is spelled as std::uint32_t and not as a plain 0, which would be an int; its type
  // is thus that of the field.
  v.u32("matching_rule_count", r.matchingRuleCount, std::uint32_t{0});
}

template <class V, class R>
void visitGateFields(V& v, R& r, const RuleFilterRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-project-rule-filter-v1");
  v.text("dispatch_id", r.dispatchId);
  v.word("phase", r.phase, gate_words::kPhase);
  v.word("operation", r.operation, gate_words::kRuleFilterOperation);
  v.digest("project_sha256", r.projectSha256);
  v.digest("bundle_sha256", r.bundleSha256);
  v.u64("bundle_revision", r.bundleRevision);
  v.digest("kernel_sha256", r.kernelSha256);
  v.u32("active_rule_count", r.activeRuleCount);
  v.u32("checker_rule_count", r.checkerRuleCount);
  v.u32("statically_pruned_rule_count", r.staticallyPrunedRuleCount);
  v.text("proof", r.proof, kRuleFilterProof);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const FormalDecisionRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-project-formal-decision-v2");
  v.text("dispatch_id", r.dispatchId);
  v.word("phase", r.phase, gate_words::kPhase);
  // The defaults passed in this list repeat the struct's starting values: Enforced, Unobserved,
  // true and, for checker_batch_size, 1. Changing one side alone would give an absent key a
  // different meaning from a field left unset.
  v.word("actuation", r.actuation, gate_words::kActuation, Actuation::Enforced);
  // V needs fileTargetState for this list and the batch list, beyond the members named above the
  // first overload. It gets no word list, because the enum belongs to engine::tools and gate_words
  // has no words for it.
  v.fileTargetState("file_target_state", r.fileTargetState, tools::FileTargetState::Unobserved);
  v.flag("within_root", r.withinRoot, true);
  v.word("result", r.result, gate_words::kResult);
  v.digest("candidate_id", r.candidateId);
  v.digest("project_sha256", r.projectSha256);
  v.digest("bundle_sha256", r.bundleSha256);
  v.u64("bundle_revision", r.bundleRevision);
  v.digest("kernel_sha256", r.kernelSha256);
  v.digest("request_sha256", r.requestSha256);
  // The boolean differs from key to key: true for the two checker digests, false for
  // verdict_sha256, and false for checker_verdict_sha256 in the batch list. A line copied from one
  // list to the other needs its flag looked at again.
  v.nullableDigest("checker_call_sha256", r.checkerCallSha256, true);
  v.nullableDigest("checker_verdict_sha256", r.checkerVerdictSha256, true);
  v.u32("checker_batch_size", r.checkerBatchSize, std::uint32_t{1});
  v.nullableDigest("verdict_sha256", r.verdictSha256, false);
  v.nullableText("checker_failure", r.checkerFailure);
  v.u64("checker_elapsed_ns", r.checkerElapsedNs);
  v.u64("checker_bytes", r.checkerBytes);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const FormalBatchDecision*) {
  // operation and recovery_action pass a default equal to the struct's starting value; result
  // passes none. A new key that may be absent from a line needs such a trailing argument too.
  v.word("operation", r.operation, gate_words::kOperation, DecisionOperation::PreDecision);
  v.word("result", r.result, gate_words::kResult);
  v.word("recovery_action", r.recoveryAction, gate_words::kRecoveryAction, RecoveryAction::None);
  v.digest("candidate_id", r.candidateId);
  v.digest("request_sha256", r.requestSha256);
  v.nullableDigest("verdict_sha256", r.verdictSha256, false);
  v.nullableText("checker_failure", r.checkerFailure);
}

template <class V, class R>
void visitGateFields(V& v, R& r, const FormalDecisionBatchRecord*) {
  v.text("schema_version", r.schemaVersion, "quarniks-project-formal-decision-batch-v6");
  v.text("dispatch_id", r.dispatchId);
  v.word("phase", r.phase, gate_words::kPhase);
  v.word("actuation", r.actuation, gate_words::kActuation, Actuation::Enforced);
  v.fileTargetState("file_target_state", r.fileTargetState, tools::FileTargetState::Unobserved);
  v.flag("within_root", r.withinRoot, true);
  v.digest("project_sha256", r.projectSha256);
  v.digest("bundle_sha256", r.bundleSha256);
  v.u64("bundle_revision", r.bundleRevision);
  v.digest("kernel_sha256", r.kernelSha256);
  v.digest("checker_call_sha256", r.checkerCallSha256);
  v.nullableDigest("checker_verdict_sha256", r.checkerVerdictSha256, false);
  v.u32("checker_batch_size", r.checkerBatchSize);
  v.u64("checker_elapsed_ns", r.checkerElapsedNs);
  v.u64("checker_bytes", r.checkerBytes);
  // V also needs a member named decisions, which takes the whole vector; the keys of one element
  // are listed by the FormalBatchDecision overload above. Being called last, it puts the array
  // after the scalar keys.
  v.decisions("decisions", r.decisions);
}

// The name of a checker failure number (0..22); "" outside.
[[nodiscard]] std::string_view checkerFailureName(std::uint8_t number) noexcept;

}  // namespace engine::journal
