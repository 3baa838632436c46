// Experience packets: when the agent claims a persistent graph task ("kg-N") through TaskGet or
// TaskUpdate, the tool's JSON result gains an "experience_packet": at most two similar prior
// tasks that were completed and verified, with their verified evidence and concept
// associations, fixed guidance and the counters of how the packet was built. The packet is a
// candidate decision aid; it never changes the task.
//
// A packet costs one node read (none when TaskGet's result carries the description), one
// lexical search of tasks (8 hits), then for each examined task hit one task-packet read, one
// neighbourhood read when the packet passed the task-packet rule, and the evidence reads.
// Failed reads are never errors: they give an "unavailable" packet with a reason
// (kg_client_missing, kg_client_not_ready, query_task_unavailable, empty_query_task,
// lexical_search_unavailable) or count in a rejection counter. packet_bytes is the packet's own
// length in ten digits.
//
// attachExperiencePacket and attachExperiencePacketFallback are what the tool executor calls
// after a successful call (installExperiencePacketEnricher installs them); everything runs on
// the thread of the tool call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kg/kg_node_read.h"
#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"

namespace engine::tools {

inline constexpr std::string_view kExperiencePacketSchema = "quarniks-experience-packet-v1";
inline constexpr std::size_t kExperienceQueryBytes = 400;
inline constexpr std::size_t kExperienceExcerptBytes = 640;
inline constexpr std::uint64_t kExperienceSearchLimit = 8;
inline constexpr std::size_t kExperienceMaxTasks = 2;

struct ExperienceCandidate {
  std::uint64_t taskId = 0;
  double score = 0;
  std::string taskExcerpt;
  std::vector<std::uint64_t> evidenceNodeIds;
  std::vector<VerifiedEvidence> verifiedEvidence;
  std::vector<Association> associations;
};

struct ExperienceMetrics {
  std::uint64_t searchHits = 0;
  std::uint64_t taskCandidates = 0;
  std::uint64_t acceptedTasks = 0;
  std::uint64_t acceptedEvidenceExcerpts = 0;
  std::uint64_t acceptedAssociations = 0;
  std::uint64_t acceptedTentative = 0;
  std::uint64_t acceptedConfirmed = 0;
  std::uint64_t rejectedCurrent = 0;
  std::uint64_t rejectedNotCompleted = 0;
  std::uint64_t rejectedUnverified = 0;
  std::uint64_t rejectedTruncated = 0;
  std::uint64_t rejectedProtocol = 0;
  std::uint64_t rejectedNoAssociations = 0;
  // Subprocess calls (the lower bound) and the two readers' failure counters.
  RetrievalMetrics retrieval;
  std::uint64_t elapsedMs = 0;
  bool searchRan = false;
  bool queryReusedFromToolResult = false;
};

// The query task's node id when the call qualifies (see the header of the file); none
// otherwise. Errors: OutOfMemory.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> experiencePacketTaskId(
    std::string_view toolName, std::string_view input, std::string_view output);

// None: the output stays. Errors: OutOfMemory, InvalidResultEnvelope, and the readers' errors.
[[nodiscard]] std::expected<std::optional<std::string>, Error> attachExperiencePacket(
    KgTransport* transport, std::string_view toolName, std::string_view input,
    std::string_view output);

// An "unavailable" packet of reason "adapter_internal_error" for a qualifying result; none
// otherwise or when it cannot be attached.
[[nodiscard]] std::optional<std::string> attachExperiencePacketFallback(std::string_view toolName,
                                                                        std::string_view input,
                                                                        std::string_view output);

// An "unavailable" packet with `reason`, no history and all-zero metrics, inserted.
[[nodiscard]] std::expected<std::string, Error> attachUnavailableExperiencePacket(
    std::uint64_t taskId, std::string_view output, std::string_view reason);

// The packet text; `reason` only for "unavailable".
[[nodiscard]] std::string writeExperiencePacket(std::uint64_t taskId, std::string_view status,
                                                std::optional<std::string_view> reason,
                                                std::span<const ExperienceCandidate> candidates,
                                                const ExperienceMetrics& metrics);

// The output, trimmed of blanks, with ,"experience_packet":PACKET before its final "}".
// InvalidResultEnvelope when the trimmed output is not "{...}".
[[nodiscard]] std::expected<std::string, Error> insertExperiencePacket(std::string_view output,
                                                                       std::string_view packet);

// Installs attachExperiencePacket and its fallback into the tool executor.
void installExperiencePacketEnricher() noexcept;

}  // namespace engine::tools
