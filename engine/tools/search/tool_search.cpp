/*
 * Answers a tool search with the full definitions of the tools found. toolSearch builds a catalog
 * of built-in rows and registered tools; toolSearchIn reads the query from the JSON input and
 * picks names by exact selection or by keywords, then looks each name up again and writes its
 * definition into one functions block. An empty pick is an error, explained by a message listing
 * the deferred tools on offer. Catalog entries point at the registered tools instead of owning
 * them, so those must stay in place during the call.
 */
#include "engine/tools/search/tool_search.h"

#include <optional>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/providers/tool_schema.h"
#include "engine/support/text.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {
namespace {

constexpr std::uint64_t kDefaultMaxResults = 5;
constexpr std::string_view kSelectPrefix = "select:";

unsigned char lowerAscii(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Tries the word at each offset, so it may sit inside a longer one: "sue" is found in "issues".
// Non-ASCII bytes must match exactly.
bool containsIgnoringAsciiCase(std::string_view text, std::string_view word) noexcept {
  if (word.size() > text.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < word.size() && lowerAscii(static_cast<unsigned char>(text[at + i])) ==
                                  lowerAscii(static_cast<unsigned char>(word[i]))) {
      ++i;
    }
    if (i == word.size()) return true;
  }
  return false;
}

std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Without an execution policy every name is allowed.
bool policyAllows(const ToolContext& context, std::string_view name) {
  return context.executionPolicy == nullptr || context.executionPolicy->allowsToolName(name);
}

// Picks by exact, case-sensitive name in the order asked. Neither the deferred flag nor
// max_results plays a part, so a tool that is not deferred can be fetched too. Unknown or refused
// names are dropped silently, and a name listed twice is taken twice. "A, ,B" gives "A" and "B",
// as the blank item is skipped.
std::vector<std::string_view> selectNames(const ToolContext& context, std::string_view list,
                                          std::span<const SearchableTool> catalog) {
  std::vector<std::string_view> taken;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view name = trimBlanks(list.substr(0, comma));
    if (!name.empty() && policyAllows(context, name)) {
      for (const SearchableTool& tool : catalog) {
        if (tool.name == name) {
          taken.push_back(name);
          // One hit is enough: a built-in and a registered tool sharing a name must not add it
          // twice.
          break;
        }
      }
    }
    // Leave before stepping past the comma: npos + 1 wraps to 0, so the last name would be read
    // over and over.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return taken;
}

// Takes matches in catalog order without ranking them. With toolSearchCatalog's order, built-in
// rows therefore fill the limit before registered tools do.
std::vector<std::string_view> keywordNames(const ToolContext& context, std::string_view query,
                                           std::uint64_t maxResults,
                                           std::span<const SearchableTool> catalog) {
  std::vector<std::string_view> taken;
  // The limit is tested after a name is added, so without this return a limit of 0 would still
  // yield one tool.
  if (maxResults == 0) return taken;
  for (const SearchableTool& tool : catalog) {
    if (!tool.deferred || !policyAllows(context, tool.name)) continue;
    if (!matchesAllKeywords(query, tool.name, tool.description)) continue;
    taken.push_back(tool.name);
    if (taken.size() >= maxResults) break;
  }
  return taken;
}

std::string noMatchDetail(const ToolContext& context, std::string_view query,
                          std::span<const SearchableTool> catalog) {
  providers::ToolNameList list;
  for (const SearchableTool& tool : catalog) {
    if (!tool.deferred || !policyAllows(context, tool.name)) continue;
    // A built-in that needs the knowledge graph is not offered while the context has no transport
    // for it. Registered tools have no built-in row and so pass this check.
    if (tool.builtin != nullptr && tool.needsKnowledgeGraph && context.kgTransport == nullptr) continue;
    providers::appendToolNameCapped(list, tool.name);
  }
  if (list.listed == 0) {
    return fmt::format(
        "No deferred tool matched query \"{}\": no deferred tools are registered in this session "
        "(no MCP server or plugin tool is connected). Use the tools already in your tool list.",
        query);
  }
  // Reached only when at least one name is listed, which the leading comma of the added tail
  // relies on.
  if (list.omitted != 0) appendElidedList(list.text, list.omitted);
  return fmt::format(
      "No deferred tool matched query \"{}\". Deferred tools available right now: {}. Use "
      "select:<exact_name> to fetch one, or fewer keywords (every keyword must appear in one "
      "tool's name or description).",
      query, list.text);
}

// A registered tool in the request form: its name, description and input schema.
void writeDynamicDefinition(const DynamicToolEntry& entry, std::string& out) {
  // The definition holds only a span over this vector, so the vector must live until
  // writeToolDefinitions returns.
  std::vector<std::string_view> required(entry.required.begin(), entry.required.end());
  providers::ToolDefinition definition;
  definition.name = entry.name;
  definition.description = entry.description;
  definition.inputSchema.dynamicProperties = &entry.properties;
  if (!required.empty()) definition.inputSchema.required = std::span<const std::string_view>(required);
  providers::writeToolDefinitions(definition, out);
}

// The flag says which pointer must be set, which tells apart a built-in and a registered tool of
// the same name. The result points into the catalog and is valid only as long as it is.
const SearchableTool* findInCatalog(std::span<const SearchableTool> catalog, std::string_view name,
                                    bool builtin) noexcept {
  for (const SearchableTool& tool : catalog) {
    if (tool.name != name) continue;
    if (builtin ? tool.builtin != nullptr : tool.dynamic != nullptr) return &tool;
  }
  return nullptr;
}

}  // namespace

