// Divisions: the call error object; building the layer; names, descriptions and the policy;
// one call (hold, encode, send into a spool through the host's sink, project).
#include "engine/mcp/mcp_run_layer.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/mcp/mcp_projection.h"
#include "engine/mcp/tool_schema.h"
#include "engine/support/json_escape.h"
#include "engine/tools/capture/capture_spool.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace engine::mcp {
namespace {

using tools::HostOutcome;
using tools::ToolOutcome;

// Protocol failures have no text here, since writeMcpCallErrorJson names them by issue code and
// phase. A kind added to the enum but not to this switch would also come out as an empty code.
std::string_view failureKindText(McpFailureKind kind) noexcept {
  switch (kind) {
    case McpFailureKind::Timeout: return "timeout";
    case McpFailureKind::NetworkError: return "network_error";
    case McpFailureKind::AuthError: return "auth_error";
    case McpFailureKind::ServerError: return "server_error";
    case McpFailureKind::ChildExit: return "child_exit";
    case McpFailureKind::Cancelled: return "cancelled";
    case McpFailureKind::Indeterminate: return "indeterminate";
    case McpFailureKind::InstanceUnavailable: return "instance_unavailable";
    case McpFailureKind::ResourceLimit: return "resource_limit";
    case McpFailureKind::Protocol: break;
  }
  return "";
}

}  // namespace

// Two shapes share the same three members. A timeout gives
// {"code":"timeout","phase":"transport","rpc_code":null}; a protocol failure takes code and phase
// from its issue. The names are put between quotes without escaping, so they must stay free of
// quotes and backslashes.
std::string writeMcpCallErrorJson(const McpCallFailure& failure) {
  if (failure.kind != McpFailureKind::Protocol) {
    return fmt::format(R"({{"code":"{}","phase":"transport","rpc_code":null}})", failureKindText(failure.kind));
  }
  // The code is written as a bare number, for example "rpc_code":-32601, or as null when the
  // server sent none. The separate flag keeps a real code of 0 apart from no code.
  const std::string rpc = failure.rpcCodePresent ? std::to_string(failure.rpcCode) : std::string("null");
  return fmt::format(R"({{"code":"{}","phase":"{}","rpc_code":{}}})", mcpIssueCodeName(failure.issue),
                     mcpIssuePhaseName(failure.phase), rpc);
}

namespace {

// A failed call's answer (HostFailed); throws std::bad_alloc only.
ToolOutcome failedCall(const McpCallFailure& failure) {
  // The failure travels as an ordinary outcome, so callers return it as a success of
  // std::expected. The Error side is left for failures of the engine, such as running out of
  // memory.
  ToolOutcome outcome;
  outcome.outputText = writeMcpCallErrorJson(failure);
  outcome.hostOutcome = HostOutcome::HostFailed;
  return outcome;
}

ToolOutcome failedCall(McpFailureKind kind) { return failedCall(McpCallFailure{.kind = kind}); }

ToolOutcome protocolFailure(McpIssueCode issue) {
  return failedCall(McpCallFailure{.issue = issue, .phase = McpIssuePhase::ToolsCall, .kind = McpFailureKind::Protocol});
}

// One hold on the tool's connector for the length of a call.
class ConnectorHold {
 public:
  // Takes no hold itself: it adopts the one takeHold has just counted. Building it after a refused
  // takeHold would release a hold that was never taken.
  ConnectorHold(McpManager& registry, std::uint64_t key) noexcept : registry_(registry), key_(key) {}
  ~ConnectorHold() { releaseMcpConnectorHold(registry_, key_); }
  // A copy would release the same hold a second time.
  ConnectorHold(const ConnectorHold&) = delete;
  ConnectorHold& operator=(const ConnectorHold&) = delete;

