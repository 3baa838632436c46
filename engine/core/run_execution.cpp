#include "engine/core/run_execution.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/builtin_tool_source.h"
#include "engine/core/host_round_trips.h"
#include "engine/core/session_hooks.h"
#include "engine/core/run_events.h"
#include "engine/core/run_prompt.h"
#include "engine/journal/journal_file.h"
#include "engine/journal/observation_codec.h"
#include "engine/journal/run_callbacks.h"
#include "engine/kg/kg_store.h"
#include "engine/loop/run_options.h"
#include "engine/tools/core/task_list.h"
#include "engine/loop/turn_loop.h"
#include "engine/providers/tool_schema.h"
#include "engine/run/run_status.h"
#include "engine/support/logger.h"
#include "engine/tools/permissions/permission_decision.h"

namespace engine::core {
namespace {

// The core's abort flag and abort code are the two bytes of the loop's abort signal: the flag's
// address is also the owner tag under which abortRun cancels the Run's requests, so the loop must
// poll that very byte.
static_assert(sizeof(run::AbortSignal) == 2 && alignof(run::AbortSignal) == 1);

void failCoreRun(SessionCore& core) noexcept { (void)markSessionRunFailed(core); }

// A journal that cannot be opened or closed ends the Run with its error, but the conversation
// and the Session's state are whole: the core goes back to idle and the next Run may start (it
// opens a journal of its own, keeping a damaged one aside).
std::unexpected<Error> endRunOnJournalError(SessionCore& core, Error error) noexcept {
  support::logCallSite("session", support::LogLevel::Error, "run journal failed: {}", errorName(error));
  const SessionRunEnd end = endSessionRun(core);
  return std::unexpected(end.hostCallbackFailed ? Error::CallbackFailed : error);
}

journal::PromptManifest journalManifestOf(const RunPrompt& prompt) {
  journal::PromptManifest manifest;
  manifest.digest = prompt.digest;
  manifest.sections.reserve(prompt.manifest.size());
  for (const PromptManifestEntry& entry : prompt.manifest) {
    manifest.sections.push_back(journal::PromptSection{.id = std::string(entry.id),
                                                       .order = entry.order,
                                                       .origin = static_cast<journal::PromptOrigin>(entry.origin),
                                                       .sectionClass = static_cast<journal::PromptClass>(entry.sectionClass),
                                                       .digest = entry.digest});
  }
  return manifest;
}

// What a host tool call carries: the Session handle, the run id and the Session id's 24 bytes.
tools::HostRunIdentity hostRunIdentityOf(::Session& session, const RunIdentity& identity) noexcept {
  tools::HostRunIdentity out;
  out.words[0] = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&session));
  out.words[1] = identity.runId;
  std::memcpy(&out.words[2], identity.sessionId.data(), std::min<std::size_t>(identity.sessionId.size(), 24));
  out.present = true;
  return out;
}

// The Run's tools as the model is offered them, in the Session's order. Descriptions and
// required names are kept here, so the list must outlive the Run.
struct RunToolList {
  std::vector<providers::ToolDefinition> definitions;
  std::vector<std::string> descriptions;
  std::vector<std::vector<std::string_view>> required;
};

std::expected<std::unique_ptr<RunToolList>, Error> runToolDefinitions(std::span<const ToolRegistryEntry* const> entries,
                                                                       std::span<const std::string_view> names) {
  auto list = std::make_unique<RunToolList>();
  tools::ToolSetOptions options;
  for (std::string_view name : names) options.offeredToolNames.emplace_back(name);
  list->descriptions.reserve(entries.size());
  list->required.reserve(entries.size());
  for (const ToolRegistryEntry* entry : entries) {
    if (entry->kind == ToolEntryKind::Builtin && entry->row != nullptr) {
      auto description = entry->row->description(options);
      if (!description) return std::unexpected(description.error());
      list->descriptions.push_back(std::move(*description));
      list->required.emplace_back();
      list->definitions.push_back(entry->row->definition(list->descriptions.back()));
      list->definitions.back().name = entry->name;
      continue;
    }
    list->descriptions.push_back(entry->description);
    std::vector<std::string_view>& required = list->required.emplace_back();
    for (const std::string& r : entry->inputSchema.required) required.push_back(r);
    providers::ToolDefinition definition;
    definition.name = entry->name;
    definition.description = list->descriptions.back();
    definition.inputSchema.type = entry->inputSchema.type;
    definition.inputSchema.dynamicProperties = &entry->inputSchema.properties;
    definition.inputSchema.required = std::span<const std::string_view>(required);
    definition.inputSchema.additionalProperties = entry->inputSchema.additionalProperties;
    list->definitions.push_back(definition);
  }
  return list;
}

}  // namespace

