// The permission decision of facade Runs: the Session's say in every tool call, decided once per
// call.
//
// The path of one call, top to bottom:
//   1. The engine's decision (decidePermission) asks the hook through the permission context's
//      decisionCallback, with the tool name, the raw arguments and what it found so far (a
//      PermissionReason).
//   2. evaluateToolPermission resolves the call once (describePermissionCall: the tool's
//      identity, the canonical arguments digest and, for Write and Edit, the normalised file the
//      call targets) and applies what the host configured for the Session to it: the engine's
//      rule sources (the host's compiled rules), the mode, and the Session grant set that
//      "deny_session" and "allow_session" answers filled. It answers allow, deny, ask or no
//      opinion (a built-in tool the mode would ask about is left to the engine's own
//      classification), and writes the Session's provenance record (which the
//      permission_provenance run event reads).
//   3. For an ask it leaves the resolved call as the pending ask. When the engine then asks the
//      host, the round trip (host_round_trips.h) takes that call as it stands: it does not
//      resolve it again, it only talks to the host and applies the answer.
//
// The hook never fails: every internal failure (out of memory, an invalid binding, arguments
// that are not one JSON object of at most 1 MiB, a grant set error) answers deny.
//
// Threads: the hook runs on the thread that decides the call (the Run's thread). The pending ask
// and the provenance record are written only there; the grant set is read under its lock; the
// callback status is set with a compare-and-swap, first writer wins.
//
//   tools::PermissionContext permissions;
//   permissions.decisionCallback = permissionDecisionCallback(*session);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/grants.h"
#include "engine/core/payload_account.h"
#include "engine/mcp/json_limits.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/permissions/permission_decision.h"

namespace engine::core {

// The hook's answer: high byte 1 means an opinion, the low 2 bits are the behaviour.
using PermissionVerdict = std::uint16_t;
inline constexpr PermissionVerdict kVerdictNone = 0x0000;
inline constexpr PermissionVerdict kVerdictAllow = 0x0100;
inline constexpr PermissionVerdict kVerdictDeny = 0x0101;
inline constexpr PermissionVerdict kVerdictAsk = 0x0102;

// In the order of the permission_provenance decision texts.
enum class PermissionDecision : std::uint8_t { Deny = 0, Ask = 1, Allow = 2 };

// Why a decision was taken; the run event writes the names.
enum class PermissionSource : std::uint8_t {
  CoreSafety = 0,
  ActiveSkill = 1,
  ExplicitDeny = 2,
  SessionDeny = 3,
  ExplicitAsk = 4,
  ExplicitAllow = 5,
  SessionAllow = 6,
  BuiltinClassification = 7,
  ModeFallback = 8,
  Callback = 9,
};

// "deny", "ask", "allow".
[[nodiscard]] std::string_view permissionDecisionName(PermissionDecision decision) noexcept;
// "core_safety", "active_skill", "explicit_deny", "session_deny", "explicit_ask",
// "explicit_allow", "session_allow", "builtin_classification", "mode_fallback", "callback".
[[nodiscard]] std::string_view permissionSourceName(PermissionSource source) noexcept;
// "builtin", "host", "mcp" for the namespaces 0, 1, 2.
[[nodiscard]] std::string_view bindingNamespaceName(std::uint8_t bindingNamespace) noexcept;

// The tool a call names: for an MCP tool its own name on its server.
struct ToolBinding {
  std::string name;
  std::uint8_t bindingNamespace = kTargetBuiltin;  // 0 builtin, 1 host, 2 mcp
  Digest32 digest{};                              // zero for builtin, never zero otherwise

