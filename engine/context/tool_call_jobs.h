// Tool call jobs: the tool calls of one model turn, each run by executeTool on a worker thread
// of its own, or inline on the loop's thread when no thread can be started.
//
// The turn loop makes one ToolCallSlot per call (newToolCallSlot), starts one job per slot
// (startToolCallJob), joins the run's workers (run::joinRunWorkers) before it reads any slot,
// and calls releaseToolCallJobs on every path that leaves the tool phase. The order of the
// calls, their permission checks and what an outcome means belong to the loop.
//
// Guarantees:
// - A started job runs exactly once: on its worker thread, or inline when the thread cannot be
//   started. Its slot's done flag turns true once, at the end of the job body, on every path.
// - A slot holds the completed outcome of its call, or nothing when the executor failed or the
//   call ended pending or withdrawn.
//
// Threads: each worker touches only its own job and slot; the loop reads a slot only after the
// join (or after an inline run). The list and the worker set belong to the loop's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/run/transcript_records.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/change_set.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/core/tool_input.h"

namespace engine::context {

// One call's result slot, owned by the turn loop's job list.
struct ToolCallSlot {
  // The call's leading two words, handed to executeTool.
  std::string callId;
  std::string toolName;
  // The complete outcome, moved whole out of the executor's result; none when the executor
  // failed or the call did not complete.
  std::optional<tools::CompletedCall> outcome;
  // Turns true once, at the end of the job body.
  bool done = false;
  // Set by the turn loop when a queued call took this slot's result (or found it unusable), so
  // no later call of the turn adopts it again.
  bool consumed = false;
};

// The arguments of one executeTool call, as the turn loop prepared them.
struct ToolCallJob {
  ToolCallSlot* slot = nullptr;
  const tools::ToolContext* context = nullptr;  // the run's tool context; outlives the job
  std::string input;      // the call's input JSON
  // The decode of `input` the permission decision read; null: decoded by the executor.
  std::shared_ptr<const tools::OwnedToolInput> decodedInput;
  std::string requestId;  // the model request's 12-character id, for log lines
};

// A turn's jobs and slots, in the order they were made.
struct ToolCallJobList {
  std::vector<std::unique_ptr<ToolCallSlot>> slots;
  std::vector<std::unique_ptr<ToolCallJob>> jobs;
};

// Starts a thread running the body, or answers nullopt when no thread can be started.
using ToolCallThreadStarter = std::function<std::optional<std::thread>(std::function<void()> body)>;

// std::thread, with a failed start (std::system_error) answered by nullopt.
[[nodiscard]] std::optional<std::thread> startToolCallThread(std::function<void()> body);

// A new empty slot for a call, kept by the list until releaseToolCallJobs.
ToolCallSlot& newToolCallSlot(ToolCallJobList& list, std::string callId, std::string toolName);

// The job body: runs executeTool with the job's arguments on the calling thread and fills the
// job's slot. Never throws; a failure of any kind leaves the slot done and empty.
void runToolCallSerial(ToolCallJob& job) noexcept;

// How a job was started.
enum class ToolCallStart : std::uint8_t { Thread = 0, Inline = 1 };

// Appends the job to the list and runs it on a worker thread added to the run's worker set; when
// the starter gives no thread, runs it inline before returning.
ToolCallStart startToolCallJob(ToolCallJobList& list, run::RunWorkerSet& workers, ToolCallJob job,
                               const ToolCallThreadStarter& starter = startToolCallThread);

// Joins the run's workers (run::joinRunWorkers), then frees every slot, every job and both
// lists. Slots must not be used afterwards.
void releaseToolCallJobs(ToolCallJobList& list, run::RunWorkerSet& workers) noexcept;

}  // namespace engine::context
