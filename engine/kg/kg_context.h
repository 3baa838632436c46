// The KgContext tool: one candidate node of the knowledge graph verified by the model. A call
// reads one page of the node's authoritative text, its bounded neighbourhood (embedded whole,
// at most 64 KiB after trimming), and derives a fixed-form knowledge-governance block that says
// whether the node may be trusted as a current fact; every answer is a candidate only.
//
// runKgContext does the work; the governed batch calls it directly for its automatic context.
// The tool's handler (kgContextToolHandler) calls it and, after a complete node answer, marks
// the run's host seen ledger (markLedgerContextNode) when the node belongs to a committed
// enumeration batch.
//
// Pages never split a UTF-8 character and text_limit counts escaped bytes. A page that would be
// empty before the end of the text takes the one whole character at its start, so asking for
// the next page always advances.
//
// Failures leave their message in the context's detail slot and return the error value:
// InvalidArguments, InvalidNodeId, InvalidLimit, InvalidGraphProtocol, ContextTooLarge, a failed
// command as mapKgToolError answers it, OutOfMemory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {

inline constexpr std::size_t kKgContextMaxNeighboursBytes = 65536;

struct KgContextResult {
  std::string output;
  // The node of a node answer; 0 for an unavailability report.
  std::int64_t nodeId = 0;
  // True only for a complete node answer.
  bool inspected = false;
};

// Governance signals of one node.
struct KnowledgeGovernance {
  std::optional<std::int64_t> deprecatedBy;
  std::uint64_t verificationEdges = 0;
  std::uint64_t evidenceEdges = 0;
  std::uint64_t provenanceEdges = 0;
  std::uint64_t resolutionEdges = 0;
  std::uint64_t contradictionEdges = 0;
  bool currentGeneration = false;
  bool graphTruncated = false;
};

// "superseded", "contradicted", "incomplete_graph", "evidence_connected_candidate",
// "unverified_candidate": the first that applies.
[[nodiscard]] std::string_view kgTrustState(const KnowledgeGovernance& governance) noexcept;

// The page [start, end) of `text` for a byte offset and a budget in escaped bytes.
struct KgTextPage {
  std::size_t start = 0;
  std::size_t end = 0;
};
[[nodiscard]] KgTextPage kgContextPage(std::string_view text, std::uint64_t offset,
                                       std::uint64_t limit);

[[nodiscard]] std::expected<KgContextResult, Error> runKgContext(ToolContext& context,
                                                                 std::string_view input);

// The KgContext handler: runKgContext's output, and the ledger mark after a node answer.
[[nodiscard]] std::expected<std::string, Error> kgContextToolHandler(ToolContext& context,
                                                                     std::string_view input);

}  // namespace engine::tools
