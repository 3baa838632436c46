#include "engine/core/run_driver.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "engine/core/budgeted_provider.h"
#include "engine/core/builtin_tool_source.h"
#include "engine/core/host_round_trips.h"
#include "engine/core/payload_account.h"
#include "engine/core/run_events.h"
#include "engine/core/run_execution.h"
#include "engine/core/run_mcp_binding.h"
#include "engine/core/run_notice_sink.h"
#include "engine/core/run_tool_gates.h"
#include "engine/core/session_checkpoint.h"
#include "engine/core/session_policy.h"
#include "engine/core/skill_tool.h"
#include "engine/loop/loop_messages.h"
#include "engine/providers/transcript.h"
#include "engine/support/text.h"

namespace engine::core {

// Core admission: the Run becomes the core's active Run, or nothing changes.
std::expected<void, Error> admitCoreRun(::Session& session, std::uint64_t runId) noexcept {
  SessionCore& core = *session.core;
  std::lock_guard guard(core.lock);
  if (core.cancelCalls != 0) return std::unexpected(Error::SessionBusy);
  const auto state = static_cast<CoreState>(core.state);
  if (state == CoreState::Failed || state == CoreState::Closed) return std::unexpected(Error::InvalidSessionState);
  if (state != CoreState::Idle) return std::unexpected(Error::SessionBusy);
  if (runId <= core.lastRunId) return std::unexpected(Error::StaleRun);
  core.state = static_cast<std::uint8_t>(CoreState::Run);
  core.activeRunId = runId;
  core.lastRunId = runId;
  core.firstMessageAppended = false;
  core.hostToolFatal = false;
  core.hostCallbackFailed.store(false, std::memory_order_release);
  // An abort that stopped the previous Run must not stop this one at its first boundary.
  core.abortCode.store(0, std::memory_order_relaxed);
  core.abortFlag.store(0, std::memory_order_release);
  // The Run's notices go to the host as run events from now on.
  session.events.sink = &runNoticeSinkOp;
  session.events.context = &session;
  return {};
}

// The Run's notices stop reaching the host.
void removeNoticeSink(::Session& session) noexcept {
  std::lock_guard guard(session.core->lock);
  session.events.sink = nullptr;
  session.events.context = nullptr;
}

// The Run ends before its first message: the core goes back to idle (failed after a fatal host
// tool), provided it still holds this Run.
std::expected<void, Error> abandonCoreRun(SessionCore& core, std::string_view sessionId, std::uint64_t runId) noexcept {
  std::lock_guard guard(core.lock);
  const auto state = static_cast<CoreState>(core.state);
  if (core.identity != sessionId || core.activeRunId != runId || core.firstMessageAppended ||
      (state != CoreState::Run && state != CoreState::AbortRequested)) {
    return std::unexpected(Error::InvalidSessionState);
  }
  core.activeRunId = 0;
  core.state = static_cast<std::uint8_t>(core.hostToolFatal ? CoreState::Failed : CoreState::Idle);
  if (core.hostToolFatal) return std::unexpected(Error::CallbackFailed);
  return {};
}

// The guard before the first message: this Run is still the core's and has no first message yet.
std::expected<void, Error> claimFirstMessage(SessionCore& core, std::string_view sessionId,
                                             std::uint64_t runId) noexcept {
  std::lock_guard guard(core.lock);
  const auto state = static_cast<CoreState>(core.state);
  if (core.identity != sessionId || core.activeRunId != runId || core.firstMessageAppended ||
      (state != CoreState::Run && state != CoreState::AbortRequested)) {
    return std::unexpected(Error::InvalidSessionState);
  }
  core.firstMessageAppended = true;
  return {};
}

namespace {

// The facade's event sink: the host follows the Run through its notices, so the turn protocol
// has nothing to report; a stream event and a reply about to be committed are where a Run the
// host cancelled stops.
bool runCancelled(void* context) noexcept {
  return (static_cast<const SessionCore*>(context)->abortFlag.load(std::memory_order_acquire) & 1u) != 0;
}
void facadeTurnEdge(void*, const loop::TurnRecord&) noexcept {}
bool facadeStreamEvent(void* context, const loop::TurnRecord&, const loop::StreamSinkEvent&) noexcept {
  return runCancelled(context);
}
bool facadeTurnCheckpoint(void* context, const loop::TurnRecord&) noexcept { return runCancelled(context); }
void facadeTurnEnded(void*, const loop::TurnRecord&, const loop::TurnEndCode&) noexcept {}

constexpr loop::EventSinkOps kFacadeEventSink{.turnStarted = &facadeTurnEdge,
                                              .emitStreamEvent = &facadeStreamEvent,
                                              .turnCheckpoint = &facadeTurnCheckpoint,
                                              .turnEnded = &facadeTurnEnded};

std::expected<providers::TranscriptMessage, Error> partsMessage(const TextRunInput& input) noexcept {
  try {
    providers::TranscriptMessage message;
    message.blocks.reserve(input.parts.size());
    for (const RunInputPart& part : input.parts) {
      message.blocks.push_back(part.image
                                   ? providers::ContentBlock::image(std::string(part.mediaType), std::string(part.data))
                                   : providers::ContentBlock::text(std::string(part.text)));
    }
    return message;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> appendPartsMessage(providers::Transcript& transcript,
                                              providers::TranscriptMessage message) noexcept {
  try {
    std::unique_lock guard(transcript.lock);
    transcript.messages.push_back(std::move(message));
    ++transcript.generation;
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The Run needs a larger budget: state 1, the total + 1 as the required budget.
Error requireLargerBudget(::Session& session) noexcept {
  std::lock_guard guard(session.admission.lock);
  SessionCheckpoint& checkpoint = session.checkpoint;
  checkpoint.state = 1;
  const std::uint64_t total = checkpoint.budget.budgetTotal;
  checkpoint.requiredBudget = total == UINT64_MAX ? total : total + 1;
  return Error::CheckpointBudgetRequired;
}

// The pre-Run check of a parts message, as reserveRunCheckpointBudget does for a plain prompt;
// the image size with the first message.
std::expected<std::uint64_t, Error> reservePartsCheckpointBudget(::Session& session, const TextRunInput& input) noexcept {
  auto estimate = estimateCheckpointBytes(session);
  if (!estimate) return std::unexpected(estimate.error());
  CheckpointBudget budget;
  {
    std::lock_guard guard(session.admission.lock);
    budget = session.checkpoint.budget;
    if (estimate->imageBytes > budget.budgetTotal) return std::unexpected(Error::ResourceLimit);
    session.checkpoint.estimate = estimate->imageBytes;
  }
  if (auto valid = validateCheckpointBudget(budget); !valid) return std::unexpected(valid.error());
  if (input.parts.empty()) return std::unexpected(Error::ResourceLimit);
  std::uint64_t contentBytes = 0;
  for (const RunInputPart& part : input.parts) {
    for (std::string_view text : {part.text, part.mediaType, part.data}) {
      if (!support::isValidUtf8(text)) return std::unexpected(Error::ResourceLimit);
      if (text.size() > UINT64_MAX - contentBytes) return std::unexpected(Error::ResourceLimit);
      contentBytes += text.size();
    }
  }
  const std::uint64_t messageBytes = firstMessageCheckpointBytes(input);
  if (budget.maxMessageBytes < contentBytes || budget.maxMessageBytes < messageBytes) {
    return std::unexpected(requireLargerBudget(session));
  }
  auto reserve = runCheckpointReserve(budget);
  if (!reserve) return std::unexpected(reserve.error());
  if (*reserve >= budget.budgetTotal) return std::unexpected(Error::InvalidProfile);
  const std::uint64_t projected = estimate->imageBytes + messageBytes;
  if (projected < messageBytes || projected + *reserve < projected) return std::unexpected(Error::ResourceLimit);
  if (projected + *reserve > budget.budgetTotal) return std::unexpected(requireLargerBudget(session));
  return projected;
}

}  // namespace

// The accounting after a failed Run: it waits for abort calls still inside the provider, then
// settles the checkpoint for this Run; a core left failed is not measured. A failure here
// poisons the Session (its accounting no longer matches the transcript).
void settleAfterFailure(::Session& session, std::uint64_t runId, const PayloadAccount& account) noexcept {
  SessionCore& core = *session.core;
  {
    std::unique_lock guard(core.lock);
    core.cancelsDone.wait(guard, [&] { return core.cancelCalls == 0; });
    if (core.state == static_cast<std::uint8_t>(CoreState::Failed)) return;
  }
  if (auto settled = settleRunCheckpointBudget(session, runId, account); !settled) {
    markSessionPoisoned(session.admission);
  }
}

RunPayloadAccountScope::RunPayloadAccountScope(::Session& session, PayloadAccount& account) noexcept
    : session_(session) {
  session_.permission.runPayloadAccount = &account;
}
RunPayloadAccountScope::~RunPayloadAccountScope() { session_.permission.runPayloadAccount = nullptr; }

// Waits for abort calls still inside the provider before the core is measured again.
void waitForCancelCalls(SessionCore& core) noexcept {
  std::unique_lock guard(core.lock);
  core.cancelsDone.wait(guard, [&] { return core.cancelCalls == 0; });
}

namespace {

// Steps after core admission: the first run_state, the first message, the execution.
std::expected<std::optional<run::RunOutcome>, Error> runAdmitted(::Session& session, std::uint64_t runId,
                                                                 const TextRunInput& input, std::uint32_t maxTurns,
                                                                 std::optional<providers::TranscriptMessage> parts,
                                                                 const RunLayers& layers) {
  SessionCore& core = *session.core;
  const std::string_view sessionId = core.identity;
  if (!beginRunState(session, sessionId, runId)) {
    (void)abandonCoreRun(core, sessionId, runId);
    return std::unexpected(Error::CallbackFailed);
  }

  if (auto claimed = claimFirstMessage(core, sessionId, runId); !claimed) {
    (void)abandonCoreRun(core, sessionId, runId);
    return std::unexpected(claimed.error());
  }
  if (!input.usesParts) {
    if (auto appended = loop::appendUserMessage(core.transcript, input.prompt); !appended) {
      (void)markSessionRunFailed(core);
      return std::unexpected(Error::InvalidSessionState);
    }
  } else if (auto appended = appendPartsMessage(core.transcript, std::move(*parts)); !appended) {
    (void)markSessionRunFailed(core);
    return std::unexpected(Error::InvalidSessionState);
  }

  auto outcome =
      runWithAssembledPrompt(session, RunIdentity{.runId = runId, .sessionId = sessionId}, maxTurns, layers);
  if (!outcome) return std::unexpected(outcome.error());
  return std::optional<run::RunOutcome>(std::move(*outcome));
}

}  // namespace

std::uint64_t firstMessageCheckpointBytes(const TextRunInput& input) noexcept {
  if (!input.usesParts) return input.prompt.size() + 14;
  std::uint64_t total = 5;
  for (const RunInputPart& part : input.parts) {
    total += part.image ? 9 + part.mediaType.size() + 8 + part.data.size() : 9 + part.text.size();
  }
  return total;
}

std::expected<std::optional<run::RunOutcome>, Error> driveTextRun(::Session& session, std::uint64_t runId,
                                                                  const TextRunInput& input, std::uint32_t maxTurns) {
  // The parts message is built before the Run is admitted, so that a lack of memory changes
  // nothing.
  std::optional<providers::TranscriptMessage> parts;
  if (input.usesParts) {
    auto built = partsMessage(input);
    if (!built) return std::unexpected(built.error());
    parts.emplace(std::move(*built));
  }

  // 1. The first message against the checkpoint budget.
  std::uint64_t projected = 0;
  if (input.usesParts) {
    auto reserved = reservePartsCheckpointBudget(session, input);
    if (!reserved) return std::unexpected(reserved.error());
    projected = *reserved;
  } else {
    auto reserved = reserveRunCheckpointBudget(session, input.prompt);
    if (!reserved) return std::unexpected(reserved.error());
    projected = reserved->projectedImageBytes;
  }
  CheckpointBudget budget;
  {
    std::lock_guard guard(session.admission.lock);
    budget = session.checkpoint.budget;
  }

  // 2, 8. Every model request and tool call of the Run is held to its payload account.
  SessionCore& core = *session.core;
  // 5. The Run keeps the policy in force at its start: a reference on the Session's snapshot,
  // dropped on every way out, so the layers below never read a snapshot a swap has released.
  auto policy = acquireSessionPolicy(session);
  if (!policy) return std::unexpected(policy.error());
  const HeldPolicySnapshot runPolicy(*policy);
  PayloadAccount account(budget, projected);
  BudgetedProvider provider(account, core.provider.record(), kCommitDurable);
  const providers::ProviderRecord record = provider.record();
  BuiltinToolSource builtin(core.tools);
  // 6. The Session's MCP tools, resolved against the current catalog: their layer sits over the
  // built-in one, and the Run's MCP tool bindings are the Session's while the Run lasts.
  auto mcpBinding = captureRunMcpBinding(session);
  if (!mcpBinding) return std::unexpected(mcpBinding.error());
  tools::ToolSource* base = &builtin;
  if (*mcpBinding) {
    if (auto bound = bindRunMcpTools(**mcpBinding, builtin); !bound) return std::unexpected(bound.error());
    base = (*mcpBinding)->layer.get();
  }
  const RunMcpBindingScope mcpAttached(session, mcpBinding->get());
  // The Skill tool sits over the built-in layer when the Session's catalog offers the model a
  // Skill; its gate holds the Run to the scope of the inline Skills it ran.
  std::unique_ptr<SkillToolLayer> skillLayer;
  tools::ToolSource* inner = base;
  if (sessionOffersSkillTool(session)) {
    std::vector<std::string_view> names;
    for (const ToolRegistryEntry* entry : core.tools) names.push_back(entry->name);
    auto built = buildSkillToolLayer(session, *base, 0, maxTurns, runId, names);
    if (!built) return std::unexpected(built.error());
    skillLayer = std::move(*built);
    inner = skillLayer.get();
  }
  BudgetedToolSource tools(account, *inner, kCommitDurable);
  std::optional<RunToolGate> gateStorage;
  // 4. The facade event sink.
  RunLayers layers{.toolSource = &tools,
                   .provider = &record,
                   .eventSinkOps = &kFacadeEventSink,
                   .eventSinkContext = &core};
  if (skillLayer) {
    layers.extraTools = std::span<const providers::ToolDefinition>(&skillLayer->definition(), 1);
    layers.executionPolicy = composeRunToolGate(gateStorage, {}, skillLayer->gate());
  }
  // 8. The MCP layer's policy, asking the gate above it for what it allows; its tools are offered
  // before the Skill tool.
  std::vector<providers::ToolDefinition> extraTools;
  if (*mcpBinding) {
    RunMcpBinding& mcp = **mcpBinding;
    extraTools = mcp.definitions;
    extraTools.insert(extraTools.end(), layers.extraTools.begin(), layers.extraTools.end());
    layers.extraTools = extraTools;
    mcp.layer->policy().setParent(layers.executionPolicy);
    layers.executionPolicy = &mcp.layer->policy();
  }

  if (auto admitted = admitCoreRun(session, runId); !admitted) return std::unexpected(admitted.error());
  std::expected<std::optional<run::RunOutcome>, Error> outcome;
  {
    const RunPayloadAccountScope grantsHeld(session, account);
    outcome = runAdmitted(session, runId, input, maxTurns, std::move(parts), layers);
  }
  // The Skill layer's activations go with the Run; one that cannot be removed drops the outcome.
  if (skillLayer && !skillLayer->release()) outcome = std::unexpected(Error::AdmittedCleanupFailed);
  removeNoticeSink(session);
  if (!outcome) {
    settleAfterFailure(session, runId, account);
    return outcome;
  }
  // 12. The Run's payload settles the Session's checkpoint account.
  waitForCancelCalls(core);
  if (auto settled = settleRunCheckpointBudget(session, runId, account); !settled) {
    return std::unexpected(settled.error());
  }
  return outcome;
}

}  // namespace engine::core
