#include "engine/journal/replay_observations.h"

#include <algorithm>
#include <array>

#include "engine/journal/replay_dispatch.h"
#include "engine/journal/replay_gates.h"
#include "engine/journal/replay_side_model.h"
#include "engine/journal/run_events.h"

namespace engine::journal {

namespace json = platform::json;

namespace {

constexpr Int128 kU64Max = static_cast<Int128>(~std::uint64_t{0});

constexpr std::string_view kBeforeState[] = {"missing", "known", "unknown"};
constexpr std::string_view kChange[] = {"changed", "unchanged", "unknown"};
constexpr std::string_view kReobservationState[] = {"matched", "mismatched", "unavailable"};
constexpr std::string_view kOutcome[] = {"succeeded", "tool_error", "pending", "host_failed", "host_rejected",
                                         "host_fatal"};

constexpr FieldSpec kFileMutation[] = {
    {"path_sha256", FieldForm::Digest},
    {"before_state", FieldForm::Word, true, kBeforeState},
    {"before_sha256", FieldForm::Digest},
    {"after_sha256", FieldForm::Digest},
    {"before_bytes", FieldForm::U64},
    {"after_bytes", FieldForm::U64},
    {"change", FieldForm::Word, true, kChange},
};
constexpr FieldSpec kReobservation[] = {
    {"state", FieldForm::Word, true, kReobservationState},
    {"observed_sha256", FieldForm::Digest},
    {"observed_bytes", FieldForm::U64},
};

bool isFileMutation(const json::Value& v) { return readFields(v, kFileMutation).has_value(); }
bool isReobservation(const json::Value& v) { return readFields(v, kReobservation).has_value(); }

constexpr FieldSpec kMutationV2[] = {
    {"mutation", FieldForm::Nested, true, {}, isFileMutation},
    {"reobservation", FieldForm::Nested, true, {}, isReobservation},
};
bool isMutationV2(const json::Value& v) { return readFields(v, kMutationV2).has_value(); }

bool isEffect(const json::Value& v) {
  const auto* m = unionMember(v);
  if (m == nullptr) return false;
  if (m->key == "file_mutation_v1") return isFileMutation(m->value);
  if (m->key == "file_mutation_v2") return isMutationV2(m->value);
  return false;
}

constexpr FieldSpec kDispatchFinished[] = {
    {"schema_version", FieldForm::Text, false},
    {"id", FieldForm::Text},
    {"requested_name", FieldForm::Text},
    {"dispatched_name", FieldForm::Text},
    {"origin", FieldForm::Word, true, words::kOrigin},
    {"agent_depth", FieldForm::U8},
    {"outcome", FieldForm::Word, true, kOutcome},
    {"error_code", FieldForm::NullableText},
    {"elapsed_ms", FieldForm::U64},
    {"result_present", FieldForm::Flag},
    {"result_bytes", FieldForm::U64},
    {"result_sha256", FieldForm::Digest},
    {"effect", FieldForm::NullableNested, true, {}, isEffect},
    {"effect_valid", FieldForm::Flag},
};

constexpr std::array<std::string_view, 16> kTagNames = {
    "system_one_decision", "requirement_ledger", "delivery_cadence", "progress_updates",
    "stall_gate", "check_gate", "test_integrity", "verification_final_gate",
    "rule_bounds_overflow", "test_weakening_candidate", "rule_coverage_gap", "rule_filter",
    "formal_decision", "formal_decision_batch", "dispatch_started", "dispatch_finished",
};

std::span<const FieldSpec> fieldsOfTag(ObservationTag tag) noexcept {
  switch (tag) {
    case ObservationTag::SystemOneDecision: return systemOneDecisionFields();
    case ObservationTag::RequirementLedger: return requirementLedgerFields();
    case ObservationTag::DeliveryCadence: return deliveryCadenceFields();
    case ObservationTag::ProgressUpdates: return progressUpdatesFields();
    case ObservationTag::StallGate: return stallGateFields();
    case ObservationTag::CheckGate: return checkGateFields();
    case ObservationTag::TestIntegrity: return testIntegrityFields();
    case ObservationTag::VerificationFinalGate: return verificationFinalGateFields();
    case ObservationTag::RuleBoundsOverflow: return ruleBoundsOverflowFields();
    case ObservationTag::TestWeakeningCandidate: return testWeakeningCandidateFields();
    case ObservationTag::RuleCoverageGap: return ruleCoverageGapFields();
    case ObservationTag::RuleFilter: return ruleFilterFields();
    case ObservationTag::FormalDecision: return formalDecisionFields();
    case ObservationTag::FormalDecisionBatch: return formalDecisionBatchFields();
    case ObservationTag::DispatchStarted: return dispatchStartedFields();
    case ObservationTag::DispatchFinished: return dispatchFinishedFields();
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The object rule

bool valueHasForm(const json::Value& v, const FieldSpec& spec) {
  switch (spec.form) {
    case FieldForm::Text: return readJournalText(v).has_value();
    case FieldForm::Flag: return v.isBool();
    case FieldForm::U8: return readJournalInteger(v, 0, 255).has_value();
    case FieldForm::U32: return readJournalInteger(v, 0, 4294967295LL).has_value();
    case FieldForm::U64: return readJournalInteger(v, 0, kU64Max).has_value();
    case FieldForm::I64: return readJournalInteger(v, INT64_MIN, INT64_MAX).has_value();
    case FieldForm::Word: return readJournalWord(v, spec.words).has_value();
    case FieldForm::Digest: return readJournalFixedText(v, 64).has_value();
    case FieldForm::NullableText: return v.isNull() || readJournalText(v).has_value();
    case FieldForm::NullableDigest: return v.isNull() || readJournalFixedText(v, 64).has_value();
    case FieldForm::Nested: return spec.nested != nullptr && spec.nested(v);
    case FieldForm::NullableNested: return v.isNull() || (spec.nested != nullptr && spec.nested(v));
  }
  return false;
}

std::optional<RecordFields> readFields(const json::Value& value, std::span<const FieldSpec> specs) {
  const auto* obj = value.asObject();
  if (obj == nullptr) return std::nullopt;
  std::vector<const json::Value*> values(specs.size(), nullptr);
  for (const auto& m : *obj) {
    auto it = std::find_if(specs.begin(), specs.end(), [&](const FieldSpec& s) { return s.name == m.key; });
    if (it == specs.end()) return std::nullopt;  // unknown key
    const auto i = static_cast<std::size_t>(it - specs.begin());
    if (values[i] != nullptr) return std::nullopt;  // repeated key
    if (!valueHasForm(m.value, *it)) return std::nullopt;
    values[i] = &m.value;
  }
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (values[i] == nullptr && specs[i].required) return std::nullopt;
  return RecordFields(specs, std::move(values));
}

const json::Member* unionMember(const json::Value& value) noexcept {
  const auto* obj = value.asObject();
  if (obj == nullptr || obj->size() != 1) return nullptr;
  return &obj->front();
}

bool isEmptyObject(const json::Value& value) noexcept {
  const auto* obj = value.asObject();
  return obj != nullptr && obj->empty();
}

const json::Value* RecordFields::get(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < specs_.size(); ++i)
    if (specs_[i].name == name) return values_[i];
  return nullptr;
}

std::string RecordFields::text(std::string_view name, std::string_view fallback) const {
  const auto* v = get(name);
  if (v == nullptr) return std::string(fallback);
  return readJournalText(*v).value_or(std::string{});
}

std::optional<std::string> RecordFields::nullableText(std::string_view name) const {
  const auto* v = get(name);
  if (v == nullptr || v->isNull()) return std::nullopt;
  return readJournalText(*v);
}

bool RecordFields::flag(std::string_view name, bool fallback) const {
  const auto* v = get(name);
  if (v == nullptr) return fallback;
  return v->asBool().value_or(fallback);
}

std::uint64_t RecordFields::unsignedValue(std::string_view name, std::uint64_t fallback) const {
  const auto* v = get(name);
  if (v == nullptr) return fallback;
  auto n = readJournalInteger(*v, 0, kU64Max);
  return n ? static_cast<std::uint64_t>(*n) : fallback;
}

std::uint8_t RecordFields::word(std::string_view name, std::uint8_t fallback) const {
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    if (specs_[i].name != name) continue;
    if (values_[i] == nullptr) return fallback;
    auto w = readJournalWord(*values_[i], specs_[i].words);
    return w ? static_cast<std::uint8_t>(*w) : fallback;
  }
  return fallback;
}

// ---------------------------------------------------------------------------------------------
// The body

std::string_view observationTagName(ObservationTag tag) noexcept {
  return kTagNames[static_cast<std::size_t>(tag) & 15U];
}

std::span<const FieldSpec> dispatchFinishedFields() noexcept { return kDispatchFinished; }

std::expected<DecodedBody, Error> decodeToolObservationBody(const json::Value& body) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  const auto* m = unionMember(body);
  if (m == nullptr) return bad;
  auto it = std::find(kTagNames.begin(), kTagNames.end(), m->key);
  if (it == kTagNames.end()) return bad;
  const auto tag = static_cast<ObservationTag>(it - kTagNames.begin());
  auto fields = readFields(m->value, fieldsOfTag(tag));
  if (!fields) return bad;
  return DecodedBody{tag, std::move(*fields)};
}

DispatchIdentity dispatchIdentityOf(const RecordFields& record) {
  DispatchIdentity id;
  id.requestedName = digestText(record.text("requested_name"));
  id.dispatchedName = digestText(record.text("dispatched_name"));
  id.origin = record.word("origin");
  id.agentDepth = static_cast<std::uint8_t>(record.unsignedValue("agent_depth"));
  return id;
}

// ---------------------------------------------------------------------------------------------
// Replay of dispatch_finished

std::expected<void, Error> replayDispatchFinished(ReplayState& s, const RecordFields& record) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  const std::string schema = record.text("schema_version", kToolObservationSchemaV2);
  if (schema != kToolObservationSchemaV2 && schema != kToolObservationSchemaV1) return bad;

  const std::string id = record.text("id");
  const JournalKey d = digestText(id);
  auto entry = s.dispatches.find(d);
  if (entry == s.dispatches.end()) return bad;  // never started, or finished already

  const JournalKey filterKey = ruleFilterKey(id, 1);
  if (auto f = s.pendingRuleFilters.find(filterKey); f != s.pendingRuleFilters.end()) {
    // Rules that still needed the checker must have been decided by a batch first.
    if (f->second.phase != 1 || f->second.checkerRuleCount != 0) return bad;
    s.save(s.pendingRuleFilters, filterKey);
    s.pendingRuleFilters.erase(f);
  } else if (s.ruleFilterRecords.contains(d) && !s.formalDecisions.contains(d)) {
    return bad;
  }

  const DispatchEntry& e = entry->second;
  if (!(dispatchIdentityOf(record) == e.identity)) return bad;
  if (e.postBatchOpen) return bad;
  if (e.formalPreDecision) {
    if (e.postDecisions == 0) return bad;
    if (!e.refused && e.postDecisions != e.preDecisions) return bad;
  }
  s.save(s.dispatches, d);
  s.dispatches.erase(d);
  return {};
}

}  // namespace engine::journal
