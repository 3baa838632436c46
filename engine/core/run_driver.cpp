#include "engine/core/run_driver.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "engine/core/host_round_trips.h"
#include "engine/core/run_events.h"
#include "engine/core/run_execution.h"
#include "engine/core/run_notice_sink.h"
#include "engine/loop/loop_messages.h"
#include "engine/providers/transcript.h"

namespace engine::core {
namespace {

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

// Steps after core admission: the first run_state, the first message, the execution.
std::expected<std::optional<run::RunOutcome>, Error> runAdmitted(::Session& session, std::uint64_t runId,
                                                                 const TextRunInput& input, std::uint32_t maxTurns,
                                                                 std::optional<providers::TranscriptMessage> parts) {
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

  auto outcome = runWithAssembledPrompt(session, RunIdentity{.runId = runId, .sessionId = sessionId}, maxTurns);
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

  if (auto admitted = admitCoreRun(session, runId); !admitted) return std::unexpected(admitted.error());
  auto outcome = runAdmitted(session, runId, input, maxTurns, std::move(parts));
  removeNoticeSink(session);
  return outcome;
}

}  // namespace engine::core
