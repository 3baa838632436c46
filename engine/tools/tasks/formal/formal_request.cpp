/*
 * Builds the proposal and request texts by appending to one string, with no JSON library between
 * the code and the bytes. The caller writes and hashes the proposal first, derives the request id
 * from that digest, the snapshot digest and the revision, and then passes all of them to the
 * request writer. The order of the calls below is the member order of the documents, so moving one
 * changes the digests.
 */
#include "engine/tools/tasks/formal/formal_request.h"

#include "engine/support/digest.h"
#include "engine/tools/tasks/formal/formal_verdict.h"

namespace engine::tools::formal {
namespace {

// The text goes out unescaped, so it must hold no quote, backslash or control character; digests,
// revisions and fixed words meet that.
void member(std::string& out, std::string_view name, std::string_view text, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":\"";
  out += text;
  out += '"';
}

// The comma is unconditional, so a number can't be the first member of an object.
void member(std::string& out, std::string_view name, std::uint64_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(value);
}

// Kept apart from member, where a bool would convert to an integer and be written as 1.
void flag(std::string& out, std::string_view name, bool value, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
  out += value ? "true" : "false";
}

}  // namespace

std::string writeFormalProposal(std::uint64_t rootTaskId, std::string_view revision) {
  std::string out = "{";
  member(out, "schema_version", kProposalSchema, true);
  member(out, "operation", "task_audit");
  member(out, "proposal_origin", kProposalOrigin);
  member(out, "root_task_id", rootTaskId);
  member(out, "snapshot_revision", revision);
  member(out, "mutation", "none");
  out += '}';
  return out;
}

std::string deriveFormalRequestId(std::string_view proposalSha256, std::string_view snapshotSha256,
                                  std::string_view revision) {
  std::string bytes = "quarniks-formal-request-id-v1";
  // Appended as a char, because a "\0" literal would add nothing.
  bytes += '\0';
  // The digests need no separator: each has a fixed 64 characters, so the revision starts at a
  // fixed offset.
  bytes += proposalSha256;
  bytes += snapshotSha256;
  bytes += revision;
  return support::sha256Hex(bytes);
}

std::string writeFormalRequest(std::string_view requestId, std::string_view proposalSha256,
                               std::string_view snapshotSha256, std::string_view revision,
                               const SnapshotFacts& facts) {
  std::string out = "{";
  member(out, "schema_version", kRequestSchema, true);
  member(out, "request_id", requestId);
  member(out, "operation", "task_audit");
  member(out, "proposal_sha256", proposalSha256);
  member(out, "snapshot_sha256", snapshotSha256);
  member(out, "snapshot_revision", revision);
  member(out, "expected_checker_version", kKernelVersion);
  out += ",\"facts\":{";
  writeSnapshotFacts(out, facts);
  // Closes the facts object, then the document.
  out += "}}";
  return out;
}

void writeSnapshotFacts(std::string& out, const SnapshotFacts& f) {
  flag(out, "schema_supported", f.schemaSupported, true);
  flag(out, "snapshot_bounded", f.snapshotBounded);
  member(out, "task_count", f.taskCount);
  member(out, "open_count", f.openCount);
  member(out, "claimed_count", f.claimedCount);
  member(out, "completed_count", f.completedCount);
  member(out, "failed_count", f.failedCount);
  member(out, "claimed_with_owner_count", f.claimedWithOwnerCount);
  member(out, "reachable_task_count", f.reachableTaskCount);
  member(out, "terminal_with_evidence_count", f.terminalWithEvidenceCount);
  member(out, "invalid_reference_count", f.invalidReferenceCount);
  flag(out, "truncated", f.truncated);
  flag(out, "proposal_bound", f.proposalBound);
  flag(out, "preserves_tasks", f.preservesTasks);
  flag(out, "preserves_evidence", f.preservesEvidence);
  flag(out, "preserves_recovery", f.preservesRecovery);
  flag(out, "preserves_schema", f.preservesSchema);
  flag(out, "contradiction_safe", f.contradictionSafe);
  flag(out, "reversible", f.reversible);
}

}  // namespace engine::tools::formal
