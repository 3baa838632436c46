/*
 * Settles which protocol version a server is spoken to in, opens its session at that version, and
 * checks the JSON-RPC replies on the way. negotiateMcpServer leads: it may send a probe on a
 * connection of its own, then opens the session through openMcpSession and lets mcpInitialize
 * exchange the first request. Replies go through parseResponseEnvelope and then a check of the
 * result, which reports problems as McpProtocolIssue values. The McpServerSlot carries the
 * session, the request ids and the class of the last connection failure from step to step.
 * Versions are passed as indexes into kMcpProtocolVersions, where index 0 is opened with
 * server/discover and the others with initialize.
 */
#include "engine/mcp/mcp_handshake.h"

#include <cmath>
#include <new>
#include <type_traits>

#include "engine/mcp/json_limits.h"
#include "engine/mcp/tool_schema.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace engine::mcp {
namespace {

namespace json = platform::json;

// An issue found on this side of the connection: error code 0 and false, where issueForRpcError
// stores the server's code and true.
McpProtocolIssue issue(McpIssueCode code, McpIssuePhase phase) noexcept { return McpProtocolIssue{0, false, code, phase}; }

// A limit of zero does not mean unlimited: it makes the whole set unusable, as does a schema limit
// above the response limit. parseResponseDocument then refuses each reply with ResourceLimit.
bool limitsUsable(const McpLimits& l) noexcept {
  return l.maxResponseBytes != 0 && l.maxTools != 0 && l.maxToolNameBytes != 0 && l.maxTextBytes != 0 &&
         l.maxSchemaBytes != 0 && l.maxCursorBytes != 0 && l.maxSupportedVersions != 0 && l.maxJsonValues != 0 &&
         l.maxJsonDepth != 0 && l.maxSchemaBytes <= l.maxResponseBytes;
}

// False for a null pointer too, so a caller with an optional field tests for its absence first.
// `required` rules out the empty string as well.
bool boundedText(const json::Value* v, std::uint64_t maxBytes, bool required) {
  if (v == nullptr) return false;
  auto s = v->asString();
  if (!s) return false;
  if (required && s->empty()) return false;
  return validateBoundedText(*s, maxBytes).has_value();
}

// The children of a tree's containers, for the walks that read a json::Value tree or a
// json::Document's nodes alike.
const json::Value::Array& elementsOf(const json::Value& v) noexcept { return *v.asArray(); }
// The accessors do not check the kind. shapeWalk calls them inside the matching case of its
// switch, which is what makes the dereferences in the json::Value forms valid.
json::Node::Elements elementsOf(const json::Node& n) noexcept { return n.elements(); }
const json::Value::Object& membersOf(const json::Value& v) noexcept { return *v.asObject(); }
json::Node::Members membersOf(const json::Node& n) noexcept { return n.members(); }

// A document's strings and member names are well-formed UTF-8 already: its parse refuses
// ill-formed bytes anywhere and decodes every escape to well-formed UTF-8.
template <class Tree>
std::expected<void, Error> shapeWalk(const Tree& v, std::uint64_t depth, std::uint64_t& values,
                                     const McpLimits& limits) {
  // Fixed at compile time, so the walk over a parsed document leaves out the UTF-8 checks while a
  // json::Value built in memory gets them.
  constexpr bool parsed = std::is_same_v<Tree, json::Node>;
  // Counts each value, containers included, but not member names: {"a":[1,2]} has 4 values and
  // reaches depth 3. The depth test also bounds the recursion below.
  if (depth > limits.maxJsonDepth || ++values > limits.maxJsonValues) return std::unexpected(Error::ResourceLimit);
  switch (v.kind()) {
    case json::Kind::String: {
      auto s = *v.asString();
      // A string value may be as long as a whole response, while a member name has to keep to the
      // smaller text limit.
      if (s.size() > limits.maxResponseBytes) return std::unexpected(Error::ResourceLimit);
      if (!parsed && !support::isValidUtf8(s)) return std::unexpected(Error::InvalidValue);
      return {};
    }
    case json::Kind::Array:
      for (const auto& item : elementsOf(v)) {
        auto r = shapeWalk(item, depth + 1, values, limits);
        if (!r) return r;
      }
      return {};
    case json::Kind::Object:
      for (const auto& m : membersOf(v)) {
        if (m.key.size() > limits.maxTextBytes) return std::unexpected(Error::ResourceLimit);
        if (!parsed && !support::isValidUtf8(m.key)) return std::unexpected(Error::InvalidValue);
        auto r = shapeWalk(m.value, depth + 1, values, limits);
        if (!r) return r;
      }
      return {};
    // Numbers, booleans and null hold nothing more to check once they are counted.
    default:
      return {};
  }
}

// Tells whether an "input_required" result is well formed; it answers nothing. checkResultType
// turns true into InputRequiredUnsupported and false into InvalidField.
bool checkInputRequests(const json::Value& result, std::uint64_t maxTextBytes) {
  const json::Value* requests = result.find("inputRequests");
  const json::Value* state = result.find("requestState");
  // One of the two members is enough. A result with neither asks for nothing and is refused.
  if (requests == nullptr && state == nullptr) return false;
  if (state != nullptr && !boundedText(state, maxTextBytes, false)) return false;
  if (requests == nullptr) return true;
  if (!requests->isObject()) return false;
  // An empty object of requests passes, since there is no entry to fail. Each entry needs a
  // bounded, non-empty name and one of the three methods; its params may be absent, but not
  // another kind than an object.
  for (const json::Member& m : *requests->asObject()) {
    if (m.key.empty() || !validateBoundedText(m.key, maxTextBytes)) return false;
    if (!m.value.isObject()) return false;
    auto method = m.value.find("method") != nullptr ? m.value.find("method")->asString() : std::nullopt;
    if (!method || (*method != "sampling/createMessage" && *method != "roots/list" && *method != "elicitation/create")) {
      return false;
    }
    const json::Value* params = m.value.find("params");
    if (params != nullptr && !params->isObject()) return false;
  }
  return true;
}

// Capabilities, serverInfo and the like as bounded compact text: "resource_limit" when too long,
// "invalid_field" otherwise.
std::optional<McpProtocolIssue> boundedJsonIssue(const json::Value& v, std::uint64_t maxBytes, McpIssuePhase phase) {
  // The text is written just to be measured and is then dropped, so the limit applies to the
  // compact form and not to the server's spacing.
  auto written = writeBoundedJson(v, maxBytes);
  if (written) return std::nullopt;
  return issue(written.error() == Error::ResourceLimit ? McpIssueCode::ResourceLimit : McpIssueCode::InvalidField,
               phase);
}

std::optional<McpProtocolIssue> instructionsIssue(const json::Value& result, const McpLimits& limits,
                                                  McpIssuePhase phase) {
  const json::Value* instructions = result.find("instructions");
  // Absent or empty instructions are fine. Text that is too long gives InvalidField here, unlike
  // boundedJsonIssue, which reports ResourceLimit for excess length.
  if (instructions != nullptr && !boundedText(instructions, limits.maxTextBytes, false)) {
    return issue(McpIssueCode::InvalidField, phase);
  }
  return std::nullopt;
}

// What the server answered to initialize. `negotiated` may be another version than the one asked
// for; mcpInitialize compares them.
struct InitializeResult {
  std::uint8_t negotiated = 0;
  bool tools = false;
};

std::variant<InitializeResult, McpProtocolIssue> parseInitializeResult(std::string_view text, std::uint64_t id,
                                                                       std::uint8_t requested,
                                                                       const McpLimits& limits) {
  constexpr McpIssuePhase phase = McpIssuePhase::Initialize;
  McpEnvelopeResult parsed = parseResponseEnvelope(text, id, phase, limits);
  if (auto* bad = std::get_if<McpProtocolIssue>(&parsed)) return *bad;
  McpEnvelope& envelope = std::get<McpEnvelope>(parsed);
  // An envelope holds either a result or an error, so a null result means the server sent an error
  // reply.
  if (envelope.result == nullptr) return issueForRpcError(envelope.errorCode, phase);
  const json::Value& result = *envelope.result;
  // The check acts for version 0 alone. mcpInitialize never passes 0 here, so for its calls this
  // lets the result through.
  if (auto bad = checkResultType(result, requested, phase, limits)) return *bad;
  const json::Value* version = result.find("protocolVersion");
  const json::Value* capabilities = result.find("capabilities");
  const json::Value* serverInfo = result.find("serverInfo");
  // Missing fields are told apart from fields of the wrong kind, so this test has to come before
  // the next one, which dereferences all three.
  if (version == nullptr || capabilities == nullptr || serverInfo == nullptr) {
    return issue(McpIssueCode::MissingRequiredField, phase);
  }
  if (!version->isString() || !capabilities->isObject() || !serverInfo->isObject() ||
      !boundedText(serverInfo->find("name"), limits.maxTextBytes, true) ||
      !boundedText(serverInfo->find("version"), limits.maxTextBytes, true)) {
    return issue(McpIssueCode::InvalidField, phase);
  }
  auto index = lookupProtocolVersion(*version->asString());
  // Version 0 is refused even though the table knows it, because it is opened with server/discover
  // and cannot be the answer to initialize.
  if (!index || *index == 0) return issue(McpIssueCode::UnsupportedProtocolVersion, phase);
  if (auto bad = boundedJsonIssue(*capabilities, limits.maxTextBytes, phase)) return *bad;
  const json::Value* tools = capabilities->find("tools");
  if (tools != nullptr && !tools->isObject()) return issue(McpIssueCode::InvalidField, phase);
  if (auto bad = boundedJsonIssue(*serverInfo, limits.maxTextBytes, phase)) return *bad;
  if (auto bad = instructionsIssue(result, limits, phase)) return *bad;
  // The presence of a "tools" object in the capabilities is the whole test, and an empty one
  // counts.
  return InitializeResult{*index, tools != nullptr};
}

// Supported versions in the server's order: 1 to maxSupportedVersions distinct bounded texts,
// none equal to `exclude` when one is given.
bool readVersionList(const json::Value* list, const McpLimits& limits, std::vector<std::string>& out,
                     std::optional<std::string_view> exclude) {
  // An empty list is refused like a missing one, since there would be no version left to choose.
  if (list == nullptr || !list->isArray() || list->size() == 0 || list->size() > limits.maxSupportedVersions) {
    return false;
  }
  for (const json::Value& entry : *list->asArray()) {
    if (!boundedText(&entry, limits.maxTextBytes, true)) return false;
    std::string_view text = *entry.asString();
    // When the server has just rejected a version, a list that offers that same version
    // contradicts itself.
    if (exclude && text == *exclude) return false;
    // Each entry is compared with all earlier ones. The list's length limit keeps this small. On a
    // duplicate the function fails with `out` partly filled, so callers drop it.
    for (const std::string& earlier : out) {
      if (earlier == text) return false;
    }
    out.emplace_back(text);
  }
  return true;
}

// The versions stay in the server's order. `hints` is set when the result carries both cache
// members, and empty when it carries neither.
struct DiscoveryResult {
  std::vector<std::string> versions;
  std::optional<McpCacheHints> hints;
};

std::variant<DiscoveryResult, McpProtocolIssue> discoveryFromResult(const json::Value& result,
                                                                    const McpLimits& limits) {
  constexpr McpIssuePhase phase = McpIssuePhase::Discovery;
  // Passes version 0 so that "resultType" is really checked; for any other index checkResultType
  // returns at once.
  if (auto bad = checkResultType(result, 0, phase, limits)) return *bad;
  const json::Value* supported = result.find("supportedVersions");
  const json::Value* capabilities = result.find("capabilities");
  if (supported == nullptr || capabilities == nullptr) return issue(McpIssueCode::MissingRequiredField, phase);
  DiscoveryResult out;
  if (!capabilities->isObject() || !readVersionList(supported, limits, out.versions, std::nullopt)) {
    return issue(McpIssueCode::InvalidField, phase);
  }
  if (auto bad = boundedJsonIssue(*capabilities, limits.maxTextBytes, phase)) return *bad;
  if (auto bad = instructionsIssue(result, limits, phase)) return *bad;
  const bool hasTtl = result.find("ttlMs") != nullptr;
  const bool hasScope = result.find("cacheScope") != nullptr;
  // The two cache members come as a pair: a "ttlMs" without a "cacheScope", or the reverse, is
  // invalid, and neither is fine.
  if (hasTtl != hasScope) return issue(McpIssueCode::InvalidField, phase);
  if (hasTtl) {
    auto hints = parseCacheHints(result);
    if (!hints) return issue(McpIssueCode::InvalidField, phase);
    out.hints = *hints;
  }
  // "_meta" and the server info inside it are both optional, but where present each must be an
  // object and the info must keep to the text limit.
  if (const json::Value* meta = result.find("_meta")) {
    if (!meta->isObject()) return issue(McpIssueCode::InvalidField, phase);
    if (const json::Value* info = meta->find("io.modelcontextprotocol/serverInfo")) {
      if (!info->isObject()) return issue(McpIssueCode::InvalidField, phase);
      if (auto bad = boundedJsonIssue(*info, limits.maxTextBytes, phase)) return *bad;
    }
  }
  return out;
}

std::variant<DiscoveryResult, McpProtocolIssue> parseDiscoveryResult(std::string_view text, std::uint64_t id,
                                                                     const McpLimits& limits) {
  McpEnvelopeResult parsed = parseResponseEnvelope(text, id, McpIssuePhase::Discovery, limits);
  if (auto* bad = std::get_if<McpProtocolIssue>(&parsed)) return *bad;
  McpEnvelope& envelope = std::get<McpEnvelope>(parsed);
  if (envelope.result == nullptr) return issueForRpcError(envelope.errorCode, McpIssuePhase::Discovery);
  return discoveryFromResult(*envelope.result, limits);
}

// The probe's answer: the versions the server offers (from a result or a -32022 error), or an issue.
std::variant<std::vector<std::string>, McpProtocolIssue> parseDiscoveryProbeResponse(std::string_view text,
                                                                                     const McpLimits& limits) {
  constexpr McpIssuePhase phase = McpIssuePhase::Discovery;
  // The id 1 is the one runProbe puts into its request. The probe has a connection of its own, so
  // it takes nothing from the slot's ids.
  McpEnvelopeResult parsed = parseResponseEnvelope(text, 1, phase, limits);
  if (auto* bad = std::get_if<McpProtocolIssue>(&parsed)) return *bad;
  McpEnvelope& envelope = std::get<McpEnvelope>(parsed);
  if (envelope.result != nullptr) {
    auto found = discoveryFromResult(*envelope.result, limits);
    if (auto* bad = std::get_if<McpProtocolIssue>(&found)) return *bad;
    return std::move(std::get<DiscoveryResult>(found).versions);
  }
  // The code -32022 is an answer the probe can use, as it comes with the versions the server does
  // support. Any other error becomes an issue, and runProbe turns MethodNotFound into the
  // fallback.
  if (envelope.errorCode != -32022) return issueForRpcError(envelope.errorCode, phase);
  // Prepared once for the checks below. It keeps the server's code, and its InvalidField makes
  // runProbe treat the probe as failed, not as a reason to fall back.
  McpProtocolIssue invalid{-32022, true, McpIssueCode::InvalidField, phase};
  const json::Value* data = envelope.errorData;
  if (data == nullptr || !data->isObject()) return invalid;
  const json::Value* requested = data->find("requested");
  // The server has to name the version it rejected. A missing value, one that is no string or
  // another version makes the error unusable.
  if (requested == nullptr || requested->asString() != std::optional<std::string_view>("2026-07-28") ||
      !boundedText(requested, limits.maxTextBytes, true)) {
    return invalid;
  }
  std::vector<std::string> versions;
  if (!readVersionList(data->find("supported"), limits, versions, std::string_view("2026-07-28"))) return invalid;
  return versions;
}

// Leaves the message object open: the callers add ",params" and the closing braces. The method is
// escaped like any other string.
std::string jsonRpcHead(std::uint64_t id, std::string_view method) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += std::to_string(id);
  out += R"(,"method":)";
  support::appendJsonString(out, method);
  return out;
}

