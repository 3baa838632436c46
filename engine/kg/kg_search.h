// Lexical search of the knowledge graph: the one entry every memory tool searches through.
//
// kgSearch asks the side tool's "search" command once for the project's scope node and once for
// the global scope node (one command when they are the same node, none when neither exists; the
// scope nodes are only looked up, never created), each for 2 x limit + 4 hits. It keeps the hits
// the caller may see, drops repeated node ids (the first scope's hit wins), orders the rest by
// the side tool's score with a stable sort and returns at most `limit`. Scoring is the side
// tool's; the engine only filters, merges, orders and cuts.
//
// A reply that cannot be read records one of "search JSON 解析失败", "search JSON 顶层非 object",
// "search JSON 无 hits", "search hits 非数组" as the transport's lastError and fails with Data; an
// element that breaks the hit rules is skipped silently. Any failure gives no hits at all.
//
//   auto hits = kgSearch(transport, "pnpm", 8, false, std::nullopt, std::nullopt);
//   if (!hits) return std::unexpected(hits.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"

namespace engine::tools {

// A hit's text is cut to this many bytes.
inline constexpr std::size_t kSearchSnippetBytes = 800;

struct SearchHit {
  std::uint64_t nodeId = 0;
  std::string kind;
  // The transport's domain for a hit of the project scope, else "global".
  std::string scopeLabel;
  // node.schema."schema_type", or empty.
  std::string schemaType;
  // makeSnippet(node."text", 800); empty when the node has no text.
  std::string snippet;
  // Length of node."text" in bytes, 0 when absent.
  std::uint64_t textBytes = 0;
  double score = 0;
  std::string sourceLabel;
  // textBytes is above 800.
  bool snippetTruncated = false;
};

// At most `limit` hits of both scopes, best score first. include_task_kinds keeps nodes of kind
// "task" and "verification" and of schema type "todo"; `schemaType` and `kind` (a present empty
// text counts as present) are passed to the side tool, and `kind` is checked again on each hit.
// Errors: the scope lookup's, the runner's, Data, OutOfMemory.
[[nodiscard]] std::expected<std::vector<SearchHit>, Error> kgSearch(
    KgTransport& transport, std::string_view query, std::uint64_t limit, bool includeTaskKinds,
    std::optional<std::string_view> schemaType, std::optional<std::string_view> kind);

// One search of one scope; its accepted hits are appended to `hits`. On failure `hits` may
// hold part of this scope's hits; kgSearch drops them all.
[[nodiscard]] std::expected<void, Error> kgSearchScope(
    KgTransport& transport, std::vector<SearchHit>& hits, std::uint64_t scopeNodeId,
    std::string_view scopeLabel, std::string_view query, std::uint64_t limit,
    bool includeTaskKinds, std::optional<std::string_view> schemaType,
    std::optional<std::string_view> kind);

// A text of at most `max` bytes that never cuts a UTF-8 sequence: the text itself when it fits;
// for max 6 or less its longest fitting prefix; else about three quarters of the budget
// (max - 5) from the head, "\n...\n", and the rest from the tail.
[[nodiscard]] std::string makeSnippet(std::string_view text, std::size_t max);

}  // namespace engine::tools
