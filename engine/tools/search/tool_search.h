// ToolSearch: how the model finds deferred tools, whose schemas are not sent with the initial
// tool list, and fetches their full definitions so that it can call them.
//
// - "select:<name>,<name>" takes the named tools (built-in rows, deferred or not, else
//   registered tools) in query order; unknown names are skipped silently.
// - Any other query is a keyword search over the deferred tools (built-in rows first, then the
//   registered tools): every keyword must occur, ASCII case ignored, in a tool's name or
//   description. At most "max_results" tools (default 5) are taken.
// - The answer is "<functions>\n" + one "<function>{definition}</function>\n" per tool +
//   "</functions>", each definition in the request form of writeToolDefinitions.
// - Nothing taken fails with NoToolMatch and leaves in the context's error-detail slot a text
//   that lists the deferred tools available (at most 40 names, then ", … (<n> more)").
//
// Pure reads of the context and its tool lists; safe on any thread that owns its context copy.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

struct ToolContext;

// One tool ToolSearch may return: a built-in row or a registered tool.
struct SearchableTool {
  std::string_view name;
  std::string_view description;
  bool deferred = false;
  // Left out of the no-match list when the context has no knowledge-graph client.
  bool needsKnowledgeGraph = false;
  const ToolRecord* builtin = nullptr;
  const DynamicToolEntry* dynamic = nullptr;
};

// The 42 built-in rows in table order, then the context's registered tools in registration
// order. A registered tool is deferred when its entry carries the deferred flag.
[[nodiscard]] std::vector<SearchableTool> toolSearchCatalog(const ToolContext& context);

// The ToolSearch handler (calling form 0): MissingQuery without "query", NoToolMatch (detail in
// the error slot), UnknownTool for a taken name that is in neither list at output time.
[[nodiscard]] std::expected<std::string, Error> toolSearch(ToolContext& context,
                                                           std::string_view input);

// The same over a given catalog (the handler passes toolSearchCatalog(context)).
[[nodiscard]] std::expected<std::string, Error> toolSearchIn(ToolContext& context,
                                                             std::string_view input,
                                                             std::span<const SearchableTool> catalog);

// Installs toolSearch as the handler of the built-in ToolSearch row.
void installToolSearchHandler() noexcept;

// True when the query holds at least one keyword (split at spaces, tabs and commas) and every
// keyword occurs, ASCII letters compared without regard to case, in the name or the
// description.
[[nodiscard]] bool matchesAllKeywords(std::string_view query, std::string_view name,
                                      std::string_view description) noexcept;

// Appends ", … (" + unlisted + " more)".
void appendElidedList(std::string& text, std::uint64_t unlisted);

}  // namespace engine::tools
