// The end of every formal audit that got past its input: finishFormalAudit gives the audit an
// event id, renders the "quarniks-formal-audit-receipt-v1" document the model receives as the
// tool's output, and, with a telemetry path, persists the evidence bundle and its index line.
// When the evidence cannot be persisted the receipt is rendered again to say so: a clean audit
// then becomes "telemetry_not_persisted", and the stored "receipt.json" is always the one that
// reports the evidence as persisted.
//
// The receipt states what was checked and how, never more: a mechanism-level engineering
// record with no statistical claim, every transactional step beyond the read-only audit marked
// not applicable. Nothing here is an error of the tool except running out of memory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/int128.h"
#include "engine/tools/tasks/formal/formal_bundle.h"
#include "engine/tools/tasks/formal/formal_checker.h"
#include "engine/tools/tasks/formal/formal_provenance.h"
#include "engine/tools/tasks/formal/formal_snapshot.h"

namespace engine::tools::formal {

inline constexpr std::string_view kReceiptSchema = "quarniks-formal-audit-receipt-v1";
inline constexpr std::size_t kMaxSourceDetailBytes = 4096;

enum class AuditFailureKind : std::uint8_t {
  None = 0,
  ConfigMissing,
  ConfigInvalid,
  VexlinUnavailable,
  SnapshotFetchFailed,
  SnapshotInvalid,
  RuntimeFailure,
  CheckerProvenanceInvalid,
  CheckerBlocked,
  TelemetryNotPersisted,
};

// "none", "config_missing", ... "telemetry_not_persisted": the receipt's failure_kind.
[[nodiscard]] std::string_view auditFailureWord(AuditFailureKind kind) noexcept;

// What the audit knows about the snapshot once it was accepted and the request written.
struct FormalAuditIdentity {
  std::uint64_t rootTaskId = 0;
  std::uint64_t snapshotBytes = 0;  // canonical form
  std::uint64_t proposalBytes = 0;
  std::string requestId;
  std::string proposalSha256;
  std::string snapshotSha256;
  std::string snapshotRevision;
  SnapshotFacts facts;
};

struct FormalAuditRecord {
  AuditFailureKind outcome = AuditFailureKind::None;
  std::optional<std::string> sourceError;   // an engine error's name
  std::optional<std::string> sourceDetail;  // UTF-8 text of the side tool's failure
  bool telemetryConfigured = false;
  Int128 startedWallNs = 0;
  Int128 startedMonotonicNs = 0;
  Int128 finishedWallNs = 0;
  std::uint64_t monotonicElapsedNs = 0;
  std::uint64_t snapshotFetchNs = 0;
  std::uint64_t prepareNs = 0;
  std::optional<FormalAuditIdentity> identity;  // present: the audit ran
  std::optional<FormalCheckerConfig> checker;   // present: a valid configuration exists
  std::optional<CheckerRunRecord> checkerRun;
  std::optional<CheckerProvenanceRecord> provenance;
  std::uint64_t provenanceNs = 0;
  // Set by the finisher.
  bool evidencePersisted = false;
  std::string eventId;
};

// Both clocks as nanoseconds: CLOCK_REALTIME since 1970 and CLOCK_MONOTONIC; 0 when unreadable.
[[nodiscard]] Int128 wallClockNanos() noexcept;

// The pipeline is admitted only when every gate passed and the evidence was persisted.
[[nodiscard]] bool pipelineAdmitted(const FormalAuditRecord& record) noexcept;

// The receipt text of a record whose event id and evidence flag are set. Throws std::bad_alloc.
[[nodiscard]] std::string renderFormalReceipt(const FormalAuditRecord& record);

// The event id of a record: SHA-256 of "formal-event-v1|<started wall>|<elapsed>|<pid>|<n>|",
// followed by the request id when the audit ran, n drawn from a process-wide counter.
[[nodiscard]] std::string nextFormalEventId(const FormalAuditRecord& record);

// Renders, persists (with a telemetry path) and returns the receipt for the model. Errors:
// OutOfMemory only; a bundle already written then stays on disk.
[[nodiscard]] std::expected<std::string, Error> finishFormalAudit(
    FormalAuditRecord& record, const std::optional<std::string>& telemetryPath,
    const FormalArtifacts& artifacts);

}  // namespace engine::tools::formal
