// The permission decision of one tool call: allow (run it at once), deny (refuse it) or ask (the
// user must consent first), from the call's tool name and input JSON and the run's
// PermissionContext.
//
// The steps, first result wins: the mode (a bypass or auto mode that a rule source forbids
// falls back to default), the PreToolUse hooks, the active skill's scope, the imported rules
// (deny lists, then allow lists, then ask lists, each over every source), the session's
// remembered answers, the sensitive paths, the host's decision callback, the memory directory,
// the legacy rules, and last a fallback by tool category and mode. Every step logs how it
// decided (module "permission").
//
// The call's target path is judged as spelled and as the file tool reaches it through links
// (resolved once per decision): a link to "~/.bashrc" is a sensitive path, and in accept_edits a
// link out of the working directories is outside them. The shell command is the "command"
// member of the one decode of the input (ToolInput) that the Bash tool runs.
//
// The decision only decides: asking the user, remembering standing answers and persisting them
// belong to the turn loop. It never fails; a step that finds nothing lets the next one decide.
// It runs on its caller's thread; the session grants are read under their own lock, held only
// for the two lookups, and the decision callback is called with no lock held.
//
//   PermissionContext context;
//   context.importedRules = &sources;
//   context.matchContext.workingDirectory = "/w";
//   if (decidePermission(context, "Bash", R"({"command":"git status"})") == PermissionBehavior::Allow) ...
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tools/core/tool_effect.h"
#include "engine/tools/core/tool_input.h"
#include "engine/tools/permissions/legacy_rules.h"
#include "engine/tools/permissions/permission_paths.h"
#include "engine/tools/permissions/permission_rules.h"

namespace engine::tools {

struct SandboxSettings;
// The run's hook configuration (engine/tools/hooks/hook_runner.h).
struct HookConfig;

enum class PermissionMode : std::uint8_t {
  Default = 0,
  AcceptEdits = 1,
  Unused = 2,
  Auto = 3,
  DontAsk = 4,
  BypassPermissions = 5,
  Prompt = 6,
  Bypass = 7,
};

// "default", "accept_edits", "auto" (2 and 3), "dont_ask", "bypass_permissions", "prompt",
// "bypass" (7 and every value above).
[[nodiscard]] std::string_view permissionModeName(PermissionMode mode) noexcept;

// Why a decision was reached, as handed to the decision callback. 7 is never produced.
enum class PermissionReason : std::uint8_t {
  NoRule = 0,
  DenyRule = 1,
  AskRule = 2,
  AllowRule = 3,
  HookBlocked = 4,
  // The call writes a sensitive path, or a deny or ask rule cannot see the program a shell
  // command runs: asked in every mode.
  SensitivePath = 5,
  SkillExcluded = 6,
  SessionDenied = 8,
};

// One rule of a source's list, with the source's own note of where it came from (the settings
// text, for messages); the decision reads only the rule.
struct ListedRule {
  PermissionRule rule;
  std::string origin;
};

// One source of imported rules (a settings file, the host, a policy).
struct PermissionRuleSource {
  std::vector<ListedRule> allow;
  std::vector<ListedRule> ask;
  std::vector<ListedRule> deny;
  // The source forbids the two bypass modes.
  bool bypassDisabled = false;
  // The source forbids the auto mode.
  bool autoDisabled = false;
};
using RuleSource = PermissionRuleSource;

// The session's remembered answers: up to 64 allowed and 64 denied tool names, each at most 64
// bytes, in a store of 128 names. The turn loop records; the decision reads. Every read and
// write takes the one lock.
class SessionGrants {
 public:
  static constexpr std::size_t kMaxNames = 64;
  static constexpr std::size_t kMaxNameBytes = 64;
  static constexpr std::size_t kStoreSlots = 128;

  // Records the name; false (nothing recorded) when it is longer than 64 bytes, the list is
  // full or the store has no free slot. A name already in the list is not recorded twice.
  bool recordAllowed(std::string_view toolName);
  bool recordDenied(std::string_view toolName);

  struct Lookup {
    bool denied = false;
    bool allowed = false;
  };
  // One locked lookup: the denied names first, the allowed names only when not denied.
  [[nodiscard]] Lookup lookup(std::string_view toolName) const;

 private:
  bool record(std::vector<std::string>& list, std::string_view toolName);

  mutable std::mutex mutex_;
  std::vector<std::string> allowed_;
  std::vector<std::string> denied_;
};

// The scope of the skill that is running.
struct ActiveSkill {
  std::string name;
  const SkillToolPolicy* policy = nullptr;
};

// A decision with what the model is told of a refusal. A host that refuses a call for a reason
// of its own (a tool it does not offer, arguments past its limit) names it; empty for a rule or
// the mode, which the turn loop words itself.
struct PermissionAnswer {
  // Implicit: a bare behaviour is an answer without words.
  PermissionAnswer(PermissionBehavior b = PermissionBehavior::Deny) : behavior(b) {}
  PermissionAnswer(PermissionBehavior b, std::string name, std::string detail)
      : behavior(b), refusalName(std::move(name)), refusalDetail(std::move(detail)) {}

