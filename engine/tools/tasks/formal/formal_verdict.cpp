/*
 * Turns one line of JSON into a FormalVerdict by narrowing it in stages. readFormalVerdict wraps
 * readVerdict so that a failed allocation comes back as an error value. readVerdict matches the
 * operation, checks the shape and types of the members, compares schema, version and binding, and
 * last tests the verdict against itself. Reason words become their index in one constant table,
 * which reasonCodeWord reads in the other direction. No state is kept between calls.
 */
#include "engine/tools/tasks/formal/formal_verdict.h"

#include <array>
#include <new>

#include "engine/tools/tasks/formal/formal_json.h"
#include "platform/json/parse.h"

namespace engine::tools::formal {
namespace {

using platform::json::Value;

// A word's position is its ReasonCode value, so "snapshot_truncated" is 2 and the last entry is
// 26. Inserting or reordering words changes the values callers hold. A list shorter than
// kReasonCodeCount would still compile and leave empty words at the end.
constexpr std::array<std::string_view, kReasonCodeCount> kReasonCodes = {
    "unsupported_snapshot_schema",
    "snapshot_unbounded",
    "snapshot_truncated",
    "lifecycle_count_mismatch",
    "claim_without_owner",
    "recovery_path_missing",
    "terminal_evidence_missing",
    "invalid_reference",
    "proposal_not_bound",
    "tasks_not_preserved",
    "evidence_not_preserved",
    "recovery_not_preserved",
    "schema_not_preserved",
    "contradiction_promoted",
    "proposal_not_reversible",
    "unsupported_memory_effect",
    "stale_memory_generation",
    "migration_evidence_invalid",
    "replacement_excluded",
    "artifact_request_binding_invalid",
    "artifact_state_invalid",
    "artifact_revision_not_bound",
    "artifact_provider_not_authorized",
    "artifact_repair_budget_exhausted",
    "artifact_reverification_required",
    "artifact_not_advanced",
    "artifact_transition_illegal",
};

// Flags are matched by position alone: the names passed here, the flags array and the fields of
// TaskAuditChecks must stay in the same order.
std::expected<TaskAuditChecks, Error> readTaskAuditChecks(const Value& v) {
  auto m = readExactMembers<6>(v, {"counts_consistent", "claims_owned", "hierarchy_recoverable",
                                   "terminal_evidence_preserved", "references_valid",
                                   "preservation_obligations"});
  if (!m) return std::unexpected(Error::InvalidJson);
  std::array<bool, 6> flags{};
  for (std::size_t i = 0; i < flags.size(); ++i) {
    auto b = (*m)[i]->asBool();
    if (!b) return std::unexpected(Error::InvalidJson);
    flags[i] = *b;
  }
  return TaskAuditChecks{flags[0], flags[1], flags[2], flags[3], flags[4], flags[5]};
}

std::expected<FormalVerdict, Error> readVerdict(std::string_view line,
                                                const FormalVerdictBinding& binding) {
  // First pass: the operation alone decides which body the line is read as.
  auto doc = platform::json::parse(line);
  if (!doc) {
    // Running out of memory says nothing about the line, so it keeps its own error instead of
    // passing for bad JSON.
    if (doc.error().code == platform::json::ParseErrorCode::OutOfMemory) {
      return std::unexpected(Error::OutOfMemory);
    }
    return std::unexpected(Error::InvalidJson);
  }
  const Value* operation = doc->find("operation");
  if (!doc->isObject() || operation == nullptr || !operation->isString()) {
    return std::unexpected(Error::InvalidJson);
  }
  // Comes before the exact member check, so a line for another operation is a BindingMismatch even
  // when its other members differ from this body's.
  if (*operation->asString() != binding.operation) return std::unexpected(Error::BindingMismatch);

  // Second pass: the task audit body, every member known, typed and present once.
  auto m = readExactMembers<11>(
      *doc, {"schema_version", "checker_version", "operation", "request_id", "proposal_sha256",
             "snapshot_sha256", "snapshot_revision", "decision", "admitted", "reason_codes",
             "checks"});
  if (!m) return std::unexpected(Error::InvalidJson);
  // Slots 0 to 7 are the string members in the order named above, ending with the decision; 8 is
  // admitted, 9 the reason codes and 10 the checks. The views own no text, so they must not
  // outlive doc.
  std::array<std::string_view, 8> text{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto s = (*m)[i]->asString();
    if (!s) return std::unexpected(Error::InvalidJson);
    text[i] = *s;
  }
  auto admitted = (*m)[8]->asBool();
  const auto* codes = (*m)[9]->asArray();
  if (!admitted || codes == nullptr) return std::unexpected(Error::InvalidJson);
  // Types are settled before any value is compared, so a number among the codes is InvalidJson
  // even if the schema is wrong too.
  for (const Value& code : *codes) {
    if (!code.isString()) return std::unexpected(Error::InvalidJson);
  }
  auto checks = readTaskAuditChecks(*(*m)[10]);
  if (!checks) return std::unexpected(checks.error());

  if (text[0] != kVerdictSchema) return std::unexpected(Error::SchemaMismatch);
  if (text[1] != kKernelVersion) return std::unexpected(Error::VersionMismatch);
  if (text[2] != binding.operation || text[3] != binding.requestId ||
      text[4] != binding.proposalSha256 || text[5] != binding.snapshotSha256 ||
      text[6] != binding.snapshotRevision) {
    return std::unexpected(Error::BindingMismatch);
  }
  std::string_view decision = text[7];
  // True needs "admit" and false needs "block"; a third word agrees with neither. As codes may not
  // repeat, more than 27 entries can't all be valid, and refusing them here bounds the reserve and
  // the nested loop below.
  bool agrees = *admitted ? decision == "admit" : decision == "block";
  if (!agrees || codes->size() > kReasonCodeCount) return std::unexpected(Error::Inconsistent);

  FormalVerdict verdict;
  verdict.admitted = *admitted;
  verdict.checks = *checks;
  verdict.reasonCodes.reserve(codes->size());
  for (const Value& code : *codes) {
    auto value = lookupReasonCode(*code.asString());
    if (!value) return std::unexpected(Error::Inconsistent);
    // A plain scan is enough for duplicates: 27 entries cost at most 0+1+...+26 = 351 comparisons.
    for (std::uint8_t seen : verdict.reasonCodes) {
      if (seen == *value) return std::unexpected(Error::Inconsistent);
    }
    verdict.reasonCodes.push_back(*value);
  }
  // Admission needs an empty code list and all six checks true. A block needs at least one code,
  // and its checks are passed on without being judged.
  if (verdict.admitted) {
    if (!verdict.reasonCodes.empty() || !allVerdictChecksPass(verdict.checks)) {
      return std::unexpected(Error::Inconsistent);
    }
  } else if (verdict.reasonCodes.empty()) {
    return std::unexpected(Error::Inconsistent);
  }
  return verdict;
}

}  // namespace

std::string_view reasonCodeWord(std::uint8_t code) noexcept {
  // A value of 27 or more gives an empty view instead of a read past the table.
  return code < kReasonCodes.size() ? kReasonCodes[code] : std::string_view();
}

std::optional<std::uint8_t> lookupReasonCode(std::string_view word) noexcept {
  // The shortest word, "invalid_reference", has 17 characters and the longest, such as
  // "artifact_repair_budget_exhausted", have 32. A new word outside this range would never be
  // found unless the bounds move with it.
  if (word.size() < 17 || word.size() > 32) return std::nullopt;
  for (std::size_t i = 0; i < kReasonCodes.size(); ++i) {
    if (kReasonCodes[i].size() == word.size() && kReasonCodes[i] == word) {
      return static_cast<std::uint8_t>(i);
    }
  }
  return std::nullopt;
}

bool allVerdictChecksPass(const TaskAuditChecks& c) noexcept {
  return c.countsConsistent && c.claimsOwned && c.hierarchyRecoverable &&
         c.terminalEvidencePreserved && c.referencesValid && c.preservationObligations;
}

std::expected<FormalVerdict, Error> readFormalVerdict(std::string_view line,
                                                      const FormalVerdictBinding& binding) {
  try {
    return readVerdict(line, binding);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools::formal
