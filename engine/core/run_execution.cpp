#include "engine/core/run_execution.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/run_prompt.h"
#include "engine/loop/run_options.h"
#include "engine/loop/turn_loop.h"
#include "engine/providers/tool_schema.h"
#include "engine/run/run_status.h"
#include "engine/tools/permissions/permission_decision.h"

namespace engine::core {
namespace {

// The core's abort flag and abort code are the two bytes of the loop's abort signal: the flag's
// address is also the owner tag under which abortRun cancels the Run's requests, so the loop must
// poll that very byte.
static_assert(sizeof(run::AbortSignal) == 2 && alignof(run::AbortSignal) == 1);

const run::AbortSignal* coreAbortSignal(SessionCore& core) noexcept {
  auto* signal = reinterpret_cast<const run::AbortSignal*>(&core.abortFlag);
  if (static_cast<const void*>(&signal->reason) != static_cast<const void*>(&core.abortCode)) return nullptr;
  return signal;
}

run::RunTag runTagOf(std::string_view sessionId) noexcept {
  run::RunTag tag{};
  for (std::size_t i = 0; i < tag.size() && i < sessionId.size(); ++i) tag[i] = static_cast<std::uint8_t>(sessionId[i]);
  return tag;
}

void failCoreRun(SessionCore& core) noexcept { (void)markSessionRunFailed(core); }

}  // namespace

SessionRunEnd endSessionRun(SessionCore& core) noexcept {
  std::lock_guard guard(core.lock);
  SessionRunEnd end;
  end.abortRequested = core.state == static_cast<std::uint8_t>(CoreState::AbortRequested);
  end.hostCallbackFailed = core.hostCallbackFailed.load(std::memory_order_acquire);
  core.activeRunId = 0;
  core.firstMessageAppended = false;
  core.state = static_cast<std::uint8_t>(end.hostCallbackFailed ? CoreState::Failed : CoreState::Idle);
  return end;
}

bool markSessionRunFailed(SessionCore& core) noexcept {
  std::lock_guard guard(core.lock);
  core.activeRunId = 0;
  core.firstMessageAppended = false;
  core.state = static_cast<std::uint8_t>(CoreState::Failed);
  return core.hostCallbackFailed.load(std::memory_order_acquire);
}

std::expected<run::RunOutcome, Error> runWithAssembledPrompt(::Session& session, const RunIdentity& identity,
                                                             std::uint32_t maxTurns) {
  SessionCore& core = *session.core;

  std::vector<std::string_view> toolNames;
  toolNames.reserve(core.tools.size());
  for (const ToolRegistryEntry* tool : core.tools) toolNames.push_back(tool->name);

  auto prompt = assembleRunPrompt(RunPromptInput{.toolNames = toolNames,
                                                 .profile = core.promptProfile.entries(),
                                                 .model = core.model,
                                                 .workspaceRoot = core.layout.workspaceRoot});
  if (!prompt) {
    failCoreRun(core);
    return std::unexpected(prompt.error());
  }

  const run::AbortSignal* abort = coreAbortSignal(core);
  if (abort == nullptr) {
    failCoreRun(core);
    return std::unexpected(Error::InvalidSessionState);
  }

  loop::RunOptions options;
  options.workingDirectory = core.layout.workspaceRoot;
  options.toolContext.workingDirectory = core.layout.workspaceRoot;
  options.systemPrompt = (*prompt)->text;
  options.abortSignal = abort;
  options.maxTurns = maxTurns;
  options.runTag = runTagOf(identity.sessionId);
  options.deliveryCadenceFirstThreshold = 40;
  options.deliveryCadenceSecondThreshold = 80;
  options.progressMinSilentMs = 10000;
  options.progressSilentRoundsThreshold = 3;
  options.childRun = false;

  tools::PermissionContext permissions;
  permissions.matchContext.workingDirectory = core.layout.workspaceRoot;
  permissions.mode = &core.permissionMode;
  permissions.nonInteractive = true;
  permissions.persistStandingAllows = false;

  const run::UserMessageQueue queue{};
  const providers::ProviderRecord provider = core.provider.record();
  std::span<const providers::ToolDefinition> tools{};
  auto outcome = loop::runTurnLoop(core.transcript, provider, tools, permissions, options, queue);
  if (!outcome) {
    if (outcome.error() == Error::HostToolFatal) {
      std::lock_guard guard(core.lock);
      core.hostToolFatal = true;
    }
    failCoreRun(core);
    return std::unexpected(outcome.error());
  }

  const SessionRunEnd end = endSessionRun(core);
  if (end.abortRequested) outcome->stopReason = run::StopReason::Aborted;
  return outcome;
}

}  // namespace engine::core