  PermissionBehavior behavior = PermissionBehavior::Deny;
  // The error name of the refusal's envelope ("UnknownTool", "PermissionDenied"); empty with
  // the detail.
  std::string refusalName;
  // The refusal in words, for the model; empty: denied by a rule or the mode.
  std::string refusalDetail;
};

// The host's say in a decision: called with the reason reached so far; an answer overrides the
// decision for the reasons 0, 2 and 3 and is ignored for the reasons that end the decision.
using PermissionDecisionCallback = std::function<std::optional<PermissionAnswer>(
    std::string_view toolName, std::string_view input, PermissionReason reason)>;

// The run's PreToolUse hooks as the decision sees them: true when a hook blocks the call. The
// turn loop installs it over the run's hook configuration (the PreToolUse groups run with no
// abort flag; only the blocked verdict counts).
using PreToolUseGate = std::function<bool(std::string_view toolName, std::string_view input)>;

// What the turn loop asks the run's host when a decision is "ask": the call's canonical name,
// its input, the byte 1, its tool_use id and its name as the model sent it.
struct HostPromptRequest {
  std::string_view canonicalName;
  std::string_view input;
  std::uint8_t flag = 1;
  std::string_view toolUseId;
  std::string_view nameAsSent;
};

// The host's answer to an ask.
enum class AskAnswer : std::uint8_t { AllowOnce = 0, AllowAlways = 1, DenyOnce = 2, DenyAlways = 3 };
struct HostPromptAnswer {
  std::uint16_t error = 0;
  // Not 0: the host gave no answer.
  std::uint8_t state = 0;
  // 1: answered; anything else is no answer.
  std::uint8_t answerKind = 0;
  AskAnswer answer = AskAnswer::DenyOnce;
};

// Called on the run's thread with the run's 24-byte identity; blocks until the host answers.
using HostPrompt = std::function<HostPromptAnswer(const std::array<std::uint8_t, 24>& identity,
                                                  const HostPromptRequest& request)>;

// The inputs of a decision; one per run. Pointers are borrowed; null means absent.
struct PermissionContext {
  const LegacyRuleSet* legacyRules = nullptr;
  const ActiveSkill* activeSkill = nullptr;
  const std::vector<PermissionRuleSource>* importedRules = nullptr;
  MatchContext matchContext;
  // Read only by the Bash probe of the fallback.
  const SandboxSettings* sandboxSettings = nullptr;
  PreToolUseGate preToolUseHooks;
  // Empty when the run has none.
  std::string memoryDirectory;
  SessionGrants* sessionGrants = nullptr;
  PermissionDecisionCallback decisionCallback;
  // The run's mode, read once per decision with an atomic load; null means default.
  const std::atomic<std::uint8_t>* mode = nullptr;

  // Read by the turn loop only: whether a standing allow is also written to the settings file.
  bool persistStandingAllows = false;
  // Read by the turn loop only: the run's hooks (PreToolUse runs at admission, PostToolUse after
  // each executed call); null: none.
  const HookConfig* hooks = nullptr;
  // Read by the turn loop only: the host that answers asks; empty: none.
  HostPrompt hostPrompt;
  // Read by the turn loop only: nobody can be asked on the console.
  bool nonInteractive = false;
  // Read by the turn loop only: handed to hostPrompt.
  std::array<std::uint8_t, 24> identity{};
};

// Whether the decision runs the PreToolUse hooks. They run once per call: a decision for a call
// whose hooks already ran at admission (early start, parallel eligibility, the admission
// decision itself after the hooks ran) passes AlreadyRan.
enum class HookPass : std::uint8_t { Run, AlreadyRan };

// The decision for a call whose input the caller decoded: the turn loop passes the same
// ToolInput on to executeTool, so the tool runs the value that was decided on.
[[nodiscard]] PermissionBehavior decidePermission(const PermissionContext& context,
                                                  std::string_view toolName,
                                                  const ToolInput& input,
                                                  std::optional<ToolCategory> category = std::nullopt,
                                                  HookPass hooks = HookPass::Run);
// The same with the host's words for a refusal it decided (see PermissionAnswer); the turn
// loop admits calls through this one, so the model learns why a call was refused.
[[nodiscard]] PermissionAnswer decidePermissionExplained(const PermissionContext& context,
                                                         std::string_view toolName,
                                                         const ToolInput& input,
                                                         std::optional<ToolCategory> category = std::nullopt,
                                                         HookPass hooks = HookPass::Run);
// The same for an input text, decoded here.
[[nodiscard]] PermissionBehavior decidePermission(const PermissionContext& context,
                                                  std::string_view toolName,
                                                  std::string_view input,
                                                  std::optional<ToolCategory> category = std::nullopt,
                                                  HookPass hooks = HookPass::Run);

// Notifies the decision callback (answer ignored) of a reason that ends the decision and returns
// what the reason implies: deny for 1, 4, 6 and 8, ask for 5.
[[nodiscard]] PermissionBehavior decideByReason(const PermissionContext& context,
                                                std::string_view toolName,
                                                std::string_view input, PermissionReason reason);

// "allow", "deny", "ask".
[[nodiscard]] std::string_view permissionBehaviorName(PermissionBehavior behavior) noexcept;

}  // namespace engine::tools