bool clientTextOk(std::string_view text, std::uint64_t maxTextBytes) noexcept {
  return !text.empty() && validateBoundedText(text, maxTextBytes).has_value();
}

// The probe's outcome (0-9), or the end of the server.
struct ProbeVerdict {
  std::optional<std::uint8_t> chosen;       // a version to open the session at
  std::optional<McpServerFailure> failure;  // the server ends here
};

// Turns the probe's outcome into a version to open or a final failure. The transport matters:
// outcome 3 falls back to version 1 over stdio and is refused over HTTP, while outcome 2 goes the
// other way.
ProbeVerdict decideProbe(std::uint8_t outcome, bool http, const std::vector<std::string>& versions) {
  auto refuse = [](McpIssueCode code) {
    return ProbeVerdict{std::nullopt, McpServerFailure{0, issue(code, McpIssuePhase::Negotiation)}};
  };
  const ProbeVerdict fallBack{std::uint8_t{1}, std::nullopt};
  switch (outcome) {
    case 0:
      // The outer loop runs over our own table, so our order decides and not the server's. A
      // server listing version 2 before version 0 still gets 0.
      for (std::uint8_t index = 0; index < 3; ++index) {
        for (const std::string& v : versions) {
          if (v == kMcpProtocolVersions[index]) return ProbeVerdict{index, std::nullopt};
        }
      }
      return refuse(McpIssueCode::UnsupportedProtocolVersion);
    case 1:
      return fallBack;
    case 2:
      return http ? fallBack : refuse(McpIssueCode::DowngradeRefused);
    case 3:
      return http ? refuse(McpIssueCode::DowngradeRefused) : fallBack;
    case 4:
      return http ? refuse(McpIssueCode::ProbeFailed) : fallBack;
    case 5:
    case 6:
    case 7:
      // Neither transport falls back here; they differ just in the issue reported.
      return http ? refuse(McpIssueCode::DowngradeRefused) : refuse(McpIssueCode::ProbeFailed);
    default:
      return refuse(McpIssueCode::ProbeFailed);
  }
}

