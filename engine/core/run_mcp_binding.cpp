/*
 * Gives a Run the MCP tools its Session selected. Capturing resolves the selection against the
 * manager's current catalog snapshot and builds a view of the resolved tools; binding turns that
 * view into a tool layer over a parent source, plus the definitions offered to the provider. The
 * scope object then lists the bound tools in the Session's permission state for as long as it
 * lives. The order is capture, bind, scope, since each step reads what the one before left in the
 * binding. The last two functions are the argument and pattern checks that the view carries as
 * function pointers.
 */
#include "engine/core/run_mcp_binding.h"

#include <mutex>
#include <new>
#include <utility>

#include "engine/core/run_tool_gates.h"
#include "engine/core/tool_permission.h"
#include "engine/mcp/mcp_catalog.h"

namespace engine::core {
namespace {

// The first match wins, and null means no tool has that name. The pointer refers into
// resolution.tools, so it lasts only while that vector is left unchanged.
const ResolvedMcpTool* resolvedByName(const McpSelectionResolution& resolution, std::string_view name) noexcept {
  for (const ResolvedMcpTool& tool : resolution.tools) {
    if (tool.modelFacingName == name) return &tool;
  }
  return nullptr;
}

// The resolved tools as the layer reads them: each tool's connector, expiry and argument limits
// come from its server in the snapshot, which the Session's own copy does not keep.
std::expected<void, Error> fillView(RunMcpBinding& binding, mcp::McpManager& manager) {
  const mcp::McpCatalogSnapshot& snapshot = *binding.resolution.snapshot;
  const mcp::McpCatalogDetails* details = mcp::mcpCatalogDetails(snapshot);
  if (details == nullptr) return std::unexpected(Error::InvalidMcpBinding);
  mcp::McpSessionView& view = binding.view;
  view.clock = snapshot.clock;
  view.registry = &manager;
  view.checkArguments = &checkRunMcpArguments;
  view.matchPatterns = &matchRunMcpPatterns;
  view.tools.reserve(binding.resolution.tools.size());
  for (const ResolvedMcpTool& tool : binding.resolution.tools) {
    // The server's position in snapshot.servers also picks its details record: a tool on the third
    // server gives index 2 and reads records[2]. This needs tool.server to point into this same
    // snapshot. The bounds check covers a details list shorter than the server list.
    const auto index = static_cast<std::size_t>(tool.server - snapshot.servers.data());
    if (index >= details->records.size()) return std::unexpected(Error::InvalidMcpBinding);
    const mcp::McpCatalogServerRecord& record = details->records[index];
    view.tools.push_back(mcp::McpBoundTool{.nameSpace = tool.server->serverName,
                                           .connectorId = record.connectorId,
                                           .catalogExpiry = tool.server->freshnessDeadline,
                                           .maxArgumentBytes = record.limits.maxResponseBytes,
                                           .argumentLimits = tool.server->jsonLimits,
                                           .era = static_cast<std::uint8_t>(tool.server->protocol),
                                           .toolName = tool.tool->toolName,
                                           .serverDigest = record.serverFingerprint,
                                           .outputSchemaDeclared = tool.tool->hasOutputSchema,
                                           .modelFacingName = tool.modelFacingName,
                                           .session = record.session});
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<RunMcpBinding>, Error> captureRunMcpBinding(::Session& session) {
  try {
    // With nothing selected the result is a null pointer inside a successful expected, so callers
    // must test the pointer as well as the error. This comes before the runtime check, so a
    // Session without a selection succeeds even when it has no runtime.
    if (!session.mcpSelection || session.mcpSelection->items.empty()) return std::unique_ptr<RunMcpBinding>();
    if (session.runtime == nullptr) return std::unexpected(Error::InvalidSessionState);
    mcp::McpManager* manager = runtimeMcpManager(*session.runtime);
    if (manager == nullptr) return std::unexpected(Error::InvalidMcpBinding);
    auto current = acquireCurrentMcpSnapshot(*manager);
    if (!current) return std::unexpected(current.error());
    mcp::McpCatalogSnapshot* snapshot = *current;
    // The resolution takes a reference of its own; this one goes on every path.
    struct Dropped {
      mcp::McpCatalogSnapshot* snapshot;
      ~Dropped() { mcp::releaseMcpCatalogSnapshot(snapshot); }
    } dropped{snapshot};
    auto resolution = resolveMcpSelection(*snapshot, session.mcpSelection->items, kMcpResolveSkillRun);
    if (!resolution) return std::unexpected(resolution.error());
    auto binding = std::make_unique<RunMcpBinding>();
    // The resolution moves into the heap-allocated binding before fillView runs, because fillView
    // reads the snapshot and tools from there.
    binding->resolution = std::move(*resolution);
    if (auto filled = fillView(*binding, *manager); !filled) return std::unexpected(filled.error());
    return binding;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Call it once per binding: the lists are appended to, never cleared, and growing them again could
// move what earlier definitions point at. An error partway leaves the layer set and the
// definitions made so far in place, so a binding that failed here is not complete.
std::expected<void, Error> bindRunMcpTools(RunMcpBinding& binding, tools::ToolSource& parent,
                                           std::vector<mcp::McpSelectionRule> rules) {
  try {
    auto layer = mcp::copyRunToolBindings(binding.view, parent, std::move(rules));
    if (!layer) return std::unexpected(layer.error());
    binding.layer = std::move(*layer);
    const auto bound = binding.layer->boundTools();
    // Reserved first: the definitions point into these lists.
    binding.properties.reserve(bound.size());
    binding.required.reserve(bound.size());
    binding.definitions.reserve(bound.size());
    for (const mcp::McpBoundTool* tool : bound) {
      // Tools are matched by name, not by position, so the layer's order need not be that of the
      // resolution. A name without a match fails the whole binding.
      const ResolvedMcpTool* resolved = resolvedByName(binding.resolution, tool->modelFacingName);
      if (resolved == nullptr) return std::unexpected(Error::InvalidMcpBinding);
      const mcp::ValidatedToolSchema& schema = resolved->schema;
      providers::SchemaObject& properties = binding.properties.emplace_back();
      // A schema without properties, or whose properties are not a JSON object, keeps the empty
      // object added above, so dynamicProperties is never null.
      if (schema.properties != nullptr) {
        providers::SchemaValue value = providers::schemaValueFromJson(*schema.properties);
        if (auto* object = std::get_if<providers::SchemaObject>(&value.value)) properties = std::move(*object);
      }
      std::vector<std::string_view>& required = binding.required.emplace_back();
      // These views borrow the strings of the schema held in binding.resolution, which must stay
      // unchanged while the definitions are in use.
      for (const std::string& name : schema.required) required.push_back(name);
      providers::ToolDefinition definition;
      definition.name = tool->modelFacingName;
      definition.description = schema.description;
      definition.inputSchema.type = schema.type;
      definition.inputSchema.dynamicProperties = &properties;
      definition.inputSchema.required = std::span<const std::string_view>(required);
      definition.inputSchema.additionalProperties =
          providers::AdditionalProperties{.value = schema.additionalProperties.value,
                                          .present = schema.additionalProperties.present};
      binding.definitions.push_back(definition);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Clearing first drops entries left from before, even when there is no binding. A binding whose
// layer is not yet set also gives an empty list, so bindRunMcpTools has to come first.
RunMcpBindingScope::RunMcpBindingScope(::Session& session, const RunMcpBinding* binding) : session_(session) {
  std::vector<RunMcpToolBinding>& list = session_.permission.mcpBindings;
  list.clear();
  if (binding == nullptr || binding->layer == nullptr) return;
  for (const mcp::McpBoundTool* tool : binding->layer->boundTools()) {
    const ResolvedMcpTool* resolved = resolvedByName(binding->resolution, tool->modelFacingName);
    if (resolved == nullptr) continue;
    list.push_back(RunMcpToolBinding{.modelName = tool->modelFacingName,
                                     .serverName = tool->nameSpace,
                                     .argumentByteLimit = tool->maxArgumentBytes,
                                     .jsonLimits = tool->argumentLimits,
                                     .toolName = tool->toolName,
                                     .serverBindingId = resolved->server->serverBindingId,
                                     .schemaFingerprint = resolved->tool->schemaFingerprint});
  }
}

// The whole list is cleared, not just this scope's entries, so two scopes on one Session must not
// overlap: the first to end would empty the other's list.
RunMcpBindingScope::~RunMcpBindingScope() { session_.permission.mcpBindings.clear(); }

mcp::McpArgumentsVerdict checkRunMcpArguments(std::string_view arguments, std::uint64_t byteLimit,
                                              const mcp::JsonLimits& limits) {
  try {
    const McpArgumentsCheck check = checkMcpCallArguments(arguments, byteLimit, limits);
    // The outcome is decided before the detail is looked at: 0 is accepted and 2 is out of memory,
    // whatever the detail. For other outcomes the detail gives the reason, so outcome 1 with
    // detail 2 becomes NotObject, and a detail other than 1 or 2 becomes NotJson.
    if (check.outcome == 0) return mcp::McpArgumentsVerdict::Object;
    if (check.outcome == 2) return mcp::McpArgumentsVerdict::OutOfMemory;
    if (check.detail == 1) return mcp::McpArgumentsVerdict::OverLimit;
    if (check.detail == 2) return mcp::McpArgumentsVerdict::NotObject;
    return mcp::McpArgumentsVerdict::NotJson;
  } catch (const std::bad_alloc&) {
    return mcp::McpArgumentsVerdict::OutOfMemory;
  }
}

bool matchRunMcpPatterns(std::span<const std::string> patterns, std::string_view nameSpace,
                         std::string_view toolName) {
  // The matcher is given views, so the pattern text is not copied; they borrow from patterns and
  // are gone when the call returns.
  std::vector<std::string_view> views(patterns.begin(), patterns.end());
  return matchMcpToolPatterns(views, McpToolNames{.server = nameSpace, .tool = toolName});
}

}  // namespace engine::core
