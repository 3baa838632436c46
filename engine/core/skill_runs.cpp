#include "engine/core/skill_runs.h"

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/budgeted_provider.h"
#include "engine/core/builtin_tool_source.h"
#include "engine/core/run_driver.h"
#include "engine/core/run_events.h"
#include "engine/core/run_execution.h"
#include "engine/core/run_mcp_binding.h"
#include "engine/core/run_start.h"
#include "engine/core/run_tool_gates.h"
#include "engine/core/runtime.h"
#include "engine/core/session_checkpoint.h"
#include "engine/core/skill_activation.h"
#include "engine/core/skill_resolution.h"
#include "engine/core/skill_tool.h"
#include "engine/loop/loop_messages.h"
#include "engine/support/text.h"

namespace engine::core {
namespace {

constexpr std::uint64_t kOnePartMessageBytes = 14;

using DrivenRun = std::expected<std::optional<run::RunOutcome>, Error>;

bool abortRaised(SessionCore& core) noexcept { return (core.abortFlag.load(std::memory_order_acquire) & 1) != 0; }

// What a Skill Run holds between its admission and its end.
struct SkillRunPrep {
  ::Session& session;
  std::uint64_t runId;
  std::string_view sessionId;
  std::unique_ptr<Activation> activation;
  PayloadAccount& account;
  const RunLayers& layers;
  std::string record;
};

// Abandoning a Skill Run before its first message: the activation released, the core Run
// abandoned. The abandon's error wins, then a failed release (CoreError).
std::expected<void, Error> abandonSkillRun(SkillRunPrep& prep) noexcept {
  auto released = releaseActivation(std::move(prep.activation));
  auto abandoned = abandonCoreRun(*prep.session.core, prep.sessionId, prep.runId);
  if (!abandoned) return std::unexpected(abandoned.error());
  if (!released) return std::unexpected(Error::CoreError);
  return {};
}

DrivenRun abandonedWith(SkillRunPrep& prep, std::optional<Error> error) noexcept {
  auto abandoned = abandonSkillRun(prep);
  if (!abandoned) return std::unexpected(abandoned.error());
  if (error) return std::unexpected(*error);
  return std::optional<run::RunOutcome>{};
}

// Appends the Run's first messages once claimFirstMessage passed; a failed append fails the core
// and releases the activation.
std::expected<void, Error> appendFirstMessages(SkillRunPrep& prep, std::initializer_list<std::string_view> texts) {
  SessionCore& core = *prep.session.core;
  for (std::string_view text : texts) {
    if (!loop::appendUserMessage(core.transcript, text)) {
      (void)markSessionRunFailed(core);
      (void)releaseActivation(std::move(prep.activation));
      return std::unexpected(Error::InvalidSessionState);
    }
  }
  return {};
}

// An inline Skill: the record and the Skill's header and body as the Run's first two messages,
// then the Run under the activation's overlay.
DrivenRun runInlineSkill(SkillRunPrep& prep, const skills::SkillEntry& entry, std::uint32_t maxTurns) {
  ::Session& session = prep.session;
  const std::string header = formatSkillHeader(entry.definition.name, prep.activation->body, false);
  if (abortRaised(*session.core)) return abandonedWith(prep, std::nullopt);
  if (auto charged = chargeSkillMessages(prep.account, {prep.record, header}); !charged) {
    return abandonedWith(prep, charged.error());
  }

  // The Session's MCP tools, resolved against the current catalog: their layer sits over the
  // built-in one, and the Run's MCP tool bindings are the Session's while the Run lasts.
  SessionCore& core = *session.core;
  BuiltinToolSource builtin(core.tools);
  auto mcpBinding = captureRunMcpBinding(session);
  if (!mcpBinding) return abandonedWith(prep, mcpBinding.error());
  tools::ToolSource* base = &builtin;
  if (*mcpBinding) {
    if (auto bound = bindRunMcpTools(**mcpBinding, builtin); !bound) return abandonedWith(prep, bound.error());
    base = (*mcpBinding)->layer.get();
  }
  const RunMcpBindingScope mcpAttached(session, mcpBinding->get());

  // The Skill layer (listing "Skill" when the catalog offers one, gating in any case) holds the
  // Run to the activation's overlay.
  std::vector<std::string_view> names;
  for (const ToolRegistryEntry* tool : core.tools) names.push_back(tool->name);
  auto layer = buildSkillToolLayer(session, *base, 0, maxTurns, prep.runId, names);
  if (!layer) return abandonedWith(prep, layer.error());
  if (auto narrowed = (*layer)->restrictTo(*prep.activation->overlay); !narrowed) {
    return abandonedWith(prep, narrowed.error());
  }
  BudgetedToolSource tools(prep.account, **layer, kCommitDurable);
  std::optional<RunToolGate> gateStorage;
  RunLayers layers = prep.layers;
  layers.toolSource = &tools;
  layers.executionPolicy = composeRunToolGate(gateStorage, {}, (*layer)->gate());
  if ((*layer)->offered()) layers.extraTools = std::span<const providers::ToolDefinition>(&(*layer)->definition(), 1);
  // The MCP layer's policy asks the Skill gate above it for what it allows; its tools are offered
  // before the Skill tool.
  std::vector<providers::ToolDefinition> extraTools;
  if (*mcpBinding) {
    RunMcpBinding& mcp = **mcpBinding;
    try {
      extraTools = mcp.definitions;
      extraTools.insert(extraTools.end(), layers.extraTools.begin(), layers.extraTools.end());
    } catch (const std::bad_alloc&) {
      (void)(*layer)->release();
      return abandonedWith(prep, Error::OutOfMemory);
    }
    layers.extraTools = extraTools;
    mcp.layer->policy().setParent(layers.executionPolicy);
    layers.executionPolicy = &mcp.layer->policy();
  }

  if (auto claimed = claimFirstMessage(core, prep.sessionId, prep.runId); !claimed) {
    (void)(*layer)->release();
    return abandonedWith(prep, claimed.error());
  }
  if (auto appended = appendFirstMessages(prep, {prep.record, header}); !appended) {
    (void)(*layer)->release();
    return std::unexpected(appended.error());
  }
  auto outcome = runWithAssembledPrompt(session, RunIdentity{.runId = prep.runId, .sessionId = prep.sessionId},
                                        maxTurns, layers);
  const bool layerReleased = static_cast<bool>((*layer)->release());
  const bool activationReleased = static_cast<bool>(releaseActivation(std::move(prep.activation)));
  if (!layerReleased || !activationReleased) return std::unexpected(Error::AdmittedCleanupFailed);
  if (!outcome) return std::unexpected(outcome.error());
  return std::optional<run::RunOutcome>(std::move(*outcome));
}

// A forked Skill: the record as the Run's first message, the rendered body as a child agent's,
// the child's answer as the Run's last message.
DrivenRun runForkedSkill(SkillRunPrep& prep, std::uint32_t maxTurns) {
  ::Session& session = prep.session;
  SessionCore& core = *session.core;
  if (abortRaised(core)) return abandonedWith(prep, std::nullopt);
  if (auto charged = chargeSkillMessages(prep.account, {prep.record}); !charged) {
    return abandonedWith(prep, charged.error());
  }
  if (auto claimed = claimFirstMessage(core, prep.sessionId, prep.runId); !claimed) {
    return abandonedWith(prep, claimed.error());
  }
  if (auto appended = appendFirstMessages(prep, {prep.record}); !appended) return std::unexpected(appended.error());

  auto child = runForkedSkillChild(ForkedChildRequest{.session = &session,
                                                      .body = prep.activation->body,
                                                      .overlay = prep.activation->overlay,
                                                      .maxTurns = maxTurns,
                                                      .depth = 1,
                                                      .filterNotices = false,
                                                      .runId = prep.runId,
                                                      .journal = true,
                                                      .parentKgTransport = core.kgTransport.get()});
  auto finish = [&](DrivenRun result) -> DrivenRun {
    if (!releaseActivation(std::move(prep.activation))) return std::unexpected(Error::AdmittedCleanupFailed);
    return result;
  };
  if (!child) {
    // A journal that failed leaves the conversation whole: the Run ends with the error and the
    // next Run may start.
    if (child.error() == Error::RunJournalFailed) {
      const SessionRunEnd end = endSessionRun(core);
      return finish(std::unexpected(end.hostCallbackFailed ? Error::CallbackFailed : Error::RunJournalFailed));
    }
    const bool hostFailed = markSessionRunFailed(core);
    return finish(std::unexpected(hostFailed ? Error::CallbackFailed : child.error()));
  }

  run::RunOutcome outcome;
  outcome.stopReason = child->stopReason;
  std::string& output = child->output;
  if (!output.empty()) {
    if (!chargeSkillMessages(prep.account, {output})) {
      // It does not fit: the Run stops for its budget and its answer is not kept.
      outcome.stopReason = run::StopReason::Budget;
      output.clear();
    }
  }
  bool hostToolFatal = false;
  {
    std::lock_guard guard(core.lock);
    hostToolFatal = core.hostToolFatal;
  }
  if (!hostToolFatal && !output.empty()) {
    if (!loop::appendTextMessage(core.transcript, true, output)) {
      (void)markSessionRunFailed(core);
      return finish(std::unexpected(Error::InvalidSessionState));
    }
  }
  const SessionRunEnd end = endSessionRun(core);
  if (end.hostCallbackFailed) return finish(std::unexpected(Error::CallbackFailed));
  if (end.abortRequested) outcome.stopReason = run::StopReason::Aborted;
  return finish(std::optional<run::RunOutcome>(std::move(outcome)));
}

// Steps after the budget check: admission, the first run_state, the activation, the Skill.
DrivenRun runAdmittedSkill(::Session& session, std::uint64_t runId, const ResolvedSkill& resolved,
                           PayloadAccount& account, const RunLayers& layers, std::string record,
                           std::uint32_t maxTurns) {
  SessionCore& core = *session.core;
  const std::string_view sessionId = core.identity;
  if (!beginRunState(session, sessionId, runId)) {
    (void)abandonCoreRun(core, sessionId, runId);
    return std::unexpected(Error::CallbackFailed);
  }
  if (session.policySnapshot == nullptr) {
    auto abandoned = abandonCoreRun(core, sessionId, runId);
    return std::unexpected(abandoned ? Error::InvalidSessionState : abandoned.error());
  }
  auto activation = activateSkill(resolved, sessionActivationContext(session, *session.policySnapshot));
  if (!activation) {
    auto abandoned = abandonCoreRun(core, sessionId, runId);
    if (!abandoned) return std::unexpected(abandoned.error());
    // The host aborted while the Skill was activated: the Run never started.
    if (activation.error() == Error::Aborted && abortRaised(core)) return std::optional<run::RunOutcome>{};
    return std::unexpected(activation.error());
  }
  SkillRunPrep prep{.session = session,
                    .runId = runId,
                    .sessionId = sessionId,
                    .activation = std::move(*activation),
                    .account = account,
                    .layers = layers,
                    .record = std::move(record)};
  // Aborted while the Skill was activated: no outcome, nothing appended.
  if (abortRaised(core)) return abandonedWith(prep, std::nullopt);
  if (resolved.entry->definition.fork) return runForkedSkill(prep, maxTurns);
  return runInlineSkill(prep, *resolved.entry, maxTurns);
}

}  // namespace

std::expected<void, Error> chargeSkillMessages(PayloadAccount& account,
                                               std::initializer_list<std::string_view> texts) noexcept {
  std::uint64_t total = 0;
  std::uint64_t refused = 0;
  bool overLimit = false;
  for (std::string_view text : texts) {
    const std::uint64_t bytes = text.size() + kOnePartMessageBytes;
    if (!support::isValidUtf8(text) || bytes < text.size() || total + bytes < total ||
        bytes > account.budget().maxMessageBytes) {
      overLimit = true;
      refused = bytes < text.size() ? kPayloadSizeOverflow : bytes;
      break;
    }
    total += bytes;
  }
  if (!overLimit && total > account.budget().maxMessageBytes) {
    overLimit = true;
    refused = total;
  }
  if (overLimit) {
    // A reservation of nothing carries the violation into the account (unless it has a state).
    if (auto held = reservePayload(account, kPayloadToolCall, 0)) releasePayloadWithViolation(*held, refused);
    return std::unexpected(Error::ResourceLimit);
  }
  auto held = reservePayload(account, kPayloadToolCall, total);
  if (!held) return std::unexpected(Error::BudgetExhausted);
  if (auto committed = commitPayload(*held, kCommitDurable, 0, total); !committed) {
    return std::unexpected(committed.error());
  }
  return {};
}

AbiStatus mapSkillRunErrorToAbiStatus(Error error, std::uint32_t callbackStatus) noexcept {
  // The Skill outcomes first; every other error maps as it does for a text Run.
  switch (error) {
    case Error::ResourceLimit:
      return 10;
    case Error::UnsupportedFilesystem:
    case Error::SkillUnavailable:
    case Error::ModelOverrideUnavailable:
      return 16;
    case Error::InvalidArguments:
      return 14;
    case Error::SkillCatalogNotBound:
      return 6;
    case Error::InvalidSkillId:
    case Error::InvalidCatalogRevision:
      return 1;
    case Error::StaleCatalog:
      return 12;
    case Error::SkillNotFound:
      return 13;
    case Error::PolicyViolation:
    case Error::SkillDisabled:
      return 15;
    default:
      return mapTextRunErrorToAbiStatus(error, callbackStatus);
  }
}

std::expected<std::optional<run::RunOutcome>, Error> driveSkillInvocationRun(::Session& session, std::uint64_t runId,
                                                                            std::string_view catalogRevision,
                                                                            std::string_view skillId,
                                                                            std::string_view argumentsText,
                                                                            std::uint32_t maxTurns) {
  // 1. The request in the bound catalog.
  auto resolved = resolveSkillRunRequest(session, catalogRevision, skillId, argumentsText);
  if (!resolved) return std::unexpected(resolved.error());
  // 2. The activation needs the Runtime's temp root.
  {
    RuntimeTempRoot* root = session.runtime != nullptr ? session.runtime->tempRoot.get() : nullptr;
    if (root == nullptr) return std::unexpected(Error::SkillUnavailable);
    std::lock_guard guard(root->lock);
    if (root->state != TempRootState::Open) return std::unexpected(Error::SkillUnavailable);
  }

  // 3. The record, checked as the Run's first message.
  auto record = writeSkillInvocationRecord(*resolved);
  if (!record) return std::unexpected(record.error());
  auto reserved = reserveRunCheckpointBudget(session, *record);
  if (!reserved) return std::unexpected(reserved.error());
  CheckpointBudget budget;
  {
    std::lock_guard guard(session.admission.lock);
    budget = session.checkpoint.budget;
  }

  SessionCore& core = *session.core;
  PayloadAccount account(budget, reserved->projectedImageBytes);
  BudgetedProvider provider(account, core.provider.record(), kCommitDurable);
  const providers::ProviderRecord providerRecord = provider.record();
  const RunLayers layers{.provider = &providerRecord};

  // 4, 5. Admission, the activation and the Skill itself.
  if (auto admitted = admitCoreRun(session, runId); !admitted) return std::unexpected(admitted.error());
  DrivenRun outcome;
  {
    const RunPayloadAccountScope grantsHeld(session, account);
    outcome = runAdmittedSkill(session, runId, *resolved, account, layers, std::move(*record), maxTurns);
  }
  removeNoticeSink(session);
  if (!outcome) {
    settleAfterFailure(session, runId, account);
    return outcome;
  }
  // 6. The Run's payload settles the Session's checkpoint account.
  waitForCancelCalls(core);
  if (auto settled = settleRunCheckpointBudget(session, runId, account); !settled) {
    return std::unexpected(settled.error());
  }
  return outcome;
}

}  // namespace engine::core
