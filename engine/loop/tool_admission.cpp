// Admission and permission of the tool calls of a committed reply, one tool_use block after the
// other: the count, the required-first gate, the canonical name, the PreToolUse hooks, then the
// permission decision with its ask (the session's remembered answers, the run's host, or the
// console). Every block ends as exactly one queued call; a refused call carries its error
// envelope and is never executed. Log lines of module "permission" carry the request id.
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "engine/loop/console_prompt.h"
#include "engine/loop/internal/run_state.h"
#include "engine/support/clock.h"
#include "engine/support/json_scan.h"
#include "engine/support/logger.h"
#include "engine/tools/core/error_envelope.h"
#include "engine/tools/core/tool_args.h"
#include "engine/tools/hooks/tool_hooks.h"
#include "engine/tools/permissions/allow_persist.h"

namespace engine::loop::internal {
namespace {

using support::LogLevel;

struct CallToAdmit {
  std::string id;
  std::string name;
  std::string input;
};

std::vector<CallToAdmit> callsOfLastMessage(RunState& st) {
  std::vector<CallToAdmit> calls;
  std::shared_lock guard(st.transcript.lock);
  if (st.transcript.messages.empty()) return calls;
  for (const providers::ContentBlock& block : st.transcript.messages.back().blocks) {
    if (block.kind != providers::BlockKind::ToolUse) continue;
    calls.push_back(CallToAdmit{block.first, block.second, block.third});
  }
  return calls;
}

// Notes the last admitted Bash call whose command holds an obligation's needle.
void noteObligationCall(RunState& st, std::string_view canonicalName, std::string_view id,
                        std::string_view input) {
  run::TaskObligationTable* table = st.options.taskObligations;
  if (table == nullptr || canonicalName != "Bash") return;
  const auto command = support::jsonStringField(input, "command");
  if (!command) return;
  if (id.empty() || id.size() > run::kMaxObligationCallIdBytes) return;
  for (run::TaskObligation& obligation : table->obligations) {
    if (obligation.satisfied || obligation.needle.empty()) continue;
    if (command->find(obligation.needle) == std::string_view::npos) continue;
    obligation.pendingCallId = std::string(id);
    obligation.attempted = true;
  }
}

void queueCall(RunState& st, const CallToAdmit& call, std::string_view canonicalName,
               std::string effectiveInput, std::optional<std::string> refusal,
               std::shared_ptr<const tools::OwnedToolInput> decoded = nullptr) {
  tools::QueuedToolCall queued;
  queued.toolName = call.name;
  queued.toolUseId = call.id;
  queued.input = std::move(effectiveInput);
  queued.decodedInput = std::move(decoded);
  if (refusal) {
    queued.outputText = std::move(*refusal);
    queued.status = tools::QueuedCallStatus::Resolved;
    queued.isError = true;
  }
  st.queued.push_back(std::move(queued));
  st.facts.push_back(CallFacts{.canonicalName = std::string(canonicalName)});
}

// The permission hint: the host's description of its tool, else nothing declared.
std::optional<tools::ToolCategory> permissionHint(const RunState& st, std::string_view name) {
  if (st.turnContext.toolSource == nullptr) return std::nullopt;
  const tools::ToolDescription d = st.turnContext.toolSource->describeTool(name);
  if (!d.found) return tools::ToolCategory::Execute;
  return static_cast<tools::ToolCategory>(d.effect <= 2 ? d.effect : 2);
}

bool consoleAvailable() noexcept { return ::isatty(STDIN_FILENO) == 1; }

// An ask the host answered "allow always": remembered for the session, persisted when the run
// persists standing allows.
void rememberStandingAllow(RunState& st, std::string_view canonicalName) {
  if (st.permissions.sessionGrants != nullptr) st.permissions.sessionGrants->recordAllowed(canonicalName);
  if (st.permissions.persistStandingAllows) {
    (void)tools::persistStandingAllow(st.permissions.matchContext, canonicalName);
  }
}

// Resolves an "ask" to allowed (true) or declined.
bool resolveAsk(RunState& st, const CallToAdmit& call, std::string_view canonicalName,
                std::string_view input) {
  const tools::PermissionContext& p = st.permissions;
  if (p.sessionGrants != nullptr) {
    const tools::SessionGrants::Lookup seen = p.sessionGrants->lookup(canonicalName);
    if (seen.allowed) return true;
    if (seen.denied) return false;
  }
  if (p.hostPrompt) {
    const tools::HostPromptAnswer answer = p.hostPrompt(
        p.identity, tools::HostPromptRequest{.canonicalName = canonicalName,
                                             .input = input,
                                             .flag = 1,
                                             .toolUseId = call.id,
                                             .nameAsSent = call.name});
    if (answer.error == 0 && answer.state == 0 && answer.answerKind == 1) {
      switch (answer.answer) {
        case tools::AskAnswer::AllowOnce:
          return true;
        case tools::AskAnswer::AllowAlways:
          rememberStandingAllow(st, canonicalName);
          return true;
        case tools::AskAnswer::DenyOnce:
          return false;
        case tools::AskAnswer::DenyAlways:
          if (p.sessionGrants != nullptr) p.sessionGrants->recordDenied(canonicalName);
          return false;
      }
    }
  }
  // Nobody answered: only a person at a terminal can still be asked.
  if (p.nonInteractive || !consoleAvailable()) return false;
  return askOnConsole(canonicalName, input);
}

void decideAndQueue(RunState& st, const CallToAdmit& call, std::string_view canonicalName,
                    std::string effectiveInput) {
  const std::string& req = st.localRequestId;
  // Decoded once: the decision and, once allowed, the tool read this one value.
  auto decoded = std::make_shared<const tools::OwnedToolInput>(effectiveInput);
  tools::PermissionAnswer decision =
      tools::decidePermissionExplained(st.permissions, canonicalName, decoded->input(),
                                       permissionHint(st, call.name), tools::HookPass::AlreadyRan);
  support::logCallSiteReq("permission", LogLevel::Info, req, "tool={} decision={}", call.name,
                          tools::permissionBehaviorName(decision.behavior));
  switch (decision.behavior) {
    case tools::PermissionBehavior::Allow:
      reportToolDecision(st, call.id, call.name, "allow", "permission_chain", true);
      noteObligationCall(st, canonicalName, call.id, effectiveInput);
      queueCall(st, call, canonicalName, std::move(effectiveInput), std::nullopt, std::move(decoded));
      return;
    case tools::PermissionBehavior::Deny: {
      // The input as the model sent it: the log file is private to the user (0600).
      support::logCallSiteReq("permission", LogLevel::Warn, req, "DENY tool={} input={}", call.name,
                              call.input);
      // The host's own reason when it gave one (a tool it does not offer, arguments past its
      // limit): "denied by a rule" would send the model looking for a rule that is not there.
      std::string envelope =
          decision.refusalDetail.empty()
              ? tools::toolErrorFromDetail("PermissionDenied",
                                           "tool '" + call.name + "' denied by permission rule or permission mode")
              : tools::toolErrorFromDetail(
                    decision.refusalName.empty() ? std::string_view("PermissionDenied") : decision.refusalName,
                    decision.refusalDetail);
      reportToolDecision(st, call.id, call.name, "deny", "permission_chain", false);
      queueCall(st, call, canonicalName, std::move(effectiveInput), std::move(envelope));
      return;
    }
    case tools::PermissionBehavior::Ask: {
      const bool allowed = resolveAsk(st, call, canonicalName, effectiveInput);
      support::logCallSiteReq("permission", LogLevel::Info, req, "prompt tool={} user_allowed={}",
                              call.name, allowed);
      reportToolDecision(st, call.id, call.name, "ask", "user_prompt", allowed);
      if (allowed) {
        noteObligationCall(st, canonicalName, call.id, effectiveInput);
        queueCall(st, call, canonicalName, std::move(effectiveInput), std::nullopt, std::move(decoded));
      } else {
        std::string envelope = tools::toolErrorFromDetail(
            "PermissionDenied", "user declined '" + call.name + "' via prompt");
        queueCall(st, call, canonicalName, std::move(effectiveInput), std::move(envelope));
      }
      return;
    }
  }
}

// The required-first gate; true when the call passes it.
bool passesRequiredFirst(RunState& st, const CallToAdmit& call) {
  if (!st.requiredFirstPending || !st.requiredFirst) return true;
  const RequiredFirstSpec& route = *st.requiredFirst;
  bool passes = false;
  if (call.name == route.name && !st.activationAdmitted) {
    if (route.key.empty() && route.value.empty()) {
      passes = true;
    } else if (!route.key.empty() && !route.value.empty()) {
      const auto value = support::jsonStringField(call.input, route.key);
      passes = value && *value == route.value;
    }
  }
  if (passes) {
    st.activationAdmitted = true;
    return true;
  }
  support::logCallSiteReq("permission", LogLevel::Warn, st.localRequestId,
                          "required-first DENY tool={}; pending={}", call.name, route.name);
  reportToolDecision(st, call.id, call.name, "deny", "model_activation_required_first", false);
  std::string envelope = tools::toolErrorFromDetail(
      "RequiredFirstPending", "tool '" + call.name + "' cannot run before the exact required-first '" +
                                  route.name + "' activation succeeds");
  queueCall(st, call, call.name, call.input, std::move(envelope));
  return false;
}

void admitCall(RunState& st, const CallToAdmit& call) {
  if (st.toolCallCount < std::numeric_limits<std::uint32_t>::max()) ++st.toolCallCount;
  if (!passesRequiredFirst(st, call)) return;

  std::string canonicalName = call.name;
  if (st.turnContext.toolSource == nullptr) {
    if (auto normalised = tools::normalizeToolName(st.turnContext, call.name)) {
      canonicalName = std::move(*normalised);
    }
  }

  std::string effectiveInput = call.input;
  const tools::HookConfig* hooks = st.permissions.hooks;
  if (hooks != nullptr && !hooks->preToolUse.empty()) {
    tools::PreToolUseOutcome outcome = tools::runPreToolUseHooks(
        hooks->preToolUse, canonicalName, call.input, st.abortFlag(), st.options.workingDirectory);
    if (outcome.updatedInput) {
      st.replacementInputs.push_back(*outcome.updatedInput);
      effectiveInput = std::move(*outcome.updatedInput);
    }
    if (outcome.blocked) {
      support::logCallSiteReq("permission", LogLevel::Warn, st.localRequestId,
                              "PreToolUse hook blocked tool={}", call.name);
      reportToolDecision(st, call.id, call.name, "deny", "pre_tool_use_hook", false);
      std::string envelope = tools::toolErrorFromDetail(
          "PreToolUseBlocked", "tool '" + call.name + "' blocked by PreToolUse hook");
      queueCall(st, call, canonicalName, std::move(effectiveInput), std::move(envelope));
      return;
    }
  }
  decideAndQueue(st, call, canonicalName, std::move(effectiveInput));
}

}  // namespace

Flow runToolPhase(RunState& st) {
  const Int128 batchStart = support::monotonicNanos();
  st.activationAdmitted = false;
  st.queued.clear();
  st.facts.clear();
  st.replacementInputs.clear();
  for (const CallToAdmit& call : callsOfLastMessage(st)) admitCall(st, call);
  return dispatchBatch(st, batchStart);
}

}  // namespace engine::loop::internal
