/*
 * Parses and checks the request, renders a prompt per item, runs the items as child agent runs and
 * joins their outcomes into one JSON string. run() fills a Batch that the runs share: settings,
 * tools, items, and a parallel array of BatchItemRun records watched by the watchdog. With a
 * registry, runWaves starts a thread per item, and aborts travel from parent to watchdog record to
 * item; otherwise runSerially uses the calling thread. Both end in runItem and recordOutcome, so
 * an item's failure stays in its own entry. Threads are joined before the results are read and the
 * providers destroyed.
 */
#include "engine/tools/agents/task_batch.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/loop/run_agent.h"
#include "engine/providers/batch.h"
#include "engine/run/run_outcome.h"
#include "engine/support/clock.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/tools/agents/agent_definitions.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/agents/subagent_services.h"
#include "platform/json/parse.h"
#include "platform/thread/thread_name.h"

namespace engine::tools::agents {
namespace {

constexpr std::uint32_t kDefaultTurns = 20;
// Upper bound on each wait of the calling thread, and so roughly the longest an abort sits before
// relayAborts passes it on.
constexpr std::chrono::milliseconds kRelayPeriod{50};

// One item: its prompt, the watchdog's view of its run, its run's own abort signal and outcome.
struct Item {
  // Position in both Batch::items and Batch::runs; watchdogCause and writeResults rely on the two
  // matching.
  std::size_t index = 0;
  std::string prompt;
  providers::ProviderHandle provider;
  run::AbortSignal abort;
  bool started = false;
  // Set once the watchdog's cancel has been passed on, so that each item is aborted and its
  // requests cancelled one time. Touched by the calling thread alone.
  bool cancelRelayed = false;
  // Outcome.
  bool completed = false;
  std::string finalText;
  std::string stopReason;
  // Empty for a completed item. writeResults counts an item as completed only when the flag is set
  // and this is empty.
  std::string error;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
  pthread_t thread{};
  // True only when a thread was created for the item, so an item run inline is never joined.
  bool threadPresent = false;
};

// Shared by the items of one batch.
struct Batch {
  ToolContext* context = nullptr;
  const ChildRunSettings* settings = nullptr;
  const RunToolList* tools = nullptr;
  std::uint32_t maxTurns = kDefaultTurns;
  // Sized once before any run starts. Item threads work on references into it, so it must not grow
  // or move while they run.
  std::vector<Item> items;
  std::unique_ptr<providers::BatchItemRun[]> runs;
  std::mutex lock;
  std::condition_variable itemDone;
};

// Argument of one item thread: allocated by startItemThread, freed by itemThreadMain.
struct ItemStart {
  Batch* batch;
  std::size_t index;
};

// A child run's queue that keeps the run's turn and tool-call totals and drops the rest.
struct CountingQueue {
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
  // Plain function with the queue passed as context, since the run takes a function pointer.
  // Notices other than RunFinished are ignored, so both totals stay 0 if the run never reports its
  // end.
  static void report(void* context, const run::RunTag&, const run::RunStatusNotice& notice) {
    auto& self = *static_cast<CountingQueue*>(context);
    if (notice.kind != static_cast<std::uint8_t>(run::NoticeKind::RunFinished)) return;
    if (const auto* finished = std::get_if<run::RunFinishedPayload>(&notice.payload)) {
      self.turns = finished->turns;
      self.toolCalls = finished->toolCalls;
    }
  }
};

// Turns the end of a run into either a completed outcome or an error text. Reasons such as
// MaxTurns or Budget still count as completed, because the run has text to show; the stop reason
// tells the reader why it ended.
void recordOutcome(Item& item, const loop::AgentRunResult& result, std::uint8_t abortCause,
                   const CountingQueue& counts) {
  using run::StopReason;
  switch (result.stopReason) {
    case StopReason::EndTurn:
    case StopReason::MaxTurns:
    case StopReason::ToolLoop:
    case StopReason::Backgrounded:
    case StopReason::Budget:
    case StopReason::Stalled:
      try {
        // The copy can be large, so running out of memory here fails this one item and leaves
        // completed false, without ending the batch.
        item.finalText = result.finalText;
      } catch (const std::bad_alloc&) {
        item.error = "OutOfMemory";
        return;
      }
      item.completed = true;
      item.turns = counts.turns;
      item.toolCalls = counts.toolCalls;
      item.stopReason = std::string(run::stopReasonName(result.stopReason));
      return;
    case StopReason::Aborted:
      // The run only knows that it was aborted. The cause recorded for the item decides the text:
      // the timed-out cause gives "timeout", any other value, 0 included, gives "aborted".
      item.error = abortCause == providers::kStopReasonTimedOut ? "timeout" : "aborted";
      return;
    default:
      item.error = std::string(run::stopReasonName(result.stopReason));
      return;
  }
}

// Runs one item on the calling thread with the given provider and abort signal.
void runItem(Batch& batch, Item& item, const providers::ProviderRecord& record,
             std::uint8_t (*abortCause)(Batch&, const Item&)) {
  const ChildRunSettings& settings = *batch.settings;
  loop::AgentRunRequest request;
  request.tools = std::span<const RunToolEntry>(*batch.tools);
  request.ownerKey = batch.context->ownerKey;
  request.loopSettings = settings.loopSettings;
  request.loopSettings.maxTurns = batch.maxTurns;
  request.loopSettings.childRun = true;
  request.loopSettings.workingDirectory = batch.context->workingDirectory;
  request.loopSettings.toolContext.workingDirectory = batch.context->workingDirectory;
  // The sum is an int, hence the cast. A parent at depth 2 gives items at depth 3, the deepest
  // this tool produces, since run() refuses a caller at 3.
  request.loopSettings.toolContext.agentDepth = static_cast<std::uint8_t>(batch.context->agentDepth + 1);
  request.loopSettings.toolContext.ownerKey = batch.context->ownerKey;
  request.loopSettings.toolContext.subagentServices = batch.context->subagentServices;
  // Each item derives its own knowledge-graph transport from the calling run's, a relative store
  // path resolved against the state root.
  request.parentKgTransport = batch.context->kgTransport;
  // Configured child settings win; the services' state root is only the fallback for an empty
  // directory.
  if (request.loopSettings.stateDirectory.empty() && batch.context->subagentServices != nullptr) {
    request.loopSettings.stateDirectory = batch.context->subagentServices->stateRoot;
  }
  CountingQueue counts;
  // The queue points at counts on this stack, which recordOutcome reads once the run has returned.
  const run::UserMessageQueue queue{.context = &counts, .reportStatus = &CountingQueue::report,
                                    .pollUserMessage = &noQueuedMessage};
  auto result = loop::runAgent(record, *batch.tools, settings.permissions, &item.abort, item.prompt,
                               std::move(request), queue);
  // A run that returns an error instead of a result has no stop reason, so the error's name
  // becomes the item's outcome.
  if (!result) {
    item.error = std::string(errorName(result.error()));
    return;
  }
  recordOutcome(item, *result, abortCause(batch, item), counts);
}

// Read after the run has ended. The value is the first cause recorded for the item, by the
// watchdog or by runWaves for a parent that was already aborted.
std::uint8_t watchdogCause(Batch& batch, const Item& item) {
  return batch.runs[item.index].stopReason.load(std::memory_order_acquire);
}
// Serial items have no watched record to consult; 0 means that no cause is known.
std::uint8_t noCause(Batch&, const Item&) { return 0; }

// Body of an item in a wave, on its own thread or on the calling thread when no thread could be
// created. It sets done on both paths, since runWaves waits for that flag.
void runParallelItem(Batch& batch, std::size_t index) {
  Item& item = batch.items[index];
  providers::BatchItemRun& watched = batch.runs[index];
  // run() leaves the provider empty when the registry could not supply one; the item then fails
  // alone.
  if (!item.provider.client) {
    item.error = "ProviderUnavailable";
  } else {
    runItem(batch, item, item.provider.record(), &watchdogCause);
  }
  // The release store comes after the outcome is written, so whoever sees done set with an acquire
  // load also sees the outcome.
  watched.done.store(1, std::memory_order_release);
  {
    std::lock_guard guard(batch.lock);
  }
  // runWaves may already have seen done and left its wait; its join keeps the Batch alive until
  // this call has returned.
  batch.itemDone.notify_all();
}

void* itemThreadMain(void* argument) {
  // Takes ownership first, so the start record is freed however the item ends.
  const std::unique_ptr<ItemStart> start(static_cast<ItemStart*>(argument));
  runParallelItem(*start->batch, start->index);
  return nullptr;
}

// Returns false if the thread could not be created; the item is then untouched and the caller runs
// it inline.
bool startItemThread(Batch& batch, std::size_t index) {
  auto start = std::make_unique<ItemStart>(ItemStart{&batch, index});
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kAgentJobThreadStackBytes);
  const int started = pthread_create(&batch.items[index].thread, &attributes, &itemThreadMain, start.get());
  if (started == 0) platform::nameThread(batch.items[index].thread, "dvz-task-item");
  pthread_attr_destroy(&attributes);
  if (started != 0) return false;
  // The new thread owns the record and may already have freed it. This only drops the pointer
  // without reading the object; on the failure paths above the unique_ptr still frees it.
  start.release();
  batch.items[index].threadPresent = true;
  return true;
}

// The cause of the parent's abort, read after its flag was seen raised: the parent run's own
// cause, or a user interrupt when the parent's context carries none.
std::uint8_t parentAbortCause(const ToolContext& context) {
  const std::uint8_t cause =
      context.abortCause != nullptr ? context.abortCause->load(std::memory_order_acquire) : 0;
  return cause != 0 ? cause : static_cast<std::uint8_t>(run::AbortReason::UserInterrupt);
}

// Passes an abort of the parent, with its cause, to the watchdog's record, and the watchdog's
// abort of an item into that item's run, cancelling its open requests.
void relayAborts(Batch& batch, providers::RunAbortRecord& parentRecord, std::size_t from, std::size_t to) {
  // The record's own flag works as a latch, so the parent's cause is copied once, however often
  // this is called.
  if (support::abortRequested(batch.context->abortFlag) && !support::abortRequested(&parentRecord.flag)) {
    // The cause goes in before the flag's release store, so a reader that acquires the raised flag
    // finds the cause in place.
    parentRecord.reason.store(parentAbortCause(*batch.context), std::memory_order_relaxed);
    parentRecord.flag.fetch_or(support::kAbortBit, std::memory_order_release);
  }
  for (std::size_t i = from; i < to; ++i) {
    Item& item = batch.items[i];
    const providers::BatchItemRun& watched = batch.runs[i];
    if (item.cancelRelayed || !support::abortRequested(&watched.cancel)) continue;
    item.cancelRelayed = true;
    // The reason raised here does not decide the reported text: recordOutcome goes by the cause in
    // the watched record, so an interrupted parent still reads as "aborted".
    item.abort.raise(run::AbortReason::Timeout);
    if (item.provider.client) {
      const providers::ProviderRecord record = item.provider.record();
      // Wakes a request already waiting on the provider. The hook is optional; without it only the
      // raised abort flag tells the run to end.
      if (record.cancelRequests != nullptr) record.cancelRequests(record.client, &item.abort.flag);
    }
  }
}

// Runs the items in groups of kTaskBatchWave, each group finishing before the next starts: 10
// items run as 0 to 7, then 8 and 9. One watchdog covers all the waves.
void runWaves(Batch& batch, std::uint64_t itemLimitMs) {
  const std::size_t count = batch.items.size();
  // Lives on this stack and is read by the watchdog thread, which is therefore joined before the
  // function returns.
  providers::RunAbortRecord parentRecord;
  auto* watchdog = new providers::BatchWatchdog();
  watchdog->items = std::span<providers::BatchItemRun>(batch.runs.get(), count);
  watchdog->parentAbort = &parentRecord;
  watchdog->itemLimitMs = itemLimitMs;
  // The empty range skips the items and copies only a parent abort that is already there, so the
  // watchdog sees it from its start.
  relayAborts(batch, parentRecord, 0, 0);
  std::optional<std::thread> watchdogThread;
  try {
    // A thread that cannot be started is tolerated: the items still run, but without this watchdog
    // timing them.
    watchdogThread.emplace(providers::batchItemWatchdog, watchdog);
  } catch (const std::system_error&) {
  }
  for (std::size_t first = 0; first < count; first += kTaskBatchWave) {
    const std::size_t last = std::min(count, first + kTaskBatchWave);
    for (std::size_t i = first; i < last; ++i) {
      // Stamped as the item starts, so time spent waiting behind earlier waves is not charged to
      // its limit.
      batch.runs[i].startedMs.store(support::nowMonotonicMs(), std::memory_order_release);
      if (support::abortRequested(batch.context->abortFlag)) {
        // The item starts already aborted; it takes the parent's cause as the watchdog would.
        std::uint8_t none = 0;
        // Stores the parent's cause only if none is recorded yet; a cause the watchdog wrote first
        // stands.
        batch.runs[i].stopReason.compare_exchange_strong(none, parentAbortCause(*batch.context),
                                                         std::memory_order_acq_rel);
        batch.items[i].abort.raise(run::AbortReason::UserInterrupt);
      }
      // The fallback runs the item to its end here before the next one of the wave is started.
      if (!startItemThread(batch, i)) runParallelItem(batch, i);
    }
    {
      std::unique_lock guard(batch.lock);
      for (;;) {
        bool allDone = true;
        for (std::size_t i = first; i < last; ++i) {
          if (batch.runs[i].done.load(std::memory_order_acquire) == 0) allDone = false;
        }
        if (allDone) break;
        // Finishing items need this lock, so it is not held while cancelling requests through the
        // provider.
        guard.unlock();
        relayAborts(batch, parentRecord, first, last);
        guard.lock();
        // An item may have finished while the lock was released, so the wait is bounded: at the
        // latest after one period, done is checked and aborts are relayed again.
        batch.itemDone.wait_for(guard, kRelayPeriod);
      }
    }
    for (std::size_t i = first; i < last; ++i) {
      if (batch.items[i].threadPresent) pthread_join(batch.items[i].thread, nullptr);
    }
  }
  // Set only after the last wave. The watchdog object is deleted after the join because its thread
  // reads it until then.
  watchdog->stop.store(1, std::memory_order_release);
  if (watchdogThread) {
    watchdogThread->join();
    delete watchdog;
  } else {
    delete watchdog;
  }
}

// Runs the items in order on the parent's provider. After an abort of the parent, items are not
// skipped: they start with their signal raised, so each still gets an entry in the results.
void runSerially(Batch& batch, const providers::ProviderRecord& record) {
  for (Item& item : batch.items) {
    if (support::abortRequested(batch.context->abortFlag)) item.abort.raise(run::AbortReason::UserInterrupt);
    runItem(batch, item, record, &noCause);
  }
}

std::string writeResults(const Batch& batch) {
  std::string out = "{\"results\":[";
  std::size_t completed = 0;
  for (const Item& item : batch.items) {
    // Works as the separator test because index equals the position in the vector.
    if (item.index > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"index\":{}", item.index);
    if (item.completed && item.error.empty()) {
      ++completed;
      const std::string_view shown = support::truncateUtf8(item.finalText, kTaskBatchTextBytes);
      out += ",\"final_text\":";
      support::appendJsonString(out, shown);
      // A shorter view means the text was cut: 5,000 one-byte characters show 4,096 and give a
      // full_len of 5000. Both sizes are in bytes.
      if (shown.size() < item.finalText.size()) {
        fmt::format_to(std::back_inserter(out), ",\"truncated\":true,\"full_len\":{}", item.finalText.size());
      }
      fmt::format_to(std::back_inserter(out), ",\"turns\":{},\"tool_calls\":{},\"stop_reason\":\"{}\"}}",
                     item.turns, item.toolCalls, item.stopReason);
    } else {
      out += ",\"error\":";
      support::appendJsonString(out, item.error);
      out += '}';
    }
  }
  const std::size_t total = batch.items.size();
  fmt::format_to(std::back_inserter(out), "],\"total\":{},\"completed\":{},\"failed\":{}}}", total,
                 completed, total - completed);
  return out;
}

// Checks depth and services before looking at the input, then validates, builds the tools and
// renders all prompts before any child run starts. Once the items run, their failures are part of
// the answer, not an error of the call.
std::expected<std::string, Error> run(ToolContext& context, std::string_view input) {
  if (context.agentDepth >= 3) return std::unexpected(Error::AgentDepthExceeded);
  SubagentServices* services = context.subagentServices;
  if (services == nullptr || !services->parentTools || !services->childSettings) {
    return std::unexpected(Error::AgentUnavailable);
  }
  auto parsed = platform::json::parse(input);
  if (!parsed || !parsed->isObject()) return std::unexpected(Error::InvalidBatchArgs);
  const platform::json::Value* templ = parsed->find("prompt_template");
  if (templ == nullptr || !templ->isString()) return std::unexpected(Error::MissingPromptTemplate);
  const platform::json::Value* items = parsed->find("items");
  if (items == nullptr || !items->isArray()) return std::unexpected(Error::MissingItems);
  if (items->size() == 0) return std::unexpected(Error::EmptyItems);
  if (items->size() > kTaskBatchMaxItems) {
    if (context.errorDetail != nullptr) {
      *context.errorDetail = fmt::format("TaskBatch: {} items exceeds max {}. Split into smaller batches.",
                                         items->size(), kTaskBatchMaxItems);
    }
    return std::unexpected(Error::TooManyItems);
  }
  // A subagent_type that is missing or not a string leaves this default. The view may point into
  // parsed, which lives until the function ends.
  std::string_view agentType = "general-purpose";
  if (const platform::json::Value* type = parsed->find("subagent_type"); type != nullptr && type->isString()) {
    agentType = *type->asString();
  }
  std::uint32_t maxTurns = kDefaultTurns;
  if (const platform::json::Value* turns = parsed->find("max_turns"); turns != nullptr) {
    // A value that is no integer or lies outside 1 to 100 is ignored, not refused: 101 leaves the
    // default of 20.
    if (const std::optional<std::int64_t> n = turns->asInt64(); n && *n >= 1 && *n <= 100) {
      maxTurns = static_cast<std::uint32_t>(*n);
    }
  }

  // The items' tools: the definition's narrowing, never TaskBatch itself.
  const RunToolList& parentTools = *services->parentTools;
  std::optional<RunToolList> narrowed;
  if (services->agentDefinitions) {
    const AgentDefinition* definition = findAgentDefinition(*services->agentDefinitions, agentType);
    // An unknown type falls back to the general definition. If that is missing too, narrowed stays
    // empty and the parent's full list is the base.
    if (definition == nullptr) definition = findAgentDefinition(*services->agentDefinitions, "general-purpose");
    if (definition != nullptr) {
      auto shaped = buildSubagentToolSet(parentTools, *definition);
      if (!shaped) return std::unexpected(shaped.error());
      narrowed = std::move(*shaped);
    } else {
      support::logCallSite("taskbatch", support::LogLevel::Warn,
                           "subagent_type '{}' 未找到且无 general-purpose fallback → subagent 拿父全量工具",
                           agentType);
    }
  }
  auto tools = buildTaskBatchItemToolSet(narrowed ? *narrowed : parentTools);
  if (!tools) return std::unexpected(tools.error());

  Batch batch;
  batch.context = &context;
  batch.settings = &*services->childSettings;
  // The batch borrows this local list, as it does the context and settings; all runs end before
  // this function returns.
  batch.tools = &*tools;
  batch.maxTurns = maxTurns;
  batch.items = std::vector<Item>(items->size());
  batch.runs = std::make_unique<providers::BatchItemRun[]>(items->size());
  const auto& elements = *items->asArray();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // With the template "item {n}", the element {"n":3} gives "item 3".
    auto prompt = providers::renderPromptTemplate(*templ->asString(), elements[i]);
    if (!prompt) return std::unexpected(Error::OutOfMemory);
    batch.items[i].index = i;
    batch.items[i].prompt = std::move(*prompt);
  }

  if (services->registry == nullptr) {
    if (context.runProvider == nullptr) return std::unexpected(Error::AgentUnavailable);
    runSerially(batch, *context.runProvider);
  } else {
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
      auto provider = services->registry->providerForChild();
      // One item without a provider does not stop the others; runParallelItem reports it.
      if (!provider) continue;
      batch.items[i].provider = std::move(*provider);
      providers::BatchItemRun& watched = batch.runs[i];
      // A borrowed pointer for the watchdog. The item keeps ownership, so the provider must
      // outlive runWaves.
      watched.client = batch.items[i].provider.client.get();
      watched.family = static_cast<std::uint8_t>(batch.items[i].provider.family);
      watched.hasProvider = true;
    }
    runWaves(batch, services->batchItemLimitMs);
    for (Item& item : batch.items) {
      // Only here are the item threads and the watchdog joined, so nothing uses the clients any
      // more.
      if (item.provider.client) providers::destroyProvider(item.provider);
    }
  }
  return writeResults(batch);
}

}  // namespace

// Allocation failures on the calling thread, wherever run() meets them, become an ordinary error
// result.
std::expected<std::string, Error> taskBatchHandler(ToolContext& context, std::string_view input) {
  try {
    return run(context, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools::agents
