/*
 * Carries one agent run from request to result around a single call of runTurnLoop. runAgent
 * installs the provider overrides, gathers the transcript, permissions, task list, tool
 * definitions and options as locals, lends them to the loop, and then reads the answer and task
 * count back out of them. The options and definitions hold plain pointers and spans into those
 * locals and into the caller's tool entries, so these must stay alive until the loop returns.
 * Early returns need no cleanup code, because ProviderSettingsRestore and the owning pointers do
 * it.
 */
#include "engine/loop/run_agent.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "engine/kg/kg_store.h"
#include "engine/kg/kg_transport.h"
#include "engine/loop/loop_messages.h"
#include "engine/loop/turn_loop.h"
#include "engine/support/logger.h"
#include "engine/support/time_ordered_id.h"
#include "engine/tools/core/projection_pass.h"

namespace engine::loop {
namespace {

// The job waits of a run entered here: no time limit, a poll every 200 ms, 20 wake-ups.
constexpr std::uint64_t kJobWaitPollMs = 200;
constexpr std::uint32_t kJobWaitMaxWakeups = 20;
// Newest messages kept out of a compaction summary.
constexpr std::uint64_t kCompactionKeep = 10;
constexpr std::uint64_t kProgressMinSilentMs = 10000;
constexpr std::uint32_t kProgressSilentRounds = 3;
constexpr std::uint32_t kCadenceFirstThreshold = 40;
constexpr std::uint32_t kCadenceSecondThreshold = 80;
constexpr std::uint32_t kStallRepeatRounds = 4;
constexpr std::uint32_t kStallRepeatCalls = 4;
constexpr std::uint32_t kStallStaleRounds = 8;

// Puts the provider's earlier settings back when the run leaves, on every path: the sampling
// record first, then the effort, each only when the run installed its own.
class ProviderSettingsRestore {
 public:
  // Keeps a reference, so the provider record must outlive this object.
  explicit ProviderSettingsRestore(const providers::ProviderRecord& provider) : provider_(provider) {}
  ProviderSettingsRestore(const ProviderSettingsRestore&) = delete;
  ProviderSettingsRestore& operator=(const ProviderSettingsRestore&) = delete;
  // The function pointers are called unchecked: runAgent fills each optional only after finding
  // the matching setter present. The sampling record has a reasoning effort of its own and was
  // read after the run's effort was installed, so it may carry that effort; putting the effort
  // back last lets the earlier value win.
  ~ProviderSettingsRestore() {
    if (sampling_) provider_.setSamplingOptions(provider_.client, *sampling_);
    if (effort_) provider_.setReasoningEffort(provider_.client, *effort_);
  }

  void restoreEffortTo(providers::ReasoningEffortSetting held) { effort_ = held; }
  void restoreSamplingTo(const providers::SamplingOptions& held) { sampling_ = held; }

