// runFormalAudit: the snapshot stage, the documents and digests, the checker stage, the
// provenance stage and the outcome, in that order; one call runs the checker at most once.
#include <new>

#include "engine/support/clock.h"
#include "engine/support/digest.h"
#include "engine/tools/tasks/formal/formal_audit.h"
#include "engine/tools/tasks/formal/formal_receipt.h"
#include "engine/tools/tasks/formal/formal_request.h"

namespace engine::tools::formal {
namespace {

// The artifacts of a record that is complete; views into the record and the caller's buffers.
FormalArtifacts artifactsOf(const FormalAuditRecord& r, std::string_view source,
                            std::string_view canonical, std::string_view proposal,
                            std::string_view request) {
  // Slots without a value are left as FormalArtifacts creates them. An empty artifact gets no
  // bundle file: a clean run with nothing on standard error has no checker-stderr.bin.
  FormalArtifacts a;
  a[ArtifactSlot::SnapshotSource] = source;
  a[ArtifactSlot::CanonicalSnapshot] = canonical;
  a[ArtifactSlot::Proposal] = proposal;
  a[ArtifactSlot::Request] = request;
  if (r.checkerRun) {
    const CheckerRunRecord& run = *r.checkerRun;
    // The verdict slot is filled only for a run without a failure kind. A malformed or mismatched
    // answer therefore stays visible as raw standard output below, but is not presented as a
    // verdict.
    if (run.kind == CheckerFailureKind::None && run.verdict && run.verdictLine) {
      a[ArtifactSlot::VerdictLine] = *run.verdictLine;
    }
    a[ArtifactSlot::CheckerStdout] = run.standardOutput;
    a[ArtifactSlot::CheckerStderr] = run.standardError;
  }
  // r.provenance is set only when the sidecars were accepted, so rejected sidecars do not reach
  // the bundle.
  if (r.provenance) {
    a[ArtifactSlot::CheckerProvenance] = r.provenance->provenanceBytes;
    a[ArtifactSlot::CheckerBuildReceipt] = r.provenance->buildReceiptBytes;
  }
  return a;
}

}  // namespace

std::expected<std::string, Error> runFormalAudit(std::uint64_t rootTaskId,
                                                 std::string_view snapshot,
                                                 const FormalCheckerConfig& config,
                                                 const std::optional<std::string>& telemetryPath,
                                                 const std::atomic<std::uint8_t>* cancelFlag,
                                                 AuditStart start, std::uint64_t snapshotFetchNs) {
  // This second start point keeps the snapshot fetch out of prepareNs. monotonicElapsedNs counts
  // from start.monotonicNs, the tool's entry, and so includes the fetch.
  const Int128 callStart = support::monotonicNanos();
  FormalAuditRecord record;
  record.telemetryConfigured = telemetryPath.has_value();
  record.startedWallNs = start.wallNs;
  record.startedMonotonicNs = start.monotonicNs;
  record.snapshotFetchNs = snapshotFetchNs;
  record.checker = config;

  // Snapshot stage: any refusal, out of memory included, is the snapshot's outcome.
  std::expected<AcceptedSnapshot, Error> accepted = std::unexpected(Error::OutOfMemory);
  // This stage has its own try so that running out of memory here still ends in a receipt, with
  // OutOfMemory as its source error. The same exception in the later stages returns the bare
  // error.
  try {
    auto read = readFormalTaskSnapshot(snapshot);
    // Reading and checking are two steps with one result: an error of either lands in accepted.
    // The check needs rootTaskId because a well-formed snapshot of another root must be refused
    // too (RootMismatch).
    accepted = read ? checkFormalTaskSnapshot(std::move(*read), rootTaskId)
                    : std::unexpected(read.error());
  } catch (const std::bad_alloc&) {
    accepted = std::unexpected(Error::OutOfMemory);
  }
  if (!accepted) {
    // Building the refusal receipt allocates as well. If that fails, there is no receipt and the
    // caller gets OutOfMemory.
    try {
      record.outcome = AuditFailureKind::SnapshotInvalid;
      record.sourceError = std::string(errorName(accepted.error()));
      record.finishedWallNs = wallClockNanos();
      record.monotonicElapsedNs = monotonicElapsedSince(start.monotonicNs);
      record.prepareNs = monotonicElapsedSince(callStart);
      FormalArtifacts artifacts;
      // Only the source bytes exist at this point. identity and checkerRun stay unset, so the
      // receipt shows them as null and the refused input itself is the evidence.
      artifacts[ArtifactSlot::SnapshotSource] = snapshot;
      return finishFormalAudit(record, telemetryPath, artifacts);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }

  try {
    // The digest below is taken over this canonical text and not over the fetched bytes, so two
    // answers that differ only in spacing get the same snapshotSha256.
    const std::string canonical = writeCanonicalSnapshot(*accepted);
    const std::string proposal = writeFormalProposal(rootTaskId, accepted->revision);
    // id refers into record.identity and is read until the binding is filled, so identity must not
    // be emplaced again in between.
    FormalAuditIdentity& id = record.identity.emplace();
    id.rootTaskId = rootTaskId;
    id.facts = countSnapshotFacts(*accepted);
    id.snapshotBytes = canonical.size();
    id.proposalBytes = proposal.size();
    id.snapshotSha256 = support::sha256Hex(canonical);
    id.proposalSha256 = support::sha256Hex(proposal);
    id.snapshotRevision = accepted->revision;
    // The request id is derived from both digests and the revision, so these must be set first.
    // The request text then carries the id together with the values it came from.
    id.requestId = deriveFormalRequestId(id.proposalSha256, id.snapshotSha256, id.snapshotRevision);
    const std::string request = writeFormalRequest(id.requestId, id.proposalSha256,
                                                   id.snapshotSha256, id.snapshotRevision, id.facts);
    record.prepareNs = monotonicElapsedSince(callStart);

    // The binding repeats the four values written into the request, so that the checker's verdict
    // can be matched to this very request and not to another one.
    FormalVerdictBinding binding;
    binding.requestId = id.requestId;
    binding.proposalSha256 = id.proposalSha256;
    binding.snapshotSha256 = id.snapshotSha256;
    binding.snapshotRevision = id.snapshotRevision;
    auto run = runPinnedChecker(config, request, binding, cancelFlag);
    // Only an error that prevents a run record leaves here without a receipt. A checker that times
    // out, exits with 1 or answers badly comes back as a record with its kind set.
    if (!run) return std::unexpected(run.error());
    const CheckerRunRecord& checked = record.checkerRun.emplace(std::move(*run));

    bool provenanceRejected = false;
    // Provenance is examined only after a run without failure, so a timeout is reported as such
    // even if a sidecar is absent, and provenanceNs stays 0. Size and digest come from the run
    // record.
    if (checked.kind == CheckerFailureKind::None) {
      const Int128 provenanceStart = support::monotonicNanos();
      auto provenance = checkCheckerProvenance(config.path, checked.binaryBytes, checked.binarySha256);
      record.provenanceNs = monotonicElapsedSince(provenanceStart);
      if (provenance) {
        record.provenance = std::move(*provenance);
      } else {
        provenanceRejected = true;
        record.sourceError = std::string(errorName(provenance.error()));
      }
    }

    // The order decides which failure is reported: a failed run first, then rejected provenance,
    // which outranks even an admitting verdict. A run without a verdict falls through to
    // CheckerBlocked, so only an explicit admission gives None.
    if (checked.kind != CheckerFailureKind::None) {
      record.outcome = AuditFailureKind::RuntimeFailure;
    } else if (provenanceRejected) {
      record.outcome = AuditFailureKind::CheckerProvenanceInvalid;
    } else if (checked.verdict && checked.verdict->admitted) {
      record.outcome = AuditFailureKind::None;
    } else {
      record.outcome = AuditFailureKind::CheckerBlocked;
    }
    // Both end times are taken before finishFormalAudit, so they do not cover its work. That call
    // can still turn a None outcome into telemetry_not_persisted when no telemetry path is
    // configured.
    record.finishedWallNs = wallClockNanos();
    record.monotonicElapsedNs = monotonicElapsedSince(start.monotonicNs);
    // The artifacts are views of canonical, proposal and request, which are locals of this block,
    // so the bundle has to be finished before the block ends.
    return finishFormalAudit(record, telemetryPath,
                             artifactsOf(record, snapshot, canonical, proposal, request));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools::formal
