#include "engine/journal/replay_gates.h"

#include "engine/journal/formal_decision_replay.h"

namespace engine::journal {

namespace {

constexpr std::string_view kStallCause[] = {"none", "repeating", "stale"};
constexpr std::string_view kCheckVerdict[] = {"not_run", "passed", "failed", "tainted", "unavailable"};
constexpr std::string_view kIntegrityOutcome[] = {"clean", "restored", "kept_cited", "kept_silent", "observed"};
constexpr std::string_view kIntegrityCoverage[] = {"git", "no_git", "git_failed"};
constexpr std::string_view kFilterOperation[] = {"ordinary", "exact_edit_recovery"};

// The only proof rule a rule filter may name.
constexpr std::string_view kProofRule = "QuarniksControl.ProjectRule.target_mismatch_admits_both";

constexpr FieldSpec kSchema{"schema_version", FieldForm::Text, false};

constexpr FieldSpec kProgressUpdates[] = {
    kSchema,
    {"enforced", FieldForm::Flag},
    {"nudges", FieldForm::U8},
    {"max_nudges", FieldForm::U8},
    {"decisions", FieldForm::U8},
    {"min_silent_ms", FieldForm::U64},
    {"max_silent_rounds", FieldForm::U32},
    {"silent_rounds_threshold", FieldForm::U32},
};

constexpr FieldSpec kStallGate[] = {
    kSchema,
    {"enforced", FieldForm::Flag},
    {"rounds", FieldForm::U32},
    {"progress_rounds", FieldForm::U32},
    {"max_stale_rounds", FieldForm::U32},
    {"max_repeats", FieldForm::U32},
    {"forgotten", FieldForm::U32},
    {"decisions", FieldForm::U8},
    {"max_decisions", FieldForm::U8},
    {"cause", FieldForm::Word, true, kStallCause},
    {"decided_round", FieldForm::U32},
    {"repeat_calls_threshold", FieldForm::U32},
    {"stale_rounds_threshold", FieldForm::U32},
    {"repeat_rounds_threshold", FieldForm::U32},
};

constexpr FieldSpec kCheckGate[] = {
    kSchema,
    {"enforced", FieldForm::Flag},
    {"checks", FieldForm::U8},
    {"continuations", FieldForm::U8},
    {"max_continuations", FieldForm::U8},
    {"final_passed", FieldForm::U32},
    {"final_total", FieldForm::U32},
    {"final_verdict", FieldForm::Word, true, kCheckVerdict},
    {"command_sha256", FieldForm::Digest},
    {"unchecked_changes", FieldForm::Flag},
    {"stop_hook_blocks", FieldForm::U8},
};

constexpr FieldSpec kTestIntegrity[] = {
    kSchema,
    {"enforced", FieldForm::Flag},
    {"nudges", FieldForm::U8},
    {"max_nudges", FieldForm::U8},
    {"outcome", FieldForm::Word, true, kIntegrityOutcome},
    {"coverage", FieldForm::Word, true, kIntegrityCoverage},
    {"scans", FieldForm::U32},
    {"files_weakened", FieldForm::U32},
    {"files_weakened_peak", FieldForm::U32},
    {"removed_lines", FieldForm::U32},
    {"removed_assert_lines", FieldForm::U32},
    {"skip_markers_added", FieldForm::U32},
    {"deleted_files", FieldForm::U32},
    {"support_files_changed", FieldForm::U32},
    {"post_nudge_new_files", FieldForm::U32},
    {"unverified_files", FieldForm::U32},
    {"overflow", FieldForm::Flag},
};

constexpr FieldSpec kVerificationFinalGate[] = {
    kSchema,
    {"enforced", FieldForm::Flag},
    {"mutations_occurred", FieldForm::Flag},
    {"obligation_met", FieldForm::Flag},
    {"nudges", FieldForm::U8},
    {"max_nudges", FieldForm::U8},
    {"tier1_verifications", FieldForm::U32},
    {"tier2_verifications", FieldForm::U32},
    {"redundant_verifications", FieldForm::U32},
    {"final_closure_tier", FieldForm::U8},
    {"reopened_after_verification", FieldForm::U32},
    {"known_failing", FieldForm::Flag},
};

constexpr FieldSpec kRuleBoundsOverflow[] = {
    kSchema,
    {"dispatch_id", FieldForm::Text},
    {"tool", FieldForm::Text},
    {"candidate_id", FieldForm::Text},
    {"input_bytes", FieldForm::U64},
    {"max_input_bytes", FieldForm::U64},
    {"agent_depth", FieldForm::U8},
    {"max_agent_depth", FieldForm::U8},
    {"project_sha256", FieldForm::Digest},
    {"bundle_sha256", FieldForm::Digest},
    {"bundle_revision", FieldForm::U64},
};

constexpr FieldSpec kTestWeakeningCandidate[] = {
    kSchema,
    {"dispatch_id", FieldForm::Text},
    {"path_sha256", FieldForm::Digest},
    {"tool", FieldForm::Text},
    {"assert_tokens_touched", FieldForm::Flag},
    {"last_verification_failed", FieldForm::Flag},
};

constexpr FieldSpec kRuleCoverageGap[] = {
    kSchema,
    {"dispatch_id", FieldForm::Text},
    {"tool", FieldForm::Text},
    {"effect_class", FieldForm::Text},
    {"project_sha256", FieldForm::Digest},
    {"bundle_sha256", FieldForm::Digest},
    {"bundle_revision", FieldForm::U64},
    {"active_rule_count", FieldForm::U32},
    {"matching_rule_count", FieldForm::U32, false},
};

constexpr FieldSpec kRuleFilter[] = {
    kSchema,
    {"dispatch_id", FieldForm::Text},
    {"phase", FieldForm::Word, true, words::kPhase},
    {"operation", FieldForm::Word, true, kFilterOperation},
    {"project_sha256", FieldForm::Digest},
    {"bundle_sha256", FieldForm::Digest},
    {"bundle_revision", FieldForm::U64},
    {"kernel_sha256", FieldForm::Digest},
    {"active_rule_count", FieldForm::U32},
    {"checker_rule_count", FieldForm::U32},
    {"statically_pruned_rule_count", FieldForm::U32},
    {"proof", FieldForm::Text, false},
};

constexpr FieldSpec kFormalDecision[] = {
    kSchema,
    {"dispatch_id", FieldForm::Text},
    {"phase", FieldForm::Word, true, words::kPhase},
    {"actuation", FieldForm::Word, false, words::kActuation},
    {"file_target_state", FieldForm::Word, false, words::kFileTargetState},
    {"within_root", FieldForm::Flag, false},
    {"result", FieldForm::Word, true, words::kResult},
    {"candidate_id", FieldForm::Digest},
    {"project_sha256", FieldForm::Digest},
    {"bundle_sha256", FieldForm::Digest},
    {"bundle_revision", FieldForm::U64},
    {"kernel_sha256", FieldForm::Digest},
    {"request_sha256", FieldForm::Digest},
    {"checker_call_sha256", FieldForm::NullableDigest, false},
    {"checker_verdict_sha256", FieldForm::NullableDigest, false},
    {"checker_batch_size", FieldForm::U32, false},
    {"verdict_sha256", FieldForm::NullableDigest},
    {"checker_failure", FieldForm::NullableText},
    {"checker_elapsed_ns", FieldForm::U64},
    {"checker_bytes", FieldForm::U64},
};

}  // namespace

std::span<const FieldSpec> progressUpdatesFields() noexcept { return kProgressUpdates; }
std::span<const FieldSpec> stallGateFields() noexcept { return kStallGate; }
std::span<const FieldSpec> checkGateFields() noexcept { return kCheckGate; }
std::span<const FieldSpec> testIntegrityFields() noexcept { return kTestIntegrity; }
std::span<const FieldSpec> verificationFinalGateFields() noexcept { return kVerificationFinalGate; }
std::span<const FieldSpec> ruleBoundsOverflowFields() noexcept { return kRuleBoundsOverflow; }
std::span<const FieldSpec> testWeakeningCandidateFields() noexcept { return kTestWeakeningCandidate; }
std::span<const FieldSpec> ruleCoverageGapFields() noexcept { return kRuleCoverageGap; }
std::span<const FieldSpec> ruleFilterFields() noexcept { return kRuleFilter; }
std::span<const FieldSpec> formalDecisionFields() noexcept { return kFormalDecision; }

std::expected<void, Error> replayRuleFilter(ReplayState& s, const RecordFields& r) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  if (r.text("schema_version", "quarniks-project-rule-filter-v1") != "quarniks-project-rule-filter-v1") return bad;
  const std::string id = r.text("dispatch_id");
  if (id.empty() || id.size() > 256) return bad;
  if (r.text("proof", kProofRule) != kProofRule) return bad;
  StoredRuleBinding binding{r.unsignedValue("bundle_revision"),
                            static_cast<std::uint32_t>(r.unsignedValue("active_rule_count")), r.text("project_sha256"),
                            r.text("bundle_sha256"), r.text("kernel_sha256")};
  const auto checker = static_cast<std::uint32_t>(r.unsignedValue("checker_rule_count"));
  const auto pruned = r.unsignedValue("statically_pruned_rule_count");
  if (binding.bundleRevision == 0 || binding.activeRuleCount == 0) return bad;
  if (checker > binding.activeRuleCount || pruned != binding.activeRuleCount - checker) return bad;
  if (!isDigestHex(binding.projectSha256) || !isDigestHex(binding.bundleSha256) || !isDigestHex(binding.kernelSha256))
    return bad;
  const auto operation = static_cast<RuleFilterOperation>(r.word("operation"));
  if (operation == RuleFilterOperation::ExactEditRecovery && checker == 0) return bad;

