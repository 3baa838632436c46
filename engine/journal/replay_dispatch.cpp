#include "engine/journal/replay_dispatch.h"

#include "engine/journal/formal_decision_replay.h"
#include "engine/journal/run_events.h"

namespace engine::journal {

namespace json = platform::json;

namespace {

constexpr std::string_view kReobservableKind[] = {"file_target", "host_resource"};
constexpr std::string_view kOperation[] = {"pre_decision", "post_decision", "recovery_pre_decision",
                                           "recovery_post_decision"};
constexpr std::string_view kRecoveryAction[] = {"none", "edit_existing_file_exact"};

constexpr FieldSpec kIdempotent[] = {{"bytes", FieldForm::Digest}};
constexpr FieldSpec kReobservable[] = {
    {"kind", FieldForm::Word, true, kReobservableKind},
    {"receipt_sha256", FieldForm::Digest},
};

bool isReplayClass(const json::Value& v) {
  const auto* m = unionMember(v);
  if (m == nullptr) return false;
  if (m->key == "never" || m->key == "read_only") return isEmptyObject(m->value);
  if (m->key == "idempotent") return readFields(m->value, kIdempotent).has_value();
  if (m->key == "reobservable") return readFields(m->value, kReobservable).has_value();
  return false;
}

constexpr FieldSpec kDispatchStarted[] = {
    {"schema_version", FieldForm::Text, false},
    {"id", FieldForm::Text},
    {"requested_name", FieldForm::Text},
    {"dispatched_name", FieldForm::Text},
    {"origin", FieldForm::Word, true, words::kOrigin},
    {"agent_depth", FieldForm::U8},
    {"input_bytes", FieldForm::U64},
    {"input_sha256", FieldForm::Digest},
    {"replay", FieldForm::Nested, false, {}, isReplayClass},
    {"file_target_state", FieldForm::Word, false, words::kFileTargetState},
    {"within_root", FieldForm::Flag, false},
};

constexpr FieldSpec kDecision[] = {
    {"operation", FieldForm::Word, false, kOperation},
    {"result", FieldForm::Word, true, words::kResult},
    {"recovery_action", FieldForm::Word, false, kRecoveryAction},
    {"candidate_id", FieldForm::Digest},
    {"request_sha256", FieldForm::Digest},
    {"verdict_sha256", FieldForm::NullableDigest},
    {"checker_failure", FieldForm::NullableText},
};

bool isDecisionList(const json::Value& v) {
  const auto* arr = v.asArray();
  if (arr == nullptr) return false;
  for (const auto& d : *arr)
    if (!readFields(d, kDecision)) return false;
  return true;
}

constexpr FieldSpec kBatch[] = {
    {"schema_version", FieldForm::Text, false},
    {"dispatch_id", FieldForm::Text},
    {"phase", FieldForm::Word, true, words::kPhase},
    {"actuation", FieldForm::Word, false, words::kActuation},
    {"file_target_state", FieldForm::Word, false, words::kFileTargetState},
    {"within_root", FieldForm::Flag, false},
    {"project_sha256", FieldForm::Digest},
    {"bundle_sha256", FieldForm::Digest},
    {"bundle_revision", FieldForm::U64},
    {"kernel_sha256", FieldForm::Digest},
    {"checker_call_sha256", FieldForm::Digest},
    {"checker_verdict_sha256", FieldForm::NullableDigest},
    {"checker_batch_size", FieldForm::U32},
    {"checker_elapsed_ns", FieldForm::U64},
    {"checker_bytes", FieldForm::U64},
    {"decisions", FieldForm::Nested, true, {}, isDecisionList},
};

constexpr std::string_view kBatchSchemaPrefix = "quarniks-project-formal-decision-batch-v";

// The batch's version (1, 2, 3, 4 or 6), or 0 for any other schema text.
int batchVersion(std::string_view schema) {
  if (!schema.starts_with(kBatchSchemaPrefix) || schema.size() != kBatchSchemaPrefix.size() + 1) return 0;
  const char c = schema.back();
  return (c >= '1' && c <= '4') || c == '6' ? c - '0' : 0;
}

// A digest field that passed the reading rules, as its 64 characters.
std::string digestOf(const RecordFields& r, std::string_view name) { return r.text(name); }

}  // namespace

std::span<const FieldSpec> dispatchStartedFields() noexcept { return kDispatchStarted; }
std::span<const FieldSpec> formalDecisionBatchFields() noexcept { return kBatch; }

std::expected<void, Error> replayDispatchStarted(ReplayState& s, const RecordFields& record) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  const std::string schema = record.text("schema_version", kToolObservationSchemaV2);
  if (schema != kToolObservationSchemaV2 && schema != kToolObservationSchemaV1) return bad;

  if (const auto* replay = record.get("replay")) {
    const auto* m = unionMember(*replay);
    tools::ReplayClass rc;
    if (m->key == "read_only") {
      rc.kind = tools::ReplayKind::ReadOnly;
    } else if (m->key == "idempotent") {
      rc.kind = tools::ReplayKind::Idempotent;
      rc.digest = readJournalText(*m->value.find("bytes")).value_or(std::string{});
    } else if (m->key == "reobservable") {
      rc.kind = tools::ReplayKind::Reobservable;
      rc.digest = readJournalText(*m->value.find("receipt_sha256")).value_or(std::string{});
    }
    if (!replayClassIsValid(rc)) return bad;
  }

  const std::string id = record.text("id");
  const JournalKey d = digestText(id);
  if (s.startedDispatchIds.contains(d)) return bad;

