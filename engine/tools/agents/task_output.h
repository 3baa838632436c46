// The TaskOutput tool: reads a background agent job of the caller's run family from a byte
// cursor. A call waits (up to SubagentServices::taskOutputWaitMs, 30 s by default, in slices of
// at most 250 ms that keep the caller's abort flag under watch) until the job has text past the
// cursor or has ended, then answers one compact JSON object: the id as given, the status, the
// slice of output (cut at a character boundary to max_bytes, 65,536 by default, at most
// 262,144), the sizes and the next cursor, the truncation flag, and once the run has ended its
// stop reason, turns and tool calls, the final text when it fits max_bytes, the error of a
// failed run and the worktree fields.
//
// An id that does not begin with "agent_" answers a fixed not_applicable object, not an error.
// Errors: MissingJobId, AgentJobsUnavailable (no registry), JobNotFound, InvalidSinceByte and
// InvalidMaxBytes (with their detail texts), Aborted, OutOfMemory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools::agents {

inline constexpr std::string_view kTaskOutputNotApplicable =
    R"json({"status":"not_applicable","detail":"TaskOutput only applies to backgrounded agent jobs (agent_* ids)"})json";
inline constexpr std::uint64_t kTaskOutputDefaultMaxBytes = 65536;
inline constexpr std::uint64_t kTaskOutputMaxBytes = 262144;

[[nodiscard]] std::expected<std::string, Error> taskOutputHandler(ToolContext& context,
                                                                  std::string_view input);

}  // namespace engine::tools::agents
