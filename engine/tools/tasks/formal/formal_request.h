// The two documents a checker is bound to: the read-only proposal and the checker request,
// and the request id that ties the proposal digest, the snapshot digest and the revision
// together. Both documents are written byte for byte in one fixed form (no white space, fixed
// member order), since their digests depend on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/tools/tasks/formal/formal_snapshot.h"

namespace engine::tools::formal {

inline constexpr std::string_view kProposalSchema = "quarniks-formal-proposal-v1";
inline constexpr std::string_view kRequestSchema = "quarniks-formal-request-v1";
inline constexpr std::string_view kProposalOrigin = "deterministic_kiln_read_only_audit";

// The proposal of a read-only task audit of `rootTaskId` at `revision`.
[[nodiscard]] std::string writeFormalProposal(std::uint64_t rootTaskId, std::string_view revision);

// SHA-256 (64 lower-case hex) of "quarniks-formal-request-id-v1", one zero byte, then the
// proposal digest, the snapshot digest and the revision.
[[nodiscard]] std::string deriveFormalRequestId(std::string_view proposalSha256,
                                                std::string_view snapshotSha256,
                                                std::string_view revision);

[[nodiscard]] std::string writeFormalRequest(std::string_view requestId,
                                             std::string_view proposalSha256,
                                             std::string_view snapshotSha256,
                                             std::string_view revision, const SnapshotFacts& facts);

// The members of the facts object, without its braces.
void writeSnapshotFacts(std::string& out, const SnapshotFacts& facts);

}  // namespace engine::tools::formal