 private:
  const providers::ProviderRecord& provider_;
  std::optional<providers::ReasoningEffortSetting> effort_;
  std::optional<providers::SamplingOptions> sampling_;
};

// Copies byte by byte up to the tag's size. A longer text is cut and a shorter one leaves zeros at
// the end: "abc" gives its three bytes followed by zeros.
run::RunTag tagFromText(std::string_view text) {
  run::RunTag tag{};
  for (std::size_t i = 0; i < tag.size() && i < text.size(); ++i) {
    tag[i] = static_cast<std::uint8_t>(text[i]);
  }
  return tag;
}

// The text blocks of every assistant message, in transcript order, without separators.
std::expected<std::string, Error> finalAssistantText(const providers::Transcript& transcript) {
  try {
    // Held for the whole walk, so the messages cannot change under it by a writer that takes the
    // lock, while other readers may go on. Texts "Looking." and "Done." come out as
    // "Looking.Done.".
    std::shared_lock guard(transcript.lock);
    std::string text;
    for (const providers::TranscriptMessage& message : transcript.messages) {
      if (!message.assistant) continue;
      for (const providers::ContentBlock& block : message.blocks) {
        if (block.kind == providers::BlockKind::Text) text += block.first;
      }
    }
    return text;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    // A joined text beyond the string's maximum size is reported like a failed allocation.
    return std::unexpected(Error::OutOfMemory);
  }
}

std::uint32_t taskCountOf(tools::SessionTaskList& list) {
  std::lock_guard guard(list.mutex);
  // Stops the process instead of letting the cast below wrap: 4,294,967,296 rows would otherwise
  // be reported as 0 tasks.
  if (list.rows.size() > std::numeric_limits<std::uint32_t>::max()) {
    support::logCallSite("agent", support::LogLevel::Error,
                         "broken invariant: {} in-session tasks do not fit a task count",
                         list.rows.size());
    std::abort();
  }
  return static_cast<std::uint32_t>(list.rows.size());
}

}  // namespace

providers::SamplingOptions mergeSamplingOverrides(const providers::SamplingOptions& held,
                                                  const providers::SamplingOptions& wanted) {
  // Starting from the held record means a request can replace a setting but not clear it. With a
  // held temperature of 0.7 and top-p of 0.9, a request that sets only top-p to 0.5 yields 0.7 and
  // 0.5.
  providers::SamplingOptions out = held;
  // Type and name move together under one flag, so a new choice never ends up paired with the name
  // of the old one. The response format and its schema below follow the same rule.
  if (wanted.toolChoicePresent) {
    out.toolChoiceType = wanted.toolChoiceType;
    out.toolChoiceName = wanted.toolChoiceName;
    out.toolChoicePresent = true;
  }
  if (wanted.responseFormatPresent) {
    out.responseFormatKind = wanted.responseFormatKind;
    out.responseSchema = wanted.responseSchema;
    out.responseFormatPresent = true;
  }
  if (wanted.promptCacheKey) out.promptCacheKey = wanted.promptCacheKey;
  if (wanted.temperature) out.temperature = wanted.temperature;
  if (wanted.topP) out.topP = wanted.topP;
  if (wanted.reasoningEffort.set) out.reasoningEffort = wanted.reasoningEffort;
  if (wanted.parallelToolCalls.present) out.parallelToolCalls = wanted.parallelToolCalls;
  return out;
}

RunOptions agentRunOptions(const RunOptions& loopSettings, const AgentRunSlots& slots) {
  // Whatever is not assigned below passes through from the loop settings, so a field newly added
  // to RunOptions is inherited unless it gets a line here.
  RunOptions o = loopSettings;
  // Signals, services and identities.
  o.eventSinkContext = nullptr;
  o.eventSinkOps = nullptr;
  o.hasEventSink = false;
  o.abortSignal = slots.abortSignal;
  o.backgroundSignal = nullptr;
  o.costBudgetDollars = 0;
  o.hasCostBudget = false;
  // Clears any transport that came in with the loop settings. runAgent sets the run's own one
  // afterwards, so that step has to follow this function.
  o.toolContext.kgTransport = nullptr;
  o.toolContext.taskList = slots.taskList;
  o.runTag = slots.runId;
  // The same key goes into the actor identity and the tool context; if the two differed, the run's
  // wait would no longer match the jobs it started.
  o.alternateIdentity = slots.ownerKey;
  o.useAlternateIdentity = true;
  o.toolContext.ownerKey = slots.ownerKey;
  // Waits and budgets.
  o.jobWaitTimeoutMs = 0;
  o.jobWaitTimeoutSet = false;
  o.jobWaitPollMs = kJobWaitPollMs;
  o.jobWaitMaxWakeups = kJobWaitMaxWakeups;
  o.imageWireCapBytes = tools::kRunImageBudgetBytes;
  o.compactionKeep = kCompactionKeep;
  // Nudges and the stall thresholds.
  o.progressMinSilentMs = kProgressMinSilentMs;
  o.progressSilentRoundsThreshold = kProgressSilentRounds;
  o.progressUpdatesEnforce = false;
  o.progressUpdatesObserve = false;
  o.deliveryCadenceFirstThreshold = kCadenceFirstThreshold;
  o.deliveryCadenceSecondThreshold = kCadenceSecondThreshold;
  o.deliveryCadenceEnforce = false;
  o.deliveryCadenceObserve = false;
  o.stallRepeatRoundsThreshold = kStallRepeatRounds;
  o.stallRepeatCallsThreshold = kStallRepeatCalls;
  o.stallStaleRoundsThreshold = kStallStaleRounds;
  // Gates: all off but the two byte settings the loop settings bring.
  o.hostCheck = context::HostCheckConfig{};
  o.verificationCheckpoint = false;
  o.verificationFinalGateEnforce = false;
  o.requirementLedgerObserve = false;
  o.stallGateObserveOnly = false;
  o.stallGateEnabled = false;
  o.testIntegrityObserveOnly = false;
  o.testIntegrityEnabled = false;
  return o;
}

std::expected<RunToolDefinitions, Error> runToolDefinitions(
    std::span<const tools::RunToolEntry> entries) {
  try {
    RunToolDefinitions out;
    out.definitions.reserve(entries.size());
    // Reserved up front: the definitions keep spans into these lists.
    out.requiredNames.reserve(entries.size());
    for (const tools::RunToolEntry& entry : entries) {
      providers::ToolDefinition d;
      if (entry.builtinRow != nullptr) {
        // The row supplies the whole definition first; the steps below then override single parts
        // of it, so they must come after this assignment.
        d = entry.builtinRow->definition(entry.description);
        // A built-in tool whose tool set shaped its properties (TaskUpdate's in-session list)
        // offers those; its required keys stay the row's.
        if (!entry.properties.empty()) {
          // The row's static properties are dropped so that the entry's list is the one source of
          // properties.
          d.inputSchema.staticProperties.reset();
          d.inputSchema.dynamicProperties = &entry.properties;
        }
      } else {
        d.description = entry.description;
        // Points into the entry, not at a copy, so the entries must neither move nor change while
        // the definitions are in use.
        d.inputSchema.dynamicProperties = &entry.properties;
      }
      d.name = entry.name;
      // Added for built-in entries too, which keeps both lists at the same index per tool. The
      // views refer to the entry's own strings.
      std::vector<std::string_view>& required =
          out.requiredNames.emplace_back(entry.required.begin(), entry.required.end());
      // Built-in rows already brought their required keys. An entry without any leaves the
      // schema's required list as it was constructed.
      if (entry.builtinRow == nullptr && !required.empty()) {
        d.inputSchema.required = std::span<const std::string_view>(required);
      }
      d.routeRequired = entry.requiredFirst;
      d.routeArgKey = entry.requiredFirstKey;
      d.routeArgValue = entry.requiredFirstValue;
      d.routeFlag = entry.activationSatisfied;
      d.deferred = entry.deferred;
      out.definitions.push_back(d);
    }
    // Returning moves the lists, and their heap storage moves with them, so the spans stay valid.
    // A copy of this struct would have definitions that still point at the lists of the original.
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<AgentRunResult, Error> runAgent(const providers::ProviderRecord& provider,
                                              std::span<const tools::RunToolEntry> defaultTools,
                                              const tools::PermissionContext& permissions,
                                              const run::AbortSignal* abortSignal,
                                              std::string_view prompt, AgentRunRequest request,
                                              const run::UserMessageQueue& queue) {
  // The provider's own settings, put back by `restore` on every way out below.
  const providers::ReasoningEffortSetting heldEffort =
      provider.getReasoningEffort != nullptr ? provider.getReasoningEffort(provider.client)
                                             : providers::ReasoningEffortSetting{};
  // Checked before anything is installed, so a refused run leaves the provider untouched. Missing
  // sampling support is treated differently below: those overrides are skipped and the run goes
  // on.
  if (request.reasoningEffort && provider.setReasoningEffort == nullptr) {
    return std::unexpected(Error::AgentEffortUnsupportedProvider);
  }
  // Declared ahead of the run's other resources and therefore destroyed after them, so the
  // settings return once the transcript, task list and transport are gone.
  ProviderSettingsRestore restore(provider);
  if (request.reasoningEffort) {
    // Keeps the lowest three bits: a value of 9 (binary 1001) would become 1, while 0 to 7 pass
    // unchanged.
    const auto masked =
        static_cast<providers::ReasoningEffort>(static_cast<std::uint8_t>(*request.reasoningEffort) & 7u);
    provider.setReasoningEffort(provider.client, providers::ReasoningEffortSetting{masked, true});
    restore.restoreEffortTo(heldEffort);
  }
  // Read after the effort was installed. If the provider reports its effort in this record, the
  // merge starts from the run's effort and does not bring the old one back.
  const providers::SamplingOptions heldSampling = provider.getSamplingOptions != nullptr
                                                      ? provider.getSamplingOptions(provider.client)
                                                      : providers::SamplingOptions{};
  if (request.sampling && provider.setSamplingOptions != nullptr) {
    provider.setSamplingOptions(provider.client,
                                mergeSamplingOverrides(heldSampling, *request.sampling));
    restore.restoreSamplingTo(heldSampling);
  }

  std::unique_ptr<providers::Transcript> transcript = std::move(request.transcript);
  // The prompt is used only on this branch; a continued transcript must already end the way the
  // caller wants the loop to find it.
  if (transcript == nullptr) {
    try {
      transcript = std::make_unique<providers::Transcript>();
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    auto appended = appendUserMessage(*transcript, prompt);
    if (!appended) return std::unexpected(appended.error());
  }

  // The run's copy of the permission context; the mode byte it points at lives as long as the
  // run.
  tools::PermissionContext runPermissions = permissions;
  std::atomic<std::uint8_t> modeOverride{0};
  if (request.permissionMode) {
    // Relaxed order is enough, as no other thread has the address yet. Without an override the
    // copied context still points at the caller's mode byte, so later changes to it reach the run.
    modeOverride.store(static_cast<std::uint8_t>(*request.permissionMode), std::memory_order_relaxed);
    runPermissions.mode = &modeOverride;
  }
  runPermissions.identity = request.ownerKey;

  std::unique_ptr<tools::SessionTaskList> taskList;
  try {
    taskList = std::make_unique<tools::SessionTaskList>();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }

  run::RunTag runId{};
  if (request.runId) {
    runId = *request.runId;
  } else {
    try {
      // The id text is a temporary, which is fine because its bytes are copied into the tag before
      // it goes away.
      runId = tagFromText(support::makeTimeOrderedId());
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }

  // A request list that is present but empty still counts as a choice and offers no tools; the
  // defaults apply only when no list was given.
  auto definitions = runToolDefinitions(request.tools.value_or(defaultTools));
  if (!definitions) return std::unexpected(definitions.error());
  // Empty at first so that the options can be built inside the try block and still live until the
  // loop has finished.
  std::optional<RunOptions> options;
  try {
    options.emplace(agentRunOptions(request.loopSettings,
                                    AgentRunSlots{.abortSignal = abortSignal,
                                                  .taskList = taskList.get(),
                                                  .runId = runId,
                                                  .ownerKey = request.ownerKey}));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }

  // The run's own knowledge-graph transport, ready or with its reason, freed with the run.
  std::unique_ptr<tools::KgTransport> kg;
  if (request.parentKgTransport != nullptr) {
    auto resolved = tools::resolveKgTransport(*request.parentKgTransport,
                                              request.loopSettings.stateDirectory);
    // Overrides are already installed at this point; leaving here makes `restore` put them back.
    if (!resolved) return std::unexpected(resolved.error());
    kg = std::move(*resolved);
    tools::ensureKgStoreReady(*kg);
    // The transport and the task evidence inside it are lent to the tools, so kg keeps ownership
    // until runAgent returns.
    options->toolContext.kgTransport = kg.get();
    options->toolContext.taskEvidence = &kg->taskEvidence;
  }

  auto outcome = runTurnLoop(*transcript, provider, definitions->definitions, runPermissions, *options,
                             queue);
  // On a loop error the text gathered so far is dropped along with the transcript.
  if (!outcome) return std::unexpected(outcome.error());

  auto text = finalAssistantText(*transcript);
  if (!text) return std::unexpected(text.error());
  // The task count is read only after the loop has returned and before the list is freed, so it
  // includes the tasks added in the last turn.
  return AgentRunResult{.finalText = std::move(*text),
                        .costUsd = outcome->costUsd,
                        .taskCount = taskCountOf(*taskList),
                        .stopReason = outcome->stopReason};
}

}  // namespace engine::loop
