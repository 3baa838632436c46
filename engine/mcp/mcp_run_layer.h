// The MCP tool layer of a Run: the ToolSource that makes the tools a Session selected callable
// under their model-facing names ("mcp__<server>__<32 hex>"), chained over the layer below it
// (built-in and host tools), with the tool policy it hands to the layer above.
//
// A call of a bound tool (invokeTool): the arguments are checked under the server's limits, one
// hold is taken on the server's connector in the manager's registry, a "tools/call" request is
// encoded in the dialect of the connection's protocol version from the re-parsed arguments, sent
// through the host's streaming request callback into a capture spool, and the answer is projected
// (mcp_projection.h). Calls to one server run one at a time (the live session's call lock), so
// request ids go out in the order callers got the lock. Every failure is an answer the model can
// read: {"code":..,"phase":..,"rpc_code":..} as a failed host call (HostFailed), "MCP arguments
// must be a valid JSON object" as a rejected one (HostRejected); only ResourceLimit (arguments
// empty or over the server's limits) and OutOfMemory are errors. A transport failure for good
// (the host's fatal status) clears the session's live flag and closes it once; later calls then
// answer "instance_unavailable".
//
// Every other name goes to the parent layer unchanged. A tool whose server's catalog entry had
// expired when the layer was built is not bound (its name goes to the parent as well); one that
// expires during the Run stays bound.
//
// The facade's argument check and restriction patterns are lent to the layer through the view
// (this library sits below the facade).
//
//   McpSessionView view = ...;  // the Run's selection over the catalog snapshot
//   auto layer = copyRunToolBindings(view, builtin, {});
//   layer->policy().setParent(nullptr);
//   context.toolSource = layer.get(); context.executionPolicy = &layer->policy();
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mcp/json_limits.h"
#include "engine/mcp/mcp_catalog.h"
#include "engine/mcp/mcp_handshake.h"
#include "engine/support/errors.h"
#include "engine/support/int128.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::mcp {

// What the facade's argument check says of a call's arguments.
enum class McpArgumentsVerdict : std::uint8_t {
  Object = 0,       // a valid JSON object
  NotJson = 1,      // not valid JSON
  NotObject = 2,    // valid JSON, not an object
  OverLimit = 3,    // empty, longer than the byte limit or over the JSON limits
  OutOfMemory = 4,
};
using McpArgumentsCheckFn = McpArgumentsVerdict (*)(std::string_view arguments, std::uint64_t byteLimit,
                                                    const JsonLimits& limits);
// True when a restriction pattern of the list names the tool `toolName` of server `nameSpace`.
using McpPatternMatchFn = bool (*)(std::span<const std::string> patterns, std::string_view nameSpace,
                                   std::string_view toolName);

// One tool the Session selected, as a Run sees it.
struct McpBoundTool {
  // The server.
  std::string nameSpace;
  std::uint64_t connectorId = 0;
  Int128 catalogExpiry = 0;        // on the view's clock
  std::uint64_t maxArgumentBytes = 0;
  JsonLimits argumentLimits;
  std::uint8_t era = 0;            // the connection's protocol version index
  // The tool.
  std::string toolName;            // the server's own name
  Digest32 serverDigest{};         // recorded when the tool was listed
  bool outputSchemaDeclared = false;
  std::string modelFacingName;
  // The server's live session; kept alive by the view, used only while its connector is held.
  std::shared_ptr<McpLiveSession> session;
};

// The Session's MCP binding as a Run sees it. Borrowed by the layer; it must outlive the Run.
struct McpSessionView {
  std::function<Int128()> clock;
  McpManager* registry = nullptr;  // the connector holds, under its lock
  std::vector<McpBoundTool> tools;  // in the Session's order
  McpArgumentsCheckFn checkArguments = nullptr;
  McpPatternMatchFn matchPatterns = nullptr;
};

// One selection rule: a tool passes when (no include pattern, or one names it) and no exclude
// pattern names it; it must pass every rule of the Run.
struct McpSelectionRule {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
};