std::expected<providers::ProviderHandle, Error> makeSessionProvider(SessionCore& core) {
  const std::optional<std::string_view> endpoint =
      core.endpoint ? std::optional<std::string_view>(*core.endpoint) : std::nullopt;
  return providers::makeProvider(core.providerFamily, core.credential.view(), core.model, endpoint,
                                 core.wireMode == 1, sessionDialectLookup(core.imageInput),
                                 sessionProviderOptions(core.providerFamily));
}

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
                                                             std::uint32_t maxTurns, const RunLayers& layers) {
  SessionCore& core = *session.core;

  // 1, 2. The tool layers and the Run's tool names.
  BuiltinToolSource builtin(core.tools);
  tools::ToolSource* toolSource = layers.toolSource != nullptr ? layers.toolSource : &builtin;
  std::vector<std::string_view> toolNames;
  toolNames.reserve(core.tools.size());
  for (const ToolRegistryEntry* tool : core.tools) toolNames.push_back(tool->name);
  for (const providers::ToolDefinition& extra : layers.extraTools) toolNames.push_back(extra.name);

  // 3. The prompt.
  // The previous Run's prompt is reused when this Run's sections come out the same.
  auto prompt = assembleRunPrompt(RunPromptInput{.toolNames = toolNames,
                                                 .profile = core.promptProfile.entries(),
                                                 .model = core.model,
                                                 .workspaceRoot = core.layout.workspaceRoot},
                                  core.lastPrompt);
  if (!prompt) {
    failCoreRun(core);
    return std::unexpected(prompt.error());
  }
  core.lastPrompt = *prompt;
  const RunPrompt& assembled = **prompt;

  // 4. The journal, with the manifest in its run_started.
  std::unique_ptr<journal::ToolObservationJournal> journal;
  if (!core.runJournalDirectory.empty()) {
    const journal::PromptManifest manifest = journalManifestOf(assembled);
    auto opened = journal::openToolObservationJournal(core.runJournalDirectory, identity.sessionId, &manifest);
    if (!opened) return endRunOnJournalError(core, opened.error());
    journal = std::move(*opened);
  }
  // Every failure from here closes the journal with the error's name.
  auto failRun = [&](Error error) -> std::unexpected<Error> {
    if (journal) {
      (void)journal::closeToolObservationJournal(*journal, errorName(error));
      (void)journal::deinitToolObservationJournal(*journal);
    }
    failCoreRun(core);
    return std::unexpected(error);
  };

  // 5. The manifest to the host, unless the Session published this very one last.
  const Digest32 fingerprint = promptManifestFingerprint(assembled.digest, assembled.manifest);
  if (core.publishedManifest != fingerprint) {
    // Whether the host took it is the event path's business: a refusal fails the Run there.
    (void)emitPromptManifestEvent(session, identity.sessionId, identity.runId, assembled.digest, assembled.manifest);
    core.publishedManifest = fingerprint;
  }

  // 6. The provider.
  const providers::ProviderRecord provider =
      layers.provider != nullptr ? *layers.provider : core.provider.record();

  const run::AbortSignal* abort = coreAbortSignal(core);
  if (abort == nullptr) return failRun(Error::InvalidSessionState);

  auto definitions = runToolDefinitions(core.tools, toolNames);
  if (!definitions) return failRun(definitions.error());
  try {
    for (const providers::ToolDefinition& extra : layers.extraTools) (*definitions)->definitions.push_back(extra);
  } catch (const std::bad_alloc&) {
    return failRun(Error::OutOfMemory);
  }

  // 7. The turn loop.
  loop::RunOptions options;
  options.workingDirectory = core.layout.workspaceRoot;
  options.toolContext = core.toolContext;
  tools::ToolContext& context = options.toolContext;
  context.workingDirectory = core.layout.workspaceRoot;
  context.workspaceRoot = core.layout.workspaceRoot;
  context.homeDirectory = core.layout.home;
  context.activeModelName = core.model;
  context.toolSource = toolSource;
  context.executionPolicy = layers.executionPolicy;
  context.abortFlag = &core.abortFlag;
  context.abortCause = &core.abortCode;
  context.artifactStoreRoot = core.artifactDirectory;
  context.permissionMode = &core.permissionMode;
  context.hostRunIdentity = hostRunIdentityOf(session, identity);
  // The Run's own knowledge-graph transport, resolved from the Session's and made ready (or
  // given its reason) before the first turn; the tools get it whatever the outcome, and it is
  // freed when the Run leaves. A resolution error ends the Run's start.
  std::unique_ptr<tools::KgTransport> kg;
  if (core.kgTransport) {
    auto resolved = tools::resolveKgTransport(*core.kgTransport, core.layout.stateRoot);
    if (!resolved) return failRun(resolved.error());
    kg = std::move(*resolved);
    tools::ensureKgStoreReady(*kg);
    context.kgTransport = kg.get();
    context.taskEvidence = &kg->taskEvidence;
  }
  // The Run's in-session task list, in memory without a claimer, freed when the Run leaves;
  // graph tasks keep their node-id files in the Session directory and are claimed under the
  // Session's id.
  tools::SessionTaskList taskList;
  context.taskList = &taskList;
  context.taskDirectory = core.artifactDirectory;
  std::copy_n(core.identity.begin(), std::min<std::size_t>(core.identity.size(), context.claimIdentity.size()),
              context.claimIdentity.begin());
  options.systemPrompt = assembled.text;
  options.abortSignal = abort;
  if (layers.eventSinkOps != nullptr) {
    options.eventSinkOps = layers.eventSinkOps;
    options.eventSinkContext = layers.eventSinkContext;
    options.hasEventSink = true;
  }
  options.maxTurns = maxTurns;
  options.runTag = runTagOf(identity.sessionId);
  options.stateDirectory = core.layout.stateRoot;
  options.deliveryCadenceFirstThreshold = 40;
  options.deliveryCadenceSecondThreshold = 80;
  options.progressMinSilentMs = 10000;
  options.progressSilentRoundsThreshold = 3;
  options.childRun = false;
  // Provider clients a Run makes beyond its own (child runs) come from the Session's settings.
  options.childProviderSource = [&core]() { return makeSessionProvider(core); };
  options.hasChildProviderSource = true;
  // The host follows every tool call: its start and its result are announced as notices.
  options.announceQueuedCalls = true;
  if (journal) {
    journal::ToolObservationJournal* open = journal.get();
    options.toolObservationSink = [open](const journal::ToolObservationRecord& record) {
      return journal::journalToolObservation(*open, journal::toolObservationBody(record));
    };
    options.executionEffect = [open](const journal::ProviderAttemptRecord& record) {
      return journal::journalProviderAttempt(*open, journal::ProviderAttemptNotice{.record = record});
    };
    options.executionEffectsEnabled = true;
  }
  // The executor's dispatch records go to the journal too, so that a call in flight shows there.
  std::optional<journal::JournalDispatchObserver> dispatches;
  if (journal) {
    dispatches.emplace(*journal);
    context.dispatchObserver = &*dispatches;
  }

  tools::PermissionContext permissions;
  permissions.matchContext.workingDirectory = core.layout.workspaceRoot;
  permissions.mode = &core.permissionMode;
  if (!hookConfigEmpty(core.hooks)) permissions.hooks = &core.hooks;
  installFacadeRoundTrips(session, permissions, context);

  const run::UserMessageQueue queue = hostEventQueue(session);
  auto outcome = loop::runTurnLoop(core.transcript, provider, (*definitions)->definitions, permissions, options, queue);

  // 8. The loop failed. When the journal failed first (a full disk, say), its refusal withdrew a
  // call and so ended the loop: that is the journal's error, and the transcript is whole (a call
  // left without a result gets a stub result in the next request).
  if (!outcome && journal && journal->failed()) {
    (void)journal::closeToolObservationJournal(*journal, errorName(Error::RunJournalFailed));
    (void)journal::deinitToolObservationJournal(*journal);
    return endRunOnJournalError(core, Error::RunJournalFailed);
  }
  if (!outcome) {
    bool hostToolFatal = false;
    {
      std::lock_guard guard(core.lock);
      if (outcome.error() == Error::HostToolFatal) core.hostToolFatal = true;
      hostToolFatal = core.hostToolFatal;
    }
    (void)failRun(outcome.error());
    return std::unexpected(hostToolFatal ? Error::CallbackFailed : outcome.error());
  }

  {
    std::lock_guard guard(core.lock);
    core.lastProviderError = outcome->providerError;
  }
  // 9. A clean end: the journal keeps the loop's own stop reason.
  if (journal) {
    auto closed = journal::closeToolObservationJournal(*journal, run::stopReasonName(outcome->stopReason));
    (void)journal::deinitToolObservationJournal(*journal);
    if (!closed) return endRunOnJournalError(core, Error::RunJournalFailed);
  }
  const SessionRunEnd end = endSessionRun(core);
  if (end.hostCallbackFailed) return std::unexpected(Error::CallbackFailed);
  if (end.abortRequested) outcome->stopReason = run::StopReason::Aborted;
  return outcome;
}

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

}  // namespace engine::core
