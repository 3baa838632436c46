// KgRemember: the model stores one short, durable memory as a node of the knowledge graph.
//
// runKgRemember, in order: the graph must be usable (no transport, or a store that cannot be
// made ready, answers the unavailability report as a successful output); "text" is required and
// not blank; "kind" (taken as written, escapes not decoded) resolves to a memory type whose
// class picks the node's kind word ("decision", "user_preference", else "observation"); "scope"
// is global only for the word global in any letter case. A lexical search (3 hits) looks for a
// near-duplicate (equal texts, or the shorter a prefix of at least 90 percent of the longer,
// both trimmed) and, when the run has a System-One handle with the memory-relation switch on,
// the memory-relation judge runs over the hits. Then the node is added, attached to its scope,
// tagged with the run's session id and linked "derived_from" to the in-progress graph task this
// run claimed. Neither the near-duplicate nor the judge keeps a memory from being stored: both
// only add advice to the reply
//   {"remembered":{"node_id":N,"type":T,"scope":"project"|"global"},"note":…,"relations":{…}}
//
// A type that belongs to another project (the side tool's SchemaProjectScopeViolation) deletes
// the new node again and fails with KgDataError; any other attachment failure keeps the node
// and tells the model not to repeat the whole call. The session-id tag and the provenance edge
// never fail the call.
//
// Runs on the calling thread; parallel calls of a run may share the transport. The task list is
// read under its own lock, released before the edge is added.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/kg/kg_judge.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {

inline constexpr std::uint64_t kRememberSearchLimit = 3;

// The tool handler (plain form). Errors: MissingText, InvalidKind, the JSON decoding error of
// "text", OutOfMemory, Aborted (from the judge; nothing stored), and mapKgToolError's.
[[nodiscard]] std::expected<std::string, Error> runKgRemember(ToolContext& context,
                                                              std::string_view input);

// "已有高度相似记忆 node " + id + ",若为同一事实请考虑更新而非新增".
[[nodiscard]] std::string buildSimilarMemoryNote(std::uint64_t nodeId);

// Whether an existing memory's text makes the new one a near-duplicate (see above).
[[nodiscard]] bool isSimilarMemory(std::string_view newText, std::string_view existingText) noexcept;

// Appends a comma and the "relations" member of the verdict.
void appendRelationsBlock(std::string& out, const MemoryRelationVerdict& verdict);

}  // namespace engine::tools