  friend bool operator==(const ToolBinding&, const ToolBinding&) = default;
};

struct PermissionDecisionRecord {
  PermissionDecision decision = PermissionDecision::Deny;
  PermissionSource source = PermissionSource::CoreSafety;
  Digest32 ruleId{};
  bool ruleIdPresent = false;
  bool usedSessionGrant = false;
};

// The normalised file a Write or Edit call targets.
struct FileTarget {
  std::string path;
  Digest32 identity{};
  bool present = false;
};

// One tool call as the decision resolved it: what the name binds to, the digest of its
// canonical arguments and the file it targets (none but for a built-in Write or Edit).
struct PermissionCall {
  ToolBinding binding;
  Digest32 argumentsDigest{};
  FileTarget target;
};

// The candidate grant of a permission request: what a session answer to the call would add.
struct PermissionCandidate {
  ToolBinding binding;
  std::string targetPath;  // file targets only
  Digest32 ruleId{};
  std::uint8_t scope = 0;  // 0 exact arguments, 1 file target
  Digest32 targetDigest{};
};

// What an evaluation that answered ask leaves for the round trip of the same call: the call as
// it was named and resolved, and the source of the ask.
struct PendingAsk {
  std::string toolName;   // as called
  std::string arguments;  // as called
  PermissionCall call;
  PermissionSource source = PermissionSource::ModeFallback;
  bool present = false;
};

// Callback outcomes of a round trip as the provenance keeps them.
inline constexpr std::uint8_t kRoundTripAnswered = 0;
inline constexpr std::uint8_t kRoundTripUserCancelled = 1;
inline constexpr std::uint8_t kRoundTripUnavailable = 2;
inline constexpr std::uint8_t kRoundTripContractFailure = 3;

// The last evaluated call of the active Run: what the permission_provenance event describes.
struct PermissionProvenance {
  bool valid = false;
  std::string toolName;  // as called
  std::uint64_t runId = 0;
  std::string sessionId;
  ToolBinding binding;
  std::uint64_t policyGeneration = 0;
  PermissionSource source = PermissionSource::CoreSafety;
  Digest32 ruleId{};
  bool ruleIdPresent = false;
  Digest32 argumentsDigest{};
  bool usedSessionGrant = false;
  // Written by a permission round trip.
  Digest32 requestId{};
  bool requestIdPresent = false;
  std::optional<std::uint8_t> callbackOutcome;  // kRoundTrip*
  std::optional<std::uint8_t> response;         // kDecisionDenyOnce .. kDecisionAllowSession
  std::string toolCallId;
  std::uint32_t failureStatus = 0;
};

// An MCP tool of the Run in progress: the name the model uses, its server's limits and the tool
// record (own name, server binding identity, schema fingerprint).
struct RunMcpToolBinding {
  std::string modelName;
  std::string serverName;
  std::uint64_t argumentByteLimit = 0;
  mcp::JsonLimits jsonLimits{};
  std::string toolName;
  Digest32 serverBindingId{};
  Digest32 schemaFingerprint{};
};

// The permission and round-trip state a Session keeps (a member of the Session). The callback
// status these set is the Session's run-event one (run_events.h).
struct SessionPermissionState {
  PendingAsk pendingAsk;
  PermissionProvenance provenance;
  // Grows by one for each permission request, for the life of the Session.
  std::uint64_t requestSequence = 0;
  // The Run's MCP tools; empty outside a Run and for Runs without MCP tools.
  std::vector<RunMcpToolBinding> mcpBindings;
  // The Run's tool calls in flight (the tool context's inFlightCalls points here).
  tools::InFlightToolCalls inFlight;
  // The Run's checkpoint payload account, set by the Run driver for the Run's duration; a grant
  // an answer adds is reserved and committed against it. Null: no budget to keep.
  PayloadAccount* runPayloadAccount = nullptr;
};

// Clears the pending ask (a settings change that starts a new generation does too).
void clearPendingAsk(SessionPermissionState& state) noexcept;

// ---- The hook ----

// The hook for a Session; `reason` is the engine's PermissionReason value (0 to 8; anything
// else is a broken invariant and ends the process).
[[nodiscard]] PermissionVerdict evaluateToolPermission(Session& session, std::string_view toolName,
                                                       std::string_view arguments, std::uint8_t reason) noexcept;

// evaluateToolPermission with the words of a refusal the Session reaches before any rule: a
// name it does not offer ("UnknownTool", "tool 'X' is not offered in this Session") or
// arguments it cannot take (their size against the 1 MiB cap, their depth, not one object).
// Empty words for every other verdict.
struct PermissionEvaluation {
  PermissionVerdict verdict = kVerdictDeny;
  std::string refusalName;
  std::string refusalDetail;
};
[[nodiscard]] PermissionEvaluation explainToolPermission(Session& session, std::string_view toolName,
                                                         std::string_view arguments, std::uint8_t reason) noexcept;

// explainToolPermission as the permission context's decisionCallback: an opinion becomes its
// behaviour with the refusal's words, no opinion becomes none.
[[nodiscard]] tools::PermissionDecisionCallback permissionDecisionCallback(Session& session);

// ---- Its parts ----

// Resolves a call once: its binding (resolveToolBinding), its canonical arguments digest and its
// file target (deriveFileTarget). The errors of those three.
[[nodiscard]] std::expected<PermissionCall, Error> describePermissionCall(const Session& session,
                                                                          std::string_view toolName,
                                                                          std::string_view arguments);

// The grant a session answer to the call would add: its file target when it has one, else its
// exact arguments; none for a binding no grant fits. InvalidIdentity for an invalid binding.
[[nodiscard]] std::expected<std::optional<PermissionCandidate>, Error> permissionCandidate(const PermissionCall& call);
[[nodiscard]] std::expected<std::optional<PermissionCandidate>, Error> exactArgumentsCandidate(
    const ToolBinding& binding, const Digest32& argumentsDigest);
[[nodiscard]] std::expected<std::optional<PermissionCandidate>, Error> fileTargetCandidate(const ToolBinding& binding,
                                                                                          const FileTarget& target);

// The binding of a name: a Run MCP tool of that model-facing name, "Skill", then the Session's
// tools (a host tool with its binding fingerprint; a built-in one only among the facade
// built-ins). InvalidIdentity otherwise.
[[nodiscard]] std::expected<ToolBinding, Error> resolveToolBinding(const Session& session, std::string_view name);

// InvalidIdentity unless the name is 1..512 bytes of UTF-8 without control bytes and the digest
// is zero exactly for a built-in binding.
[[nodiscard]] std::expected<void, Error> validateToolBinding(const ToolBinding& binding) noexcept;

// SHA-256 over the canonical form of the arguments (one JSON object of 1 to 1 MiB).
[[nodiscard]] std::expected<Digest32, Error> canonicalArgumentsDigest(std::string_view arguments) noexcept;

// What the path of a call is normalised against.
struct PermissionPathContext {
  std::string workingDirectory;
  std::string homeDirectory;
};
[[nodiscard]] PermissionPathContext permissionPathContext(const Session& session);

// The file target of a built-in Write or Edit call ("file_path"; for Write also "path"), read
// twice (parsed and raw) and normalised; no target for any other binding or an argument that
// does not give one clearly. InvalidIdentity for a bad binding; OutOfMemory.
[[nodiscard]] std::expected<FileTarget, Error> deriveFileTarget(const ToolBinding& binding, std::string_view arguments,
                                                                const PermissionPathContext& paths);

[[nodiscard]] Digest32 fileTargetIdentity(std::string_view path) noexcept;

// 0 none, 1 deny, 2 ask, 3 allow: every deny list first, then ask, then allow, over the sources.
[[nodiscard]] std::uint8_t matchEngineRules(std::span<const tools::PermissionRuleSource> sources,
                                            const tools::MatchContext& context, std::string_view ruleName,
                                            std::string_view arguments);

struct GrantQuery {
  Digest32 argumentsDigest{};
  Digest32 fileTargetIdentity{};
  bool fileTargetPresent = false;
};

// Explicit deny, then a deny grant, then explicit allow or ask, then an allow grant, else the
// fallback; under the set's lock. InvalidIdentity for an invalid binding.
[[nodiscard]] std::expected<PermissionDecisionRecord, Error> matchSessionGrants(
    const SessionGrantSet& grants, const ToolBinding& binding, const GrantQuery& query, std::uint8_t ruleKind,
    PermissionDecision fallback, PermissionSource fallbackSource);

// MCP arguments against the server's limits: outcome 0 accepted, 1 refused, 2 fatal; detail 0
// invalid, 1 over a limit, 2 not an object.
struct McpArgumentsCheck {
  std::uint8_t outcome = 0;
  std::uint8_t detail = 0;
};
[[nodiscard]] McpArgumentsCheck checkMcpCallArguments(std::string_view arguments, std::uint64_t argumentByteLimit,
                                                      const mcp::JsonLimits& limits);

// Writes the provenance record while a Run is active; nothing otherwise.
void recordPermissionEvaluation(Session& session, std::string_view toolName, const ToolBinding& binding,
                                const Digest32& argumentsDigest, const PermissionDecisionRecord& record);

// A grant's shape and identity. Scope 0 exact arguments, 1 file target.
[[nodiscard]] bool grantFitsBinding(const ToolBinding& binding, std::uint8_t scope) noexcept;
[[nodiscard]] Digest32 permissionRuleIdentity(const ToolBinding& binding, std::uint8_t scope,
                                              const Digest32& targetDigest) noexcept;

}  // namespace engine::core
