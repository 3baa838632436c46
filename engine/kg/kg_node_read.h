// Node reads and the readers of retrieval replies ("vexlin-agent-retrieval-v1").
//
// - kgGetNode: the text of one node from the plain "get" line (id, tab, kind, tab, the text in
//   escaped form), unescaped with unescapeNodeField.
// - kgGetNodeJson, kgNeighborsJson: the JSON replies of "get --format json --meta
//   --include-text" and "neighbors", returned unread.
// - kgReadVerifiedEvidence, kgReadAssociations: a task's verification texts (the first two ids
//   only) and its concept associations (at most four) for the experience packet; a bad reply is
//   counted or becomes a status, never an error; only OutOfMemory fails them.
// - The JSON accessors and the current-node rule the readers share.
//
// Every command runs with the retry flag (they only read). Only kgGetNode records a lastError
// text of its own ("get <id> 输出缺 kind").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"
#include "platform/json/value.h"

namespace engine::tools {

inline constexpr std::string_view kRetrievalSchema = "vexlin-agent-retrieval-v1";

// The escape rule of a plain "get" field: \n \r \t \\ \, \: and \xHH decoded; a backslash at
// the end, before another character, or before an x without two hex digits stays as it is.
[[nodiscard]] std::string unescapeNodeField(std::string_view field);

// The unescaped text field of "get STORE ID". Errors: the runner's; Data when the line holds no
// tab (lastError "get <id> 输出缺 kind").
[[nodiscard]] std::expected<std::string, Error> kgGetNode(KgTransport& transport, std::uint64_t node);

// "get STORE ID --format json --meta --include-text", its output trimmed of blanks.
[[nodiscard]] std::expected<std::string, Error> kgGetNodeJson(KgTransport& transport,
                                                              std::uint64_t node);

// "neighbors STORE ID --limit LIMIT --format json", its output unchanged.
[[nodiscard]] std::expected<std::string, Error> kgNeighborsJson(KgTransport& transport,
                                                                std::uint64_t node,
                                                                std::uint64_t limit);

// ---- JSON accessors ----

[[nodiscard]] std::optional<std::string_view> jsonStringField(const platform::json::Value& object,
                                                              std::string_view key) noexcept;
[[nodiscard]] const platform::json::Value* jsonObjectField(const platform::json::Value& object,
                                                           std::string_view key) noexcept;
// An integer of at least 1.
[[nodiscard]] std::optional<std::uint64_t> jsonPositiveId(const platform::json::Value& object,
                                                          std::string_view key) noexcept;
[[nodiscard]] bool jsonIdEquals(const platform::json::Value& object, std::string_view key,
                                std::uint64_t id) noexcept;
[[nodiscard]] bool jsonStringEquals(const platform::json::Value& object, std::string_view key,
                                    std::string_view text) noexcept;
// node."status" an object with "current_generation" true and "deprecated_by" present and null.
[[nodiscard]] bool nodeIsCurrent(const platform::json::Value& node) noexcept;
// The first element of `nodes` whose "id" is `id`: its kind is `kind` and it is current. False
// when none has the id; none when an element before the match is not an object.
[[nodiscard]] std::optional<bool> findCurrentNode(const platform::json::Value& nodes,
                                                  std::uint64_t id, std::string_view kind) noexcept;

// The longest prefix of at most max bytes that does not end inside a UTF-8 sequence.
[[nodiscard]] std::string_view utf8Prefix(std::string_view text, std::size_t max) noexcept;

// ---- Readers for the experience packet ----

// The counters the readers add to.
struct RetrievalMetrics {
  std::uint64_t subprocessCallsLowerBound = 0;
  std::uint64_t evidenceExcerptFailures = 0;
  std::uint64_t associationLabelFailures = 0;
};

struct VerifiedEvidence {
  std::uint64_t nodeId = 0;
  // Trimmed, at most 640 bytes, never empty.
  std::string text;
};

enum class AssociationRelation : std::uint8_t { acts_on = 0, uses = 1, produces = 2 };
enum class AssociationState : std::uint8_t { tentative = 0, confirmed = 1 };

// "acts_on", "uses", "produces".
[[nodiscard]] std::string_view associationRelationWord(AssociationRelation relation) noexcept;

struct Association {
  std::uint64_t targetNodeId = 0;
  // The concept's text, trimmed, at most 320 bytes, never empty.
  std::string label;
  AssociationRelation relation = AssociationRelation::acts_on;
  AssociationState state = AssociationState::tentative;
};

enum class AssociationStatus : std::uint8_t { ok = 0, truncated = 1, invalid = 2 };

struct AssociationRead {
  std::vector<Association> associations;
  AssociationStatus status = AssociationStatus::ok;
};

// The verification nodes among the first two ids. Errors: OutOfMemory only.
[[nodiscard]] std::expected<std::vector<VerifiedEvidence>, Error> kgReadVerifiedEvidence(
    KgTransport& transport, std::span<const std::uint64_t> nodeIds, RetrievalMetrics& metrics);

// The accepted concept edges of a "neighbors" reply for rootId, each label fetched with
// kgGetNode. Errors: OutOfMemory only.
[[nodiscard]] std::expected<AssociationRead, Error> kgReadAssociations(KgTransport& transport,
                                                                       std::string_view neighboursJson,
                                                                       std::uint64_t rootId,
                                                                       RetrievalMetrics& metrics);

}  // namespace engine::tools
