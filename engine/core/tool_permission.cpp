// The permission decision of facade Runs. Divisions: names and small helpers; bindings, digests,
// file targets and the resolved call; rules, grants and candidates; the MCP argument check and
// the provenance record; the hook.
#include "engine/core/tool_permission.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "engine/core/host_tools.h"
#include "engine/core/internal/little_endian.h"
#include "engine/core/policy_records.h"
#include "engine/core/session.h"
#include "engine/core/tool_registry.h"
#include "engine/mcp/canonical_digest.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/tools/core/tool_paths.h"
#include "engine/tools/permissions/permission_paths.h"
#include "platform/crypto/sha256.h"
#include "platform/json/document.h"

namespace engine::core {
namespace {

using support::LogLevel;

constexpr std::string_view kModule = "permission";
// Both users compare with >, so 1048576 bytes still pass. Above that canonicalArgumentsDigest
// returns an error, while deriveFileTarget merely finds no target.
constexpr std::size_t kArgumentsMaxBytes = 1048576;
constexpr std::size_t kFileTargetMaxBytes = 1048576;
// Domain tags, each hashed with its terminating zero byte.
constexpr char kRuleIdentityTag[] = "duvadavaz-r6-permission-rule";
constexpr char kFileTargetTag[] = "duvadavaz-r6-permission-file-target";

// Callers pass sizeof of the tag array, which counts the closing zero; a view built from the
// pointer alone would stop before it. The two different tags keep a rule identity and a
// file-target identity apart even if the bytes hashed after them were equal.
void hashTag(platform::crypto::Sha256& hash, const char* tag, std::size_t sizeWithZero) noexcept {
  hash.update(std::string_view(tag, sizeWithZero));
}

// Eight bytes whatever the value, in the fixed order putU64 writes. Identities are compared with
// digests held in grants, so a change of width or order here would make existing grants stop
// matching.
void hashU64(platform::crypto::Sha256& hash, std::uint64_t value) noexcept {
  std::uint8_t bytes[8];
  internal::putU64(bytes, value);
  hash.update(std::span<const std::uint8_t>(bytes, 8));
}

void hashByte(platform::crypto::Sha256& hash, std::uint8_t value) noexcept {
  hash.update(std::span<const std::uint8_t>(&value, 1));
}

// The namespace is checked along with the name, so a host or MCP tool that happens to be called
// "Write" is not taken for the builtin. Both deriveFileTarget and scope 1 of grantFitsBinding rest
// on this test, which keeps them in step.
bool isFileEditBuiltin(const ToolBinding& binding) noexcept {
  return binding.bindingNamespace == kTargetBuiltin && (binding.name == "Write" || binding.name == "Edit");
}

// A reason code's provisional verdict, whether it ends the decision, and the source it names.
struct ReasonRow {
  // Empty for reason 0 only. A final row must carry a value, because evaluate dereferences it
  // without a check.
  std::optional<PermissionDecision> provisional;
  bool final = false;
  PermissionSource source = PermissionSource::CoreSafety;
};

// Reasons 1 to 3 are findings that rules and grants can still override, and they count only when
// there are no rule sources (see engineRuleKind). Reasons 4 to 8 end the decision: evaluate takes
// the verdict and source straight from the row and consults neither rules nor grants.
ReasonRow reasonRow(std::uint8_t reason) noexcept {
  switch (reason) {
    case 0: return {std::nullopt, false, PermissionSource::CoreSafety};
    case 1: return {PermissionDecision::Deny, false, PermissionSource::CoreSafety};
    case 2: return {PermissionDecision::Ask, false, PermissionSource::CoreSafety};
    case 3: return {PermissionDecision::Allow, false, PermissionSource::CoreSafety};
    case 4: return {PermissionDecision::Deny, true, PermissionSource::CoreSafety};
    case 5: return {PermissionDecision::Ask, true, PermissionSource::CoreSafety};
    case 6: return {PermissionDecision::Deny, true, PermissionSource::ActiveSkill};
    case 7: return {PermissionDecision::Allow, true, PermissionSource::ActiveSkill};
    case 8: return {PermissionDecision::Deny, true, PermissionSource::SessionDeny};
    default: break;
  }
  // The engine passes 0 to 8 only; anything else means the decision code and the hook disagree
  // about the reason table, and no answer would be trustworthy.
  support::logCallSite(kModule, LogLevel::Error, "permission reason {} outside the table", reason);
  std::abort();
}

// Uses the same numbers that matchEngineRules returns, so matchSessionGrants can take its rule
// kind from either one.
std::uint8_t ruleKindOf(std::optional<PermissionDecision> provisional) noexcept {
  if (!provisional) return 0;
  switch (*provisional) {
    case PermissionDecision::Deny: return 1;
    case PermissionDecision::Ask: return 2;
    case PermissionDecision::Allow: return 3;
  }
  return 0;
}

// The effective mode: a bypass or auto mode that a rule source forbids counts as default.
std::uint8_t effectiveMode(const SessionCore& core, std::span<const tools::PermissionRuleSource> sources) noexcept {
  // evaluate calls this once and uses the result both for the fallback and for turning an ask into
  // a denial, so a mode change halfway through cannot split one decision between two modes.
  std::uint8_t mode = core.permissionMode.load(std::memory_order_acquire);
  if (mode == 2) {
    support::logCallSite(kModule, LogLevel::Error, "permission mode 2 is never stored");
    std::abort();
  }
  for (const tools::PermissionRuleSource& source : sources) {
    // One forbidding source is enough. With mode 5 and bypassDisabled set the result is 0, so
    // modeFallback asks about a host or MCP tool instead of allowing it. Mode 4 is not affected by
    // either flag.
    if ((mode == 5 || mode == 7) && source.bypassDisabled) return 0;
    if (mode == 3 && source.autoDisabled) return 0;
  }
  return mode;
}

PermissionDecision modeFallback(const ToolBinding& binding, std::uint8_t mode) noexcept {
  // A builtin gets Ask in every mode, even 4, 5 and 7. evaluate later turns that fallback into no
  // verdict, which leaves the call to the engine, or into a denial in mode 4. For a host or MCP
  // tool the mode decides here: 4 gives Deny, 5 gives Allow, 0 gives Ask.
  if (binding.bindingNamespace == kTargetBuiltin) return PermissionDecision::Ask;
  switch (mode) {
    case 4: return PermissionDecision::Deny;
    case 5:
    case 7: return PermissionDecision::Allow;
    default: return PermissionDecision::Ask;
  }
}

PermissionVerdict verdictOf(PermissionDecision decision) noexcept {
  switch (decision) {
    case PermissionDecision::Deny: return kVerdictDeny;
    case PermissionDecision::Ask: return kVerdictAsk;
    case PermissionDecision::Allow: return kVerdictAllow;
  }
  // Reached only by a value outside the enum, which then reads as a denial.
  return kVerdictDeny;
}

// The span points at the one source inside core.rules and copies nothing, so the rules must stay
// in place while it is in use. Without rules the span is empty, which engineRuleKind treats
// differently from a source whose lists match nothing.
std::span<const tools::PermissionRuleSource> ruleSourcesOf(const SessionCore& core) noexcept {
  if (core.rules == nullptr) return {};
  return std::span<const tools::PermissionRuleSource>(&core.rules->source, 1);
}

bool grantMatches(const SessionGrant& grant, std::uint64_t generation, const ToolBinding& binding,
                  const GrantQuery& query) {
  // A grant made under another generation no longer counts, even if all else agrees. The binding
  // digest is compared as well as the name, because two MCP servers may offer tools with the same
  // name.
  if (grant.generation != generation || grant.toolName != binding.name) return false;
  if (grant.targetKind != binding.bindingNamespace || grant.targetBindingId != binding.digest) return false;
  // Flag 0 ties the grant to one exact set of arguments. Flag 1 ties it to a path: a grant for
  // Write on one file also covers a later Write of other content to that file, but not an Edit,
  // since the tool name must match too.
  if (grant.fileTarget == 0) return grant.targetDigest == query.argumentsDigest;
  if (grant.fileTarget == 1) return query.fileTargetPresent && grant.targetDigest == query.fileTargetIdentity;
  support::logCallSite(kModule, LogLevel::Error, "grant with file-target flag {}", grant.fileTarget);
  std::abort();
}

}  // namespace

// ---- Names ----

std::string_view permissionDecisionName(PermissionDecision decision) noexcept {
  switch (decision) {
    case PermissionDecision::Deny: return "deny";
    case PermissionDecision::Ask: return "ask";
    case PermissionDecision::Allow: return "allow";
  }
  return "deny";
}

std::string_view permissionSourceName(PermissionSource source) noexcept {
  switch (source) {
    case PermissionSource::CoreSafety: return "core_safety";
    case PermissionSource::ActiveSkill: return "active_skill";
    case PermissionSource::ExplicitDeny: return "explicit_deny";
    case PermissionSource::SessionDeny: return "session_deny";
    case PermissionSource::ExplicitAsk: return "explicit_ask";
    case PermissionSource::ExplicitAllow: return "explicit_allow";
    case PermissionSource::SessionAllow: return "session_allow";
    case PermissionSource::BuiltinClassification: return "builtin_classification";
    case PermissionSource::ModeFallback: return "mode_fallback";
    case PermissionSource::Callback: return "callback";
  }
  return "core_safety";
}

std::string_view bindingNamespaceName(std::uint8_t bindingNamespace) noexcept {
  switch (bindingNamespace) {
    case kTargetBuiltin: return "builtin";
    case kTargetHost: return "host";
    // Expects a namespace that validateToolBinding would accept; whatever is neither builtin nor
    // host reads as "mcp".
    default: return "mcp";
  }
}

// evaluate calls this before any step that can fail, so a call that is refused early never leaves
// the previous call's ask pending.
void clearPendingAsk(SessionPermissionState& state) noexcept {
  PendingAsk& ask = state.pendingAsk;
  ask.present = false;
  // clear() keeps the buffers, so the next ask of a Run reuses them.
  ask.toolName.clear();
  ask.arguments.clear();
  ask.call.binding.name.clear();
  ask.call.binding.bindingNamespace = kTargetBuiltin;
  ask.call.binding.digest = {};
  ask.call.argumentsDigest = {};
  ask.call.target.path.clear();
  ask.call.target.identity = {};
  ask.call.target.present = false;
  ask.source = PermissionSource::ModeFallback;
}

// ---- Bindings, digests, file targets ----

std::expected<void, Error> validateToolBinding(const ToolBinding& binding) noexcept {
  if (binding.bindingNamespace > kTargetMcp) return std::unexpected(Error::InvalidIdentity);
  return validateBindingIdentityRecord(binding.name, binding.bindingNamespace, binding.digest);
}

std::expected<ToolBinding, Error> resolveToolBinding(const Session& session, std::string_view name) {
  // MCP tools are looked up first, so they win over "Skill" and over a registry entry of the same
  // name. The search uses the name the model sees, but the binding carries the server's own tool
  // name; the derived digest ties in the server and the schema, so a changed schema fingerprint
  // changes the binding.
  for (const RunMcpToolBinding& tool : session.permission.mcpBindings) {
    if (tool.modelName != name) continue;
    const Digest32 digest = deriveMcpToolBindingId(McpToolBindingKey{
        .toolName = tool.toolName, .serverBindingId = tool.serverBindingId, .schemaFingerprint = tool.schemaFingerprint});
    return ToolBinding{tool.toolName, kTargetMcp, digest};
  }
  // Answered before the registry is searched, so the Skill tool resolves even without an entry
  // there.
  if (name == "Skill") return ToolBinding{"Skill", kTargetBuiltin, {}};
  for (const ToolRegistryEntry* entry : session.core->tools) {
    if (entry->name != name) continue;
    // A host tool is identified by its fingerprint as well as its name, so a grant stops matching
    // once the fingerprint differs. Without a binding there is no fingerprint to read, and the
    // tool is refused. Builtins carry no digest and are told apart by name alone.
    if (entry->kind == ToolEntryKind::HostBuffered || entry->kind == ToolEntryKind::HostStreamed) {
      const auto* binding = static_cast<const HostToolBinding*>(entry->binding);
      if (binding == nullptr) return std::unexpected(Error::InvalidIdentity);
      return ToolBinding{entry->name, kTargetHost, binding->fingerprint};
    }
    if (!isFacadeBuiltinToolName(entry->name)) return std::unexpected(Error::InvalidIdentity);
    return ToolBinding{entry->name, kTargetBuiltin, {}};
  }
  return std::unexpected(Error::InvalidIdentity);
}

std::expected<Digest32, Error> canonicalArgumentsDigest(std::string_view arguments) noexcept {
  // Empty text gives the same ResourceLimit error as text that is too long, so a caller that wants
  // to explain the refusal must look at the size itself, as refusalOfCall does.
  if (arguments.empty() || arguments.size() > kArgumentsMaxBytes) return std::unexpected(Error::ResourceLimit);
  return mcp::canonicalSchemaDigest(arguments);
}

PermissionPathContext permissionPathContext(const Session& session) {
  const SessionCore& core = *session.core;
  PermissionPathContext paths;
  // The tool context wins and the layout fills the gaps. File targets and rule matching both take
  // their directories from here, so a relative path means the same file to a grant and to a rule.
  paths.workingDirectory =
      core.toolContext.workingDirectory.empty() ? core.layout.workspaceRoot : core.toolContext.workingDirectory;
  paths.homeDirectory = core.toolContext.homeDirectory.empty() ? core.layout.home : core.toolContext.homeDirectory;
  return paths;
}

Digest32 fileTargetIdentity(std::string_view path) noexcept {
  platform::crypto::Sha256 hash;
  hashTag(hash, kFileTargetTag, sizeof(kFileTargetTag));
  // The identity covers the text of the path and nothing else, so callers must normalize first:
  // two spellings of one path would give two identities.
  hashU64(hash, path.size());
  hash.update(path);
  return hash.digest();
}

std::expected<FileTarget, Error> deriveFileTarget(const ToolBinding& binding, std::string_view arguments,
                                                  const PermissionPathContext& paths) {
  if (auto valid = validateToolBinding(binding); !valid) return std::unexpected(valid.error());
  // Returning this empty target is not a failure: the call goes on, and permissionCandidate falls
  // back to its exact arguments. Returning an error instead makes describePermissionCall fail, and
  // with it the whole evaluation.
  FileTarget none;
  if (!isFileEditBuiltin(binding)) return none;
  if (arguments.empty() || arguments.size() > kArgumentsMaxBytes) return none;
  // The arguments carry a whole file's content for Write; one member is read, nothing is kept.
  platform::json::Document document;
  auto parsed = document.parse(arguments, platform::json::Limits{.maxBytes = kArgumentsMaxBytes});
  if (!parsed) {
    if (parsed.error().code == platform::json::ParseErrorCode::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return none;
  }
  if (!parsed->isObject()) return none;
  std::string_view key = "file_path";
  std::optional<platform::json::Node> member = parsed->find(key);
  // "path" is tried for Write alone, and only when "file_path" is absent. A "file_path" that is
  // present but not a string ends in no target instead of falling through to "path". The key that
  // was found is kept, because the raw text search below must look for the same one.
  if (!member && binding.name == "Write") {
    key = "path";
    member = parsed->find(key);
  }
  if (!member) return none;
  const std::optional<std::string_view> value = member->asString();
  if (!value) return none;

  // The member read again from the text itself: an object that names the key twice, or hides it
  // behind an escape, cannot show the decoder one path and the text search another.
  const std::optional<std::string_view> raw = tools::findRawJsonString(arguments, key);
  if (!raw) return none;
  auto decoded = support::unescapeJsonStringStrict(*raw);
  if (!decoded) return std::unexpected(decoded.error());
  // The parser's value and the raw text must agree byte for byte. If a repeated key made one
  // reading "/a" and the other "/b", there would be no target, and a grant could then cover only
  // these exact arguments.
  if (decoded->empty() || *decoded != *value) return none;

  tools::PathResolveOptions options;
  options.homeDirectory = paths.homeDirectory;
  options.baseDirectory = paths.workingDirectory;
  // With this, "a.txt" is resolved against the working directory, so the relative and the absolute
  // spelling of one file can share a grant.
  options.resolveRelative = true;
  auto normalized = tools::normalizeToolPath(*decoded, options);
  if (!normalized) {
    if (normalized.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return none;
  }
  if (normalized->empty() || normalized->size() > kFileTargetMaxBytes || !support::isValidUtf8(*normalized)) {
    return none;
  }
  FileTarget target;
  // The hash must be taken before the next line moves the string away.
  target.identity = fileTargetIdentity(*normalized);
  target.path = std::move(*normalized);
  target.present = true;
  return target;
}

std::expected<PermissionCall, Error> describePermissionCall(const Session& session, std::string_view toolName,
                                                            std::string_view arguments) {
  // The order is binding, arguments digest, file target, and the first failure is returned.
  // refusalOfCall repeats the first two steps in the same order to find out which one failed, so a
  // new step here needs a matching one there.
  PermissionCall call;
  auto binding = resolveToolBinding(session, toolName);
  if (!binding) return std::unexpected(binding.error());
  call.binding = std::move(*binding);
  auto digest = canonicalArgumentsDigest(arguments);
  if (!digest) return std::unexpected(digest.error());
  call.argumentsDigest = *digest;
  auto target = deriveFileTarget(call.binding, arguments, permissionPathContext(session));
  if (!target) return std::unexpected(target.error());
  call.target = std::move(*target);
  return call;
}

// ---- Rules, grants and candidates ----

std::uint8_t matchEngineRules(std::span<const tools::PermissionRuleSource> sources, const tools::MatchContext& context,
                              std::string_view ruleName, std::string_view arguments) {
  // The behavior is handed on with each rule, so the matcher knows whether it is testing a deny,
  // an ask or an allow.
  const auto anyMatches = [&](const std::vector<tools::ListedRule>& list, tools::PermissionBehavior kind) {
    for (const tools::ListedRule& listed : list) {
      if (tools::ruleMatchesCall(listed.rule, context, ruleName, arguments, kind)) return true;
    }
    return false;
  };
  // Each pass covers all sources before the next kind is tried, so the kind outranks the position:
  // if the first source allows a call and the second denies it, the result is 1. Within one kind
  // the order of rules does not matter, as only the kind is returned.
  for (const tools::PermissionRuleSource& source : sources) {
    if (anyMatches(source.deny, tools::PermissionBehavior::Deny)) return 1;
  }
  for (const tools::PermissionRuleSource& source : sources) {
    if (anyMatches(source.ask, tools::PermissionBehavior::Ask)) return 2;
  }
  for (const tools::PermissionRuleSource& source : sources) {
    if (anyMatches(source.allow, tools::PermissionBehavior::Allow)) return 3;
  }
  return 0;
}

std::expected<PermissionDecisionRecord, Error> matchSessionGrants(const SessionGrantSet& grants,
                                                                  const ToolBinding& binding, const GrantQuery& query,
                                                                  std::uint8_t ruleKind, PermissionDecision fallback,
                                                                  PermissionSource fallbackSource) {
  if (auto valid = validateToolBinding(binding); !valid) return std::unexpected(valid.error());
  // Held until the function returns. firstGrant hands out pointers into the locked set, and the
  // rule id is copied into the record while the lock is still held.
  std::lock_guard guard(grants.lock());
  const auto firstGrant = [&](std::uint8_t effect) -> const SessionGrant* {
    for (const SessionGrant& grant : grants.grantsLocked()) {
      if (grant.effect == effect && grantMatches(grant, grants.generation(), binding, query)) return &grant;
    }
    return nullptr;
  };
  // From here the order of the tests is the order of precedence: rule deny, session deny, rule
  // allow or ask, session allow, fallback. So with rule kind 3 a matching deny grant still denies,
  // and with rule kind 2 a matching allow grant does not silence the ask. The two rule tests in
  // the middle could swap places, since one call has only one rule kind.
  if (ruleKind == 1) return PermissionDecisionRecord{.decision = PermissionDecision::Deny,
                                                     .source = PermissionSource::ExplicitDeny};
  if (const SessionGrant* deny = firstGrant(kEffectDeny)) {
    return PermissionDecisionRecord{.decision = PermissionDecision::Deny,
                                    .source = PermissionSource::SessionDeny,
                                    .ruleId = deny->ruleId,
                                    .ruleIdPresent = true,
                                    .usedSessionGrant = true};
  }
  if (ruleKind == 3) return PermissionDecisionRecord{.decision = PermissionDecision::Allow,
                                                     .source = PermissionSource::ExplicitAllow};
  if (ruleKind == 2) return PermissionDecisionRecord{.decision = PermissionDecision::Ask,
                                                     .source = PermissionSource::ExplicitAsk};
  if (const SessionGrant* allow = firstGrant(kEffectAllow)) {
    return PermissionDecisionRecord{.decision = PermissionDecision::Allow,
                                    .source = PermissionSource::SessionAllow,
                                    .ruleId = allow->ruleId,
                                    .ruleIdPresent = true,
                                    .usedSessionGrant = true};
  }
  return PermissionDecisionRecord{.decision = fallback, .source = fallbackSource};
}

// Scope 0 covers exact arguments, scope 1 a file target; other values fit nothing. A host tool
// fits neither scope, so no candidate is ever built for it. Scope 1 is for the builtin Write and
// Edit only.
bool grantFitsBinding(const ToolBinding& binding, std::uint8_t scope) noexcept {
  if (scope == 1) return isFileEditBuiltin(binding);
  if (scope != 0) return false;
  if (binding.bindingNamespace == kTargetMcp) return true;
  return binding.bindingNamespace == kTargetBuiltin && isFacadeBuiltinToolName(binding.name);
}

// The same binding, scope and target give the same id each time, so a repeated call proposes the
// same rule. Hashing the scope keeps an exact-arguments rule and a file rule apart even if their
// target digests were equal.
Digest32 permissionRuleIdentity(const ToolBinding& binding, std::uint8_t scope, const Digest32& targetDigest) noexcept {
  platform::crypto::Sha256 hash;
  hashTag(hash, kRuleIdentityTag, sizeof(kRuleIdentityTag));
  hashByte(hash, binding.bindingNamespace);
  // The length goes in before the name, so the end of the name cannot be confused with the digest
  // bytes that follow it.
  hashU64(hash, binding.name.size());
  hash.update(binding.name);
  hash.update(std::span<const std::uint8_t>(binding.digest));
  hashByte(hash, scope);
  hash.update(std::span<const std::uint8_t>(targetDigest));
  return hash.digest();
}

std::expected<std::optional<PermissionCandidate>, Error> exactArgumentsCandidate(const ToolBinding& binding,
                                                                                 const Digest32& argumentsDigest) {
  if (auto valid = validateToolBinding(binding); !valid) return std::unexpected(valid.error());
  // An empty optional means that the call is valid but no rule can be offered for it; the error
  // side is kept for an invalid binding.
  if (!grantFitsBinding(binding, 0)) return std::optional<PermissionCandidate>{};
  PermissionCandidate c;
  c.binding = binding;
  c.scope = 0;
  c.targetDigest = argumentsDigest;
  c.ruleId = permissionRuleIdentity(binding, 0, argumentsDigest);
  return std::optional<PermissionCandidate>(std::move(c));
}

std::expected<std::optional<PermissionCandidate>, Error> fileTargetCandidate(const ToolBinding& binding,
                                                                             const FileTarget& target) {
  if (auto valid = validateToolBinding(binding); !valid) return std::unexpected(valid.error());
  if (!grantFitsBinding(binding, 1) || !target.present) return std::optional<PermissionCandidate>{};
  PermissionCandidate c;
  c.binding = binding;
  c.targetPath = target.path;
  c.scope = 1;
  c.targetDigest = target.identity;
  c.ruleId = permissionRuleIdentity(binding, 1, target.identity);
  return std::optional<PermissionCandidate>(std::move(c));
}

std::expected<std::optional<PermissionCandidate>, Error> permissionCandidate(const PermissionCall& call) {
  // A file target is preferred because it outlives a single call: two Writes to one path with
  // different content have different argument digests but the same target identity, and therefore
  // the same rule id.
  if (call.target.present) return fileTargetCandidate(call.binding, call.target);
  return exactArgumentsCandidate(call.binding, call.argumentsDigest);
}

// ---- MCP arguments and the provenance record ----

McpArgumentsCheck checkMcpCallArguments(std::string_view arguments, std::uint64_t argumentByteLimit,
                                        const mcp::JsonLimits& limits) {
  // The result is an outcome and a detail. Outcome 0 is acceptable, 1 is refused and 2 is out of
  // memory; under outcome 1, detail 0 means malformed, 1 over a limit and 2 not an object. Empty
  // text counts as over the limit. The length is tested first, so oversized text is never scanned.
  if (arguments.empty() || arguments.size() > argumentByteLimit) return {1, 1};
  switch (mcp::checkJsonLimits(arguments, limits)) {
    case mcp::JsonLimitsResult::Ok: break;
    case mcp::JsonLimitsResult::Malformed: return {1, 0};
    case mcp::JsonLimitsResult::LimitReached: return {1, 1};
    case mcp::JsonLimitsResult::OutOfMemory: return {2, 0};
  }
  platform::json::Document document;  // the arguments are only checked
  // The limits check does not tell what the top-level value is, so the text is parsed as well: an
  // array such as [1] can pass the limits and still ends as {1, 2}.
  auto parsed = document.parse(arguments);
  if (!parsed) {
    if (parsed.error().code == platform::json::ParseErrorCode::OutOfMemory) return {2, 0};
    return {1, 0};
  }
  if (!parsed->isObject()) return {1, 2};
  return {0, 0};
}

void recordPermissionEvaluation(Session& session, std::string_view toolName, const ToolBinding& binding,
                                const Digest32& argumentsDigest, const PermissionDecisionRecord& record) {
  SessionCore& core = *session.core;
  std::uint64_t runId = 0;
  {
    // The lock covers only the read of the run id; the record itself is written after it has been
    // released.
    std::lock_guard guard(core.lock);
    runId = core.activeRunId;
  }
  // Outside a run nothing is written, so the provenance of the last evaluation stays as it was.
  if (runId == 0) return;
  PermissionProvenance& p = session.permission.provenance;
  // Starting from a blank record keeps a failureStatus set by an earlier refusal from showing up
  // on this one.
  p = PermissionProvenance{};
  p.valid = true;
  p.toolName.assign(toolName);
  p.runId = runId;
  p.sessionId = core.identity;
  p.binding = binding;
  p.policyGeneration = session.policyGeneration;
  p.source = record.source;
  p.ruleId = record.ruleId;
  p.ruleIdPresent = record.ruleIdPresent;
  p.argumentsDigest = argumentsDigest;
  p.usedSessionGrant = record.usedSessionGrant;
}

// ---- The hook ----

namespace {

// What the engine's rules say of the call: 0 none, 1 deny, 2 ask, 3 allow. A reason that ends the
// decision leaves nothing for the rules; without rule sources the engine's own finding stands.
std::uint8_t engineRuleKind(const Session& session, const ReasonRow& row,
                            std::span<const tools::PermissionRuleSource> sources, std::string_view ruleName,
                            std::string_view arguments) {
  if (row.final) return 0;
  // Example: reason 3 without sources gives kind 3, and the call is allowed as ExplicitAllow
  // unless a deny grant matches. With sources present the same reason is ignored, and the rules
  // are matched afresh against the call.
  if (sources.empty()) return ruleKindOf(row.provisional);
  const SessionCore& core = *session.core;
  const PermissionPathContext paths = permissionPathContext(session);
  tools::MatchContext context;
  context.workingDirectory = paths.workingDirectory;
  context.projectRoot = core.layout.workspaceRoot;
  context.home = paths.homeDirectory;
  context.additionalWorkingDirectories = core.layout.additionalDirectories;
  return matchEngineRules(sources, context, ruleName, arguments);
}

// MCP arguments outside the server's limits: the call is denied, and a limit or an allocation
// that failed also sets the callback status.
void refuseMcpArguments(Session& session, std::string_view name, const PermissionCall& call,
                        const McpArgumentsCheck& check) {
  // Has to come before failureStatus is set below, because writing the record resets the whole
  // provenance.
  recordPermissionEvaluation(session, name, call.binding, call.argumentsDigest,
                             PermissionDecisionRecord{.decision = PermissionDecision::Deny,
                                                      .source = PermissionSource::CoreSafety});
  std::uint32_t status = 0;
  if (check.outcome == 2) status = kCallbackOutOfMemory;
  // Malformed text (detail 0) and a value that is not an object (detail 2) keep status 0: the call
  // is denied, but no callback status is raised.
  if (check.outcome == 1 && check.detail == 1) status = kCallbackResourceLimit;
  if (status != 0) {
    (void)setCallbackStatus(session.runEvents.callbackStatus, status);
    session.permission.provenance.failureStatus = status;
  }
}

void leavePendingAsk(SessionPermissionState& state, std::string_view name, std::string_view arguments,
                     PermissionCall call, PermissionSource source) {
  state.pendingAsk.toolName.assign(name);
  state.pendingAsk.arguments.assign(arguments);
  state.pendingAsk.call = std::move(call);
  state.pendingAsk.source = source;
  // Set last. If copying the name or the arguments runs out of memory, the ask still counts as
  // absent when explainToolPermission turns the exception into a denial.
  state.pendingAsk.present = true;
}

// Why describePermissionCall refused a call, in the model's terms; no words for a failure of the
// engine itself (memory), which the model cannot mend.
PermissionEvaluation refusalOfCall(const Session& session, std::string_view name, std::string_view arguments) {
  PermissionEvaluation refused;
  // Runs the lookup again because only the fact of the failure reached this point, not which step
  // caused it.
  if (!resolveToolBinding(session, name)) {
    refused.refusalName = "UnknownTool";
    refused.refusalDetail = fmt::format("tool '{}' is not offered in this Session", name);
    return refused;
  }
  const auto digest = canonicalArgumentsDigest(arguments);
  // Binding and digest are both fine, so the file target step must have failed; the refusal then
  // goes out without words.
  if (digest) return refused;
  refused.refusalName = "PermissionDenied";
  // Size and emptiness are tested before the error code, because the digest reports ResourceLimit
  // for both of them. The ResourceLimit branch further down is then left with nesting depth and
  // number of values.
  if (arguments.size() > kArgumentsMaxBytes) {
    refused.refusalDetail = fmt::format(
        "the arguments of '{}' are {} bytes, over the 1 MiB ({} bytes) one tool call may carry", name,
        arguments.size(), kArgumentsMaxBytes);
  } else if (arguments.empty() || digest.error() == Error::InvalidArguments) {
    refused.refusalDetail = fmt::format("the arguments of '{}' are not one JSON object", name);
  } else if (digest.error() == Error::ResourceLimit) {
    refused.refusalDetail = fmt::format(
        "the arguments of '{}' nest deeper than {} levels or hold more than {} values", name,
        mcp::kCanonicalMaxDepth, mcp::kCanonicalMaxValues);
  } else {
    // Drops the name set above, so that a failure with no explanation for the model does not go
    // out half described.
    refused.refusalName.clear();
  }
  return refused;
}

PermissionEvaluation evaluate(Session& session, std::string_view name, std::string_view arguments,
                              std::uint8_t reason) {
  SessionPermissionState& state = session.permission;
  SessionCore& core = *session.core;
  clearPendingAsk(state);

  // The call, resolved once for every step below and for the round trip of an ask.
  auto call = describePermissionCall(session, name, arguments);
  if (!call) return refusalOfCall(session, name, arguments);

  // An MCP tool is matched by its server's name and its own: "server__tool".
  const RunMcpToolBinding* mcpTool = nullptr;
  for (const RunMcpToolBinding& tool : state.mcpBindings) {
    if (tool.modelName == name) {
      mcpTool = &tool;
      break;
    }
  }
  // The server's limits are checked before rules, grants and the reason are looked at, so not even
  // an allow rule or a final allow lets arguments beyond them through.
  if (mcpTool != nullptr) {
    const McpArgumentsCheck check = checkMcpCallArguments(arguments, mcpTool->argumentByteLimit, mcpTool->jsonLimits);
    if (check.outcome != 0) {
      refuseMcpArguments(session, name, *call, check);
      return PermissionEvaluation{};
    }
  }
  // For example, server "files" with tool "read" is matched as "files__read". Other tools are
  // matched under the name they were called by.
  const std::string ruleName = mcpTool != nullptr ? mcpTool->serverName + "__" + mcpTool->toolName : std::string(name);

  const ReasonRow row = reasonRow(reason);
  const std::span<const tools::PermissionRuleSource> sources = ruleSourcesOf(core);
  const std::uint8_t ruleKind = engineRuleKind(session, row, sources, ruleName, arguments);
  const std::uint8_t mode = effectiveMode(core, sources);

  PermissionDecisionRecord record;
  // Reasons 4 to 8 bypass the grants. Their verdict can still change below: reason 5 asks, and
  // mode 4 turns that into a denial.
  if (row.final) {
    record.decision = *row.provisional;
    record.source = row.source;
  } else {
    auto matched = matchSessionGrants(session.grants, call->binding,
                                      GrantQuery{.argumentsDigest = call->argumentsDigest,
                                                 .fileTargetIdentity = call->target.identity,
                                                 .fileTargetPresent = call->target.present},
                                      ruleKind, modeFallback(call->binding, mode), PermissionSource::ModeFallback);
    // matchSessionGrants fails only for an invalid binding; the call then gets a default
    // evaluation and no provenance is written.
    if (!matched) return PermissionEvaluation{};
    record = *matched;
  }

  // dont_ask answers every ask with a denial, so nothing is left for a round trip.
  const bool converted = mode == 4 && record.decision == PermissionDecision::Ask;
  // Only the decision changes. The source stays, so the provenance still names the rule source or
  // the fallback that asked.
  if (converted) record.decision = PermissionDecision::Deny;

  // True for a builtin that no rule, grant or final reason settled. It is recorded as
  // BuiltinClassification and gets no verdict, so the engine's own handling goes on. In mode 4 the
  // same call was converted, which makes this false, and the denial is returned as a real verdict.
  const bool leftToEngine = call->binding.bindingNamespace == kTargetBuiltin &&
                            record.source == PermissionSource::ModeFallback && !converted;
  PermissionDecisionRecord recorded = record;
  if (leftToEngine) recorded.source = PermissionSource::BuiltinClassification;
  // Must run before the next line, which moves the call away. The pending ask keeps the original
  // source, so for a builtin left to the engine it says ModeFallback while the provenance says
  // BuiltinClassification. That builtin leaves a pending ask too, although its verdict is none.
  recordPermissionEvaluation(session, name, call->binding, call->argumentsDigest, recorded);
  if (record.decision == PermissionDecision::Ask) leavePendingAsk(state, name, arguments, std::move(*call), record.source);
  PermissionEvaluation evaluation;
  evaluation.verdict = leftToEngine ? kVerdictNone : verdictOf(record.decision);
  return evaluation;
}

}  // namespace

PermissionEvaluation explainToolPermission(Session& session, std::string_view toolName, std::string_view arguments,
                                           std::uint8_t reason) noexcept {
  // Running out of memory becomes a denial with no refusal text. Only bad_alloc is caught; since
  // the function is noexcept, any other exception would end the process.
  try {
    return evaluate(session, toolName, arguments, reason);
  } catch (const std::bad_alloc&) {
    support::logCallSite(kModule, LogLevel::Warn, "out of memory evaluating tool={}; deny", toolName);
    return PermissionEvaluation{};
  }
}

PermissionVerdict evaluateToolPermission(Session& session, std::string_view toolName, std::string_view arguments,
                                         std::uint8_t reason) noexcept {
  // For callers that need only the verdict; the pending ask and the provenance are still written
  // to the session as side effects.
  return explainToolPermission(session, toolName, arguments, reason).verdict;
}

tools::PermissionDecisionCallback permissionDecisionCallback(Session& session) {
  // The lambda holds the session by reference, so the session must outlive each copy of the
  // callback.
  return [&session](std::string_view toolName, std::string_view input,
                    tools::PermissionReason reason) -> std::optional<tools::PermissionAnswer> {
    PermissionEvaluation evaluation =
        explainToolPermission(session, toolName, input, static_cast<std::uint8_t>(reason));
    // A verdict is an answer only if its bits above the low byte equal 1. Otherwise nullopt tells
    // the engine that the hook has no opinion, which is how a builtin left to the engine comes
    // out. In an answer the two lowest bits hold the behavior, so PermissionBehavior and the
    // verdict constants must keep the same numbering.
    if ((evaluation.verdict >> 8) != 1) return std::nullopt;
    return tools::PermissionAnswer(static_cast<tools::PermissionBehavior>(evaluation.verdict & 0x3),
                                   std::move(evaluation.refusalName), std::move(evaluation.refusalDetail));
  };
}

}  // namespace engine::core