 private:
  McpManager& registry_;
  std::uint64_t key_;
};

// Under the registry lock: no hold with the key, or a session no longer live, is unavailable;
// a full count is a resource limit; otherwise one hold more.
std::optional<McpFailureKind> takeHold(McpManager& registry, const McpBoundTool& tool) {
  std::lock_guard guard(registry.lock);
  for (McpConnectorHold& hold : registry.holds) {
    if (hold.key != tool.connectorId) continue;
    // The acquire load pairs with the exchange in retireSession, so a session retired by an
    // earlier call is refused here and not used again.
    if (tool.session == nullptr || !tool.session->live.load(std::memory_order_acquire)) {
      return McpFailureKind::InstanceUnavailable;
    }
    // One more would wrap the count to 0 while calls are still running.
    if (hold.count == UINT32_MAX) return McpFailureKind::ResourceLimit;
    ++hold.count;
    return std::nullopt;
  }
  return McpFailureKind::InstanceUnavailable;
}

// The two are kept apart because callLocked turns Invalid into a protocol failure the model can
// read and OutOfMemory into an engine error.
enum class EncodeFailure : std::uint8_t { Invalid, OutOfMemory };

// The "tools/call" request in the dialect of the connection's version, with the arguments parsed
// again under the connection's limits and written back compactly (number texts kept).
std::expected<std::string, EncodeFailure> encodeToolsCall(const McpServerDefinition& server, std::uint8_t era,
                                                          std::uint64_t id, std::string_view toolName,
                                                          std::string_view input) {
  const McpLimits& limits = server.limits;
  if (toolName.empty() || toolName.size() > limits.maxToolNameBytes) return std::unexpected(EncodeFailure::Invalid);
  if (!validateBoundedText(toolName, limits.maxToolNameBytes)) return std::unexpected(EncodeFailure::Invalid);
  const JsonLimits scan{limits.maxJsonValues, limits.maxResponseBytes + 1, limits.maxJsonValues, limits.maxJsonDepth};
  // This runs on the raw text, before the parser builds a value tree, so input over the limits is
  // refused first.
  switch (checkJsonLimits(input, scan)) {
    case JsonLimitsResult::Ok: break;
    case JsonLimitsResult::OutOfMemory: return std::unexpected(EncodeFailure::OutOfMemory);
    default: return std::unexpected(EncodeFailure::Invalid);
  }
  auto parsed = platform::json::parse(input, platform::json::Limits{.maxBytes = limits.maxResponseBytes,
                                                                    .maxDepth = limits.maxJsonDepth});
  if (!parsed) {
    if (parsed.error().code == platform::json::ParseErrorCode::OutOfMemory) {
      return std::unexpected(EncodeFailure::OutOfMemory);
    }
    return std::unexpected(EncodeFailure::Invalid);
  }
  if (!parsed->isObject()) return std::unexpected(EncodeFailure::Invalid);
  std::uint64_t values = 0;
  if (!checkJsonShape(*parsed, values, limits)) return std::unexpected(EncodeFailure::Invalid);
  // Doubled braces are fmt escapes. With id 7 this writes
  // {"jsonrpc":"2.0","id":7,"method":"tools/call","params":{ and leaves two objects open, which
  // the closing "}}" below ends.
  std::string request = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{)", id);
  // Only era 0 carries the client's name and version inside each request. Both are checked before
  // they are written, and a bad one drops the half-built request.
  if (era == 0) {
    for (std::string_view text : {std::string_view(server.clientName), std::string_view(server.clientVersion)}) {
      if (text.empty() || !validateBoundedText(text, limits.maxTextBytes)) {
        return std::unexpected(EncodeFailure::Invalid);
      }
    }
    request += R"("_meta":)";
    writeDiscoveryMeta(request, kMcpProtocolVersions[0], server.clientName, server.clientVersion);
    request += ',';
  }
  request += R"("name":)";
  // The server gets its own tool name here, not the modelFacingName by which the layer found the
  // tool.
  support::appendJsonString(request, toolName);
  request += R"(,"arguments":)";
  request += platform::json::write(*parsed);
  request += "}}";
  return request;
}

// The response sink the host streams the answer into: every message appended to the capture
// spool; the first refusal sticks.
struct SpoolSink {
  tools::ToolCaptureSpool* spool = nullptr;
  const support::AbortFlag* abortFlag = nullptr;
  // Means something only once failed is set; until then it is a placeholder.
  Error error = Error::OutOfMemory;
  bool failed = false;
  // Set once the host's send has returned, so a message delivered after that is refused and cannot
  // reach the spool.
  bool closed = false;