std::vector<SearchableTool> toolSearchCatalog(const ToolContext& context) {
  std::vector<SearchableTool> catalog;
  const std::size_t dynamicCount = context.dynamicTools == nullptr ? 0 : context.dynamicTools->size();
  catalog.reserve(kBuiltinToolCount + dynamicCount);
  for (const ToolRecord& row : builtinTools()) {
    catalog.push_back(SearchableTool{.name = row.name,
                                     .description = row.shortDescription,
                                     .deferred = row.flags.deferred,
                                     .needsKnowledgeGraph = row.flags.needsKnowledgeGraph,
                                     .builtin = &row});
  }
  if (context.dynamicTools != nullptr) {
    // The loop variable must stay a reference: the catalog keeps its address, and a copy would be
    // gone after the iteration.
    for (const DynamicToolEntry& entry : *context.dynamicTools) {
      catalog.push_back(SearchableTool{.name = entry.name,
                                       .description = entry.description,
                                       .deferred = entry.deferred,
                                       .dynamic = &entry});
    }
  }
  return catalog;
}

std::expected<std::string, Error> toolSearchIn(ToolContext& context, std::string_view input,
                                               std::span<const SearchableTool> catalog) {
  const std::optional<std::string_view> query = providers::findJsonField(input, "query");
  if (!query) return std::unexpected(Error::MissingQuery);

  std::uint64_t maxResults = kDefaultMaxResults;
  if (auto raw = providers::findJsonField(input, "max_results")) {
    // A missing or unparsable max_results leaves the default of 5.
    if (auto parsed = support::parseUnsignedDecimal(*raw)) maxResults = *parsed;
  }

  const std::vector<std::string_view> taken =
      query->starts_with(kSelectPrefix)
          ? selectNames(context, query->substr(kSelectPrefix.size()), catalog)
          : keywordNames(context, *query, maxResults, catalog);

  if (taken.empty()) {
    // The detail message is optional for the caller; the error code is returned either way.
    if (context.errorDetail != nullptr) *context.errorDetail = noMatchDetail(context, *query, catalog);
    return std::unexpected(Error::NoToolMatch);
  }

  std::string out = "<functions>\n";
  for (std::string_view name : taken) {
    if (context.workingDirectoryProvider != nullptr) {
      context.workingDirectoryProvider->noteSearchedToolName(name);
    }
    // A built-in row wins over a registered tool of the same name, as in the select lookup.
    const SearchableTool* tool = findInCatalog(catalog, name, true);
    if (tool == nullptr) tool = findInCatalog(catalog, name, false);
    // The names were taken from this same catalog, so this is reached only when the entry has
    // neither a built-in row nor a registered tool behind it. It keeps the code below from
    // following a null pointer.
    if (tool == nullptr) return std::unexpected(Error::UnknownTool);
    out += "<function>";
    if (tool->builtin != nullptr) {
      providers::writeToolDefinitions(tool->builtin->definition(), out);
    } else {
      writeDynamicDefinition(*tool->dynamic, out);
    }
    out += "</function>\n";
  }
  out += "</functions>";
  return out;
}

std::expected<std::string, Error> toolSearch(ToolContext& context, std::string_view input) {
  const std::vector<SearchableTool> catalog = toolSearchCatalog(context);
  return toolSearchIn(context, input, catalog);
}

void installToolSearchHandler() noexcept {
  (void)installBuiltinHandler("ToolSearch", ToolHandler{.text = &toolSearch});
}

// Splits the query at spaces, tabs and commas, and stops at the first keyword found in neither
// text. Different keywords may match in different texts. "github, issue" gives "github" at 0, an
// empty piece at 7 that is skipped, and "issue" at 8. A query with no keyword at all matches
// nothing, since any stays false.
bool matchesAllKeywords(std::string_view query, std::string_view name,
                        std::string_view description) noexcept {
  bool any = false;
  std::size_t at = 0;
  while (at < query.size()) {
    const std::size_t end = query.find_first_of(" \t,", at);
    const std::string_view keyword =
        query.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!keyword.empty()) {
      any = true;
      if (!containsIgnoringAsciiCase(name, keyword) &&
          !containsIgnoringAsciiCase(description, keyword)) {
        return false;
      }
    }
    // As in selectNames, going on from npos would wrap at to 0 and scan the query again without
    // end.
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return any;
}

// With unlisted at 3, "A, B" becomes "A, B, … (3 more)".
void appendElidedList(std::string& text, std::uint64_t unlisted) {
  text += fmt::format(", … ({} more)", unlisted);
}

}  // namespace engine::tools
