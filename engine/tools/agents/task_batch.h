// The TaskBatch tool: one prompt template fanned out over up to 32 items, one child run per item
// (the template filled from the item's fields by renderPromptTemplate), and one results
// document in item order.
//
// With the Session's job registry each item gets a provider client of its own and the items run
// in waves of at most 8 threads (16 MiB stacks) under the batch watchdog, which aborts an item
// that runs past the item limit (SubagentServices::batchItemLimitMs, 300,000 ms by default) and
// passes an abort of the parent on; the calling thread waits for each wave, relays the parent's
// abort to the watchdog and the watchdog's abort into each item's run. Without a registry the
// items run one after another on the parent's provider, without a limit.
//
// Items never get the TaskBatch tool themselves. A completed item shows its final text cut to
// 4,096 bytes at a character boundary (with "truncated" and "full_len" when cut), its turns,
// tool calls and stop reason; a failed item shows its error ("timeout", "aborted", a stop
// reason's name, an engine error name, "ProviderUnavailable").
//
// Errors: AgentDepthExceeded, AgentUnavailable, InvalidBatchArgs, MissingPromptTemplate,
// MissingItems, EmptyItems, TooManyItems (with its detail), OutOfMemory.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools::agents {

inline constexpr std::size_t kTaskBatchMaxItems = 32;
inline constexpr std::size_t kTaskBatchWave = 8;
inline constexpr std::size_t kTaskBatchTextBytes = 4096;

[[nodiscard]] std::expected<std::string, Error> taskBatchHandler(ToolContext& context,
                                                                 std::string_view input);

}  // namespace engine::tools::agents
