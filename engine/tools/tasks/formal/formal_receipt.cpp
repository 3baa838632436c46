/*
 * Turns the record of one audit into its JSON receipt and has it stored with the artifacts as an
 * evidence bundle. finishFormalAudit gives the record an event id, renders the receipt, passes it
 * to persistEvidenceBundle and, when that fails or no path is set, renders again with the evidence
 * marked as not persisted. renderFormalReceipt builds the text front to back from the append
 * helpers, each of which adds one complete JSON value. pipelineAdmitted is the single rule for
 * success, used by both the receipt and the index entry. The only state shared between audits is
 * the atomic event counter.
 */
#include "engine/tools/tasks/formal/formal_receipt.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <new>

#include <fmt/format.h>

#include "engine/support/digest.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "engine/tools/tasks/formal/formal_request.h"
#include "engine/tools/tasks/formal/formal_verdict.h"

namespace engine::tools::formal {
namespace {

// auditFailureWord indexes this by the enum's numeric value, so the order here must follow the
// order of AuditFailureKind.
constexpr std::array<std::string_view, 10> kAuditFailureWords = {
    "none",
    "config_missing",
    "config_invalid",
    "vexlin_unavailable",
    "snapshot_fetch_failed",
    "snapshot_invalid",
    "runtime_failure",
    "checker_provenance_invalid",
    "checker_blocked",
    "telemetry_not_persisted",
};

// Audits of one process draw distinct values, so two audits in one nanosecond differ.
std::atomic<std::uint64_t> eventCounter{0};

// The views point at string literals, so an Andon can be returned by value without owning any
// text.
struct Andon {
  std::string_view reason;
  std::string_view recovery;
};

// Picks the reason and the one permitted recovery for a receipt that is not admitted. Kinds with
// the same remedy share an entry: a failed snapshot fetch and an unavailable source both lead to
// restoring the source.
Andon andonFor(const FormalAuditRecord& r) noexcept {
  constexpr Andon configuration{"formal_configuration_unavailable", "configure_pinned_formal_kernel"};
  constexpr Andon source{"observation_source_unavailable", "restore_vexlin_snapshot_source"};
  constexpr Andon contract{"observation_contract_invalid", "repair_snapshot_contract"};
  constexpr Andon runtime{"formal_runtime_unavailable", "inspect_formal_runtime_and_provenance"};
  constexpr Andon counterexample{"formal_counterexample", "inspect_typed_counterexample"};
  constexpr Andon evidence{"evidence_not_persisted",
                           "restore_evidence_sink_and_rerun_read_only_audit"};
  // None still needs an answer, because an audit without a recorded failure can miss admission:
  // with persisted evidence, say when the provenance is absent, it counts as a runtime problem,
  // otherwise as missing evidence.
  switch (r.outcome) {
    case AuditFailureKind::ConfigMissing:
    case AuditFailureKind::ConfigInvalid: return configuration;
    case AuditFailureKind::VexlinUnavailable:
    case AuditFailureKind::SnapshotFetchFailed: return source;
    case AuditFailureKind::SnapshotInvalid: return contract;
    case AuditFailureKind::RuntimeFailure:
    case AuditFailureKind::CheckerProvenanceInvalid: return runtime;
    case AuditFailureKind::CheckerBlocked: return counterexample;
    case AuditFailureKind::TelemetryNotPersisted: return evidence;
    case AuditFailureKind::None: return r.evidencePersisted ? runtime : evidence;
  }
  // Reached only by a value outside the cases above.
  return runtime;
}

// The verdict of a clean checker run, else none.
const FormalVerdict* acceptedVerdict(const FormalAuditRecord& r) noexcept {
  if (!r.checkerRun || r.checkerRun->kind != CheckerFailureKind::None) return nullptr;
  // The pointer leads into the record and is valid only while the record lives unchanged. The
  // verdict may still be a refusal; accepted means that the run itself was clean.
  return r.checkerRun->verdict ? &*r.checkerRun->verdict : nullptr;
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

// An empty string that is present is still passed on as a string; only an absent one becomes null.
void appendStringOrNull(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    support::appendJsonString(out, *text);
  } else {
    out += "null";
  }
}

// The detail cut to at most 4,096 bytes on a character boundary; invalid UTF-8 as a whole is
// replaced by a fixed text.
void appendSourceDetail(std::string& out, const std::optional<std::string>& detail) {
  if (!detail) {
    out += "null";
    return;
  }
  // The whole detail is tested before it is cut, so one bad byte beyond the limit also brings in
  // the fixed text.
  if (!support::isValidUtf8(*detail)) {
    out += "\"[invalid UTF-8 source detail]\"";
    return;
  }
  const std::string_view text = *detail;
  // The limit counts bytes before escaping, so the JSON string can be longer. With 4,095 ASCII
  // bytes followed by a two-byte character, the cut falls at 4,095, since 4,097 would be too many
  // and 4,096 would split the character.
  support::appendJsonString(out, text.substr(0, support::utf8PrefixWithin(text, kMaxSourceDetailBytes)));
}

// The text fields are inserted without escaping, so they must hold nothing that JSON would need
// escaped.
void appendIdentity(std::string& out, const FormalAuditIdentity& id) {
  fmt::format_to(std::back_inserter(out),
                 "{{\"root_task_id\":{},\"request_id\":\"{}\",\"proposal_origin\":\"{}\","
                 "\"proposal_sha256\":\"{}\",\"snapshot_sha256\":\"{}\","
                 "\"snapshot_revision\":\"{}\",\"snapshot_bytes\":{},\"proposal_bytes\":{},"
                 "\"facts\":{{",
                 id.rootTaskId, id.requestId, kProposalOrigin, id.proposalSha256,
                 id.snapshotSha256, id.snapshotRevision, id.snapshotBytes, id.proposalBytes);
  writeSnapshotFacts(out, id.facts);
  // Closes both facts and identity. This is a plain string, so the two braces are literal; in the
  // format string above a doubled brace prints one.
  out += "}}";
}

void appendChecker(std::string& out, const FormalAuditRecord& r) {
  // Dereferenced without a test: the caller must have seen that r.checker is set.
  const FormalCheckerConfig& config = *r.checker;
  out += "{\"expected_version\":\"";
  out += kKernelVersion;
  out += "\",\"expected_sha256\":";
  support::appendJsonString(out, config.sha256);
  out += ",\"execution_binding\":\"path_pre_hash_exec_path_post_hash\","
         "\"same_user_swap_back_resistant\":false,";
  // Without a run the same members appear in the same order, all null, so readers of the receipt
  // find one layout in both cases.
  if (!r.checkerRun) {
    out += "\"actual_sha256\":null,\"binary_bytes\":null,\"hash_elapsed_ns\":null,"
           "\"post_hash_elapsed_ns\":null,\"checker_elapsed_ns\":null,\"input_bytes\":null,"
           "\"stdout_bytes\":null,\"stderr_bytes\":null,\"exit_code\":null,"
           "\"verdict_sha256\":null,\"runtime_failure_kind\":null,";
  } else {
    const CheckerRunRecord& run = *r.checkerRun;
    out += "\"actual_sha256\":";
    // Either sign of an unfinished measurement turns the digest into null, while binary_bytes
    // below still prints its number, possibly 0.
    if (run.binaryBytes == 0 || run.binarySha256.empty()) {
      out += "null";
    } else {
      support::appendJsonString(out, run.binarySha256);
    }
    fmt::format_to(std::back_inserter(out),
                   ",\"binary_bytes\":{},\"hash_elapsed_ns\":{},\"post_hash_elapsed_ns\":{},"
                   "\"checker_elapsed_ns\":{},\"input_bytes\":{},\"stdout_bytes\":{},"
                   "\"stderr_bytes\":{},\"exit_code\":",
                   run.binaryBytes, run.preHashNanos, run.postHashNanos, run.checkerNanos,
                   run.requestBytes, run.standardOutput.size(), run.standardError.size());
    if (run.exitCode) {
      fmt::format_to(std::back_inserter(out), "{}", *run.exitCode);
    } else {
      out += "null";
    }
    out += ",\"verdict_sha256\":";
    if (run.verdictLineSha256.empty()) {
      out += "null";
    } else {
      support::appendJsonString(out, run.verdictLineSha256);
    }
    fmt::format_to(std::back_inserter(out), ",\"runtime_failure_kind\":\"{}\",",
                   checkerFailureWord(run.kind));
  }
  // The time spent on provenance is written even when no provenance follows, so a failed check
  // still shows its cost.
  fmt::format_to(std::back_inserter(out),
                 "\"cpu_time_ns\":\"not_measured\",\"peak_rss_bytes\":\"not_measured\","
                 "\"provenance_elapsed_ns\":{},\"provenance\":",
                 r.provenanceNs);
  if (!r.provenance) {
    out += "null}";
    return;
  }
  // The schema names, axiom policy and audit result are fixed text here because
  // checkCheckerProvenance yields a record only when the sidecars held exactly these values. If
  // the accepted values change there, these literals must change too.
  const CheckerProvenanceRecord& p = *r.provenance;
  fmt::format_to(std::back_inserter(out),
                 "{{\"schema_version\":\"quarniks-formal-artifact-v4\",\"manifest_sha256\":\"{}\","
                 "\"build_receipt_schema\":\"quarniks-formal-build-receipt-v1\","
                 "\"build_receipt_sha256\":\"{}\",\"kernel_source_sha256\":\"{}\","
                 "\"memory_kernel_source_sha256\":\"{}\",\"artifact_kernel_source_sha256\":\"{}\","
                 "\"main_source_sha256\":\"{}\",\"axiom_audit_source_sha256\":\"{}\","
                 "\"axiom_policy\":\"propext,Quot.sound\",\"axiom_audit\":\"passed\","
                 "\"source_identity_claim\":\"binary_hash_and_build_receipt_bound\",\"host_os\":",
                 p.provenanceSha256, p.buildReceiptSha256, p.kernelSourceSha256,
                 p.memoryKernelSourceSha256, p.artifactKernelSourceSha256, p.mainSourceSha256,
                 p.axiomAuditSourceSha256);
  // Unlike the digests, which were checked to be lower-case hex, these texts may be any printable
  // ASCII, including quotes and backslashes, so they go through the JSON escaper.
  support::appendJsonString(out, p.hostOs);
  out += ",\"host_arch\":";
  support::appendJsonString(out, p.hostArch);
  out += ",\"linker\":";
  support::appendJsonString(out, p.linker);
  out += ",\"lean_version\":";
  support::appendJsonString(out, p.leanVersion);
  out += ",\"built_at_utc\":";
  support::appendJsonString(out, p.builtAtUtc);
  // Closes provenance and then checker; the early return above has only the checker object to
  // close.
  out += ",\"integrity_model\":\"hash_linked_not_signed\"}}";
}

void appendVerdict(std::string& out, const FormalVerdict& v) {
  out += "{\"checker_admitted\":";
  appendBool(out, v.admitted);
  out += ",\"reason_codes\":[";
  for (std::size_t i = 0; i < v.reasonCodes.size(); ++i) {
    // The comma goes before each code but the first, so no codes give [] and two give one comma.
    if (i != 0) out += ',';
    out += '"';
    out += reasonCodeWord(v.reasonCodes[i]);
    out += '"';
  }
  // fmt prints a bool as true or false, which is valid JSON without quotes. The four braces at the
  // end print two, closing checks and the verdict.
  fmt::format_to(std::back_inserter(out),
                 "],\"checks\":{{\"counts_consistent\":{},\"claims_owned\":{},"
                 "\"hierarchy_recoverable\":{},\"terminal_evidence_preserved\":{},"
                 "\"references_valid\":{},\"preservation_obligations\":{}}}}}",
                 v.checks.countsConsistent, v.checks.claimsOwned, v.checks.hierarchyRecoverable,
                 v.checks.terminalEvidencePreserved, v.checks.referencesValid,
                 v.checks.preservationObligations);
}

}  // namespace

std::string_view auditFailureWord(AuditFailureKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  return i < kAuditFailureWords.size() ? kAuditFailureWords[i] : "none";
}

Int128 wallClockNanos() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  // The cast comes before the multiplication so that the product is formed in 128 bits; in signed
  // 64 bits it would overflow beyond 9,223,372,036 seconds. For 2 s and 5 ns the result is
  // 2,000,000,005. A clock failure gives 0 above.
  return static_cast<Int128>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Needs everything at once: no failure, persisted evidence, identity, checker, provenance and an
// admitting verdict. It reads evidencePersisted, so its answer is meaningful only after that flag
// has been set.
bool pipelineAdmitted(const FormalAuditRecord& r) noexcept {
  const FormalVerdict* verdict = acceptedVerdict(r);
  return r.outcome == AuditFailureKind::None && r.evidencePersisted && r.identity.has_value() &&
         r.checker.has_value() && r.provenance.has_value() && verdict != nullptr &&
         verdict->admitted;
}

// Reads the record and changes nothing, so it can be called again after the record has been
// corrected. The members are written in a fixed order by hand, and each piece must leave the
// braces balanced for the next.
std::string renderFormalReceipt(const FormalAuditRecord& r) {
  const bool admitted = pipelineAdmitted(r);
  const FormalVerdict* verdict = acceptedVerdict(r);
  std::string out;
  out.reserve(4096);
  fmt::format_to(std::back_inserter(out),
                 "{{\"schema_version\":\"{}\",\"evidence_layer\":\"mechanism\","
                 "\"stage\":\"engineering_validation\",\"statistical_claim\":\"none\","
                 "\"operation\":\"task_audit\",\"artifact_bundle\":{{\"schema_version\":\"{}\","
                 "\"event_id\":\"{}\",\"authoritative_raw_evidence\":{},\"persisted\":{},"
                 "\"index_schema\":\"{}\",\"index_role\":\"best_effort_discovery_cache\"}},"
                 "\"started_wall_ns\":{},\"finished_wall_ns\":{},\"monotonic_elapsed_ns\":{},"
                 "\"latency_boundary\":"
                 "\"tool_entry_through_last_completed_gate_before_evidence_persistence\","
                 "\"phase_latency_ns\":{{\"snapshot_fetch\":{},\"sensor\":{}}},\"identity\":",
                 kReceiptSchema, kBundleSchema, r.eventId, r.evidencePersisted,
                 r.evidencePersisted, kIndexSchema, int128Decimal(r.startedWallNs),
                 int128Decimal(r.finishedWallNs), r.monotonicElapsedNs, r.snapshotFetchNs,
                 r.prepareNs);
  if (r.identity) {
    appendIdentity(out, *r.identity);
  } else {
    out += "null";
  }

  out += ",\"work_cell\":{\"schema_version\":\"quarniks-control-work-cell-receipt-v1\","
         "\"controller\":\"kiln_operation_specific\","
         "\"formal_transition\":\"task_audit_observed_to_verified_or_blocked\","
         "\"effect_class\":\"read_only\",\"phase\":";
  out += admitted ? "\"verified\"" : "\"blocked\"";
  out += ",\"formal_gate_admitted\":";
  // This is the checker's answer alone, which may differ from the pipeline's. If the checker
  // admits but the evidence cannot be stored, this is true while pipeline_admitted is false and
  // the phase is blocked.
  appendBool(out, verdict != nullptr && verdict->admitted);
  out += ",\"pipeline_admitted\":";
  appendBool(out, admitted);
  out += ",\"mutation_authorized\":false,\"authorization_scope\":\"audit_result_only\","
         "\"snapshot_revision\":";
  // The revision is given here only for a failure-free, persisted audit, though the identity
  // section shows it whenever an identity exists.
  if (r.outcome == AuditFailureKind::None && r.evidencePersisted && r.identity) {
    support::appendJsonString(out, r.identity->snapshotRevision);
  } else {
    out += "null";
  }
  out += ",\"verdict_sha256\":";
  // Depends on a digest being there, not on a clean run, so it can be set while the verdict below
  // is null.
  if (r.checkerRun && !r.checkerRun->verdictLineSha256.empty()) {
    support::appendJsonString(out, r.checkerRun->verdictLineSha256);
  } else {
    out += "null";
  }
  out += ",\"andon\":{\"tripped\":";
  appendBool(out, !admitted);
  if (admitted) {
    out += ",\"reason_code\":null,\"permitted_recovery\":[]}}";
  } else {
    // Only reached when the pipeline is not admitted, as andonFor has no entry for success.
    // CheckerBlocked, for example, gives formal_counterexample with inspect_typed_counterexample.
    const Andon andon = andonFor(r);
    fmt::format_to(std::back_inserter(out),
                   ",\"reason_code\":\"{}\",\"permitted_recovery\":[\"{}\"]}}}}", andon.reason,
                   andon.recovery);
  }

  out += ",\"checker\":";
  if (r.checker) {
    appendChecker(out, r);
  } else {
    out += "null";
  }
  out += ",\"verdict\":";
  if (verdict != nullptr) {
    appendVerdict(out, *verdict);
  } else {
    out += "null";
  }

  out += ",\"pipeline\":{\"admitted\":";
  appendBool(out, admitted);
  fmt::format_to(std::back_inserter(out), ",\"failure_kind\":\"{}\",\"source_error\":",
                 auditFailureWord(r.outcome));
  appendStringOrNull(out, r.sourceError);
  out += ",\"source_detail\":";
  appendSourceDetail(out, r.sourceDetail);
  out += ",\"telemetry_schema\":\"";
  out += kIndexSchema;
  out += "\",\"telemetry_configured\":";
  appendBool(out, r.telemetryConfigured);
  out += ",\"telemetry_persisted\":";
  appendBool(out, r.evidencePersisted);
  // The first brace closes pipeline. The rest is constant: the audit only reads, so the later
  // transaction steps do not apply.
  out += "},\"transaction\":{\"proposal\":\"bound\",\"reobserve\":\"not_applicable_read_only\","
         "\"cas\":\"not_applicable_read_only\",\"commit\":\"not_applicable_read_only\","
         "\"rollback\":\"not_applicable_read_only\"},"
         "\"measurement_layers\":{\"mechanism\":\"recorded\",\"outcome\":\"not_measured\","
         "\"trajectory\":\"not_measured\",\"evaluator\":\"not_applicable\"},"
         "\"checker_llm_usage\":{\"input_tokens\":0,\"output_tokens\":0,\"cost_usd\":0},"
         "\"enclosing_agent_usage\":\"not_attributed_by_tool\","
         "\"paid_experiment_cost_usd\":\"not_attributed_by_tool\"}";
  return out;
}

std::string nextFormalEventId(const FormalAuditRecord& r) {
  // Relaxed order is enough, since only the atomic increment matters and no other data is
  // published through the counter. Each call draws a new number, so a second call on the same
  // record gives another id.
  const std::uint64_t n = eventCounter.fetch_add(1, std::memory_order_relaxed);
  // Start time 5, elapsed time 7, process 9 and counter 0 give "formal-event-v1|5|7|9|0|",
  // followed by the request id if there is one. The process id separates processes whose counters
  // both start at 0.
  std::string seed = fmt::format("formal-event-v1|{}|{}|{}|{}|", int128Decimal(r.startedWallNs),
                                 r.monotonicElapsedNs, static_cast<long long>(::getpid()), n);
  if (r.identity) seed += r.identity->requestId;
  return support::sha256Hex(seed);
}

std::expected<std::string, Error> finishFormalAudit(FormalAuditRecord& record,
                                                    const std::optional<std::string>& telemetryPath,
                                                    const FormalArtifacts& artifacts) {
  try {
    record.eventId = nextFormalEventId(record);
    // Set before anything is stored, because the receipt inside the bundle must already say that
    // it is persisted. On success that same text is returned, so the caller's receipt matches the
    // one handed over for storage.
    record.evidencePersisted = telemetryPath.has_value();
    if (telemetryPath) {
      std::string receipt = renderFormalReceipt(record);
      IndexFields index;
      index.startedWallNs = record.startedWallNs;
      // Without an identity the index entry keeps its default request id and revision.
      if (record.identity) {
        index.requestId = record.identity->requestId;
        index.snapshotRevision = record.identity->snapshotRevision;
      }
      // Must come after evidencePersisted is set, or the index would report a clean audit as not
      // admitted.
      index.pipelineAdmitted = pipelineAdmitted(record);
      index.failureKind = auditFailureWord(record.outcome);
      auto persisted = persistEvidenceBundle(*telemetryPath, record.eventId, receipt, artifacts, index);
      if (persisted) return receipt;
    }
    // Not persisted: a clean audit cannot claim its evidence.
    record.evidencePersisted = false;
    // An earlier failure is kept as the outcome, as it is the one to act on: SnapshotInvalid
    // stays, and telemetry_persisted false tells of the storage. The caller's record is changed as
    // well, so it agrees with the returned receipt.
    if (record.outcome == AuditFailureKind::None) {
      record.outcome = AuditFailureKind::TelemetryNotPersisted;
    }
    // Rendered anew, since the first text claims persisted evidence. The event id stays the same.
    return renderFormalReceipt(record);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools::formal