// Maps a connection failure class to a probe outcome. Class 1, a time-out, becomes outcome 3 and
// class 5, a child's exit, becomes 4, the two that let stdio fall back. Classes not listed become
// 8, which ends in ProbeFailed.
std::uint8_t outcomeForFailureKind(std::uint8_t kind) noexcept {
  switch (kind) {
    case 1: return 3;
    case 2: return 5;
    case 3: return 6;
    case 4: return 7;
    case 5: return 4;
    case 6: return 9;
    default: return 8;
  }
}

// The one-shot server/discover on a probe channel of its own, closed before the session opens.
std::expected<ProbeVerdict, Error> runProbe(McpServerSlot& slot) {
  const McpServerDefinition& def = *slot.definition;
  const bool http = def.transportKind == 1;
  // The verdict for failures that tell nothing about the server's versions. Running out of memory
  // is kept apart and returned as an error.
  const ProbeVerdict probeFailed{std::nullopt,
                                 McpServerFailure{0, issue(McpIssueCode::ProbeFailed, McpIssuePhase::Negotiation)}};
  auto opened = connectHostTransport(*def.transport.get(), kMcpProbePurpose, 0);
  if (!opened) {
    if (opened.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return probeFailed;
  }
  // A failure while connecting is judged by the same table as a failure during the exchange, so a
  // child that exits at once leads to the fallback as well.
  if (opened->failureKind != 0) return decideProbe(outcomeForFailureKind(opened->failureKind), http, {});
  std::unique_ptr<HostConnection> probe = std::move(opened->connection);
  auto request = buildDiscoverRequest(1, def.clientName, def.clientVersion, def.limits.maxTextBytes);
  if (!request) {
    if (request.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return probeFailed;
  }
  auto sent = exchangeHostRequest(*probe, *request, def.requestTimeoutMs);
  // Closes the probe before its answer is judged, so that no return below leaves it open beside
  // the session that follows.
  probe.reset();
  if (!sent) {
    if (sent.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return probeFailed;
  }
  if (sent->failureKind == kMcpClassFatal) return probeFailed;
  if (sent->failureKind != 0) return decideProbe(outcomeForFailureKind(sent->failureKind), http, {});
  const std::int32_t status = sent->status;
  // Without HTTP there is no status to report, so anything but 0 counts as a failed probe.
  if (!http && status != 0) return decideProbe(8, http, {});
  if (http) {
    // Outcome 6 ends in a refusal over HTTP: missing authorisation says nothing about versions and
    // must not lead to an older one.
    if (status == 401 || status == 403) return decideProbe(6, http, {});
    if (status == 400 && sent->body.empty()) return decideProbe(2, http, {});
    // A 400 with a body goes on, since the body may be a JSON-RPC error such as -32022. Statuses
    // like 404 or 500 stop here.
    if (status != 400 && (status < 200 || status > 299)) return decideProbe(7, http, {});
  }
  auto answer = parseDiscoveryProbeResponse(sent->body, def.limits);
  if (auto* versions = std::get_if<std::vector<std::string>>(&answer)) return decideProbe(0, http, *versions);
  const McpProtocolIssue& bad = std::get<McpProtocolIssue>(answer);
  if (bad.code == McpIssueCode::MethodNotFound) return decideProbe(1, http, {});
  // A 400 whose body is no matching JSON-RPC reply leads to the fallback. The same body with
  // status 200 goes to outcome 8 and fails the probe.
  if (http && status == 400 &&
      (bad.code == McpIssueCode::InvalidJson || bad.code == McpIssueCode::InvalidEnvelope ||
       bad.code == McpIssueCode::ResponseIdMismatch)) {
    return decideProbe(2, http, {});
  }
  return decideProbe(8, http, {});
}

}  // namespace

// Needs an open session. Apart from running out of memory, each failure is recorded in the slot
// and returned as TransportFailure; the caller then learns the class from the slot through
// mcpServerFailure.
std::expected<std::string, Error> exchangeMcpSlotRequest(McpServerSlot& slot, std::string_view request) {
  auto sent = exchangeHostRequest(*slot.session, request, slot.definition->requestTimeoutMs);
  if (!sent) {
    // Returned without marking the slot, because the shortage is on this side and not a failure of
    // the server.
    if (sent.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    slot.fail(kMcpClassFatal);
    return std::unexpected(Error::TransportFailure);
  }
  if (sent->failureKind != 0) {
    slot.fail(sent->failureKind);
    return std::unexpected(Error::TransportFailure);
  }
  const std::int32_t status = sent->status;
  if (slot.definition->transportKind == 0) {
    if (status != 0) {
      slot.fail(4);
      return std::unexpected(Error::TransportFailure);
    }
  } else if (status == 401 || status == 403) {
    // Class 3 is the authorisation error and class 4 the server error in mcpConnectionClassName's
    // table.
    slot.fail(3);
    return std::unexpected(Error::TransportFailure);
  } else if (status < 200 || status > 299) {
    slot.fail(4);
    return std::unexpected(Error::TransportFailure);
  }
  return std::move(sent->body);
}

// Compares whole texts and does no ordering or prefix match, so a version differing in one
// character is unknown.
std::optional<std::uint8_t> lookupProtocolVersion(std::string_view text) noexcept {
  for (std::uint8_t i = 0; i < 3; ++i) {
    if (text == kMcpProtocolVersions[i]) return i;
  }
  return std::nullopt;
}

std::string_view mcpIssueCodeName(McpIssueCode code) noexcept {
  // Indexed by the enum's value: the names must stay in the order of McpIssueCode, and a new code
  // needs its name at the same place. A value past the end gives an empty name.
  static constexpr std::string_view kNames[] = {
      "invalid_json",          "invalid_envelope",          "response_id_mismatch",    "remote_error",
      "method_not_found",      "unsupported_protocol_version", "missing_required_field", "invalid_field",
      "resource_limit",        "duplicate_tool",            "missing_result_type",     "unsupported_result_type",
      "input_required_unsupported", "downgrade_refused",    "probe_failed",            "connection_failed",
      "era_revalidation_mismatch"};
  const auto i = static_cast<std::size_t>(code);
  return i < std::size(kNames) ? kNames[i] : std::string_view{};
}

std::string_view mcpIssuePhaseName(McpIssuePhase phase) noexcept {
  // Follows the order of McpIssuePhase in the same way.
  static constexpr std::string_view kNames[] = {"request_encode", "envelope_decode", "discovery",  "initialize",
                                                "tools_list",     "tools_call",      "negotiation", "revalidation"};
  const auto i = static_cast<std::size_t>(phase);
  return i < std::size(kNames) ? kNames[i] : std::string_view{};
}

std::string_view mcpConnectionClassName(std::uint8_t connectionClass) noexcept {
  // Entry 0 is empty because class 0 means that no connection failure was recorded.
  static constexpr std::string_view kNames[] = {"",
                                                "connection_timeout",
                                                "connection_network_error",
                                                "connection_auth_error",
                                                "connection_server_error",
                                                "connection_child_exit",
                                                "connection_cancelled",
                                                "connection_indeterminate",
                                                "connection_fatal",
                                                "server_resource_limit",
                                                "runtime_out_of_memory"};
  return connectionClass < std::size(kNames) ? kNames[connectionClass] : std::string_view{};
}

// Checks a reply from the outside in: size, encoding, limits, syntax, then the envelope's members.
// The nodes returned belong to `document`, which must not be parsed into again while they are in
// use.
McpDocumentEnvelopeResult parseResponseDocument(json::Document& document, std::string_view text,
                                                std::uint64_t expectedId, McpIssuePhase phase,
                                                const McpLimits& limits) {
  if (!limitsUsable(limits) || text.empty() || text.size() > limits.maxResponseBytes) {
    return issue(McpIssueCode::ResourceLimit, phase);
  }
  if (!support::isValidUtf8(text)) return issue(McpIssueCode::InvalidJson, phase);
  const JsonLimits scan{limits.maxJsonValues, text.size() + 1, limits.maxJsonValues, limits.maxJsonDepth};
  // Runs over the bare text, so a reply with too many values or too much nesting is refused before
  // a document is built from it.
  switch (checkJsonLimits(text, scan)) {
    case JsonLimitsResult::Ok:
      break;
    case JsonLimitsResult::Malformed:
      return issue(McpIssueCode::InvalidJson, phase);
    case JsonLimitsResult::LimitReached:
      return issue(McpIssueCode::ResourceLimit, phase);
    case JsonLimitsResult::OutOfMemory:
      // The return type has room for protocol issues alone, so lack of memory leaves as an
      // exception and is not blamed on the server.
      throw std::bad_alloc();
  }
  auto parsed = document.parse(text, json::Limits{.maxBytes = text.size(), .maxDepth = limits.maxJsonDepth});
  if (!parsed) {
    if (parsed.error().code == json::ParseErrorCode::OutOfMemory) throw std::bad_alloc();
    return issue(McpIssueCode::InvalidJson, phase);
  }
  const json::Node top = *parsed;
  std::uint64_t values = 0;
  // Covers the whole reply, including members nobody reads later, before any of them is looked at.
  // The outermost value has depth 1.
  if (auto shape = shapeWalk(top, 1, values, limits); !shape) {
    return issue(shape.error() == Error::ResourceLimit ? McpIssueCode::ResourceLimit : McpIssueCode::InvalidField,
                 phase);
  }
  if (!top.isObject()) return issue(McpIssueCode::InvalidEnvelope, phase);
  const auto version = top.find("jsonrpc");
  if (!version || version->asString() != std::optional<std::string_view>("2.0")) {
    return issue(McpIssueCode::InvalidEnvelope, phase);
  }
  const auto id = top.find("id");
  // The id must be the same number. The text "1" does not match 1, and neither does the null id a
  // server may put in an error reply.
  if (!id || id->asUint64() != std::optional<std::uint64_t>(expectedId)) {
    return issue(McpIssueCode::ResponseIdMismatch, phase);
  }
  const auto result = top.find("result");
  const auto error = top.find("error");
  // True when both members are present or both are missing; a reply has exactly one. A "result" of
  // null counts as present and fails the object test further down.
  if (result.has_value() == error.has_value()) return issue(McpIssueCode::InvalidEnvelope, phase);
  McpDocumentEnvelope envelope{top, std::nullopt, 0, std::nullopt};
  if (error) {
    const auto code = error->find("code");
    const auto message = error->find("message");
    // The code must be an integer and the message a string, while "data" may be missing.
    if (!error->isObject() || !code || !code->asInt64() || !message || !message->isString()) {
      return issue(McpIssueCode::InvalidEnvelope, phase);
    }
    if (!validateBoundedText(*message->asString(), limits.maxTextBytes)) return issue(McpIssueCode::ResourceLimit, phase);
    envelope.errorCode = *code->asInt64();
    envelope.errorData = error->find("data");
    return envelope;
  }
  if (!result->isObject()) return issue(McpIssueCode::InvalidEnvelope, phase);
  envelope.result = result;
  return envelope;
}

// Gives the caller an envelope that stands by itself: the checked document is copied into a tree
// the envelope owns, since the next call on this thread may overwrite the document.
McpEnvelopeResult parseResponseEnvelope(std::string_view text, std::uint64_t expectedId, McpIssuePhase phase,
                                        const McpLimits& limits) {
  // As json::parse does: responses up to this size are read into one document per thread.
  constexpr std::size_t kReusableBytes = std::size_t{1} << 20;
  thread_local json::Document reusable;
  json::Document own;
  // Texts of up to 1,048,576 bytes share the thread's document and its memory. A longer one gets a
  // local document, so one large reply does not stay allocated for the life of the thread.
  json::Document& document = text.size() <= kReusableBytes ? reusable : own;
  McpDocumentEnvelopeResult checked = parseResponseDocument(document, text, expectedId, phase, limits);
  if (auto* bad = std::get_if<McpProtocolIssue>(&checked)) return *bad;
  const McpDocumentEnvelope& read = std::get<McpDocumentEnvelope>(checked);
  McpEnvelope envelope;
  envelope.tree = std::make_unique<json::Value>(read.top.toValue());
  // The pointers set below lead into the tree on the heap, so they stay valid when the envelope is
  // moved and end with it.
  const json::Value& top = *envelope.tree;
  if (read.result) {
    envelope.result = top.find("result");
  } else {
    envelope.errorCode = read.errorCode;
    // "error" is known to exist here, because the checked envelope has no result. The pointer to
    // "data" is null when the server sent none.
    envelope.errorData = top.find("error")->find("data");
  }
  return envelope;
}

// Keeps the server's code beside the name: -32601 becomes MethodNotFound with -32601 stored, and
// an unlisted code such as -32000 becomes RemoteError.
McpProtocolIssue issueForRpcError(std::int64_t code, McpIssuePhase phase) noexcept {
  const McpIssueCode named = code == -32601   ? McpIssueCode::MethodNotFound
                             : code == -32022 ? McpIssueCode::UnsupportedProtocolVersion
                                              : McpIssueCode::RemoteError;
  return McpProtocolIssue{code, true, named, phase};
}

std::optional<McpProtocolIssue> checkResultType(const json::Value& result, std::uint8_t versionIndex,
                                                McpIssuePhase phase, const McpLimits& limits) {
  if (versionIndex != 0) return std::nullopt;
  const json::Value* type = result.find("resultType");
  // A missing "resultType" is taken as a complete result.
  if (type == nullptr) return std::nullopt;
  auto text = type->asString();
  if (!text) return issue(McpIssueCode::InvalidField, phase);
  if (*text == "complete") return std::nullopt;
  if (*text == "input_required") {
    // The handshake cannot answer a server's questions, so even a well-formed request for input
    // ends it; the check just decides which issue is reported.
    return issue(checkInputRequests(result, limits.maxTextBytes) ? McpIssueCode::InputRequiredUnsupported
                                                                 : McpIssueCode::InvalidField,
                 phase);
  }
  return issue(McpIssueCode::UnsupportedResultType, phase);
}

std::expected<McpCacheHints, Error> parseCacheHints(const json::Value& object) {
  const json::Value* ttl = object.find("ttlMs");
  const json::Value* scope = object.find("cacheScope");
  if (ttl == nullptr || scope == nullptr || !ttl->isNumber()) return std::unexpected(Error::InvalidValue);
  const double value = ttl->asNumber()->asDouble();
  // Infinite, not-a-number and negative lifetimes are refused; fractions of a millisecond are
  // kept.
  if (!std::isfinite(value) || value < 0) return std::unexpected(Error::InvalidValue);
  McpCacheHints hints;
  // Turns a negative zero, which passes the test above, into plain zero.
  hints.ttlMs = value == 0 ? 0.0 : value;
  auto s = scope->asString();
  if (s == std::optional<std::string_view>("public")) {
    // Scope 0 is public and 1 is private; any other text fails the whole object.
    hints.scope = 0;
  } else if (s == std::optional<std::string_view>("private")) {
    hints.scope = 1;
  } else {
    return std::unexpected(Error::InvalidValue);
  }
  return hints;
}

// Adds to the caller's counter and does not reset it, so several trees checked with one counter
// share a single maxJsonValues.
std::expected<void, Error> checkJsonShape(const json::Value& value, std::uint64_t& values, const McpLimits& limits) {
  return shapeWalk(value, 1, values, limits);
}

std::expected<std::string, Error> writeBoundedJson(const json::Value& value, std::uint64_t maxBytes) {
  std::string text = json::write(value);
  // The text is complete before it is measured, so the limit bounds what is returned and not the
  // memory used to write it. A text of exactly maxBytes passes.
  if (text.size() > maxBytes) return std::unexpected(Error::ResourceLimit);
  return text;
}

// Appends one whole object to `out`. The client's capabilities are empty, which fits
// checkResultType's refusal of requests for input.
void writeDiscoveryMeta(std::string& out, std::string_view version, std::string_view clientName,
                        std::string_view clientVersion) {
  out += R"({"io.modelcontextprotocol/protocolVersion":)";
  support::appendJsonString(out, version);
  out += R"(,"io.modelcontextprotocol/clientInfo":{"name":)";
  support::appendJsonString(out, clientName);
  out += R"(,"version":)";
  support::appendJsonString(out, clientVersion);
  out += R"(},"io.modelcontextprotocol/clientCapabilities":{}})";
}

std::expected<std::string, Error> buildDiscoverRequest(std::uint64_t id, std::string_view clientName,
                                                       std::string_view clientVersion, std::uint64_t maxTextBytes) {
  for (std::string_view text : {clientName, clientVersion}) {
    // An empty name or version is InvalidValue, while a text that is too long gives
    // validateBoundedText's error. mcpInitialize reports either as ResourceLimit.
    if (text.empty()) return std::unexpected(Error::InvalidValue);
    auto ok = validateBoundedText(text, maxTextBytes);
    if (!ok) return std::unexpected(ok.error());
  }
  std::string out = jsonRpcHead(id, "server/discover");
  out += R"(,"params":{"_meta":)";
  writeDiscoveryMeta(out, kMcpProtocolVersions[0], clientName, clientVersion);
  out += "}}";
  return out;
}

// Does not check the client's texts; mcpInitialize does so with clientTextOk before the call.
std::string buildInitializeRequest(std::uint64_t id, std::string_view version, std::string_view clientName,
                                   std::string_view clientVersion) {
  std::string out = jsonRpcHead(id, "initialize");
  out += R"(,"params":{"protocolVersion":)";
  support::appendJsonString(out, version);
  out += R"(,"capabilities":{},"clientInfo":{"name":)";
  support::appendJsonString(out, clientName);
  out += R"(,"version":)";
  support::appendJsonString(out, clientVersion);
  // Closes clientInfo, the params and the message that jsonRpcHead opened.
  out += "}}}";
  return out;
}

std::expected<void, Error> openMcpSession(McpServerSlot& slot, std::uint8_t versionIndex) noexcept {
  // An open session must be closed first. This refusal leaves the slot's failure marks as they
  // were.
  if (slot.session) return std::unexpected(Error::TransportFailure);
  // Forgets the failure of an earlier attempt, which mcpServerFailure would otherwise report for
  // this one. The request ids are not reset and go on counting across sessions.
  slot.failed = false;
  slot.failureClass = 0;
  auto opened = connectHostTransport(*slot.definition->transport.get(), kMcpSessionPurpose, versionIndex);
  if (!opened) {
    if (opened.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    slot.fail(kMcpClassFatal);
    return std::unexpected(Error::TransportFailure);
  }
  if (opened->failureKind != 0) {
    slot.fail(opened->failureKind);
    return std::unexpected(Error::TransportFailure);
  }
  slot.session = std::move(opened->connection);
  return {};
}

// Leaves the failure marks alone: negotiateMcpServer closes the session first and reads the class
// afterwards. May be called with no session open.
void closeMcpSession(McpServerSlot& slot) noexcept {
  slot.session.reset();
  slot.tools = false;
  slot.initialized = false;
}

// Makes the first exchange on an open session. The outcome has three forms: retry when the server
// does not take this version, another negotiated version when it prefers one, or the version asked
// for, and then the slot is marked initialised. It never closes the session, which is left to the
// caller.
std::expected<McpHandshakeOutcome, Error> mcpInitialize(McpServerSlot& slot, std::uint8_t versionIndex) {
  if (!slot.session) return std::unexpected(Error::TransportFailure);
  // Stops before the counter would wrap round to ids already used.
  if (slot.nextRequestId == UINT64_MAX) return std::unexpected(Error::ResourceLimit);
  const std::uint64_t id = slot.nextRequestId++;
  const McpServerDefinition& def = *slot.definition;
  std::string request;
  if (versionIndex == 0) {
    auto built = buildDiscoverRequest(id, def.clientName, def.clientVersion, def.limits.maxTextBytes);
    if (!built) {
      // The slot is not marked as failed here, so negotiateMcpServer reports this as a
      // ConnectionFailed issue without a class.
      return std::unexpected(built.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::ResourceLimit);
    }
    request = std::move(*built);
  } else {
    if (!clientTextOk(def.clientName, def.limits.maxTextBytes) ||
        !clientTextOk(def.clientVersion, def.limits.maxTextBytes)) {
      return std::unexpected(Error::ResourceLimit);
    }
    request = buildInitializeRequest(id, kMcpProtocolVersions[versionIndex], def.clientName, def.clientVersion);
  }
  auto body = exchangeMcpSlotRequest(slot, request);
  if (!body) return std::unexpected(body.error());
  auto retryOr = [](const McpProtocolIssue& bad) -> std::expected<McpHandshakeOutcome, Error> {
    // These two issues mean the server understood and declined. Any other leaves it unclear what
    // the server speaks and ends the attempt.
    if (bad.code == McpIssueCode::MethodNotFound || bad.code == McpIssueCode::UnsupportedProtocolVersion) {
      return McpHandshakeOutcome{true, 0};
    }
    return std::unexpected(Error::TransportFailure);
  };
  if (versionIndex == 0) {
    auto found = parseDiscoveryResult(*body, id, def.limits);
    if (auto* bad = std::get_if<McpProtocolIssue>(&found)) return retryOr(*bad);
    bool speaksModern = false;
    for (const std::string& v : std::get<DiscoveryResult>(found).versions) speaksModern |= v == kMcpProtocolVersions[0];
    // The server answered discovery but does not list the version the request was made in, so the
    // session cannot go on at it.
    if (!speaksModern) return McpHandshakeOutcome{true, 0};
    // Discovery's result carries no flag for tools, so they are taken to be offered.
    slot.tools = true;
  } else {
    auto found = parseInitializeResult(*body, id, versionIndex, def.limits);
    if (auto* bad = std::get_if<McpProtocolIssue>(&found)) return retryOr(*bad);
    const InitializeResult& result = std::get<InitializeResult>(found);
    // Returns before the notification is sent, so the session is never confirmed at a version the
    // caller did not ask for.
    if (result.negotiated != versionIndex) return McpHandshakeOutcome{false, result.negotiated};
    // The server must hear that initialisation is done before other requests arrive, so a failure
    // to send it fails the handshake.
    if (!sendHostMessage(*slot.session, kInitializedNotification, def.requestTimeoutMs)) {
      return std::unexpected(Error::TransportFailure);
    }
    slot.tools = result.tools;
  }
  slot.initialized = true;
  return McpHandshakeOutcome{false, versionIndex};
}

McpServerFailure mcpServerFailure(const McpServerSlot& slot, McpIssueCode code, McpIssuePhase phase) noexcept {
  // A recorded connection failure says more than the issue the caller suggests, so it wins. Must
  // be called before the next openMcpSession, which clears the record.
  if (slot.failed) return McpServerFailure{slot.failureClass, {}};
  return McpServerFailure{0, issue(code, phase)};
}

// Leaves the session open and initialised when it returns McpNegotiated, and closed in all other
// cases. At most two sessions are opened, one after the other.
std::expected<std::variant<McpNegotiated, McpServerFailure>, Error> negotiateMcpServer(McpServerSlot& slot) {
  using Result = std::variant<McpNegotiated, McpServerFailure>;
  const std::uint8_t mode = slot.definition->negotiation;
  // Mode 0 lets the probe choose. Any other mode fixes the version one below it: mode 1 gives
  // index 0 and mode 3 gives index 2.
  std::uint8_t index = mode == 0 ? 1 : static_cast<std::uint8_t>(mode - 1);
  if (mode == 0) {
    auto verdict = runProbe(slot);
    if (!verdict) return std::unexpected(verdict.error());
    if (verdict->failure) return Result(*verdict->failure);
    index = *verdict->chosen;
  }
  // One session at `index`; the failure it ends with, or the answered version.
  auto attempt = [&](std::uint8_t at) -> std::expected<std::variant<McpHandshakeOutcome, McpServerFailure>, Error> {
    if (auto opened = openMcpSession(slot, at); !opened) {
      if (opened.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      return mcpServerFailure(slot, McpIssueCode::ConnectionFailed, McpIssuePhase::Negotiation);
    }
    auto outcome = mcpInitialize(slot, at);
    if (!outcome) {
      // A failed handshake leaves its session open, so it is closed here. A successful call of
      // `attempt` keeps it open, even when the outcome asks for a retry.
      closeMcpSession(slot);
      if (outcome.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      return mcpServerFailure(slot, McpIssueCode::ConnectionFailed, McpIssuePhase::Revalidation);
    }
    return *outcome;
  };
  auto first = attempt(index);
  if (!first) return std::unexpected(first.error());
  if (auto* failure = std::get_if<McpServerFailure>(&*first)) return Result(*failure);
  const McpHandshakeOutcome outcome = std::get<McpHandshakeOutcome>(*first);
  if (outcome.retry) {
    closeMcpSession(slot);
    return Result(mcpServerFailure(slot, McpIssueCode::UnsupportedProtocolVersion, McpIssuePhase::Revalidation));
  }
  if (outcome.negotiated == index) return Result(McpNegotiated{index});
  // The server answered with another version. The session has to go in either case, and
  // openMcpSession would refuse the slot while it is there.
  closeMcpSession(slot);
  // The one permitted change of version: the probe led to version 1 and the server answered 2, so
  // a new session is opened at 2. A fixed version is never replaced by another.
  if (mode == 0 && index == 1 && outcome.negotiated == 2) {
    auto second = attempt(2);
    if (!second) return std::unexpected(second.error());
    if (auto* failure = std::get_if<McpServerFailure>(&*second)) return Result(*failure);
    const McpHandshakeOutcome again = std::get<McpHandshakeOutcome>(*second);
    // The server has to confirm version 2 this time. Another answer ends the negotiation, so two
    // versions cannot be tried in turn for ever.
    if (!again.retry && again.negotiated == 2) return Result(McpNegotiated{2});
    closeMcpSession(slot);
  }
  return Result(mcpServerFailure(slot, McpIssueCode::EraRevalidationMismatch, McpIssuePhase::Revalidation));
}

}  // namespace engine::mcp
