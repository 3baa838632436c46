#include "engine/context/tool_call_jobs.h"

#include <system_error>
#include <utility>
#include <variant>

#include "engine/tools/core/executor.h"
#include "platform/thread/thread_name.h"

namespace engine::context {

std::optional<std::thread> startToolCallThread(std::function<void()> body) {
  try {
    std::thread thread(std::move(body));
    platform::nameThread(thread.native_handle(), "dvz-tool-call");
    return thread;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

ToolCallSlot& newToolCallSlot(ToolCallJobList& list, std::string callId, std::string toolName) {
  auto slot = std::make_unique<ToolCallSlot>();
  slot->callId = std::move(callId);
  slot->toolName = std::move(toolName);
  list.slots.push_back(std::move(slot));
  return *list.slots.back();
}

void runToolCallSerial(ToolCallJob& job) noexcept {
  ToolCallSlot& slot = *job.slot;
  try {
    auto result = job.decodedInput != nullptr
                      ? tools::executeTool(*job.context, slot.toolName, job.decodedInput->input(),
                                           slot.callId, job.requestId)
                      : tools::executeTool(*job.context, slot.toolName, job.input, slot.callId,
                                           job.requestId);
    // An executor error, a pending call and a withdrawn call all leave the slot without an
    // outcome; their owned texts go with `result`.
    if (result) {
      if (auto* completed = std::get_if<tools::CompletedCall>(&*result)) {
        slot.outcome = std::move(*completed);
      }
    }
  } catch (...) {
    // Only allocation can throw here; the call then has no outcome, like an executor error.
    slot.outcome.reset();
  }
  slot.done = true;
}

ToolCallStart startToolCallJob(ToolCallJobList& list, run::RunWorkerSet& workers, ToolCallJob job,
                               const ToolCallThreadStarter& starter) {
  list.jobs.push_back(std::make_unique<ToolCallJob>(std::move(job)));
  ToolCallJob& stored = *list.jobs.back();

  // The worker record must exist before its thread does: the thread marks it finished.
  workers.workers.push_back(std::make_unique<run::RunWorker>());
  run::RunWorker& worker = *workers.workers.back();
  // Nothing of the worker's result fields is used: the slot carries the outcome.
  worker.handedOver = true;
  worker.completion.store(run::WorkerCompletion::Running, std::memory_order_relaxed);
  std::optional<std::thread> thread;
  try {
    thread = starter([&stored, &worker] {
      runToolCallSerial(stored);
      worker.completion.store(run::WorkerCompletion::Finished, std::memory_order_release);
    });
  } catch (...) {
    thread.reset();
  }
  if (thread) {
    worker.thread = std::move(*thread);
    worker.started = true;
    return ToolCallStart::Thread;
  }
  workers.workers.pop_back();
  runToolCallSerial(stored);
  return ToolCallStart::Inline;
}

void releaseToolCallJobs(ToolCallJobList& list, run::RunWorkerSet& workers) noexcept {
  run::joinRunWorkers(workers);
  list.jobs.clear();
  list.jobs.shrink_to_fit();
  list.slots.clear();
  list.slots.shrink_to_fit();
}

}  // namespace engine::context