  // Keeps the Error for callLocked to read afterwards and hands the host its status number in the
  // same step.
  std::uint32_t refuse(Error e, std::uint32_t status) {
    failed = true;
    error = e;
    return status;
  }
};

// These numbers are what the host receives from the callback, so changing one changes what the
// host is told.
constexpr std::uint32_t kSinkAccepted = 0;
constexpr std::uint32_t kSinkCancelled = 1;
constexpr std::uint32_t kSinkResourceLimit = 2;
constexpr std::uint32_t kSinkFailure = 3;
constexpr std::uint32_t kSinkClosed = 4;

std::uint32_t sinkStatusOf(Error e) noexcept {
  switch (e) {
    case Error::Cancelled: return kSinkCancelled;
    case Error::ResourceLimit: return kSinkResourceLimit;
    case Error::Closed: return kSinkClosed;
    default: return kSinkFailure;
  }
}

std::uint32_t onSinkMessage(void* context, const std::uint8_t* bytes, std::uint64_t length) {
  auto& sink = *static_cast<SpoolSink*>(context);
  // After a refusal, every later message gets the status of the first one, so a host that goes on
  // sending cannot leave a gap in the middle of the capture.
  if (sink.failed) return sinkStatusOf(sink.error);
  if (sink.closed) return sink.refuse(Error::Closed, kSinkClosed);
  if (support::abortRequested(sink.abortFlag)) return sink.refuse(Error::Cancelled, kSinkCancelled);
  tools::ToolCaptureSpool& spool = *sink.spool;
  if (spool.sealed) return sink.refuse(Error::IoFailure, kSinkFailure);
  // The comparison guards the unsigned subtraction. With a limit of 100 and 60 captured the room
  // is 40, and a message of 41 bytes is refused whole, with nothing of it written.
  const std::uint64_t room = spool.limit > spool.captured ? spool.limit - spool.captured : 0;
  if (room < length) return sink.refuse(Error::ResourceLimit, kSinkResourceLimit);
  // Tested before the pointer, so an empty message may come with a null pointer.
  if (length == 0) return kSinkAccepted;
  if (bytes == nullptr) return sink.refuse(Error::IoFailure, kSinkFailure);
  const std::string_view view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  // The append's own error is not passed on. Whatever it was, the sink records IoFailure, which
  // callLocked reports as a resource limit if the host still returns 0.
  if (auto wrote = tools::appendToolCaptureSpool(spool, view); !wrote) {
    return sink.refuse(Error::IoFailure, kSinkFailure);
  }
  return kSinkAccepted;
}

// The context here is the abort flag itself, not the SpoolSink that onSinkMessage receives.
std::uint32_t cancelCheck(void* context) {
  return support::abortRequested(static_cast<const support::AbortFlag*>(context)) ? 1u : 0u;
}

// Clears the live flag; only the caller that saw it set closes the session.
void retireSession(McpLiveSession& session) {
  // The exchange makes closing happen once: of two callers, the second reads false and leaves the
  // slot alone.
  if (session.live.exchange(false, std::memory_order_acq_rel)) closeMcpSession(session.slot);
}

// Steps 7 to 13 of a call, under the session's call lock.
std::expected<ToolOutcome, Error> callLocked(const McpBoundTool& tool, McpLiveSession& live,
                                             tools::ToolContext& context, std::string_view input) {
  McpServerSlot& slot = live.slot;
  if (support::abortRequested(context.abortFlag)) return failedCall(McpFailureKind::Cancelled);
  if (slot.session == nullptr || slot.definition == nullptr) return failedCall(McpFailureKind::InstanceUnavailable);
  // Stopping at the largest value keeps the increment from wrapping to 0 and repeating ids.
  if (slot.nextRequestId == UINT64_MAX) return failedCall(McpFailureKind::ResourceLimit);
  // The id is used up even when a later step fails before sending; it is not given back.
  const std::uint64_t id = slot.nextRequestId++;
  const McpServerDefinition& server = *slot.definition;
  const std::uint8_t protocol = tool.era;
  if (protocol > 2) return failedCall(McpFailureKind::ResourceLimit);
  auto request = encodeToolsCall(server, protocol, id, tool.toolName, input);
  if (!request) {
    if (request.error() == EncodeFailure::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return protocolFailure(McpIssueCode::InvalidField);
  }

  // Opened before the request is sent, so a call whose answer could not be stored never reaches
  // the server.
  auto spool = tools::openToolCaptureSpool(context.artifactStoreRoot, tools::kCaptureLimitMcpBytes);
  if (!spool) {
    if (spool.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return failedCall(McpFailureKind::ResourceLimit);
  }
  SpoolSink sink{.spool = &*spool, .abortFlag = context.abortFlag};
  // The host gets pointers to locals of this function (the sink, the cancel check, the request
  // text), which are valid only until it returns.
  const McpMessageSinkV1 hostSink{.struct_size = MCP_MESSAGE_SINK_V1_SIZE,
                                  .context = &sink,
                                  .on_message = &onSinkMessage,
                                  .total_byte_limit = tools::kCaptureLimitMcpBytes,
                                  .reserved = {}};
  // The C struct holds a plain void pointer, hence the const_cast; cancelCheck casts it back to
  // const and only reads it.
  const McpCancelCheckV1 cancel{.struct_size = MCP_CANCEL_CHECK_V1_SIZE,
                                .reserved0 = 0,
                                .context = const_cast<support::AbortFlag*>(context.abortFlag),
                                .check = &cancelCheck,
                                .reserved1 = {}};
  HostConnection& connection = *slot.session;
  const McpConnectorV1& table = connection.transport().table;
  // A connector without this entry cannot serve any call, so the session is retired, and later
  // calls stop in takeHold with "instance_unavailable".
  if (table.send_streaming_request == nullptr) {
    retireSession(live);
    return failedCall(McpFailureKind::Indeterminate);
  }
  const std::uint32_t status = table.send_streaming_request(
      table.context, connection.handle(), AbiText{reinterpret_cast<const std::uint8_t*>(request->data()), request->size()}, server.requestTimeoutMs,
      &cancel, &hostSink);
  sink.closed = true;
  // The status is cast straight to McpFailureKind, so the enum values 1 to 7 must keep matching
  // the host's status numbers; reordering the enum would change which failure is reported.
  if (status >= 1 && status <= 7) return failedCall(static_cast<McpFailureKind>(status));
  // A status above 7 has no meaning here, so the outcome of the call is unknown: it is reported as
  // indeterminate and the session is not used again.
  if (status != 0) {
    retireSession(live);
    return failedCall(McpFailureKind::Indeterminate);
  }
  // The host may report success although the sink refused a message. The capture is then
  // incomplete and must not be projected.
  if (sink.failed) {
    return failedCall(sink.error == Error::Cancelled ? McpFailureKind::Cancelled : McpFailureKind::ResourceLimit);
  }
  // The spool has to be finished before projectMcpResult reads it.
  if (auto finished = tools::finishToolCaptureSpool(*spool); !finished) {
    if (finished.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return failedCall(McpFailureKind::ResourceLimit);
  }
  const McpProjectionRequest projection{
      .stateRoot = context.artifactStoreRoot,
      .requestId = id,
      .era = protocol,
      .limits = McpProjectionLimits{.maxTextBytes = server.limits.maxTextBytes,
                                    .maxJsonValues = server.limits.maxJsonValues,
                                    .maxJsonDepth = server.limits.maxJsonDepth},
      .inlineLimit = context.resultBudgetBytes,
      .outputSchemaDeclared = tool.outputSchemaDeclared,
      .contentRequired = true,
  };
  auto projected = projectMcpResult(*spool, projection);
  // Two levels of failure: an Error of the engine is passed up as it is, while a refused reply
  // becomes a protocol failure that keeps the server's rpc code, if there was one.
  if (!projected) return std::unexpected(projected.error());
  if (auto* refused = std::get_if<McpProjectionFailed>(&*projected)) {
    return failedCall(McpCallFailure{.rpcCode = refused->rpcCode,
                                     .rpcCodePresent = refused->rpcCodePresent,
                                     .issue = mcpProjectionIssue(refused->kind),
                                     .phase = McpIssuePhase::ToolsCall,
                                     .kind = McpFailureKind::Protocol});
  }
  return std::move(std::get<ToolOutcome>(*projected));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The layer

McpToolLayer::McpToolLayer(const McpSessionView& view, tools::ToolSource& parent, std::size_t baseCount,
                           std::vector<McpSelectionRule> rules, std::vector<const McpBoundTool*> bound) noexcept
    : view_(view), parent_(parent), baseCount_(baseCount), rules_(std::move(rules)), bound_(std::move(bound)),
      policy_(*this) {}

std::expected<std::unique_ptr<McpToolLayer>, Error> copyRunToolBindings(const McpSessionView& view,
                                                                        tools::ToolSource& parent,
                                                                        std::vector<McpSelectionRule> rules) {
  try {
    // Without a clock the time is 0, so every tool with an expiry above 0 is bound.
    const Int128 now = view.clock ? view.clock() : Int128{0};
    std::vector<const McpBoundTool*> bound;
    bound.reserve(view.tools.size());
    for (const McpBoundTool& tool : view.tools) {
      // The comparison is strict: at time 100 a tool expiring at 100 is left out and one expiring
      // at 101 is kept. The list points into view.tools, whose elements must stay in place as long
      // as the layer lives. Expiry is not looked at again after this.
      if (tool.catalogExpiry > now) bound.push_back(&tool);
    }
    // The parent offers no count, so its names are probed until one is missing. The result is
    // fixed for the layer's life, and a parent that gained or lost tools later would no longer
    // line up with toolNameAt.
    std::size_t baseCount = 0;
    while (parent.toolNameAt(baseCount)) ++baseCount;
    return std::make_unique<McpToolLayer>(view, parent, baseCount, std::move(rules), std::move(bound));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Null means the name belongs to the parent. Since describeTool and invokeTool ask here first, a
// bound tool wins over a parent tool of the same name, and among bound tools the first one wins.
const McpBoundTool* McpToolLayer::findBound(std::string_view name) const noexcept {
  for (const McpBoundTool* tool : bound_) {
    if (tool->modelFacingName == name) return tool;
  }
  return nullptr;
}

// A tool must pass every rule. An empty include list admits all, and exclude is tested after
// include, so a tool matching both is refused. Without a matcher nothing matches: a rule with an
// include list then refuses every tool, and exclude lists refuse none.
bool McpToolLayer::passesRules(const McpBoundTool& tool) const {
  for (const McpSelectionRule& rule : rules_) {
    const auto matches = [&](const std::vector<std::string>& patterns) {
      return view_.matchPatterns != nullptr && view_.matchPatterns(patterns, tool.nameSpace, tool.toolName);
    };
    if (!rule.include.empty() && !matches(rule.include)) return false;
    if (matches(rule.exclude)) return false;
  }
  return true;
}

std::optional<std::string> McpToolLayer::toolNameAt(std::size_t index) {
  // Parent tools come first. With 3 of them and 2 bound tools, index 3 is the first bound tool, 4
  // the second, and 5 ends the list. The selection rules are not applied here; the policy does
  // that.
  if (index < baseCount_) return parent_.toolNameAt(index);
  const std::size_t at = index - baseCount_;
  if (at >= bound_.size()) return std::nullopt;
  return bound_[at]->modelFacingName;
}

tools::ToolDescription McpToolLayer::describeTool(std::string_view name) {
  if (findBound(name) == nullptr) return parent_.describeTool(name);
  // Every bound tool gets this same description; nothing the server says about the tool changes
  // it.
  return tools::ToolDescription{.provenance = 2, .effect = 2, .observation = tools::ObservationClass::Other,
                                .flag = false, .found = true};
}

// A bound tool needs both its rules and the parent policy to agree, while other names depend on
// the parent policy alone. With no parent policy, whatever is left is allowed.
bool McpToolPolicy::allowsToolName(std::string_view name) {
  if (const McpBoundTool* tool = layer_.findBound(name); tool != nullptr && !layer_.passesRules(*tool)) return false;
  return parent_ == nullptr || parent_->allowsToolName(name);
}

bool McpToolPolicy::allowsToolCall(std::string_view name, std::string_view input) {
  const McpBoundTool* tool = layer_.findBound(name);
  if (tool == nullptr) return parent_ == nullptr || parent_->allowsToolCall(name, input);
  if (!layer_.passesRules(*tool)) return false;
  // The parent policy is asked before the arguments are parsed, so its refusal stands whatever the
  // arguments look like.
  if (parent_ != nullptr && !parent_->allowsToolCall(name, input)) return false;
  const McpArgumentsCheckFn check = layer_.view().checkArguments;
  if (check == nullptr) return true;
  const McpArgumentsVerdict verdict = check(input, tool->maxArgumentBytes, tool->argumentLimits);
  // Arguments over the limits (and a check that ran out of memory) are let through, so that the
  // call itself reports them precisely.
  return verdict != McpArgumentsVerdict::NotJson && verdict != McpArgumentsVerdict::NotObject;
}

std::expected<ToolOutcome, Error> McpToolLayer::invokeTool(tools::ToolContext& context, std::string_view name,
                                                           std::string_view input) {
  const McpBoundTool* tool = findBound(name);
  if (tool == nullptr) return parent_.invokeTool(context, name, input);
  try {
    // 2. The arguments under the server's limits.
    const McpArgumentsVerdict verdict = view_.checkArguments != nullptr
                                            ? view_.checkArguments(input, tool->maxArgumentBytes, tool->argumentLimits)
                                            : McpArgumentsVerdict::Object;
    // NotJson and NotObject give the model a fixed text marked HostRejected, which sets them apart
    // from the HostFailed of a call that went wrong. Without a check function the input counts as
    // an object here, and encodeToolsCall still refuses anything else.
    switch (verdict) {
      case McpArgumentsVerdict::NotJson:
      case McpArgumentsVerdict::NotObject: {
        ToolOutcome outcome;
        outcome.outputText = std::string(kMcpArgumentsNotObject);
        outcome.hostOutcome = HostOutcome::HostRejected;
        return outcome;
      }
      case McpArgumentsVerdict::OverLimit: return std::unexpected(Error::ResourceLimit);
      case McpArgumentsVerdict::OutOfMemory: return std::unexpected(Error::OutOfMemory);
      case McpArgumentsVerdict::Object: break;
    }
    // 3. A hold on the server's connector for the whole call.
    if (view_.registry == nullptr) return failedCall(McpFailureKind::InstanceUnavailable);
    // The order is fixed: the guard below may exist only after takeHold succeeded. That success
    // also proves tool->session is not null, which the dereference after it relies on.
    if (auto refused = takeHold(*view_.registry, *tool)) return failedCall(*refused);
    const ConnectorHold held(*view_.registry, tool->connectorId);
    McpLiveSession& live = *tool->session;
    // 4 to 6.
    if (context.artifactStoreRoot.empty()) return failedCall(McpFailureKind::ResourceLimit);
    // The tool and the live session must carry the same server digest; a tool bound against
    // another one is not sent.
    if (tool->serverDigest != live.serverDigest) return protocolFailure(McpIssueCode::InvalidField);
    // The arguments are checked again under limits common to all calls, after the tool's own
    // limits above. Too large an input gives Error::ResourceLimit in the first check but a
    // protocol failure in this one.
    if (view_.checkArguments != nullptr &&
        view_.checkArguments(input, kMcpCallArgumentMaxBytes, kMcpCallArgumentLimits) != McpArgumentsVerdict::Object) {
      return protocolFailure(McpIssueCode::InvalidField);
    }
    // 7 to 13: one call at a time on this server.
    std::lock_guard guard(live.callLock);
    // The call lock covers the id, the send and the projection. Locals are destroyed in reverse,
    // so the lock is released before the hold on the connector.
    return callLocked(*tool, live, context, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::mcp
