// Parallel batch execution: runs a group of two or more neighbouring parallel-eligible calls on
// worker threads, at most eight at a time, and reports whether the batch must stop.
//
// The group is worked through in chunks of eight. Each call of a chunk gets its own thread
// (16 MiB stack) running runQueuedCall on its own slot; a call whose thread cannot be started
// runs at once on the caller's thread instead, so the results are those of a sequential run.
// When such an inline run is withdrawn or fails, no further worker of the chunk is started.
// Every started worker of a chunk is joined before any result of the chunk is looked at and
// before the next chunk starts; a withdrawn call (HostToolFatal) or an executor failure
// (OutOfMemory) in a chunk ends the group after that chunk, and later calls keep empty results.
//
// Each worker writes only its own slot and its own QueuedToolCall; results are owned values,
// so nothing needs moving back after the join.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/core/queued_call.h"

namespace engine::tools {

inline constexpr std::size_t kParallelChunkSize = 8;
inline constexpr std::size_t kWorkerStackBytes = 16777216;

struct ParallelGroupOptions {
  // Called before each worker is started with the slot's index in the group; true makes the
  // start fail as if the system refused a thread. Tests reach the inline path with it.
  std::function<bool(std::size_t slot)> refuseWorkerStartForTesting;
};

// Runs the calls of the group (n >= 2). Success, HostToolFatal or OutOfMemory.
[[nodiscard]] std::expected<void, Error> runParallelGroup(std::span<QueuedToolCall> calls,
                                                          const ToolContext& context,
                                                          std::string_view requestId,
                                                          const ParallelGroupOptions& options = {});

}  // namespace engine::tools
