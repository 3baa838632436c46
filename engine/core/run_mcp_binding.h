// A Run's MCP tools: the Session's selection resolved against the Runtime's current catalog when
// the Run starts (captureRunMcpBinding), the view the Run's MCP tool layer reads, the layer
// itself over the layer below it, the tool definitions the model is offered, and the Run's MCP
// tool bindings the permission evaluation and gates read, attached to the Session while the
// Run lasts (RunMcpBindingScope).
//
// The binding keeps its catalog snapshot referenced until it is destroyed, so every connector a
// bound tool uses stays registered; a call still takes its own hold (mcp_run_layer.h).
//
//   auto binding = captureRunMcpBinding(session);           // none without a selection
//   if (*binding) bindRunMcpTools(session, **binding, builtin, {});
//   RunMcpBindingScope attached(session, binding->get());   // cleared on every exit
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/session.h"
#include "engine/core/session_mcp.h"
#include "engine/mcp/mcp_run_layer.h"
#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::core {

struct RunMcpBinding {
  McpSelectionResolution resolution;
  mcp::McpSessionView view;
  std::unique_ptr<mcp::McpToolLayer> layer;
  // The definitions of the bound tools, in binding order, and what they point into.
  std::vector<providers::SchemaObject> properties;
  std::vector<std::vector<std::string_view>> required;
  std::vector<providers::ToolDefinition> definitions;
};

// None when the Session has no MCP selection (or an empty one). InvalidSessionState without a
// Runtime, InvalidMcpBinding without an MCP manager, NotRefreshed before its first catalog,
// ResourceLimit when the snapshot cannot be referenced, the lenient resolution's errors,
// OutOfMemory.
[[nodiscard]] std::expected<std::unique_ptr<RunMcpBinding>, Error> captureRunMcpBinding(::Session& session);

// The layer over `parent` (copyRunToolBindings) and the definitions of the tools it bound.
// OutOfMemory.
[[nodiscard]] std::expected<void, Error> bindRunMcpTools(RunMcpBinding& binding, tools::ToolSource& parent,
                                                         std::vector<mcp::McpSelectionRule> rules = {});

// The Run's MCP tool bindings (the layer's bound tools) set on the Session for the scope's life.
class RunMcpBindingScope {
 public:
  RunMcpBindingScope(::Session& session, const RunMcpBinding* binding);
  ~RunMcpBindingScope();
  RunMcpBindingScope(const RunMcpBindingScope&) = delete;
  RunMcpBindingScope& operator=(const RunMcpBindingScope&) = delete;

 private:
  ::Session& session_;
};

// The facade's argument check and restriction patterns as the layer takes them.
[[nodiscard]] mcp::McpArgumentsVerdict checkRunMcpArguments(std::string_view arguments, std::uint64_t byteLimit,
                                                           const mcp::JsonLimits& limits);
[[nodiscard]] bool matchRunMcpPatterns(std::span<const std::string> patterns, std::string_view nameSpace,
                                       std::string_view toolName);

}  // namespace engine::core