// What a failed call reports (writeMcpCallErrorJson).
enum class McpFailureKind : std::uint8_t {
  Protocol = 0,
  Timeout = 1,
  NetworkError = 2,
  AuthError = 3,
  ServerError = 4,
  ChildExit = 5,
  Cancelled = 6,
  Indeterminate = 7,
  InstanceUnavailable = 8,
  ResourceLimit = 9,
};

struct McpCallFailure {
  std::int64_t rpcCode = 0;
  bool rpcCodePresent = false;
  McpIssueCode issue = McpIssueCode::InvalidField;   // kind Protocol only
  McpIssuePhase phase = McpIssuePhase::ToolsCall;    // kind Protocol only
  McpFailureKind kind = McpFailureKind::Protocol;
};

// {"code":..,"phase":..,"rpc_code":..}: for Protocol the issue's code and phase names and the rpc
// code or null; otherwise the kind's text, "transport" and null.
[[nodiscard]] std::string writeMcpCallErrorJson(const McpCallFailure& failure);

inline constexpr std::string_view kMcpArgumentsNotObject = "MCP arguments must be a valid JSON object";

class McpToolLayer;

// The layer's tool policy as the executor asks it: allowsToolName is mcpToolSelected,
// allowsToolCall mcpToolAdmits; each asks the parent policy, when one is set, for what it allows.
class McpToolPolicy final : public tools::ExecutionPolicy {
 public:
  explicit McpToolPolicy(McpToolLayer& layer) noexcept : layer_(layer) {}
  void setParent(tools::ExecutionPolicy* parent) noexcept { parent_ = parent; }

  [[nodiscard]] bool allowsToolName(std::string_view name) override;
  [[nodiscard]] bool allowsToolCall(std::string_view name, std::string_view input) override;

 private:
  McpToolLayer& layer_;
  tools::ExecutionPolicy* parent_ = nullptr;
};

class McpToolLayer final : public tools::ToolSource {
 public:
  McpToolLayer(const McpSessionView& view, tools::ToolSource& parent, std::size_t baseCount,
               std::vector<McpSelectionRule> rules, std::vector<const McpBoundTool*> bound) noexcept;
  McpToolLayer(const McpToolLayer&) = delete;
  McpToolLayer& operator=(const McpToolLayer&) = delete;

  // invokeMcpTool.
  [[nodiscard]] std::expected<tools::ToolOutcome, Error> invokeTool(tools::ToolContext& context,
                                                                    std::string_view name,
                                                                    std::string_view input) override;
  // describeMcpTool: a bound name is {provenance 2, effect 2, Other, false, found}.
  [[nodiscard]] tools::ToolDescription describeTool(std::string_view name) override;
  // mcpToolNameAt: the parent's names first, then the bound tools' model-facing names.
  [[nodiscard]] std::optional<std::string> toolNameAt(std::size_t index) override;

  [[nodiscard]] McpToolPolicy& policy() noexcept { return policy_; }
  // The tools bound for this Run, in the Session's order.
  [[nodiscard]] std::span<const McpBoundTool* const> boundTools() const noexcept { return bound_; }
  [[nodiscard]] const McpBoundTool* findBound(std::string_view name) const noexcept;
  // The tool passes every selection rule of the Run.
  [[nodiscard]] bool passesRules(const McpBoundTool& tool) const;
  [[nodiscard]] const McpSessionView& view() const noexcept { return view_; }

 private:
  const McpSessionView& view_;
  tools::ToolSource& parent_;
  std::size_t baseCount_;
  std::vector<McpSelectionRule> rules_;
  std::vector<const McpBoundTool*> bound_;
  McpToolPolicy policy_;
};

// Builds a Run's layer: the view's tools whose catalog expiry is strictly after the view's clock
// now, over `parent`, whose names (counted here) come first. OutOfMemory.
[[nodiscard]] std::expected<std::unique_ptr<McpToolLayer>, Error> copyRunToolBindings(
    const McpSessionView& view, tools::ToolSource& parent, std::vector<McpSelectionRule> rules);

// The fixed limits of one call's arguments, whatever the server's: the default McpLimits.
inline constexpr std::uint64_t kMcpCallArgumentMaxBytes = 8388608;
inline constexpr JsonLimits kMcpCallArgumentLimits{131072, 8388609, 131072, 64};

}  // namespace engine::mcp