  const JournalKey d = digestText(id);
  auto known = s.ruleFilterRecords.find(d);
  if (known != s.ruleFilterRecords.end() && !sameRuleBinding(known->second.view(), binding.view())) return bad;
  const std::uint8_t phase = r.word("phase");
  const JournalKey filterKey = ruleFilterKey(id, phase);
  if (s.pendingRuleFilters.contains(filterKey)) return bad;
  if (known == s.ruleFilterRecords.end()) {
    s.save(s.ruleFilterRecords, d);
    s.ruleFilterRecords.emplace(d, binding);
  }
  s.save(s.pendingRuleFilters, filterKey);
  s.pendingRuleFilters.emplace(filterKey, PendingRuleFilter{std::move(binding), checker, phase, operation});
  return {};
}

std::expected<void, Error> replayFormalDecisionRecord(ReplayState& s, const RecordFields& r) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  const std::string schema = r.text("schema_version", "quarniks-project-formal-decision-v2");
  const bool shadow = r.word("actuation") == 1;
  if (schema != "quarniks-project-formal-decision-v2" && !(schema == "quarniks-project-formal-decision-v1" && !shadow))
    return bad;
  const std::string id = r.text("dispatch_id");
  const std::string candidate = r.text("candidate_id");
  const std::string project = r.text("project_sha256");
  const std::string bundle = r.text("bundle_sha256");
  const std::string kernel = r.text("kernel_sha256");
  const std::string request = r.text("request_sha256");
  const auto call = r.nullableText("checker_call_sha256");
  const auto checkerVerdict = r.nullableText("checker_verdict_sha256");
  const auto verdict = r.nullableText("verdict_sha256");
  const auto failure = r.nullableText("checker_failure");

  FormalDecisionEvent ev;
  ev.dispatchId = id;
  ev.phase = r.word("phase");
  ev.operation = ev.phase;  // pre_decision for phase pre, post_decision for phase post
  ev.shadow = shadow;
  ev.result = r.word("result");
  ev.bundleRevision = r.unsignedValue("bundle_revision");
  const auto batchSize = r.unsignedValue("checker_batch_size", 1);
  ev.checkerBatchSize = batchSize > 1025 ? 1025 : static_cast<std::uint32_t>(batchSize);
  ev.checkerBytes = r.unsignedValue("checker_bytes");
  if (failure) ev.checkerFailure = *failure;
  ev.candidateId = candidate;
  ev.projectSha256 = project;
  ev.bundleSha256 = bundle;
  ev.kernelSha256 = kernel;
  ev.requestSha256 = request;
  if (call) ev.checkerCallSha256 = *call;
  if (checkerVerdict) ev.checkerVerdictSha256 = *checkerVerdict;
  if (verdict) ev.verdictSha256 = *verdict;
  return replayFormalDecision(s, ev);
}

}  // namespace engine::journal