  const JournalKey filterKey = ruleFilterKey(id, 0);
  if (auto f = s.pendingRuleFilters.find(filterKey); f != s.pendingRuleFilters.end()) {
    if (f->second.phase != 0 || f->second.checkerRuleCount != 0) return bad;
    s.save(s.pendingRuleFilters, filterKey);
    s.pendingRuleFilters.erase(f);
  } else if (s.ruleFilterRecords.contains(d) && !s.formalDecisions.contains(d)) {
    return bad;
  }

  DispatchEntry entry;
  entry.identity = dispatchIdentityOf(record);
  if (auto f = s.formalDecisions.find(d); f != s.formalDecisions.end()) {
    const FormalDecisionEntry& fe = f->second;
    if (fe.closed || fe.preDecisions == 0 || fe.dispatched || fe.batchOpen || fe.recoveryCycle) return bad;
    s.save(s.formalDecisions, d);
    f->second.dispatched = true;
    entry.preDecisions = fe.preDecisions;
    entry.formalPreDecision = true;
  }
  if (s.dispatches.contains(d)) return bad;
  s.save(s.startedDispatchIds, d);
  s.startedDispatchIds.insert(d);
  s.save(s.dispatches, d);
  s.dispatches.emplace(d, entry);
  return {};
}

std::expected<void, Error> replayFormalDecisionBatch(ReplayState& s, const RecordFields& record) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  const int version = batchVersion(record.text("schema_version", "quarniks-project-formal-decision-batch-v6"));
  if (version == 0) return bad;
  const bool shadow = record.word("actuation") == 1;
  if (version == 1 && shadow) return bad;

  const auto& decisions = *record.get("decisions")->asArray();
  const auto batchSize = record.unsignedValue("checker_batch_size");
  if (decisions.empty() || batchSize > 1024 || decisions.size() > batchSize) return bad;
  std::vector<RecordFields> items;
  items.reserve(decisions.size());
  for (const auto& d : decisions) items.push_back(*readFields(d, kDecision));
  if (decisions.size() < batchSize && items.back().word("result") == 0) return bad;

  const std::string dispatchId = record.text("dispatch_id");
  const std::uint8_t phase = record.word("phase");
  const std::string project = digestOf(record, "project_sha256");
  const std::string bundle = digestOf(record, "bundle_sha256");
  const std::string kernel = digestOf(record, "kernel_sha256");
  const std::uint64_t revision = record.unsignedValue("bundle_revision");

  auto operationOf = [&](const RecordFields& item) -> std::uint8_t {
    if (version == 4 || version == 6) return item.word("operation");
    return phase;  // pre_decision 0 for phase pre, post_decision 1 for phase post
  };

  if (version == 6) {
    const JournalKey filterKey = ruleFilterKey(dispatchId, phase);
    auto f = s.pendingRuleFilters.find(filterKey);
    if (f == s.pendingRuleFilters.end()) return bad;
    const PendingRuleFilter& p = f->second;
    bool anyRecovery = false;
    for (const auto& item : items) anyRecovery = anyRecovery || (operationOf(item) & kRecoveryBit) != 0;
    if (p.phase != phase || p.checkerRuleCount != batchSize || p.binding.projectSha256 != project ||
        p.binding.bundleSha256 != bundle || p.binding.kernelSha256 != kernel || p.binding.bundleRevision != revision ||
        (p.operation == RuleFilterOperation::ExactEditRecovery) != anyRecovery)
      return bad;
    s.save(s.pendingRuleFilters, filterKey);
    s.pendingRuleFilters.erase(f);
  }

  const std::string callSha = digestOf(record, "checker_call_sha256");
  const std::optional<std::string> verdictSha = record.nullableText("checker_verdict_sha256");
  const bool regularTarget = record.word("file_target_state") == 2;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const RecordFields& item = items[i];
    const std::uint8_t op = operationOf(item);
    if ((op & kPostBit) != phase) return bad;
    const bool recoveryAction = item.word("recovery_action") == 1;
    if (recoveryAction && (version < 3 || (op & kPostBit) != 0 || item.word("result") != 1 || !regularTarget))
      return bad;
    const std::string candidate = digestOf(item, "candidate_id");
    const std::string request = digestOf(item, "request_sha256");
    const std::optional<std::string> verdict = item.nullableText("verdict_sha256");
    const std::optional<std::string> failure = item.nullableText("checker_failure");
    FormalDecisionEvent ev;
    ev.dispatchId = dispatchId;
    ev.phase = phase;
    ev.operation = op;
    ev.shadow = shadow;
    ev.result = item.word("result");
    ev.recoveryAction = recoveryAction;
    ev.bundleRevision = revision;
    ev.checkerBatchSize = static_cast<std::uint32_t>(batchSize);
    ev.checkerBytes = record.unsignedValue("checker_bytes");
    if (failure) ev.checkerFailure = *failure;
    ev.candidateId = candidate;
    ev.projectSha256 = project;
    ev.bundleSha256 = bundle;
    ev.kernelSha256 = kernel;
    ev.requestSha256 = request;
    ev.checkerCallSha256 = callSha;
    if (verdictSha) ev.checkerVerdictSha256 = *verdictSha;
    if (verdict) ev.verdictSha256 = *verdict;
    ev.batch = true;
    ev.first = i == 0;
    ev.last = i + 1 == items.size();
    auto done = replayFormalDecision(s, ev);
    if (!done) return done;
  }
  return {};
}

}  // namespace engine::journal
