// The structure nodes a run writes under: a scope node for the project (named by the
// transport's domain) and one named "global", each with three anchors ("task", "docs",
// "memory"). Ids are cached in the transport after a successful read; a "find" that finds no
// scope sets a miss flag, so later lookups without creation run nothing; a failed attach
// forgets the entries it used.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"

namespace engine::tools {

enum class KgAnchorKind : std::uint8_t { task = 0, docs = 1, memory = 2 };

// Plain decimal digits that fit 64 bits (no sign, no separators).
[[nodiscard]] std::optional<std::uint64_t> parseKgNodeId(std::string_view text) noexcept;

// "node " + id in the whole output trimmed of space, CR and LF; the id up to the next space.
[[nodiscard]] std::optional<std::uint64_t> parseNodeIdLine(std::string_view output) noexcept;

// The scope node id; without create a missing node is none. Errors: the runner's; Data when
// the "ensure-node" output cannot be read.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> kgEnsureScopeNode(
    KgTransport& transport, bool global, bool create);

[[nodiscard]] std::expected<std::uint64_t, Error> kgEnsureAnchor(KgTransport& transport,
                                                                 bool global, KgAnchorKind kind);

// Attaches the node under the anchor of its schema type ("todo", "plan_step", "inbox_root":
// task, by a "contain" edge; "document": docs; others: memory, by "govern-node"); a custom type
// of the project scope gets a schema scope once per run.
[[nodiscard]] std::expected<void, Error> kgGovernNode(KgTransport& transport, std::uint64_t node,
                                                      std::string_view schemaType, bool global);

// A new task node attached under the project's task anchor. A failed attach is Data with a
// lastError that names the unattached node.
[[nodiscard]] std::expected<std::uint64_t, Error> kgAddTaskNode(KgTransport& transport,
                                                                std::string_view title);

}  // namespace engine::tools
