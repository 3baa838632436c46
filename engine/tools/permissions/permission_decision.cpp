#include "engine/tools/permissions/permission_decision.h"

#include "engine/providers/json_field.h"
#include "engine/support/logger.h"
#include "engine/tools/permissions/sensitive_paths.h"

namespace engine::tools {
namespace {

using support::LogLevel;
using support::logCallSite;

constexpr std::string_view kModule = "permission";

// Unknowable: a deny or ask rule names a program and what the command runs cannot be known
// without running it.
enum class RuleOutcome { None, Deny, Allow, Ask, Unknowable };

PermissionMode loadMode(const PermissionContext& context) noexcept {
  if (context.mode == nullptr) return PermissionMode::Default;
  return static_cast<PermissionMode>(context.mode->load(std::memory_order_acquire));
}

bool modeDisabledBySettings(const PermissionContext& context, PermissionMode mode) noexcept {
  if (context.importedRules == nullptr) return false;
  const bool bypass = mode == PermissionMode::BypassPermissions ||
                      static_cast<std::uint8_t>(mode) >= static_cast<std::uint8_t>(PermissionMode::Bypass);
  const bool autoMode = mode == PermissionMode::Auto;
  if (!bypass && !autoMode) return false;
  for (const PermissionRuleSource& source : *context.importedRules) {
    if (bypass && source.bypassDisabled) return true;
    if (autoMode && source.autoDisabled) return true;
  }
  return false;
}

RuleCoverage listCoverage(const std::vector<ListedRule>& list, const RuleCall& call,
                          std::string_view toolName, RuleListKind kind) {
  RuleCoverage found = RuleCoverage::None;
  for (const ListedRule& listed : list) {
    const RuleCoverage coverage = ruleCoverage(listed.rule, toolName, call, kind);
    if (coverage == RuleCoverage::Covered) return coverage;
    if (coverage == RuleCoverage::Unknowable) found = coverage;
  }
  return found;
}

// Deny lists, then allow lists, then ask lists; each pass over every source. A deny or ask rule
// that cannot tell what the command runs outweighs every allow rule (a deny rule that covers
// the call still wins).
RuleOutcome matchImportedRules(const PermissionContext& context, std::string_view toolName,
                               const RuleCall& call) {
  if (context.importedRules == nullptr) return RuleOutcome::None;
  const auto& sources = *context.importedRules;
  bool unknowable = false;
  for (const auto& s : sources) {
    const RuleCoverage coverage = listCoverage(s.deny, call, toolName, PermissionBehavior::Deny);
    if (coverage == RuleCoverage::Covered) return RuleOutcome::Deny;
    unknowable = unknowable || coverage == RuleCoverage::Unknowable;
  }
  bool asked = false;
  for (const auto& s : sources) {
    const RuleCoverage coverage = listCoverage(s.ask, call, toolName, PermissionBehavior::Ask);
    asked = asked || coverage == RuleCoverage::Covered;
    unknowable = unknowable || coverage == RuleCoverage::Unknowable;
  }
  if (unknowable) return RuleOutcome::Unknowable;
  for (const auto& s : sources) {
    if (listCoverage(s.allow, call, toolName, PermissionBehavior::Allow) == RuleCoverage::Covered) {
      return RuleOutcome::Allow;
    }
  }
  return asked ? RuleOutcome::Ask : RuleOutcome::None;
}

bool isFileEditTool(std::string_view toolName) noexcept {
  return toolName == "Write" || toolName == "Edit" || toolName == "NotebookEdit";
}

// The modes that ask: not the bypass modes, which allow every call, nor dont_ask, which asks
// nothing.
bool asksSecretReads(PermissionMode mode) noexcept {
  switch (mode) {
    case PermissionMode::Default:
    case PermissionMode::AcceptEdits:
    case PermissionMode::Unused:
    case PermissionMode::Auto:
    case PermissionMode::Prompt:
      return true;
    case PermissionMode::DontAsk:
    case PermissionMode::BypassPermissions:
    case PermissionMode::Bypass:
      return false;
  }
  return false;
}

std::string_view categoryName(ToolCategory category) noexcept {
  switch (category) {
    case ToolCategory::Read: return "read";
    case ToolCategory::Write: return "write";
    case ToolCategory::Execute: return "execute";
  }
  return "read";
}

std::string_view riskWord(ToolCategory category) noexcept {
  switch (category) {
    case ToolCategory::Read: return "low";
    case ToolCategory::Write: return "medium";
    case ToolCategory::Execute: return "high";
  }
  return "low";
}

// Reads what a sandbox opt-out of a Bash call would need. Nothing it reads reaches the
// decision yet: whether "dangerouslyDisableSandbox" should change the outcome is not settled.
void probeSandboxBypass(const PermissionContext&, std::string_view input) noexcept {
  (void)providers::findJsonField(input, "command");
}

PermissionBehavior acceptEditsFallback(const PermissionContext& context, std::string_view toolName,
                                       const CallTarget& target) {
  if (!isFileEditTool(toolName)) return PermissionBehavior::Ask;
  if (context.matchContext.workingDirectory.empty()) return PermissionBehavior::Allow;
  const std::string& path = target.spelled();
  if (path.empty()) return PermissionBehavior::Allow;
  if (isWithinWorkingDirs(target)) return PermissionBehavior::Allow;
  logCallSite(kModule, LogLevel::Debug, "accept_edits: {} outside working dirs -> ask", path);
  return PermissionBehavior::Ask;
}

PermissionBehavior modeFallback(const PermissionContext& context, PermissionMode mode,
                                std::string_view toolName, const CallTarget& target,
                                ToolCategory category) {
  switch (mode) {
    case PermissionMode::DontAsk:
      return PermissionBehavior::Deny;
    case PermissionMode::BypassPermissions:
    case PermissionMode::Bypass:
      return PermissionBehavior::Allow;
    case PermissionMode::AcceptEdits:
      if (category == ToolCategory::Read) return PermissionBehavior::Allow;
      return acceptEditsFallback(context, toolName, target);
    case PermissionMode::Default:
    case PermissionMode::Unused:
    case PermissionMode::Auto:
    case PermissionMode::Prompt:
      break;
  }
  if (static_cast<std::uint8_t>(mode) > 7) return PermissionBehavior::Allow;  // read as bypass
  return category == ToolCategory::Read ? PermissionBehavior::Allow : PermissionBehavior::Ask;
}

}  // namespace

std::string_view permissionModeName(PermissionMode mode) noexcept {
  switch (mode) {
    case PermissionMode::Default: return "default";
    case PermissionMode::AcceptEdits: return "accept_edits";
    case PermissionMode::Unused: return "auto";
    case PermissionMode::Auto: return "auto";
    case PermissionMode::DontAsk: return "dont_ask";
    case PermissionMode::BypassPermissions: return "bypass_permissions";
    case PermissionMode::Prompt: return "prompt";
    case PermissionMode::Bypass: return "bypass";
  }
  return "bypass";
}

std::string_view permissionBehaviorName(PermissionBehavior behavior) noexcept {
  switch (behavior) {
    case PermissionBehavior::Allow: return "allow";
    case PermissionBehavior::Deny: return "deny";
    case PermissionBehavior::Ask: return "ask";
  }
  return "ask";
}

bool SessionGrants::record(std::vector<std::string>& list, std::string_view toolName) {
  if (toolName.size() > kMaxNameBytes || list.size() >= kMaxNames) return false;
  if (allowed_.size() + denied_.size() >= kStoreSlots) return false;
  for (const std::string& name : list) {
    if (name == toolName) return true;
  }
  list.emplace_back(toolName);
  return true;
}

bool SessionGrants::recordAllowed(std::string_view toolName) {
  std::lock_guard lock(mutex_);
  return record(allowed_, toolName);
}

bool SessionGrants::recordDenied(std::string_view toolName) {
  std::lock_guard lock(mutex_);
  return record(denied_, toolName);
}

SessionGrants::Lookup SessionGrants::lookup(std::string_view toolName) const {
  std::lock_guard lock(mutex_);
  Lookup found;
  for (const std::string& name : denied_) {
    if (name == toolName) found.denied = true;
  }
  if (found.denied) return found;
  for (const std::string& name : allowed_) {
    if (name == toolName) found.allowed = true;
  }
  return found;
}

PermissionBehavior decideByReason(const PermissionContext& context, std::string_view toolName,
                                  std::string_view input, PermissionReason reason) {
  if (context.decisionCallback) (void)context.decisionCallback(toolName, input, reason);
  return reason == PermissionReason::SensitivePath ? PermissionBehavior::Ask : PermissionBehavior::Deny;
}

PermissionBehavior decidePermission(const PermissionContext& context, std::string_view toolName,
                                    std::string_view input, std::optional<ToolCategory> category,
                                    HookPass hooks) {
  const ToolInput decoded(input);
  return decidePermission(context, toolName, decoded, category, hooks);
}

PermissionBehavior decidePermission(const PermissionContext& context, std::string_view toolName,
                                    const ToolInput& decoded, std::optional<ToolCategory> category,
                                    HookPass hooks) {
  return decidePermissionExplained(context, toolName, decoded, category, hooks).behavior;
}

PermissionAnswer decidePermissionExplained(const PermissionContext& context, std::string_view toolName,
                                           const ToolInput& decoded, std::optional<ToolCategory> category,
                                           HookPass hooks) {
  const std::string_view input = decoded.text();
  // The target path, resolved through links at most once for every step below.
  const CallTarget target = CallTarget::fromInput(context.matchContext, input);
  const RuleCall call{decoded, target};

  // 1. The mode; a mode that a rule source forbids falls back to default for every later step.
  PermissionMode mode = loadMode(context);
  if (modeDisabledBySettings(context, mode)) {
    logCallSite(kModule, LogLevel::Debug, "mode {} is disabled by settings; deciding tool={} as default",
                permissionModeName(mode), toolName);
    mode = PermissionMode::Default;
  }

  // 2. PreToolUse hooks, unless they already ran for this call.
  if (hooks == HookPass::Run && context.preToolUseHooks && context.preToolUseHooks(toolName, input)) {
    logCallSite(kModule, LogLevel::Warn, "PreToolUse hook blocked tool={}", toolName);
    return decideByReason(context, toolName, input, PermissionReason::HookBlocked);
  }

  // 3. The active skill's scope.
  if (context.activeSkill != nullptr && context.activeSkill->policy != nullptr) {
    const SkillToolPolicy& policy = *context.activeSkill->policy;
    const bool allowed = toolName == "Skill" ? skillAllowsSkillCall(policy, decoded)
                                             : skillAllowsTool(policy, toolName, decoded);
    if (!allowed) {
      logCallSite(kModule, LogLevel::Debug, "active skill '{}' disallowed tool={}",
                  context.activeSkill->name, toolName);
      return decideByReason(context, toolName, input, PermissionReason::SkillExcluded);
    }
  }

  // 4-6. Imported rules, the session's answers, and the denies among them.
  const RuleOutcome rules = matchImportedRules(context, toolName, call);
  SessionGrants::Lookup grants;
  if (context.sessionGrants != nullptr) grants = context.sessionGrants->lookup(toolName);
  if (rules == RuleOutcome::Deny || grants.denied) {
    logCallSite(kModule, LogLevel::Debug, "imported/session deny tool={}", toolName);
    return decideByReason(context, toolName, input,
                          rules == RuleOutcome::Deny ? PermissionReason::DenyRule
                                                     : PermissionReason::SessionDenied);
  }

  // 6b. A command whose program a deny or ask rule cannot see is asked in every mode, as a
  // sensitive path is: neither an allow rule, nor the host, nor full access lifts it.
  if (rules == RuleOutcome::Unknowable) {
    logCallSite(kModule, LogLevel::Debug, "program hidden from a deny or ask rule tool={} -> ask", toolName);
    return decideByReason(context, toolName, input, PermissionReason::SensitivePath);
  }

  // 7. Sensitive paths are asked whatever the mode and the allow rules say, also when a link
  // leads to one.
  if (isFileEditTool(toolName)) {
    if (isSensitiveTarget(target)) {
      logCallSite(kModule, LogLevel::Debug, "protected path tool={} -> ask", toolName);
      return decideByReason(context, toolName, input, PermissionReason::SensitivePath);
    }
  }

  // 7b. Reads of the user's secret stores are asked in every mode that asks at all, whatever
  // the allow rules say, also when a link leads to one: a read is how a key leaves the machine
  // in the next call.
  if (asksSecretReads(mode) && !isFileEditTool(toolName) &&
      (category ? *category : classifyBuiltinToolEffect(toolName)) == ToolCategory::Read &&
      isSecretStoreTarget(target)) {
    logCallSite(kModule, LogLevel::Debug, "secret store read tool={} -> ask", toolName);
    return decideByReason(context, toolName, input, PermissionReason::SensitivePath);
  }

  // 8. The host's decision callback.
  if (context.decisionCallback) {
    const PermissionReason hint = rules == RuleOutcome::Allow ? PermissionReason::AllowRule
                                  : rules == RuleOutcome::Ask ? PermissionReason::AskRule
                                                              : PermissionReason::NoRule;
    if (auto answer = context.decisionCallback(toolName, input, hint)) {
      logCallSite(kModule, LogLevel::Debug, "consumer override tool={} -> {}", toolName,
                  permissionBehaviorName(answer->behavior));
      // Words belong to a refusal only.
      if (answer->behavior != PermissionBehavior::Deny) return answer->behavior;
      return std::move(*answer);
    }
  }

  // 9-10. Session allow, then the rule results.
  if (grants.allowed) {
    logCallSite(kModule, LogLevel::Debug, "session allow tool={}", toolName);
    return PermissionBehavior::Allow;
  }
  if (rules == RuleOutcome::Ask) {
    logCallSite(kModule, LogLevel::Debug, "settings ask tool={}", toolName);
    return PermissionBehavior::Ask;
  }
  if (rules == RuleOutcome::Allow) {
    logCallSite(kModule, LogLevel::Debug, "settings allow tool={}", toolName);
    return PermissionBehavior::Allow;
  }

  // 11. Writes into the memory directory.
  if (!context.memoryDirectory.empty() && (toolName == "Write" || toolName == "Edit")) {
    if (const auto path = decodedToolPath(input)) {
      if (isInMemoryDir(context.memoryDirectory, *path, context.matchContext.workingDirectory)) {
        logCallSite(kModule, LogLevel::Debug, "memdir auto-mem write allow: {}", *path);
        return PermissionBehavior::Allow;
      }
    }
  }

  // 12. Legacy rules.
  if (context.legacyRules != nullptr) {
    if (const auto legacy = evaluateLegacyRules(*context.legacyRules, toolName, decoded)) {
      logCallSite(kModule, LogLevel::Debug, "legacy rule tool={} -> {}", toolName,
                  permissionBehaviorName(*legacy));
      return *legacy;
    }
  }

  // 13-15. The fallback by category and mode.
  if (toolName == "Bash" && mode != PermissionMode::DontAsk) probeSandboxBypass(context, input);
  const ToolCategory effective = category ? *category : classifyBuiltinToolEffect(toolName);
  const PermissionBehavior result = modeFallback(context, mode, toolName, target, effective);
  logCallSite(kModule, LogLevel::Debug, "decide tool={} mode={} category={} risk={} -> {}", toolName,
              permissionModeName(mode), categoryName(effective), riskWord(effective),
              permissionBehaviorName(result));
  return result;
}

}  // namespace engine::tools
